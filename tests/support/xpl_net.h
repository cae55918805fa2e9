// The private test network namespace (scripts/netns-run: loopback plus
// v0 = 198.18.0.1/24) as tests see it:
//  - its addresses and the xPL port;
//  - inTestNamespace(): true only where v0 carries 198.18.0.1, so a test that
//    speaks xPL can refuse to run anywhere else;
//  - openDescriptorCount(), to see that no socket leaks;
//  - UdpPeer: an RAII UDP socket that plays an application, a hub, a manager
//    or a listener on the xPL port: it receives with a timeout, sends to
//    127.0.0.1 (or any address) and broadcasts in the namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kNetnsAddress = "198.18.0.1";
inline constexpr const char* kNetnsBroadcast = "198.18.0.255";
inline constexpr uint16_t kXplPort = 3865;

// True when the interface v0 exists with the address 198.18.0.1.
inline bool inTestNamespace() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request = {};
  std::strncpy(request.ifr_name, "v0", IFNAMSIZ - 1);
  request.ifr_addr.sa_family = AF_INET;
  const bool found = ioctl(fd, SIOCGIFADDR, &request) == 0;
  close(fd);
  if (!found) return false;
  sockaddr_in addr;
  std::memcpy(&addr, &request.ifr_addr, sizeof addr);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::strcmp(text, kNetnsAddress) == 0;
}

// Number of descriptors the process has open (to see that none leak).
inline int openDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 1024; fd++) {
    if (fcntl(fd, F_GETFD) != -1) count++;
  }
  return count;
}

struct Datagram {
  std::string data;
  std::string fromAddress;
  uint16_t fromPort = 0;
};

class UdpPeer {
 public:
  // Binds 0.0.0.0:port (0: a port the system picks). reuseAddress lets the
  // port be shared with other sockets that allow it (the hub, a standalone
  // library socket, another listener); receiveBuffer > 0 asks for a receive
  // buffer that small. Broadcasts can always be sent and received. The
  // descriptor is not inherited by programs the test starts.
  explicit UdpPeer(uint16_t port = 0, bool reuseAddress = false, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (reuseAddress) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // Created and bound.
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // One datagram within timeoutMs (0: only one already queued), or nothing.
  std::optional<Datagram> receive(int timeoutMs) {
    pollfd waitFor = {fd_, POLLIN, 0};
    if (poll(&waitFor, 1, timeoutMs) <= 0) return std::nullopt;
    char buffer[65536];
    sockaddr_in from = {};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return std::nullopt;
    Datagram datagram;
    datagram.data.assign(buffer, static_cast<size_t>(n));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    datagram.fromAddress = text;
    datagram.fromPort = ntohs(from.sin_port);
    return datagram;
  }

  // Every datagram that arrives within the window (it always waits it out).
  std::vector<Datagram> receiveAll(int windowMs) {
    std::vector<Datagram> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      if (auto datagram = receive(static_cast<int>(left))) all.push_back(std::move(*datagram));
    }
    return all;
  }

  // The datagrams already queued, without waiting.
  std::vector<Datagram> receiveQueued() {
    std::vector<Datagram> all;
    while (auto datagram = receive(0)) all.push_back(std::move(*datagram));
    return all;
  }

  // Sends to address:port; false when the address is no IPv4 address or the
  // datagram did not go out whole.
  bool sendTo(uint16_t port, const std::string& data, const char* address = "127.0.0.1") {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return false;
    const ssize_t n =
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(data.size());
  }

  // To 198.18.0.255:3865, as xPL applications in the namespace broadcast.
  bool broadcast(const std::string& data) { return sendTo(kXplPort, data, kNetnsBroadcast); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
