// The thermostat bus: cuts nothing itself, but takes each received line,
// works out which thermostats it addresses, and returns what they send
// back: answers, and change notices from thermostats that are set up.
// Also the wire model that spaces those lines out in time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace tsim {

class Bus {
 public:
  explicit Bus(House house) : house_(std::move(house)) {}

  House& house() { return house_; }

  // One received line, without its carriage return. Returns the lines the
  // thermostats send because of it, in order, without carriage returns.
  // With `regulating` a command that changes a set point or mode lets the
  // thermostat switch its stages at once. Commands that a thermostat
  // ignores are added to `ignored` as "SN<addr> NAME=VALUE".
  std::vector<std::string> receive(std::string_view line, bool regulating,
                                   std::vector<std::string>& ignored);

  // Simulated minutes pass for every thermostat; returns change notices.
  std::vector<std::string> advance(double minutes);

  // Changes thermostat `address` through settings (control channel). On
  // success appends its change notices to `notices`.
  bool set(int address, const std::vector<std::string_view>& settings, std::string& err,
           std::vector<std::string>& notices);

 private:
  House house_;
};

// The notice lines of t since `before` was taken: first the item
// `confirm` (when not empty) whether or not it changed, then every other
// reportable item whose value differs.
std::vector<std::string> changeNotices(const Thermostat& t, const std::vector<Item>& before,
                                       const std::string& confirm);

// Times the thermostats' lines on the bus. A line starts no earlier than
// the moment that caused it plus the answer delay, and not before the line
// ahead of it has been sent; it is delivered when its last byte would have
// crossed the wire at the bus speed. Lines caused together (a broadcast
// answered by every thermostat) follow each other, each after the delay.
class Wire {
 public:
  void setDelay(int64_t us) { delayUs_ = us; }
  void setBaud(int baud) { baud_ = baud; }
  int64_t delay() const { return delayUs_; }

  // Queues byte strings caused at time `at` (microseconds); raw bytes are
  // queued without the answer delay.
  void queue(const std::vector<std::string>& chunks, int64_t at, bool delayed);
  // Due time of the next chunk, or -1 when nothing waits.
  int64_t nextDue() const { return pending_.empty() ? -1 : pending_.front().due; }
  // Takes the chunks due at `now`.
  std::vector<std::string> take(int64_t now);
  void clear();

 private:
  struct Pending {
    int64_t due;
    std::string bytes;
  };
  std::deque<Pending> pending_;
  int64_t busFree_ = 0;
  int64_t delayUs_ = 30000;
  int baud_ = 9600;
};

}  // namespace tsim
