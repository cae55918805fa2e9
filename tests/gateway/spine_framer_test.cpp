// The reader and framer of the thermostat link, called directly: bytes go
// into a pipe that plays the link, aaread takes them as the event loop
// would, and the "-d" traces show which lines reached the decoder and how
// the buffer was dumped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gateway.h"
#include "stderr_capture.h"
#include "xPL-internal.h"

namespace {

// The lines of "<< \"...\"" traces in a log, in order (a line may hold a
// line feed of its own).
std::vector<std::string> decodedLines(const std::string& log) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = log.find("<< \"", at)) != std::string::npos;) {
    if (at > 0 && log[at - 1] != '\n') {
      at++;
      continue;
    }
    const size_t start = at + 4;
    const size_t end = log.find("\"\n", start);
    if (end == std::string::npos) break;
    out.push_back(log.substr(start, end - start));
    at = end;
  }
  return out;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) n++;
  return n;
}

// A pipe in place of the link, registered as the link is.
class Framer : public ::testing::Test {
 protected:
  void SetUp() override {
    // No link type: an ended link is not opened again.
    free(conntype);
    conntype = nullptr;
    aaresetbuffer();
    debug = 1;
    ASSERT_TRUE(openLink());
  }
  void TearDown() override {
    if (aafd >= 0) {
      xPL_removeIODevice(aafd);
      close(aafd);
      aafd = -1;
    }
    if (writeEnd_ >= 0) close(writeEnd_);
    debug = 0;
    deviceready = 0;
    aaflushwriteq();
    aaresetbuffer();
  }

  bool openLink() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    aafd = ends[0];
    writeEnd_ = ends[1];
    deviceready = 1;
    return xPL_addIODevice(aaread, 0, aafd, TRUE, FALSE, TRUE);
  }

  // Sends the bytes, then reads as the event loop would while there is
  // something to read.
  void deliver(const std::string& bytes) {
    ASSERT_EQ(write(writeEnd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (pollfd ready{aafd, POLLIN, 0}; aafd >= 0 && poll(&ready, 1, 0) == 1; ready.revents = 0) {
      aaread(aafd, ready.revents, 0);
    }
  }

  int writeEnd_ = -1;
};

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;  // handed to the decoder, in order
  std::string kept;                // the unfinished line left in the buffer
};

void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class Framing : public Framer, public ::testing::WithParamInterface<FramingCase> {};

using namespace std::string_literals;

TEST_P(Framing, CutsLinesAtCarriageReturnsOnly) {
  StderrCapture log;
  for (const auto& bytes : GetParam().reads) deliver(bytes);
  deliver("\r");  // ends whatever is kept
  std::vector<std::string> expected = GetParam().lines;
  if (!GetParam().kept.empty()) expected.push_back(GetParam().kept);
  EXPECT_EQ(decodedLines(log.text()), expected) << log.text();
  EXPECT_GE(aafd, 0) << "the link stays open";
  EXPECT_EQ(deviceready, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"OneLine", {"SN1 T=72\r"}, {"SN1 T=72"}, ""},
        FramingCase{"SplitRead", {"SN1 T=72\rSN2 T", "=70\r"}, {"SN1 T=72", "SN2 T=70"}, ""},
        FramingCase{"UnfinishedLineKept", {"SN1 T=72\rSN2 T"}, {"SN1 T=72"}, "SN2 T"},
        FramingCase{"SplitAtTheCarriageReturn",
                    {"SN1 T=72", "\r", "\rSN2 T=70\r"},
                    {"SN1 T=72", "SN2 T=70"},
                    ""},
        FramingCase{"RunsOfCarriageReturns", {"\r\r\rSN1 T=72\r\r"}, {"SN1 T=72"}, ""},
        FramingCase{"OnlyCarriageReturns", {"\r\r\r\r"}, {}, ""},
        FramingCase{"LineFeedsKept", {"SN1 T=72\n\rSN2 T=70\r"}, {"SN1 T=72\n", "SN2 T=70"}, ""},
        FramingCase{"LeadingLineFeedKept", {"\nSN1 T=72\r"}, {"\nSN1 T=72"}, ""},
        FramingCase{"NulBytesDropped", {"\0SN1\0 T=72\0\0\r"s}, {"SN1 T=72"}, ""},
        FramingCase{"NulNoLongerHidesTheCarriageReturn",
                    {"SN1 T=72\0\rSN2 T=70\r"s},
                    {"SN1 T=72", "SN2 T=70"},
                    ""},
        FramingCase{"OnlyNulBytes", {"\0\0\0"s, "SN3 T=65\r"}, {"SN3 T=65"}, ""},
        // the first read takes 255 bytes, none a carriage return: thrown
        // away; the rest of the run is a line of its own
        FramingCase{"FullBufferWithoutCarriageReturn",
                    {std::string(300, 'A') + "\rSN1 T=72\r"},
                    {std::string(45, 'A'), "SN1 T=72"},
                    ""},
        FramingCase{"BufferFilledOverSeveralReads",
                    {std::string(200, 'B'), std::string(55, 'C'), "\rSN1 T=72\r"},
                    {"SN1 T=72"},
                    ""},
        FramingCase{"AlmostFullBufferKept",
                    {"SN1 T=" + std::string(248, '7'), "\r"},
                    {"SN1 T=" + std::string(248, '7')},
                    ""}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST_F(Framer, TwoHundredFiftyFiveBytesWithoutCarriageReturnAreDiscardedAndReadingGoesOn) {
  StderrCapture log;
  deliver(std::string(255, 'x'));
  EXPECT_EQ(count(log.text(), "aaread: 255 bytes without a carriage return discarded\n"), 1u)
      << log.text();
  EXPECT_GE(aafd, 0);
  deliver("SN2 T=70\r");
  EXPECT_EQ(decodedLines(log.text()), std::vector<std::string>{"SN2 T=70"});
  EXPECT_EQ(ioDeviceCount(), 1) << "still registered";
}

TEST_F(Framer, EndOfStreamClosesTheLinkAndTheUnfinishedLineWaitsForTheNextOne) {
  StderrCapture log;
  const int devices = ioDeviceCount();
  deliver("SN1 T=72\rSN4 T");
  close(writeEnd_);
  writeEnd_ = -1;
  const int oldLink = aafd;
  aaread(oldLink, POLLIN, 0);
  EXPECT_EQ(aafd, -1);
  EXPECT_EQ(deviceready, 0);
  EXPECT_EQ(ioDeviceCount(), devices - 1);
  EXPECT_EQ(fcntl(oldLink, F_GETFD), -1) << "closed";

  ASSERT_TRUE(openLink());
  deliver("=66\r");
  EXPECT_EQ(decodedLines(log.text()), (std::vector<std::string>{"SN1 T=72", "SN4 T=66"}));
}

struct DumpCase {
  const char* name;
  std::string input;
  std::string trace;  // everything process writes with "-d"
  int consumed;
};

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; i++) text += piece;
  return text;
}

void PrintTo(const DumpCase& c, std::ostream* os) {
  *os << c.name;
}

class Dump : public ::testing::TestWithParam<DumpCase> {
 protected:
  void SetUp() override { debug = 1; }
  void TearDown() override { debug = 0; }
};

TEST_P(Dump, ShowsEveryByteThenTheLinesAndTheConsumedCount) {
  std::string buffer = GetParam().input;
  StderrCapture log;
  const int consumed = process(buffer.data(), static_cast<int>(buffer.size()));
  EXPECT_EQ(consumed, GetParam().consumed);
  // The decoder may trace what it made of a line; the framer's own lines are
  // those of the dump, the "<<" lines and the count.
  std::string framer;
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("process", 0) == 0 || line.rfind("<< ", 0) == 0) framer += line + "\n";
  }
  EXPECT_EQ(framer, GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dump,
    ::testing::Values(
        DumpCase{"CarriageReturn", "SN1 T=72\r",
                 "process: cnt=9 buffer=\"SN1 T=72$0d\"\n<< \"SN1 T=72\"\nprocess return: 9\n", 9},
        DumpCase{"UnfinishedLine", "SN1 T=72\rSN2",
                 "process: cnt=12 buffer=\"SN1 T=72$0dSN2\"\n<< \"SN1 T=72\"\n"
                 "process return: 9\n",
                 9},
        DumpCase{"NoCarriageReturn", "SN1 T",
                 "process: cnt=5 buffer=\"SN1 T\"\nprocess return: 0\n", 0},
        DumpCase{"RunOfCarriageReturns", "\r\r\r",
                 "process: cnt=3 buffer=\"$0d$0d$0d\"\nprocess return: 3\n", 3},
        DumpCase{"ControlCharacters", "\x01\t\n\x1f \x7e",
                 "process: cnt=6 buffer=\"$01$09$0a$1f ~\"\nprocess return: 0\n", 0},
        DumpCase{"DeleteByte", "A\x7f", "process: cnt=2 buffer=\"A$7f\"\nprocess return: 0\n", 0},
        DumpCase{"HighBytes", "\x80\xff",
                 "process: cnt=2 buffer=\"$ffffff80$ffffffff\"\nprocess return: 0\n", 0},
        DumpCase{"Empty", "", "process: cnt=0 buffer=\"\"\nprocess return: 0\n", 0},
        // A full buffer of high bytes makes a dump longer than its own room.
        DumpCase{"FullBufferOfHighBytes", std::string(255, '\x80'),
                 "process: cnt=255 buffer=\"" + repeated("$ffffff80", 255) +
                     "\"\nprocess return: 0\n",
                 0}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

TEST(FramerQuiet, WithoutDashDNothingIsWrittenAndTheLineStillReachesTheDecoder) {
  debug = 0;
  devices[6] = devtype{};
  std::string buffer = "SN7 T=66\r";
  StderrCapture log;
  EXPECT_EQ(process(buffer.data(), static_cast<int>(buffer.size())), 9);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(devices[6].present, 1);
  EXPECT_EQ(devices[6].temp, 66);
}

}  // namespace
