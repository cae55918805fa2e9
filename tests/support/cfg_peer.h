// A configuration manager for the network tests: it shares UDP port 3865 in
// the test's namespace (where a hub would sit), so it hears every broadcast
// of the library, and it sends its own messages straight to the library's
// listening port. It reads what it hears with the tests' own wire reader,
// not the library's parser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "xPL.h"
#include "xpl_pump.h"
#include "xpl_wire.h"

// Wire text of a message from the manager.
inline std::string managerText(const std::string& type, const std::string& target,
                               const std::string& schema, const WirePairs& body) {
  return wireText(type, "acme-cfgmgr.peer", target, schema, body);
}

class ConfigManagerPeer {
 public:
  bool ready() const { return socket_.ok(); }

  // Sends one datagram to the library's listening port.
  bool send(const std::string& text) {
    return socket_.sendTo(static_cast<uint16_t>(xPL_getPort()), text);
  }

  // Broadcasts one datagram to the xPL port, as any network peer would; a
  // hub relays it to the library.
  bool broadcast(const std::string& text) {
    return socket_.sendTo(kXplPort, text, xPL_getBroadcastIPAddr());
  }

  // Runs the library's loop briefly and collects the well-formed messages
  // that reached the peer.
  void pump() {
    pumpSlice();
    for (auto& message : socket_.drain()) {
      if (message.valid) received_.push_back(message);
    }
  }

  // Pumps until a message collected from now on satisfies `wanted`, or the
  // time is up.
  std::optional<WireMessage> waitFor(const std::function<bool(const WireMessage&)>& wanted,
                                     int milliseconds = 3000) {
    size_t next = received_.size();
    std::optional<WireMessage> found;
    auto seen = [&] {
      for (; next < received_.size(); next++) {
        if (wanted(received_[next])) {
          found = received_[next];
          return true;
        }
      }
      return false;
    };
    ::pumpUntil(seen, milliseconds, [this] { pump(); });
    return found;
  }

  // Pumps until `done` holds or the time is up.
  bool pumpUntil(const std::function<bool()>& done, int milliseconds = 3000) {
    return ::pumpUntil(done, milliseconds, [this] { pump(); });
  }

  // Pumps for a while regardless.
  void pumpFor(int milliseconds) {
    ::pumpUntil([] { return false; }, milliseconds, [this] { pump(); });
  }

  const std::vector<WireMessage>& received() const { return received_; }
  void forget() { received_.clear(); }

 private:
  Sniffer socket_;
  std::vector<WireMessage> received_;
};

inline std::function<bool(const WireMessage&)> schemaFrom(const std::string& schema,
                                                          const std::string& source) {
  return [=](const WireMessage& m) { return m.schema == schema && m.source() == source; };
}
