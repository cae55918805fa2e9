// reports: what the gateway says on xPL without being asked.
//
// hvac.zone after a reading, mode, fan, running-state, backlight or remote
// sensor reply; hvac.setpoint after a set-point reply (both only once the
// gateway is ready, since the load sequence asks every value anyway);
// hvac.gateway when a load sequence ends; log.basic for thermostats coming
// and going and for fatal errors. Every message is a broadcast trigger from
// the gateway's service.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gateway.h"

namespace {

bool first = false;  // aaReady has run before

xPL_MessagePtr newTrigger(const char* schemaClass, const char* schemaType) {
  xPL_MessagePtr message = xPL_createBroadcastMessage(aaService, xPL_MESSAGE_TRIGGER);
  xPL_setSchema(message, schemaClass, schemaType);
  return message;
}

void sendAndRelease(xPL_MessagePtr message) {
  xPL_sendServiceMessage(aaService, message);
  xPL_releaseMessage(message);
}

// A value may not hold a line break: it would end the item on the wire. A
// text's final line feeds go, other control characters become blanks.
void singleLine(char* text) {
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    text[--length] = '\0';
  for (size_t i = 0; i < length; i++) {
    if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = ' ';
  }
}

void addNumber(xPL_MessagePtr message, const char* name, int value) {
  xPL_addMessageNamedValue(message, name, xPL_intToStr(value));
}

void addZone(xPL_MessagePtr message, int unit) {
  addNumber(message, "zone", unit + 1);
}

void zoneStatus(xPL_MessagePtr message, const devtype& zone) {
  xPL_addMessageNamedValue(message, "hvac-mode", mode_strings[zone.mode]);
  xPL_addMessageNamedValue(message, "fan-mode", fan_strings[zone.fan]);
  xPL_addMessageNamedValue(message, "timer-mode", "");
  xPL_addMessageNamedValue(message, "hvac-state", modestateName(zone.modestate));
  xPL_addMessageNamedValue(message, "fan-state", zone.fanstate == FS_ON ? "on" : "off");
  if (zone.type == TYPE_TEMP) {
    addNumber(message, "temperature", zone.temp);
  } else {
    addNumber(message, "humidity", zone.humid);
  }
}

void remoteSensor(xPL_MessagePtr message, const devtype& zone, int position) {
  const rs_t kind = zone.mod_types[position];
  addNumber(message, "external-sensor-number", position + 1);
  xPL_addMessageNamedValue(message, "external-sensor-type", remotesensorType(kind));
  if (kind == RS_CT || kind == RS_RT) addNumber(message, "temperature", zone.mod_values[position]);
  if (kind == RS_CH || kind == RS_RH) addNumber(message, "humidity", zone.mod_values[position]);
}

void zoneReport(int unit, char backlight, int external) {
  const devtype& zone = devices[unit];
  xPL_MessagePtr message = newTrigger("hvac", "zone");
  addZone(message, unit);
  if (backlight) {
    xPL_addMessageNamedValue(message, "backlight", zone.backlight ? "ON" : "OFF");
  } else if (external >= 0) {
    remoteSensor(message, zone, external);
  } else {
    zoneStatus(message, zone);
  }
  sendAndRelease(message);
}

void setpointReport(int unit, sp_t which) {
  const devtype& zone = devices[unit];
  xPL_MessagePtr message = newTrigger("hvac", "setpoint");
  addZone(message, unit);
  xPL_addMessageNamedValue(message, "setpoint", sp_strings[which]);
  // The value goes under the zone's own kind, whichever set point it is.
  if (zone.type == TYPE_TEMP) {
    addNumber(message, "temperature", which == SP_HEAT ? zone.heatsp : zone.coolsp);
  } else {
    addNumber(message, "humidity", which == SP_HUMID ? zone.humsp : zone.dehumsp);
  }
  sendAndRelease(message);
}

}  // namespace

void reportZone(int unit, char zonechanged, char backlight, int external, sp_t spchanged) {
  if (!ready) return;
  if (zonechanged) {
    zoneReport(unit, backlight, external);
  } else if (spchanged != SP_UNK) {
    setpointReport(unit, spchanged);
  }
}

void aaReady(void) {
  xPL_MessagePtr message = newTrigger("hvac", "gateway");
  xPL_addMessageNamedValue(message, "event", first ? "changed" : "ready");
  sendAndRelease(message);
  first = true;
}

void logbasic(const char* type, const char* text, ...) {
  char formatted[128];
  va_list args;
  va_start(args, text);
  vsnprintf(formatted, sizeof formatted, text, args);
  va_end(args);
  singleLine(formatted);
  xPL_MessagePtr message = newTrigger("log", "basic");
  xPL_addMessageNamedValue(message, "type", type);
  xPL_addMessageNamedValue(message, "text", formatted);
  sendAndRelease(message);
}
