// Whether a hub relays, as the real daemon and the real xpl-logger tell it
// on standard error, and how two daemons space their answers to one
// discovery request. Everything runs through real UDP in the test's own
// namespace; the hub is the project's, started late where a test needs it
// to be missing first.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gateway_harness.h"

#ifndef XPL_LOGGER_BINARY
#error "XPL_LOGGER_BINARY must name the built xpl-logger"
#endif

namespace {

using gwtest::Controller;
using gwtest::GatewayDaemon;
using gwtest::count;

constexpr const char* kGatewayMissing =
    "xPL hub: none has relayed the gateway's heartbeat within 5 seconds; without a hub nothing "
    "on the network is heard or reached\n";
constexpr const char* kGatewayFound = "xPL hub: found, the gateway's heartbeat came back\n";
constexpr const char* kLoggerMissing =
    "xpl-logger: no xPL hub has relayed the logger's heartbeat within 5 seconds; without a hub "
    "nothing on the network is heard\n";
constexpr const char* kLoggerFound =
    "xpl-logger: xPL hub found, the logger's heartbeat came back\n";

// Comfortably past the 5 seconds, on a slow machine too.
constexpr int kNoticeWaitMs = 20000;

class Logger : public ChildProcess {
 public:
  Logger() { spawn({XPL_LOGGER_BINARY}, true); }
};

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- No hub, then a hub --------------------------------------------------------

TEST(HubNotice, DaemonSaysOnceThatNoHubRelaysAndThenThatOneCame) {
  GatewayDaemon gateway;
  gateway.start({"-d"});
  ASSERT_TRUE(gateway.waitForLog(kGatewayMissing, kNoticeWaitMs)) << gateway.log();
  pause(3000);  // heartbeats go on unanswered; the notice is not repeated
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  ASSERT_TRUE(gateway.waitForLog(kGatewayFound, kNoticeWaitMs)) << gateway.log();
  pause(2000);
  const std::string log = gateway.log();
  EXPECT_EQ(count(log, kGatewayMissing), 1u) << log;
  EXPECT_EQ(count(log, kGatewayFound), 1u) << log;
  EXPECT_LT(log.find(kGatewayMissing), log.find(kGatewayFound));
}

TEST(HubNotice, LoggerSaysSoBeforeItsFirstMessage) {
  Controller controller;
  Logger logger;
  ASSERT_TRUE(logger.waitForOutput(kLoggerMissing, kNoticeWaitMs)) << logger.output();
  EXPECT_EQ(logger.output().find(kLoggerMissing), 0u) << logger.output();
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  ASSERT_TRUE(logger.waitForOutput("ready\n", kNoticeWaitMs)) << logger.output();
  ASSERT_TRUE(controller.send("xpl-trig", "*", "hvac.zone", {{"zone", "1"}}));
  ASSERT_TRUE(logger.waitForOutput("hvac.zone zone=1\n", 5000)) << logger.output();
  ASSERT_TRUE(logger.waitForOutput(kLoggerFound, kNoticeWaitMs)) << logger.output();
  const std::string out = logger.output();
  EXPECT_EQ(count(out, kLoggerMissing), 1u) << out;
  EXPECT_EQ(count(out, kLoggerFound), 1u) << out;
  EXPECT_LT(out.find(kLoggerMissing), out.find("hvac.zone zone=1\n"));
}

// A hub that relays from the start is not worth a word, from either.
TEST(HubNotice, NothingIsSaidWhileAHubRelays) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  GatewayDaemon gateway;
  gateway.start({"-d"});
  ASSERT_FALSE(controller.gatewayIdentity().empty()) << gateway.log();
  Logger logger;
  ASSERT_TRUE(logger.waitForOutput("ready\n", 10000)) << logger.output();
  pause(8000);
  EXPECT_EQ(gateway.log().find("xPL hub:"), std::string::npos) << gateway.log();
  EXPECT_EQ(logger.output().find("xPL hub"), std::string::npos) << logger.output();
  EXPECT_TRUE(gateway.running());
}

// ---- Discovery ---------------------------------------------------------------------

std::vector<int> discoveryDelays(const std::string& log) {
  static const std::regex line(
      R"(Sending heartbeat in response to discovery request after a (\d+) millisecond delay)");
  std::vector<int> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// Each process draws its own delays: two daemons answering the same three
// requests do not wait the same times (unseeded, both would draw the same).
TEST(DiscoveryDelay, TwoDaemonsDrawDifferentDelaysForTheSameRequests) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  GatewayDaemon first, second;
  first.start({"-d", "-xpldebug"});
  const std::string firstIdentity = controller.gatewayIdentity();
  ASSERT_FALSE(firstIdentity.empty()) << first.log();
  pause(50);  // the identities come from the start time; keep them apart
  second.start({"-d", "-xpldebug"});
  ASSERT_TRUE(controller.waitFor(
      [&](const WireMessage& m) {
        return m.source().rfind("vellomo-calidrom.", 0) == 0 && m.source() != firstIdentity;
      },
      10000))
      << second.log();

  // A daemon has at most one answer pending, so each request goes out once
  // both have answered the one before (each answer waits at most 2.5 s).
  constexpr int kRequests = 3;
  GatewayDaemon* daemons[2] = {&first, &second};
  auto answered = [&](size_t count) {
    return discoveryDelays(first.log()).size() >= count &&
           discoveryDelays(second.log()).size() >= count;
  };
  for (int i = 1; i <= kRequests; i++) {
    ASSERT_TRUE(controller.command("*", "hbeat.request", {{"command", "request"}}));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered(static_cast<size_t>(i)) && std::chrono::steady_clock::now() < end) pause(100);
    ASSERT_TRUE(answered(static_cast<size_t>(i))) << first.log() << second.log();
    pause(3500);  // the answers themselves go out after their delays
  }
  std::vector<int> delays[2];
  for (int d = 0; d < 2; d++) {
    delays[d] = discoveryDelays(daemons[d]->log());
    ASSERT_EQ(delays[d].size(), static_cast<size_t>(kRequests)) << daemons[d]->log();
    for (int ms : delays[d]) {
      EXPECT_GE(ms, 500);
      EXPECT_LE(ms, 2500);
    }
  }
  EXPECT_NE(delays[0], delays[1]);
}

}  // namespace
