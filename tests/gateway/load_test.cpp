// The load sequence end to end: the real daemon, the hub and a simulated
// house of a temperature thermostat, a humidity control and a thermostat
// with two remote sensors.
#include <gtest/gtest.h>

#include "gateway_harness.h"

namespace {

using gwtest::House;

const std::vector<std::string> kSetup = {
    "CR=NORMAL", "CP=1",    "C1=ON",    "C2=ON",    "C3=ON",  "C4=ON",  "C5=ON",    "C6=ON",
    "C7=ON",     "C8=ON",   "C9=ON",    "C10=ON",   "C11=ON", "C12=ON", "HOLD=OFF", "NETLK=1",
    "CT?",       "SCALE?",  "RSM?",     "M?",       "F?",     "HVAC?",  "FANLK?",   "MODELK?",
    "NETLK?",    "LKTIME?", "LKLIMIT?", "BLREADY?", "ID?"};

TEST(LoadSequence, SetsUpAsksEveryThermostatAndEndsReady) {
  House house({"-t", "1 temperature=71", "-t", "2 type=humid humidity=45", "-t",
               "3 temperature=68 module1=RT:64,RH:40"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  house.controller.listen(4000);  // the two clock lines

  std::vector<std::string> expected;
  for (const auto& line : kSetup) expected.push_back("SN " + line);
  for (const char* pass : {"SN1 T?", "SN2 HUM?", "SN3 T?", "SN1 SH?", "SN2 SHUM?", "SN3 SH?",
                           "SN1 SC?", "SN2 SDEH?", "SN3 SC?", "SN3 R1S1?", "SN3 R1S2?"}) {
    expected.push_back(pass);
  }
  auto lines = gwtest::texts(gwtest::receivedLines(house.simLog()));
  ASSERT_GE(lines.size(), expected.size() + 2) << house.simLog();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_EQ(lines[expected.size()].rfind("SN TIME=", 0), 0u) << lines[expected.size()];
  EXPECT_EQ(lines[expected.size() + 1].rfind("SN DATE=", 0), 0u);
  EXPECT_TRUE(house.controller.matching(gwtest::schemaIs("hvac.zone")).empty());
  EXPECT_TRUE(gwtest::pacingViolations(gwtest::receivedLines(house.simLog())).empty());
}

}  // namespace
