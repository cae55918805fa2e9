// hvac.basic commands end to end: the real daemon, the project's hub and the
// simulated thermostats over real UDP and TCP. A command the gateway takes
// reaches the thermostat as one exact line and the thermostat's answer comes
// back as a report; commands routed elsewhere or rejected put nothing on the
// bus and get no answer; run-time resets clear the counters a query reads.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "house_steps.h"

namespace {

using gwtest::House;

constexpr int kLineWaitMs = 8000;

const std::vector<std::string> kHouse = {"-t", "1 temperature=70", "-t", "2 type=humid humidity=45",
                                         "-t", "64 temperature=66"};

WirePairs command(const std::string& name, const std::string& zone, WirePairs more = {}) {
  WirePairs body = {{"command", name}, {"zone", zone}};
  body.insert(body.end(), more.begin(), more.end());
  return body;
}

struct Accepted {
  WirePairs body;
  std::string line;        // as the thermostat receives it
  std::string schema;      // of the report that follows; empty: none
  WirePairs report;        // pairs the report carries
  bool wholeBody = false;  // the report is exactly these pairs
};

const std::vector<Accepted> kAccepted = {
    {command("hvac-mode", "1", {{"mode", "cool"}}),
     "SN1 MODE=cool",
     "hvac.zone",
     {{"zone", "1"}, {"hvac-mode", "cool"}}},
    {command("HVAC-MODE", "1", {{"mode", "HEAT"}}),
     "SN1 MODE=heat",
     "hvac.zone",
     {{"zone", "1"}, {"hvac-mode", "heat"}}},
    {command("hvac-mode", "1", {{"mode", "Emht"}}),
     "SN1 MODE=emht",
     "hvac.zone",
     {{"zone", "1"}, {"hvac-mode", "emht"}}},
    {command("hvac-mode", "1", {{"mode", "auto"}}),
     "SN1 MODE=auto",
     "hvac.zone",
     {{"zone", "1"},
      {"hvac-mode", "auto"},
      {"fan-mode", "auto"},
      {"timer-mode", ""},
      {"hvac-state", "idle"},
      {"fan-state", "off"},
      {"temperature", "70"}},
     true},
    {command("hvac-mode", "2", {{"mode", "Dehum"}}),
     "SN2 MODE=dehum",
     "hvac.zone",
     {{"zone", "2"}, {"hvac-mode", "dehum"}, {"humidity", "45"}}},
    {command("hvac-mode", "2", {{"mode", "humid"}}),
     "SN2 MODE=humid",
     "hvac.zone",
     {{"zone", "2"}, {"hvac-mode", "humid"}}},
    {command("hvac-mode", "64", {{"mode", "off"}}),
     "SN64 MODE=off",
     "hvac.zone",
     {{"zone", "64"}, {"hvac-mode", "off"}}},
    // Taken and sent as the table writes it; the thermostat refuses it.
    {command("hvac-mode", "1", {{"mode", "Unknown"}}), "SN1 MODE=unknown", "", {}},
    {command("fan-mode", "1", {{"mode", "ON"}}),
     "SN1 FAN=on",
     "hvac.zone",
     {{"zone", "1"}, {"fan-mode", "on"}}},
    {command("fan-mode", "1", {{"mode", "auto"}}),
     "SN1 FAN=auto",
     "hvac.zone",
     {{"zone", "1"}, {"fan-mode", "auto"}}},
    {command("fan-mode", "64", {{"mode", "unknown"}}), "SN64 FAN=unknown", "", {}},
    {command("setpoint", "1", {{"setpoint", "heat"}, {"temperature", "65"}}),
     "SN1 SH=65",
     "hvac.setpoint",
     {{"zone", "1"}, {"setpoint", "heat"}, {"temperature", "65"}},
     true},
    {command("Setpoint", "1", {{"setpoint", "COOL"}, {"temperature", "+80"}}),
     "SN1 SC=80",
     "hvac.setpoint",
     {{"zone", "1"}, {"setpoint", "cool"}, {"temperature", "80"}},
     true},
    // An empty value converts to 0.
    {command("setpoint", "64", {{"setpoint", "cool"}, {"temperature", ""}}),
     "SN64 SC=0",
     "hvac.setpoint",
     {{"zone", "64"}, {"setpoint", "cool"}, {"temperature", "0"}},
     true},
    {command("setpoint", "64", {{"setpoint", "heat"}, {"temperature", "-5"}}),
     "SN64 SH=-5",
     "hvac.setpoint",
     {{"zone", "64"}, {"setpoint", "heat"}, {"temperature", "-5"}},
     true},
    {command("setpoint", "2", {{"setpoint", "humid"}, {"humidity", "45"}}),
     "SN2 SHUM=45",
     "hvac.setpoint",
     {{"zone", "2"}, {"setpoint", "humid"}, {"humidity", "45"}},
     true},
    {command("setpoint", "2", {{"setpoint", "Dehum"}, {"humidity", "60"}}),
     "SN2 SDEH=60",
     "hvac.setpoint",
     {{"zone", "2"}, {"setpoint", "dehum"}, {"humidity", "60"}},
     true},
};

void expectReport(House& house, const Accepted& c) {
  if (c.schema.empty()) return;
  auto report = house.controller.waitFor(steps::gatewayWith(c.schema, c.report), kLineWaitMs);
  ASSERT_TRUE(report.has_value()) << "no " << c.schema << " after " << c.line;
  if (c.wholeBody) {
    WirePairs body = report->body;
    EXPECT_EQ(body, c.report);
  }
  EXPECT_EQ(report->type, "xpl-trig");
  EXPECT_EQ(report->target(), "*");
}

// How a command travels: its message type and target.
struct Route {
  std::string type;
  std::string target;  // "@": the gateway's identity, "@@": the same in capitals
  bool reaches;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(HvacBasic, CommandsReachTheThermostatsAsLinesAndComeBackAsReports) {
  House house(kHouse);
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));

  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.line);
    const size_t bus = steps::busMark(house);
    ASSERT_TRUE(house.controller.command("*", "hvac.basic", c.body));
    auto lines = steps::waitBus(house, bus, 1, kLineWaitMs);
    ASSERT_EQ(lines, std::vector<std::string>{c.line});
    expectReport(house, c);
    house.controller.listen(300);
    EXPECT_EQ(steps::busSince(house, bus), std::vector<std::string>{c.line});
  }

  // A broadcast and a command for the gateway reach it; commands for other
  // devices, and hvac.basic as status or trigger, do not. Each row sets a
  // set point of its own, so the lines tell which rows got through.
  const std::vector<Route> kRoutes = {
      {"xpl-cmnd", "*", true},
      {"xpl-cmnd", "@", true},
      {"xpl-cmnd", "@@", true},
      {"xpl-cmnd", "acme-other.dev", false},
      {"xpl-cmnd", "vellomo-calidrom.elsewhere", false},
      {"xpl-cmnd", "XPL-GROUP.upstairs", false},
      {"xpl-trig", "*", false},
      {"xpl-stat", "*", false},
  };
  const size_t bus = steps::busMark(house);
  std::vector<std::string> expected;
  int value = 60;
  for (const Route& r : kRoutes) {
    const std::string target = r.target == "@"    ? house.identity
                               : r.target == "@@" ? upper(house.identity)
                                                  : r.target;
    const std::string degrees = std::to_string(value++);
    ASSERT_TRUE(house.controller.send(
        r.type, target, "hvac.basic",
        command("setpoint", "1", {{"setpoint", "heat"}, {"temperature", degrees}})));
    if (r.reaches) expected.push_back("SN1 SH=" + degrees);
  }
  steps::waitBus(house, bus, expected.size(), 3 * kLineWaitMs);
  house.controller.listen(4000);
  EXPECT_EQ(steps::busSince(house, bus), expected);
}

// Commands the gateway must drop: nothing reaches the bus and nothing is
// said on xPL. Zone 9 has no thermostat.
const std::vector<WirePairs> kRejected = {
    command("hvac-mode", "0", {{"mode", "heat"}}),
    command("hvac-mode", "65", {{"mode", "heat"}}),
    command("hvac-mode", "3x", {{"mode", "heat"}}),
    command("hvac-mode", "", {{"mode", "heat"}}),
    command("hvac-mode", "9", {{"mode", "heat"}}),
    {{"command", "hvac-mode"}, {"mode", "heat"}},
    {{"zone", "1"}, {"mode", "heat"}},
    command("hvac-state", "1", {{"mode", "heat"}}),
    command("reset", "1", {{"state", "heat"}}),
    command("hvac-mode", "1", {{"mode", "cooling"}}),
    command("hvac-mode", "1"),
    command("fan-mode", "1", {{"mode", "heat"}}),
    command("fan-mode", "1"),
    command("setpoint", "1", {{"setpoint", "unknown"}, {"temperature", "70"}}),
    command("setpoint", "1", {{"setpoint", "warm"}, {"temperature", "70"}}),
    command("setpoint", "1", {{"temperature", "70"}}),
    command("setpoint", "1", {{"setpoint", "heat"}}),
    command("setpoint", "1", {{"setpoint", "heat"}, {"humidity", "70"}}),
    command("setpoint", "1", {{"setpoint", "cool"}, {"temperature", "72F"}}),
    command("setpoint", "1", {{"setpoint", "cool"}, {"temperature", "7.5"}}),
    command("setpoint", "2", {{"setpoint", "humid"}, {"temperature", "45"}}),
    command("setpoint", "2", {{"setpoint", "dehum"}}),
    command("reset-runtime", "1", {{"state", "fan"}}),
    command("reset-runtime", "1"),
    command("reset-fantime", "1", {{"state", "idle"}}),
    command("reset-fantime", "1"),
};

// A query's "time" answer for a zone and state.
long askTime(House& house, const std::string& request, const std::string& state) {
  house.controller.command("*", "hvac.request",
                           {{"request", request}, {"zone", "1"}, {"state", state}});
  auto answer = house.controller.waitFor(
      [&](const WireMessage& m) {
        return m.schema == "hvac." + request && m.value("state") == state &&
               m.target() == house.controller.identity();
      },
      5000);
  if (!answer) return -1;
  return std::stol(answer->value("time"));
}

bool simSet(House& house, const std::string& settings) {
  return house.sim->control("set 1 " + settings).back() == "ok";
}

bool waitState(House& house, const std::string& state) {
  return house.controller
      .waitFor(steps::gatewayWith("hvac.zone", {{"zone", "1"}, {"hvac-state", state}}), kLineWaitMs)
      .has_value();
}

TEST(HvacBasic, RejectedCommandsQueueNothingAndResetsClearTheirCounterOnly) {
  House house(kHouse);
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));

  // Heat for a few seconds: the idle time since the load, then the heating
  // time, are counted as the running state changes.
  ASSERT_TRUE(simSet(house, "running=heat"));
  ASSERT_TRUE(waitState(house, "heat"));
  house.controller.listen(3000);
  ASSERT_TRUE(simSet(house, "running=idle"));
  ASSERT_TRUE(waitState(house, "idle"));
  const long idle = askTime(house, "runtime", "IDLE");
  const long heat = askTime(house, "runtime", "heat");
  const long fanOn = askTime(house, "fantime", "on");
  const long fanOff = askTime(house, "fantime", "off");
  EXPECT_GE(idle, 5);
  EXPECT_GE(heat, 2);
  EXPECT_LE(heat, 6);
  EXPECT_EQ(fanOn, heat);  // the fan ran with the heating
  EXPECT_GE(fanOff, 5);

  const size_t bus = steps::busMark(house);
  const size_t heard = house.controller.mark();
  for (const WirePairs& body : kRejected) {
    ASSERT_TRUE(house.controller.command("*", "hvac.basic", body));
  }
  house.controller.listen(5000);
  EXPECT_EQ(steps::busSince(house, bus), std::vector<std::string>{})
      << steps::joinedLines(steps::busSince(house, bus));
  EXPECT_TRUE(steps::gatewaySaid(house.controller, heard).empty());
  // The rejected resets left every counter as it was.
  EXPECT_EQ(askTime(house, "runtime", "idle"), idle);
  EXPECT_EQ(askTime(house, "runtime", "heat"), heat);
  EXPECT_EQ(askTime(house, "fantime", "ON"), fanOn);
  EXPECT_EQ(askTime(house, "fantime", "OFF"), fanOff);

  // A reset clears its own counter and no other; nothing goes to the bus.
  ASSERT_TRUE(house.controller.command("*", "hvac.basic",
                                       command("reset-runtime", "1", {{"state", "Heat"}})));
  EXPECT_EQ(askTime(house, "runtime", "heat"), 0);
  EXPECT_EQ(askTime(house, "runtime", "idle"), idle);
  ASSERT_TRUE(house.controller.command("*", "hvac.basic",
                                       command("reset-fantime", "1", {{"state", "ON"}})));
  EXPECT_EQ(askTime(house, "fantime", "on"), 0);
  EXPECT_EQ(askTime(house, "fantime", "off"), fanOff);
  ASSERT_TRUE(house.controller.command("*", "hvac.basic",
                                       command("reset-runtime", "1", {{"state", "idle"}})));
  EXPECT_EQ(askTime(house, "runtime", "IDLE"), 0);
  EXPECT_EQ(steps::busSince(house, bus), std::vector<std::string>{});

  // Heating again after the reset: the counter holds the seconds since.
  ASSERT_TRUE(simSet(house, "running=heat"));
  ASSERT_TRUE(waitState(house, "heat"));
  house.controller.listen(2000);
  ASSERT_TRUE(simSet(house, "running=idle"));
  ASSERT_TRUE(waitState(house, "idle"));
  const long again = askTime(house, "runtime", "HEAT");
  EXPECT_GE(again, 1);
  EXPECT_LE(again, 5);
  EXPECT_EQ(askTime(house, "fantime", "on"), again);
}

}  // namespace
