// Test-side UDP sockets and a small reader of xPL datagram text, for tests
// that watch what services and the hub put on the wire (inside the test's
// network namespace only).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The namespace's addresses (scripts/netns-run).
inline constexpr const char* kLocalIP = "198.18.0.1";
inline constexpr const char* kBroadcastIP = "198.18.0.255";
inline constexpr int kXplPort = 3865;

// One datagram read back into its parts.
struct WireMessage {
  std::string raw;
  std::string type;  // xpl-cmnd, xpl-stat, xpl-trig
  std::vector<std::pair<std::string, std::string>> header;
  std::string schema;  // class.type
  std::vector<std::pair<std::string, std::string>> body;
  bool valid = false;

  std::string headerValue(const std::string& name) const { return find(header, name); }
  std::string value(const std::string& name) const { return find(body, name); }
  std::string source() const { return headerValue("source"); }
  std::string target() const { return headerValue("target"); }
  // "name=value" lines of the body, in order.
  std::vector<std::string> bodyLines() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : body) out.push_back(name + "=" + value);
    return out;
  }

 private:
  static std::string find(const std::vector<std::pair<std::string, std::string>>& items,
                          const std::string& name) {
    for (const auto& [itemName, itemValue] : items) {
      if (itemName == name) return itemValue;
    }
    return "<missing>";
  }
};

// Reads the strict form the library writes: keyword, {, name=value..., },
// schema, {, name=value..., }, each line ended by a line feed.
inline WireMessage readWire(const std::string& text) {
  WireMessage msg;
  msg.raw = text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t at = 0;
  auto block = [&](std::string* keyword, std::vector<std::pair<std::string, std::string>>* items) {
    if (at + 1 >= lines.size() || lines[at + 1] != "{") return false;
    *keyword = lines[at];
    for (at += 2; at < lines.size() && lines[at] != "}"; at++) {
      size_t eq = lines[at].find('=');
      if (eq == std::string::npos) return false;
      items->emplace_back(lines[at].substr(0, eq), lines[at].substr(eq + 1));
    }
    if (at >= lines.size()) return false;
    at++;
    return true;
  };
  msg.valid = block(&msg.type, &msg.header) && block(&msg.schema, &msg.body);
  return msg;
}

// Builds datagram text in the same form.
inline std::string wireText(const std::string& type, const std::string& source,
                            const std::string& target, const std::string& schema,
                            const std::vector<std::string>& bodyLines) {
  std::string text =
      type + "\n{\nhop=1\nsource=" + source + "\ntarget=" + target + "\n}\n" + schema + "\n{\n";
  for (const auto& line : bodyLines) text += line + "\n";
  return text + "}\n";
}

inline sockaddr_in ipv4(const char* address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

// A UDP socket bound to a port of this host (0: one the system picks).
class TestSocket {
 public:
  explicit TestSocket(int port = 0, bool reuse = true, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr = ipv4("0.0.0.0", port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TestSocket() {
    if (fd_ >= 0) close(fd_);
  }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool bound() const { return bound_; }
  int port() const { return port_; }
  int fd() const { return fd_; }

  bool sendTo(const std::string& text, const char* address = kBroadcastIP, int port = kXplPort) {
    sockaddr_in addr = ipv4(address, port);
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) == static_cast<ssize_t>(text.size());
  }

  // One datagram, or nothing within the wait.
  std::optional<std::string> receive(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Every datagram that arrives within the wait.
  std::vector<std::string> receiveAll(int waitMs) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      auto got = receive(static_cast<int>(left));
      if (got) out.push_back(*got);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

// A heartbeat as an application would send it.
inline std::string heartbeatText(const std::string& schema, const std::string& source, int port,
                                 const std::string& remoteIP = kLocalIP,
                                 const std::string& interval = "5") {
  return wireText(
      "xpl-stat", source, "*", schema,
      {"interval=" + interval, "port=" + std::to_string(port), "remote-ip=" + remoteIP});
}
