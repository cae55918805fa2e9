// Network helpers for tests that run inside the private test namespace
// (loopback plus v0 = 198.18.0.1/24):
//  - inTestNamespace(): true only where v0 carries 198.18.0.1, so a test that
//    speaks xPL can refuse to run anywhere else;
//  - UdpPeer: an RAII UDP socket bound to a port of its own (or 3865) that
//    receives datagrams with a timeout and sends to 127.0.0.1:port or to the
//    namespace's broadcast address 198.18.0.255:3865;
//  - xplHeartbeatText(): the text of a heartbeat as a service would send it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // Binds 0.0.0.0:port (0: a port the system picks). reuseAddress allows
  // sharing the port with a standalone xPL socket; broadcasts can always be
  // sent and received.
  explicit UdpPeer(uint16_t port = 0, bool reuseAddress = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (reuseAddress) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // One datagram within timeoutMs, or nothing.
  std::optional<Datagram> receive(int timeoutMs = 1000) {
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

  // Every datagram until none arrived for quietMs.
  std::vector<Datagram> receiveAll(int quietMs = 200) {
    std::vector<Datagram> all;
    while (auto datagram = receive(quietMs)) all.push_back(std::move(*datagram));
    return all;
  }

  bool sendTo(uint16_t port, const std::string& data, const char* address = "127.0.0.1") {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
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

// The wire text of a heartbeat (or any status message of that shape).
inline std::string xplHeartbeatText(const std::string& source, const std::string& remoteIp,
                                    int port, const std::string& schema = "hbeat.app") {
  return "xpl-stat\n{\nhop=1\nsource=" + source + "\ntarget=*\n}\n" + schema +
         "\n{\ninterval=5\nport=" + std::to_string(port) + "\nremote-ip=" + remoteIp + "\n}\n";
}
