// Steps the end-to-end tests of commands, queries and the display share: a
// house that has finished loading and setting the clocks, the lines the
// thermostats received since a mark, and the gateway's xPL messages (its
// heartbeats left out) heard since a mark.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway_harness.h"

namespace steps {

// The presence poll of every five minutes may fall into a long scenario;
// it is no answer to anything a test sends.
inline bool isPresencePoll(const std::string& line) {
  return line == "SN C8?";
}

// The lines the thermostats received, presence polls left out.
template <typename House>
std::vector<std::string> busLines(const House& house) {
  std::vector<std::string> out;
  for (const auto& line : gwtest::receivedLines(house.simLog())) {
    if (!isPresencePoll(line.text)) out.push_back(line.text);
  }
  return out;
}

template <typename House>
size_t busMark(const House& house) {
  return busLines(house).size();
}

// The lines received since `from`.
template <typename House>
std::vector<std::string> busSince(const House& house, size_t from) {
  const auto all = busLines(house);
  if (from >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
}

// Waits until at least `count` lines arrived since `from`; the lines since.
template <typename House>
std::vector<std::string> waitBus(const House& house, size_t from, size_t count, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto lines = busSince(house, from);
    if (lines.size() >= count || std::chrono::steady_clock::now() >= end) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits until a line equal to `text` arrived since `from`.
template <typename House>
bool waitBusLine(const House& house, size_t from, const std::string& text, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    for (const auto& line : busSince(house, from)) {
      if (line == text) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// After the load sequence the gateway sets the thermostats' clocks; waits
// for the second of those lines so that what follows starts on a quiet bus.
template <typename House>
bool settle(House& house) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& line : busLines(house)) {
      if (line.rfind("SN DATE=", 0) == 0) {
        house.controller.listen(300);
        return true;
      }
    }
    house.controller.listen(100);
  }
  return false;
}

inline bool isHeartbeat(const WireMessage& m) {
  return m.schema.rfind("hbeat.", 0) == 0 || m.schema.rfind("config.", 0) == 0;
}

// What the gateway said on xPL since the mark, heartbeats left out.
inline std::vector<WireMessage> gatewaySaid(const gwtest::Controller& controller, size_t from) {
  return controller.matching(
      [](const WireMessage& m) {
        return m.source().rfind("vellomo-calidrom.", 0) == 0 && !isHeartbeat(m);
      },
      from);
}

// A message of that schema from the gateway whose body carries every pair.
inline gwtest::Match gatewayWith(const std::string& schema, const WirePairs& pairs) {
  return [=](const WireMessage& m) {
    if (m.schema != schema || m.source().rfind("vellomo-calidrom.", 0) != 0) return false;
    for (const auto& [name, value] : pairs) {
      if (m.value(name) != value) return false;
    }
    return true;
  };
}

inline std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace steps
