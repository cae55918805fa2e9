// The gateway daemon under test, with what it talks to:
//  - GatewayDaemon: the real razizeded-ive binary (RAZ_GATEWAY_BINARY) run
//    as a child in a scratch working directory of its own, where its
//    configuration file lands; its standard error is the test's log;
//  - Controller: an xPL controller on the test network; it shares the xPL
//    port with the hub, so it hears every broadcast, and it broadcasts its
//    commands, which the hub relays to the daemon;
//  - House: hub, thermostat simulator and daemon started together, the
//    daemon configured for the simulator's TCP port and loaded.
// Everything runs inside the test's own network namespace.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub_process.h"
#include "stderr_capture.h"
#include "thermostat_sim_harness.h"
#include "xpl_net.h"
#include "xpl_wire.h"

#ifndef RAZ_GATEWAY_BINARY
#error "RAZ_GATEWAY_BINARY must name the built razizeded-ive"
#endif

namespace gwtest {

// The load sequence of a small house needs a minute or so; a test gives it
// this long.
inline constexpr int kLoadWaitMs = 240000;

// A directory of its own under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/raz-gateway-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) removeTree(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  static void removeTree(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        struct stat info;
        if (lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
          removeTree(full);
        } else {
          unlink(full.c_str());
        }
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  }
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A sanitizer report in a daemon's log fails the test that ran it.
// How often needle stands in text, overlapping places included.
inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

inline void expectNoSanitizerReport(const std::string& log) {
  for (const char* mark : {"runtime error:", "AddressSanitizer", "LeakSanitizer"}) {
    EXPECT_EQ(log.find(mark), std::string::npos)
        << "sanitizer report in the daemon's log:\n"
        << log.substr(log.find(mark) > 2000 ? log.find(mark) - 2000 : 0);
  }
}

// The real daemon binary as a child process in a working directory.
class GatewayDaemon {
 public:
  GatewayDaemon() = default;
  explicit GatewayDaemon(std::string workDir) : workDir_(std::move(workDir)) {}
  // Ends a daemon still running with SIGTERM, as a service manager would, so
  // that the sanitizers' exit checks run too; then fails the test if its log
  // holds any sanitizer report.
  ~GatewayDaemon() {
    if (pid_ > 0 && stop(SIGTERM, 5000) < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    expectNoSanitizerReport(log());
  }
  GatewayDaemon(const GatewayDaemon&) = delete;
  GatewayDaemon& operator=(const GatewayDaemon&) = delete;

  // The directory it runs in: its own scratch one unless given.
  const std::string& workDir() const { return workDir_.empty() ? own_.path() : workDir_; }

  // Starts the daemon with these arguments (the program name is added).
  void start(const std::vector<std::string>& args = {"-d"}) {
    std::vector<std::string> store = {program_};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = workDir();
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (beforeExec_ && !beforeExec_()) _exit(125);
      if (chdir(dir.c_str()) != 0) _exit(126);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(log_.fd(), 1);
      dup2(log_.fd(), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Runs in the child just before it enters its working directory and
  // becomes the daemon (to give it a mount namespace or a user of its own);
  // a child for which it fails ends with status 125.
  void setBeforeExec(std::function<bool()> hook) { beforeExec_ = std::move(hook); }

  // Runs this program instead of the built daemon (a copy of it that
  // another user can reach, say).
  void setProgram(std::string path) { program_ = std::move(path); }

  pid_t pid() const { return pid_; }
  std::string log() const { return log_.text(); }

  bool waitForLog(const std::string& needle, int waitMs, size_t from = 0) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the daemon to end by itself; its exit status, or -1.
  int waitExit(int waitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  int stop(int signalNumber = SIGTERM, int waitMs = 8000) {
    if (pid_ <= 0) return -1;
    kill(pid_, signalNumber);
    return waitExit(waitMs);
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Its configuration file, as it is on disk now.
  std::string configFile() const { return readFile(workDir() + "/razizeded-ive.xml"); }

 private:
  ScratchDir own_;
  std::string workDir_;
  std::function<bool()> beforeExec_;
  std::string program_ = RAZ_GATEWAY_BINARY;
  pid_t pid_ = -1;
  ScratchFile log_;
};

using Match = std::function<bool(const WireMessage&)>;

inline Match schemaIs(const std::string& schema) {
  return [=](const WireMessage& m) { return m.schema == schema; };
}

inline Match fromGateway(const std::string& schema) {
  return [=](const WireMessage& m) {
    return m.schema == schema && m.source().rfind("vellomo-calidrom.", 0) == 0;
  };
}

// An xPL controller on the test network. It hears every broadcast of the
// namespace on the xPL port (beside the hub) and keeps what it heard.
class Controller {
 public:
  explicit Controller(std::string identity = "acme-ctl.test") : identity_(std::move(identity)) {}

  bool ready() const { return socket_.ok(); }
  const std::string& identity() const { return identity_; }

  // Broadcasts a message from the controller; the hub relays it.
  bool send(const std::string& type, const std::string& target, const std::string& schema,
            const WirePairs& body) {
    return socket_.broadcast(wireText(type, identity_, target, schema, body));
  }
  bool command(const std::string& target, const std::string& schema, const WirePairs& body) {
    return send("xpl-cmnd", target, schema, body);
  }
  bool sendRaw(const std::string& text) { return socket_.broadcast(text); }

  // Collects what arrives for up to waitMs; stops early at the first message
  // heard from now on that `wanted` accepts, and returns it.
  std::optional<WireMessage> waitFor(const Match& wanted, int waitMs = 5000) {
    const size_t from = heard_.size();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    size_t next = from;
    for (;;) {
      for (; next < heard_.size(); next++) {
        if (wanted(heard_[next])) return heard_[next];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      collect(static_cast<int>(left < 200 ? left : 200));
    }
  }

  // Everything heard from index `from` on that `wanted` accepts.
  std::vector<WireMessage> matching(const Match& wanted, size_t from = 0) const {
    std::vector<WireMessage> out;
    for (size_t i = from; i < heard_.size(); i++) {
      if (wanted(heard_[i])) out.push_back(heard_[i]);
    }
    return out;
  }

  // Listens for a while regardless.
  void listen(int waitMs) {
    waitFor([](const WireMessage&) { return false; }, waitMs);
  }

  size_t mark() const { return heard_.size(); }
  const std::vector<WireMessage>& heard() const { return heard_; }

  // The daemon's identity from its heartbeats, once heard (waits up to waitMs).
  std::string gatewayIdentity(int waitMs = 10000) {
    for (const auto& m : heard_) {
      if (m.source().rfind("vellomo-calidrom.", 0) == 0) return m.source();
    }
    auto beat = waitFor(
        [](const WireMessage& m) { return m.source().rfind("vellomo-calidrom.", 0) == 0; }, waitMs);
    return beat ? beat->source() : "";
  }

 private:
  void collect(int waitMs) {
    if (auto datagram = socket_.receive(waitMs)) {
      heard_.push_back(readWire(datagram->data));
      for (auto& more : socket_.receiveQueued()) heard_.push_back(readWire(more.data));
    }
  }

  std::string identity_;
  UdpPeer socket_{kXplPort, true};
  std::vector<WireMessage> heard_;
};

// The configuration that points the daemon at a TCP serial server.
inline WirePairs tcpConfig(int port, const WirePairs& more = {}) {
  WirePairs body = {
      {"type", "net-address"}, {"net-address", "127.0.0.1"}, {"net-port", std::to_string(port)}};
  body.insert(body.end(), more.begin(), more.end());
  return body;
}

// A whole small installation: hub, simulated thermostats and the daemon
// (the real binary, or the gateway's code in a child whose clock moves).
template <typename Gateway>
class BasicHouse {
 public:
  // Simulator arguments: the thermostats ("-t ..." pairs) and extra options;
  // the TCP listener, speed 0 and a log are added.
  explicit BasicHouse(std::vector<std::string> simArgs) : simArgs_(std::move(simArgs)) {}

  // Starts hub and simulator, then the daemon with the given arguments.
  bool start(const std::vector<std::string>& gatewayArgs = {"-d"}) {
    if (!hub.start()) return fail("hub did not start: " + hub.log());
    std::vector<std::string> args = {"--tcp", "0", "--speed", "0", "--log", simLogPath()};
    args.insert(args.end(), simArgs_.begin(), simArgs_.end());
    sim = std::make_unique<simtest::SimProcess>(args);
    if (!sim->ready()) return fail("simulator did not start");
    gateway.start(gatewayArgs);
    identity = controller.gatewayIdentity();
    if (identity.empty()) return fail("no heartbeat from the gateway: " + gateway.log());
    return true;
  }

  // Sends the configuration for the simulator's port (plus more settings).
  bool configure(const WirePairs& more = {}) {
    return controller.command(identity, "config.response", tcpConfig(sim->port(), more));
  }

  // Waits for the end of a load sequence: hvac.gateway with that event.
  bool waitLoaded(const std::string& event = "ready", int waitMs = kLoadWaitMs) {
    auto done = controller.waitFor(
        [&](const WireMessage& m) {
          return m.schema == "hvac.gateway" && m.value("event") == event;
        },
        waitMs);
    return done.has_value() || fail("no hvac.gateway " + event + ": " + gateway.log());
  }

  // start(), configure() and waitLoaded() in one.
  bool startLoaded(const WirePairs& more = {}) {
    return start() && configure(more) && waitLoaded();
  }

  std::string simLogPath() const { return dir.file("sim.log"); }
  std::string simLog() const { return readFile(simLogPath()); }
  const std::string& problem() const { return problem_; }

  ScratchDir dir;
  HubProcess hub;
  std::unique_ptr<simtest::SimProcess> sim;
  Gateway gateway;
  Controller controller;
  std::string identity;

 private:
  bool fail(const std::string& why) {
    problem_ = why;
    return false;
  }
  std::vector<std::string> simArgs_;
  std::string problem_;
};

using House = BasicHouse<GatewayDaemon>;

// The lines the simulator received ("rx" records of its log: time, gap
// since the line before in milliseconds or "-", pacing "first", "ok" or
// "fast", text), in order.
struct BusLine {
  long long atMs;
  long long gapMs;  // -1 for the first line of a connection
  std::string pace;
  std::string text;
};

inline std::vector<BusLine> receivedLines(const std::string& log) {
  std::vector<BusLine> out;
  std::istringstream in(log);
  for (std::string record; std::getline(in, record);) {
    std::istringstream fields(record);
    std::string stamp, kind, gap, pace;
    fields >> stamp >> kind;
    if (kind != "rx") continue;
    fields >> gap >> pace;
    std::string text;
    std::getline(fields, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    out.push_back({std::stoll(stamp), gap == "-" ? -1 : std::stoll(gap), pace, text});
  }
  return out;
}

// The received lines that came too soon after the one before.
inline std::vector<BusLine> pacingViolations(const std::vector<BusLine>& lines) {
  std::vector<BusLine> out;
  for (const auto& line : lines) {
    if (line.pace == "fast") out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> texts(const std::vector<BusLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

}  // namespace gwtest
