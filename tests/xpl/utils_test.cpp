// Diagnostics, comparisons, conversions and common options of xPL-utils.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

// Under AddressSanitizer a refused allocation must come back as NULL, as it
// does from the system, so the library's own handling can be seen.
extern "C" const char* __asan_default_options() {
  // The sanitizer runtime looks this function up by name at startup. Without the option it would
  // abort on the huge requests in the Memory test before the library could print its own error
  // line.
  return "allocator_may_return_null=1";
}

namespace {

struct CompareCase {
  const char* a;
  const char* b;
  int expected;
};

// A shorter text sorts first whatever its letters, so "b" comes before "aa"; only equal lengths
// are compared byte by byte. '[' and '{' lie 32 apart, as the two cases of a letter do, yet must
// not be folded together. Bytes above 0x7F rank as negative values, which puts "\xe9" before "E"
// and "\x80" before "\x01".
TEST(CompareIgnoreCase, LengthFirstThenFoldedBytes) {
  const CompareCase cases[] = {
      {"Config", "CONFIG", 0}, {"abd", "ABC", 1},  {"b", "aa", -1},      {"", "", 0},
      {"aa", "b", 1},          {"abc", "abd", -1}, {"zz", "ZZ", 0},      {"a[", "A{", -1},
      {"\xe9", "\xc9", 1},     {"\xe9", "E", -1},  {"\x80", "\x01", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xPL_strcmpIgnoreCase(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

// Only the first max characters count, so "CONFIG" equals "config.list" over 6. A text that ends
// within the limit sorts before a longer one, and two that end together are equal even if the
// limit is larger. A limit of zero or less compares nothing and gives 0.
TEST(CompareIgnoreCase, BoundedForm) {
  const struct {
    const char* a;
    const char* b;
    int max;
    int expected;
  } cases[] = {
      {"CONFIG", "config.list", 6, 0},
      {"con", "config", 6, -1},
      {"abc", "xyz", 0, 0},
      {"abc", "xyz", -2, 0},
      {"S", "SN1 T=70", 1, 0},
      {"abc", "ABC", 10, 0},
      {"ab", "abc", 3, -1},
      {"T", "H", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xPL_strncmpIgnoreCase(c.a, c.b, c.max), c.expected)
        << c.a << " vs " << c.b << " over " << c.max;
  }
}

// Works in place. '{' directly follows 'z' in ASCII, so it catches a range check that is one too
// wide.
TEST(Upcase, FoldsOnlyAsciiLetters) {
  char text[] = "abz-AZ{\xe9}09";
  xPL_Upcase(text);
  EXPECT_STREQ(text, "ABZ-AZ{\xe9}09");
}

TEST(Hex, IntToHexAndSharedBuffer) {
  EXPECT_STREQ(xPL_intToHex(10), "0A");
  EXPECT_STREQ(xPL_intToHex(255), "FF");
  EXPECT_STREQ(xPL_intToHex(0), "00");
  EXPECT_STREQ(xPL_intToHex(0x1AB), "AB");  // only the low two digits
  EXPECT_STREQ(xPL_intToHex(-1), "0*");
  // Both conversions write to one shared buffer, so a result lasts only until the next call of
  // either. The pointer that read "AB" reads "-42" after the second call; a caller who needs both
  // must copy the first.
  String shared = xPL_intToHex(171);
  xPL_intToStr(-42);
  EXPECT_STREQ(shared, "-42");
}

// Reads exactly two upper-case digits and ignores what follows, so "3A" and "3A7" both give 3 * 16
// + 10 = 58. On failure the output keeps its old value, here the -1 set before each call.
TEST(Hex, HexToInt) {
  const struct {
    const char* text;
    Bool ok;
    int value;
  } cases[] = {{"3A", TRUE, 58},  {"3a", FALSE, -1}, {"3A7", TRUE, 58}, {"G0", FALSE, -1},
               {"0G", FALSE, -1}, {"FF", TRUE, 255}, {"0", FALSE, -1},  {"", FALSE, -1}};
  for (const auto& c : cases) {
    int value = -1;
    EXPECT_EQ(xPL_hexToInt(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// The whole text must be used up: a trailing blank or letter is refused, though a leading blank or
// sign is accepted. Empty text succeeds with 0. Values outside the range of int fail, and a
// failure leaves the 99 in place.
TEST(Decimal, StrToInt) {
  const struct {
    const char* text;
    Bool ok;
    int value;
  } cases[] = {{"12", TRUE, 12},
               {"12x", FALSE, 99},
               {"12 ", FALSE, 99},
               {"", TRUE, 0},
               {" -7", TRUE, -7},
               {"+5", TRUE, 5},
               {"2147483647", TRUE, 2147483647},
               {"2147483648", FALSE, 99},
               {"-2147483649", FALSE, 99},
               {"99999999999999999999", FALSE, 99}};
  for (const auto& c : cases) {
    int value = 99;
    EXPECT_EQ(xPL_strToInt(c.text, &value), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(value, c.value) << "[" << c.text << "]";
  }
  // Written as a subtraction because 2147483648 does not fit an int, so the negated literal would
  // have a wider type.
  EXPECT_STREQ(xPL_intToStr(-2147483647 - 1), "-2147483648");
}

TEST(Diagnostics, DebugOnlyWhenEnabledErrorAlways) {
  StderrCapture capture;
  xPL_Debug("hidden %d", 1);
  xPL_Error("shown %s", "always");
  xPL_setDebugging(TRUE);
  EXPECT_TRUE(xPL_isDebugging());
  xPL_Debug("now %d", 2);
  auto lines = capture.lines();
  // The first xPL_Debug call, made before debugging was switched on, must leave no line.
  ASSERT_EQ(lines.size(), 2u);
  std::regex stamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp));
  // The stamp takes 18 characters: eight for the date, a blank, eight for the time and another
  // blank.
  EXPECT_EQ(lines[0].substr(18), "ERROR: shown always");
  EXPECT_EQ(lines[1].substr(18), "xPL_DEBUG: now 2");
}

// The arguments of a disabled xPL_Debug call are skipped altogether, so no needed side effect may
// be placed in them.
TEST(Diagnostics, DisabledDebugDoesNotEvaluateArguments) {
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  xPL_Debug("%d", touch());
  EXPECT_EQ(evaluated, 0);
}

TEST(Diagnostics, OverlongLineIsCutKeepingItsLineFeed) {
  StderrCapture capture;
  std::string huge(2000, 'x');
  xPL_Error("%s", huge.c_str());
  xPL_Error("next");
  std::string text = capture.text();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Of the 510 characters, 18 are the stamp and 7 "ERROR: ", which leaves room for 485 of the 2000
  // x's. If the cut lost the line feed, "next" would run on in the same line.
  EXPECT_EQ(lines[0].size(), 510u);  // 512-byte buffer: text, line feed and NUL
  EXPECT_EQ(lines[0].substr(18, 7), "ERROR: ");
  EXPECT_EQ(lines[1].substr(18), "ERROR: next");
}

// The line feed is added without looking at the format, so a format that already ends in one
// produces two.
TEST(Diagnostics, FormatEndingInLineFeedGivesEmptyLine) {
  StderrCapture capture;
  xPL_Error("CONFIG:: tail\n");
  EXPECT_EQ(capture.text().substr(18), "ERROR: CONFIG:: tail\n\n");
}

TEST(Memory, RefusedAllocationEndsTheProcessWithAnErrorLine) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
  // matches the pattern against the child's stderr. 2 to the power 60 bytes is more than the
  // allocator can supply.
  EXPECT_EXIT(checkedRealloc(nullptr, static_cast<size_t>(1) << 60), ::testing::ExitedWithCode(1),
              "ERROR: Out of memory -- unable to obtain [0-9]+ bytes, exiting");
  EXPECT_EXIT(checkedCalloc(static_cast<size_t>(1) << 60), ::testing::ExitedWithCode(1),
              "Out of memory");
}

// Runs xPL_parseCommonArgs over a copy of args and returns what stays.
std::vector<std::string> parseArgs(std::vector<std::string> args) {
  // These pointers refer to the strings in args, so args must outlive the call. The result is
  // built as new strings from the first argc entries, after the library has taken out its own
  // options and lowered the count.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  EXPECT_TRUE(xPL_parseCommonArgs(&argc, argv.data(), FALSE));
  return {argv.begin(), argv.begin() + argc};
}

TEST(CommonArgs, XplDebugIsRemovedAndAnnounced) {
  StderrCapture capture;
  auto rest = parseArgs({"prog", "-xpldebug", "-d"});
  EXPECT_EQ(rest, (std::vector<std::string>{"prog", "-d"}));
  EXPECT_TRUE(xPL_isDebugging());
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"xPL_DEBUG: xPL library debugging enabled"});
}

// The option and its value both leave the list, while "-d" and "x" stay in order for the program's
// own parsing.
TEST(CommonArgs, InterfaceTakesItsValue) {
  auto rest = parseArgs({"prog", "-interface", "eth1", "-d", "x"});
  EXPECT_EQ(rest, (std::vector<std::string>{"prog", "-d", "x"}));
  EXPECT_STREQ(xPL_getBroadcastInterface(), "eth1");
}

// Options match only as a whole and in exact case. A final "-interface" with no value after it is
// still removed, but sets neither the interface name nor another connection type.
TEST(CommonArgs, LookalikesStayAndTrailingInterfaceIsDropped) {
  auto rest = parseArgs({"prog", "-XPLDEBUG", "-interface=eth1", "-interface"});
  EXPECT_EQ(rest, (std::vector<std::string>{"prog", "-XPLDEBUG", "-interface=eth1"}));
  EXPECT_FALSE(xPL_isDebugging());
  EXPECT_STREQ(xPL_getBroadcastInterface(), "");
  EXPECT_EQ(xPL_getParsedConnectionType(), xcViaHub);
}

// Calls the parser directly because parseArgs passes FALSE as its last argument. TRUE suppresses
// only the announcement; the option is still removed and debugging still goes on.
TEST(CommonArgs, SilentSwitchesDebuggingOnWithoutLine) {
  StderrCapture capture;
  std::vector<std::string> args = {"prog", "-xpldebug"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int argc = 2;
  xPL_parseCommonArgs(&argc, argv.data(), TRUE);
  EXPECT_EQ(argc, 1);
  EXPECT_TRUE(xPL_isDebugging());
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
