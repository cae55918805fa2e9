// What the tests of the daemon's spine share: a plain TCP listener on
// 127.0.0.1 that plays the serial server and keeps every byte the daemon
// writes with the time it arrived (the simulator skips empty lines, this
// one does not), checks of the simulator's pacing and of a sanitizer
// build's log, and the text of the set-up lines of a load.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_harness.h"
#include "thermostat_sim_harness.h"

namespace spine {

// The 29 set-up lines of a load, without "SN " and the carriage return.
inline const std::vector<std::string> kSetupLines = {
    "CR=NORMAL", "CP=1",    "C1=ON",    "C2=ON",    "C3=ON",  "C4=ON",  "C5=ON",    "C6=ON",
    "C7=ON",     "C8=ON",   "C9=ON",    "C10=ON",   "C11=ON", "C12=ON", "HOLD=OFF", "NETLK=1",
    "CT?",       "SCALE?",  "RSM?",     "M?",       "F?",     "HVAC?",  "FANLK?",   "MODELK?",
    "NETLK?",    "LKTIME?", "LKLIMIT?", "BLREADY?", "ID?"};

// Bytes as a C string literal would show them, for failure messages.
inline std::string shown(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Bytes that came close together: what one tick of the daemon wrote.
struct Burst {
  int64_t atMs = 0;  // monotonic time of its first byte
  std::string bytes;
};

// One accepted connection of the listener.
class ServerConnection {
 public:
  explicit ServerConnection(Fd fd) : fd_(std::move(fd)) {}

  // The next burst: waits up to waitMs for a byte, then takes every byte
  // that follows with no pause of quietMs or more. Nothing on timeout or at
  // the end of the stream.
  std::optional<Burst> nextBurst(int waitMs, int quietMs = 300) {
    Burst burst;
    if (!fill(waitMs)) return std::nullopt;
    burst.atMs = lastAt_;
    while (fill(quietMs)) {
    }
    burst.bytes.swap(pending_);
    return burst;
  }

  // Everything that arrives within waitMs (it always waits it out, unless
  // the stream ends).
  std::string readFor(int waitMs) {
    const int64_t end = simtest::monotonicMs() + waitMs;
    for (int64_t left; (left = end - simtest::monotonicMs()) > 0;) {
      if (!fill(static_cast<int>(left)) && eof_) break;
    }
    std::string out;
    out.swap(pending_);
    return out;
  }

  // True when the daemon closes its end within waitMs; bytes on the way are
  // kept for readFor.
  bool closedByPeer(int waitMs) {
    const int64_t end = simtest::monotonicMs() + waitMs;
    while (!eof_) {
      const int64_t left = end - simtest::monotonicMs();
      if (left <= 0) return false;
      fill(static_cast<int>(left));
    }
    return true;
  }

 private:
  // Reads what arrives within waitMs; false when nothing did.
  bool fill(int waitMs) {
    if (eof_) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    lastAt_ = simtest::monotonicMs();
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  Fd fd_;
  std::string pending_;
  int64_t lastAt_ = 0;
  bool eof_ = false;
};

// A TCP listener on 127.0.0.1 in place of the serial server.
class LinkListener {
 public:
  explicit LinkListener(uint16_t port = 0) {
    fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return;
    const int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_.get(), 4) != 0) {
      fd_.reset();
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  bool ok() const { return static_cast<bool>(fd_); }
  int port() const { return port_; }

  // The next connection within waitMs.
  std::optional<ServerConnection> accept(int waitMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return std::nullopt;
    Fd client(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return std::nullopt;
    return ServerConnection(std::move(client));
  }

 private:
  Fd fd_;
  int port_ = 0;
};

// A line as the daemon puts it on the wire.
inline std::string onWire(const std::string& line) {
  return "\r" + line + "\r";
}

// No report of AddressSanitizer or UndefinedBehaviorSanitizer in a log.
inline ::testing::AssertionResult sanitizerClean(const std::string& log) {
  for (const char* report : {"runtime error", "AddressSanitizer", "LeakSanitizer"}) {
    if (log.find(report) != std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << report << "\" in the log:\n" << log;
    }
  }
  return ::testing::AssertionSuccess();
}

// Every line the simulator received came at least 0.75 s after the one
// before it.
inline ::testing::AssertionResult quietBetweenLines(const std::vector<gwtest::BusLine>& lines) {
  for (size_t i = 1; i < lines.size(); i++) {
    const long long gap = lines[i].atMs - lines[i - 1].atMs;
    if (gap < 750) {
      return ::testing::AssertionFailure() << "\"" << lines[i].text << "\" came " << gap
                                           << " ms after \"" << lines[i - 1].text << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

// Waits until the simulator's log holds a record that contains `needle`
// after `from` bytes.
inline bool waitForSimLog(const std::string& path, const std::string& needle, int waitMs,
                          size_t from = 0) {
  const int64_t end = simtest::monotonicMs() + waitMs;
  while (simtest::monotonicMs() < end) {
    if (gwtest::readFile(path).find(needle, from) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace spine
