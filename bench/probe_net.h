// What the gateway probe (bench/gateway_probe.cpp) is built from: a
// monotonic clock in nanoseconds, UDP sockets on the namespace's xPL network
// (an application's own port, registered with the hub by heartbeats, or a
// share of the xPL port that hears broadcasts first hand), TCP on 127.0.0.1,
// and a cheap look into the datagrams it receives (the tests' xpl_wire.h
// writes the ones it sends). Kept lean: the probe's own costs are part of
// every round trip it measures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "xpl_net.h"

namespace probe {

inline int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The value of the first line "name=value" of the datagram (header or
// body), or an empty view.
inline std::string_view lineValue(std::string_view datagram, std::string_view name) {
  for (size_t at = datagram.find(name); at != std::string_view::npos;
       at = datagram.find(name, at + 1)) {
    const size_t after = at + name.size();
    if (at > 0 && datagram[at - 1] == '\n' && after < datagram.size() && datagram[after] == '=') {
      const size_t end = datagram.find('\n', after);
      return datagram.substr(after + 1, end == std::string_view::npos ? end : end - after - 1);
    }
  }
  return {};
}

// The message type keyword (first line) and the schema (the line after the
// header block).
inline std::string_view typeOf(std::string_view datagram) {
  return datagram.substr(0, datagram.find('\n'));
}
inline std::string_view schemaOf(std::string_view datagram) {
  const size_t header = datagram.find("\n}\n");
  if (header == std::string_view::npos) return {};
  const size_t start = header + 3;
  return datagram.substr(start, datagram.find('\n', start) - start);
}

inline sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  return to;
}

// A UDP socket bound to 0.0.0.0:port (0: one the system picks); shared
// sockets may bind the xPL port beside the hub. Receives block for at most
// the timeout given; a datagram stays valid until the next receive.
class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port = 0, bool shared = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1, buffer = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (shared) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = ipv4("0.0.0.0", port);
    socklen_t len = sizeof at;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      closeIt();
      return;
    }
    port_ = ntohs(at.sin_port);
  }
  ~UdpSocket() { closeIt(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // To 198.18.0.255:3865, as the applications of the namespace send.
  bool broadcast(std::string_view text) const {
    const sockaddr_in to = ipv4(kNetnsBroadcast, kXplPort);
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(text.size());
  }

  // The next datagram within timeoutMs (0: only one already queued), or an
  // empty view.
  std::string_view receive(int timeoutMs) {
    if (timeoutMs > 0 && timeoutMs != lastTimeoutMs_) setTimeout(timeoutMs);
    const ssize_t n = recv(fd_, buffer_, sizeof buffer_, timeoutMs == 0 ? MSG_DONTWAIT : 0);
    return n > 0 ? std::string_view(buffer_, static_cast<size_t>(n)) : std::string_view();
  }

 private:
  void setTimeout(int timeoutMs) {
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    lastTimeoutMs_ = timeoutMs;
  }
  void closeIt() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  int lastTimeoutMs_ = -1;
  char buffer_[65536];
};

// A TCP listener on 127.0.0.1 (port 0: a free one); -1 on failure.
inline int listenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = ipv4("127.0.0.1", *port);
  socklen_t len = sizeof at;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(at.sin_port);
  return fd;
}

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = ipv4("127.0.0.1", port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Small writes go out at once (no waiting to fill a segment), as a serial
// server passes on what it reads.
inline void sendAtOnce(int fd) {
  const int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Writes all of it; false when the stream fails.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace probe
