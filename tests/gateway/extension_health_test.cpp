// The health figures end to end: the gateway's code in a child whose clock
// the test moves, the project's hub and the simulated thermostats over real
// UDP and TCP. After a known sequence (a load, a dropped connection and the
// load after it, noise and lines that name nothing the gateway knows, a
// query it rejects) the "health" answer carries exactly the figures the
// simulator's log accounts for; a zone the simulator silences ages, and is
// taken as gone, on the moved clock; a zone never heard is "never"; and with
// "-d" the summary line comes when 10 minutes have passed.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_inprocess.h"
#include "house_steps.h"

namespace {

using gwtest::ClockHouse;
using Clock = std::chrono::steady_clock;

constexpr int kAnswerWaitMs = 5000;

const std::vector<std::string> kHouse = {"-t", "1 temperature=70", "-t", "2 type=humid",
                                         "-t", "3 temperature=66"};

// The lines the simulator put on the bus ("tx" records), in order.
std::vector<std::string> sentLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string record; std::getline(in, record);) {
    std::istringstream fields(record);
    std::string stamp, kind;
    fields >> stamp >> kind;
    if (kind != "tx") continue;
    std::string text;
    std::getline(fields, text);
    out.push_back(text.empty() ? text : text.substr(1));
  }
  return out;
}

// How many of them begin with the prefix.
size_t sentWith(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t count = 0;
  for (const auto& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

long secondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// The gateway's answer to an hvac.request, or an invalid message.
WireMessage ask(ClockHouse& house, const WirePairs& body) {
  EXPECT_TRUE(house.controller.command(house.identity, "hvac.request", body));
  auto answer = house.controller.waitFor(
      [&](const WireMessage& m) {
        return m.schema == "hvac." + body[0].second && m.type == "xpl-stat" &&
               m.source() == house.identity && m.target() == house.controller.identity();
      },
      kAnswerWaitMs);
  return answer.value_or(WireMessage{});
}

WireMessage askZone(ClockHouse& house, const std::string& zone) {
  return ask(house, {{"request", "health"}, {"zone", zone}});
}

long number(const WireMessage& m, const std::string& name) {
  const std::string text = m.value(name);
  return !text.empty() && isdigit(static_cast<unsigned char>(text[0])) ? std::stol(text) : -1;
}

// The end of a load (hvac.gateway with the event), then the clock lines
// that follow it, so that the bus is quiet.
bool loadedAndSettled(ClockHouse& house, const std::string& event, size_t dates) {
  if (!house.waitLoaded(event)) return false;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    size_t seen = 0;
    for (const auto& line : steps::busLines(house)) seen += line.rfind("SN DATE=", 0) == 0;
    if (seen >= dates) {
      house.controller.listen(500);
      return true;
    }
    house.controller.listen(100);
  }
  return false;
}

// Waits until the simulator has put that many lines on the bus.
bool waitSent(ClockHouse& house, size_t count) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (sentLines(house.simLog()).size() < count) {
    if (Clock::now() > end) return false;
    house.controller.listen(100);
  }
  return true;
}

std::vector<std::string> field(const std::string& name, long value) {
  return {name + "=" + std::to_string(value)};
}

TEST(HealthEndToEnd, FiguresAfterAKnownSequenceAgesOfZonesAndTheSummaryOfDebug) {
  ClockHouse house(kHouse);
  const auto beforeStart = Clock::now();
  ASSERT_TRUE(house.start()) << house.problem();
  const auto afterStart = Clock::now();
  ASSERT_TRUE(house.configure());
  ASSERT_TRUE(loadedAndSettled(house, "ready", 1)) << house.problem();

  // The serial server drops the connection: the gateway reads the end of
  // the stream, connects again at once and loads again.
  ASSERT_EQ(house.sim->control("drop").back(), "ok");
  ASSERT_TRUE(loadedAndSettled(house, "changed", 2)) << house.problem();

  // Noise spoils the line after it; two lines name nothing known.
  size_t sent = sentLines(house.simLog()).size();
  for (const char* control :
       {"garbage 40", "raw SN1 T=70\\r", "raw SN1 XYZZY=1\\r", "raw SN2 QQ=5\\r"}) {
    ASSERT_EQ(house.sim->control(control).back(), "ok") << control;
  }
  ASSERT_TRUE(waitSent(house, sent + 4));
  // A query the gateway drops: no answer.
  const size_t heard = house.controller.mark();
  ASSERT_TRUE(house.controller.command(house.identity, "hvac.request",
                                       {{"request", "zone"}, {"zone", "0"}}));
  house.controller.listen(1500);
  EXPECT_TRUE(steps::gatewaySaid(house.controller, heard).empty());

  // What the simulator's log accounts for: every line the gateway wrote
  // (and the lone carriage return that opens each connection), every line
  // it was sent; the three injected ones are all it did not understand.
  const auto received = gwtest::receivedLines(house.simLog());
  const auto sentNow = sentLines(house.simLog());
  ASSERT_EQ(sentNow.size(), sent + 4);
  EXPECT_EQ(sentWith(sentNow, "SN"), sentNow.size() - 1) << "the noise began with SN";
  const long written = static_cast<long>(received.size()) + 2;
  const long decoded = static_cast<long>(sentWith(sentNow, "SN")) - 3;

  const WireMessage figures = ask(house, {{"request", "health"}});
  ASSERT_TRUE(figures.valid) << "no health answer";
  const long uptime = number(figures, "uptime");
  EXPECT_GE(uptime, secondsSince(afterStart) - 1);
  EXPECT_LE(uptime, secondsSince(beforeStart) + 1);
  std::vector<std::string> expected;
  for (const auto& line : std::vector<std::vector<std::string>>{
           field("uptime", uptime),
           {"queue-length=0"},
           field("lines-queued", written),
           field("lines-written", written),
           {"write-failures=0"},
           field("replies-decoded", decoded),
           {"replies-not-understood=3", "link-openings=2", "read-failures=1", "reopenings=1",
            "reinits=0", "zones-offline=0", "commands-handled=0", "commands-rejected=0",
            "queries-handled=0", "queries-rejected=1", "confirms-failed=0", "link-state=ready",
            "open-attempts=2"},
           field("link-state-seconds", number(figures, "link-state-seconds")),
           {"commands-refused=0", "texts-refused=0"}}) {
    expected.insert(expected.end(), line.begin(), line.end());
  }
  EXPECT_EQ(figures.bodyLines(), expected);
  EXPECT_GE(number(figures, "link-state-seconds"), 0);
  EXPECT_LE(number(figures, "link-state-seconds"), secondsSince(afterStart));

  // Per zone: the lines each sent (the spoilt one is no reply of zone 1).
  const WireMessage one = askZone(house, "1");
  EXPECT_LE(number(one, "last-reply"), 5);
  EXPECT_EQ(one.bodyLines(),
            (std::vector<std::string>{"zone=1", "last-reply=" + one.value("last-reply"),
                                      "replies=" + std::to_string(sentWith(sentNow, "SN1 ") - 1),
                                      "reinits=0", "online=yes"}));
  const WireMessage two = askZone(house, "2");
  EXPECT_EQ(two.value("replies"), std::to_string(sentWith(sentNow, "SN2 ")));
  EXPECT_EQ(askZone(house, "5").bodyLines(),
            (std::vector<std::string>{"zone=5", "last-reply=never", "replies=0", "reinits=0",
                                      "online=no"}));

  // Zone 3 falls silent: five minutes on, the presence poll is answered by
  // the others only, and its age has grown by those five minutes.
  ASSERT_EQ(house.sim->control("silence 3").back(), "ok");
  const WireMessage young = askZone(house, "3");
  const long age = number(young, "last-reply");
  ASSERT_GE(age, 0);
  const auto advanced = Clock::now();
  sent = sentLines(house.simLog()).size();
  ASSERT_TRUE(house.gateway.advance(300));
  ASSERT_TRUE(waitSent(house, sent + 2));
  house.controller.listen(500);
  const WireMessage older = askZone(house, "3");
  EXPECT_GE(number(older, "last-reply"), age + 300);
  EXPECT_LE(number(older, "last-reply"), age + 300 + secondsSince(advanced) + 1);
  EXPECT_EQ(older.value("replies"), young.value("replies"));
  EXPECT_EQ(older.value("online"), "yes");
  EXPECT_LE(number(askZone(house, "1"), "last-reply"), 5);

  // Five more minutes: silent for more than ten, it is taken as gone, and
  // the gateway started ten minutes ago writes its summary.
  const size_t logFrom = house.gateway.log().size();
  ASSERT_TRUE(house.gateway.advance(300));
  ASSERT_TRUE(house.controller.waitFor(
      steps::gatewayWith("log.basic", {{"text", "thermostat 3 going offline"}}), kAnswerWaitMs));
  ASSERT_TRUE(house.gateway.waitForLog("health: ", kAnswerWaitMs, logFrom));
  const std::string log = house.gateway.log().substr(logFrom);
  const size_t at = log.find("health: ");
  const std::string summary = log.substr(at, log.find('\n', at) - at);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      summary, parts,
      std::regex("health: uptime=(\\d+) zones=3 online=([23]) queue=(\\d+) queued=(\\d+) "
                 "written=(\\d+) write-failures=0 decoded=(\\d+) not-understood=3 openings=2 "
                 "read-failures=1 reopenings=1 reinits=0 offline=([01]) commands=0/0 "
                 "queries=(\\d+)/1 confirms-failed=0 link=ready open-attempts=2 "
                 "link-seconds=(\\d+) refused=0/0")))
      << summary;
  EXPECT_GE(std::stol(parts[1]), 600);
  EXPECT_EQ(std::stol(parts[4]), std::stol(parts[5]) + std::stol(parts[3]));
  EXPECT_GE(std::stol(parts[6]), decoded + 2);  // the first poll's answers too

  const WireMessage gone = askZone(house, "3");
  EXPECT_EQ(gone.value("online"), "no");
  EXPECT_GE(number(gone, "last-reply"), age + 600);
  EXPECT_EQ(ask(house, {{"request", "health"}}).value("zones-offline"), "1");
}

}  // namespace
