// A configuration manager for the network tests: it owns UDP port 3865 in
// the test's namespace (where a hub would sit), so it hears every broadcast
// of the library, and it sends its own messages straight to the library's
// listening port. Its wire reader is independent of the library's parser.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "xPL.h"

using WirePairs = std::vector<std::pair<std::string, std::string>>;

struct WireMessage {
  std::string type;    // xpl-cmnd, xpl-stat or xpl-trig
  std::string source;  // vendor-device.instance
  std::string target;
  std::string schema;  // class.type
  WirePairs body;
};

// Reads the text this system writes: two blocks, "\n" line ends.
inline std::optional<WireMessage> readWire(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t at = 0;
  auto block = [&](std::string* keyword, WirePairs* pairs) {
    if (at + 2 > lines.size() || lines[at + 1] != "{") return false;
    *keyword = lines[at];
    for (at += 2; at < lines.size() && lines[at] != "}"; at++) {
      size_t equals = lines[at].find('=');
      if (equals == std::string::npos) return false;
      pairs->emplace_back(lines[at].substr(0, equals), lines[at].substr(equals + 1));
    }
    if (at >= lines.size()) return false;
    at++;
    return true;
  };
  WireMessage message;
  WirePairs header;
  if (!block(&message.type, &header) || !block(&message.schema, &message.body)) {
    return std::nullopt;
  }
  for (const auto& [name, value] : header) {
    if (name == "source") message.source = value;
    if (name == "target") message.target = value;
  }
  return message;
}

// Wire text of a message from the peer.
inline std::string wireText(const std::string& type, const std::string& target,
                            const std::string& schema, const WirePairs& body) {
  std::string text =
      type + "\n{\nhop=1\nsource=acme-cfgmgr.peer\ntarget=" + target + "\n}\n" + schema + "\n{\n";
  for (const auto& [name, value] : body) text += name + "=" + value + "\n";
  return text + "}\n";
}

class ConfigManagerPeer {
 public:
  ConfigManagerPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3865);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ConfigManagerPeer() {
    if (fd_ >= 0) close(fd_);
  }
  ConfigManagerPeer(const ConfigManagerPeer&) = delete;
  ConfigManagerPeer& operator=(const ConfigManagerPeer&) = delete;

  bool ready() const { return fd_ >= 0 && bound_; }

  // Sends one datagram to the library's listening port.
  bool send(const std::string& text) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(xPL_getPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent =
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return sent == static_cast<ssize_t>(text.size());
  }

  // Broadcasts one datagram to the xPL port, as any network peer would; a
  // hub relays it to the library.
  bool broadcast(const std::string& text) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3865);
    if (inet_pton(AF_INET, xPL_getBroadcastIPAddr(), &addr.sin_addr) != 1) return false;
    ssize_t sent =
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return sent == static_cast<ssize_t>(text.size());
  }

  // Runs the library's loop briefly and collects what reached the peer.
  void pump() {
    xPL_processMessages(20);
    char buf[2048];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
      if (auto message = readWire(std::string(buf, static_cast<size_t>(n)))) {
        received_.push_back(*message);
      }
    }
  }

  // Pumps until a message collected from now on satisfies `wanted`, or the
  // time is up.
  std::optional<WireMessage> waitFor(const std::function<bool(const WireMessage&)>& wanted,
                                     int milliseconds = 3000) {
    size_t from = received_.size();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      pump();
      for (size_t i = from; i < received_.size(); i++) {
        if (wanted(received_[i])) return received_[i];
      }
      from = received_.size();
    }
    return std::nullopt;
  }

  // Pumps until `done` holds or the time is up.
  bool pumpUntil(const std::function<bool()>& done, int milliseconds = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump();
    }
    return true;
  }

  // Pumps for a while regardless.
  void pumpFor(int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) pump();
  }

  const std::vector<WireMessage>& received() const { return received_; }
  void forget() { received_.clear(); }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::vector<WireMessage> received_;
};

inline std::function<bool(const WireMessage&)> schemaFrom(const std::string& schema,
                                                          const std::string& source) {
  return [=](const WireMessage& m) { return m.schema == schema && m.source == source; };
}
