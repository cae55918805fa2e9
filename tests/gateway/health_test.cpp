// The gateway's health figures, with the stations linked in: what each
// station counts (write queue, reader, decoder, sequencers, the command and
// query handlers) when it is called as the event loop would call it, the
// hvac.request "health" answers heard on the xPL port of the test's
// namespace, and the summary line of "-d".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "stations_fixture.h"
#include "stderr_capture.h"

namespace {

using Handler = void (*)(xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr);

// Each test runs against a local socket pair standing in for the gateway's link: `aafd` is the
// gateway's end and `peer_` the test's. Handlers are called directly, with no event loop, so a
// counter changes only through calls the test makes, and the checks can follow each call at once.
class Health : public stations::StationsTest {
 protected:
  void SetUp() override {
    StationsTest::SetUp();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    aafd = ends[0];
    peer_ = ends[1];
    // The figures are globals shared by all tests in the process. They are zeroed after the base
    // set-up, so the absolute values checked below start from 0 whatever ran before.
    health = gatewayhealth_t{};
    memset(static_cast<void*>(zonehealth), 0, sizeof zonehealth);
  }
  void TearDown() override {
    // The link is stopped first, then the display queue is drained by calling its handler until it
    // is empty. Flushing the write queue comes after that, so nothing the handler leaves there
    // reaches the next test.
    linkStop();
    while (displayQueueLength() > 0) displayHandler(0, nullptr);
    aaflushwriteq();
    // Tests that lose or close the link leave -1 here. Otherwise the descriptor is taken out of
    // the xPL poll list before it is closed, because its number may be reused by the next
    // descriptor opened.
    if (aafd >= 0) {
      xPL_removeIODevice(aafd);
      close(aafd);
    }
    aafd = -1;
    if (peer_ >= 0) close(peer_);
    StationsTest::TearDown();
  }

  // Builds the command as wire text, parses it and hands it to the handler synchronously; the
  // message is released once the handler returns. A failed parse ends only this helper, since a
  // gtest ASSERT returns from the function it stands in.
  static void call(Handler handler, const std::string& schema, const WirePairs& body) {
    std::string text = wireText("xpl-cmnd", "acme-ctl.one", stations::kSource, schema, body);
    xPL_MessagePtr message = parseMessage(text.data());
    ASSERT_NE(message, nullptr);
    handler(aaService, message, nullptr);
    xPL_releaseMessage(message);
  }

  // The gateway's answers to one hvac.request.
  std::vector<WireMessage> ask(const WirePairs& body) {
    std::vector<WireMessage> out;
    // The handler runs inside the capture, so the result holds what was broadcast during this one
    // call. An empty vector means that the gateway stayed silent.
    for (const auto& text : broadcastsOf([&] { call(hvacrequestHandler, "hvac.request", body); })) {
      out.push_back(readWire(text));
    }
    return out;
  }

  // The test's end of the link, or -1 once a test has closed it, which keeps TearDown from closing
  // it twice.
  int peer_ = -1;
};

// ---- What the decoder counts ---------------------------------------------------

struct ReplyCase {
  std::string line;
  // How much each counter must rise for this line, not its total.
  unsigned long decoded, notUnderstood;
  int zone;  // whose replies count, or 0 for none
};

// In each row exactly one of the two counters rises, so no line is counted twice or lost. Zone 64
// is the last that is heard; SN0 and SN65 lie just outside the range.
const std::vector<ReplyCase> kReplies = {
    {"SN1 T=70", 1, 0, 1},
    {"sn2 t=70", 1, 0, 2},
    {"SN1 SH=68", 1, 0, 1},
    {"SN1 MODEL#TSIM-100 T", 1, 0, 1},
    {"SN1 R2S1=68", 1, 0, 1},
    {"SN1 C8=ON", 1, 0, 1},
    {"SN64 HVAC=G-,Y-,W-", 1, 0, 64},
    // A value it does not know still names something it knows.
    {"SN1 M=COOLING", 1, 0, 1},
    // Names that mean nothing to the gateway: the zone was heard all the same.
    {"SN1 XYZZY=1", 0, 1, 1},
    {"SN1 TIME=0705", 0, 1, 1},
    {"SN3 SHUMX=4", 0, 1, 3},
    // No reply at all: no zone is heard.
    {"SN T=72", 0, 1, 0},
    {"SN0 T=72", 0, 1, 0},
    {"SN65 T=72", 0, 1, 0},
    {"SN1T=72", 0, 1, 0},
    {"XX1 T=72", 0, 1, 0},
    {"\x85\x12z SN1 T=70", 0, 1, 0},
    {"\nSN1 T=70", 0, 1, 0},
};

TEST_F(Health, DecoderCountsRepliesItTookAndLinesItDidNotUnderstand) {
  for (const ReplyCase& c : kReplies) {
    SCOPED_TRACE(c.line);
    // The rows share one fixture and the counters keep growing, so each row is judged by its
    // difference from this copy.
    const gatewayhealth_t before = health;
    unsigned long replies[ZONE_COUNT];
    for (int slot = 0; slot < ZONE_COUNT; slot++) replies[slot] = zonehealth[slot].replies;
    reply(c.line);
    EXPECT_EQ(health.repliesDecoded - before.repliesDecoded, c.decoded);
    EXPECT_EQ(health.repliesNotUnderstood - before.repliesNotUnderstood, c.notUnderstood);
    // Every slot is checked, so a reply credited to the wrong zone also fails. SN64 must raise
    // slot 63 only; a row with zone 0 compares with slot -1, which matches none, so all slots must
    // stay put.
    for (int slot = 0; slot < ZONE_COUNT; slot++) {
      EXPECT_EQ(zonehealth[slot].replies - replies[slot], slot == c.zone - 1 ? 1u : 0u)
          << "zone " << slot + 1;
    }
    if (c.zone > 0) {
      EXPECT_EQ(devices[c.zone - 1].lastheard, gw_now());
    }
  }
}

// ---- Write queue and reader ------------------------------------------------------

TEST_F(Health, WriteQueueCountsLinesQueuedWrittenAndFailedWrites) {
  // A lone carriage return counts as a line like any other, which makes three queued.
  aawrite("\r", 1);
  aawrite("SN1 T?\r", 7);
  aawrite("SN2 T?\r", 7);
  EXPECT_EQ(health.linesQueued, 3u);
  // Each call writes one line, so two calls leave "SN2 T?" in the queue for the failing write
  // below.
  for (int i = 0; i < 2; i++) {
    gw_advance_clock(1);
    aadowrite(1, nullptr);
  }
  EXPECT_EQ(health.linesWritten, 2u);
  EXPECT_EQ(health.writeFailures, 0u);
  // With the descriptor gone the third line cannot be written: it must count as a failure and
  // leave linesWritten at 2. The -1 also stops TearDown from closing the descriptor again.
  close(aafd);
  aafd = -1;
  gw_advance_clock(1);
  StderrCapture errors;  // the two "device write" reports
  aadowrite(1, nullptr);
  EXPECT_EQ(health.linesWritten, 2u);
  EXPECT_EQ(health.writeFailures, 1u);
  // Flushed lines were queued and never written.
  aawrite("SN1 SH?\r", 8);
  aaflushwriteq();
  EXPECT_EQ(health.linesQueued, 4u);
  // Of the four lines queued, two were written, one failed and one was flushed, so the sum stays
  // one short of linesQueued.
  EXPECT_EQ(health.linesWritten + health.writeFailures, 3u);
}

TEST_F(Health, ReaderCountsFailedReadsAndTheOpeningsAfterThem) {
  // Without settings that name a link nothing reopens.
  close(peer_);
  // With the far end closed, the read meets the end of the stream, which counts as a failed read.
  peer_ = -1;
  aaread(aafd, POLLIN, 0);
  EXPECT_EQ(aafd, -1);
  EXPECT_EQ(health.readFailures, 1u);
  EXPECT_EQ(health.reopenings, 0u);
  EXPECT_EQ(health.linkOpenings, 0u);

  // A serial link reopens at once after the failed read.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side of a pseudo-terminal serves as the serial device. It must be granted and
  // unlocked before the gateway can open it, and the master stays open until the test ends.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  conntype = strdup("device");
  // ptsname may return a static buffer, so the name is copied; the copies are also what the calls
  // to free below need.
  device = strdup(ptsname(master));
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  aafd = ends[0];
  // Closing the far end before the read makes the next aaread find the end of the stream at once.
  close(ends[1]);
  aaread(aafd, POLLIN, 0);
  EXPECT_GE(aafd, 0);
  EXPECT_EQ(health.readFailures, 2u);
  // One loss gives one failed read, one attempt, one opening and one reopening. The first loss
  // added only to readFailures, which is why that figure stands at 2 and these at 1.
  EXPECT_EQ(health.reopenings, 1u);
  EXPECT_EQ(health.linkOpenings, 1u);
  EXPECT_EQ(health.openAttempts, 1u);
  EXPECT_EQ(linkState(), LINK_LOADING);
  // The reopened link has begun to load, so its sequencers are stopped before the test replaces
  // the descriptor under them.
  stopSequencers();

  // A device that cannot be opened: a failure, no opening.
  xPL_removeIODevice(aafd);
  close(aafd);
  free(device);
  device = strdup("/nonexistent/tty");
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  aafd = ends[0];
  close(ends[1]);
  aaread(aafd, POLLIN, 0);
  EXPECT_EQ(aafd, -1);
  // The loss is counted straight away, before any new attempt to open, so only this figure moves.
  EXPECT_EQ(health.readFailures, 3u);
  EXPECT_EQ(health.reopenings, 1u);
  EXPECT_EQ(health.linkOpenings, 1u);
  // That link had only just opened: the next try waits out the 5 seconds.
  EXPECT_EQ(health.openAttempts, 1u);
  EXPECT_EQ(linkState(), LINK_CONNECTING) << "waiting to try again";

  // These settings are globals that outlive the test. Clearing the pointers after freeing them
  // keeps TearDown and later tests from using freed memory or finding a link to reopen.
  free(conntype);
  free(device);
  conntype = nullptr;
  device = nullptr;
  deviceready = 0;
  close(master);
}

TEST_F(Health, ReaderCountsNothingForAGoodRead) {
  // Two lines arrive in one read and must be split at the carriage returns. The second is not
  // understood but still comes from zone 1, hence two replies for that zone against one decoded.
  const std::string bytes = "SN1 T=70\rSN1 XYZZY=2\r";
  ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  aaread(aafd, POLLIN, 0);
  EXPECT_EQ(health.readFailures, 0u);
  EXPECT_EQ(health.repliesDecoded, 1u);
  EXPECT_EQ(health.repliesNotUnderstood, 1u);
  EXPECT_EQ(zonehealth[0].replies, 2u);
}

// ---- Sequencers --------------------------------------------------------------------

TEST_F(Health, ReinitialisationsAreCountedWhenAskedForAndOfflineZonesWhenMarked) {
  knownZone(1);
  knownZone(2);
  reply("SN1 C8=OFF");  // lost its set-up
  EXPECT_EQ(health.reinits, 1u);
  EXPECT_EQ(zonehealth[0].reinits, 1u);
  reply("SN1 C8=OFF");  // already being set up again
  reply("SN2 C8=OFF");  // waits for zone 1's
  // The count goes up when a set-up is asked for, not when it runs: zone 1's repeat adds nothing,
  // while zone 2 is counted although it is still waiting.
  EXPECT_EQ(health.reinits, 2u);
  EXPECT_EQ(zonehealth[0].reinits, 1u);
  EXPECT_EQ(zonehealth[1].reinits, 1u);
  stopSequencers();

  knownZone(3);
  // One second past ten minutes, so all three known zones have been silent too long and go offline
  // together.
  gw_advance_clock(601);
  offlineHandler(300, nullptr);
  EXPECT_EQ(health.zonesOffline, 3u);
  EXPECT_EQ(devices[2].online, 0);
  // Only the change to offline is counted, so a second pass over the same silent zones adds
  // nothing.
  offlineHandler(300, nullptr);  // already offline
  EXPECT_EQ(health.zonesOffline, 3u);
  reply("SN3 T=70");  // back: set up again
  EXPECT_EQ(health.reinits, 3u);
  EXPECT_EQ(zonehealth[2].reinits, 1u);
  EXPECT_EQ(zonehealth[2].replies, 1u);
}

// ---- Handlers --------------------------------------------------------------------

struct Counted {
  Handler handler;
  std::string schema;
  WirePairs body;
  // The expected rise of each counter, 0 or 1.
  int commandsHandled, commandsRejected, queriesHandled, queriesRejected;
};

// Each row raises exactly one of the four counters. A command for zone 9 is rejected because that
// zone is not known, whereas a health query for zone 2 is handled although only zone 1 is known;
// zone 65 is out of range and is rejected.
const std::vector<Counted> kCounted = {
    {hvacbasicHandler,
     "hvac.basic",
     {{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "70"}},
     1,
     0,
     0,
     0},
    {hvacbasicHandler,
     "hvac.basic",
     {{"command", "reset-runtime"}, {"zone", "1"}, {"state", "heat"}},
     1,
     0,
     0,
     0},
    {hvacbasicHandler,
     "hvac.basic",
     {{"command", "hvac-mode"}, {"zone", "9"}, {"mode", "heat"}},
     0,
     1,
     0,
     0},
    {hvacbasicHandler,
     "hvac.basic",
     {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "warm"}},
     0,
     1,
     0,
     0},
    {hvacbasicHandler, "hvac.basic", {{"zone", "1"}}, 0, 1, 0, 0},
    {osdbasicHandler, "osd.basic", {{"command", "write"}, {"text", "hello"}}, 1, 0, 0, 0},
    {osdbasicHandler, "osd.basic", {{"command", "clear"}}, 1, 0, 0, 0},
    {osdbasicHandler, "osd.basic", {{"text", "hello"}}, 0, 1, 0, 0},
    {osdbasicHandler,
     "osd.basic",
     {{"command", "write"}, {"zone", "9"}, {"text", "x"}},
     0,
     1,
     0,
     0},
    {osdbasicHandler, "osd.basic", {{"command", "blink"}, {"text", "x"}}, 0, 1, 0, 0},
    {hvacrequestHandler, "hvac.request", {{"request", "gateinfo"}}, 0, 0, 1, 0},
    {hvacrequestHandler, "hvac.request", {{"request", "zone"}, {"zone", "1"}}, 0, 0, 1, 0},
    {hvacrequestHandler, "hvac.request", {{"request", "health"}}, 0, 0, 1, 0},
    {hvacrequestHandler, "hvac.request", {{"request", "health"}, {"zone", "2"}}, 0, 0, 1, 0},
    {hvacrequestHandler, "hvac.request", {{"zone", "1"}}, 0, 0, 0, 1},
    {hvacrequestHandler, "hvac.request", {{"request", "status"}}, 0, 0, 0, 1},
    {hvacrequestHandler, "hvac.request", {{"request", "zone"}, {"zone", "0"}}, 0, 0, 0, 1},
    {hvacrequestHandler, "hvac.request", {{"request", "health"}, {"zone", "65"}}, 0, 0, 0, 1},
};

TEST_F(Health, HandlersCountWhatTheyCarriedOutAndWhatTheyDropped) {
  knownZone(1);
  for (const Counted& c : kCounted) {
    SCOPED_TRACE(c.schema + " " + c.body[0].first + "=" + c.body[0].second);
    const gatewayhealth_t before = health;
    call(c.handler, c.schema, c.body);
    EXPECT_EQ(health.commandsHandled - before.commandsHandled,
              static_cast<unsigned long>(c.commandsHandled));
    EXPECT_EQ(health.commandsRejected - before.commandsRejected,
              static_cast<unsigned long>(c.commandsRejected));
    EXPECT_EQ(health.queriesHandled - before.queriesHandled,
              static_cast<unsigned long>(c.queriesHandled));
    EXPECT_EQ(health.queriesRejected - before.queriesRejected,
              static_cast<unsigned long>(c.queriesRejected));
  }
}

// ---- The "health" answer -------------------------------------------------------------

void knownFigures() {
  // These values overwrite whatever has been counted so far, so callers queue their lines first.
  // The queue length is then still the real one, while lines-queued reads 101.
  health.linesQueued = 101;
  health.linesWritten = 99;
  health.writeFailures = 2;
  health.repliesDecoded = 4294967296UL;  // more than an int holds
  health.repliesNotUnderstood = 3;
  health.linkOpenings = 4;
  health.readFailures = 3;
  health.reopenings = 2;
  health.reinits = 5;
  health.zonesOffline = 1;
  health.commandsHandled = 12;
  health.commandsRejected = 6;
  health.queriesHandled = 7;
  health.queriesRejected = 8;
  health.confirmsFailed = 9;
  health.openAttempts = 10;
  health.commandsRefused = 10;
  health.textsRefused = 11;
}

TEST_F(Health, GatewayFiguresAnswerInOrderWithUptimeAndQueueLength) {
  aawrite("SN1 T?\r", 7);
  aawrite("SN2 T?\r", 7);
  knownFigures();
  // Starting just after a second has turned keeps the clock from ticking between setting `started`
  // and the answer, which would make the uptime 94.
  waitForFreshSecond();
  health.started = gw_now() - 93;
  const auto answers = ask({{"request", "health"}});
  ASSERT_EQ(answers.size(), 1u);
  const WireMessage& a = answers[0];
  EXPECT_EQ(a.type, "xpl-stat");
  EXPECT_EQ(a.source(), stations::kSource);
  EXPECT_EQ(a.target(), "acme-ctl.one");
  EXPECT_EQ(a.schema, "hvac.health");
  // The query is counted once it has been answered.
  EXPECT_EQ(
      a.bodyLines(),
      (std::vector<std::string>{
          "uptime=93", "queue-length=2", "lines-queued=101", "lines-written=99", "write-failures=2",
          "replies-decoded=4294967296", "replies-not-understood=3", "link-openings=4",
          "read-failures=3", "reopenings=2", "reinits=5", "zones-offline=1", "commands-handled=12",
          "commands-rejected=6", "queries-handled=7", "queries-rejected=8", "confirms-failed=9",
          "link-state=closed", "open-attempts=10", "link-state-seconds=93", "commands-refused=10",
          "texts-refused=11"}));
  EXPECT_EQ(health.queriesHandled, 8u);
}

TEST_F(Health, RequestIsMatchedInAnyLetterCaseAndAnsweredInItsOwn) {
  for (const std::string request : {"HEALTH", "Health"}) {
    const auto answers = ask({{"request", request}});
    ASSERT_EQ(answers.size(), 1u);
    // The schema repeats the request as it was spelt, so "HEALTH" is answered as hvac.HEALTH.
    EXPECT_EQ(answers[0].schema, "hvac." + request);
    EXPECT_EQ(answers[0].body.size(), 22u);
  }
}

struct ZoneCase {
  std::string zone;                 // as asked
  std::vector<std::string> answer;  // body lines; empty for no answer
};

// The zone is read as a number but echoed as written: "05" reports on zone 5 and answers zone=05.
// A zone never heard gets "never" instead of an age, and anything but a whole number from 1 to 64
// gets no answer.
const std::vector<ZoneCase> kZones = {
    {"1", {"zone=1", "last-reply=42", "replies=17", "reinits=2", "online=yes"}},
    {"64", {"zone=64", "last-reply=700", "replies=3", "reinits=0", "online=no"}},
    {"05", {"zone=05", "last-reply=never", "replies=0", "reinits=0", "online=no"}},
    {"0", {}},
    {"65", {}},
    {"-1", {}},
    {"x", {}},
    {"1.5", {}},
    {"", {}},
};

TEST_F(Health, ZoneFiguresAnswerAgeRepliesReinitialisationsAndOnline) {
  waitForFreshSecond();
  knownZone(1).lastheard = gw_now() - 42;
  zonehealth[0] = {17, 2};
  // Present but not online: the zone still reports its age, 700 seconds, along with online=no.
  devices[63].present = 1;
  devices[63].lastheard = gw_now() - 700;
  zonehealth[63] = {3, 0};
  for (const ZoneCase& c : kZones) {
    SCOPED_TRACE("zone=" + c.zone);
    const gatewayhealth_t before = health;
    const auto answers = ask({{"request", "health"}, {"zone", c.zone}});
    if (c.answer.empty()) {
      EXPECT_TRUE(answers.empty());
      // A refused zone is silent on the wire but must still show up as a rejected query.
      EXPECT_EQ(health.queriesRejected, before.queriesRejected + 1);
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].schema, "hvac.health");
    EXPECT_EQ(answers[0].bodyLines(), c.answer);
    EXPECT_EQ(health.queriesHandled, before.queriesHandled + 1);
  }
}

// ---- The summary of "-d" ----------------------------------------------------------------

TEST_F(Health, SummaryLineGivesTheFiguresOnOneLine) {
  knownZone(1);
  knownZone(2);
  devices[2].present = 1;  // zone 3 gone offline
  // Queued before knownFigures, so the summary shows queue=1 beside the fixed queued=101.
  aawrite("SN C8?\r", 7);
  knownFigures();
  waitForFreshSecond();
  health.started = gw_now() - 600;
  StderrCapture out;
  healthHandler(600, nullptr);
  // The whole text is compared, so any other output on stderr during the call fails the test. The
  // pairs read handled/rejected for commands and queries, and commands/texts for refused. Three
  // zones are present and two online, which gives zones=3 online=2.
  EXPECT_EQ(out.text(),
            "health: uptime=600 zones=3 online=2 queue=1 queued=101 written=99 write-failures=2 "
            "decoded=4294967296 not-understood=3 openings=4 read-failures=3 reopenings=2 reinits=5 "
            "offline=1 commands=12/6 queries=7/8 confirms-failed=9 link=closed open-attempts=10 "
            "link-seconds=600 refused=10/11\n");
}

}  // namespace
