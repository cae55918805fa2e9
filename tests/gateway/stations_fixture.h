// The gateway's stations (decoder, sequencers, reports) linked straight into
// a test. The fixture attaches to the xPL network of the test's namespace
// with a plain service standing in for the gateway's own, keeps a sniffer on
// the xPL port that hears every report, starts from a zeroed zone table, an
// empty write queue and no sequencer, and gives the link a socket pair. It
// drives the timers through the real event loop, one second a pass, and
// reads back what each pass queued.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gateway.h"
#include "xPL-internal.h"
#include "xpl_pump.h"

namespace stations {

inline constexpr const char* kSource = "vellomo-calidrom.stations";

// The 29 set-up lines without their carriage returns.
inline const std::vector<std::string> kSetupLines = {
    "CR=NORMAL", "CP=1",    "C1=ON",    "C2=ON",    "C3=ON",  "C4=ON",  "C5=ON",    "C6=ON",
    "C7=ON",     "C8=ON",   "C9=ON",    "C10=ON",   "C11=ON", "C12=ON", "HOLD=OFF", "NETLK=1",
    "CT?",       "SCALE?",  "RSM?",     "M?",       "F?",     "HVAC?",  "FANLK?",   "MODELK?",
    "NETLK?",    "LKTIME?", "LKLIMIT?", "BLREADY?", "ID?"};

// A trigger as the gateway's service puts it on the wire.
inline std::string trigger(const std::string& schema, const WirePairs& body) {
  return wireText("xpl-trig", kSource, "*", schema, body);
}

inline std::string logText(const std::string& type, const std::string& text) {
  return trigger("log.basic", {{"type", type}, {"text", text}});
}

// A zone report of the full status kind.
inline std::string zoneStatus(int zone, const std::string& mode, const std::string& fan,
                              const std::string& state, const std::string& fanState,
                              const std::string& readingName, int reading) {
  return trigger("hvac.zone", {{"zone", std::to_string(zone)},
                               {"hvac-mode", mode},
                               {"fan-mode", fan},
                               {"timer-mode", ""},
                               {"hvac-state", state},
                               {"fan-state", fanState},
                               {readingName, std::to_string(reading)}});
}

inline std::string setpointText(int zone, const std::string& which, const std::string& kind,
                                int value) {
  return trigger(
      "hvac.setpoint",
      {{"zone", std::to_string(zone)}, {"setpoint", which}, {kind, std::to_string(value)}});
}

class StationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inTestNamespace()) << "run through scripts/netns-run";
    ASSERT_TRUE(sniffer.ok());
    // Local time is what the clock lines and traces show; make it known.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    aaService = xPL_createService("vellomo", "calidrom", "stations");
    ASSERT_NE(aaService, nullptr);
    memset(static_cast<void*>(devices), 0, sizeof devices);
    stopSequencers();
    aaflushwriteq();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, link_), 0);
    aafd = link_[0];
    ready = 1;
    debug = 0;
  }

  void TearDown() override {
    stopSequencers();
    aaflushwriteq();
    xPL_removeTimeoutHandler(offlineHandler);
    ready = 0;
    debug = 0;
    aafd = -1;
    for (int fd : link_) {
      if (fd >= 0) close(fd);
    }
    xPL_releaseService(aaService);
    aaService = nullptr;
    xPL_shutdown();
  }

  // Decodes one reply line (a copy: the decoder writes into it).
  static void reply(const std::string& line) {
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    parse(buffer.data());
  }

  // The raw texts of what the gateway broadcast while `action` ran (what
  // came before is dropped). A log line sent afterwards marks the end, so
  // nothing needs a waiting window.
  std::vector<std::string> broadcastsOf(const std::function<void()>& action) {
    sniffer.receiveQueued();
    action();
    const std::string fence = "fence " + std::to_string(++fences_);
    logbasic("inf", "%s", fence.c_str());
    const std::string fenceText = logText("inf", fence);
    std::vector<std::string> out;
    for (int waited = 0; waited < 3000;) {
      auto datagram = sniffer.receive(100);
      if (!datagram) {
        waited += 100;
        continue;
      }
      if (datagram->data == fenceText) return out;
      out.push_back(datagram->data);
    }
    ADD_FAILURE() << "the fence never arrived";
    return out;
  }

  std::vector<std::string> broadcastsOfReply(const std::string& line) {
    return broadcastsOf([&] { reply(line); });
  }

  // The lines the write queue holds, oldest first; the queue is emptied
  // (which stops its timer), so nothing is written meanwhile.
  static std::vector<std::string> takeQueued() {
    std::vector<std::string> out;
    for (int i = 0; i < writeqLength(); i++) out.push_back(writeqLine(i));
    aaflushwriteq();
    return out;
  }

  // One timer pass of the event loop, one loop second on; what it queued.
  static std::vector<std::string> tick() {
    advanceLoopClock(1);
    xPL_processMessages(0);
    return takeQueued();
  }

  // n passes; what each queued.
  static std::vector<std::vector<std::string>> ticks(int n) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < n; i++) out.push_back(tick());
    return out;
  }

  // What reached the thermostats' end of the link so far.
  std::string linkWritten() {
    std::string out;
    char buf[4096];
    for (pollfd p{link_[1], POLLIN, 0}; poll(&p, 1, 0) == 1; p.revents = 0) {
      const ssize_t n = read(link_[1], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // A zone that answered now: present, online and initialised.
  static devtype& knownZone(int zone, type_t type = TYPE_TEMP) {
    devtype& record = devices[zone - 1];
    record.present = 1;
    record.online = 1;
    record.inited = IN_INIT;
    record.type = type;
    record.lastheard = gw_now();
    return record;
  }

  Sniffer sniffer;

 private:
  int link_[2] = {-1, -1};
  int fences_ = 0;
};

}  // namespace stations
