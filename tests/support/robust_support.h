// What the fault and load tests of the daemon share:
//  - the figures of a running process from /proc: resident memory and its
//    open descriptors;
//  - records of the simulator's log found by their text, with their time;
//  - GatewayTap: hears every broadcast on the xPL port from a thread of its
//    own, fast enough to keep up with a flood, and keeps what the daemon
//    said, with the time it was heard;
//  - Flood: a sender thread that puts a mix of datagrams on the test network
//    at a steady rate, paced each millisecond;
//  - smallQuarantineForChildren(): resident memory of a sanitizer build that
//    shows what the program holds;
//  - Figures: lines of measured figures, on standard output and, when
//    RAZ_FIGURES_FILE names a file, appended to it as well.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_harness.h"
#include "thermostat_sim_harness.h"
#include "xpl_net.h"
#include "xpl_wire.h"

namespace robust {

using simtest::monotonicMs;

// ---- Process figures ---------------------------------------------------------------

// A "kB" field of /proc/PID/status (VmRSS, VmHWM...), or -1.
inline long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// What each open descriptor of the process leads to, by number.
inline std::vector<std::string> descriptorTargets(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return out;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    char target[256] = "";
    const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    out.push_back(name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  closedir(listing);
  return out;
}

inline int descriptorCount(pid_t pid) {
  return static_cast<int>(descriptorTargets(pid).size());
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// ---- The simulator's log --------------------------------------------------------------

// The time (monotonic milliseconds) of the first record of the log at or
// after byte `from` that holds `needle`, waiting up to waitMs; -1 if none.
inline int64_t simRecordTime(const std::string& path, const std::string& needle, int waitMs,
                             size_t from = 0) {
  const int64_t end = monotonicMs() + waitMs;
  for (;;) {
    const std::string log = gwtest::readFile(path);
    const size_t at = from < log.size() ? log.find(needle, from) : std::string::npos;
    if (at != std::string::npos) {
      const size_t start = log.rfind('\n', at);
      return std::atoll(log.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
    if (monotonicMs() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline size_t fileSize(const std::string& path) {
  return gwtest::readFile(path).size();
}

// ---- Hearing the daemon during a flood ---------------------------------------------------

struct Heard {
  int64_t atMs;
  WireMessage message;
};

// Hears every broadcast to the xPL port from a thread of its own and keeps
// the messages whose text holds `keep` (the daemon's own, by default), so a
// flood of other traffic neither fills its buffer nor costs a parse.
class GatewayTap {
 public:
  explicit GatewayTap(std::string keep = "source=vellomo-calidrom.")
      : keep_(std::move(keep)), socket_(kXplPort, true, 4 << 20) {
    if (socket_.ok()) thread_ = std::thread([this] { run(); });
  }
  ~GatewayTap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  GatewayTap(const GatewayTap&) = delete;
  GatewayTap& operator=(const GatewayTap&) = delete;

  bool ok() const { return socket_.ok(); }

  size_t mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_.size();
  }

  // Every message kept from index `from` on that `wanted` accepts.
  std::vector<Heard> matching(const gwtest::Match& wanted, size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Heard> out;
    for (size_t i = from; i < heard_.size(); i++) {
      if (wanted(heard_[i].message)) out.push_back(heard_[i]);
    }
    return out;
  }

  // The first message from index `from` on that `wanted` accepts, waiting
  // up to waitMs for it.
  std::optional<Heard> waitFor(const gwtest::Match& wanted, int waitMs, size_t from) {
    const int64_t end = monotonicMs() + waitMs;
    for (;;) {
      auto found = matching(wanted, from);
      if (!found.empty()) return found.front();
      if (monotonicMs() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Datagrams heard in all, kept or not.
  long total() const { return total_; }

 private:
  void run() {
    std::vector<char> buffer(65536);
    while (!stop_) {
      pollfd ready = {socket_.fd(), POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      for (;;) {
        const ssize_t n = recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) break;
        total_++;
        std::string text(buffer.data(), static_cast<size_t>(n));
        if (text.find(keep_) == std::string::npos) continue;
        Heard heard = {monotonicMs(), readWire(text)};
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(std::move(heard));
      }
    }
  }

  std::string keep_;
  UdpPeer socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> total_{0};
  std::mutex mutex_;
  std::vector<Heard> heard_;
};

// ---- A flood of datagrams -------------------------------------------------------------

// One kind of datagram of a flood and where it goes: broadcast to the xPL
// port (the hub and every listener there hear it) or straight to a port of
// 127.0.0.1.
struct FloodItem {
  std::string text;
  bool broadcast;
};

// Sends the items in turn, `perSecond` of them a second for `seconds`,
// from a thread of its own: each millisecond's share goes out at once and
// the sender then sleeps to the next millisecond, catching up when late.
class Flood {
 public:
  Flood(std::vector<FloodItem> items, uint16_t directPort)
      : items_(std::move(items)), directPort_(directPort) {}
  ~Flood() { join(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void start(int perSecond, int seconds) {
    startedMs_ = monotonicMs();
    thread_ = std::thread([this, perSecond, seconds] { run(perSecond, seconds); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  int64_t startedMs() const { return startedMs_; }
  int64_t endedMs() const { return endedMs_; }
  long sent() const { return sent_; }
  long failed() const { return failed_; }
  // The longest the sender was ever behind its schedule, in milliseconds.
  long longestLagMs() const { return longestLagMs_; }

 private:
  void run(int perSecond, int seconds) {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long total = static_cast<long>(perSecond) * seconds;
    const int totalMs = seconds * 1000;
    size_t item = 0;
    for (int ms = 0; ms < totalMs; ms++) {
      // Sends up to this millisecond's place in the total.
      const long due = total * (ms + 1) / totalMs;
      while (sent_ + failed_ < due) {
        const FloodItem& it = items_[item++ % items_.size()];
        const bool ok = it.broadcast ? socket_.broadcast(it.text)
                                     : socket_.sendTo(directPort_, it.text, "127.0.0.1");
        (ok ? sent_ : failed_)++;
      }
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        next.tv_sec++;
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long lagMs = (now.tv_sec - next.tv_sec) * 1000 + (now.tv_nsec - next.tv_nsec) / 1000000;
      if (lagMs > longestLagMs_) longestLagMs_ = lagMs;
      if (lagMs < 0) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    endedMs_ = monotonicMs();
  }

  std::vector<FloodItem> items_;
  uint16_t directPort_;
  UdpPeer socket_;
  std::thread thread_;
  std::atomic<int64_t> startedMs_{0}, endedMs_{0};
  std::atomic<long> sent_{0}, failed_{0}, longestLagMs_{0};
};

// ---- Memory figures under the address sanitizer ----------------------------------------

// Programs started from here on keep at most 1 MB of freed blocks in the
// address sanitizer's quarantine. The default of 256 MB would show every
// short-lived block as resident memory that grows until the quarantine is
// full, hiding what the program itself holds.
inline void smallQuarantineForChildren() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string all = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
  setenv("ASAN_OPTIONS", (all + "quarantine_size_mb=1").c_str(), 1);
}

// ---- Figures ------------------------------------------------------------------------------

// A whole number from the environment, or the default.
inline int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// One line of figures: on standard output, and appended to the file that
// RAZ_FIGURES_FILE names, if any.
inline void figure(const std::string& line) {
  std::printf("figures: %s\n", line.c_str());
  std::fflush(stdout);
  if (const char* path = std::getenv("RAZ_FIGURES_FILE")) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
  }
}

}  // namespace robust
