// The event loop: descriptor and timer registries, waits, periodic work.
// Cases that poll attach to the network in hub mode first (the loop runs
// only while attached), inside the test namespace. Every poll of this program
// goes through the pass-through below, so a case can see how the loop hands
// on bits the system reports.

// A fortified build's inline poll would clash with that pass-through.
#undef _FORTIFY_SOURCE

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"
#include "xpl_net.h"
#include "xpl_wire.h"

namespace {
// Zero keeps the replacement poll below transparent. A case that sets it must put it back to 0
// right after its loop call, because the value is shared by the whole program.
short addedRevents = 0;  // OR-ed into every entry that poll reports ready
}  // namespace

// Takes the place of the system's poll for the whole program (the loop
// included) and passes every call on unchanged, apart from addedRevents.
extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns. A
  // negative timeout gives a meaningless value here, which is never used because the next line
  // then passes a null pointer, ppoll's way to wait without limit.
  const timespec wait = {timeout / 1000, (timeout % 1000) * 1000000L};
  // The null signal mask leaves the thread's mask alone, so a signal still interrupts the wait as
  // it would with poll, and errno reaches the caller untouched.
  const int ready = ppoll(fds, count, timeout < 0 ? nullptr : &wait, nullptr);
  // After a timeout (0) or a failure (-1) the entries are not touched.
  for (nfds_t i = 0; ready > 0 && i < count; i++) {
    // Entries without events stay at zero. Adding bits to them would make them look ready and
    // contradict the count returned.
    if (fds[i].revents != 0) fds[i].revents = static_cast<short>(fds[i].revents | addedRevents);
  }
  return ready;
}

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates to whole milliseconds, so a wait can measure slightly short. The lower bounds
// in the tests leave some room for this.
long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Owns both ends of a non-blocking pipe that serves as a descriptor a test can make readable at
// will. It cannot be copied, since two owners would each close the same descriptors.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readFD() const { return fds_[0]; }
  // Each call adds one byte and the descriptor stays readable until that byte is read. Several
  // tests call this from a writer thread while the loop waits in the main thread.
  void signal() const { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

// Reads until nothing is left, which a non-blocking descriptor reports as a failed read; a
// blocking one would hang here. Bytes left behind would make the next poll report the descriptor
// ready again.
void drain(int theFD) {
  char buffer[64];
  while (read(theFD, buffer, sizeof buffer) > 0) {
  }
}

// What the device handlers saw, in call order.
std::vector<int> calls;
// Runs parallel to calls for recordAndDrain and recordAndRemove. The handlers further down that
// record only in calls leave this list shorter.
std::vector<int> callRevents;

void recordAndDrain(int theFD, int revents, int userValue) {
  calls.push_back(userValue);
  callRevents.push_back(revents);
  drain(theFD);
}

// Attaches to the network before each case and detaches after it. The listening socket is itself a
// registered device, so the device counts expected in these tests are one higher than the number
// of devices the test added.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because a failed assertion leaves SetUp before xPL_initialize can attach to a
    // network outside the namespace.
    ASSERT_TRUE(inTestNamespace()) << "must run inside the test network namespace";
    calls.clear();
    callRevents.clear();
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    ASSERT_EQ(ioDeviceCount(), 1);  // the listening socket
  }
  void TearDown() override { xPL_shutdown(); }
};

// ---- Descriptor registry --------------------------------------------------

TEST_F(LoopTest, DeviceWithoutWatchFlagIsRefusedSilently) {
  Pipe p;
  xPL_setDebugging(TRUE);
  StderrCapture err;
  // The last three arguments are the read, write and error flags. With none set there is nothing
  // to poll for, and the call fails without a word even though debugging is on.
  EXPECT_FALSE(xPL_addIODevice(recordAndDrain, 0, p.readFD(), FALSE, FALSE, FALSE));
  EXPECT_EQ(ioDeviceCount(), 1);
  EXPECT_EQ(err.text(), "");
  // The error flag alone is enough to be accepted. The count of 2 in the message includes the
  // listening socket.
  EXPECT_TRUE(xPL_addIODevice(recordAndDrain, 0, p.readFD(), FALSE, FALSE, TRUE));
  EXPECT_TRUE(err.contains("xPL_DEBUG: Added managed IO device, now 2 devices\n"));
}

// The listening socket already takes one of the 32 slots, so the 32nd device added here is the
// 33rd entry and forces the growth to 64.
TEST_F(LoopTest, RegistryGrowsBy32AndKeepsEveryEntry) {
  Pipe p;
  EXPECT_EQ(ioDeviceAllocCount(), 32);
  for (int i = 0; i < 32; i++) {
    ASSERT_TRUE(xPL_addIODevice(recordAndDrain, 100 + i, p.readFD(), TRUE, FALSE, FALSE));
  }
  EXPECT_EQ(ioDeviceCount(), 33);
  EXPECT_EQ(ioDeviceAllocCount(), 64);
  p.signal();
  // All 32 entries share one descriptor and the first handler called empties it. The other 31 are
  // still called, since dispatch follows the results of the poll that has already returned.
  EXPECT_FALSE(xPL_processMessages(0));
  // Every entry polled and dispatched, newest first, with its own value.
  std::vector<int> expected;
  for (int i = 31; i >= 0; i--) expected.push_back(100 + i);
  EXPECT_EQ(calls, expected);
  for (int revents : callRevents) EXPECT_EQ(revents, POLLIN);
}

// Dispatch goes from the newest entry to the oldest, but removal by descriptor takes the oldest
// match. Of the entries 1 and 2, the first removal therefore drops 1, and 2 goes on being called.
TEST_F(LoopTest, DuplicateDescriptorsAreSeparateEntriesRemovedFirstFirst) {
  Pipe p;
  ASSERT_TRUE(xPL_addIODevice(recordAndDrain, 1, p.readFD(), TRUE, FALSE, FALSE));
  ASSERT_TRUE(xPL_addIODevice(recordAndDrain, 2, p.readFD(), TRUE, FALSE, FALSE));
  p.signal();
  xPL_processMessages(0);
  EXPECT_EQ(calls, (std::vector<int>{2, 1}));

  xPL_setDebugging(TRUE);
  StderrCapture err;
  EXPECT_TRUE(xPL_removeIODevice(p.readFD()));
  EXPECT_TRUE(err.contains("xPL_DEBUG: Removed managed IO device, now 2 devices\n"));
  calls.clear();
  p.signal();
  xPL_processMessages(0);
  EXPECT_EQ(calls, (std::vector<int>{2}));

  EXPECT_TRUE(xPL_removeIODevice(p.readFD()));
  // Both entries are gone by now, so a third removal finds no match; it returns FALSE and leaves
  // the listening socket registered.
  EXPECT_FALSE(xPL_removeIODevice(p.readFD()));
  EXPECT_TRUE(err.contains("xPL_DEBUG: Unable to remove managed IO device, fd=" +
                           std::to_string(p.readFD()) + " not found\n"));
  EXPECT_EQ(ioDeviceCount(), 1);
}

// The pipe of the removed entry is signalled as well, so that an entry wrongly kept would show up
// as a 2 in calls.
TEST_F(LoopTest, RemovingTheMiddleEntryKeepsTheOthersInOrder) {
  Pipe a, b, c;
  xPL_addIODevice(recordAndDrain, 1, a.readFD(), TRUE, FALSE, FALSE);
  xPL_addIODevice(recordAndDrain, 2, b.readFD(), TRUE, FALSE, FALSE);
  xPL_addIODevice(recordAndDrain, 3, c.readFD(), TRUE, FALSE, FALSE);
  EXPECT_TRUE(xPL_removeIODevice(b.readFD()));
  a.signal();
  b.signal();
  c.signal();
  xPL_processMessages(0);
  EXPECT_EQ(calls, (std::vector<int>{3, 1}));
}

// For descriptors that stay ready: records the call and unregisters itself.
void recordAndRemove(int theFD, int revents, int userValue) {
  calls.push_back(userValue);
  callRevents.push_back(revents);
  // Draining cannot quiet a writable socket or a broken pipe: they are reported again at each
  // poll. Leaving the registry is what lets the loop come to rest.
  xPL_removeIODevice(theFD);
}

// Each case registers one descriptor with one combination of flags and compares the revents its
// handler received. An empty list means the handler must not be called at all, as for a writable
// socket that is watched for errors alone.
TEST_F(LoopTest, WatchFlagsSelectThePollEvents) {
  UdpPeer quiet;  // writable, nothing to read
  ASSERT_TRUE(quiet.ok());
  int brokenPipe[2];
  ASSERT_EQ(pipe2(brokenPipe, O_NONBLOCK), 0);
  close(brokenPipe[0]);  // the write end now has an error pending
  const struct {
    const char* name;
    int fd;
    Bool read, write, error;
    std::vector<int> revents;
  } cases[] = {
      {"read, nothing to read", quiet.fd(), TRUE, FALSE, FALSE, {}},
      {"write, writable", quiet.fd(), FALSE, TRUE, FALSE, {POLLOUT}},
      {"error, writable", quiet.fd(), FALSE, FALSE, TRUE, {}},
      {"read and write, writable", quiet.fd(), TRUE, TRUE, FALSE, {POLLOUT}},
      {"error, broken pipe", brokenPipe[1], FALSE, FALSE, TRUE, {POLLERR}},
  };
  for (const auto& c : cases) {
    calls.clear();
    callRevents.clear();
    ASSERT_TRUE(xPL_addIODevice(recordAndRemove, 1, c.fd, c.read, c.write, c.error)) << c.name;
    xPL_processMessages(0);
    EXPECT_EQ(callRevents, c.revents) << c.name;
    // Needed for the cases whose handler never ran. Where it did run, the entry has already
    // removed itself and this call finds nothing.
    xPL_removeIODevice(c.fd);
  }
  close(brokenPipe[1]);
}

// The bit 0x8000 is the sign bit of the 16-bit revents field. Together with POLLIN (1) it makes
// 0x8001, which must reach the handler's int as -32767; widening without the sign would give
// 32769.
TEST_F(LoopTest, ReventsAreWidenedWithTheirSign) {
  Pipe p;
  ASSERT_TRUE(xPL_addIODevice(recordAndDrain, 3, p.readFD(), TRUE, FALSE, FALSE));
  p.signal();
  addedRevents = static_cast<short>(0x8000);
  xPL_processMessages(0);
  addedRevents = 0;
  EXPECT_EQ(callRevents, (std::vector<int>{static_cast<short>(0x8000 | POLLIN)}));
  ASSERT_EQ(callRevents.size(), 1u);
  EXPECT_LT(callRevents[0], 0);
}

// Handlers that change the registry while it is being dispatched.
struct WalkCase {
  // One scenario for walkHandler. Entries are numbered 0 to 3 in the order of registration, so an
  // undisturbed walk calls 3, 2, 1, 0, and expected shows what the actor's changes leave of that.
  const char* name;
  int actor;                  // the entry whose handler acts
  std::vector<int> removes;   // entries it removes
  bool readdsItself;          // and registers its descriptor again
  std::vector<int> expected;  // handlers called during the walk
};

// Handlers receive only a descriptor, its events and an int, so the scenario and the descriptors
// reach walkHandler through these globals. walkFDs is indexed by entry number.
const WalkCase* currentWalk = nullptr;
std::vector<int> walkFDs;

void walkHandler(int theFD, int, int userValue) {
  calls.push_back(userValue);
  if (userValue == currentWalk->actor) {
    for (int entry : currentWalk->removes) xPL_removeIODevice(walkFDs[entry]);
    // The new entry gets the value 9, which matches no actor, so it would not act again if called.
    // It also must not turn up in the walk that is under way, which is why no expected list
    // contains a 9.
    if (currentWalk->readdsItself) xPL_addIODevice(walkHandler, 9, theFD, TRUE, FALSE, FALSE);
  }
  drain(theFD);
}

// All four pipes are signalled before the loop runs, so one poll reports them all and the walk is
// disturbed halfway. Removing an entry must neither skip a remaining one nor visit one twice: when
// entry 1 removes the visited entry 3, entry 0 still gets its single call.
TEST_F(LoopTest, HandlersMayChangeTheRegistryDuringDispatch) {
  const WalkCase cases[] = {
      {"removes an older ready entry", 3, {1}, false, {3, 2, 0}},
      {"removes itself and an older entry", 2, {2, 0}, false, {3, 2, 1}},
      {"removes every older entry", 3, {0, 1, 2}, false, {3}},
      {"removes a newer, visited entry", 1, {3}, false, {3, 2, 1, 0}},
      {"removes itself and registers again", 2, {2}, true, {3, 2, 1, 0}},
  };
  for (const WalkCase& c : cases) {
    Pipe pipes[4];
    walkFDs.clear();
    for (int i = 0; i < 4; i++) {
      walkFDs.push_back(pipes[i].readFD());
      xPL_addIODevice(walkHandler, i, pipes[i].readFD(), TRUE, FALSE, FALSE);
      pipes[i].signal();
    }
    currentWalk = &c;
    calls.clear();
    xPL_processMessages(0);
    EXPECT_EQ(calls, c.expected) << c.name;
    for (int fd : walkFDs) {
      // Repeats until no entry is left for the descriptor, including one the handler added again.
      // The pipes close at the end of this round and their numbers may be reused by the next,
      // where a leftover entry would match.
      while (xPL_removeIODevice(fd)) {
      }
    }
    EXPECT_EQ(ioDeviceCount(), 1) << c.name;
  }
}

void shutdownHandler(int theFD, int, int userValue) {
  calls.push_back(userValue);
  drain(theFD);
  // Detaches in the middle of a dispatch. TearDown calls xPL_shutdown once more afterwards, so the
  // tests also depend on a repeated shutdown being accepted.
  xPL_shutdown();
}

// Both pipes are ready in the same poll and the newer entry is visited first. Once its handler has
// shut the network down, the older one must not be called, although its event was already
// reported.
TEST_F(LoopTest, HandlerThatShutsDownEndsTheLoopAtOnce) {
  Pipe older, newer;
  xPL_addIODevice(recordAndDrain, 1, older.readFD(), TRUE, FALSE, FALSE);
  xPL_addIODevice(shutdownHandler, 2, newer.readFD(), TRUE, FALSE, FALSE);
  older.signal();
  newer.signal();
  const int runsBefore = loopCounters().periodicRuns;
  // With -1 the loop has no time limit, so its return here is the work of the shutdown.
  EXPECT_FALSE(xPL_processMessages(-1));
  EXPECT_EQ(calls, (std::vector<int>{2}));
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(loopCounters().periodicRuns, runsBefore + 1);  // once, on the way out
}

// ---- Waits ----------------------------------------------------------------

TEST_F(LoopTest, ShortWaitsReturnAfterOnePeriodicRun) {
  // A timeout of -5 behaves like 0 and does not wait, unlike -1, which waits without limit. Each
  // of these calls does the periodic work once, even when the whole wait is shorter than a second.
  const struct {
    int timeout;
    long minMillis;
    long maxMillis;
  } cases[] = {{0, 0, 200}, {-5, 0, 200}, {300, 290, 800}};
  for (const auto& c : cases) {
    const int runsBefore = loopCounters().periodicRuns;
    const auto start = Clock::now();
    EXPECT_FALSE(xPL_processMessages(c.timeout));
    const long took = millisSince(start);
    EXPECT_GE(took, c.minMillis) << c.timeout;
    EXPECT_LE(took, c.maxMillis) << c.timeout;
    EXPECT_EQ(loopCounters().periodicRuns, runsBefore + 1) << c.timeout;
  }
}

// The 2500 ms are waited as 1000, 1000 and 500. Periodic work follows the two full seconds but not
// the closing half, hence 2 runs; a call whose whole timeout is below a second does get its one
// run.
TEST_F(LoopTest, BoundedWaitRunsPeriodicWorkAfterEachFullSecondOnly) {
  const xPL_LoopCounters before = loopCounters();
  const auto start = Clock::now();
  EXPECT_FALSE(xPL_processMessages(2500));
  const long took = millisSince(start);
  EXPECT_GE(took, 2490);
  EXPECT_LE(took, 3300);
  const xPL_LoopCounters after = loopCounters();
  EXPECT_EQ(after.periodicRuns, before.periodicRuns + 2);
  // No hub has confirmed: the heartbeat check runs on every periodic run.
  EXPECT_EQ(after.heartbeatChecks, before.heartbeatChecks + 2);
}

// Uses no fixture, so nothing is attached. Even -1 must then return at once instead of waiting for
// events.
TEST(LoopUnattached, RunsThePeriodicWorkOnceAndReturns) {
  const int runsBefore = loopCounters().periodicRuns;
  EXPECT_FALSE(xPL_processMessages(-1));
  EXPECT_EQ(loopCounters().periodicRuns, runsBefore + 1);
}

// Snapshots of the periodic run counter, taken inside the handlers so that a test can tell how
// many runs came before a given event. LoopTest::SetUp does not clear them, and a test that checks
// their size needs them empty at its start.
std::vector<int> periodicRunsAtEvents;
std::vector<int> periodicRunsAtTimer;
Clock::time_point lastEventAt;
Clock::time_point timerFiredAt;

void eventHandler(int theFD, int, int) {
  periodicRunsAtEvents.push_back(loopCounters().periodicRuns);
  lastEventAt = Clock::now();
  drain(theFD);
}

// The counter is read before the shutdown and already includes the run that is firing this timer,
// which is why the test below expects one more than at its start.
void shutdownTimer(int, xPL_ObjectPtr) {
  periodicRunsAtTimer.push_back(loopCounters().periodicRuns);
  timerFiredAt = Clock::now();
  xPL_shutdown();
}

// Five events 400 ms apart never leave a quiet second, so the 1-second timer, though due, has to
// wait. The last event comes at about 2000 ms and the timer fires at about 3000 ms, ending the
// loop.
TEST_F(LoopTest, SteadyEventsPostponeThePeriodicWorkUntilAQuietSecond) {
  Pipe p;
  xPL_addIODevice(eventHandler, 0, p.readFD(), TRUE, FALSE, FALSE);
  xPL_addTimeoutHandler(shutdownTimer, 1, nullptr);
  const int runsBefore = loopCounters().periodicRuns;
  // The thread touches nothing but the pipe; handlers and counters stay on the thread that runs
  // the loop. It holds p by reference and must be joined before p goes out of scope.
  std::thread writer([&p] {
    for (int i = 0; i < 5; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      p.signal();
    }
  });
  EXPECT_FALSE(xPL_processMessages(-1));
  writer.join();
  ASSERT_EQ(periodicRunsAtEvents.size(), 5u);
  for (int runs : periodicRunsAtEvents) EXPECT_EQ(runs, runsBefore);
  ASSERT_EQ(periodicRunsAtTimer.size(), 1u);
  EXPECT_EQ(periodicRunsAtTimer[0], runsBefore + 1);
  EXPECT_GE(
      std::chrono::duration_cast<std::chrono::milliseconds>(timerFiredAt - lastEventAt).count(),
      990);
}

void shutdownOnEvent(int theFD, int, int) {
  periodicRunsAtEvents.push_back(loopCounters().periodicRuns);
  lastEventAt = Clock::now();
  drain(theFD);
  xPL_shutdown();
}

// A timeout of exactly 1000 does not end the call after a second: the loop keeps waiting second by
// second until the handler shuts the network down at about 2500 ms.
TEST_F(LoopTest, OneSecondWaitsRunUntilTheNetworkIsShutDown) {
  periodicRunsAtEvents.clear();
  Pipe p;
  xPL_addIODevice(shutdownOnEvent, 0, p.readFD(), TRUE, FALSE, FALSE);
  const int runsBefore = loopCounters().periodicRuns;
  std::thread writer([&p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    p.signal();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(xPL_processMessages(1000));
  writer.join();
  // It returned only because the handler shut the network down.
  ASSERT_EQ(periodicRunsAtEvents.size(), 1u);
  const long eventAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(lastEventAt - start).count();
  EXPECT_GE(eventAfter, 2450);
  // Periodic work after each quiet second, and each of those waits was full.
  const int fullWaits = periodicRunsAtEvents[0] - runsBefore;
  EXPECT_GE(fullWaits, 2);
  // With the event at 2500 ms, two waits can have been full: 2 * 1000 is within 2500 + 50. A third
  // would mean that periodic work ran before its second was over.
  EXPECT_LE(fullWaits * 1000L, eventAfter + 50);
  // No further run follows the shutdown here, in contrast to the call with -1, which adds one on
  // its way out.
  EXPECT_EQ(loopCounters().periodicRuns, periodicRunsAtEvents[0]);
}

// The event comes at 1.5 s, after one periodic run. The full 2.5 s then start afresh, so the call
// returns at about 4 s, and the two runs counted below are those after the event.
TEST_F(LoopTest, EventInABoundedWaitRestartsTheCountOfQuietTime) {
  periodicRunsAtEvents.clear();
  Pipe p;
  xPL_addIODevice(eventHandler, 0, p.readFD(), TRUE, FALSE, FALSE);
  std::thread writer([&p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    p.signal();
  });
  EXPECT_FALSE(xPL_processMessages(2500));
  const auto returnedAt = Clock::now();
  writer.join();
  ASSERT_EQ(periodicRunsAtEvents.size(), 1u);
  // A whole 2.5 s without events after the one event, not 2.5 s in all.
  const long quietAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - lastEventAt).count();
  EXPECT_GE(quietAfter, 2450);
  EXPECT_LE(quietAfter, 3300);
  // Periodic work after the two full seconds since the event, not after the
  // closing half second.
  EXPECT_EQ(loopCounters().periodicRuns - periodicRunsAtEvents[0], 2);
}

// Written by a signal handler and read by the test, for which the language provides volatile
// sig_atomic_t.
volatile sig_atomic_t alarmsSeen = 0;
void onAlarm(int) {
  alarmsSeen = alarmsSeen + 1;
}

TEST_F(LoopTest, InterruptedWaitIsRetried) {
  struct sigaction action = {};
  action.sa_handler = onAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll fails with EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval shot = {};
  // Fires once after 100 ms; the repeat interval stays zero, so exactly one signal is expected. It
  // arrives before the writer's event at 250 ms and therefore interrupts a wait that has seen
  // nothing yet.
  shot.it_value.tv_usec = 100000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &shot, nullptr), 0);

  Pipe p;
  xPL_addIODevice(recordAndDrain, 7, p.readFD(), TRUE, FALSE, FALSE);
  std::thread writer([&p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    p.signal();
  });
  xPL_setDebugging(TRUE);
  StderrCapture err;
  const int runsBefore = loopCounters().periodicRuns;
  const auto start = Clock::now();
  EXPECT_FALSE(xPL_processMessages(500));
  writer.join();
  EXPECT_EQ(alarmsSeen, 1);
  EXPECT_EQ(calls, (std::vector<int>{7}));  // the event after the signal still arrives
  EXPECT_GE(millisSince(start), 700);       // 250 ms, then a full 500 ms wait
  EXPECT_EQ(loopCounters().periodicRuns, runsBefore + 1);
  EXPECT_FALSE(err.contains("Error while polling devices"));
  // The signal action belongs to the whole process, so the previous one is put back.
  sigaction(SIGALRM, &previous, nullptr);
}

// With the listening socket there are 21 entries against a limit of 8, and poll answers with
// EINVAL when it is given more entries than the descriptor limit. Unlike an interrupted wait, this
// failure ends even a loop without a time limit.
TEST_F(LoopTest, FailingPollEndsTheLoopWithoutPeriodicWork) {
  Pipe p;
  for (int i = 0; i < 20; i++) xPL_addIODevice(recordAndDrain, i, p.readFD(), TRUE, FALSE, FALSE);
  xPL_setDebugging(TRUE);
  StderrCapture err;
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  // Just the soft limit is lowered, so it can be raised again afterwards. Descriptors that are
  // already open keep working under the lower limit.
  small.rlim_cur = 8;  // fewer than the registered entries: poll refuses them
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  const int runsBefore = loopCounters().periodicRuns;
  EXPECT_FALSE(xPL_processMessages(-1));
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(err.contains("xPL_DEBUG: Error while polling devices - " +
                           std::string(strerror(EINVAL)) + " (" + std::to_string(EINVAL) +
                           ") - terminating\n"));
  EXPECT_EQ(loopCounters().periodicRuns, runsBefore);
  EXPECT_TRUE(calls.empty());
}

// Runs one periodic pass at a loop time theSeconds later than the last.
void passAfter(int theSeconds) {
  // Moves the loop's clock forward instead of sleeping, so intervals of a minute are tested at
  // once. Real time still counts on top, and a second boundary may add one to what a test sees as
  // elapsed.
  advanceLoopClock(theSeconds);
  xPL_processMessages(0);
}

TEST_F(LoopTest, HeartbeatCheckOnEveryRunUntilTheHubConfirmsThenEveryFiveSeconds) {
  for (int i = 0; i < 3; i++) {
    const int checks = loopCounters().heartbeatChecks;
    xPL_processMessages(0);
    EXPECT_EQ(loopCounters().heartbeatChecks, checks + 1);
  }
  // Plays the hub by sending a heartbeat of another device to the library's own port; receiving it
  // is what confirms the hub.
  UdpPeer hub;
  ASSERT_TRUE(hub.sendTo(static_cast<uint16_t>(xPL_getPort()),
                         heartbeatText("hbeat.app", "acme-thing.one", xPL_getPort())));
  int checks = loopCounters().heartbeatChecks;
  xPL_processMessages(0);
  ASSERT_TRUE(xPL_isHubConfirmed());
  EXPECT_EQ(loopCounters().heartbeatChecks, checks);  // the last check was just now

  // Ten seconds are more than the five required, so a check runs and the count starts again. After
  // 3 s more nothing is due; after another 2 s the sum is 5 and the next check runs.
  passAfter(10);
  EXPECT_EQ(loopCounters().heartbeatChecks, checks + 1);
  passAfter(3);
  EXPECT_EQ(loopCounters().heartbeatChecks, checks + 1);
  passAfter(2);
  EXPECT_EQ(loopCounters().heartbeatChecks, checks + 2);
}

// ---- Timers ---------------------------------------------------------------

struct Firing {
  std::string name;
  int elapsed;
  bool operator==(const Firing&) const = default;
};
std::vector<Firing> firings;
std::vector<std::string> firedNames() {
  std::vector<std::string> names;
  for (const Firing& f : firings) names.push_back(f.name);
  return names;
}

// The user value is the timer's name, a string literal in these tests, so the pointer stays valid
// for as long as the timer is registered.
void recordTimer(int elapsed, xPL_ObjectPtr userValue) {
  firings.push_back({static_cast<const char*>(userValue), elapsed});
}

// Records the same way as recordTimer but is a function of its own, because timers are removed by
// their handler and a test needs one that does not match.
void otherTimer(int elapsed, xPL_ObjectPtr userValue) {
  recordTimer(elapsed, userValue);
}

void secondStep(int elapsed, xPL_ObjectPtr userValue) {
  recordTimer(elapsed, userValue);
}

void firstStep(int elapsed, xPL_ObjectPtr userValue) {
  recordTimer(elapsed, userValue);
  // Removes the running timer and adds its successor while the pass is still going on, so the
  // registry changes under the walk that called this handler.
  xPL_removeTimeoutHandler(firstStep);
  xPL_addTimeoutHandler(secondStep, 1, const_cast<char*>("second"));
}

// Removes the first timer of recordTimer.
void removerTimer(int elapsed, xPL_ObjectPtr userValue) {
  recordTimer(elapsed, userValue);
  xPL_removeTimeoutHandler(recordTimer);
}

xPL_ObjectPtr name(const char* theName) {
  // The library takes a non-const pointer; the handlers here merely read the text, so casting away
  // const from a literal does no harm.
  return const_cast<char*>(theName);
}

// Needs no network: an unattached loop does its periodic work once per call and returns, and that
// is enough to drive the timers.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { firings.clear(); }
};

// The first four timers fill the first block and the fifth makes it 8. Removing one lowers the
// count but does not give the room back.
TEST_F(TimerTest, RegistryGrowsByFourAndRemovesTheFirstMatch) {
  for (int i = 0; i < 5; i++) xPL_addTimeoutHandler(recordTimer, 1, name("t"));
  EXPECT_EQ(timeoutHandlerCount(), 5);
  EXPECT_EQ(timeoutHandlerAllocCount(), 8);
  EXPECT_FALSE(xPL_removeTimeoutHandler(otherTimer));
  EXPECT_TRUE(xPL_removeTimeoutHandler(recordTimer));
  EXPECT_EQ(timeoutHandlerCount(), 4);
  EXPECT_EQ(timeoutHandlerAllocCount(), 8);
}

TEST_F(TimerTest, FiresAtTheFirstPassAfterItsIntervalNeverEarly) {
  xPL_addTimeoutHandler(recordTimer, 60, name("minute"));
  // Stops two seconds short, so that a real second passing in the meantime cannot make the timer
  // due. The single steps that follow then find the first pass at which it fires.
  passAfter(58);
  EXPECT_TRUE(firings.empty());
  for (int i = 0; i < 3 && firings.empty(); i++) passAfter(1);
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_GE(firings[0].elapsed, 60);
  EXPECT_LE(firings[0].elapsed, 61);
  passAfter(1);
  EXPECT_EQ(firings.size(), 1u);
}

// Five seconds after registration a 2-second timer fires once, not twice, and is told 5 rather
// than its interval. The 6 allows for a second boundary during the test.
TEST_F(TimerTest, HandlerReceivesTheSecondsSinceItLastFired) {
  xPL_addTimeoutHandler(recordTimer, 2, name("two"));
  passAfter(5);
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_GE(firings[0].elapsed, 5);
  EXPECT_LE(firings[0].elapsed, 6);
}

TEST_F(TimerTest, TimerPassesAtMostOncePerSecond) {
  for (int attempt = 0; attempt < 5; attempt++) {
    const int passes = loopCounters().timerPasses;
    const long before = loopClockNow();
    xPL_processMessages(0);
    xPL_processMessages(0);
    xPL_processMessages(0);
    // Across a boundary two passes would be correct, so such an attempt proves nothing and is
    // dropped for another.
    if (loopClockNow() != before) continue;  // a second boundary fell in between
    EXPECT_EQ(loopCounters().timerPasses, passes + 1);
    return;
  }
  ADD_FAILURE() << "no quiet second found";
}

// Timers also run newest first. The successor registered during the first pass is the newest
// entry, yet it must wait for the next pass, where it comes before "other".
TEST_F(TimerTest, SequencerStartsItsSuccessorForALaterPass) {
  xPL_addTimeoutHandler(otherTimer, 1, name("other"));
  xPL_addTimeoutHandler(firstStep, 1, name("first"));
  passAfter(1);
  EXPECT_EQ(firedNames(), (std::vector<std::string>{"first", "other"}));
  firings.clear();
  passAfter(1);
  EXPECT_EQ(firedNames(), (std::vector<std::string>{"second", "other"}));
  EXPECT_EQ(timeoutHandlerCount(), 2);
}

// The two registrations are separate timers. Removal by handler takes the older one, "one", so
// "two" is what still fires.
TEST_F(TimerTest, SameHandlerTwiceMakesTwoTimers) {
  xPL_addTimeoutHandler(recordTimer, 1, name("one"));
  xPL_addTimeoutHandler(recordTimer, 1, name("two"));
  passAfter(1);
  EXPECT_EQ(firedNames(), (std::vector<std::string>{"two", "one"}));
  EXPECT_TRUE(xPL_removeTimeoutHandler(recordTimer));
  firings.clear();
  passAfter(1);
  EXPECT_EQ(firedNames(), (std::vector<std::string>{"two"}));
}

// The remover is the newest and runs first. It takes out the oldest recordTimer entry, "first",
// before the walk gets to it, and in the next pass it takes out "second" the same way.
TEST_F(TimerTest, TimerRemovedBeforeItsTurnIsNotCalled) {
  xPL_addTimeoutHandler(recordTimer, 1, name("first"));
  xPL_addTimeoutHandler(recordTimer, 1, name("second"));
  xPL_addTimeoutHandler(removerTimer, 1, name("remover"));
  passAfter(1);
  EXPECT_EQ(firedNames(), (std::vector<std::string>{"remover", "second"}));
  firings.clear();
  passAfter(1);
  EXPECT_EQ(firedNames(), (std::vector<std::string>{"remover"}));
}

// "older" is at index 0 and the remover at index 1. When the remover deletes index 0 it moves down
// there itself, just where the walk goes next. Its interval of 0 makes it due at each pass, so
// being due cannot hide a second call.
TEST_F(TimerTest, TimerMovedDownByARemovalIsNotCalledTwice) {
  xPL_addTimeoutHandler(recordTimer, 1, name("older"));
  xPL_addTimeoutHandler(removerTimer, 0, name("every pass"));
  passAfter(1);
  EXPECT_EQ(firedNames(), (std::vector<std::string>{"every pass"}));
}

}  // namespace

// ---- Opt-ins: periodic work every second, discovery answers in the loop -----

namespace {

std::vector<long> passSeconds;  // loop clock at each firing of the 1-second timer
int streamEvents = 0;
int eventsWhileAnswerPending = 0;

void secondTimer(int, xPL_ObjectPtr) {
  passSeconds.push_back(loopClockNow());
}

// Drains a stream of events; the loop ends after `limit` of them.
void streamHandler(int theFD, int, int limit) {
  drain(theFD);
  // Counts events served while an answer is still waiting for its time, which shows that the wait
  // does not block the loop.
  if (pendingDiscoveryAnswers() > 0) eventsWhileAnswerPending++;
  // The limit arrives as the device's user value, so the test sets the length of the stream when
  // it registers the pipe.
  if (++streamEvents >= limit) xPL_shutdown();
}

// Signals the pipe every periodMs, count times, from a thread of its own.
std::thread eventStream(const Pipe& p, int periodMs, int count) {
  // The first signal comes after one period, not at once. The caller must join the thread before
  // the pipe is destroyed, because the thread keeps a reference to it.
  return std::thread([&p, periodMs, count] {
    for (int i = 0; i < count; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
      p.signal();
    }
  });
}

// The time is taken from the same steady clock the tests use, so it can be subtracted from theirs
// directly.
struct SentDatagram {
  std::string text;
  Clock::time_point at;
};
std::vector<SentDatagram> sentDatagrams;

// Stands in for the real send: it keeps a copy of the data, sized by dataLen and not by a
// terminating zero, and reports success.
Bool keepSent(const char* theData, int dataLen) {
  sentDatagrams.push_back({std::string(theData, static_cast<size_t>(dataLen)), Clock::now()});
  return TRUE;
}

// Both switches and the send hook outlive a single test, so TearDown sets them back before the
// network is shut down; otherwise the next case would start with them still on.
class OptInTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    passSeconds.clear();
    sentDatagrams.clear();
    streamEvents = 0;
    eventsWhileAnswerPending = 0;
  }
  void TearDown() override {
    xPL_setTimersEverySecond(FALSE);
    xPL_setDiscoveryAnswersInLoop(FALSE);
    setRawSendHook(nullptr);
    LoopTest::TearDown();
  }
};

}  // namespace

TEST_F(OptInTest, OffByDefault) {
  EXPECT_FALSE(xPL_isTimersEverySecond());
  EXPECT_FALSE(xPL_isDiscoveryAnswersInLoop());
}

TEST_F(OptInTest, TimersRunEverySecondThroughASteadyStreamButNeverTwiceInOne) {
  xPL_setTimersEverySecond(TRUE);
  ASSERT_TRUE(xPL_isTimersEverySecond());
  Pipe p;
  constexpr int kEvents = 20;  // one every 200 ms: never a quiet second
  xPL_addIODevice(streamHandler, kEvents, p.readFD(), TRUE, FALSE, FALSE);
  xPL_addTimeoutHandler(secondTimer, 1, nullptr);
  const xPL_LoopCounters before = loopCounters();
  const long startSecond = loopClockNow();
  std::thread writer = eventStream(p, 200, kEvents);
  EXPECT_FALSE(xPL_processMessages(-1));
  writer.join();
  // The loop clock counts whole seconds. A stream of about 4 s can touch 5 different ones, which
  // is why the limits below allow one pass more than the difference.
  const long seconds = loopClockNow() - startSecond;
  const xPL_LoopCounters after = loopCounters();
  EXPECT_EQ(streamEvents, kEvents);
  // About four seconds of events: the timer fired in most of them, each time
  // in a second of its own.
  EXPECT_GE(passSeconds.size(), 3u);
  // Strictly rising values mean that no two firings fell into the same second of the loop clock.
  for (size_t i = 1; i < passSeconds.size(); i++) EXPECT_GT(passSeconds[i], passSeconds[i - 1]);
  EXPECT_LE(after.timerPasses - before.timerPasses, seconds + 1);
  EXPECT_LE(after.periodicRuns - before.periodicRuns, seconds + 1);
  // No hub has confirmed: the heartbeat check goes with every periodic run.
  EXPECT_EQ(after.heartbeatChecks - before.heartbeatChecks, after.periodicRuns - before.periodicRuns);
}

// Waiting 3 s touches at most 4 seconds of the loop clock, and 2 is the least accepted. Without
// events the option must not add a second pass to those of the quiet seconds.
TEST_F(OptInTest, QuietLoopStillRunsOnePassASecond) {
  xPL_setTimersEverySecond(TRUE);
  xPL_addTimeoutHandler(secondTimer, 1, nullptr);
  const xPL_LoopCounters before = loopCounters();
  const auto start = Clock::now();
  EXPECT_FALSE(xPL_processMessages(3000));
  EXPECT_GE(millisSince(start), 2990);
  const int passes = loopCounters().timerPasses - before.timerPasses;
  EXPECT_GE(passes, 2);
  EXPECT_LE(passes, 4);
  for (size_t i = 1; i < passSeconds.size(); i++) EXPECT_GT(passSeconds[i], passSeconds[i - 1]);
}

TEST_F(OptInTest, DiscoveryAnswerIsWaitedForInTheLoopAndGivenOnce) {
  xPL_setDiscoveryAnswersInLoop(TRUE);
  ASSERT_TRUE(xPL_isDiscoveryAnswersInLoop());
  setRawSendHook(keepSent);
  xPL_ServicePtr service = xPL_createService("acme", "thermo", "main");
  xPL_setServiceEnabled(service, TRUE);
  // Drops whatever was sent while the service was created and enabled, so that the heartbeats
  // counted later are answers to the requests.
  sentDatagrams.clear();
  UdpPeer manager;
  const std::string request =
      wireText("xpl-cmnd", "other-mgr.x", "*", "hbeat.request", {{"command", "request"}});
  Pipe p;
  // The stream outlasts the latest answer time accepted below, 2800 ms, so the loop is still
  // running when the answer falls due.
  constexpr int kEvents = 40;  // 4 seconds of events every 100 ms
  xPL_addIODevice(streamHandler, kEvents, p.readFD(), TRUE, FALSE, FALSE);
  // Taken before the first request leaves, so the measured delay cannot come out shorter than the
  // real one.
  const auto askedAt = Clock::now();
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(manager.sendTo(static_cast<uint16_t>(xPL_getPort()), request));
  }
  std::thread writer = eventStream(p, 100, kEvents);
  EXPECT_FALSE(xPL_processMessages(-1));
  writer.join();
  std::vector<long> answersAfterMs;
  for (const SentDatagram& sent : sentDatagrams) {
    // Picks out heartbeats by their schema line, so other datagrams do not count as answers.
    if (sent.text.find("\nhbeat.app\n") == std::string::npos) continue;
    answersAfterMs.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(sent.at - askedAt).count());
  }
  // Five requests, one answer, after its random delay; the stream of events
  // was served all the while.
  ASSERT_EQ(answersAfterMs.size(), 1u);
  EXPECT_GE(answersAfterMs[0], 500);
  EXPECT_LE(answersAfterMs[0], 2800);
  EXPECT_GE(eventsWhileAnswerPending, 3);
  EXPECT_EQ(pendingDiscoveryAnswers(), 0);
  xPL_releaseService(service);
}

TEST_F(OptInTest, ReleasedServiceLeavesNoPendingAnswer) {
  xPL_setDiscoveryAnswersInLoop(TRUE);
  setRawSendHook(keepSent);
  xPL_ServicePtr service = xPL_createService("acme", "thermo", "main");
  UdpPeer manager;
  ASSERT_TRUE(manager.sendTo(static_cast<uint16_t>(xPL_getPort()),
                             wireText("xpl-cmnd", "other-mgr.x", "*", "hbeat.request", {})));
  // Long enough to receive the request, but well below the 500 ms that the test above takes as the
  // earliest answer, so the answer must still be pending.
  xPL_processMessages(100);
  ASSERT_EQ(pendingDiscoveryAnswers(), 1);
  xPL_releaseService(service);
  EXPECT_EQ(pendingDiscoveryAnswers(), 0);
  // Cleared after the release, so anything the release itself sent does not count. The 3 s that
  // follow go beyond the latest answer time, and an answer that had survived the release would
  // appear in them.
  sentDatagrams.clear();
  xPL_processMessages(3000);
  EXPECT_TRUE(sentDatagrams.empty());
}
