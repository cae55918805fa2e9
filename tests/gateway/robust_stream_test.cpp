// A steady stream over xPL, on the real daemon: an even rate of ordinary
// datagrams meant for other devices (10 a second by default; the bench
// script runs it at other rates through RAZ_STREAM_RATE), through the real
// hub, for a little over two minutes. A house with one chatty sensor looks
// like this. Commands sent during it reach the bus within a few seconds,
// heartbeats keep their interval, queries are answered, and the bus stays
// as well paced as ever in the simulator's log. Likewise under a discovery
// request every second.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gateway_harness.h"
#include "house_steps.h"
#include "robust_support.h"

namespace {

using robust::Flood;
using robust::FloodItem;
using robust::GatewayTap;
using robust::monotonicMs;

constexpr int kDefaultRate = 10;  // datagrams a second
constexpr int kStreamSeconds = 135;
constexpr int kCommandEvery = 15;  // seconds
constexpr int64_t kBusWithinMs = 5000;
constexpr int64_t kHeartbeatGapMs = 66000;  // the minute, and the 5-second check

int streamRate() {
  const char* text = std::getenv("RAZ_STREAM_RATE");
  const int rate = text != nullptr ? std::atoi(text) : 0;
  return rate > 0 ? rate : kDefaultRate;
}

// What a sensor and its neighbours say all day: none of it for the gateway.
std::vector<FloodItem> streamItems() {
  return {
      {wireText("xpl-trig", "acme-sensor.porch", "*", "sensor.basic",
                {{"device", "outside"}, {"type", "temp"}, {"current", "21"}}),
       true},
      {wireText("xpl-stat", "acme-sensor.porch", "*", "sensor.basic",
                {{"device", "outside"}, {"type", "humidity"}, {"current", "60"}}),
       true},
      {wireText("xpl-cmnd", "acme-ctl.lights", "acme-lamp.hall", "lighting.basic",
                {{"command", "goto"}, {"level", "40"}}),
       true},
  };
}

struct Sent {
  int64_t atMs;
  std::string line;  // as the bus should see it
};

// When each command's line reached the bus (-1: not seen).
std::vector<int64_t> busDelays(const std::vector<Sent>& sent,
                               const std::vector<gwtest::BusLine>& lines) {
  std::vector<int64_t> out;
  for (const Sent& s : sent) {
    int64_t delay = -1;
    for (const auto& line : lines) {
      if (line.text == s.line && line.atMs >= s.atMs) {
        delay = line.atMs - s.atMs;
        break;
      }
    }
    out.push_back(delay);
  }
  return out;
}

std::string joinedMs(const std::vector<int64_t>& values) {
  std::string out;
  for (int64_t v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

TEST(XplStream, CommandsReachTheBusAndHeartbeatsKeepTheirInterval) {
  const int rate = streamRate();
  GatewayTap tap;
  ASSERT_TRUE(tap.ok());
  gwtest::House house({"-t", "1 temperature=71"});
  ASSERT_TRUE(house.start()) << house.problem();
  // Heartbeats every minute, so that two fall due during the stream.
  ASSERT_TRUE(house.configure({{"interval", "1"}}));
  ASSERT_TRUE(house.waitLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  auto beat = tap.waitFor(gwtest::fromGateway("hbeat.app"), 70000, tap.mark());
  ASSERT_TRUE(beat) << house.gateway.log();
  const size_t heardFrom = tap.mark();
  const size_t busFrom = gwtest::receivedLines(house.simLog()).size();

  Flood stream(streamItems(), 0);
  stream.start(rate, kStreamSeconds);
  std::vector<Sent> sent;
  int answered = 0, asked = 0;
  for (int second = 5, sp = 61; second < kStreamSeconds - 10; second += kCommandEvery, sp++) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(stream.startedMs() + second * 1000)));
    const size_t mark = tap.mark();
    asked++;
    ASSERT_TRUE(house.controller.command(house.identity, "hvac.request", {{"request", "health"}}));
    if (tap.waitFor(gwtest::fromGateway("hvac.health"), 3000, mark)) answered++;
    const int64_t at = monotonicMs();
    ASSERT_TRUE(house.controller.command(house.identity, "hvac.basic",
                                         {{"command", "setpoint"},
                                          {"zone", "1"},
                                          {"setpoint", "heat"},
                                          {"temperature", std::to_string(sp)}}));
    sent.push_back({at, "SN1 SH=" + std::to_string(sp)});
  }
  stream.join();
  house.controller.listen(kBusWithinMs);

  const auto bus = gwtest::receivedLines(house.simLog());
  const std::vector<gwtest::BusLine> busDuring(bus.begin() + static_cast<long>(busFrom), bus.end());
  const std::vector<int64_t> delays = busDelays(sent, busDuring);
  // Heartbeat gaps from the last one before the stream to the first after.
  std::vector<int64_t> beats = {beat->atMs};
  for (const auto& h : tap.matching(gwtest::fromGateway("hbeat.app"), heardFrom)) {
    if (h.atMs > beats.back()) beats.push_back(h.atMs);
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < beats.size(); i++) gaps.push_back(beats[i] - beats[i - 1]);
  const auto fast = gwtest::pacingViolations(busDuring);
  robust::figure("stream: rate=" + std::to_string(rate) + " sent=" +
                 std::to_string(stream.sent()) + " failed=" + std::to_string(stream.failed()) +
                 " bus-delay-ms=" + joinedMs(delays) + " heartbeat-gaps-ms=" + joinedMs(gaps) +
                 " answered=" + std::to_string(answered) + "/" + std::to_string(asked) +
                 " bus-lines=" + std::to_string(busDuring.size()) +
                 " fast=" + std::to_string(fast.size()));

  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_GE(delays[i], 0) << sent[i].line << " never reached the bus";
    EXPECT_LT(delays[i], kBusWithinMs) << sent[i].line;
  }
  // Two heartbeats fell due during the stream; none came late.
  int64_t streamEnd = stream.endedMs();
  int during = 0;
  for (int64_t at : beats) during += at > stream.startedMs() && at < streamEnd ? 1 : 0;
  EXPECT_GE(during, 2);
  for (int64_t gap : gaps) EXPECT_LT(gap, kHeartbeatGapMs);
  EXPECT_EQ(answered, asked);
  EXPECT_TRUE(fast.empty()) << "first too soon: " << fast.front().text << " after "
                            << fast.front().gapMs << " ms";
  EXPECT_TRUE(house.gateway.running());
  EXPECT_EQ(house.gateway.stop(), 0);
}

// A discovery request every second, from some application on the network:
// each answer waits its random delay in the loop, not in a sleep, so queries
// are answered and commands reach the bus as if nobody asked.
TEST(XplStream, DiscoveryRequestsEverySecondLeaveTheGatewayAtWork) {
  constexpr int kSeconds = 40;
  GatewayTap tap;
  ASSERT_TRUE(tap.ok());
  gwtest::House house({"-t", "1 temperature=71"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  const size_t heardFrom = tap.mark();
  const size_t busFrom = gwtest::receivedLines(house.simLog()).size();

  Flood requests({{wireText("xpl-cmnd", "acme-mgr.nosy", "*", "hbeat.request",
                            {{"command", "request"}}),
                   true}},
                 0);
  requests.start(1, kSeconds);
  std::vector<Sent> sent;
  std::vector<int64_t> answerMs;
  int asked = 0;
  for (int second = 3, sp = 61; second < kSeconds - 6; second += 3) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(requests.startedMs() + second * 1000 + 300)));
    const size_t mark = tap.mark();
    const int64_t askedAt = monotonicMs();
    asked++;
    ASSERT_TRUE(house.controller.command(house.identity, "hvac.request", {{"request", "health"}}));
    if (auto answer = tap.waitFor(gwtest::fromGateway("hvac.health"), 2000, mark)) {
      answerMs.push_back(answer->atMs - askedAt);
    }
    if (second % 9 == 0) {
      sent.push_back({monotonicMs(), "SN1 SH=" + std::to_string(sp)});
      ASSERT_TRUE(house.controller.command(house.identity, "hvac.basic",
                                           {{"command", "setpoint"},
                                            {"zone", "1"},
                                            {"setpoint", "heat"},
                                            {"temperature", std::to_string(sp)}}));
      sp++;
    }
  }
  requests.join();
  house.controller.listen(3000);
  const auto bus = gwtest::receivedLines(house.simLog());
  const std::vector<gwtest::BusLine> busDuring(bus.begin() + static_cast<long>(busFrom), bus.end());
  const std::vector<int64_t> delays = busDelays(sent, busDuring);
  // A service configured without a restart goes on with config.app.
  const size_t answers = tap.matching(
                                [](const WireMessage& m) {
                                  return gwtest::fromGateway("hbeat.app")(m) ||
                                         gwtest::fromGateway("config.app")(m);
                                },
                                heardFrom)
                             .size();
  int64_t slowest = 0;
  for (int64_t ms : answerMs) slowest = ms > slowest ? ms : slowest;
  robust::figure("discovery: requests=" + std::to_string(requests.sent()) +
                 " heartbeats=" + std::to_string(answers) + " answered=" +
                 std::to_string(answerMs.size()) + "/" + std::to_string(asked) +
                 " answer-max-ms=" + std::to_string(slowest) + " bus-delay-ms=" + joinedMs(delays));

  EXPECT_EQ(static_cast<int>(answerMs.size()), asked);
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_GE(delays[i], 0) << sent[i].line << " never reached the bus";
    EXPECT_LT(delays[i], kBusWithinMs) << sent[i].line;
  }
  // Requests are answered one at a time: one that comes while an answer
  // waits adds none, so a flood of them cannot pile up heartbeats.
  EXPECT_GE(answers, static_cast<size_t>(requests.sent()) / 3);
  EXPECT_LE(answers, static_cast<size_t>(requests.sent()));
  EXPECT_TRUE(gwtest::pacingViolations(busDuring).empty());
  EXPECT_EQ(house.gateway.stop(), 0);
}

}  // namespace
