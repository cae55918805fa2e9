// Confirmed commands end to end: the real daemon, the project's hub and the
// simulated thermostats over real UDP and TCP. A command without
// "confirm=yes" puts its one line on the bus and is never answered; one the
// thermostat takes is confirmed without a second line; one it ignores goes
// out twice and is answered "failed" once; a value the zone already shows is
// confirmed when its line goes out; a later command for the same item
// replaces the watched one; one the gateway refuses is answered "rejected"
// at once when it asked, and not at all when it did not. The answers are
// xpl-stat hvac.confirm for the controller that asked, carrying its
// command's items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "house_steps.h"

namespace {

using gwtest::House;

const std::vector<std::string> kHouse = {"-t", "1 temperature=70", "-t", "2 type=humid",
                                         "-t", "3 temperature=66"};

WirePairs setpoint(const std::string& zone, const std::string& which, const std::string& name,
                   const std::string& value, bool confirm = true) {
  WirePairs body = {{"command", "setpoint"}, {"zone", zone}, {"setpoint", which}, {name, value}};
  if (confirm) body.emplace_back("confirm", "yes");
  return body;
}

WirePairs answered(const WirePairs& body, const std::string& result) {
  WirePairs out;
  for (const auto& item : body) {
    if (item.first != "confirm") out.push_back(item);
  }
  out.emplace_back("result", result);
  return out;
}

bool isConfirm(const WireMessage& m) {
  return m.schema == "hvac.confirm";
}

TEST(ConfirmEndToEnd, CommandsAreConfirmedFailedOrReplacedAndPlainOnesStayPlain) {
  House house(kHouse);
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  // Thermostat 3 drops every command, thermostat 2 its humidifying set
  // point; both still answer queries.
  ASSERT_EQ(house.sim->control("ignore 3").back(), "ok");
  ASSERT_EQ(house.sim->control("ignore 2 SHUM").back(), "ok");

  const WirePairs plain = setpoint("1", "heat", "temperature", "70", false);
  const WirePairs ignored = {
      {"command", "hvac-mode"}, {"zone", "3"}, {"mode", "cool"}, {"confirm", "yes"}};
  const WirePairs taken = setpoint("2", "dehum", "humidity", "50");
  const WirePairs shown = setpoint("2", "humid", "humidity", "35");  // the zone's own value
  const WirePairs first = setpoint("1", "cool", "temperature", "75");
  const WirePairs second = setpoint("1", "cool", "temperature", "77");
  const WirePairs absent = {
      {"command", "hvac-mode"}, {"zone", "9"}, {"mode", "cool"}, {"confirm", "yes"}};
  const WirePairs noMode = {{"command", "hvac-mode"}, {"zone", "1"}, {"confirm", "yes"}};
  const WirePairs refusedPlain = {{"command", "hvac-mode"}, {"zone", "9"}, {"mode", "cool"}};

  const size_t bus = steps::busMark(house);
  const size_t heard = house.controller.mark();
  for (const WirePairs* body :
       {&plain, &ignored, &taken, &shown, &first, &second, &absent, &noMode, &refusedPlain}) {
    ASSERT_TRUE(house.controller.command(house.identity, "hvac.basic", *body));
  }
  // Two tries of 10 seconds each for the ignored command.
  ASSERT_TRUE(house.controller.waitFor(
      [](const WireMessage& m) { return isConfirm(m) && m.value("result") == "failed"; }, 45000))
      << house.gateway.log();
  house.controller.listen(3000);

  const auto confirms = house.controller.matching(isConfirm, heard);
  const std::vector<WirePairs> expected = {
      answered(first, "replaced"),  answered(absent, "rejected"), answered(noMode, "rejected"),
      answered(taken, "confirmed"), answered(shown, "confirmed"), answered(second, "confirmed"),
      answered(ignored, "failed")};
  ASSERT_EQ(confirms.size(), expected.size());
  for (size_t i = 0; i < confirms.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(confirms[i].body, expected[i]);
    EXPECT_EQ(confirms[i].type, "xpl-stat");
    EXPECT_EQ(confirms[i].source(), house.identity);
    EXPECT_EQ(confirms[i].target(), house.controller.identity());
  }

  // One line a command; the ignored one twice, its second try queued ten
  // seconds after its first was written.
  EXPECT_EQ(steps::busSince(house, bus),
            (std::vector<std::string>{"SN1 SH=70", "SN3 MODE=cool", "SN2 SDEH=50", "SN2 SHUM=35",
                                      "SN1 SC=75", "SN1 SC=77", "SN3 MODE=cool"}));
  const std::string simLog = house.simLog();
  size_t ignoredNotes = 0;
  for (size_t at = simLog.find("note ignored SN3 MODE=cool"); at != std::string::npos;
       at = simLog.find("note ignored SN3 MODE=cool", at + 1)) {
    ignoredNotes++;
  }
  EXPECT_EQ(ignoredNotes, 2u);
  EXPECT_NE(simLog.find("note ignored SN2 SHUM=35"), std::string::npos);
  EXPECT_NE(house.gateway.log().find("confirm: failed, zone 3: SN3 MODE=cool\n"),
            std::string::npos);
  // The plain command is reported as the design has it, like any other.
  EXPECT_FALSE(house.controller
                   .matching(steps::gatewayWith(
                                 "hvac.setpoint",
                                 {{"zone", "1"}, {"setpoint", "heat"}, {"temperature", "70"}}),
                             heard)
                   .empty());

  ASSERT_TRUE(house.controller.command(house.identity, "hvac.request", {{"request", "health"}}));
  auto figures = house.controller.waitFor(steps::gatewayWith("hvac.health", {}), 5000);
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->value("confirms-failed"), "1");
  EXPECT_EQ(figures->value("commands-handled"), "6");
  EXPECT_EQ(figures->value("commands-rejected"), "3");
}

}  // namespace
