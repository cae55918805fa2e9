// xPL datagram text as the tests read and write it, independent of the
// library's own parser and formatter: readWire() takes apart the strict form
// the library writes; wireText() and heartbeatText() build messages in it.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "xpl_net.h"

using WirePairs = std::vector<std::pair<std::string, std::string>>;

// One datagram read back into its parts.
struct WireMessage {
  std::string raw;
  std::string type;  // xpl-cmnd, xpl-stat, xpl-trig
  WirePairs header;
  std::string schema;  // class.type
  WirePairs body;
  bool valid = false;

  // The first value of that name, or "<missing>".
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
  static std::string find(const WirePairs& items, const std::string& name) {
    for (const auto& [itemName, itemValue] : items) {
      if (itemName == name) return itemValue;
    }
    return "<missing>";
  }
};

// Reads the strict form the library writes: keyword, {, name=value..., },
// schema, {, name=value..., }, each line ended by a line feed. Anything else
// leaves the message not valid.
inline WireMessage readWire(const std::string& text) {
  WireMessage msg;
  msg.raw = text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t at = 0;
  auto block = [&](std::string* keyword, WirePairs* items) {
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

// Builds datagram text in the same form, with hop=1.
inline std::string wireText(const std::string& type, const std::string& source,
                            const std::string& target, const std::string& schema,
                            const WirePairs& body) {
  std::string text =
      type + "\n{\nhop=1\nsource=" + source + "\ntarget=" + target + "\n}\n" + schema + "\n{\n";
  for (const auto& [name, value] : body) text += name + "=" + value + "\n";
  return text + "}\n";
}

// A heartbeat (or any status message of that shape) as an application
// would send it.
inline std::string heartbeatText(const std::string& schema, const std::string& source, int port,
                                 const std::string& remoteIP = kNetnsAddress,
                                 const std::string& interval = "5") {
  return wireText(
      "xpl-stat", source, "*", schema,
      {{"interval", interval}, {"port", std::to_string(port)}, {"remote-ip", remoteIP}});
}
