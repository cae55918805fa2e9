// A flood over xPL, on the real daemon: 10,000 datagrams a second for 30
// seconds, valid messages meant for others (broadcast, so the hub relays them
// to the daemon) and malformed ones (broadcast, which the hub drops, and sent
// straight to the daemon's own port). The daemon answers queries all through
// it, its heartbeat falls due in the middle of it and goes out on time, and
// the set points sent during it reach the bus within seconds, one by one and
// as well paced as ever; its memory and descriptors are the same afterwards.
#include <gtest/gtest.h>

#include "gateway_harness.h"
#include "house_steps.h"
#include "robust_support.h"

namespace {

using robust::Flood;
using robust::FloodItem;
using robust::GatewayTap;
using robust::monotonicMs;

constexpr int kRate = 10000;  // datagrams a second
constexpr int kFloodSeconds = 30;

// Valid messages that are none of the daemon's business, and datagrams that
// are no xPL message at all.
std::vector<FloodItem> floodItems() {
  const std::vector<std::string> foreign = {
      wireText("xpl-trig", "acme-flood.one", "*", "sensor.basic",
               {{"device", "outside"}, {"type", "temp"}, {"current", "21"}}),
      wireText("xpl-cmnd", "acme-flood.one", "acme-other.unit", "hvac.basic",
               {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cool"}}),
      wireText("xpl-cmnd", "acme-flood.one", "vellomo-calidrom.someoneelse", "hvac.request",
               {{"request", "gateinfo"}}),
      wireText("xpl-cmnd", "acme-flood.one", "vellomo-calidrom.someoneelse", "config.response",
               {{"type", "device"}, {"device", "/dev/null"}}),
      wireText("xpl-stat", "acme-flood.two", "*", "hvac.zone",
               {{"zone", "1"}, {"temperature", "9"}}),
  };
  std::string noise;
  for (int i = 0; i < 700; i++) noise += static_cast<char>((i * 37 + 11) & 0xff);
  const std::string valid =
      wireText("xpl-cmnd", "acme-flood.one", "*", "hvac.request", {{"request", "gateinfo"}});
  const std::vector<std::string> malformed = {
      "",
      std::string("\0\0\0\0", 4),
      noise,
      valid.substr(0, valid.size() / 2),
      "xpl-cmnd\n{\nhop=1\nsource=acme-flood.one\ntarget=*\n}\nhvac.request\n{\nrequest\n}\n",
      "xpl-cmnd\n{\nhop=x\nsource=acme-flood.one\ntarget=*\n}\nhvac.request\n{\n"
      "request=gateinfo\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=acme-flood\ntarget=*\n}\nhvac.request\n{\nrequest=gateinfo\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=acme-flood.one\ntarget=*\n}\nhvac\n{\nrequest=gateinfo\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=acme-flood.one\ntarget=*\n}\nhvac.request\n{\nrequest=" +
          std::string(1200, 'Z') + "\n",
      std::string("xpl-cmnd\n{\nhop=1\nsource=acme-flood.one\0\ntarget=*\n}\n", 50),
  };
  std::vector<FloodItem> items;
  for (const auto& text : foreign) items.push_back({text, true});
  for (const auto& text : malformed) items.push_back({text, false});
  items.push_back({malformed[2], true});
  items.push_back({malformed[5], true});
  return items;
}

gwtest::Match gatewaySchema(const std::string& schema) {
  return gwtest::fromGateway(schema);
}

constexpr int64_t kBusWithinMs = 5000;
constexpr long kCommandRoom = 512;  // the write queue's room for commands
constexpr int64_t kHeartbeatGapMs = 66000;  // the minute, and the 5-second check

TEST(XplFlood, AnswersHeartbeatsAndCommandsGoOnThroughIt) {
  // Datagrams with values of 256 characters or more are taken apart in
  // blocks of their own, freed again at once: with the sanitizer's usual
  // quarantine they would make the resident memory grow by tens of MB.
  robust::smallQuarantineForChildren();
  GatewayTap tap;
  ASSERT_TRUE(tap.ok());
  gwtest::House house({"-t", "1 temperature=71"});
  ASSERT_TRUE(house.start()) << house.problem();
  // Heartbeats every minute, so that one falls due during the flood.
  ASSERT_TRUE(house.configure({{"interval", "1"}}));
  ASSERT_TRUE(house.waitLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  const pid_t pid = house.gateway.pid();
  auto beat = tap.waitFor(gatewaySchema("hbeat.app"), 70000, 0);
  ASSERT_TRUE(beat) << house.gateway.log();
  const int port = std::stoi(beat->message.value("port"));

  // A short flood first, so what the daemon keeps for datagrams is in use
  // before the figures are taken.
  {
    Flood warmUp(floodItems(), static_cast<uint16_t>(port));
    warmUp.start(kRate, 3);
    warmUp.join();
  }
  house.controller.listen(3000);
  const long rssBefore = robust::statusKb(pid, "VmRSS");
  const auto fdsBefore = robust::descriptorTargets(pid);

  // The flood starts 45 seconds after a heartbeat, so the next one falls
  // due about 15 seconds into it.
  size_t mark = tap.mark();
  beat = tap.waitFor(gatewaySchema("hbeat.app"), 70000, mark);
  ASSERT_TRUE(beat) << house.gateway.log();
  const int64_t floodAt = beat->atMs + 45000;
  std::this_thread::sleep_for(std::chrono::milliseconds(floodAt - monotonicMs()));
  const size_t busBefore = gwtest::receivedLines(house.simLog()).size();
  const size_t heardBefore = tap.mark();
  Flood flood(floodItems(), static_cast<uint16_t>(port));
  flood.start(kRate, kFloodSeconds);

  // A query every two seconds; four set points, about five seconds apart.
  std::vector<int64_t> answerMs;
  std::vector<int64_t> setpointSentMs;
  int nextSetpoint = 61;
  for (int second = 1; second < kFloodSeconds - 2; second += 2) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(flood.startedMs() + second * 1000)));
    const size_t asked = tap.mark();
    const int64_t askedAt = monotonicMs();
    ASSERT_TRUE(house.controller.command(house.identity, "hvac.request", {{"request", "health"}}));
    auto answer = tap.waitFor(gatewaySchema("hvac.health"), 3000, asked);
    EXPECT_TRUE(answer) << "no answer at " << second << " s into the flood";
    if (answer) answerMs.push_back(answer->atMs - askedAt);
    if (nextSetpoint <= 64 && second >= (nextSetpoint - 60) * 5 - 1) {
      setpointSentMs.push_back(monotonicMs());
      ASSERT_TRUE(house.controller.command(house.identity, "hvac.basic",
                                           {{"command", "setpoint"},
                                            {"zone", "1"},
                                            {"setpoint", "heat"},
                                            {"temperature", std::to_string(nextSetpoint)}}));
      nextSetpoint++;
    }
  }
  flood.join();
  const int64_t floodEnd = flood.endedMs();

  // The heartbeat due about 15 seconds into the flood went out on time.
  std::vector<int64_t> beats = {beat->atMs};
  for (const auto& h : tap.matching(gatewaySchema("hbeat.app"), heardBefore)) {
    if (h.atMs > beats.back()) beats.push_back(h.atMs);
  }
  std::vector<int64_t> beatsDuring;
  for (size_t i = 1; i < beats.size(); i++) {
    if (beats[i] > flood.startedMs() && beats[i] < floodEnd) beatsDuring.push_back(beats[i]);
    EXPECT_LT(beats[i] - beats[i - 1], kHeartbeatGapMs)
        << "heartbeat " << beats[i] - flood.startedMs() << " ms into the flood";
  }
  EXPECT_EQ(beatsDuring.size(), 1u);

  // The four set points reached the thermostat in order, each within
  // seconds of its command, during the flood, with the bus as well paced as
  // ever; they come back as reports.
  std::vector<std::string> expected;
  for (int sp = 61; sp <= 64; sp++) expected.push_back("SN1 SH=" + std::to_string(sp));
  house.controller.listen(kBusWithinMs);
  const auto bus = gwtest::receivedLines(house.simLog());
  const std::vector<gwtest::BusLine> busDuring(bus.begin() + static_cast<long>(busBefore),
                                               bus.end());
  std::vector<std::string> written;
  std::vector<int64_t> delays;
  for (const auto& line : busDuring) {
    if (line.text.rfind("SN1 SH=", 0) != 0) continue;
    if (written.size() < setpointSentMs.size()) {
      delays.push_back(line.atMs - setpointSentMs[written.size()]);
    }
    written.push_back(line.text);
  }
  EXPECT_EQ(written, expected);
  for (size_t i = 0; i < delays.size(); i++) {
    EXPECT_LT(delays[i], kBusWithinMs) << expected[i];
  }
  const auto fast = gwtest::pacingViolations(busDuring);
  EXPECT_TRUE(fast.empty()) << "first too soon: " << fast.front().text << " after "
                            << fast.front().gapMs << " ms";
  for (int sp = 61; sp <= 64; sp++) {
    EXPECT_TRUE(
        tap.waitFor(steps::gatewayWith(
                        "hvac.setpoint",
                        {{"zone", "1"}, {"setpoint", "heat"}, {"temperature", std::to_string(sp)}}),
                    10000, heardBefore))
        << "no report of set point " << sp;
  }

  // Nothing grew.
  house.controller.listen(2000);
  const long rssAfter = robust::statusKb(pid, "VmRSS");
  const auto fdsAfter = robust::descriptorTargets(pid);
  EXPECT_EQ(fdsAfter.size(), fdsBefore.size()) << "before:\n"
                                               << robust::joined(fdsBefore) << "after:\n"
                                               << robust::joined(fdsAfter);
  EXPECT_LT(rssAfter - rssBefore, 1024) << "resident memory grew from " << rssBefore << " kB";
  EXPECT_TRUE(house.gateway.running());

  int64_t slowest = 0;
  for (int64_t ms : answerMs) slowest = ms > slowest ? ms : slowest;
  robust::figure(
      "flood: sent=" + std::to_string(flood.sent()) + " failed=" + std::to_string(flood.failed()) +
      " sender-lag-max-ms=" + std::to_string(flood.longestLagMs()) +
      " answers=" + std::to_string(answerMs.size()) + " answer-max-ms=" + std::to_string(slowest) +
      " heartbeats-during=" + std::to_string(beatsDuring.size()) + " bus-delay-ms=" +
      [&delays] {
        std::string out;
        for (int64_t d : delays) out += (out.empty() ? "" : ",") + std::to_string(d);
        return out;
      }() +
      " fast=" + std::to_string(fast.size()) +
      " rss-before-kb=" + std::to_string(rssBefore) + " rss-after-kb=" + std::to_string(rssAfter) +
      " fds=" + std::to_string(fdsAfter.size()) + " tap-heard=" + std::to_string(tap.total()));
  EXPECT_EQ(house.gateway.stop(), 0);
}

// Display texts and commands by the ten thousand, addressed to the daemon
// itself: the queues stop at their room, the rest is refused and counted,
// and the daemon's memory grows by what the queues hold and no more.
TEST(XplFlood, TextsAndCommandsBeyondTheQueuesAreRefusedAndMemoryStaysBounded) {
  constexpr int kEach = 20000;
  constexpr int kPerSecond = 2000;
  robust::smallQuarantineForChildren();
  GatewayTap tap;
  ASSERT_TRUE(tap.ok());
  gwtest::House house({"-t", "1 temperature=71"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  const pid_t pid = house.gateway.pid();
  const long rssBefore = robust::statusKb(pid, "VmRSS");

  const std::string text(1400, 'x');
  std::vector<FloodItem> items;
  items.push_back({wireText("xpl-cmnd", "acme-flood.one", house.identity, "osd.basic",
                            {{"command", "write"}, {"zone", "1"}, {"delay", "3600"},
                             {"text", text}}),
                   true});
  items.push_back({wireText("xpl-cmnd", "acme-flood.one", house.identity, "hvac.basic",
                            {{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"},
                             {"temperature", "70"}}),
                   true});
  Flood flood(items, 0);
  flood.start(kPerSecond, 2 * kEach / kPerSecond);
  flood.join();
  house.controller.listen(3000);

  const size_t mark = tap.mark();
  ASSERT_TRUE(house.controller.command(house.identity, "hvac.request", {{"request", "health"}}));
  auto answer = tap.waitFor(gatewaySchema("hvac.health"), 3000, mark);
  ASSERT_TRUE(answer);
  const long rssAfter = robust::statusKb(pid, "VmRSS");
  const long queued = std::stol(answer->message.value("queue-length"));
  const long commandsRefused = std::stol(answer->message.value("commands-refused"));
  const long textsRefused = std::stol(answer->message.value("texts-refused"));
  robust::figure("queues: sent=" + std::to_string(flood.sent()) +
                 " queue-length=" + std::to_string(queued) +
                 " commands-refused=" + std::to_string(commandsRefused) +
                 " texts-refused=" + std::to_string(textsRefused) +
                 " rss-before-kb=" + std::to_string(rssBefore) +
                 " rss-after-kb=" + std::to_string(rssAfter));
  // Some datagrams may be lost to a full socket; most arrive, and all but
  // the queues' room of them are refused.
  EXPECT_LE(queued, kCommandRoom + 8);
  EXPECT_GT(commandsRefused, kEach / 2);
  EXPECT_GT(textsRefused, kEach / 2);
  // Kept, the texts alone would be 28 MB; the queues hold under one, and
  // the sanitizer's allocator keeps a few MB of its own for the traffic.
  EXPECT_LT(rssAfter - rssBefore, 10 * 1024) << "resident memory grew from " << rssBefore << " kB";
  EXPECT_TRUE(house.gateway.running());
  EXPECT_EQ(house.gateway.stop(), 0);
}

}  // namespace
