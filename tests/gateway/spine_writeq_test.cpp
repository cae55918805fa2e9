// The paced write queue, called directly: lines are queued with aawrite and
// written by calling the timer handler aadowrite as the event loop would,
// with the gateway's clock moved forward between ticks; a socket pair
// plays the link.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway.h"
#include "stderr_capture.h"
#include "xPL-internal.h"

namespace {

// Sets the flag in every slot, so a call also undoes an earlier one and setPresent(0) serves as
// the reset.
void setPresent(int count) {
  for (int slot = 0; slot < ZONE_COUNT; slot++) devices[slot].present = slot < count ? 1 : 0;
}

// Each test owns a fresh socket pair: aafd is the end the queue writes to, peer_ the end the test
// reads. The queue, the zone table and the clock are globals that outlive a test, so the first two
// are emptied on both sides of it.
class WriteQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    aaflushwriteq();
    setPresent(0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    aafd = ends[0];
    peer_ = ends[1];
    // Counted after the flush, so that the baseline holds no write-queue timer.
    timers_ = timeoutHandlerCount();
  }
  void TearDown() override {
    aaflushwriteq();
    setPresent(0);
    debug = 0;
    if (aafd >= 0) close(aafd);
    aafd = -1;
    close(peer_);
  }

  // What reached the other end of the link so far.
  std::string written() {
    std::string out;
    char buf[1024];
    // The zero timeout makes this return at once when nothing is waiting; bytes written to a local
    // socket pair can be read immediately, so no wait is needed.
    for (pollfd p{peer_, POLLIN, 0}; poll(&p, 1, 0) == 1; p.revents = 0) {
      const ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // One timer tick, a second after the one before.
  std::string tick() {
    // The clock moves first, so a line queued in the current second with a delay of one is due
    // when the handler runs. The handler is called whether or not its timer is registered.
    gw_advance_clock(1);
    aadowrite(1, nullptr);
    return written();
  }

  // Queues the lines within one second of the gateway's clock; that second.
  long queueInOneSecond(const std::vector<std::string>& lines) {
    // If the clock turns over while the lines are being queued, their due times could differ, so
    // they are flushed and queued again. With no lines this merely empties the queue.
    for (;;) {
      aaflushwriteq();
      const long before = gw_now();
      for (const auto& line : lines) aawrite(line.c_str(), static_cast<int>(line.size()));
      if (gw_now() == before) return before;
    }
  }

  bool writeTimerRunning() const { return timeoutHandlerCount() == timers_ + 1; }

  int peer_ = -1;
  int timers_ = 0;
};

struct DueCase {
  const char* line;
  int present;
  long after;  // seconds from the second it was queued
};

void PrintTo(const DueCase& c, std::ostream* os) {
  *os << '"' << c.line << "\" with " << c.present << " present";
}

class DueTime : public WriteQueue, public ::testing::WithParamInterface<DueCase> {};

TEST_P(DueTime, FollowsTheNumberOfThermostatsOnlyForLinesToAll) {
  setPresent(GetParam().present);
  EXPECT_EQ(zone_cnt(), GetParam().present);
  const long queued = queueInOneSecond({GetParam().line});
  EXPECT_EQ(writeqDue(0) - queued, GetParam().after);
}

// With 10 present, 35 * 10 / 100 is 3, plus 1 gives 4; with 2 present, 70 / 100 is 0, which leaves
// 1. The last two cases show that the blank after SN is what marks a line to all.
INSTANTIATE_TEST_SUITE_P(Cases, DueTime,
                         ::testing::Values(DueCase{"SN C8?\r", 10, 4}, DueCase{"SN C8?\r", 2, 1},
                                           DueCase{"SN C8?\r", 0, 1}, DueCase{"SN C8?\r", 3, 2},
                                           DueCase{"SN C8?\r", 4, 2}, DueCase{"SN C8?\r", 20, 8},
                                           DueCase{"SN C8?\r", 64, 23},
                                           DueCase{"SN MENU=ON\r", 10, 4},
                                           DueCase{"SN5 T?\r", 0, 1}, DueCase{"SN5 T?\r", 10, 1},
                                           DueCase{"SN5 T?\r", 64, 1}, DueCase{"SN12 T?\r", 64, 1},
                                           DueCase{"\r", 64, 1}, DueCase{"SN", 64, 1},
                                           DueCase{"SN ", 64, 23}));

TEST_F(WriteQueue, LineToAllIsDueOneAndThirtyFiveHundredthsPerThermostatTruncated) {
  for (int present = 0; present <= ZONE_COUNT; present++) {
    setPresent(present);
    const long queued = queueInOneSecond({"SN C8?\r"});
    EXPECT_EQ(writeqDue(0) - queued, 1 + 35 * present / 100) << present << " present";
  }
}

TEST_F(WriteQueue, ThreeLinesOfOneSecondGoOnThreeTicksEachAfterACarriageReturn) {
  // A second that turns over before the handler runs makes the first line rightly due, so the
  // check would prove nothing; the round is then repeated with a fresh queue.
  for (;;) {
    const long queued = queueInOneSecond({"SN1 T?\r", "SN2 T?\r", "SN3 T?\r"});
    EXPECT_TRUE(writeTimerRunning());
    aadowrite(1, nullptr);
    const std::string early = written();
    if (gw_now() == queued) {
      EXPECT_EQ(early, "") << "not due in the second they were queued";
      break;
    }
  }
  // All three lines are due by this tick, yet one goes per tick: the spacing comes from the
  // handler, not from the due times.
  EXPECT_EQ(tick(), "\rSN1 T?\r");
  EXPECT_EQ(tick(), "\rSN2 T?\r");
  EXPECT_TRUE(writeTimerRunning());
  EXPECT_EQ(tick(), "\rSN3 T?\r");
  EXPECT_EQ(writeqLength(), 0);
  EXPECT_FALSE(writeTimerRunning()) << "an empty queue has no timer";
  EXPECT_EQ(tick(), "");
}

TEST_F(WriteQueue, LineToAllAtTheHeadHoldsBackTheLinesBehindIt) {
  setPresent(10);
  // The first line is due after 4 seconds, the two behind it after 1; they must wait, because
  // order wins over due time.
  const long queued = queueInOneSecond({"SN C8?\r", "SN5 T?\r", "SN6 T?\r"});
  // Tick by tick until the line to all goes: nothing before its second.
  std::string first;
  // The bound of 10 seconds ends the loop if the line never goes, and the comparison below then
  // fails.
  while (first.empty() && gw_now() < queued + 10) {
    first = tick();
    if (gw_now() < queued + 4) {
      EXPECT_EQ(first, "") << "at " << gw_now() - queued << " s";
    }
  }
  EXPECT_EQ(first, "\rSN C8?\r");
  EXPECT_EQ(tick(), "\rSN5 T?\r");
  EXPECT_EQ(tick(), "\rSN6 T?\r");
}

TEST_F(WriteQueue, CopiesTheLineUpToItsLengthAndKeepsItsCarriageReturn) {
  const char data[] = "SN1 T?\rSN2 T?\r";
  queueInOneSecond({});
  // Seven bytes cover the first line and its carriage return, so nothing of the second may be
  // queued.
  aawrite(data, 7);
  EXPECT_STREQ(writeqLine(0), "SN1 T?\r");
  EXPECT_EQ(tick(), "\rSN1 T?\r");
}

// Lines up to 79 characters are kept in the queue's entries, longer ones
// apart; either way each goes out whole, in its turn.
TEST_F(WriteQueue, LinesOfAnyLengthGoOutWholeAndInOrder) {
  std::vector<std::string> lines;
  // The lengths straddle the limit of 79, and short lines follow long ones so that both kinds of
  // storage mix in one queue.
  for (size_t length : {78, 79, 80, 81, 12, 300, 79}) {
    const std::string head = "SN1 MSG=";
    const char fill = static_cast<char>('a' + lines.size());
    // Each line gets its own letter, so that swapped lines of equal length are noticed. For 78
    // that is 8 characters of head, 69 of fill and the carriage return.
    lines.push_back(head + std::string(length - head.size() - 1, fill) + "\r");
  }
  queueInOneSecond(lines);
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i].size());
    EXPECT_EQ(writeqLine(static_cast<int>(i)), lines[i]);
  }
  for (const std::string& line : lines) EXPECT_EQ(tick(), "\r" + line);
  EXPECT_EQ(writeqLength(), 0);
  // Left queued: the flush that follows gives the long ones back as well.
  queueInOneSecond(lines);
}

TEST_F(WriteQueue, CapacityGrowsByFiveAndNeverShrinks) {
  // Capacity survives a flush, so an earlier test in the same process would have raised it
  // already.
  if (writeqCapacity() != 0) GTEST_SKIP() << "needs a process of its own (as ctest runs it)";
  aawrite("SN1 T?\r", 7);
  EXPECT_EQ(writeqCapacity(), 5);
  for (int i = 2; i <= 4; i++) aawrite("SN1 T?\r", 7);
  EXPECT_EQ(writeqCapacity(), 5);
  // The fifth line fills the entries and growth follows at once, not with the sixth; likewise the
  // tenth takes the capacity to 15.
  aawrite("SN1 T?\r", 7);
  EXPECT_EQ(writeqLength(), 5);
  EXPECT_EQ(writeqCapacity(), 10);
  for (int i = 6; i <= 10; i++) aawrite("SN1 T?\r", 7);
  EXPECT_EQ(writeqCapacity(), 15);
  aaflushwriteq();
  EXPECT_EQ(writeqCapacity(), 15);
}

TEST_F(WriteQueue, FlushStopsTheTimerAndTheNextLineStartsItAgain) {
  aawrite("SN1 T?\r", 7);
  aawrite("SN2 T?\r", 7);
  EXPECT_TRUE(writeTimerRunning());
  aaflushwriteq();
  EXPECT_EQ(writeqLength(), 0);
  EXPECT_FALSE(writeTimerRunning());
  EXPECT_EQ(tick(), "");
  aaflushwriteq();  // an empty queue: nothing to do
  EXPECT_EQ(timeoutHandlerCount(), timers_);
  aawrite("SN3 T?\r", 7);
  EXPECT_TRUE(writeTimerRunning());
  EXPECT_EQ(writeqLength(), 1);
  EXPECT_STREQ(writeqLine(0), "SN3 T?\r");
  EXPECT_EQ(tick(), "\rSN3 T?\r");
}

TEST_F(WriteQueue, DebugTracesTheLineWithoutItsCarriageReturn) {
  debug = 1;
  queueInOneSecond({"\r", "SN1 T?\r"});
  StderrCapture log;
  // The queued line is itself a carriage return and gets the leading one too, hence two on the
  // wire and an empty text in the trace.
  EXPECT_EQ(tick(), "\r\r");
  EXPECT_EQ(tick(), "\rSN1 T?\r");
  EXPECT_EQ(log.text(), ">> \"\"\n>> \"SN1 T?\"\n");
}

TEST_F(WriteQueue, WriteToAClosedLinkIsReportedAndTheLineDropped) {
  close(aafd);
  // Makes the writes fail, and keeps TearDown from closing the same descriptor number twice.
  aafd = -1;
  queueInOneSecond({"SN1 T?\r", "SN2 T?\r"});
  StderrCapture log;
  EXPECT_EQ(tick(), "");
  EXPECT_EQ(log.text(), "device write 1: Bad file descriptor\ndevice write: Bad file descriptor\n");
  // The failed line is not retried: the second one is now at the head.
  EXPECT_EQ(writeqLength(), 1);
  EXPECT_STREQ(writeqLine(0), "SN2 T?\r");
  tick();
  EXPECT_EQ(writeqLength(), 0);
  EXPECT_FALSE(writeTimerRunning());
}

TEST(ZoneCount, CountsEveryPresentSlot) {
  setPresent(0);
  EXPECT_EQ(zone_cnt(), 0);
  // Includes the first and last slots, so a count that misses either end fails.
  for (int slot : {0, 5, 63}) devices[slot].present = 1;
  devices[7].online = 1;  // heard of, not present
  EXPECT_EQ(zone_cnt(), 3);
  setPresent(ZONE_COUNT);
  EXPECT_EQ(zone_cnt(), 64);
  setPresent(0);
  // setPresent leaves online alone, so it is cleared by hand for the tests that follow.
  devices[7].online = 0;
}

}  // namespace
