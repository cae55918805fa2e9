// The serial server dies and comes back, again and again, on the real
// daemon: its process ends and a new one starts on the same port a moment
// or a while later, or it drops the connection, or it turns connections
// away for a while. Each time the daemon reconnects and loads the
// thermostats again; while it waits for the server it answers at once (its
// health figures say it is connecting), and so it does during the reload
// and between outages. Its descriptors stay
// as many as after the first load, across the outages and across
// configuration changes that move the link between a TCP server and a
// serial device.
//
// The suite runs RAZ_FAULT_CYCLES outages (3 unless given) on a house of
// RAZ_FAULT_THERMOSTATS thermostats (1 unless given); scripts/faults.sh
// runs 20 on a house of three and keeps the figures.
#include <gtest/gtest.h>

#include "gateway_harness.h"
#include "house_steps.h"
#include "robust_support.h"

namespace {

using gwtest::fromGateway;
using robust::GatewayTap;
using robust::monotonicMs;

const std::vector<std::string> kThermostats = {"1 temperature=71", "2 type=humid humidity=45",
                                               "3 temperature=68 module1=RT:64,RH:40"};

std::vector<std::string> houseArgs(int thermostats) {
  std::vector<std::string> args;
  for (int i = 0; i < thermostats && i < static_cast<int>(kThermostats.size()); i++) {
    args.push_back("-t");
    args.push_back(kThermostats[static_cast<size_t>(i)]);
  }
  return args;
}

// How the serial server goes away, and for how long.
struct Outage {
  const char* name;
  enum Kind { kServerEnds, kDrop, kRefuse } kind;
  int downMs;  // until a new server listens, or the refusal ends
};

const Outage kOutages[] = {
    {"server-ends-back-after-2s", Outage::kServerEnds, 2000},
    {"connection-dropped", Outage::kDrop, 0},
    {"server-ends-back-after-12s", Outage::kServerEnds, 12000},
    {"connections-refused-7s", Outage::kRefuse, 7000},
    {"server-ends-back-at-once", Outage::kServerEnds, 200},
};

// The house with a serial server that can be ended and started again on
// the same port; each server keeps a log of its own.
class Site {
 public:
  explicit Site(int thermostats) : house_(houseArgs(thermostats)), args_(houseArgs(thermostats)) {}

  gwtest::House& house() { return house_; }
  const std::string& log() const { return logPath_; }
  simtest::SimProcess& sim() { return server_ ? *server_ : *house_.sim; }

  bool start() {
    if (!house_.startLoaded()) return false;
    port_ = house_.sim->port();
    logPath_ = house_.simLogPath();
    return true;
  }

  void endServer() {
    if (server_) {
      server_.reset();
    } else {
      house_.sim.reset();
    }
  }

  bool startServer() {
    logPath_ = house_.dir.file("sim-" + std::to_string(++incarnation_) + ".log");
    std::vector<std::string> args = {"--tcp", std::to_string(port_), "--speed", "0", "--log",
                                     logPath_};
    args.insert(args.end(), args_.begin(), args_.end());
    server_ = std::make_unique<simtest::SimProcess>(args);
    return server_->ready();
  }

 private:
  gwtest::House house_;
  std::vector<std::string> args_;
  std::unique_ptr<simtest::SimProcess> server_;
  int port_ = 0;
  int incarnation_ = 0;
  std::string logPath_;
};

// The daemon's "health" figures, asked now; empty if it did not answer.
WireMessage health(gwtest::House& house, GatewayTap& tap, int waitMs = 3000) {
  const size_t from = tap.mark();
  house.controller.command(house.identity, "hvac.request", {{"request", "health"}});
  auto answer = tap.waitFor(fromGateway("hvac.health"), waitMs, from);
  return answer ? answer->message : WireMessage();
}

long figureOf(const WireMessage& m, const std::string& name) {
  return m.valid ? std::atol(m.value(name).c_str()) : -1;
}

TEST(SerialServerOutages, EachTimeTheDaemonReconnectsReloadsAndAnswersAsItMay) {
  const int cycles = robust::envInt("RAZ_FAULT_CYCLES", 3);
  const int thermostats = robust::envInt("RAZ_FAULT_THERMOSTATS", 1);
  GatewayTap tap;
  ASSERT_TRUE(tap.ok());
  Site site(thermostats);
  ASSERT_TRUE(site.start()) << site.house().problem();
  auto& house = site.house();
  auto& daemon = house.gateway;
  ASSERT_TRUE(steps::settle(house));
  const auto fdsAtStart = robust::descriptorTargets(daemon.pid());
  WireMessage previous = health(house, tap);
  ASSERT_TRUE(previous.valid) << daemon.log();
  robust::figure("outages: cycles=" + std::to_string(cycles) + " thermostats=" +
                 std::to_string(thermostats) + " fds=" + std::to_string(fdsAtStart.size()) +
                 " rss-kb=" + std::to_string(robust::statusKb(daemon.pid(), "VmRSS")));

  const int64_t startedAt = monotonicMs();
  int64_t longestReconnect = 0, longestReload = 0, totalReload = 0;
  for (int cycle = 0; cycle < cycles; cycle++) {
    const Outage& outage = kOutages[static_cast<size_t>(cycle) % std::size(kOutages)];
    SCOPED_TRACE(std::string("cycle ") + std::to_string(cycle + 1) + ": " + outage.name);
    const size_t logMark = daemon.log().size();
    const size_t heardMark = house.controller.mark();
    const int64_t downAt = monotonicMs();
    size_t simMark = robust::fileSize(site.log());
    // When the server takes connections again: a restarted one only once it
    // listens, which on a loaded machine may be well after it was started.
    int64_t serverBackAt = downAt + outage.downMs;

    // The server goes away.
    if (outage.kind == Outage::kServerEnds) {
      site.endServer();
    } else if (outage.kind == Outage::kRefuse) {
      ASSERT_EQ(site.sim().control("refuse " + std::to_string(outage.downMs / 1000)).back(), "ok");
      ASSERT_EQ(site.sim().control("drop").back(), "ok");
    } else {
      ASSERT_EQ(site.sim().control("drop").back(), "ok");
    }

    // While it is away the daemon tries again every 5 seconds and answers
    // meanwhile.
    const bool retries = outage.downMs >= 1000;
    if (retries) {
      // Two tries: the first may still reach the closing server and end
      // with a reset instead of a refusal.
      ASSERT_TRUE(daemon.waitForLog("Connection refused; trying again every 5 s\n", 11000, logMark))
          << daemon.log().substr(logMark);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const WireMessage away = health(house, tap, 2000);
      ASSERT_TRUE(away.valid) << "no answer while the server is away";
      EXPECT_EQ(away.value("link-state"), "connecting");
    }
    if (outage.kind == Outage::kServerEnds) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(downAt + outage.downMs - monotonicMs()));
      ASSERT_TRUE(site.startServer());
      serverBackAt = monotonicMs();
      simMark = 0;
    }
    const int64_t connectedAt =
        robust::simRecordTime(site.log(), "note client connected", 20000, simMark);
    ASSERT_GE(connectedAt, 0) << "no reconnection: " << daemon.log().substr(logMark);
    const int64_t reconnectMs = connectedAt - downAt;
    EXPECT_GE(reconnectMs, outage.downMs);
    EXPECT_LT(connectedAt - serverBackAt, 5000 + 1500) << "a try every 5 seconds";

    // Reloading: queries are answered at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const WireMessage during = health(house, tap, 2000);
    EXPECT_TRUE(during.valid) << "no answer during the reload";
    auto reloaded = house.controller.waitFor(
        [](const WireMessage& m) {
          return m.schema == "hvac.gateway" && m.value("event") == "changed";
        },
        gwtest::kLoadWaitMs);
    ASSERT_TRUE(reloaded) << "no reload: " << daemon.log().substr(logMark);
    const int64_t reloadMs = monotonicMs() - connectedAt;
    const auto setup = robust::simRecordTime(site.log(), "SN CR=NORMAL", 0, simMark);
    EXPECT_GE(setup, connectedAt) << "the reload set the thermostats up again";
    EXPECT_EQ(house.controller.matching(fromGateway("hvac.gateway"), heardMark).size(), 1u);

    // Afterwards: the figures count the outage, and nothing is left open.
    ASSERT_GE(robust::simRecordTime(site.log(), "SN DATE=", 20000, simMark), 0);
    house.controller.listen(500);
    const WireMessage after = health(house, tap);
    ASSERT_TRUE(after.valid) << "no answer after the reload";
    // (A server on its way out may still take a connection and then reset
    // it: one outage can count more than one failure, each reopened.)
    EXPECT_GT(figureOf(after, "read-failures"), figureOf(previous, "read-failures"));
    EXPECT_EQ(figureOf(after, "reopenings"), figureOf(after, "read-failures"));
    previous = after;
    const auto fds = robust::descriptorTargets(daemon.pid());
    EXPECT_EQ(fds.size(), fdsAtStart.size()) << "at the start:\n"
                                             << robust::joined(fdsAtStart) << "now:\n"
                                             << robust::joined(fds);
    const long rss = robust::statusKb(daemon.pid(), "VmRSS");
    robust::figure("outage " + std::to_string(cycle + 1) + " " + outage.name + ": reconnect-ms=" +
                   std::to_string(reconnectMs) + " reload-ms=" + std::to_string(reloadMs) +
                   " fds=" + std::to_string(fds.size()) + " rss-kb=" + std::to_string(rss));
    longestReconnect = std::max(longestReconnect, reconnectMs - outage.downMs);
    longestReload = std::max(longestReload, reloadMs);
    totalReload += reloadMs;
  }
  robust::figure("outages done: cycles=" + std::to_string(cycles) +
                 " total-s=" + std::to_string((monotonicMs() - startedAt) / 1000) +
                 " longest-reconnect-past-outage-ms=" + std::to_string(longestReconnect) +
                 " longest-reload-ms=" + std::to_string(longestReload) +
                 " mean-reload-ms=" + std::to_string(cycles > 0 ? totalReload / cycles : 0) +
                 " rss-kb=" + std::to_string(robust::statusKb(daemon.pid(), "VmRSS")));
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace

// Twenty configurations in a row, each moving the link between the TCP
// serial server and a serial device (the simulator's pseudo-terminal):
// each opens its link and starts a load, and the daemon holds as many
// descriptors as before the first.
TEST(ConfigurationChanges, TwentyInARowLeaveTheDescriptorsAsTheyWere) {
  gwtest::House house({"-t", "1 temperature=71"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  const std::string ptyLog = house.dir.file("pty.log");
  const std::string ptyLink = house.dir.file("ttyAA");
  simtest::SimProcess serial(
      {"--pty", "--link", ptyLink, "--speed", "0", "--log", ptyLog, "-t", "1 temperature=64"});
  ASSERT_TRUE(serial.ready());
  auto& daemon = house.gateway;
  const auto fdsAtStart = robust::descriptorTargets(daemon.pid());

  for (int change = 1; change <= 20; change++) {
    SCOPED_TRACE("configuration " + std::to_string(change));
    const bool toDevice = change % 2 == 1;
    const std::string& log = toDevice ? ptyLog : house.simLogPath();
    const size_t mark = robust::fileSize(log);
    const WirePairs config = toDevice ? WirePairs{{"type", "device"}, {"device", ptyLink}}
                                      : gwtest::tcpConfig(house.sim->port());
    ASSERT_TRUE(house.controller.command(house.identity, "config.response", config));
    ASSERT_GE(robust::simRecordTime(log, "SN CR=NORMAL", 10000, mark), 0)
        << "no load on the " << (toDevice ? "device" : "TCP link") << "\n"
        << daemon.log().substr(daemon.log().size() > 3000 ? daemon.log().size() - 3000 : 0);
    const auto fds = robust::descriptorTargets(daemon.pid());
    EXPECT_EQ(fds.size(), fdsAtStart.size()) << "at the start:\n"
                                             << robust::joined(fdsAtStart) << "now:\n"
                                             << robust::joined(fds);
  }
  ASSERT_TRUE(house.waitLoaded("changed")) << house.problem();
  EXPECT_EQ(robust::descriptorCount(daemon.pid()), static_cast<int>(fdsAtStart.size()));
  const std::string file = daemon.configFile();
  EXPECT_NE(file.find("type=net-address\n"), std::string::npos) << file;
  EXPECT_NE(file.find("net-port=" + std::to_string(house.sim->port()) + "\n"), std::string::npos)
      << file;
  robust::figure("configuration changes: 20 fds=" + std::to_string(fdsAtStart.size()) +
                 " rss-kb=" + std::to_string(robust::statusKb(daemon.pid(), "VmRSS")));
  EXPECT_EQ(daemon.stop(), 0);
}

// A gateway configured without a restart goes on announcing itself with its
// configuration heartbeat ("interval" 1) every five minutes; the hub must
// not forget it after three. With minutes of one second: still relayed to
// after 4 s, dropped once 2 x 5 + 1 s have passed.
TEST(HubSilenceRule, AConfigurationHeartbeatCountsAsFiveMinutesAtLeast) {
  HubProcess hub;
  ASSERT_TRUE(hub.start({"-minute", "1"})) << hub.log();
  UdpPeer app, sender;
  ASSERT_TRUE(app.ok() && sender.ok());
  ASSERT_TRUE(app.broadcast(
      heartbeatText("config.app", "vellomo-calidrom.kept", app.port(), kNetnsAddress, "1")));
  ASSERT_TRUE(hub.waitForLog("registered application", 2000)) << hub.log();
  app.receiveAll(200);
  const std::string trigger =
      wireText("xpl-trig", "acme-other.x", "*", "log.basic", {{"type", "inf"}, {"text", "t"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_TRUE(sender.broadcast(trigger));
  EXPECT_EQ(app.receiveAll(500).size(), 1u) << hub.log();
  EXPECT_TRUE(hub.waitForLog("dropped silent application", 10000)) << hub.log();
}
