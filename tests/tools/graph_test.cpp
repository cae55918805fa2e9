// The razizeded-ive-graph tool, run for real on zone history files made with
// the rrdtool command in the daemon's layout and filled with a few hours of
// readings: the pictures it draws, the periods it leaves out for want of
// readings, the index page, and how it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

// RAZ_BINARY_DIR must expand to a string literal, because it is joined to the path by literal
// concatenation.
const std::string kTool = RAZ_BINARY_DIR "/tools/razizeded-ive-graph";
// The periods expected when a run has no -p option. Each name is also the suffix of a picture's
// file name, as in 0-day.png.
const std::vector<std::string> kPeriods = {"day", "week", "month", "year"};
// With the 60-second step set in createZone(), these hold 1440 one-minute rows (24 hours), 8928
// five-minute rows (44640 minutes, 31 days) and 26280 hourly rows (1095 days). The third field is
// the share of a row that may be unknown: an AVERAGE row needs at least half its minutes known, a
// MAX row a tenth.
const std::vector<std::string> kArchives = {"RRA:AVERAGE:0.5:1:1440",   "RRA:MAX:.9:1:1440",
                                            "RRA:AVERAGE:0.5:5:8928",   "RRA:MAX:.9:5:8928",
                                            "RRA:AVERAGE:0.5:60:26280", "RRA:MAX:.9:60:26280"};
// The order of the sources is the order of the values in each update, so the lambdas passed to
// fillZone() must follow it. A source goes unknown after 90 seconds without an update, which one
// reading a minute stays within. Values outside the last two numbers, such as a mode of 2, are
// stored as unknown.
const std::vector<std::string> kTempZone = {"DS:temp:GAUGE:90:0:120", "DS:temp0:GAUGE:90:0:120",
                                            "DS:humid1:GAUGE:90:0:100", "DS:mode:GAUGE:90:-1:1"};
const std::vector<std::string> kHumidZone = {"DS:humid:GAUGE:90:0:100", "DS:mode:GAUGE:90:-1:1"};
const std::vector<std::string> kBareZone = {"DS:temp:GAUGE:90:0:120", "DS:mode:GAUGE:90:-1:1"};

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  // mkdtemp() writes the final name over the X's, so the template has to be a writable array. With
  // a name, path_ is a subdirectory that the test sees, while base_ stays the directory to remove.
  explicit ScratchDir(const std::string& name = "") {
    char path[] = "/tmp/raz-graph-XXXXXX";
    base_ = mkdtemp(path) ? path : "";
    path_ = name.empty() ? base_ : base_ + "/" + name;
    if (!name.empty()) fs::create_directory(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. An empty
  // base_ means mkdtemp() failed and there is nothing to remove.
  ~ScratchDir() {
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Only builds the path; nothing is created.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Bare names, without descending into subdirectories. Comparing the whole set catches unexpected
  // files as well as missing ones.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename());
    return names;
  }

 private:
  std::string base_, path_;
};

struct Outcome {
  int status;
  std::string output;  // standard output and error together
};

Outcome run(std::vector<std::string> args) {
  ChildProcess child;
  child.spawn(std::move(args), true);
  // The output is collected after the wait, so it belongs to the finished run.
  int status = child.waitExit(60000);
  return {status, child.output()};
}

// A file that cannot be opened gives an empty string rather than an error, so a missing picture
// reads as an invalid PNG and a missing index fails its text searches.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A zone file made the way the daemon makes it, starting at `start`.
void createZone(const std::string& path, const std::vector<std::string>& sources, time_t start) {
  // rrdtool accepts only updates later than the -b time, which is why fillZone() starts at minute
  // 1 and not 0.
  std::vector<std::string> args = {RRDTOOL_BINARY,       "create", path, "-s", "60", "-b",
                                   std::to_string(start)};
  args.insert(args.end(), sources.begin(), sources.end());
  args.insert(args.end(), kArchives.begin(), kArchives.end());
  Outcome made = run(args);
  // A fatal assertion leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test too.
  ASSERT_EQ(made.status, 0) << RRDTOOL_BINARY << ": " << made.output;
}

// One update a minute after `start` for `minutes` minutes; `values` gives the
// value text of minute m (everything after the time stamp).
template <class Values>
void fillZone(const std::string& path, time_t start, int minutes, Values values) {
  // All readings go into a single update command, in rising time order as rrdtool requires.
  std::vector<std::string> args = {RRDTOOL_BINARY, "update", path};
  for (int m = 1; m <= minutes; ++m) {
    args.push_back(std::to_string(start + 60 * m) + ":" + values(m));
  }
  Outcome filled = run(args);
  ASSERT_EQ(filled.status, 0) << filled.output;
}

// Heating, idle, cooling, idle, in hour-long rounds.
int modeAt(int m) {
  // Minutes 0 to 19 of each hour give 1, 20 to 29 give 0, 30 to 49 give -1 and 50 to 59 give 0.
  // For example, m = 75 has phase 15 and gives 1.
  int phase = m % 60;
  return phase < 20 ? 1 : phase < 30 ? 0 : phase < 50 ? -1 : 0;
}

// The house of the tests: zone 1 a thermostat with a temperature and a
// humidity remote sensor, zone 2 a humidity control, zone 5 a thermostat
// whose file never got a reading. About four hours of history.
void makeHouse(const ScratchDir& dir) {
  // Rounded down to a whole minute so that the readings fall on the 60-second step boundaries. The
  // 210 readings end about 30 minutes before now.
  time_t start = time(nullptr) / 60 * 60 - 4 * 3600;
  int minutes = 210;
  // File numbers count from 0 and zone numbers from 1, so 4.rrd is zone 5. It is created here but
  // never filled.
  createZone(dir.file("0.rrd"), kTempZone, start);
  createZone(dir.file("1.rrd"), kHumidZone, start);
  createZone(dir.file("4.rrd"), kBareZone, start);
  fillZone(dir.file("0.rrd"), start, minutes, [](int m) {
    // Minute 30 gives 68 + 2, 65 + 1, 40 + 1 and mode -1, so its update ends in "70:66:41:-1".
    return std::to_string(68 + m / 15 % 6) + ":" + std::to_string(65 + m / 20 % 4) + ":" +
           std::to_string(40 + m / 25 % 7) + ":" + std::to_string(modeAt(m));
  });
  fillZone(dir.file("1.rrd"), start, minutes,
           [](int m) { return std::to_string(45 + m / 10 % 9) + ":" + std::to_string(modeAt(m)); });
}

struct Png {
  bool valid = false;
  uint32_t width = 0, height = 0;
};

// The caller must make sure that four bytes exist at `at`. The cast matters where char is signed:
// a byte of 0x80 or more would otherwise become negative and set all the higher bits. Bytes 00 00
// 03 20 give 800.
uint32_t bigEndian32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The PNG signature and the size from the IHDR chunk that must follow it.
Png readPng(const std::string& path) {
  std::string bytes = slurp(path);
  Png png;
  // The size test comes first because compare() throws when its position lies past the end. The
  // layout is 8 signature bytes, a 4-byte chunk length, "IHDR" at 12, the width at 16 and the
  // height at 20, so 24 bytes cover all that is read.
  png.valid = bytes.size() > 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
              bytes.compare(12, 4, "IHDR") == 0;
  if (png.valid) {
    png.width = bigEndian32(bytes, 16);
    png.height = bigEndian32(bytes, 20);
  }
  return png;
}

// The names for the default periods only: slots {0, 1} give eight, from 0-day.png to 1-year.png.
// Tests that expect other periods list their names themselves.
std::set<std::string> imagesOf(const std::vector<int>& slots) {
  std::set<std::string> names;
  for (int slot : slots) {
    for (const auto& p : kPeriods) names.insert(std::to_string(slot) + "-" + p + ".png");
  }
  return names;
}

// Every picture of the zones is a PNG larger than the plot area itself (axes
// and legend around it), and the index shows it at the size rrdtool gave.
void expectPictures(const ScratchDir& out, const std::vector<int>& slots) {
  std::string index = slurp(out.file("index.html"));
  for (const auto& name : imagesOf(slots)) {
    SCOPED_TRACE(name);
    Png png = readPng(out.file(name));
    // Ends the whole helper at the first bad picture, so later ones go unchecked; the calling test
    // carries on, already marked as failed.
    ASSERT_TRUE(png.valid);
    EXPECT_GT(png.width, 760u);
    EXPECT_GT(png.height, 220u);
    // The text stops after the height, leaving the attributes that follow it in the tag unchecked.
    std::string img = "<img src=\"" + name + "\" width=\"" + std::to_string(png.width) +
                      "\" height=\"" + std::to_string(png.height) + "\"";
    EXPECT_NE(index.find(img), std::string::npos) << index;
  }
}

TEST(GraphTool, DrawsFourPicturesPerZoneAndAnIndexOfThemAll) {
  ScratchDir rrd, out;
  ASSERT_NO_FATAL_FAILURE(makeHouse(rrd));
  Outcome r = run({kTool, rrd.path(), out.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");  // quiet, as from cron

  // Zone 5 has no readings, so nothing to draw.
  std::set<std::string> expected = imagesOf({0, 1});
  expected.insert("index.html");
  EXPECT_EQ(out.entries(), expected);  // nothing half-written left behind
  // With a separate output directory, the one holding the zone files must gain nothing.
  EXPECT_EQ(rrd.entries(), (std::set<std::string>{"0.rrd", "1.rrd", "4.rrd"}));
  expectPictures(out, {0, 1});

  std::string index = slurp(out.file("index.html"));
  // The zone 5 text runs through to the closing section tag, so it also proves that no picture
  // stands in that section.
  for (const char* text :
       {"<h2>Zone 1 <span class=\"kind\">temperature thermostat, 2 remote sensors (temperature, "
        "humidity)</span>",
        "<h2>Zone 2 <span class=\"kind\">humidity control</span>",
        "<h2>Zone 5 <span class=\"kind\">temperature thermostat</span></h2>\n"
        "<p class=\"note\">No readings recorded yet.</p>\n</section>",
        "<title>Thermostat history</title>"}) {
    EXPECT_NE(index.find(text), std::string::npos) << text << "\n" << index;
  }
  EXPECT_EQ(index.find("Zone 3"), std::string::npos);
}

TEST(GraphTool, WritesBesideTheFilesByDefaultWhateverTheDirectoryIsCalled) {
  // The space, colon and ampersand are deliberate: rrdtool graph definitions use the colon as a
  // separator, and HTML needs the ampersand escaped.
  ScratchDir rrd("zones: upstairs & attic");
  time_t start = time(nullptr) / 60 * 60 - 3 * 3600;
  ASSERT_NO_FATAL_FAILURE(createZone(rrd.file("2.rrd"), kBareZone, start));
  ASSERT_NO_FATAL_FAILURE(fillZone(rrd.file("2.rrd"), start, 150, [](int m) {
    return std::to_string(70 + m / 30) + ":" + std::to_string(modeAt(m));
  }));
  // The trailing slash must not upset the paths, and without a second directory the results land
  // beside 2.rrd.
  Outcome r = run({kTool, rrd.path() + "/"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  std::set<std::string> expected = imagesOf({2});
  expected.insert({"2.rrd", "index.html"});
  EXPECT_EQ(rrd.entries(), expected);
  expectPictures(rrd, {2});
  std::string index = slurp(rrd.file("index.html"));
  EXPECT_NE(index.find("<h2>Zone 3 "), std::string::npos);
  EXPECT_NE(index.find("<p class=\"note\">Last reading "), std::string::npos);
  EXPECT_NE(index.find("upstairs &amp; attic"), std::string::npos);
}

TEST(GraphTool, OtherPeriodsOnRequest) {
  ScratchDir rrd;
  // The 120 readings run up to the current minute, so the "hour" picture has data; a gap like the
  // one in makeHouse() would eat into it.
  const time_t start = time(nullptr) / 60 * 60 - 120 * 60;
  ASSERT_NO_FATAL_FAILURE(createZone(rrd.file("0.rrd"), kBareZone, start));
  ASSERT_NO_FATAL_FAILURE(fillZone(rrd.file("0.rrd"), start, 120, [](int m) {
    return std::to_string(70 + m / 30) + ":" + std::to_string(modeAt(m));
  }));
  Outcome r = run({kTool, "-p", "hour,day", rrd.path()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rrd.entries(),
            (std::set<std::string>{"0.rrd", "0-hour.png", "0-day.png", "index.html"}));
  // An empty list, an unknown period and an empty item between commas are each rejected with the
  // usage status, 2.
  for (const char* bad : {"", "fortnight", "hour,,day"}) {
    EXPECT_EQ(run({kTool, "-p", bad, rrd.path()}).status, 2) << bad;
  }
}

// A young history: twenty minutes in zone 1, two in zone 2. The pictures
// cover just those minutes; the periods whose archive has no row yet (the
// hourly one behind the month and the year; for two minutes the five-minute
// one behind the week too) are left out, a picture of them from an earlier
// run too, and the index names them.
TEST(GraphTool, DrawsOnlyTheStretchThatHoldsReadings) {
  ScratchDir rrd;
  const time_t start = time(nullptr) / 60 * 60 - 20 * 60;
  // `drawn` holds the periods that get a picture, and `left` the index's wording for the others,
  // in the order it lists them.
  struct Zone {
    int slot, minutes;
    std::vector<std::string> drawn;
    std::string left;
  };
  // Row boundaries follow the clock, so one may fall inside the readings. Even then the AVERAGE
  // row stays unknown: at most 20 of 60 minutes are known for the hourly row of slot 0, and at
  // most 2 of 5 for the five-minute row of slot 1, both under the half that the archives demand.
  const std::vector<Zone> zones = {
      {0, 20, {"day", "week"}, "last 31 days, last 12 months"},
      {1, 2, {"day"}, "last 7 days, last 31 days, last 12 months"}};
  std::set<std::string> expected = {"index.html"};
  for (const Zone& z : zones) {
    const std::string file = rrd.file(std::to_string(z.slot) + ".rrd");
    ASSERT_NO_FATAL_FAILURE(createZone(file, kBareZone, start));
    ASSERT_NO_FATAL_FAILURE(fillZone(file, start, z.minutes, [](int m) {
      return std::to_string(68 + m % 4) + ":" + std::to_string(modeAt(m));
    }));
    expected.insert(std::to_string(z.slot) + ".rrd");
    for (const auto& p : z.drawn) expected.insert(std::to_string(z.slot) + "-" + p + ".png");
  }
  // Not in `expected`, so the comparison after the run passes only if the tool deletes it.
  std::ofstream(rrd.file("0-year.png")) << "a picture of an earlier run\n";
  Outcome r = run({kTool, rrd.path()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(rrd.entries(), expected);

  std::string index = slurp(rrd.file("index.html"));
  char since[32];
  // Both zones start at the same moment, so one local-time string serves for both alt texts.
  strftime(since, sizeof since, "since %Y-%m-%d %H:%M", localtime(&start));
  for (const Zone& z : zones) {
    SCOPED_TRACE("slot " + std::to_string(z.slot));
    const std::string zone = "Zone " + std::to_string(z.slot + 1);
    for (const auto& p : z.drawn) {
      const std::string name = std::to_string(z.slot) + "-" + p + ".png";
      EXPECT_TRUE(readPng(rrd.file(name)).valid) << name;
      EXPECT_NE(index.find("<img src=\"" + name + "\" width=\""), std::string::npos) << index;
    }
    EXPECT_NE(index.find("alt=\"" + zone + ", " + since + "\""), std::string::npos) << index;
    EXPECT_NE(index.find("Not drawn for want of readings: " + z.left + ".</p>"), std::string::npos)
        << index;
  }
  // The day is drawn for both zones, but with so short a history it must be labelled by its start
  // and not as a full day.
  EXPECT_EQ(index.find("last 24 hours"), std::string::npos) << index;
}

TEST(GraphTool, ADirectoryWithoutZoneFilesGetsAnIndexSayingSo) {
  ScratchDir rrd;
  std::ofstream(rrd.file("notes.txt")) << "not a zone\n";
  std::ofstream(rrd.file("07.rrd")) << "not a name the daemon writes\n";
  Outcome r = run({kTool, rrd.path()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  // Both stray files must survive, and 07.rrd must not be taken for slot 7.
  EXPECT_EQ(rrd.entries(), (std::set<std::string>{"07.rrd", "index.html", "notes.txt"}));
  std::string index = slurp(rrd.file("index.html"));
  EXPECT_NE(index.find("No zone history files"), std::string::npos) << index;
  EXPECT_EQ(index.find("<img"), std::string::npos);
}

TEST(GraphTool, TitleHeadsThePageSafely) {
  ScratchDir rrd;
  Outcome r = run({kTool, "-t", "Tom & Jerry's <house>", rrd.path()});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string index = slurp(rrd.file("index.html"));
  EXPECT_NE(index.find("<title>Tom &amp; Jerry's &lt;house&gt;</title>"), std::string::npos);
  EXPECT_NE(index.find("<h1>Tom &amp; Jerry's &lt;house&gt;</h1>"), std::string::npos);
  // Searches the whole page, so an unescaped title anywhere fails, not just in the two places
  // above.
  EXPECT_EQ(index.find("<house>"), std::string::npos);
}

TEST(GraphTool, BadArgumentsGetTheUsage) {
  ScratchDir rrd;
  // The first element spells out its type so that the loop can deduce the list's element type. The
  // cases are no directory, an empty name, one directory too many, an unknown option and an option
  // without its value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {""},
                                               {rrd.path(), rrd.path(), rrd.path()},
                                               {"-x", rrd.path()},
                                               {"-t"}}) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 2);
    // rfind() with position 0 can match only at the start, so this checks that the output begins
    // with the usage line.
    EXPECT_EQ(
        r.output.rfind("usage: razizeded-ive-graph [-t TITLE] [-p PERIODS] RRDDIR [OUTDIR]\n", 0),
        0u)
        << r.output;
  }
  EXPECT_EQ(rrd.entries(), std::set<std::string>{});
}

TEST(GraphTool, UnusableDirectoriesFailWithAMessage) {
  ScratchDir rrd;
  std::ofstream(rrd.file("plain")) << "a regular file\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The last case puts the output directory below a regular file, which cannot be created whatever
  // the user's permissions, so it fails for root as well.
  for (const Case& c : {Case{{rrd.file("missing")}, rrd.file("missing") + ": not a readable"},
                        Case{{rrd.file("plain")}, rrd.file("plain") + ": not a readable"},
                        Case{{rrd.path(), rrd.file("plain/out")}, "plain/out: not a writable"}}) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.rfind("razizeded-ive-graph: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // The missing directory must not have been created by the attempt to read it.
  EXPECT_EQ(rrd.entries(), std::set<std::string>{"plain"});
}

TEST(GraphTool, AnUnreadableZoneFileFailsTheRunButNotTheOtherZones) {
  ScratchDir rrd;
  time_t start = time(nullptr) / 60 * 60 - 3 * 3600;
  ASSERT_NO_FATAL_FAILURE(createZone(rrd.file("0.rrd"), kBareZone, start));
  ASSERT_NO_FATAL_FAILURE(fillZone(rrd.file("0.rrd"), start, 170, [](int m) {
    return std::to_string(70 + m / 30) + ":" + std::to_string(modeAt(m));
  }));
  // Has a valid zone file name, so the tool has to try it, but contents that rrdtool cannot read.
  std::ofstream(rrd.file("1.rrd")) << "not a round-robin file\n";
  Outcome r = run({kTool, rrd.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("razizeded-ive-graph: " + rrd.file("1.rrd") + ": "), std::string::npos)
      << r.output;
  expectPictures(rrd, {0});
  // Holds whether 1-day.png is absent or merely not a PNG, since readPng() reports both as
  // invalid.
  EXPECT_EQ(readPng(rrd.file("1-day.png")).valid, false);
  std::string index = slurp(rrd.file("index.html"));
  // The heading closes right after the number, without the "kind" text that readable zones carry.
  EXPECT_NE(index.find("<h2>Zone 2</h2>\n<p class=\"note\">1.rrd could not be read.</p>"),
            std::string::npos)
      << index;
}

}  // namespace
