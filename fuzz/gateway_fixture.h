// gateway_fixture: the gateway daemon, started and loaded inside a fuzz
// target, and put back after every input.
//
// start() runs the daemon's start-up (xPL attached on loopback, the
// configurable service with its defaults, the settings, the listeners, the
// enabled service), configures it with the demo's configuration through a
// real config.response datagram, and loads the demo's three thermostats
// through the link, driving the event loop with its clock moved on a second
// per tick. What the library would broadcast is parsed back instead of sent
// (an unparsable datagram aborts), the discovery answer does not wait, and
// the link openers are stubs (link_stub.cpp); the configuration is never
// saved, as the service has no file.
//
// reset() puts back what the baseline had: the configuration (and with it
// the link), the zone table, the queues and sequencers, the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzgw {

struct Options {
  // After the load, thermostat 3 falls silent and is marked offline, so
  // that its next reply sets it up again.
  bool zoneThreeOffline = false;
};

void start(const Options& options);
void reset();

// One second of the gateway's life: both clocks a second on, one pass of
// the event loop (ready descriptors, heartbeats, due timers), and what it
// wrote to the link read away.
void tick();
// Ticks while any timer of the gateway is pending, at most maxTicks. The
// display queue is emptied first (its texts may stay for days), as a
// "clear" would do, and history recording is never run.
void settle(int maxTicks);

// One datagram through the listening socket and the library's receive
// handler, as the hub would relay it.
void deliverDatagram(const uint8_t* data, size_t size);

// The fuzzer's end of the thermostat link (link_stub.cpp); -1 once closed.
int linkPeer();
void closeLinkPeer();
// Reads away what the gateway wrote to the link.
void drainLink();

}  // namespace fuzzgw
