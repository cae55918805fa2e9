// The sequencers driven tick by tick through the real event loop, with the
// loop's and the gateway's clocks moved forward instead of waited for: the
// load sequence line by line, the remote sensor queries, the offline check,
// the re-initialisation of a zone and the line of zones waiting for one,
// stopping every sequence, the clock lines, and the run-time counters of a
// whole simulated day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stations_fixture.h"
#include "stderr_capture.h"

namespace {

using stations::kSetupLines;
using stations::logText;
using stations::trigger;

using Ticks = std::vector<std::vector<std::string>>;

const std::vector<std::string> kNothing;

// "SN TIME=" and "SN DATE=" lines for a moment, local time.
std::vector<std::string> clockLines(long when) {
  const time_t t = static_cast<time_t>(when);
  tm local;
  localtime_r(&t, &local);
  char timeLine[64], dateLine[64];
  snprintf(timeLine, sizeof timeLine, "SN TIME=%02d%02d\r", local.tm_hour, local.tm_min);
  snprintf(dateLine, sizeof dateLine, "SN DATE=%02d%02d%02d\r", local.tm_mon + 1, local.tm_mday,
           local.tm_year % 100);
  return {timeLine, dateLine};
}

bool isGatewayAnnouncement(const std::string& text) {
  return text == trigger("hvac.gateway", {{"event", "ready"}}) ||
         text == trigger("hvac.gateway", {{"event", "changed"}});
}

// The set-up lines for every thermostat at once, or for one, one a tick.
Ticks setupTicks(const std::string& prefix) {
  Ticks out;
  for (const auto& line : kSetupLines) out.push_back({prefix + line + "\r"});
  return out;
}

Ticks joined(std::initializer_list<Ticks> parts) {
  Ticks out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class SequencerTest : public stations::StationsTest {
 protected:
  // Starts the load sequence as the opening of the link does.
  static void startLoad() {
    for (devtype& zone : devices) {
      zone.inited = IN_STARTUP;
      zone.nsensors = 0;
    }
    xPL_addTimeoutHandler(loadstateHandler, 1, nullptr);
  }

  // Ticks until the gateway is ready (at most `limit`); what each queued.
  static Ticks ticksUntilReady(int limit) {
    Ticks out;
    while (!ready && static_cast<int>(out.size()) < limit) out.push_back(tick());
    return out;
  }

  // The offline check's timer, five minutes on both clocks; what it queued.
  static std::vector<std::string> offlineCheck() {
    gw_advance_clock(300);
    advanceLoopClock(300);
    xPL_processMessages(0);
    return takeQueued();
  }
};

// ---- The load sequence ------------------------------------------------------------

TEST_F(SequencerTest, LoadWithNoThermostatAnsweringStillEndsReady) {
  ready = 0;
  startLoad();
  Ticks got;
  const auto heard = broadcastsOf([&] { got = ticks(35); });
  EXPECT_TRUE(heard.empty());
  // 29 set-up ticks, a hand-over, three idle pass ends, a hand-over, a tick
  // that finds no sensor.
  const Ticks expected = joined({setupTicks("SN "), Ticks(6, kNothing)});
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(ready);

  // The finishing tick: ready, announced, every zone initialised, clocks set.
  const long before = gw_now();
  std::vector<std::string> last;
  const auto announced = broadcastsOf([&] { last = tick(); });
  EXPECT_TRUE(last == clockLines(before) || last == clockLines(gw_now())) << last[0];
  EXPECT_TRUE(ready);
  EXPECT_EQ(announced, std::vector<std::string>{trigger("hvac.gateway", {{"event", "ready"}})});
  for (const devtype& zone : devices) EXPECT_EQ(zone.inited, IN_INIT);
  EXPECT_EQ(timeoutHandlerCount(), 0);
  EXPECT_EQ(tick(), kNothing);
}

TEST_F(SequencerTest, ReadingsAndSetPointsAreAskedInThreePasses) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, type_t>> zones;
    std::vector<int> offline;
    Ticks passes;  // from the tick after the set-up hand-over to the hand-over to remotes
  };
  const Case cases[] = {
      {"thermostats 1 and 5",
       {{1, TYPE_TEMP}, {5, TYPE_TEMP}},
       {},
       {{"SN1 T?\r"},
        {"SN5 T?\r"},
        {},
        {"SN1 SH?\r"},
        {"SN5 SH?\r"},
        {},
        {"SN1 SC?\r"},
        {"SN5 SC?\r"},
        {},
        {}}},
      {"a humidity control, a zone of unknown type, an offline zone and zone 64",
       {{2, TYPE_HUMID}, {3, TYPE_UNK}, {4, TYPE_TEMP}, {64, TYPE_TEMP}},
       {4},
       {{"SN2 HUM?\r"},
        {},
        {"SN64 T?\r"},
        {},
        {"SN2 SHUM?\r"},
        {},
        {"SN64 SH?\r"},
        {},
        {"SN2 SDEH?\r"},
        {},
        {"SN64 SC?\r"},
        {},
        {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stopSequencers();
    memset(static_cast<void*>(devices), 0, sizeof devices);
    ready = 0;
    for (const auto& [zone, kind] : c.zones) knownZone(zone, kind);
    for (int zone : c.offline) devices[zone - 1].online = 0;
    startLoad();
    const Ticks got = ticksUntilReady(80);
    const Ticks expected = joined({setupTicks("SN "), Ticks{kNothing}, c.passes, Ticks{kNothing}});
    ASSERT_EQ(got.size(), expected.size() + 1);
    EXPECT_EQ(Ticks(got.begin(), got.end() - 1), expected);
    EXPECT_EQ(got.back().size(), 2u);  // the clock lines
  }
}

TEST_F(SequencerTest, ReadingPassesTraceTheirPlaceWithTheTypePastTheLastSlot) {
  knownZone(1);
  knownZone(5);
  startLoad();
  ticks(30);
  debug = 1;
  StderrCapture capture;
  ticks(10);
  capture.restore();
  std::vector<std::string> expected;
  auto line = [&](int allsent, int index, int state, int type) {
    expected.push_back("loadtemps: allsent=" + std::to_string(allsent) +
                       " index=" + std::to_string(index) + " state=" + std::to_string(state) +
                       " devices[index].type=" + std::to_string(type));
  };
  for (int state = 0; state < 3; state++) {
    line(0, 0, state, TYPE_TEMP);
    line(0, 1, state, TYPE_UNK);
    line(0, 5, state, TYPE_UNK);
  }
  line(1, 64, 2, -1);
  EXPECT_EQ(capture.lines(), expected);
}

TEST_F(SequencerTest, RemoteSensorsAreAskedFromTheFirstPositionOn) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> modules;  // zone, RSM replies
    Ticks queries;  // from the first remote tick to the one before finishing
  };
  const Case cases[] = {
      {"module 2 only, RT and RH: one query", {{4, "M2:RT,RH;"}}, {{"SN4 R2S1?\r"}, {}}},
      {"CT and XX, then RT", {{4, "M1:CT,XX;M2:RT,XX;"}}, {{"SN4 R1S1?\r"}, {"SN4 R2S1?\r"}, {}}},
      {"two full modules",
       {{4, "M1:RT,RH;M2:CT,CH;"}},
       {{"SN4 R1S1?\r"}, {"SN4 R1S2?\r"}, {"SN4 R2S1?\r"}, {"SN4 R2S2?\r"}, {}}},
      {"a sensor behind two empty modules", {{4, "M3:RT,RH;"}}, {{"SN4 R3S1?\r"}, {}}},
      {"two zones, the last position",
       {{2, "M1:RT,XX;"}, {9, "M4:XX,RH;"}},
       {{"SN2 R1S1?\r"}, {"SN9 R4S2?\r"}, {}}},
      // Counted twice, found once: the cursor runs past the last position.
      {"one sensor counted twice", {{4, "M1:RT,XX;"}, {4, "M1:RT,XX;"}}, {{"SN4 R1S1?\r"}, {}, {}}},
      // More sensors counted than there are positions: still the end.
      {"ten sensors counted",
       {{4, "M1:RT,RH;M1:RT,RH;M1:RT,RH;M1:RT,RH;M1:RT,RH;"}},
       {{"SN4 R1S1?\r"}, {"SN4 R1S2?\r"}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stopSequencers();
    memset(static_cast<void*>(devices), 0, sizeof devices);
    ready = 0;
    for (const auto& [zone, rsm] : c.modules) {
      knownZone(zone);
      reply("SN" + std::to_string(zone) + " RSM=" + rsm);
    }
    // An offline zone with sensors is not asked.
    knownZone(30);
    reply("SN30 RSM=M1:RT,RH;");
    devices[29].online = 0;
    xPL_addTimeoutHandler(loadremotesHandler, 1, nullptr);
    Ticks got;
    const auto heard = broadcastsOf([&] { got = ticksUntilReady(20); });
    ASSERT_TRUE(ready);
    ASSERT_EQ(got.size(), c.queries.size() + 1);
    EXPECT_EQ(Ticks(got.begin(), got.end() - 1), c.queries);
    EXPECT_EQ(got.back().size(), 2u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(isGatewayAnnouncement(heard[0])) << heard[0];
  }
}

// ---- The offline check -------------------------------------------------------------

TEST_F(SequencerTest, SilentThermostatsGoOfflineAtTheThirdCheck) {
  waitForFreshSecond();  // replies and checks keep to whole seconds apart
  for (int zone : {1, 2, 40}) {
    knownZone(zone);
    reply("SN" + std::to_string(zone) + " C8=ON");
    devices[zone - 1].nsensors = 2;
  }
  xPL_addTimeoutHandler(offlineHandler, 300, nullptr);
  debug = 1;
  StderrCapture capture;
  // Thermostat 2 answers every poll; 1 and 40 fall silent.
  for (int check = 1; check <= 2; check++) {
    SCOPED_TRACE(check);
    std::vector<std::string> polled;
    EXPECT_TRUE(broadcastsOf([&] { polled = offlineCheck(); }).empty());
    EXPECT_EQ(polled, std::vector<std::string>{"SN C8?\r"});
    reply("SN2 C8=ON");
  }
  EXPECT_EQ(capture.lines().size(), 2u);  // the decoder's traces only
  std::vector<std::string> polled;
  const auto heard = broadcastsOf([&] { polled = offlineCheck(); });
  EXPECT_EQ(polled, std::vector<std::string>{"SN C8?\r"});
  EXPECT_EQ(heard, (std::vector<std::string>{logText("inf", "thermostat 1 going offline"),
                                             logText("inf", "thermostat 40 going offline")}));
  const auto traces = capture.lines();
  ASSERT_EQ(traces.size(), 4u);
  EXPECT_EQ(traces[2], "unit 1 timed out. setting offline.");
  EXPECT_EQ(traces[3], "unit 40 timed out. setting offline.");
  capture.restore();
  debug = 0;
  for (int zone : {1, 40}) {
    const devtype& record = devices[zone - 1];
    EXPECT_TRUE(record.present);
    EXPECT_FALSE(record.online);
    EXPECT_EQ(record.inited, IN_UNINIT);
    EXPECT_EQ(record.nsensors, 0);
  }
  EXPECT_TRUE(devices[1].online);
  EXPECT_EQ(devices[1].inited, IN_INIT);
  EXPECT_EQ(devices[1].nsensors, 2);
  // Offline zones are not reported again; one that answers is set up again.
  reply("SN2 C8=ON");
  EXPECT_TRUE(broadcastsOf([] { offlineCheck(); }).empty());
  reply("SN40 C8=ON");
  EXPECT_EQ(tick(), std::vector<std::string>{"SN40 CR=NORMAL\r"});
}

TEST_F(SequencerTest, SilenceOfExactly600SecondsIsNotYetOffline) {
  waitForFreshSecond();
  knownZone(8);
  reply("SN8 C8=ON");
  gw_advance_clock(600);
  offlineHandler(300, nullptr);
  EXPECT_TRUE(devices[7].online);
  gw_advance_clock(1);
  EXPECT_EQ(broadcastsOf([] { offlineHandler(300, nullptr); }),
            std::vector<std::string>{logText("inf", "thermostat 8 going offline")});
  EXPECT_FALSE(devices[7].online);
  EXPECT_EQ(takeQueued(), (std::vector<std::string>{"SN C8?\r", "SN C8?\r"}));
}

// ---- Re-initialisation ----------------------------------------------------------

// The 34 ticks of one zone's re-initialisation.
Ticks reinitTicks(int zone, type_t kind) {
  const std::string sn = "SN" + std::to_string(zone) + " ";
  const bool temperature = kind == TYPE_TEMP;
  return joined({setupTicks(sn),
                 {kNothing,
                  {sn + (temperature ? "T?\r" : "HUM?\r")},
                  {sn + (temperature ? "SH?\r" : "SHUM?\r")},
                  {sn + (temperature ? "SC?\r" : "SDEH?\r")},
                  kNothing}});
}

TEST_F(SequencerTest, ReinitialisationSetsUpOneZoneAndAsksItsReadings) {
  for (type_t kind : {TYPE_TEMP, TYPE_HUMID, TYPE_UNK}) {
    SCOPED_TRACE(kind);
    devtype& zone = knownZone(7, kind);
    zone.online = 0;
    zone.inited = IN_UNINIT;
    reply("SN7 LKTIME=0");  // a thermostat back after its silence
    EXPECT_EQ(zone.inited, IN_RESET);
    Ticks got;
    EXPECT_TRUE(broadcastsOf([&] { got = ticks(33); }).empty());
    EXPECT_EQ(zone.inited, IN_RESET);
    std::vector<std::string> last;
    EXPECT_EQ(broadcastsOf([&] { last = tick(); }),
              std::vector<std::string>{logText("inf", "thermostat 7 going online")});
    got.push_back(last);
    EXPECT_EQ(got, reinitTicks(7, kind));
    EXPECT_EQ(zone.inited, IN_INIT);
    EXPECT_EQ(timeoutHandlerCount(), 0);
  }
}

TEST_F(SequencerTest, ReinitialisationsWaitInLineEachZoneOnce) {
  knownZone(3);
  knownZone(5, TYPE_HUMID);
  reply("SN3 C8=OFF");
  reply("SN5 C8=OFF");
  startReinit(4);  // already waiting: not lined up twice
  EXPECT_EQ(devices[4].inited, IN_RESET);
  Ticks got;
  const auto heard = broadcastsOf([&] { got = ticks(69); });
  EXPECT_EQ(got, joined({reinitTicks(3, TYPE_TEMP), reinitTicks(5, TYPE_HUMID), {kNothing}}));
  EXPECT_EQ(heard, (std::vector<std::string>{logText("inf", "thermostat 3 going online"),
                                             logText("inf", "thermostat 5 going online")}));
  EXPECT_EQ(devices[2].inited, IN_INIT);
  EXPECT_EQ(devices[4].inited, IN_INIT);
  EXPECT_EQ(timeoutHandlerCount(), 0);
}

TEST_F(SequencerTest, StoppingForgetsEverySequenceAndTheLine) {
  knownZone(3);
  knownZone(5);
  reply("SN3 C8=OFF");
  reply("SN5 C8=OFF");
  startLoad();
  ticks(5);
  stopSequencers();
  EXPECT_EQ(timeoutHandlerCount(), 0);
  EXPECT_EQ(tick(), kNothing);
  // Started again, each begins at its first line.
  startLoad();
  startReinit(6);
  EXPECT_EQ(tick(), (std::vector<std::string>{"SN7 CR=NORMAL\r", "SN CR=NORMAL\r"}));
  stopSequencers();
  startReinit(6);
  const Ticks got = ticks(35);
  EXPECT_EQ(got, joined({reinitTicks(7, TYPE_UNK), {kNothing}}));  // zone 5 was forgotten
}

// ---- The clock ------------------------------------------------------------------------

TEST_F(SequencerTest, ClockLinesCarryTheLocalTimeAndDate) {
  const int link = aafd;
  aafd = -1;
  datetimeHandler(14400, nullptr);
  EXPECT_EQ(writeqLength(), 0) << "nothing for a closed link";
  aafd = link;
  const long before = gw_now();
  datetimeHandler(14400, nullptr);
  const auto now = takeQueued();
  EXPECT_TRUE(now == clockLines(before) || now == clockLines(gw_now()));

  // 07:05 on the next 31 January, local time (the fixture's UTC).
  const time_t wall = static_cast<time_t>(gw_now());
  tm today;
  gmtime_r(&wall, &today);
  tm target = {};
  target.tm_year = today.tm_year + 1;
  target.tm_mon = 0;
  target.tm_mday = 31;
  target.tm_hour = 7;
  target.tm_min = 5;
  waitForFreshSecond();
  gw_advance_clock(static_cast<int>(timegm(&target) - gw_now()));
  for (int zone = 1; zone <= 10; zone++) knownZone(zone);
  const long queuedAt = gw_now();
  datetimeHandler(14400, nullptr);
  char date[32];
  snprintf(date, sizeof date, "SN DATE=0131%02d\r", target.tm_year % 100);
  ASSERT_EQ(writeqLength(), 2);
  EXPECT_STREQ(writeqLine(0), "SN TIME=0705\r");
  EXPECT_STREQ(writeqLine(1), date);
  // Both are for all thermostats: held back 1 + 0.35 x 10 seconds, truncated.
  EXPECT_EQ(writeqDue(0), queuedAt + 4);
  EXPECT_EQ(writeqDue(1), queuedAt + 4);
}

// ---- Run times ---------------------------------------------------------------------------

TEST_F(SequencerTest, RunTimesOfASimulatedDay) {
  waitForFreshSecond();
  devtype& zone = knownZone(1);
  xPL_addTimeoutHandler(offlineHandler, 300, nullptr);
  reply("SN1 HVAC=G-,Y-,W-");  // midnight: idle, fan off
  // The running state through the day, by the five-minute check it follows.
  struct Change {
    int check;  // 12 a hour
    const char* value;
  };
  const Change changes[] = {
      {6 * 12, "G+,Y-,W+"},   // 06:00 heating
      {90, "G-,Y-,W-"},       // 07:30 idle
      {12 * 12, "G+,Y-,W-"},  // 12:00 the fan alone: taken as off
      {13 * 12, "G+,Y+,W-"},  // 13:00 cooling
      {16 * 12, "G+,Y-,W+"},  // 16:00 straight to heating: counted as idle
      {17 * 12, "G-,Y-,W-"},  // 17:00 idle to the end of the day
  };
  size_t next = 0;
  for (int check = 1; check <= 24 * 12; check++) {
    ASSERT_EQ(offlineCheck(), std::vector<std::string>{"SN C8?\r"});
    reply("SN1 C8=ON");  // it answers every poll
    if (next < std::size(changes) && changes[next].check == check) {
      reply(std::string("SN1 HVAC=") + changes[next++].value);
    }
  }
  constexpr unsigned kHour = 3600;
  EXPECT_EQ(zone.mode_runtimes[MS_IDLE], 6 * kHour + 11 * kHour / 2 + 3 * kHour);
  EXPECT_EQ(zone.mode_runtimes[MS_HEAT], 3 * kHour / 2 + kHour);
  EXPECT_EQ(zone.mode_runtimes[MS_COOL], 0u);
  EXPECT_EQ(zone.fan_runtimes[FS_ON], 3 * kHour / 2 + 4 * kHour);
  EXPECT_EQ(zone.fan_runtimes[FS_OFF], 6 * kHour + 9 * kHour / 2 + kHour);
  // The idle period since 17:00 is still running: not counted yet.
  EXPECT_EQ(zone.modetime, zone.lastheard - 7 * 3600);
  EXPECT_TRUE(zone.online);
}

}  // namespace
