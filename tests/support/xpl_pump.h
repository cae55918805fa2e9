// Runs the xPL library's event loop in short slices while a sniffer socket
// on the xPL port collects the datagrams broadcast meanwhile.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "xPL.h"
#include "xpl_net.h"
#include "xpl_wire.h"

// A socket that hears every broadcast to the xPL port in the namespace (the
// port is shared, so a hub or the library may hold it too).
class Sniffer : public UdpPeer {
 public:
  Sniffer() : UdpPeer(kXplPort, true) {}

  // What arrived so far, without waiting.
  std::vector<WireMessage> drain() { return read(receiveQueued()); }

  // What arrives within the window, without running the loop.
  std::vector<WireMessage> heard(int windowMs) { return read(receiveAll(windowMs)); }

 private:
  static std::vector<WireMessage> read(const std::vector<Datagram>& datagrams) {
    std::vector<WireMessage> out;
    for (const auto& datagram : datagrams) out.push_back(readWire(datagram.data));
    return out;
  }
};

// One short slice of the library's loop.
inline void pumpSlice() {
  xPL_processMessages(20);
}

// Runs `step` (a slice of the loop unless told otherwise) until `done` holds
// or the wait is over; whether `done` held.
inline bool pumpUntil(const std::function<bool()>& done, int waitMs,
                      const std::function<void()>& step = pumpSlice) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    step();
  }
  return true;
}

// Pumps the loop for up to waitMs, collecting sniffed messages; stops early
// once `until` accepts one of them.
inline std::vector<WireMessage> pump(Sniffer& sniffer, int waitMs,
                                     const std::function<bool(const WireMessage&)>& until = {}) {
  std::vector<WireMessage> seen;
  bool accepted = false;
  pumpUntil([&] { return accepted; }, waitMs,
            [&] {
              pumpSlice();
              for (auto& msg : sniffer.drain()) {
                seen.push_back(msg);
                if (until && until(msg)) {
                  accepted = true;
                  return;
                }
              }
            });
  return seen;
}

// Spins until the wall-clock second changes, so that the next second-based
// steps run well inside one second.
inline void waitForFreshSecond() {
  time_t start = time(nullptr);
  while (time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
