// Tests of the thermostat bus simulator, run as a real process and reached
// over real TCP sockets and a real pseudo-terminal: answers of both kinds
// of control, broadcast order and timing, change notices, lost set-up, the
// log, the link's faults and the simulated house.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "thermostat_sim_harness.h"

namespace {

using simtest::BusClient;
using simtest::SimProcess;

// The set-up lines the gateway sends to (re)initialise a thermostat.
const std::vector<std::string> kSetupLines = {
    "CR=NORMAL", "CP=1",    "C1=ON",    "C2=ON",    "C3=ON",  "C4=ON",  "C5=ON",    "C6=ON",
    "C7=ON",     "C8=ON",   "C9=ON",    "C10=ON",   "C11=ON", "C12=ON", "HOLD=OFF", "NETLK=1",
    "CT?",       "SCALE?",  "RSM?",     "M?",       "F?",     "HVAC?",  "FANLK?",   "MODELK?",
    "NETLK?",    "LKTIME?", "LKLIMIT?", "BLREADY?", "ID?"};

std::string tempDir() {
  char tmpl[] = "/tmp/thermostat-sim-test.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

std::vector<std::string> baseArgs(std::vector<std::string> more) {
  std::vector<std::string> args{"--tcp", "0", "--speed", "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Sends a line that must stay unanswered, then a query whose answer must be
// the very next line: no waiting for silence.
void expectSilent(BusClient& bus, const std::string& line, int pingAddress) {
  bus.sendLine(line);
  std::string ping = "SN" + std::to_string(pingAddress) + " CP?";
  bus.sendLine(ping);
  EXPECT_EQ(bus.readLine(), "SN" + std::to_string(pingAddress) + " CP=1") << "after " << line;
}

struct QueryCase {
  const char* query;
  const char* answer;  // nullptr: no answer
};

void checkQueries(BusClient& bus, int address, const std::vector<QueryCase>& cases) {
  const std::string sn = "SN" + std::to_string(address) + " ";
  for (const auto& c : cases) {
    if (c.answer) {
      bus.sendLine(sn + c.query);
      EXPECT_EQ(bus.readLine(), sn + c.answer) << c.query;
    } else {
      expectSilent(bus, sn + c.query, address);
    }
  }
}

std::vector<std::string> readLog(const std::string& path, const std::string& kind) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string stamp, k;
    s >> stamp >> k;
    if (k == kind) out.push_back(line);
  }
  return out;
}

// A log record: monotonic milliseconds, kind, for a received line ("rx")
// its gap in milliseconds to the line before ("-" for the first of a
// connection) and its pace ("first", "ok" or "fast"), then the text.
struct Record {
  int64_t stamp = 0;
  std::string kind, gap, pace, text;
};

Record parseRecord(const std::string& line) {
  Record r;
  std::istringstream s(line);
  s >> r.stamp >> r.kind;
  if (r.kind == "rx") s >> r.gap >> r.pace;
  s.get();  // the blank before the text
  std::getline(s, r.text);
  return r;
}

int64_t stampOf(const std::string& record) {
  return parseRecord(record).stamp;
}
std::string textOf(const std::string& record) {
  return parseRecord(record).text;
}

// The state of one thermostat as "show" gives it, without its heading.
std::vector<std::string> stateOf(SimProcess& sim, int address) {
  auto shown = sim.control("show " + std::to_string(address));
  if (shown.size() < 2 || shown.back() != "ok") return shown;
  return {shown.begin() + 1, shown.end() - 1};
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ThermostatSimAnswers, TemperatureThermostatAnswersEveryQuery) {
  SimProcess sim(baseArgs({"-t",
                           "7 temperature=72.4 heat=67 cool=77 mode=cool fan=on running=cool "
                           "fan-running=yes fanlock=1 modelock=2 netlock=1 updnlock=3 locktime=15 "
                           "locklimit=4 backlight=0 id=MODEL#TEST-7 module1=CT:71,none "
                           "module2=RT:64.4,RH:45 setup=C8"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  ASSERT_TRUE(bus.connected());
  checkQueries(bus, 7,
               {{"CT?", "CT=0"},
                {"SCALE?", "SCALE=F"},
                // groups of 9: module digit at offset 1, kinds at 3-4 and 6-7
                {"RSM?", "RSM=M1:CT,XX;M2:RT,RH;"},
                {"M?", "M=COOL"},
                {"F?", "F=ON"},
                // fan, cooling, heating at offsets 1, 4, 7
                {"HVAC?", "HVAC=G+,Y+,W-"},
                {"FANLK?", "FANLK=1"},
                {"MODELK?", "MODELK=2"},
                {"NETLK?", "NETLK=1"},
                {"UPDNLK?", "UPDNLK=3"},
                {"LKTIME?", "LKTIME=15"},
                {"LKLIMIT?", "LKLIMIT=4"},
                {"BLREADY?", "BLREADY=0"},
                {"ID?", "MODEL#TEST-7"},
                {"T?", "T=72"},
                {"SH?", "SH=67"},
                {"SC?", "SC=77"},
                {"R1S1?", "R1S1=71"},
                {"R2S1?", "R2S1=64"},
                {"R2S2?", "R2S2=45"},
                {"C8?", "C8=ON"},
                {"C1?", "C1=OFF"},
                {"c8?", "C8=ON"},
                {"HUM?", nullptr},
                {"SHUM?", nullptr},
                {"SDEH?", nullptr},
                {"R1S2?", nullptr},
                {"R3S1?", nullptr},
                {"R5S1?", nullptr},
                {"C13?", nullptr},
                {"NOSUCH?", nullptr}});
}

TEST(ThermostatSimAnswers, HumidityControlAnswersEveryQuery) {
  SimProcess sim(baseArgs({"-t",
                           "12 type=humid humidity=47.6 humidify=33 dehumidify=52 mode=dehum "
                           "running=dehum fan-running=yes scale=C"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  checkQueries(bus, 12,
               {{"CT?", "CT=1"},
                {"SCALE?", "SCALE=C"},
                {"RSM?", "RSM="},
                {"M?", "M=DEHUM"},
                {"F?", "F=AUTO"},
                // fan, dehumidifying, humidifying at offsets 1, 4, 7
                {"HVAC?", "HVAC=G+,D+,H-"},
                {"ID?", "MODEL#TSIM-100 H"},
                {"HUM?", "HUM=48"},
                {"SHUM?", "SHUM=33"},
                {"SDEH?", "SDEH=52"},
                {"C8?", "C8=OFF"},
                {"T?", nullptr},
                {"SH?", nullptr},
                {"SC?", nullptr},
                {"R1S1?", nullptr}});
}

TEST(ThermostatSimAnswers, IndoorTemperaturesTravelAsTwoDigits) {
  SimProcess sim(baseArgs({"-t", "1 temperature=105", "-t", "2 temperature=5", "-t",
                           "3 temperature=99.6", "-t", "4 temperature=125"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  bus.sendLine("SN T?");
  EXPECT_EQ(bus.readLine(), "SN1 T=05");
  EXPECT_EQ(bus.readLine(), "SN2 T=05");
  EXPECT_EQ(bus.readLine(), "SN3 T=00");
  EXPECT_EQ(bus.readLine(), "SN4 T=125");
}

TEST(ThermostatSimBus, BroadcastIsAnsweredByEveryThermostatInAddressOrder) {
  const std::string dir = tempDir();
  const std::string log = dir + "/bus.log";
  SimProcess sim(
      baseArgs({"--delay", "50", "--log", log, "-t", "40 temperature=61", "-t", "2 temperature=72",
                "-t", "17 silent=yes", "-t", "9 type=humid humidity=44"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  bus.sendLine("SN ID?");
  EXPECT_EQ(bus.readLine(), "SN2 MODEL#TSIM-100 T");
  EXPECT_EQ(bus.readLine(), "SN9 MODEL#TSIM-100 H");
  EXPECT_EQ(bus.readLine(), "SN40 MODEL#TSIM-100 T");
  // Only those that have the item answer; the silent one never does.
  bus.sendLine("SN T?");
  EXPECT_EQ(bus.readLine(), "SN2 T=72");
  EXPECT_EQ(bus.readLine(), "SN40 T=61");
  expectSilent(bus, "SN17 T?", 2);

  // Each answer of a broadcast starts the answer delay after the one before
  // has crossed the wire (10 bits a byte at 9600 baud). A busy machine can
  // only make lines late, so the n-th answer is at least n delays and n
  // airtimes after the query.
  auto rx = readLog(log, "rx");
  auto tx = readLog(log, "tx");
  ASSERT_GE(rx.size(), 2u);
  ASSERT_GE(tx.size(), 5u);
  EXPECT_EQ(textOf(rx[0]), "SN ID?");
  int64_t earliest = 0;
  for (int i = 0; i < 3; ++i) {
    earliest += 50 + static_cast<int64_t>(textOf(tx[i]).size() + 1) * 10 * 1000 / 9600;
    EXPECT_GE(stampOf(tx[i]) - stampOf(rx[0]), earliest - 1) << tx[i];
  }
}

TEST(ThermostatSimBus, LinesThatAddressNoThermostatStaySilent) {
  SimProcess sim(baseArgs({"-t", "1", "-t", "64"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  for (const char* line :
       {"SN3 T?", "SN0 T?", "SN65 T?", "SN640 T?", "SN1T?", "SN1", "SN", "S1 T?", "XN1 T?", "SN1 T",
        "SN1 =5", "SN1 T!?", "SN-1 T?", "\nSN1 T?", "SN1 MODE=sideways"})
    expectSilent(bus, line, 64);
  // Letter case does not matter; address 64 is the last one.
  bus.sendLine("sn1 t?");
  EXPECT_EQ(bus.readLine(), "SN1 T=70");
  bus.sendLine("SN64 SH?");
  EXPECT_EQ(bus.readLine(), "SN64 SH=68");
}

TEST(ThermostatSimNotices, CommandIsFollowedByItsChangeNotice) {
  SimProcess sim(
      baseArgs({"-t", "4 mode=heat running=heat fan-running=yes", "-t", "8 type=humid"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());

  // Not set up: the command is applied but not reported.
  expectSilent(bus, "SN4 SC=79", 4);
  bus.sendLine("SN4 SC?");
  EXPECT_EQ(bus.readLine(), "SN4 SC=79");

  for (int i = 1; i <= 12; ++i) bus.sendLine("SN C" + std::to_string(i) + "=ON");
  struct Case {
    const char* command;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"SN4 SH=70", {"SN4 SH=70"}},
      {"SN4 SH=70", {"SN4 SH=70"}},  // confirmed even when unchanged
      {"SN4 MODE=off", {"SN4 M=OFF", "SN4 HVAC=G-,Y-,W-"}},
      {"SN4 MODE=HEAT", {"SN4 M=HEAT"}},
      {"SN4 FAN=on", {"SN4 F=ON", "SN4 HVAC=G+,Y-,W-"}},
      {"SN4 NETLK=1", {"SN4 NETLK=1"}},
      {"SN8 SHUM=41", {"SN8 SHUM=41"}},
      {"SN8 SDEH=60", {"SN8 SDEH=60"}},
      {"SN8 MODE=dehum", {"SN8 M=DEHUM"}},
      {"SN SC=80", {"SN4 SC=80"}},  // only the thermostat has a cooling set point
      {"SN MODE=auto", {"SN4 M=AUTO", "SN8 M=AUTO"}},
      {"SN FAN=auto", {"SN4 F=AUTO", "SN4 HVAC=G-,Y-,W-", "SN8 F=AUTO"}},
  };
  for (const auto& c : cases) {
    bus.sendLine(c.command);
    for (const auto& n : c.notices) EXPECT_EQ(bus.readLine(), n) << c.command;
  }
  // Refused commands change nothing and report nothing.
  for (const char* refused : {"SN4 MODE=dehum", "SN4 MODE=unknown", "SN8 MODE=heat", "SN4 SH=warm",
                              "SN4 SHUM=40", "SN8 SH=70", "SN4 FAN=unknown", "SN4 NETLK=2"})
    expectSilent(bus, refused, 4);
  bus.sendLine("SN4 M?");
  EXPECT_EQ(bus.readLine(), "SN4 M=AUTO");

  // Commands that report nothing, and what they leave behind.
  for (const char* quiet : {"SN4 TIME=0705", "SN4 DATE=013124", "SN4 MENU=ON",
                            "SN4 MSG=Hello = world", "SN4 HOLD=OFF", "SN4 TIME=2460"})
    expectSilent(bus, quiet, 4);
  auto shown = sim.control("show 4");
  auto has = [&](const std::string& l) {
    return std::find(shown.begin(), shown.end(), l) != shown.end();
  };
  EXPECT_TRUE(has("  time = 0705"));
  EXPECT_TRUE(has("  date = 013124"));
  EXPECT_TRUE(has("  menu = on"));
  EXPECT_TRUE(has("  message = Hello = world"));

  // A reading changed through the control channel is noticed too.
  EXPECT_EQ(sim.control("set 4 temperature=75").back(), "ok");
  EXPECT_EQ(bus.readLine(), "SN4 T=75");
  EXPECT_EQ(sim.control("set 8 humidity=52 running=dehum").back(), "ok");
  EXPECT_EQ(bus.readLine(), "SN8 HUM=52");
  EXPECT_EQ(bus.readLine(), "SN8 HVAC=G+,D+,H-");
  EXPECT_EQ(sim.control("set 4 mode=dehum").back(),
            "error: mode DEHUM does not suit this type of control");

  // A new sensor module reports its readings, never the module list: that
  // is only answered when asked.
  EXPECT_EQ(sim.control("set 4 module2=RT:60,RH:40").back(), "ok");
  EXPECT_EQ(bus.readLine(), "SN4 R2S1=60");
  EXPECT_EQ(bus.readLine(), "SN4 R2S2=40");
  bus.sendLine("SN4 M?");
  EXPECT_EQ(bus.readLine(), "SN4 M=AUTO");

  // A display text keeps its blanks.
  expectSilent(bus, "SN4 MSG=  two blanks  ", 4);
  shown = sim.control("show 4");
  EXPECT_TRUE(has("  message =   two blanks  "));
}

TEST(ThermostatSimNotices, ModeSetOnTheControlChannelActsAsTheBusCommand) {
  // Each case: twin thermostats, one told the mode on the bus, the other
  // through "set"; both must end in the same state.
  struct Case {
    const char* start;
    const char* mode;
    const char* running;  // afterwards
    const char* fan;      // fan-running afterwards
  };
  const std::vector<Case> cases = {
      {"mode=heat running=heat", "cool", "idle", "no"},
      {"mode=heat running=heat fan=on", "cool", "idle", "yes"},
      {"mode=heat running=heat", "off", "idle", "no"},
      {"mode=cool running=cool", "auto", "cool", "yes"},
      {"mode=emht running=heat", "heat", "heat", "yes"},
      {"type=humid mode=humid running=humid", "dehum", "idle", "no"},
      {"type=humid mode=dehum running=dehum", "auto", "dehum", "yes"},
  };
  std::vector<std::string> args = baseArgs({"-t", "64"});
  for (size_t i = 0; i < cases.size(); ++i)
    for (size_t twin = 1; twin <= 2; ++twin) {
      args.push_back("-t");
      args.push_back(std::to_string(2 * i + twin) + " " + cases[i].start);
    }
  SimProcess sim(args);
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int onBus = static_cast<int>(2 * i + 1), bySet = onBus + 1;
    SCOPED_TRACE(std::string(c.start) + " -> " + c.mode);
    expectSilent(bus, "SN" + std::to_string(onBus) + " MODE=" + c.mode, onBus);  // not set up
    EXPECT_EQ(sim.control("set " + std::to_string(bySet) + " mode=" + c.mode).back(), "ok");
    const auto state = stateOf(sim, bySet);
    EXPECT_EQ(stateOf(sim, onBus), state);
    EXPECT_TRUE(contains(state, std::string("  running = ") + c.running));
    EXPECT_TRUE(contains(state, std::string("  fan-running = ") + c.fan));
  }

  // A running state given along with the mode stands, as in a state file.
  EXPECT_EQ(sim.control("set 1 mode=heat running=heat").back(), "ok");
  EXPECT_TRUE(contains(stateOf(sim, 1), "  running = heat"));

  // A thermostat that is set up reports what the mode stopped.
  EXPECT_EQ(sim.control("set 1 setup=on").back(), "ok");
  EXPECT_EQ(sim.control("set 1 mode=cool").back(), "ok");
  EXPECT_EQ(bus.readLine(), "SN1 M=COOL");
  EXPECT_EQ(bus.readLine(), "SN1 HVAC=G-,Y-,W-");
}

TEST(ThermostatSimNotices, IgnoringThermostatDropsCommandsButAnswersQueries) {
  const std::string log = tempDir() + "/ignore.log";
  SimProcess sim(baseArgs(
      {"--log", log, "-t", "4 setup=on", "-t", "5 setup=on", "-t", "6 ignore=all setup=on"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());

  EXPECT_EQ(sim.control("ignore 4 sh Mode").back(), "ok");
  EXPECT_TRUE(contains(stateOf(sim, 4), "  ignore = SH,MODE"));
  EXPECT_TRUE(contains(stateOf(sim, 6), "  ignore = all"));
  expectSilent(bus, "SN4 SH=70", 4);
  expectSilent(bus, "SN4 MODE=cool", 4);
  bus.sendLine("SN4 SC=80");  // not named: taken and confirmed
  EXPECT_EQ(bus.readLine(), "SN4 SC=80");
  checkQueries(bus, 4, {{"SH?", "SH=68"}, {"M?", "M=HEAT"}, {"SC?", "SC=80"}});
  bus.sendLine("SN SH=66");  // for all: only those that heed answer
  EXPECT_EQ(bus.readLine(), "SN5 SH=66");
  checkQueries(bus, 6, {{"SH?", "SH=68"}});

  // All commands, the set-up lines too.
  EXPECT_EQ(sim.control("ignore 4").back(), "ok");
  for (const char* command : {"SN4 SC=81", "SN4 FAN=on", "SN4 C8=OFF"})
    expectSilent(bus, command, 4);
  checkQueries(bus, 4, {{"SC?", "SC=80"}, {"F?", "F=AUTO"}, {"C8?", "C8=ON"}});

  EXPECT_EQ(sim.control("heed 4").back(), "ok");
  EXPECT_FALSE(contains(stateOf(sim, 4), "  ignore = all"));
  bus.sendLine("SN4 SH=70");
  EXPECT_EQ(bus.readLine(), "SN4 SH=70");

  // The log says what was dropped.
  std::vector<std::string> notes;
  for (const auto& r : readLog(log, "note")) notes.push_back(textOf(r));
  EXPECT_TRUE(contains(notes, "ignored SN4 SH=70"));
  EXPECT_TRUE(contains(notes, "ignored SN4 MODE=cool"));

  const std::vector<std::pair<const char*, const char*>> refused = {
      {"ignore 4 S-H", "error: ignore: expected none, all or command names such as SH,SC,MODE"},
      {"ignore 99", "error: expected a thermostat address 1 to 64"},
      {"ignore 2", "error: no thermostat 2"},
      {"heed 4 SH", "error: expected only an address"},
  };
  for (const auto& [command, reply] : refused) EXPECT_EQ(sim.control(command).back(), reply);
}

TEST(ThermostatSimNotices, LostSetupAnswersC8OffUntilSetUpAgain) {
  SimProcess sim(baseArgs({"-t", "6 setup=on module1=RT:66,RH:40"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  bus.sendLine("SN C8?");
  EXPECT_EQ(bus.readLine(), "SN6 C8=ON");

  EXPECT_EQ(sim.control("lose-setup 6").back(), "ok");
  bus.sendLine("SN C8?");
  EXPECT_EQ(bus.readLine(), "SN6 C8=OFF");
  expectSilent(bus, "SN6 SH=66", 6);  // no notices while the set-up is lost

  // C8 alone answers ON again but notices need all twelve switches.
  expectSilent(bus, "SN6 C8=ON", 6);
  bus.sendLine("SN6 C8?");
  EXPECT_EQ(bus.readLine(), "SN6 C8=ON");
  expectSilent(bus, "SN6 SH=67", 6);
  expectSilent(bus, "SN6 C8=OFF", 6);

  // The gateway's re-initialisation: the 29 set-up lines for this
  // thermostat, whose queries are all answered.
  for (const auto& l : kSetupLines) bus.sendLine("SN6 " + l);
  for (const char* expected :
       {"SN6 NETLK=1", "SN6 CT=0", "SN6 SCALE=F", "SN6 RSM=M1:RT,RH;", "SN6 M=HEAT", "SN6 F=AUTO",
        "SN6 HVAC=G-,Y-,W-", "SN6 FANLK=0", "SN6 MODELK=0", "SN6 NETLK=1", "SN6 LKTIME=0",
        "SN6 LKLIMIT=0", "SN6 BLREADY=1", "SN6 MODEL#TSIM-100 T"})
    EXPECT_EQ(bus.readLine(), expected);
  bus.sendLine("SN C8?");
  EXPECT_EQ(bus.readLine(), "SN6 C8=ON");
  bus.sendLine("SN6 SH=69");
  EXPECT_EQ(bus.readLine(), "SN6 SH=69");
}

TEST(ThermostatSimLog, RecordsEveryReceivedLineWithMonotonicMilliseconds) {
  const std::string dir = tempDir();
  const std::string log = dir + "/sim.log";
  SimProcess sim(baseArgs({"--log", log, "-t", "3"}));
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());

  // Each line is followed by a query that must stay unanswered and a ping
  // whose answer shows both were handled: the record of the line then lies
  // between the test's own clock readings, whatever the machine's load.
  const std::vector<std::string> lines = {"SN3 T?", "SN3 MODE=cool",
                                          std::string("SN3 \x01X\0Y\x80", 9)};
  std::vector<int64_t> before, after;
  for (const auto& l : lines) {
    before.push_back(simtest::monotonicMs());
    bus.sendLine(l);
    if (l == "SN3 T?") {
      EXPECT_EQ(bus.readLine(), "SN3 T=70");
    }
    expectSilent(bus, "SN3 NOSUCH?", 3);
    after.push_back(simtest::monotonicMs());
    usleep(200000);
  }
  auto rx = readLog(log, "rx");
  ASSERT_EQ(rx.size(), 3 * lines.size());
  const std::vector<std::string> expected = {"SN3 T?", "SN3 MODE=cool", "SN3 \\x01X\\x00Y\\x80"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& record = rx[3 * i];
    EXPECT_EQ(textOf(record), expected[i]);
    EXPECT_EQ(textOf(rx[3 * i + 1]), "SN3 NOSUCH?");
    EXPECT_EQ(textOf(rx[3 * i + 2]), "SN3 CP?");
    const int64_t t = stampOf(record);
    EXPECT_GE(t, before[i]) << record;
    EXPECT_LE(t, after[i]) << record;
    EXPECT_LE(t, stampOf(rx[3 * i + 1])) << record;
    if (i > 0) {
      EXPECT_GE(t - stampOf(rx[3 * (i - 1)]), 200) << record;
    }
  }
  auto tx = readLog(log, "tx");
  ASSERT_FALSE(tx.empty());
  EXPECT_EQ(textOf(tx[0]), "SN3 T=70");
  EXPECT_GE(stampOf(tx[0]) - stampOf(rx[0]), 30);  // the default answer delay
}

TEST(ThermostatSimLog, ReceivedLinesCarryTheirGapAndPace) {
  const std::string log = tempDir() + "/pace.log";
  SimProcess sim(baseArgs({"--log", log, "-t", "3"}));
  ASSERT_TRUE(sim.ready());
  EXPECT_EQ(sim.control("pacing"),
            (std::vector<std::string>{"lines=0 fast=0 shortest-gap=-", "ok"}));
  {
    BusClient bus(sim.port());
    // Written as the gateway writes: a carriage return, the line and its own
    // carriage return. The empty lines between are no lines.
    bus.write("\r\r\rSN3 CP?\r");
    EXPECT_EQ(bus.readLine(), "SN3 CP=1");
    usleep(1100000);
    bus.sendLine("SN3 CR?");
    EXPECT_EQ(bus.readLine(), "SN3 CR=NORMAL");
    usleep(1100000);
    bus.write("\rSN3 T?\r\rSN3 NOSUCH?\r");  // the second follows at once
    EXPECT_EQ(bus.readLine(), "SN3 T=70");

    auto pacing = sim.control("pacing");
    ASSERT_EQ(pacing.size(), 2u);
    const std::string prefix = "lines=4 fast=1 shortest-gap=";
    ASSERT_EQ(pacing[0].rfind(prefix, 0), 0u) << pacing[0];
    EXPECT_LT(std::stol(pacing[0].substr(prefix.size())), 750) << pacing[0];
    EXPECT_EQ(sim.control("show").front(), "# bus: " + pacing[0]);
    EXPECT_EQ(sim.control("show 3").front(), "thermostat 3");  // the bus line comes with all

    struct Expected {
      const char* text;
      const char* pace;
      int64_t minGap;  // -1: no gap
    };
    const std::vector<Expected> expected = {{"SN3 CP?", "first", -1},
                                            {"SN3 CR?", "ok", 1100},
                                            {"SN3 T?", "ok", 1100},
                                            {"SN3 NOSUCH?", "fast", 0}};
    auto rx = readLog(log, "rx");
    ASSERT_EQ(rx.size(), expected.size());
    for (size_t i = 0; i < rx.size(); ++i) {
      const Record r = parseRecord(rx[i]);
      EXPECT_EQ(r.text, expected[i].text) << rx[i];
      EXPECT_EQ(r.pace, expected[i].pace) << rx[i];
      if (expected[i].minGap < 0) {
        EXPECT_EQ(r.gap, "-") << rx[i];
        continue;
      }
      const int64_t gap = std::stoll(r.gap);
      EXPECT_GE(gap, expected[i].minGap) << rx[i];
      EXPECT_NEAR(gap, r.stamp - parseRecord(rx[i - 1]).stamp, 1) << rx[i];
    }
    EXPECT_LT(std::stoll(parseRecord(rx[3]).gap), 750);
  }
  // Counting starts again when asked; a new connection starts without a gap.
  EXPECT_EQ(sim.control("pacing reset").back(), "ok");
  EXPECT_EQ(sim.control("pacing").front(), "lines=0 fast=0 shortest-gap=-");
  BusClient again(sim.port());
  again.sendLine("SN3 CP?");
  EXPECT_EQ(again.readLine(), "SN3 CP=1");
  EXPECT_EQ(sim.control("pacing").front(), "lines=1 fast=0 shortest-gap=-");
  EXPECT_EQ(parseRecord(readLog(log, "rx").back()).pace, "first");
  EXPECT_EQ(sim.control("pacing now").back(), "error: expected pacing or pacing reset");
}

TEST(ThermostatSimLink, BadInputNeverStopsItAndClientsTakeTurns) {
  SimProcess sim(baseArgs({"--control", "0", "-t", "1"}));
  ASSERT_TRUE(sim.ready());
  {
    BusClient first(sim.port());
    ASSERT_TRUE(first.connected());
    first.sendLine("SN1 T?");
    EXPECT_EQ(first.readLine(), "SN1 T=70");

    BusClient second(sim.port());  // one client at a time
    EXPECT_TRUE(second.closedByPeer());

    // Noise, a NUL, a line far too long, bare line feeds: all dropped.
    std::string junk(5000, 'A');
    junk += std::string("\0\xff\n\n\x7f", 5);
    first.write(junk);
    first.write("\r\r\r");
    first.write(std::string("SN1 T?\0\r", 8));
    first.sendLine("SN1 T?");
    EXPECT_EQ(first.readLine(), "SN1 T=70");
    // A line may arrive in pieces.
    first.write("\rSN1 S");
    usleep(50000);
    first.write("H?\r");
    EXPECT_EQ(first.readLine(), "SN1 SH=68");
    first.write("SN1 SC?\rSN1 T");  // the incomplete line is lost with the client
  }
  BusClient third(sim.port());
  ASSERT_TRUE(third.connected());
  third.sendLine("SN1 SC?");
  EXPECT_EQ(third.readLine(), "SN1 SC=76");
  // The control socket takes the same commands as standard input.
  BusClient control(sim.controlPort());
  ASSERT_TRUE(control.connected());
  control.write("bogus\nset 1 temperature=71\n");
  simtest::LineReader replies('\n');
  EXPECT_EQ(replies.next(control.fd(), 2000), "error: unknown command (try help)");
  EXPECT_EQ(replies.next(control.fd(), 2000), "ok");
  third.sendLine("SN1 T?");
  EXPECT_EQ(third.readLine(), "SN1 T=71");

  EXPECT_EQ(sim.control("frobnicate").back(), "error: unknown command (try help)");
  EXPECT_EQ(sim.control("set 99 temperature=1").back(),
            "error: expected a thermostat address 1 to 64");
  EXPECT_EQ(sim.control("set 2 temperature=1").back(), "error: no thermostat 2");
  EXPECT_EQ(sim.control("set 1 temperature=hot").back(),
            "error: temperature: expected a number from -99 to 199");
  EXPECT_EQ(sim.stop(), 0);
}

TEST(ThermostatSimLink, ControlInjectsBytesDropsAndRefuses) {
  SimProcess sim(baseArgs({"-t", "1", "-t", "2"}));
  ASSERT_TRUE(sim.ready());
  {
    BusClient bus(sim.port());
    ASSERT_TRUE(bus.connected());
    EXPECT_EQ(sim.control("raw SN1 T=7\\x002\\r").back(), "ok");
    EXPECT_EQ(bus.readLine(), std::string("SN1 T=7\0"
                                          "2",
                                          9));
    EXPECT_EQ(sim.control("rawn 300 A").back(), "ok");
    EXPECT_EQ(bus.readBytes(300), std::string(300, 'A'));
    EXPECT_EQ(sim.control("garbage 64").back(), "ok");
    auto noise = bus.readBytes(64);
    ASSERT_TRUE(noise);
    EXPECT_EQ(noise->find('\r'), std::string::npos);

    EXPECT_EQ(sim.control("silence 1").back(), "ok");
    expectSilent(bus, "SN1 T?", 2);
    EXPECT_EQ(sim.control("restore 1").back(), "ok");
    bus.sendLine("SN1 SH?");
    EXPECT_EQ(bus.readLine(), "SN1 SH=68");

    EXPECT_EQ(sim.control("drop").back(), "ok");
    EXPECT_TRUE(bus.closedByPeer());
  }
  const int64_t refusedAt = simtest::monotonicMs();
  EXPECT_EQ(sim.control("refuse 1").back(), "ok");
  {
    BusClient refused(sim.port());
    EXPECT_FALSE(refused.connected());
  }
  std::optional<int64_t> backAt;
  while (!backAt && simtest::monotonicMs() - refusedAt < 5000) {
    BusClient again(sim.port());
    if (again.connected()) {
      backAt = simtest::monotonicMs();
      again.sendLine("SN1 T?");
      EXPECT_EQ(again.readLine(), "SN1 T=70");
    } else {
      usleep(50000);
    }
  }
  ASSERT_TRUE(backAt);
  EXPECT_GE(*backAt - refusedAt, 1000);
}

TEST(ThermostatSimLink, PtyPlaysTheSerialPort) {
  const std::string dir = tempDir();
  const std::string link = dir + "/ttyS-sim";
  SimProcess sim({"--pty", "--link", link, "--speed", "0", "-t", "2 type=humid", "-t", "1"});
  ASSERT_TRUE(sim.ready());
  ASSERT_FALSE(sim.ptyPath().empty());
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(sim.ptyPath(), target);
  std::string again;
  {
    BusClient port(link);
    ASSERT_TRUE(port.connected());
    port.sendLine("SN CT?");
    EXPECT_EQ(port.readLine(), "SN1 CT=0");
    EXPECT_EQ(port.readLine(), "SN2 CT=1");

    // Dropping the link hangs up this pty and makes a new one behind the link.
    auto reply = sim.control("drop");
    EXPECT_EQ(reply.back(), "ok");
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].rfind("pty /dev/", 0), 0u) << reply[0];
    again = reply[0].substr(4);
    EXPECT_TRUE(port.closedByPeer());
  }
  std::fill(std::begin(target), std::end(target), '\0');
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(again, target);
  BusClient port(link);
  ASSERT_TRUE(port.connected());
  port.sendLine("SN2 HUM?");
  EXPECT_EQ(port.readLine(), "SN2 HUM=40");
  EXPECT_EQ(sim.control("refuse 1").back(), "error: a pty has no connections to refuse");
  EXPECT_EQ(sim.stop(), 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at exit";
}

TEST(ThermostatSimState, ShowWritesTheStateFileFormBack) {
  SimProcess house(
      {"--tcp", "0", "--speed", "0", "--state", RAZ_SOURCE_DIR "/tools/thermostat-sim/house.conf"});
  ASSERT_TRUE(house.ready());
  auto shown = house.control("show");
  ASSERT_EQ(shown.back(), "ok");
  shown.pop_back();
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [](const std::string& l) { return l.rfind("thermostat ", 0) == 0; }),
            4);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "  module2 = RT:68,RH:39"), shown.end());

  const std::string file = tempDir() + "/saved.conf";
  {
    std::ofstream out(file);
    for (const auto& l : shown) out << l << "\n";
  }
  SimProcess again({"--tcp", "0", "--speed", "0", "--state", file});
  ASSERT_TRUE(again.ready());
  auto reread = again.control("show");
  reread.pop_back();
  EXPECT_EQ(reread, shown);
}

TEST(ThermostatSimState, BadCommandLinesAndStateFilesAreRefused) {
  const std::string dir = tempDir();
  auto fileWith = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--tcp", "70000"},
      {"--tcp", "0", "--pty"},
      {"--tcp", "0", "--link", dir + "/link"},
      {"--tcp", "0", "--bogus"},
      {"--tcp", "0", "--speed", "-1"},
      {"--tcp", "0", "-t", "65"},
      {"--tcp", "0", "-t", "1 mode=dehum"},
      {"--tcp", "0", "-t", "1", "-t", "1"},
      {"--tcp", "0", "-t", "1 module1=CT"},
      {"--tcp", "0", "-t", "1 id=MODEL#A=B"},
      {"--tcp", "0", "--state", dir + "/missing.conf"},
      {"--tcp", "0", "--state", fileWith("key.conf", "thermostat 1\n  colour = red\n")},
      {"--tcp", "0", "--state", fileWith("orphan.conf", "type = temp\nthermostat 1\n")},
      {"--tcp", "0", "--state", fileWith("twice.conf", "thermostat 2\nthermostat 2\n")},
      {"--tcp", "0", "--state", fileWith("noaddr.conf", "thermostat\n")},
  };
  for (const auto& args : cases) {
    SimProcess sim(args);
    EXPECT_FALSE(sim.ready());
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(sim.stop(), 2) << shown;
  }
  SimProcess help({"--help"});
  EXPECT_EQ(help.stop(), 0);
}

TEST(ThermostatSimHouse, HeatingCyclesAroundTheSetPoint) {
  // 240 simulated seconds per real second: a 64 degree room heats to 69 in
  // a few real seconds, then the heat stops.
  SimProcess sim({"--tcp", "0", "--speed", "240", "-t",
                  "1 temperature=64 heat=68 mode=heat outdoor=40 setup=on"});
  ASSERT_TRUE(sim.ready());
  BusClient bus(sim.port());
  bool heating = false, stopped = false;
  int last = 64;
  const int64_t start = simtest::monotonicMs();
  while (!stopped && simtest::monotonicMs() - start < 15000) {
    auto l = bus.readLine(1000);
    if (!l) continue;
    if (*l == "SN1 HVAC=G+,Y-,W+") heating = true;
    if (*l == "SN1 HVAC=G-,Y-,W-") {
      EXPECT_TRUE(heating);
      EXPECT_GE(last, 69);
      stopped = true;
    }
    if (l->rfind("SN1 T=", 0) == 0) {
      int t = std::stoi(l->substr(6));
      EXPECT_GT(t, last) << "rises while heating";
      last = t;
    }
  }
  EXPECT_TRUE(heating);
  EXPECT_TRUE(stopped);
}

}  // namespace
