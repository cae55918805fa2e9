// History recording end to end: the daemon with the hub and a simulated
// house writes a round-robin file per zone into its rrddir once a minute,
// with the readings and running state the thermostats report; zones that
// are not usable are left out; a file that does not fit is reported and
// skipped; a directory where nothing can be made ends the daemon. The graph
// tool then draws the daemon's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gateway_harness.h"
#include "gateway_inprocess.h"
#include "history_files.h"

namespace {

namespace fs = std::filesystem;
using gwtest::ClockHouse;
using gwtest::House;
using gwtest::count;

const std::string kGraphTool = RAZ_BINARY_DIR "/tools/razizeded-ive-graph";

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string zoneFile(const std::string& dir, int slot) {
  return dir + "/" + std::to_string(slot) + ".rrd";
}

// The value texts of the "rrd update" traces of one file, in order.
struct Update {
  long time;
  std::string values;  // what follows the time
};

std::vector<Update> updates(const std::string& log, const std::string& file) {
  std::vector<Update> out;
  const std::string start = "rrd update " + file + " ";
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(start, 0) != 0) continue;
    const std::string text = line.substr(start.size());
    out.push_back({std::stol(text), text.substr(text.find(':') + 1)});
  }
  return out;
}

// A thermostat as the simulator shows it ("show ADDR"): key = value.
using SimState = std::map<std::string, std::string>;

SimState simState(simtest::SimProcess& sim, int address) {
  SimState state;
  for (const auto& line : sim.control("show " + std::to_string(address))) {
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos) state[line.substr(2, eq - 2)] = line.substr(eq + 3);
  }
  return state;
}

// The remote sensors of a simulated thermostat by position (module m,
// sensor s at 2(m-1) + s-1): kind ("RT", ... or "none") and reading.
struct Sensor {
  std::string kind;
  std::string reading;
};

std::vector<Sensor> sensorPositions(const SimState& state) {
  std::vector<Sensor> positions;
  for (int m = 1; m <= 4; m++) {
    const auto it = state.find("module" + std::to_string(m));
    std::string pair = it == state.end() ? "none" : it->second;
    if (pair == "none") pair = "none,none";
    std::istringstream in(pair);
    for (std::string one; std::getline(in, one, ',');) {
      const size_t colon = one.find(':');
      positions.push_back(
          {one.substr(0, colon), colon == std::string::npos ? "0" : one.substr(colon + 1)});
    }
  }
  return positions;
}

// The sensor positions the gateway counts: those with a sensor in them.
int countedSensors(const std::vector<Sensor>& positions) {
  return static_cast<int>(std::count_if(positions.begin(), positions.end(), [](const Sensor& s) {
    return s.kind != "none" && s.kind != "XX";
  }));
}

// What the zone of this thermostat should record each minute: the main
// reading as the gateway keeps it (a temperature of 19 or less plus 100),
// the readings of the counted sensor positions, the running state as 1, -1
// or 0.
std::string expectedValues(const SimState& state) {
  std::string out;
  if (state.at("type") == "temp") {
    const int temperature = std::stoi(state.at("temperature"));
    out = std::to_string(temperature <= 19 ? temperature + 100 : temperature);
  } else {
    out = state.at("humidity");
  }
  const auto positions = sensorPositions(state);
  for (int k = 0; k < countedSensors(positions); k++) out += ":" + positions[k].reading;
  const std::string& running = state.at("running");
  return out + (running == "heat" || running == "humid"   ? ":1"
                : running == "cool" || running == "dehum" ? ":-1"
                                                          : ":0");
}

// The data sources the zone's file should have, in order.
std::vector<std::string> expectedSources(const SimState& state) {
  std::vector<std::string> sources = {state.at("type") == "temp"
                                          ? rrdtest::temperatureSource("temp")
                                          : rrdtest::humiditySource("humid")};
  const auto positions = sensorPositions(state);
  for (int k = 0; k < countedSensors(positions); k++) {
    const std::string& kind = positions[k].kind;
    const std::string index = std::to_string(k);
    sources.push_back(kind == "RT" || kind == "CT" ? rrdtest::temperatureSource("temp" + index)
                                                   : rrdtest::humiditySource("humid" + index));
  }
  sources.push_back(rrdtest::kModeSource);
  return sources;
}

std::vector<std::string> splitValues(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string v; std::getline(in, v, ':');) out.push_back(v);
  return out;
}

bool waitUntil(const std::function<bool()>& done, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void expectSanitizerClean(const std::string& log) {
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
}

gwtest::Match logBasic(const std::string& type, const std::string& text = "") {
  return [=](const WireMessage& m) {
    return m.schema == "log.basic" && m.source().rfind("vellomo-calidrom.", 0) == 0 &&
           m.value("type") == type && (text.empty() || m.value("text") == text);
  };
}

// "\x89PNG\r\n\x1a\n", then the IHDR chunk with width and height.
struct Png {
  bool valid = false;
  uint32_t width = 0, height = 0;
};

Png readPng(const std::string& path) {
  const std::string bytes = gwtest::readFile(path);
  Png png;
  png.valid = bytes.size() > 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
              bytes.compare(12, 4, "IHDR") == 0;
  auto big = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  if (png.valid) {
    png.width = big(16);
    png.height = big(20);
  }
  return png;
}

// Waits for the next minute's updates: the trace of `file` after `seen`
// ones, then the rest of that run (it writes all zones in one go).
bool waitForMinute(const House& house, const std::string& file, size_t seen) {
  const bool came =
      waitUntil([&] { return updates(house.gateway.log(), file).size() > seen; }, 130000);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return came;
}

TEST(HistoryRecording, EveryUsableZoneIsRecordedOnceAMinuteWithTheValuesItHolds) {
  // Zone 1 heats, with two remote sensors; zone 2 dehumidifies; zone 3 cools
  // at a Celsius reading kept plus 100, with sensors of the other codes;
  // zone 4 reads humidity 0; zone 5's file was made earlier without its
  // sensor; zone 9 answers without being a thermostat of the simulator.
  House house({"-t", "1 temperature=72 mode=heat running=heat module1=RT:64,RH:40", "-t",
               "2 type=humid humidity=45 mode=dehum running=dehum", "-t",
               "3 scale=C temperature=15 mode=cool running=cool module1=CT:14,CH:50", "-t",
               "4 type=humid humidity=0", "-t", "5 temperature=70 module1=RT:60,none"});
  const std::string rrd = house.dir.file("rrd");
  ASSERT_EQ(mkdir(rrd.c_str(), 0755), 0);
  rrdtest::Run made = rrdtest::createZoneFile(zoneFile(rrd, 4),
                                              {"DS:temp:GAUGE:90:0:120", "DS:mode:GAUGE:90:-1:1"});
  ASSERT_EQ(made.status, 0) << made.output;
  const rrdtest::Layout earlier = rrdtest::readLayout(zoneFile(rrd, 4));

  ASSERT_TRUE(house.start()) << house.problem();
  ASSERT_TRUE(house.configure({{"rrd", "true"}, {"rrddir", rrd}}));
  ASSERT_TRUE(house.waitLoaded()) << house.problem();
  // Nothing is recorded while the zones are being set up. The first minute
  // may come in the very tick that ends the load, and then it records.
  const std::string log = house.gateway.log();
  const size_t loaded = log.find("load sequence done");
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_GT(log.find("rrd update"), loaded);

  // Zone 9 is heard: a control type, and never a reading.
  house.sim->control("raw SN9 CT=0\\r");
  ASSERT_TRUE(house.gateway.waitForLog(" 8 CT 0\n", 5000)) << house.gateway.log();

  const std::vector<int> recorded = {1, 2, 3};  // thermostats whose values are written
  std::map<int, std::vector<Update>> seen;
  for (int minute = 1; minute <= 2; minute++) {
    SCOPED_TRACE("minute " + std::to_string(minute));
    ASSERT_TRUE(waitForMinute(house, zoneFile(rrd, 0), minute - 1)) << house.gateway.log();
    const std::string log = house.gateway.log();
    for (int address : recorded) {
      SCOPED_TRACE("zone " + std::to_string(address));
      const auto traced = updates(log, zoneFile(rrd, address - 1));
      ASSERT_EQ(traced.size(), static_cast<size_t>(minute));
      EXPECT_EQ(traced.back().values, expectedValues(simState(*house.sim, address)));
      if (minute > 1) {
        // A minute after the previous one. The loop counts whole seconds of
        // its own clock and the stamps are wall-clock seconds read at
        // another phase, so a stamp may lie a second either side.
        EXPECT_GE(traced[1].time - traced[0].time, 59);
        EXPECT_LE(traced[1].time - traced[0].time, 62);
      }
      seen[address] = traced;
    }
    // Zone 5 is tried and fails, each minute, and the daemon goes on.
    EXPECT_EQ(updates(log, zoneFile(rrd, 4)).size(), static_cast<size_t>(minute));
    EXPECT_EQ(count(log, "Cannot update RRD " + zoneFile(rrd, 4) + ": "),
              static_cast<size_t>(minute))
        << log;
    EXPECT_EQ(count(log, "Cannot update RRD"), static_cast<size_t>(minute));
    // Zones at reading 0 get their files but no update.
    EXPECT_TRUE(updates(log, zoneFile(rrd, 3)).empty());
    EXPECT_TRUE(updates(log, zoneFile(rrd, 8)).empty());
    EXPECT_TRUE(fs::exists(zoneFile(rrd, 3)));

    if (minute == 1) {
      // The house changes; the next minute records what the zones hold then.
      const size_t mark = log.size();
      house.sim->control("set 1 temperature=74 running=idle module1=RT:66,RH:42");
      house.sim->control("set 3 temperature=12");
      for (const char* decoded : {" 0 T 74\n", " 0 R1S1 66\n", " 0 R1S2 42\n", " 2 T 12\n"}) {
        EXPECT_TRUE(house.gateway.waitForLog(decoded, 5000, mark)) << decoded;
      }
      ASSERT_TRUE(house.gateway.waitForLog(" 0 HVAC ", 5000, mark));
    }
  }
  EXPECT_EQ(seen[1].back().values, "74:66:42:0");
  EXPECT_EQ(seen[3].back().values, "112:14:50:-1");

  // The files: one per usable zone, as <slot>.rrd, laid out for the zone.
  EXPECT_EQ(entries(rrd),
            (std::vector<std::string>{"0.rrd", "1.rrd", "2.rrd", "3.rrd", "4.rrd", "8.rrd"}));
  const std::map<int, std::vector<std::string>> sources = {
      {1, expectedSources(simState(*house.sim, 1))},
      {2, expectedSources(simState(*house.sim, 2))},
      {3, expectedSources(simState(*house.sim, 3))},
      {4, expectedSources(simState(*house.sim, 4))},
      {9, {rrdtest::temperatureSource("temp"), rrdtest::kModeSource}}};
  for (const auto& [address, expected] : sources) {
    SCOPED_TRACE("zone " + std::to_string(address));
    const rrdtest::Layout layout = rrdtest::readLayout(zoneFile(rrd, address - 1));
    ASSERT_TRUE(layout.read) << layout.problem;
    EXPECT_EQ(layout.step, 60);
    EXPECT_EQ(layout.sources, expected);
    EXPECT_EQ(layout.archives, rrdtest::kArchives);
  }
  EXPECT_EQ(sources.at(1).size(), 4u);                               // temp, temp0, humid1, mode
  EXPECT_EQ(sources.at(3)[1], rrdtest::temperatureSource("temp0"));  // a CT sensor
  // What the files hold last is what the daemon wrote last.
  for (int address : recorded) {
    SCOPED_TRACE("zone " + std::to_string(address));
    const rrdtest::LastUpdate last = rrdtest::lastUpdate(zoneFile(rrd, address - 1));
    ASSERT_TRUE(last.read) << last.problem;
    EXPECT_EQ(last.time, seen[address].back().time);
    EXPECT_EQ(last.values, splitValues(seen[address].back().values));
  }
  for (int slot : {3, 8}) {
    const rrdtest::Layout layout = rrdtest::readLayout(zoneFile(rrd, slot));
    for (const auto& [name, value] : layout.lastValue) EXPECT_EQ(value, "U") << slot << name;
  }
  // The file made earlier is left as it was.
  const rrdtest::Layout kept = rrdtest::readLayout(zoneFile(rrd, 4));
  EXPECT_EQ(kept.sources, earlier.sources);
  EXPECT_EQ(kept.lastUpdate, earlier.lastUpdate);

  // Still there on xPL: it answers a heartbeat request (with the kind of
  // heartbeat it started with, as its identity did not change).
  house.controller.command("*", "hbeat.request", {{"command", "request"}});
  EXPECT_TRUE(house.controller.waitFor(
      [](const WireMessage& m) {
        return m.source().rfind("vellomo-calidrom.", 0) == 0 &&
               (m.schema == "hbeat.app" || m.schema == "config.app");
      },
      5000));

  // The graph tool draws the daemon's files and names every zone. A row of
  // the minute archive holds a reading only once an update lies past its
  // end and enough of it was covered, so two updates may leave none, by the
  // phase of the minute they came at; a third covers a whole row, so the day
  // picture always has readings. The week, month and year archives have no row yet, and
  // the zones without readings get no pictures.
  ASSERT_TRUE(waitForMinute(house, zoneFile(rrd, 0), 2)) << house.gateway.log();
  gwtest::ScratchDir out;
  ChildProcess graph;
  graph.spawn({kGraphTool, "-t", "Test house", rrd, out.path()}, true);
  ASSERT_EQ(graph.waitExit(120000), 0) << graph.output();
  EXPECT_EQ(graph.output(), "");
  const std::string index = gwtest::readFile(out.file("index.html"));
  for (int slot : {0, 1, 2, 3, 4, 8}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_NE(index.find("<h2>Zone " + std::to_string(slot + 1) + " "), std::string::npos) << index;
    const bool recorded = slot <= 2;
    for (const char* period : {"day", "week", "month", "year"}) {
      const std::string name = std::to_string(slot) + "-" + period + ".png";
      const bool drawn = recorded && std::string(period) == "day";
      EXPECT_EQ(fs::exists(out.file(name)), drawn) << name;
      EXPECT_EQ(index.find("<img src=\"" + name + "\"") != std::string::npos, drawn) << name;
      if (!drawn) continue;
      const Png png = readPng(out.file(name));
      EXPECT_TRUE(png.valid) << name;
      EXPECT_GT(png.width, 760u) << name;
      EXPECT_GT(png.height, 220u) << name;
    }
  }
  EXPECT_EQ(count(index, "Not drawn for want of readings: last 7 days, last 31 days, last 12 months."),
            3u)
      << index;
  EXPECT_EQ(count(index, "No readings recorded yet."), 3u) << index;

  EXPECT_EQ(house.gateway.stop(), 0);
  expectSanitizerClean(house.gateway.log());
}

// The name of a regular file the rrddir lies below: a short one, and one
// long enough that the message does not fit in a log.basic text.
class HistoryUncreatable : public ::testing::TestWithParam<std::string> {};

TEST_P(HistoryUncreatable, ADirectoryWhereNoFileCanBeMadeEndsTheDaemon) {
  House house({"-t", "1 temperature=70"});
  // Below a regular file nothing can be made, not even by root.
  const std::string plain = house.dir.file(GetParam());
  std::ofstream(plain) << "a regular file\n";
  const std::string rrd = plain + "/zones";
  ASSERT_TRUE(house.start()) << house.problem();
  ASSERT_TRUE(house.configure({{"rrd", "Yes"}, {"rrddir", rrd}}));
  ASSERT_TRUE(house.waitLoaded()) << house.problem();

  const auto error = house.controller.waitFor(logBasic("err"), 90000);
  ASSERT_TRUE(error.has_value()) << house.gateway.log();
  EXPECT_EQ(house.gateway.waitExit(5000), 1);
  EXPECT_TRUE(error->valid) << error->raw;  // one text line, nothing after it

  // Standard error has the whole message as one line, log.basic at most its
  // first 127 characters.
  const std::string log = house.gateway.log();
  const std::string start = "Cannot create RRD " + rrd + "/0.rrd: ";
  const size_t at = log.find(start);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t end = log.find('\n', at);
  const std::string message = log.substr(at, end - at);
  EXPECT_GT(message.size(), start.size());  // with the library's reason
  if (GetParam().size() > 20) {
    EXPECT_GT(message.size(), 127u);
  }
  EXPECT_EQ(log.substr(end), "\n") << "after the message: " << log.substr(end);
  EXPECT_EQ(error->value("text"), message.substr(0, 127));
  EXPECT_EQ(log.find("rrd update"), std::string::npos);
  // The end is abrupt: no goodbye heartbeat.
  house.controller.listen(1000);
  EXPECT_TRUE(house.controller.matching(gwtest::fromGateway("hbeat.end")).empty());
  EXPECT_TRUE(house.controller.matching(gwtest::fromGateway("config.end")).empty());
  EXPECT_TRUE(fs::is_regular_file(plain));
  expectSanitizerClean(log);
}

INSTANTIATE_TEST_SUITE_P(ShortAndLongNames, HistoryUncreatable,
                         ::testing::Values("plain", std::string(50, 'f')),
                         [](const ::testing::TestParamInfo<std::string>& name) {
                           return name.param.size() > 20 ? "Long" : "Short";
                         });

// Waits until both counts of the decoder's traces have grown.
bool waitForAnswers(const gwtest::GatewayInProcess& gateway, const std::vector<std::string>& traces,
                    const std::vector<size_t>& before) {
  return waitUntil(
      [&] {
        const std::string log = gateway.log();
        for (size_t i = 0; i < traces.size(); i++) {
          if (count(log, traces[i]) <= before[i]) return false;
        }
        return true;
      },
      10000);
}

TEST(HistoryClock, ZonesOfflineOrBeingSetUpAreNotRecorded) {
  ClockHouse house(
      {"-t", "1 temperature=70", "-t", "2 temperature=66", "-t", "3 type=humid humidity=52"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();  // not recording yet

  // Thermostat 2 falls silent: offline by the third check.
  house.sim->control("silence 2");
  const std::vector<std::string> polled = {" 0 C8 ON\n", " 2 C8 ON\n"};
  for (int check = 1; check <= 3; check++) {
    SCOPED_TRACE("check " + std::to_string(check));
    const std::string log = house.gateway.log();
    const std::vector<size_t> before = {count(log, polled[0]), count(log, polled[1])};
    ASSERT_TRUE(house.gateway.advance(300));
    ASSERT_TRUE(waitForAnswers(house.gateway, polled, before)) << house.gateway.log();
  }
  EXPECT_TRUE(house.controller.waitFor(logBasic("inf", "thermostat 2 going offline"), 2000));
  EXPECT_EQ(house.controller.matching(logBasic("inf", "thermostat 1 going offline")).size(), 0u);
  EXPECT_EQ(house.controller.matching(logBasic("inf", "thermostat 3 going offline")).size(), 0u);

  // Recording is switched on, which reloads; a minute passes during the load.
  const std::string rrd = house.dir.file("rrd");
  ASSERT_EQ(mkdir(rrd.c_str(), 0755), 0);
  const auto loadsStarted = [&]() -> long {
    const auto lines = gwtest::texts(gwtest::receivedLines(house.simLog()));
    return std::count(lines.begin(), lines.end(), "SN CR=NORMAL");
  };
  const auto loads = loadsStarted();
  ASSERT_TRUE(house.configure({{"rrd", "TRUE"}, {"rrddir", rrd}}));
  ASSERT_TRUE(waitUntil([&] { return loadsStarted() > loads; }, 10000));
  ASSERT_TRUE(house.gateway.advance(60));
  ASSERT_TRUE(house.waitLoaded("changed")) << house.problem();
  EXPECT_TRUE(entries(rrd).empty());
  EXPECT_EQ(house.gateway.log().find("rrd update"), std::string::npos);

  // Thermostat 3 says it lost its set-up and is set up anew; meanwhile a
  // minute passes: only zone 1 is recorded.
  size_t mark = house.gateway.log().size();
  house.sim->control("raw SN3 C8=OFF\\r");
  ASSERT_TRUE(house.gateway.waitForLog(" 2 C8 OFF\n", 5000, mark));
  ASSERT_TRUE(house.gateway.advance(60));
  ASSERT_TRUE(house.gateway.waitForLog("rrd update " + zoneFile(rrd, 0) + " ", 5000, mark))
      << house.gateway.log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string log = house.gateway.log().substr(mark);
  EXPECT_EQ(updates(log, zoneFile(rrd, 0)).at(0).values, "70:0");
  EXPECT_EQ(log.find("rrd update " + zoneFile(rrd, 2)), std::string::npos) << log;
  EXPECT_EQ(entries(rrd), std::vector<std::string>{"0.rrd"});

  // Set up again, zone 3 is recorded from the next minute on; zone 2 never.
  ASSERT_TRUE(house.controller.waitFor(logBasic("inf", "thermostat 3 going online"), 90000));
  mark = house.gateway.log().size();
  ASSERT_TRUE(house.gateway.advance(60));
  ASSERT_TRUE(house.gateway.waitForLog("rrd update " + zoneFile(rrd, 2) + " ", 5000, mark))
      << house.gateway.log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log = house.gateway.log();
  EXPECT_EQ(updates(log, zoneFile(rrd, 2)).back().values, "52:0");
  EXPECT_EQ(updates(log, zoneFile(rrd, 0)).back().values, "70:0");
  EXPECT_EQ(log.find("rrd update " + zoneFile(rrd, 1)), std::string::npos);
  EXPECT_EQ(entries(rrd), (std::vector<std::string>{"0.rrd", "2.rrd"}));
  const rrdtest::Layout layout = rrdtest::readLayout(zoneFile(rrd, 2));
  EXPECT_EQ(layout.sources,
            (std::vector<std::string>{rrdtest::humiditySource("humid"), rrdtest::kModeSource}));

  EXPECT_EQ(house.gateway.stop(), 0);
  expectSanitizerClean(house.gateway.log());
}

}  // namespace
