// History recording unit by unit: the zone table filled by hand, the
// once-a-minute handler called directly, and the files it leaves looked at
// with the rrdtool command. Which zones are recorded, the layout each kind of
// zone gets, the values written, and what happens to files that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway.h"
#include "history_files.h"
#include "stderr_capture.h"

namespace {

namespace fs = std::filesystem;
using rrdtest::humiditySource;
using rrdtest::kModeSource;
using rrdtest::temperatureSource;

// A directory under /tmp, removed with what it holds.
class TempDir {
 public:
  // mkdtemp writes the name it picked over the X's, so the template has to be a writable local
  // array. On failure the path stays empty, and the destructor then removes nothing.
  TempDir() {
    char path[] = "/tmp/raz-history-XXXXXX";
    path_ = mkdtemp(path) != nullptr ? path : "";
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Slots count from zero as in the zone table, so zone 64 is slot 63 and its file is 63.rrd.
  std::string file(int slot) const { return path_ + "/" + std::to_string(slot) + ".rrd"; }

  // Directory order is unspecified, so the names are sorted as text to compare with a fixed list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// The name goes first, because the assignment after it overwrites the only pointer to it. A zone
// never recorded holds null, which free accepts.
void forgetZones() {
  for (devtype& zone : devices) {
    free(zone.rrdfile);
    zone = devtype{};
  }
}

// The directory name is a heap copy, so it outlives the caller's string and can be released with
// free here and in TearDown.
void useDirectory(const std::string& path) {
  free(rrddir);
  rrddir = strdup(path.c_str());
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetZones();
    useDirectory(dir.path());
    // The "rrd update" lines that tracedValues looks for are written only while debug is on.
    debug = 1;
  }
  void TearDown() override {
    forgetZones();
    free(rrddir);
    rrddir = nullptr;
    debug = 0;
  }

  // A zone that answers and is set up, so it may be recorded.
  static devtype& usable(int slot, type_t type, int reading) {
    // Sets just these fields. On a slot already in use the sensors, the running state and the file
    // name stay, which lets a test make a zone usable again. A type other than TYPE_TEMP puts the
    // reading in humid.
    devtype& zone = devices[slot];
    zone.present = 1;
    zone.online = 1;
    zone.inited = IN_INIT;
    zone.type = type;
    (type == TYPE_TEMP ? zone.temp : zone.humid) = reading;
    return zone;
  }

  // Position k gets the value 60 + k, so a value out of place shows up. The count is separate from
  // the kinds so that a test can claim more sensors than it fills in; the kinds themselves must
  // fit the zone's arrays.
  static void sensors(devtype& zone, const std::vector<rs_t>& kinds, int count) {
    for (size_t k = 0; k < kinds.size(); k++) {
      zone.mod_types[k] = kinds[k];
      zone.mod_values[k] = 60 + static_cast<int>(k);
    }
    zone.nsensors = count;
  }

  // One run of the minute handler, a minute after the previous one; what it
  // wrote on standard error.
  std::string minute() {
    // rrdtool refuses an update that is not later than the file's last one, so the clock has to
    // move between runs.
    gw_advance_clock(60);
    StderrCapture capture;
    // The clock may tick while the handler runs, so the time is taken on both sides and a stamp
    // anywhere between them is accepted.
    stampBefore = gw_now();
    rrdHandler(0, nullptr);
    stampAfter = gw_now();
    return capture.text();
  }

  // The trace of an update of this slot's file in `log`, its value text
  // checked for a time stamp of the run; the values after the time, or
  // "<none>".
  std::string tracedValues(const std::string& log, int slot) const {
    // The blank at the end closes the file name and puts the end of the match right at the time
    // stamp.
    const std::string start = "rrd update " + dir.file(slot) + " ";
    const size_t at = log.find(start);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + start.size();
    const std::string text = log.substr(from, log.find('\n', from) - from);
    // stol stops at the first colon: "120:70:0" gives the stamp 120, and "70:0" is what gets
    // returned. A stamp outside the run returns a text that equals no expected value, so the
    // comparison fails and shows it.
    const long stamp = std::stol(text);
    if (stamp < stampBefore || stamp > stampAfter) return "<bad time " + text + ">";
    return text.substr(text.find(':') + 1);
  }

  TempDir dir;
  long stampBefore = 0, stampAfter = 0;
};

// {"40", "60", "0"} with ':' gives "40:60:0", the form of the values in the trace. The first value
// must not be empty, or the separator after it is lost.
std::string joined(const std::vector<std::string>& values, char separator) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : std::string(1, separator)) + v;
  return out;
}

// A source is written as its name, a blank and its settings; the cut at the first blank leaves the
// name.
std::vector<std::string> sourceNames(const std::vector<std::string>& sources) {
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.substr(0, s.find(' ')));
  return names;
}

// A data source by its name: "temp..." a temperature, "humid..." a
// humidity, "ext..." a reading of no known kind.
std::string source(const std::string& name) {
  // rfind from position 0 can match only at the start, so this is a test for a prefix.
  if (name.rfind("temp", 0) == 0) return temperatureSource(name);
  if (name.rfind("humid", 0) == 0) return humiditySource(name);
  return name + " GAUGE 90 U U";
}

TEST_F(History, EachKindOfZoneGetsItsDataSourcesInOrderAndTheSixArchives) {
  struct Kind {
    const char* what;
    int slot;
    type_t type;
    std::vector<rs_t> kinds;
    int nsensors;
    const char* sources;  // names of those between the main reading and the mode
  };
  const std::vector<rs_t> eight = {RS_RT, RS_CT, RS_RT, RS_CT, RS_RH, RS_CH, RS_RH, RS_CH};
  const std::vector<rs_t> humid8(8, RS_RH);
  // The number in a source name is the sensor's position among all sensors, not among those of its
  // kind: RT then RH gives temp0 and humid1.
  const std::vector<Kind> table = {
      {"thermostat", 0, TYPE_TEMP, {}, 0, ""},
      {"humidity control", 1, TYPE_HUMID, {}, 0, ""},
      {"thermostat, RT and RH", 2, TYPE_TEMP, {RS_RT, RS_RH}, 2, "temp0 humid1"},
      {"humidity control, CT and CH", 3, TYPE_HUMID, {RS_CT, RS_CH}, 2, "temp0 humid1"},
      {"other kinds", 4, TYPE_TEMP, {RS_XX, RS_UNK, RS_RH}, 3, "ext0 ext1 humid2"},
      {"eight", 5, TYPE_TEMP, eight, 8, "temp0 temp1 temp2 temp3 humid4 humid5 humid6 humid7"},
      {"eleven counted", 6, TYPE_HUMID, humid8, 11,
       "humid0 humid1 humid2 humid3 humid4 humid5 humid6 humid7"},
      {"zone 64", 63, TYPE_HUMID, {RS_RT}, 1, "temp0"},
  };
  for (const Kind& kind : table) {
    // Each zone gets its own reading, 45 for slot 5 and 103 for slot 63, so values written to the
    // wrong file are noticed.
    sensors(usable(kind.slot, kind.type, 40 + kind.slot), kind.kinds, kind.nsensors);
    devices[kind.slot].modestate = MS_IDLE;
  }
  const std::string log = minute();

  for (const Kind& kind : table) {
    SCOPED_TRACE(kind.what);
    std::vector<std::string> sources = {kind.type == TYPE_TEMP ? temperatureSource("temp")
                                                               : humiditySource("humid")};
    std::istringstream names(kind.sources);
    // An empty list of names runs the loop zero times, leaving just the main reading and the mode.
    for (std::string name; names >> name;) sources.push_back(source(name));
    sources.push_back(kModeSource);
    EXPECT_STREQ(devices[kind.slot].rrdfile, dir.file(kind.slot).c_str());
    rrdtest::Layout layout = rrdtest::readLayout(dir.file(kind.slot));
    ASSERT_TRUE(layout.read) << layout.problem;
    EXPECT_EQ(layout.step, 60);
    EXPECT_EQ(layout.sources, sources);
    EXPECT_EQ(layout.archives, rrdtest::kArchives);

    // One value per source, in their order: the reading, every sensor
    // position counted (at most eight), the mode.
    std::vector<std::string> values = {std::to_string(40 + kind.slot)};
    // The main reading and the mode are left out of the count. With eleven sensors counted there
    // are ten sources, so k runs from 0 to 7 and the values from 60 to 67.
    for (size_t k = 0; k + 2 < sources.size(); k++) values.push_back(std::to_string(60 + k));
    values.push_back("0");
    EXPECT_EQ(tracedValues(log, kind.slot), joined(values, ':'));
    // The trace shows what was sent; this reads back what the file took.
    rrdtest::LastUpdate last = rrdtest::lastUpdate(dir.file(kind.slot));
    ASSERT_TRUE(last.read) << last.problem;
    EXPECT_EQ(last.names, sourceNames(sources));
    EXPECT_EQ(last.values, values);
    EXPECT_GE(last.time, stampBefore);
    EXPECT_LE(last.time, stampAfter);
  }
  // '.' sorts before the digits, so 6.rrd comes ahead of 63.rrd.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"0.rrd", "1.rrd", "2.rrd", "3.rrd", "4.rrd",
                                                     "5.rrd", "6.rrd", "63.rrd"}));
}

TEST_F(History, TheModeIsOneWhileHeatingOrHumidifyingMinusOneWhileCoolingOrDehumidifying) {
  struct Case {
    ms_t state;
    const char* value;
  };
  // The last row is a state outside the named ones, which has to be recorded as 0.
  const std::vector<Case> table = {{MS_IDLE, "0"},  {MS_COOL, "-1"},  {MS_HEAT, "1"},
                                   {MS_HUMID, "1"}, {MS_DEHUM, "-1"}, {static_cast<ms_t>(7), "0"}};
  for (size_t i = 0; i < table.size(); i++) {
    usable(static_cast<int>(i), TYPE_TEMP, 71).modestate = table[i].state;
  }
  const std::string log = minute();
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE("running state " + std::to_string(table[i].state));
    EXPECT_EQ(tracedValues(log, static_cast<int>(i)), std::string("71:") + table[i].value);
    EXPECT_EQ(rrdtest::lastUpdate(dir.file(static_cast<int>(i))).values,
              (std::vector<std::string>{"71", table[i].value}));
  }
}

TEST_F(History, OnlyAZoneThatAnswersAndIsSetUpIsRecorded) {
  struct Case {
    const char* what;
    char present, online;
    init_t inited;
    bool recorded;
  };
  // Each row after the first differs from a usable zone in a single field, so each condition is
  // shown to matter by itself.
  const std::vector<Case> table = {
      {"answering, set up", 1, 1, IN_INIT, true},
      {"never answered (a slot set up by the load)", 0, 1, IN_INIT, false},
      {"offline", 1, 0, IN_INIT, false},
      {"load still running", 1, 1, IN_STARTUP, false},
      {"offline, waiting to come back", 1, 1, IN_UNINIT, false},
      {"being set up again", 1, 1, IN_RESET, false},
  };
  for (size_t i = 0; i < table.size(); i++) {
    devtype& zone = usable(static_cast<int>(i), TYPE_TEMP, 70);
    zone.present = table[i].present;
    zone.online = table[i].online;
    zone.inited = table[i].inited;
  }
  const std::string log = minute();
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].what);
    const int slot = static_cast<int>(i);
    EXPECT_EQ(fs::exists(dir.file(slot)), table[i].recorded);
    // A zone passed over gets no file name either.
    EXPECT_EQ(devices[slot].rrdfile != nullptr, table[i].recorded);
    EXPECT_EQ(tracedValues(log, slot), table[i].recorded ? "70:0" : "<none>");
  }

  // Once usable, each gets its file and its update on the next minute.
  for (size_t i = 0; i < table.size(); i++) usable(static_cast<int>(i), TYPE_TEMP, 70);
  const std::string next = minute();
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].what);
    EXPECT_EQ(tracedValues(next, static_cast<int>(i)), "70:0");
  }
}

TEST_F(History, AZoneWhoseReadingIsStillZeroGetsItsFileButNoUpdate) {
  struct Case {
    const char* what;
    type_t type;
    int temp, humid;
    std::vector<std::string> sources;
  };
  // The other reading is nonzero in both rows, so it is the reading belonging to the zone's type
  // that holds the update back.
  const std::vector<Case> table = {
      {"thermostat at 0 with a humidity",
       TYPE_TEMP,
       0,
       40,
       {temperatureSource("temp"), temperatureSource("temp0"), kModeSource}},
      {"humidity control at 0 with a temperature",
       TYPE_HUMID,
       70,
       0,
       {humiditySource("humid"), temperatureSource("temp0"), kModeSource}},
  };
  for (size_t i = 0; i < table.size(); i++) {
    devtype& zone = usable(static_cast<int>(i), table[i].type, 0);
    zone.temp = table[i].temp;
    zone.humid = table[i].humid;
    sensors(zone, {RS_RT}, 1);
    zone.modestate = MS_HEAT;
  }
  const std::string log = minute();
  EXPECT_EQ(log.find("rrd update"), std::string::npos) << log;
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].what);
    rrdtest::Layout layout = rrdtest::readLayout(dir.file(static_cast<int>(i)));
    ASSERT_TRUE(layout.read) << layout.problem;
    EXPECT_EQ(layout.sources, table[i].sources);
    // A file that has had no update reports U, unknown, for each source.
    EXPECT_EQ(rrdtest::lastUpdate(dir.file(static_cast<int>(i))).values,
              (std::vector<std::string>{"U", "U", "U"}));
  }

  // The first reading is recorded the minute after it came.
  devices[0].temp = 5 + 100;
  // The sensor value and the heating state are still those set before the first run, hence 60 and
  // 1 after the new reading.
  devices[1].humid = 33;
  const std::string next = minute();
  EXPECT_EQ(tracedValues(next, 0), "105:60:1");
  EXPECT_EQ(tracedValues(next, 1), "33:60:1");
}

TEST_F(History, AFileThatDoesNotFitItsZoneFailsEachUpdateAndTheOthersGoOn) {
  // Zone 1 made its file with one sensor, then reports two; zone 2 keeps to
  // its sensor; zone 3's file was made before by someone else, for three
  // values, which is what the zone writes, with one short archive.
  sensors(usable(0, TYPE_TEMP, 70), {RS_RT}, 1);
  sensors(usable(1, TYPE_TEMP, 72), {RS_RH}, 1);
  // The step of 300 and the single archive differ from what the handler creates, so a file made
  // anew would be noticed below.
  rrdtest::Run made =
      rrdtest::rrdtool({"create", dir.file(2), "-s", "300", "DS:a:GAUGE:600:U:U",
                        "DS:b:GAUGE:600:U:U", "DS:c:GAUGE:600:U:U", "RRA:LAST:0.5:1:10"});
  ASSERT_EQ(made.status, 0) << made.output;
  sensors(usable(2, TYPE_HUMID, 50), {RS_CH}, 1);
  const rrdtest::Layout before = rrdtest::readLayout(dir.file(2));
  ASSERT_TRUE(before.read) << before.problem;

  std::string log = minute();
  EXPECT_EQ(tracedValues(log, 0), "70:60:0");
  EXPECT_EQ(tracedValues(log, 2), "50:60:0");
  EXPECT_EQ(log.find("Cannot update RRD"), std::string::npos) << log;

  // The file has three sources while the zone now sends four values, and rrdtool rejects an update
  // with too many.
  sensors(devices[0], {RS_RT, RS_RH}, 2);
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("minute " + std::to_string(run));
    log = minute();
    EXPECT_EQ(tracedValues(log, 0), "70:60:61:0");  // still tried, every minute
    const std::string failure = "Cannot update RRD " + dir.file(0) + ": ";
    const size_t at = log.find(failure);
    ASSERT_NE(at, std::string::npos) << log;
    // A line that ended right after the colon and blank would fail here.
    EXPECT_GT(log.find('\n', at), at + failure.size()) << "no reason given: " << log;
    // A second message, for this zone or another, would be a failure too.
    EXPECT_EQ(log.find("Cannot update RRD", at + 1), std::string::npos) << log;
    EXPECT_EQ(tracedValues(log, 1), "72:60:0");
    EXPECT_EQ(tracedValues(log, 2), "50:60:0");
  }
  rrdtest::Layout kept = rrdtest::readLayout(dir.file(0));
  EXPECT_EQ(kept.sources, (std::vector<std::string>{temperatureSource("temp"),
                                                    temperatureSource("temp0"), kModeSource}));
  // These are the values of the first minute; the rejected updates left nothing behind.
  EXPECT_EQ(rrdtest::lastUpdate(dir.file(0)).values, (std::vector<std::string>{"70", "60", "0"}));

  // The file made elsewhere is used as it is and never altered.
  rrdtest::Layout after = rrdtest::readLayout(dir.file(2));
  EXPECT_EQ(after.step, 300);
  EXPECT_EQ(after.sources, before.sources);
  EXPECT_EQ(after.archives, before.archives);
  EXPECT_EQ(rrdtest::lastUpdate(dir.file(2)).values, (std::vector<std::string>{"50", "60", "0"}));
}

TEST_F(History, AZoneKeepsTheFileNameItWasFirstRecordedUnder) {
  usable(0, TYPE_TEMP, 70);
  minute();
  TempDir other;
  // Zone 0 already holds its full file name from the first run, while zone 1 has none yet and gets
  // one built from the new directory.
  useDirectory(other.path());
  usable(1, TYPE_HUMID, 45);
  const std::string log = minute();
  EXPECT_NE(log.find("rrd update " + dir.file(0) + " "), std::string::npos) << log;
  EXPECT_NE(log.find("rrd update " + other.file(1) + " "), std::string::npos) << log;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"0.rrd"});
  EXPECT_EQ(other.entries(), std::vector<std::string>{"1.rrd"});
}

TEST_F(History, WithoutDebugNothingIsTracedButTheUpdateIsMade) {
  debug = 0;
  usable(0, TYPE_TEMP, 68).modestate = MS_COOL;
  // The whole of standard error is compared, so any other message would fail this as well.
  EXPECT_EQ(minute(), "");
  EXPECT_EQ(rrdtest::lastUpdate(dir.file(0)).values, (std::vector<std::string>{"68", "-1"}));
}

using HistoryDeathTest = History;

// The suite name ends in DeathTest so that googletest runs it ahead of the other suites.
TEST_F(HistoryDeathTest, AFileThatCannotBeMadeEndsTheProcess) {
  // A regular file stands where a directory is needed, so creation fails even for root, whom
  // permissions would not stop.
  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "a regular file\n";
  useDirectory(plain + "/zones");
  usable(3, TYPE_TEMP, 70);
  gw_advance_clock(60);
  // The handler runs in a child process, whose exit code and standard error are matched, so
  // minute() with its own capture is not used. The pattern asks for at least one character of
  // reason after the colon.
  EXPECT_EXIT(rrdHandler(0, nullptr), ::testing::ExitedWithCode(1),
              "Cannot create RRD " + plain + "/zones/3.rrd: [^\n]+\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
}

}  // namespace
