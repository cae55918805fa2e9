// The daemon's command line and its life as a process, with the real
// binary: a bad option ends it with the usage text before it says anything
// on xPL; without a network to attach to it gives up with "Unable to start
// xPL"; without "-d" the started process returns at once and a detached
// child carries on; with "-d" it stays in the foreground, traces, and ends
// with its goodbye on SIGTERM or SIGINT; with "-f" it stays too but says
// only what an operator needs; a signal while the link waits for its next
// try ends it at once.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "child_process.h"
#include "gateway_harness.h"
#include "spine_support.h"

namespace {

using gwtest::Controller;
using gwtest::fromGateway;
using gwtest::GatewayDaemon;

constexpr const char* kUsage = "usage: razizeded-ive [-d] [-f] [-mqtt FILE]\n";

bool heardFromGateway(const Controller& controller, size_t from = 0) {
  return !controller
              .matching(
                  [](const WireMessage& m) {
                    return m.source().rfind("vellomo-calidrom.", 0) == 0;
                  },
                  from)
              .empty();
}

struct BadOptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* complaint;  // the option parser's own line, before the usage text
};

void PrintTo(const BadOptionCase& c, std::ostream* os) {
  *os << c.name;
}

class BadOption : public ::testing::TestWithParam<BadOptionCase> {};

TEST_P(BadOption, PrintsTheUsageAndExitsOneBeforeAnyXplTraffic) {
  Controller controller;
  ASSERT_TRUE(controller.ready());
  GatewayDaemon daemon;
  daemon.start(GetParam().args);
  EXPECT_EQ(daemon.waitExit(5000), 1);
  controller.listen(1500);
  EXPECT_FALSE(heardFromGateway(controller));
  const std::string log = daemon.log();
  const size_t complaint = log.find(GetParam().complaint);
  const size_t usage = log.find(kUsage);
  ASSERT_NE(complaint, std::string::npos) << log;
  ASSERT_NE(usage, std::string::npos) << log;
  EXPECT_LT(complaint, usage) << log;
  EXPECT_EQ(log.find("usage", usage + 1), std::string::npos) << "usage written twice: " << log;
  EXPECT_TRUE(spine::sanitizerClean(log));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadOption,
    ::testing::Values(BadOptionCase{"Letter", {"-x"}, "invalid option -- 'x'"},
                      BadOptionCase{"AfterD", {"-d", "-q"}, "invalid option -- 'q'"},
                      BadOptionCase{"JoinedToD", {"-dz"}, "invalid option -- 'z'"},
                      BadOptionCase{"AfterF", {"-f", "-g"}, "invalid option -- 'g'"},
                      BadOptionCase{"LongForm", {"--help"}, "invalid option -- '-'"},
                      // the library's own options are taken off first, so
                      // they never count as bad, but the rest still does
                      BadOptionCase{"AfterXplDebug", {"-xpldebug", "-k"}, "invalid option -- 'k'"},
                      BadOptionCase{
                          "AfterInterface", {"-interface", "v0", "-y"}, "invalid option -- 'y'"}),
    [](const ::testing::TestParamInfo<BadOptionCase>& info) {
      return std::string(info.param.name);
    });

// Runs the daemon in a network namespace of its own with loopback only.
class LoopbackOnly : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LoopbackOnly, CannotAttachAndSaysUnableToStartXpl) {
  // The daemon and its arguments reach the shell as its own arguments, so
  // a build tree whose path holds blanks is run all the same.
  const char* script =
      "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up || exit 99; exec \"$0\" \"$@\"";
  std::vector<std::string> argv = {"/usr/bin/env", "unshare", "--net", "--",
                                   "sh",           "-c",      script,  RAZ_GATEWAY_BINARY};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  ChildProcess child;
  child.spawn(argv, true);
  EXPECT_EQ(child.waitExit(10000), 1);
  const std::string log = child.output();
  const std::string text = "Unable to start xPL";
  ASSERT_GE(log.size(), text.size()) << log;
  EXPECT_EQ(log.substr(log.size() - text.size()), text) << "no line end after it: " << log;
  EXPECT_TRUE(spine::sanitizerClean(log));
}

// Without "-d" too: the attachment comes before daemonising, so its
// failure still reaches the terminal.
INSTANTIATE_TEST_SUITE_P(Cases, LoopbackOnly,
                         ::testing::Values(std::vector<std::string>{"-d"},
                                           std::vector<std::string>{}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return std::string(info.param.empty() ? "Daemon" : "Foreground");
                         });

// ---- Daemonising -------------------------------------------------------------

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The running razizeded-ive processes of this test's network namespace
// (other tests run theirs in namespaces of their own).
std::vector<pid_t> daemonsHere() {
  char binary[PATH_MAX];
  if (realpath(RAZ_GATEWAY_BINARY, binary) == nullptr) return {};
  const std::string ownNet = linkTarget("/proc/self/ns/net");
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    if (linkTarget(base + "/exe") != binary || linkTarget(base + "/ns/net") != ownNet) continue;
    std::ifstream stat(base + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    if (state != "Z") found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Kills whatever daemon of this namespace is still running when it goes.
struct DetachedDaemonGuard {
  ~DetachedDaemonGuard() {
    for (pid_t pid : daemonsHere()) kill(pid, SIGKILL);
  }
};

bool gone(pid_t pid, int waitMs) {
  const int64_t end = simtest::monotonicMs() + waitMs;
  while (simtest::monotonicMs() < end) {
    const auto left = daemonsHere();
    if (std::find(left.begin(), left.end(), pid) == left.end()) return true;
    usleep(20000);
  }
  return false;
}

TEST(Daemonising, WithoutDashDTheStarterReturnsAtOnceAndADetachedChildHeartbeats) {
  // Nothing is configured, so the detached child, whose working directory is
  // "/", has nothing to save there.
  struct stat before;
  const bool fileWasThere = stat("/razizeded-ive.xml", &before) == 0;
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  DetachedDaemonGuard guard;
  GatewayDaemon starter;
  const int64_t startedAt = simtest::monotonicMs();
  starter.start({});
  EXPECT_EQ(starter.waitExit(5000), 0);
  EXPECT_LT(simtest::monotonicMs() - startedAt, 2000);
  EXPECT_TRUE(starter.log().empty()) << starter.log();

  ASSERT_TRUE(controller.waitFor(fromGateway("config.app"), 10000)) << "no heartbeat";
  const auto pids = daemonsHere();
  ASSERT_EQ(pids.size(), 1u);
  const pid_t child = pids[0];
  EXPECT_NE(child, starter.pid());
  const std::string base = "/proc/" + std::to_string(child);
  EXPECT_EQ(linkTarget(base + "/cwd"), "/");
  for (int fd = 0; fd <= 2; fd++) {
    EXPECT_EQ(linkTarget(base + "/fd/" + std::to_string(fd)), "/dev/null") << "descriptor " << fd;
  }

  // It goes on: it answers a discovery request with another heartbeat.
  controller.listen(1000);
  ASSERT_TRUE(controller.send("xpl-cmnd", "*", "hbeat.request", {{"command", "request"}}));
  EXPECT_TRUE(controller.waitFor(fromGateway("config.app"), 6000));

  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_TRUE(controller.waitFor(fromGateway("config.end"), 5000));
  EXPECT_TRUE(gone(child, 5000));
  EXPECT_TRUE(daemonsHere().empty());
  struct stat after;
  if (!fileWasThere) {
    EXPECT_NE(stat("/razizeded-ive.xml", &after), 0);
  }
}

// ---- Foreground ----------------------------------------------------------------

class Foreground : public ::testing::TestWithParam<int> {};

TEST_P(Foreground, StaysTracesAndEndsWithItsGoodbyeOnTheSignal) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  GatewayDaemon daemon;
  daemon.start({"-d", "an-argument-that-is-no-option"});
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  ASSERT_TRUE(controller.command(identity, "config.response", gwtest::tcpConfig(listener.port())));
  auto link = listener.accept(5000);
  ASSERT_TRUE(link) << daemon.log();

  // In normal operation: the link is open and the load is on its way.
  EXPECT_TRUE(daemon.waitForLog(">> \"\"\n", 5000)) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog(">> \"SN CR=NORMAL\"\n", 5000)) << daemon.log();
  EXPECT_TRUE(daemon.running()) << "the started process itself stays";

  const size_t mark = controller.mark();
  const int64_t signalledAt = simtest::monotonicMs();
  EXPECT_EQ(daemon.stop(GetParam(), 5000), 0);
  EXPECT_LT(simtest::monotonicMs() - signalledAt, 3000);
  controller.listen(500);
  const auto goodbyes = controller.matching(
      [](const WireMessage& m) {
        return (m.schema == "hbeat.end" || m.schema == "config.end") &&
               m.source().rfind("vellomo-calidrom.", 0) == 0;
      },
      mark);
  EXPECT_EQ(goodbyes.size(), 1u);
  EXPECT_TRUE(spine::sanitizerClean(daemon.log()));
}

INSTANTIATE_TEST_SUITE_P(Signals, Foreground, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// "-f": in the foreground and its working directory like "-d", but without
// the debug traces; the start, the link's opening, its loss and the failed
// tries after it are still said, each once.
TEST(QuietForeground, StaysSaysWhatAnOperatorNeedsAndNoTraces) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  auto listener = std::make_unique<spine::LinkListener>();
  ASSERT_TRUE(listener->ok());
  const std::string where = "127.0.0.1 port " + std::to_string(listener->port());
  GatewayDaemon daemon;
  daemon.start({"-f"});
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  EXPECT_TRUE(daemon.running()) << "the started process itself stays";
  ASSERT_TRUE(controller.command(identity, "config.response", gwtest::tcpConfig(listener->port())));
  auto link = listener->accept(5000);
  ASSERT_TRUE(link) << daemon.log();
  EXPECT_TRUE(daemon.configFile().find("net-address") != std::string::npos)
      << "saved in its working directory";
  ASSERT_TRUE(link->nextBurst(5000)) << "the load runs";
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // the link counts as up

  link.reset();
  listener.reset();
  ASSERT_TRUE(daemon.waitForLog("link: " + where + ": Connection refused; trying again every 5 s\n",
                                5000))
      << daemon.log();
  controller.listen(11000);  // two more refusals
  EXPECT_EQ(daemon.stop(SIGTERM, 5000), 0);
  // (The listener's end may go with unread bytes: then the loss is a reset.)
  const std::string log = daemon.log();
  const std::string lost = "link: " + where + ": lost, ";
  const size_t at = log.find(lost);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t cause = log.find("; opening it again\n", at);
  ASSERT_NE(cause, std::string::npos) << log;
  EXPECT_EQ(log.substr(0, at), "razizeded-ive started\nlink: " + where + " open\n");
  EXPECT_TRUE(log.compare(at + lost.size(), cause - at - lost.size(), "closed by the other end") == 0 ||
              log.compare(at + lost.size(), cause - at - lost.size(), "Connection reset by peer") == 0)
      << log;
  EXPECT_EQ(log.substr(cause), "; opening it again\nlink: " + where +
                                   ": Connection refused; trying again every 5 s\n");
}

// The serial server goes away right after the link opened: the daemon
// waits 5 seconds for its next try, and a signal meanwhile ends it at once
// with its goodbye.
class DuringTcpRetry : public ::testing::TestWithParam<int> {};

TEST_P(DuringTcpRetry, TheSignalEndsItAtOnceWithItsGoodbye) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  auto listener = std::make_unique<spine::LinkListener>();
  ASSERT_TRUE(listener->ok());
  GatewayDaemon daemon;
  daemon.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  ASSERT_TRUE(controller.command(identity, "config.response", gwtest::tcpConfig(listener->port())));
  auto link = listener->accept(5000);
  ASSERT_TRUE(link) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog(">> \"\"\n", 5000)) << daemon.log();

  const size_t logMark = daemon.log().size();
  listener.reset();
  link.reset();
  ASSERT_TRUE(daemon.waitForLog("soon after opening; trying again every 5 s\n", 5000, logMark))
      << daemon.log();
  controller.listen(1000);  // well inside the 5-second wait
  const size_t mark = controller.mark();
  const int64_t signalledAt = simtest::monotonicMs();
  EXPECT_EQ(daemon.stop(GetParam(), 7000), 0);
  EXPECT_LT(simtest::monotonicMs() - signalledAt, 1500);
  controller.listen(500);
  EXPECT_EQ(controller.matching(fromGateway("hbeat.end"), mark).size(), 1u);
  EXPECT_TRUE(spine::sanitizerClean(daemon.log()));
}

INSTANTIATE_TEST_SUITE_P(Signals, DuringTcpRetry, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
