// The typical messages the wire benchmark measures: a zone report as the
// gateway sends it after a thermostat reply (xpl-trig hvac.zone with eight
// body items) and a heartbeat, both as wire text and as messages to build.
#pragma once

#include "wire_corpus.h"

namespace wire_samples {

inline constexpr const char kZoneReportText[] =
    "xpl-trig\n{\nhop=1\nsource=vellomo-calidrom.C0A8010A0000lfls\ntarget=*\n}\n"
    "hvac.zone\n{\nzone=3\nhvac-mode=heat\nfan-mode=auto\ntimer-mode=\nhvac-state=heat\n"
    "fan-state=on\ntemperature=71\nhumidity=38\n}\n";

inline constexpr const char kHeartbeatText[] =
    "xpl-stat\n{\nhop=1\nsource=vellomo-calidrom.C0A8010A0000lfls\ntarget=*\n}\n"
    "hbeat.app\n{\ninterval=5\nport=50123\nremote-ip=198.18.0.1\nversion=1.1\n}\n";

// A command to one device, as a controller sends it.
inline constexpr const char kCommandText[] =
    "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=vellomo-calidrom.C0A8010A0000lfls\n}\n"
    "hvac.basic\n{\ncommand=set-mode\nzone=3\nmode=cool\n}\n";

// A configuration request to a group.
inline constexpr const char kGroupRequestText[] =
    "xpl-cmnd\n{\nhop=2\nsource=acme-config.manager\ntarget=xpl-group.upstairs\n}\n"
    "config.current\n{\ncommand=request\n}\n";

inline wire_corpus::MessagePlan zoneReport() {
  wire_corpus::MessagePlan plan;
  plan.type = 3;  // trigger
  plan.sourceVendor = "vellomo";
  plan.sourceDevice = "calidrom";
  plan.sourceInstance = "C0A8010A0000lfls";
  plan.broadcast = true;
  plan.schemaClass = "hvac";
  plan.schemaType = "zone";
  const char* const items[][2] = {
      {"zone", "3"},          {"hvac-mode", "heat"}, {"fan-mode", "auto"},  {"timer-mode", ""},
      {"hvac-state", "heat"}, {"fan-state", "on"},   {"temperature", "71"}, {"humidity", "38"}};
  for (const auto& item : items) plan.pairs.push_back({item[0], item[1], false});
  return plan;
}

inline wire_corpus::MessagePlan heartbeat() {
  wire_corpus::MessagePlan plan = zoneReport();
  plan.type = 2;  // status
  plan.schemaClass = "hbeat";
  plan.schemaType = "app";
  plan.pairs = {{"interval", "5", false},
                {"port", "50123", false},
                {"remote-ip", "198.18.0.1", false},
                {"version", "1.1", false}};
  return plan;
}

}  // namespace wire_samples
