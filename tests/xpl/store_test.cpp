// Record pools and the string store: reuse by exact text length, LARGE
// strings, last-in first-out records, and the store's debug lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "xPL.h"

namespace {

// Formats an address with the same %p conversion the expected debug lines need, so they can be
// compared as plain text.
std::string ptr(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// A released block serves only requests for exactly its own length: the block of "abcde" is passed
// over for 4 and 6 and handed out again for 5. The reused block comes back as an empty string,
// although it still held "abcde" when it was released.
TEST(StringStore, ReusesBlocksByExactTextLength) {
  String five = xPL_StrDup("abcde");
  xPL_FreeStr(five);
  String four = xPL_StrAlloc(4);
  String six = xPL_StrAlloc(6);
  EXPECT_NE(four, five);
  EXPECT_NE(six, five);
  String again = xPL_StrAlloc(5);
  EXPECT_EQ(again, five);
  EXPECT_EQ(again[0], '\0');
  for (String s : {four, six, again}) xPL_FreeStr(s);
}

// Release measures the text in the block, not the length once asked for. The block taken for 20
// characters holds "config", so it lands in class 6 and the next request for 6 gets it.
TEST(StringStore, BlockIsFiledUnderTheTextItHolds) {
  String block = xPL_StrAlloc(20);
  strcpy(block, "config");
  xPL_FreeStr(block);
  EXPECT_EQ(xPL_StrAlloc(6), block);
  // Reuse emptied the text, so this release files the block under 0, not 6. The block released
  // after it is the one StrAlloc(0) returns, which shows that a class hands out its latest release
  // first.
  xPL_FreeStr(block);
  String empty = xPL_StrAlloc(3);
  xPL_FreeStr(empty);  // holds "", filed under 0
  EXPECT_EQ(xPL_StrAlloc(0), empty);
}

TEST(StringStore, NullAndNegative) {
  EXPECT_EQ(xPL_StrAlloc(-1), nullptr);
  EXPECT_EQ(xPL_StrDup(nullptr), nullptr);
  EXPECT_EQ(xPL_StrNDup(nullptr, 4), nullptr);
  xPL_FreeStr(nullptr);
}

// The limit counts characters of text: 6 keeps "hello " with its trailing space, while 50 stops at
// the 11 characters there are. The debug line quotes the whole source, not the copy, beside the
// number of bytes copied.
TEST(StringStore, StrNDupCopiesAtMostTheLimit) {
  xPL_setDebugging(TRUE);
  StderrCapture capture;
  String cut = xPL_StrNDup("hello world", 6);
  String whole = xPL_StrNDup("hello world", 50);
  EXPECT_STREQ(cut, "hello ");
  EXPECT_STREQ(whole, "hello world");
  EXPECT_TRUE(capture.contains("STORE:: Duped string [hello world] (6 bytes copied, 6 bytes max)"));
  EXPECT_TRUE(
      capture.contains("STORE:: Duped string [hello world] (11 bytes copied, 50 bytes max)"));
  xPL_FreeStr(cut);
  xPL_FreeStr(whole);
}

// Walks length 7 through the states of a class: absent, created by a release, holding one block,
// and existing but empty. Each state has its own wording in the log, so the order of these calls
// decides which lines appear.
TEST(StringStore, DebugLinesForClassesAndLargeStrings) {
  xPL_setDebugging(TRUE);
  StderrCapture capture;
  String a = xPL_StrAlloc(7);          // class never seen
  xPL_FreeStr(xPL_StrDup("1234567"));  // creates the class
  String b = xPL_StrAlloc(7);          // reuses
  String c = xPL_StrAlloc(7);          // class exists but is empty
  // Both blocks need seven characters of text before release; left empty they would be filed under
  // 0 and the CNT lines for length 7 would not appear.
  strcpy(a, "abcdefg");
  strcpy(c, "hijklmn");
  xPL_FreeStr(a);  // first release into an existing class: CNT=0
  xPL_FreeStr(c);  // CNT=1
  // 255 is the longest length that gets a class of its own; a string of 256 is LARGE and is given
  // up for good on release.
  std::string s255(255, 'p'), s256(256, 'q');
  String pooled = xPL_StrDup(s255.c_str());
  String large = xPL_StrDup(s256.c_str());
  xPL_FreeStr(pooled);
  xPL_FreeStr(large);
  capture.restore();
  auto msgs = capture.messages();
  // Compares whole lines, so a message with anything added or missing does not count as found.
  auto has = [&](const std::string& m) {
    for (auto& line : msgs)
      if (line == "xPL_DEBUG: " + m) return true;
    return false;
  };
  EXPECT_TRUE(has("STORE:: Cache Empty, Allocating entirely new string @ " + ptr(a) + " (LEN=7)"));
  EXPECT_TRUE(has("STORE:: Allocating new cache for strings 7 characters long"));
  EXPECT_TRUE(has("STORE:: Reusing cache entry for String @ " + ptr(b) + " (LEN=7)"));
  EXPECT_TRUE(
      has("STORE:: No Cache Entry found, Allocating entirely new string @ " + ptr(c) + " (LEN=7)"));
  EXPECT_TRUE(
      has("STORE:: Releasing string @ " + ptr(a) + " to cache -- [abcdefg] (LEN=7, CNT=0)"));
  EXPECT_TRUE(
      has("STORE:: Releasing string @ " + ptr(c) + " to cache -- [hijklmn] (LEN=7, CNT=1)"));
  EXPECT_TRUE(has("STORE:: Allocating new cache for strings 255 characters long"));
  EXPECT_TRUE(has("STORE:: Allocating entirely new LARGE string @ " + ptr(large) + " (LEN=256)"));
  EXPECT_TRUE(
      has("STORE:: Permanently releasing large string @ " + ptr(large) + ", [" + s256 + "]"));
  // Later releases must find the class made by the first one. The blank after the 7 keeps longer
  // lengths that start with 7 from matching.
  int cacheLines = 0;
  for (auto& line : msgs)
    cacheLines += line.find("Allocating new cache for strings 7 ") != std::string::npos;
  EXPECT_EQ(cacheLines, 1);
  // Kept out of the store until now, because an earlier release would raise the CNT values
  // expected for a and c.
  xPL_FreeStr(b);
}

// Pairs released in the order 0, 1, 2 must come back as 2, 1, 0. The binary fields are set
// beforehand so that the checks for zero prove a reused record is cleared. Each pair taken back is
// kept, so the next request reaches the one released before it.
TEST(RecordPools, PairsComeBackLastInFirstOutAndCleared) {
  xPL_NameValuePairPtr p[3];
  for (auto& pair : p) {
    pair = xPL_AllocNVPair();
    pair->isBinary = TRUE;
    pair->binaryLength = 7;
  }
  for (auto pair : p) xPL_FreeNVPair(pair);
  for (int i = 2; i >= 0; i--) {
    xPL_NameValuePairPtr again = xPL_AllocNVPair();
    EXPECT_EQ(again, p[i]);
    EXPECT_EQ(again->itemName, nullptr);
    EXPECT_EQ(again->itemValue, nullptr);
    EXPECT_FALSE(again->isBinary);
    EXPECT_EQ(again->binaryLength, 0);
  }
}

// The expected counts of 1 hold only if nothing earlier in the process has taken records of these
// kinds, since the counts run on from one allocation to the next.
TEST(RecordPools, DebugLinesForRecords) {
  xPL_setDebugging(TRUE);
  StderrCapture capture;
  xPL_NameValuePairPtr pair = xPL_AllocNVPair();
  xPL_FreeNVPair(pair);
  xPL_AllocNVPair();
  xPL_NameValueListPtr list = xPL_AllocNVList();
  xPL_FreeNVList(list);
  xPL_MessagePtr msg = xPL_AllocMessage();
  xPL_FreeMessage(msg);
  // The allocation inside this check also writes the "Reused xPL_Message" line expected below, so
  // it is part of the sequence; the same goes for the service.
  EXPECT_EQ(xPL_AllocMessage(), msg);
  xPL_ServicePtr svc = xPL_AllocService();
  svc->heartbeatInterval = 300;
  xPL_FreeService(svc);
  EXPECT_EQ(xPL_AllocService(), svc);
  EXPECT_EQ(svc->heartbeatInterval, 0);
  capture.restore();
  // Compared letter for letter and in order, spelling included. An extra, missing or swapped debug
  // line fails the test.
  const std::vector<std::string> expected = {
      "STORE:: Allocating new xPL_NameValuePair @ " + ptr(pair) + ", now 1 pairs allocated",
      "STORE:: Releasing NameValuePair @ " + ptr(pair) + " back to cache pool",
      "STORE:: Reused NameValuePair @ " + ptr(pair) + " from cache",
      "STORE:: Allocating new xPL_NameValueList @ " + ptr(list) + ", now 1 lists allocted",
      "STORE:: Releasing NameValueList @ " + ptr(list) + " back to cache pool",
      "STORE:: Allocated new xPL_Message, now 1 messages allocated",
      "STORE:: Relesing xPL_Message @ " + ptr(msg) + " back to cache pool",
      "STORE:: Reused xPL_Message @ " + ptr(msg) + " from cache",
      "STORE:: Allocated new xPL_Service, now 1 services allocated",
      "STORE:: Releasing xPL_Service @ " + ptr(svc) + " back to cache pool",
      "STORE:: Reused xPL_Service @ " + ptr(svc) + " from cache",
  };
  std::vector<std::string> got;
  // Drops the common prefix, and relies on each captured message being at least that long, since
  // substr throws when its start lies past the end.
  for (auto& line : capture.messages()) got.push_back(line.substr(strlen("xPL_DEBUG: ")));
  EXPECT_EQ(got, expected);
}

}  // namespace
