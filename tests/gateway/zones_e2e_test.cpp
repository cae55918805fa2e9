// Zones end to end: the real daemon (or its code in a child whose clock the
// test moves), the real hub and the thermostat simulator over TCP, with
// temperature thermostats, a humidity control and remote sensors. One load
// each: the lines of the load sequence and the clock lines in local time,
// silence until ready, then one report for every reply that calls for one,
// byte for byte and as the simulator's state gives it through the gateway's
// rules; the "changed" reload after a configuration change; and two
// thermostats that lost their set-up, set up again one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gateway_harness.h"
#include "gateway_inprocess.h"

namespace {

using gwtest::ClockHouse;
using gwtest::House;

const std::vector<std::string> kSetup = {
    "CR=NORMAL", "CP=1",    "C1=ON",    "C2=ON",    "C3=ON",  "C4=ON",  "C5=ON",    "C6=ON",
    "C7=ON",     "C8=ON",   "C9=ON",    "C10=ON",   "C11=ON", "C12=ON", "HOLD=OFF", "NETLK=1",
    "CT?",       "SCALE?",  "RSM?",     "M?",       "F?",     "HVAC?",  "FANLK?",   "MODELK?",
    "NETLK?",    "LKTIME?", "LKLIMIT?", "BLREADY?", "ID?"};

using State = std::map<std::string, std::string>;

// One thermostat as the simulator's "show" gives it.
State simState(simtest::SimProcess& sim, int address) {
  State state;
  for (const auto& line : sim.control("show " + std::to_string(address))) {
    const size_t eq = line.find(" = ");
    if (line.rfind("  ", 0) != 0 || eq == std::string::npos) continue;
    state[line.substr(2, eq - 2)] = line.substr(eq + 3);
  }
  return state;
}

long rounded(const std::string& number) {
  return std::lround(std::stod(number));
}

// The indoor temperature as the gateway keeps it: the thermostat shows
// readings under 120 as two digits, and the gateway adds 100 to 19 and less.
long keptTemperature(const State& state) {
  const long shown = rounded(state.at("temperature"));
  const long sent = shown >= 0 && shown < 120 ? shown % 100 : shown;
  return sent <= 19 ? sent + 100 : sent;
}

// Remote sensor kind and reading of a position, from "moduleN = K:V,K:V".
std::pair<std::string, std::string> sensorOf(const State& state, int position) {
  const std::string module = state.at("module" + std::to_string(position / 2 + 1));
  const size_t comma = module.find(',');
  std::string sensor = position % 2 == 0 ? module.substr(0, comma) : module.substr(comma + 1);
  if (sensor == "none") return {"XX", ""};
  const size_t colon = sensor.find(':');
  return {sensor.substr(0, colon), std::to_string(rounded(sensor.substr(colon + 1)))};
}

// Builds the reports the gateway should send, as its rules give them from
// the simulator's state.
class Expect {
 public:
  explicit Expect(House& house) : house_(house) {}

  std::string trigger(const std::string& schema, const WirePairs& body) const {
    return wireText("xpl-trig", house_.identity, "*", schema, body);
  }

  // The zone status; `reading` replaces the thermostat's own when given.
  std::string zone(int address, std::optional<long> reading = std::nullopt) const {
    const State s = simState(*house_.sim, address);
    const bool temperature = s.at("type") == "temp";
    const long value = reading       ? *reading
                       : temperature ? keptTemperature(s)
                                     : rounded(s.at("humidity"));
    // With both stages off the fan counts as off, whatever its own indicator.
    const bool fanOn = s.at("running") != "idle";
    return trigger("hvac.zone",
                   {{"zone", std::to_string(address)},
                    {"hvac-mode", s.at("mode")},
                    {"fan-mode", s.at("fan")},
                    {"timer-mode", ""},
                    {"hvac-state", s.at("running")},
                    {"fan-state", fanOn ? "on" : "off"},
                    {temperature ? "temperature" : "humidity", std::to_string(value)}});
  }

  // A set point, under the zone's own kind.
  std::string setpoint(int address, const std::string& which) const {
    const State s = simState(*house_.sim, address);
    const bool temperature = s.at("type") == "temp";
    const std::string value = temperature ? s.at(which == "heat" ? "heat" : "cool")
                                          : s.at(which == "humid" ? "humidify" : "dehumidify");
    return trigger("hvac.setpoint", {{"zone", std::to_string(address)},
                                     {"setpoint", which},
                                     {temperature ? "temperature" : "humidity", value}});
  }

  std::string remote(int address, int position) const {
    const auto [kind, reading] = sensorOf(simState(*house_.sim, address), position);
    WirePairs body = {{"zone", std::to_string(address)},
                      {"external-sensor-number", std::to_string(position + 1)},
                      {"external-sensor-type", kind}};
    if (kind == "CT" || kind == "RT") body.emplace_back("temperature", reading);
    if (kind == "CH" || kind == "RH") body.emplace_back("humidity", reading);
    return trigger("hvac.zone", body);
  }

  std::string backlight(int address) const {
    const State s = simState(*house_.sim, address);
    return trigger("hvac.zone", {{"zone", std::to_string(address)},
                                 {"backlight", s.at("backlight") != "0" ? "ON" : "OFF"}});
  }

 private:
  House& house_;
};

bool isZoneReport(const WireMessage& m) {
  return m.source().rfind("vellomo-calidrom.", 0) == 0 &&
         (m.schema == "hvac.zone" || m.schema == "hvac.setpoint");
}

std::vector<std::string> rawOf(const std::vector<WireMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.raw);
  return out;
}

// Index of the first message that `wanted` accepts, or heard().size().
template <typename HouseT>
size_t indexOf(const HouseT& house, const gwtest::Match& wanted) {
  const auto& heard = house.controller.heard();
  for (size_t i = 0; i < heard.size(); i++) {
    if (wanted(heard[i])) return i;
  }
  return heard.size();
}

gwtest::Match gatewayEvent(const std::string& event) {
  return
      [=](const WireMessage& m) { return m.schema == "hvac.gateway" && m.value("event") == event; };
}

// Waits until the simulator has received a line that begins with `prefix`,
// `count` times in all.
template <typename HouseT>
bool waitReceived(const HouseT& house, const std::string& prefix, int count, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < end) {
    int seen = 0;
    for (const auto& line : gwtest::texts(gwtest::receivedLines(house.simLog()))) {
      if (line.rfind(prefix, 0) == 0) seen++;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Whether the controller heard this exact text since `from`, waiting for it.
bool heardSince(gwtest::Controller& controller, size_t from, const std::string& raw, int waitMs) {
  auto same = [&](const WireMessage& m) { return m.raw == raw; };
  for (int waited = 0; controller.matching(same, from).empty(); waited += 100) {
    if (waited >= waitMs) return false;
    controller.listen(100);
  }
  return true;
}

// The clock lines for the local times within a few seconds before `when`.
std::vector<std::vector<std::string>> clockLinesAround(time_t when) {
  std::vector<std::vector<std::string>> out;
  for (time_t t = when - 4; t <= when + 1; t++) {
    tm local;
    localtime_r(&t, &local);
    char timeLine[64], dateLine[64];
    snprintf(timeLine, sizeof timeLine, "SN TIME=%02d%02d", local.tm_hour, local.tm_min);
    snprintf(dateLine, sizeof dateLine, "SN DATE=%02d%02d%02d", local.tm_mon + 1, local.tm_mday,
             local.tm_year - 100);
    out.push_back({timeLine, dateLine});
  }
  return out;
}

TEST(ZonesEndToEnd, LoadThenOneReportForEveryReportWorthyReply) {
  // A local time unlike UTC in hours and minutes: the clock lines must use it.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  House house({"-t", "1 temperature=71 mode=heat module1=RT:64,RH:40 module2=CT:60,none", "-t",
               "2 type=humid humidity=45 module2=CH:50,none", "-t", "3 temperature=68"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  const time_t readyAt = time(nullptr);
  // The load's last lines are written once the clock lines are.
  ASSERT_TRUE(waitReceived(house, "SN DATE=", 1, 10000)) << house.simLog();
  house.controller.listen(1000);

  // The load: set-up lines to all, three passes, remote sensors, the clock.
  std::vector<std::string> expected;
  for (const auto& line : kSetup) expected.push_back("SN " + line);
  for (const char* line :
       {"SN1 T?", "SN2 HUM?", "SN3 T?", "SN1 SH?", "SN2 SHUM?", "SN3 SH?", "SN1 SC?", "SN2 SDEH?",
        "SN3 SC?", "SN1 R1S1?", "SN1 R1S2?", "SN1 R2S1?", "SN2 R2S1?"}) {
    expected.push_back(line);
  }
  const auto lines = gwtest::texts(gwtest::receivedLines(house.simLog()));
  ASSERT_EQ(lines.size(), expected.size() + 2) << house.simLog();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 2), expected);
  const std::vector<std::string> clock(lines.end() - 2, lines.end());
  const auto candidates = clockLinesAround(readyAt);
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), clock), candidates.end())
      << clock[0] << " " << clock[1];

  // Nothing about zones before the gateway was ready; ready announced once.
  const size_t readyIndex = indexOf(house, gatewayEvent("ready"));
  ASSERT_LT(readyIndex, house.controller.heard().size());
  for (size_t i = 0; i < readyIndex; i++) EXPECT_FALSE(isZoneReport(house.controller.heard()[i]));
  EXPECT_EQ(house.controller.heard()[readyIndex].raw,
            wireText("xpl-trig", house.identity, "*", "hvac.gateway", {{"event", "ready"}}));
  EXPECT_EQ(house.controller.matching(gwtest::fromGateway("hvac.gateway")).size(), 1u);

  // Replies one by one: a simulator change (its notice) or an injected line,
  // and the report it calls for, if any.
  const Expect expect(house);
  struct Case {
    std::string control;
    std::function<std::vector<std::string>()> reports;
  };
  auto none = [] { return std::vector<std::string>{}; };
  auto zone = [&](int a) { return [&, a] { return std::vector<std::string>{expect.zone(a)}; }; };
  // A change of fan mode also changes whether the fan runs: two replies.
  auto twice = [&](int a) {
    return [&, a] { return std::vector<std::string>{expect.zone(a), expect.zone(a)}; };
  };
  auto reading = [&](int a, long value) {
    return [&, a, value] { return std::vector<std::string>{expect.zone(a, value)}; };
  };
  auto setpoint = [&](int a, const char* which) {
    return [&, a, which] { return std::vector<std::string>{expect.setpoint(a, which)}; };
  };
  auto remote = [&](int a, int p) {
    return [&, a, p] { return std::vector<std::string>{expect.remote(a, p)}; };
  };
  auto backlight = [&](int a) {
    return [&, a] { return std::vector<std::string>{expect.backlight(a)}; };
  };
  const Case cases[] = {
      // Readings and the +100 rule.
      {"set 3 temperature=105", zone(3)},
      {"set 3 temperature=119", zone(3)},
      {"set 3 temperature=20", zone(3)},
      {"set 3 temperature=72.4", zone(3)},
      {"set 2 humidity=50", zone(2)},
      // Running states, and the fan taken as off while no stage runs.
      {"set 1 running=heat", zone(1)},
      {"set 1 running=cool", zone(1)},
      {"set 1 running=idle", zone(1)},  // its fan still runs
      {"set 1 fan-running=no", zone(1)},
      {"set 2 running=dehum", zone(2)},
      {"set 2 running=humid", zone(2)},
      {"set 2 running=idle fan-running=no", zone(2)},
      // Modes, fan modes, set points, backlight, remote sensors.
      {"set 1 mode=cool", zone(1)},
      {"set 1 fan=on", twice(1)},
      {"set 1 fan=auto fan-running=no", twice(1)},
      {"set 1 heat=66", setpoint(1, "heat")},
      {"set 1 cool=78", setpoint(1, "cool")},
      {"set 2 humidify=38", setpoint(2, "humid")},
      {"set 2 dehumidify=60", setpoint(2, "dehum")},
      {"set 1 backlight=0", backlight(1)},
      {"set 1 backlight=5", backlight(1)},
      {"set 1 module1=RT:70,RH:40", remote(1, 0)},
      {"set 1 module1=RT:70,RH:47", remote(1, 1)},
      {"set 1 module2=CT:58,none", remote(1, 2)},
      {"set 2 module2=CH:55,none", remote(2, 2)},
      // Replies that call for no report.
      {"set 1 fanlock=1", none},
      {"set 1 locktime=30", none},
      {"set 2 updnlock=2", none},
      // Lines the simulator would not send by itself.
      {"raw SN3 t=99\\r", reading(3, 99)},
      {"raw SN3 T=05\\rSN3 T=19\\rSN3 T=20\\r",
       [&] {
         return std::vector<std::string>{expect.zone(3, 105), expect.zone(3, 119),
                                         expect.zone(3, 20)};
       }},
      {"raw sn2 hum=61\\r", reading(2, 61)},
      {"raw SN3 M=COOLING\\r", none},
      {"raw SN3 M=heat\\r", reading(3, 20)},
      {"raw SN3 sh=64\\r",
       [&] {
         return std::vector<std::string>{expect.trigger(
             "hvac.setpoint", {{"zone", "3"}, {"setpoint", "heat"}, {"temperature", "64"}})};
       }},
      {"raw SN3 SHUM=40\\r",  // a temperature thermostat: its cooling set point
       [&] {
         return std::vector<std::string>{expect.trigger(
             "hvac.setpoint", {{"zone", "3"},
                               {"setpoint", "humid"},
                               {"temperature", simState(*house.sim, 3).at("cool")}})};
       }},
      {"raw SN3 R21=5\\r", none},
      {"raw SN3 R=61\\r",  // a position no module list described
       [&] {
         return std::vector<std::string>{expect.trigger(
             "hvac.zone",
             {{"zone", "3"}, {"external-sensor-number", "1"}, {"external-sensor-type", "UNK"}})};
       }},
      {"raw SN3 MODEL#8870 V2\\rSN3 TIME=0705\\rSN3 NOSUCH=1\\r", none},
      {"set 3 temperature=66", zone(3)},
      // An address never heard before: the empty zone, of unknown type.
      {"raw SN9 T=70\\r",
       [&] {
         return std::vector<std::string>{expect.trigger("hvac.zone", {{"zone", "9"},
                                                                      {"hvac-mode", "unknown"},
                                                                      {"fan-mode", "unknown"},
                                                                      {"timer-mode", ""},
                                                                      {"hvac-state", "idle"},
                                                                      {"fan-state", "off"},
                                                                      {"humidity", "0"}})};
       }},
  };
  const size_t mark = house.controller.mark();
  std::vector<std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    const size_t from = house.controller.mark();
    ASSERT_EQ(house.sim->control(c.control).back(), "ok");
    for (const auto& report : c.reports()) {
      all.push_back(report);
      EXPECT_TRUE(heardSince(house.controller, from, report, 3000)) << report;
    }
  }
  house.controller.listen(2000);
  EXPECT_EQ(rawOf(house.controller.matching(isZoneReport, mark)), all);
  EXPECT_TRUE(house.gateway.running());
}

TEST(ZonesEndToEnd, ConfigurationChangeReloadsSilentlyAndAnnouncesChanged) {
  House house({"-t", "1 temperature=70"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(waitReceived(house, "SN DATE=", 1, 10000));
  const size_t before = gwtest::receivedLines(house.simLog()).size();
  const size_t mark = house.controller.mark();

  // The same settings again: the link closes, reopens and loads again.
  ASSERT_TRUE(house.configure());
  ASSERT_TRUE(waitReceived(house, "SN CR=NORMAL", 2, 20000)) << house.simLog();
  ASSERT_EQ(house.sim->control("set 1 temperature=75").back(), "ok");  // reported? not yet
  ASSERT_TRUE(house.waitLoaded("changed")) << house.problem();
  const size_t changedIndex = indexOf(house, gatewayEvent("changed"));
  EXPECT_EQ(house.controller.heard()[changedIndex].raw,
            wireText("xpl-trig", house.identity, "*", "hvac.gateway", {{"event", "changed"}}));
  for (size_t i = mark; i < changedIndex; i++) {
    EXPECT_FALSE(isZoneReport(house.controller.heard()[i])) << house.controller.heard()[i].raw;
  }
  // The whole sequence again, for the thermostat it still knows.
  ASSERT_TRUE(waitReceived(house, "SN DATE=", 2, 10000));
  const auto lines = gwtest::texts(gwtest::receivedLines(house.simLog()));
  std::vector<std::string> expected;
  for (const auto& line : kSetup) expected.push_back("SN " + line);
  for (const char* line : {"SN1 T?", "SN1 SH?", "SN1 SC?"}) expected.push_back(line);
  ASSERT_EQ(lines.size(), before + expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end() - 2),
            expected);

  // Ready again: reports go out.
  ASSERT_EQ(house.sim->control("set 1 temperature=76").back(), "ok");
  EXPECT_TRUE(house.controller.waitFor(
      [&](const WireMessage& m) {
        return m.raw == wireText("xpl-trig", house.identity, "*", "hvac.zone",
                                 {{"zone", "1"},
                                  {"hvac-mode", "heat"},
                                  {"fan-mode", "auto"},
                                  {"timer-mode", ""},
                                  {"hvac-state", "idle"},
                                  {"fan-state", "off"},
                                  {"temperature", "76"}});
      },
      3000));
}

TEST(ZonesEndToEnd, ThermostatsThatLoseTheirSetUpAreSetUpAgainOneAfterTheOther) {
  ClockHouse house({"-t", "1 temperature=70", "-t", "2 type=humid humidity=45"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(waitReceived(house, "SN DATE=", 1, 10000));
  const size_t before = gwtest::receivedLines(house.simLog()).size();

  // Both lose their set-up; the next presence poll finds it.
  ASSERT_EQ(house.sim->control("lose-setup 1").back(), "ok");
  ASSERT_EQ(house.sim->control("lose-setup 2").back(), "ok");
  ASSERT_TRUE(house.gateway.advance(300));
  auto online = [](int zone) {
    return [zone](const WireMessage& m) {
      return m.schema == "log.basic" && m.value("type") == "inf" &&
             m.value("text") == "thermostat " + std::to_string(zone) + " going online";
    };
  };
  auto first = house.controller.waitFor(online(1), 90000);
  ASSERT_TRUE(first.has_value()) << house.simLog();
  const long long firstAtMs = simtest::monotonicMs();
  ASSERT_TRUE(house.controller.waitFor(online(2), 90000).has_value()) << house.simLog();
  // The gateway says so as it writes the last reading, so that line may
  // reach the simulator's log a moment after the message reaches us.
  ASSERT_TRUE(waitReceived(house, "SN2 SDEH?", 1, 5000)) << house.simLog();
  EXPECT_EQ(first->raw, wireText("xpl-trig", house.identity, "*", "log.basic",
                                 {{"type", "inf"}, {"text", "thermostat 1 going online"}}));

  // The poll, then thermostat 1's whole set-up and readings, then 2's.
  std::vector<std::string> expected = {"SN C8?"};
  for (const auto& line : kSetup) expected.push_back("SN1 " + line);
  for (const char* line : {"SN1 T?", "SN1 SH?", "SN1 SC?"}) expected.push_back(line);
  for (const auto& line : kSetup) expected.push_back("SN2 " + line);
  for (const char* line : {"SN2 HUM?", "SN2 SHUM?", "SN2 SDEH?"}) expected.push_back(line);
  // "going online" comes at the sequencer's tick after it queued the last
  // reading, whose line may still wait for a quiet second of the link.
  for (const long long end = simtest::monotonicMs() + 10000; simtest::monotonicMs() < end;) {
    const auto bus = gwtest::receivedLines(house.simLog());
    if (std::any_of(bus.begin() + static_cast<long>(before), bus.end(),
                    [](const gwtest::BusLine& line) { return line.text == "SN2 SDEH?"; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto received = gwtest::receivedLines(house.simLog());
  std::vector<std::string> lines;
  long long secondStartMs = -1;
  for (size_t i = before; i < received.size(); i++) {
    lines.push_back(received[i].text);
    if (received[i].text == "SN2 CR=NORMAL" && secondStartMs < 0) secondStartMs = received[i].atMs;
  }
  EXPECT_EQ(lines, expected);
  // Thermostat 2 was started only after 1 had gone online.
  EXPECT_GT(secondStartMs, firstAtMs - 500);
  EXPECT_EQ(house.controller.matching(online(1)).size(), 1u);
  EXPECT_EQ(house.controller.matching(online(2)).size(), 1u);

  // Set up again, they report their changes by themselves once more.
  ASSERT_EQ(house.sim->control("set 2 humidity=52").back(), "ok");
  EXPECT_TRUE(house.controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.zone" && m.value("zone") == "2" && m.value("humidity") == "52";
      },
      3000));
}

}  // namespace
