// Runs the xPL library's event loop in short slices while a sniffer socket
// on the xPL port collects the datagrams broadcast meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "svc_udp.h"
#include "xPL.h"

// A socket that hears every broadcast to the xPL port in the namespace.
class Sniffer : public TestSocket {
 public:
  Sniffer() : TestSocket(kXplPort, true) {}

  // What arrived so far, without waiting.
  std::vector<WireMessage> drain() {
    std::vector<WireMessage> out;
    while (auto got = receive(0)) out.push_back(readWire(*got));
    return out;
  }
};

// Pumps the loop for up to waitMs, collecting sniffed messages; stops early
// once `until` accepts one of them.
inline std::vector<WireMessage> pump(Sniffer& sniffer, int waitMs,
                                     const std::function<bool(const WireMessage&)>& until = {}) {
  std::vector<WireMessage> seen;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < end) {
    xPL_processMessages(20);
    for (auto& msg : sniffer.drain()) {
      seen.push_back(msg);
      if (until && until(msg)) return seen;
    }
  }
  return seen;
}

// Pumps until the condition holds or the wait is over.
inline bool pumpUntil(const std::function<bool()>& condition, int waitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    xPL_processMessages(20);
  }
  return true;
}

// Spins until the wall-clock second changes, so that the next second-based
// steps run well inside one second.
inline void waitForFreshSecond() {
  time_t start = time(nullptr);
  while (time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
