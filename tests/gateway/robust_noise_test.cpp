// Noise on the thermostat link and a serial port that goes away, on the
// real daemon over the simulator's pseudo-terminal: random bytes, NUL bytes,
// high bytes and lines far longer than the reader's buffer arrive between
// replies, and the replies after them are still decoded and reported; then
// the terminal is closed under the daemon, which opens the device path
// again (a new terminal by then), loads again and goes on decoding, with as
// many descriptors as before.
#include <gtest/gtest.h>

#include "gateway_harness.h"
#include "house_steps.h"
#include "robust_support.h"

namespace {

using gwtest::Controller;

// Control commands that put noise and replies on the link, the reading that
// must come through, and readings the noise swallowed (they must not).
struct Noise {
  const char* name;
  std::vector<std::string> commands;
  int reading;
  std::vector<int> swallowed;
};

const std::vector<Noise> kNoise = {
    {"random bytes ended by a carriage return",
     {"garbage 100", "raw \\r", "raw SN1 T=72\\r"},
     72,
     {}},
    {"a thousand random bytes", {"garbage 1000", "raw \\r", "raw SN1 T=73\\r"}, 73, {}},
    {"a NUL inside the reply", {"raw SN1 T=7\\04\\r"}, 74, {}},
    {"NULs before the reply", {"raw \\0\\0\\0\\0", "raw SN1 T=75\\r"}, 75, {}},
    {"a 300-byte line", {"rawn 300 A", "raw \\r", "raw SN1 T=76\\r"}, 76, {}},
    {"a 300-byte line that starts as a reply",
     {"raw SN1 T=", "rawn 290 9", "raw \\r", "raw SN1 T=77\\r"},
     77,
     {}},
    {"high bytes", {"raw \\xff\\xfe\\x80\\x9b\\r", "raw SN1 T=78\\r"}, 78, {}},
    {"a line feed before a reply", {"raw \\nSN1 T=70\\r", "raw SN1 T=79\\r"}, 79, {70}},
    {"noise without an end runs into the next line",
     {"garbage 50", "raw SN1 T=80\\r", "raw SN1 T=81\\r"},
     81,
     {80}},
};

gwtest::Match reading(int value) {
  return steps::gatewayWith("hvac.zone", {{"zone", "1"}, {"temperature", std::to_string(value)}});
}

TEST(LinkNoise, RepliesAfterNoiseAreDecodedAndAClosedTerminalIsOpenedAgain) {
  gwtest::ScratchDir dir;
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  const std::string simLog = dir.file("sim.log");
  const std::string device = dir.file("ttyAA");
  simtest::SimProcess sim(
      {"--pty", "--link", device, "--speed", "0", "--log", simLog, "-t", "1 temperature=71"});
  ASSERT_TRUE(sim.ready());
  Controller controller;
  ASSERT_TRUE(controller.ready());
  gwtest::GatewayDaemon daemon;
  daemon.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  ASSERT_TRUE(
      controller.command(identity, "config.response", {{"type", "device"}, {"device", device}}));
  ASSERT_TRUE(controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.gateway" && m.value("event") == "ready";
      },
      gwtest::kLoadWaitMs))
      << daemon.log();
  ASSERT_GE(robust::simRecordTime(simLog, "SN DATE=", 20000), 0);
  controller.listen(1000);
  const auto fdsBefore = robust::descriptorTargets(daemon.pid());
  const size_t heardFrom = controller.mark();

  for (const Noise& noise : kNoise) {
    SCOPED_TRACE(noise.name);
    for (const auto& command : noise.commands) ASSERT_EQ(sim.control(command).back(), "ok");
    EXPECT_TRUE(controller.waitFor(reading(noise.reading), 5000)) << daemon.log();
    for (int value : noise.swallowed) {
      EXPECT_TRUE(controller.matching(reading(value), heardFrom).empty()) << value;
    }
  }
  // Nothing the noise held was taken for a reading.
  for (const auto& report : controller.matching(gwtest::fromGateway("hvac.zone"), heardFrom)) {
    const int value = std::atoi(report.value("temperature").c_str());
    EXPECT_TRUE(value >= 72 && value <= 81 && value != 80) << report.raw;
  }

  // The terminal is closed under the daemon; the device path leads to a new
  // one, which the daemon opens and loads.
  const size_t logMark = robust::fileSize(simLog);
  ASSERT_EQ(sim.control("drop").back(), "ok");
  ASSERT_TRUE(controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.gateway" && m.value("event") == "changed";
      },
      gwtest::kLoadWaitMs))
      << daemon.log();
  EXPECT_GE(robust::simRecordTime(simLog, "SN CR=NORMAL", 0, logMark), 0);
  ASSERT_GE(robust::simRecordTime(simLog, "SN DATE=", 20000, logMark), 0);
  controller.listen(1000);
  ASSERT_EQ(sim.control("raw SN1 T=82\\r").back(), "ok");
  EXPECT_TRUE(controller.waitFor(reading(82), 5000)) << daemon.log();
  const auto fdsAfter = robust::descriptorTargets(daemon.pid());
  EXPECT_EQ(fdsAfter.size(), fdsBefore.size()) << "before:\n"
                                               << robust::joined(fdsBefore) << "after:\n"
                                               << robust::joined(fdsAfter);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
