// hvac.request queries end to end: the real daemon, the project's hub and
// the simulated thermostats over real UDP and TCP. Each query is answered
// with one xpl-stat to the requester, its body exactly as the gateway's zone
// table has it; a query through one of the gateway's groups is answered to
// the requester itself; rejected queries get no answer at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "house_steps.h"

#ifndef RAZ_GUIDE_LOCATION
#error "RAZ_GUIDE_LOCATION must name where the user guide is installed"
#endif

namespace {

using gwtest::House;

constexpr int kAnswerWaitMs = 5000;

// A thermostat with two remote sensors, a humidity control and a plain
// thermostat: zones 1, 2 and 5.
const std::vector<std::string> kHouse = {"-t", "1 temperature=68 module1=RT:71,RH:45",
                                         "-t", "2 type=humid humidity=45",
                                         "-t", "5 temperature=72"};

const std::vector<std::string> kLists = {
    "command-list=hvac-mode,fan-mode,setpoint,reset-runtime",
    "hvac-mode-list=heat,cool,emht,humid,dehum,auto,off",
    "fan-mode-list=on,auto",
    "setpoint-list=heat,cool,humid,dehum",
    "hvac-state-list=idle,cool,heat,humid,dehum",
    "fan-state-list=on,off",
};

std::vector<std::string> zoneinfo(const std::string& zone, std::vector<std::string> sensors = {}) {
  std::vector<std::string> body = {"zone=" + zone};
  body.insert(body.end(), kLists.begin(), kLists.end());
  body.insert(body.end(), sensors.begin(), sensors.end());
  return body;
}

struct Query {
  WirePairs request;
  std::vector<std::string> body;  // the answer's body lines, in order
};

std::string requestOf(const Query& q) {
  for (const auto& [name, value] : q.request) {
    if (name == "request") return value;
  }
  return "";
}

const std::vector<Query> kQueries = {
    {{{"request", "gateinfo"}},
     {"protocol=Aprilaire", "description=xPL to Aprilaire gateway", "version=1.1",
      "author=razizeded-ive", std::string("info-url=file://") + RAZ_GUIDE_LOCATION,
      "zone-count=3"}},
    {{{"request", "GATEINFO"}},
     {"protocol=Aprilaire", "description=xPL to Aprilaire gateway", "version=1.1",
      "author=razizeded-ive", std::string("info-url=file://") + RAZ_GUIDE_LOCATION,
      "zone-count=3"}},
    {{{"request", "zonelist"}}, {"zone-count=3", "zone-list=1,2,5"}},
    {{{"request", "zoneinfo"}, {"zone", "1"}},
     zoneinfo("1", {"external-sensor-count=2", "external-sensor-types=RT,RH"})},
    {{{"request", "ZoneInfo"}, {"zone", "2"}}, zoneinfo("2")},
    {{{"request", "zoneinfo"}, {"zone", "17"}}, zoneinfo("17")},
    // The zone is repeated as the request wrote it.
    {{{"request", "zoneinfo"}, {"zone", "05"}}, zoneinfo("05")},
    {{{"request", "zone"}, {"zone", "1"}},
     {"zone=1", "hvac-mode=heat", "fan-mode=auto", "timer-mode=", "hvac-state=idle",
      "fan-state=off", "temperature=68", "external-sensor-count=2", "external-sensors=71,45",
      "backlight=ON"}},
    {{{"request", "zone"}, {"zone", "2"}},
     {"zone=2", "hvac-mode=humid", "fan-mode=auto", "timer-mode=", "hvac-state=idle",
      "fan-state=off", "humidity=45", "backlight=ON"}},
    {{{"request", "Zone"}, {"zone", "5"}},
     {"zone=5", "hvac-mode=heat", "fan-mode=auto", "timer-mode=", "hvac-state=idle",
      "fan-state=off", "temperature=72", "backlight=ON"}},
    // An empty slot answers from its zeroed record.
    {{{"request", "zone"}, {"zone", "17"}},
     {"zone=17", "hvac-mode=unknown", "fan-mode=unknown", "timer-mode=", "hvac-state=idle",
      "fan-state=off", "humidity=0", "backlight=OFF"}},
    {{{"request", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}},
     {"zone=1", "setpoint=heat", "temperature=68"}},
    {{{"request", "setpoint"}, {"zone", "1"}, {"setpoint", "COOL"}},
     {"zone=1", "setpoint=COOL", "temperature=76"}},
    // The humidifying set point of a temperature thermostat, under the
    // name its kind of thermostat reports ("SHUM=40" came from it below).
    {{{"request", "setpoint"}, {"zone", "1"}, {"setpoint", "humid"}},
     {"zone=1", "setpoint=humid", "temperature=40"}},
    {{{"request", "setpoint"}, {"zone", "2"}, {"setpoint", "Humid"}},
     {"zone=2", "setpoint=Humid", "humidity=35"}},
    {{{"request", "setpoint"}, {"zone", "2"}, {"setpoint", "dehum"}},
     {"zone=2", "setpoint=dehum", "humidity=55"}},
    {{{"request", "setpoint"}, {"zone", "2"}, {"setpoint", "heat"}},
     {"zone=2", "setpoint=heat", "humidity=0"}},
    {{{"request", "runtime"}, {"zone", "1"}, {"state", "cool"}},
     {"zone=1", "state=cool", "time=0"}},
    {{{"request", "RunTime"}, {"zone", "2"}, {"state", "Dehum"}},
     {"zone=2", "state=Dehum", "time=0"}},
    {{{"request", "fantime"}, {"zone", "5"}, {"state", "On"}}, {"zone=5", "state=On", "time=0"}},
    {{{"request", "fantime"}, {"zone", "64"}, {"state", "OFF"}},
     {"zone=64", "state=OFF", "time=0"}},
};

// Queries that get no answer.
const std::vector<WirePairs> kUnanswered = {
    {{"request", "zone"}, {"zone", "0"}},
    {{"request", "zone"}, {"zone", "65"}},
    {{"request", "zone"}, {"zone", "3x"}},
    {{"request", "zone"}},
    {{"request", "zoneinfo"}, {"zone", "0"}},
    {{"request", "zoneinfo"}},
    {{"request", "status"}, {"zone", "1"}},
    {{"request", ""}},
    {{"zone", "1"}},
    {{"request", "setpoint"}, {"zone", "1"}, {"setpoint", "unknown"}},
    {{"request", "setpoint"}, {"zone", "1"}, {"setpoint", "warm"}},
    {{"request", "setpoint"}, {"zone", "1"}},
    {{"request", "setpoint"}, {"zone", "65"}, {"setpoint", "heat"}},
    {{"request", "runtime"}, {"zone", "1"}, {"state", "fan"}},
    {{"request", "runtime"}, {"zone", "1"}},
    {{"request", "runtime"}, {"zone", "0"}, {"state", "idle"}},
    {{"request", "fantime"}, {"zone", "1"}, {"state", "idle"}},
    {{"request", "fantime"}, {"zone", "1"}},
};

gwtest::Match answerTo(const std::string& requester, const std::string& schema) {
  return [=](const WireMessage& m) {
    return m.schema == schema && m.target() == requester &&
           m.source().rfind("vellomo-calidrom.", 0) == 0;
  };
}

// Sends a query from `requester` to `target`; its answer, if any.
std::optional<WireMessage> ask(House& house, const WirePairs& request,
                               const std::string& requester = "acme-ctl.test",
                               const std::string& target = "*") {
  std::string type;
  for (const auto& [name, value] : request) {
    if (name == "request") type = value;
  }
  house.controller.sendRaw(wireText("xpl-cmnd", requester, target, "hvac.request", request));
  return house.controller.waitFor(answerTo(requester, "hvac." + type), kAnswerWaitMs);
}

std::string zoneRange(int first, int last) {
  std::string out;
  for (int zone = first; zone <= last; zone++)
    out += (zone > first ? "," : "") + std::to_string(zone);
  return out;
}

TEST(HvacRequest, EachQueryGetsItsExactAnswerAndRejectedOnesNone) {
  House house(kHouse);
  ASSERT_TRUE(house.startLoaded({{"group", "xpl-group.upstairs"}})) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  // A humidifying set point heard from the temperature thermostat.
  ASSERT_EQ(house.sim->control("raw SN1 SHUM=40\\r").back(), "ok");
  ASSERT_TRUE(
      house.controller
          .waitFor(steps::gatewayWith("hvac.setpoint", {{"zone", "1"}, {"setpoint", "humid"}}))
          .has_value());

  for (const Query& q : kQueries) {
    SCOPED_TRACE(wireText("xpl-cmnd", "acme-ctl.test", "*", "hvac.request", q.request));
    auto answer = ask(house, q.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->valid) << answer->raw;
    EXPECT_EQ(answer->type, "xpl-stat");
    EXPECT_EQ(answer->source(), house.identity);
    EXPECT_EQ(answer->target(), "acme-ctl.test");
    EXPECT_EQ(answer->schema, "hvac." + requestOf(q));
    EXPECT_EQ(answer->bodyLines(), q.body);
  }

  // Through the gateway's group the answer goes to whoever asked; a group
  // the gateway is not in, another target and a query sent as status get
  // none.
  auto grouped = ask(house, {{"request", "zonelist"}}, "acme-panel.hall", "XPL-GROUP.UPSTAIRS");
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ(grouped->target(), "acme-panel.hall");
  EXPECT_EQ(grouped->source(), house.identity);
  EXPECT_EQ(grouped->bodyLines(), (std::vector<std::string>{"zone-count=3", "zone-list=1,2,5"}));
  auto direct = ask(house, {{"request", "zonelist"}}, "acme-ctl.test", house.identity);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->bodyLines(), grouped->bodyLines());

  const size_t heard = house.controller.mark();
  for (const WirePairs& request : kUnanswered) {
    ASSERT_TRUE(house.controller.command("*", "hvac.request", request));
  }
  const WirePairs gateinfo = {{"request", "gateinfo"}};
  house.controller.command("XPL-GROUP.downstairs", "hvac.request", gateinfo);
  house.controller.command("acme-other.dev", "hvac.request", gateinfo);
  house.controller.send("xpl-stat", "*", "hvac.request", gateinfo);
  house.controller.send("xpl-trig", house.identity, "hvac.request", gateinfo);
  house.controller.listen(3000);
  // The one answer since: to the query sent after all these.
  ASSERT_TRUE(ask(house, {{"request", "zonelist"}}).has_value());
  house.controller.listen(500);
  const auto said = steps::gatewaySaid(house.controller, heard);
  std::string raw;
  for (const auto& m : said) raw += m.raw;
  ASSERT_EQ(said.size(), 1u) << raw;
  EXPECT_EQ(said[0].schema, "hvac.zonelist");

  // Every zone present: replies from all 64 addresses, injected on the bus.
  std::string replies;
  for (int zone = 1; zone <= 64; zone++) replies += "SN" + std::to_string(zone) + " LKTIME=0\\r";
  ASSERT_EQ(house.sim->control("raw " + replies).back(), "ok");
  house.controller.listen(1000);
  auto all = ask(house, {{"request", "zonelist"}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->bodyLines(),
            (std::vector<std::string>{"zone-count=64", "zone-list=" + zoneRange(1, 45),
                                      "zone-list=" + zoneRange(46, 64)}));
  auto info = ask(house, {{"request", "gateinfo"}});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->value("zone-count"), "64");
}

}  // namespace
