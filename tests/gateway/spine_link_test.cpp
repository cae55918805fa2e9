// The thermostat link end to end, with the real binary and the hub: what
// the daemon writes on a TCP link, byte for byte (a plain listener in place
// of the serial server); the pacing of a load on the simulator, and the due
// time of a line to every thermostat; the serial link on the simulator's
// pseudo-terminal with its terminal settings; a dropped connection, an
// unfinished line across the reopen, and a serial server that refuses
// connections while the daemon goes on answering.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>

#include "gateway_harness.h"
#include "spine_support.h"

namespace {

using gwtest::BusLine;
using gwtest::Controller;
using gwtest::fromGateway;
using gwtest::GatewayDaemon;
using gwtest::count;
using spine::onWire;
using spine::shown;

gwtest::Match gatewayEvent(const std::string& event) {
  return
      [=](const WireMessage& m) { return m.schema == "hvac.gateway" && m.value("event") == event; };
}

// What a load on a bus where nobody answers writes after the lone carriage
// return, before its clock lines: the set-up lines.
std::string setupLinesOnWire() {
  std::string bytes;
  for (const auto& line : spine::kSetupLines) bytes += onWire("SN " + line);
  return bytes;
}

// The clock lines at the end of a load, as the daemon writes them.
::testing::AssertionResult clockLines(const std::string& bytes) {
  // "\rSN TIME=hhmm\r\rSN DATE=mmddyy\r"
  const std::string time = "\rSN TIME=", date = "\r\rSN DATE=";
  if (bytes.size() == time.size() + 4 + date.size() + 6 + 1 &&
      bytes.compare(0, time.size(), time) == 0 &&
      bytes.compare(time.size() + 4, date.size(), date) == 0 && bytes.back() == '\r') {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not the two clock lines: " << shown(bytes);
}

// Plain listener: the lone carriage return, then every line on a tick of
// its own as a carriage return, the line and its own carriage return; a
// configuration repeating the same values closes the link and opens a new
// one with a new load.
TEST(LinkBytes, FramedLinesOnTicksOfTheirOwnAndARepeatedConfigurationReopens) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  GatewayDaemon daemon;
  daemon.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  const auto config = gwtest::tcpConfig(listener.port());
  ASSERT_TRUE(controller.command(identity, "config.response", config));
  auto link = listener.accept(5000);
  ASSERT_TRUE(link) << daemon.log();
  EXPECT_NE(daemon.configFile().find("net-address"), std::string::npos);

  // The first bursts, one a tick: each alone, a quiet second between them.
  std::vector<spine::Burst> bursts;
  for (int i = 0; i < 6; i++) {
    auto burst = link->nextBurst(5000);
    ASSERT_TRUE(burst) << "burst " << i << "\n" << daemon.log();
    bursts.push_back(*burst);
  }
  EXPECT_EQ(shown(bursts[0].bytes), shown("\r\r"));
  for (size_t i = 1; i < bursts.size(); i++) {
    EXPECT_EQ(shown(bursts[i].bytes), shown(onWire("SN " + spine::kSetupLines[i - 1])));
    EXPECT_GE(bursts[i].atMs - bursts[i - 1].atMs, 750) << "burst " << i;
  }

  ASSERT_TRUE(controller.waitFor(gatewayEvent("ready"), gwtest::kLoadWaitMs)) << daemon.log();
  std::string written;
  for (size_t i = 1; i < bursts.size(); i++) written += bursts[i].bytes;
  written += link->readFor(4500);
  const std::string load = setupLinesOnWire();
  ASSERT_GE(written.size(), load.size());
  EXPECT_EQ(shown(written.substr(0, load.size())), shown(load));
  EXPECT_TRUE(clockLines(written.substr(load.size())));
  const std::string log = daemon.log();
  EXPECT_NE(log.find(">> \"\"\n>> \"SN CR=NORMAL\"\n"), std::string::npos) << log;

  // The same values again: the old connection ends, a new one starts over.
  const size_t mark = controller.mark();
  ASSERT_TRUE(controller.command(identity, "config.response", config));
  EXPECT_TRUE(link->closedByPeer(5000));
  auto relink = listener.accept(5000);
  ASSERT_TRUE(relink) << daemon.log();
  ASSERT_TRUE(controller.waitFor(gatewayEvent("changed"), gwtest::kLoadWaitMs)) << daemon.log();
  const std::string rewritten = relink->readFor(4500);
  const std::string reload = "\r\r" + load;
  ASSERT_GE(rewritten.size(), reload.size());
  EXPECT_EQ(shown(rewritten.substr(0, reload.size())), shown(reload));
  EXPECT_TRUE(clockLines(rewritten.substr(reload.size())));
  EXPECT_TRUE(controller.matching(gatewayEvent("ready"), mark).empty());

  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_TRUE(spine::sanitizerClean(daemon.log()));
}

}  // namespace

// ---- On the simulator ----------------------------------------------------------

// The first line the simulator received from index `from` on that begins
// with `text` (or is exactly it), waiting for it.
std::optional<BusLine> waitForLine(const gwtest::House& house, const std::string& text, size_t from,
                                   int waitMs, bool prefix = false) {
  const int64_t end = simtest::monotonicMs() + waitMs;
  do {
    const auto lines = gwtest::receivedLines(house.simLog());
    for (size_t i = from; i < lines.size(); i++) {
      if (lines[i].text == text || (prefix && lines[i].text.rfind(text, 0) == 0)) return lines[i];
    }
    usleep(50000);
  } while (simtest::monotonicMs() < end);
  return std::nullopt;
}

std::vector<std::string> thermostats(int count) {
  std::vector<std::string> args;
  for (int address = 1; address <= count; address++) {
    args.push_back("-t");
    args.push_back(std::to_string(address) + " temperature=" + std::to_string(60 + address));
  }
  return args;
}

// Ten thermostats: lines come one a tick after a quiet second, and a line
// to all of them waits 1 + 3.5 seconds from when it was queued (truncated
// to whole seconds), while a line to one of them waits only one.
TEST(LinkPacing, QuietSecondsBetweenLinesAndLinesToAllThermostatsHeldBack) {
  gwtest::House house(thermostats(10));
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  // The clock lines at the end of the load go to all thermostats too.
  ASSERT_TRUE(waitForLine(house, "SN DATE=", 0, 15000, true)) << house.simLog();
  house.controller.listen(1500);

  // With the queue empty: a command for one thermostat...
  const size_t before = gwtest::receivedLines(house.simLog()).size();
  const int64_t singleAt = simtest::monotonicMs();
  ASSERT_TRUE(house.controller.command(
      house.identity, "hvac.basic", {{"command", "hvac-mode"}, {"zone", "3"}, {"mode", "cool"}}));
  auto single = waitForLine(house, "SN3 MODE=cool", before, 10000);
  ASSERT_TRUE(single) << house.simLog();
  EXPECT_LT(single->atMs - singleAt, 3000);
  house.controller.listen(1500);

  // ... then a text for all of them.
  const size_t middle = gwtest::receivedLines(house.simLog()).size();
  const int64_t broadcastAt = simtest::monotonicMs();
  ASSERT_TRUE(house.controller.command(house.identity, "osd.basic",
                                       {{"command", "write"}, {"text", "Hello"}}));
  auto menu = waitForLine(house, "SN MENU=ON", middle, 10000);
  ASSERT_TRUE(menu) << house.simLog();
  EXPECT_GE(menu->atMs - broadcastAt, 3000);
  ASSERT_TRUE(waitForLine(house, "SN MSG=Hello", middle, 10000)) << house.simLog();

  const auto lines = gwtest::receivedLines(house.simLog());
  ASSERT_EQ(lines.size(), middle + 2) << house.simLog();
  EXPECT_EQ(lines[before].text, "SN3 MODE=cool");
  EXPECT_EQ(lines[middle].text, "SN MENU=ON");
  EXPECT_TRUE(spine::quietBetweenLines(lines));
  EXPECT_EQ(house.gateway.stop(), 0);
  EXPECT_TRUE(spine::sanitizerClean(house.gateway.log()));
}

// The serial link: the simulator's pseudo-terminal as the device. Once the
// daemon has opened it, the terminal is raw 9600 baud 8N1 exactly as the
// daemon sets it; a whole load runs over it, paced as on TCP.
TEST(SerialLink, LoadsOverThePseudoTerminalWithItsTerminalSettings) {
  gwtest::ScratchDir dir;
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  const std::string simLog = dir.file("sim.log");
  simtest::SimProcess sim(
      {"--pty", "--speed", "0", "--log", simLog, "-t", "1 temperature=71", "-t", "4 type=humid"});
  ASSERT_TRUE(sim.ready());
  Controller controller;
  ASSERT_TRUE(controller.ready());
  GatewayDaemon daemon;
  daemon.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  ASSERT_TRUE(controller.command(identity, "config.response",
                                 {{"type", "device"}, {"device", sim.ptyPath()}}));
  ASSERT_TRUE(spine::waitForSimLog(simLog, " first SN CR=NORMAL", 10000)) << daemon.log();

  spine::Fd slave(open(sim.ptyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(slave) << sim.ptyPath();
  termios settings{};
  ASSERT_EQ(tcgetattr(slave.get(), &settings), 0);
  EXPECT_EQ(settings.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
  EXPECT_EQ(settings.c_oflag, 0u);
  EXPECT_EQ(settings.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(settings.c_lflag, static_cast<tcflag_t>(ISIG));
  for (int i = 0; i < NCCS; i++) {
    EXPECT_EQ(settings.c_cc[i], i == VMIN ? 1 : 0) << "c_cc[" << i << "]";
  }
  EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));

  ASSERT_TRUE(controller.waitFor(gatewayEvent("ready"), gwtest::kLoadWaitMs)) << daemon.log();
  const auto lines = gwtest::receivedLines(gwtest::readFile(simLog));
  ASSERT_GT(lines.size(), spine::kSetupLines.size());
  for (size_t i = 0; i < spine::kSetupLines.size(); i++) {
    EXPECT_EQ(lines[i].text, "SN " + spine::kSetupLines[i]);
  }
  EXPECT_EQ(lines[spine::kSetupLines.size()].text, "SN1 T?");
  EXPECT_TRUE(spine::quietBetweenLines(lines));
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_TRUE(spine::sanitizerClean(daemon.log()));
}

// The daemon's "health" answer, asked now.
std::optional<WireMessage> healthFigures(gwtest::House& house) {
  house.controller.command(house.identity, "hvac.request", {{"request", "health"}});
  return house.controller.waitFor(fromGateway("hvac.health"), 3000);
}

long figure(const std::optional<WireMessage>& m, const std::string& name) {
  return m ? std::atol(m->value(name).c_str()) : -1;
}

// Link faults: the simulator drops the connection (the daemon reconnects at
// once, keeps the bytes of an unfinished line and loads again), then
// refuses connections for a while (the daemon tries every 5 seconds, says
// so once, and goes on answering and heartbeating meanwhile), then refuses
// them for good while SIGTERM comes.
TEST(LinkRecovery, ReconnectsKeepsAnUnfinishedLineAndAnswersWhileAServerRefuses) {
  gwtest::House house({"-t", "1 temperature=71"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(waitForLine(house, "SN DATE=", 0, 10000, true)) << house.simLog();
  house.controller.listen(1500);
  auto& sim = *house.sim;
  auto& daemon = house.gateway;

  // Half a line, the drop, the other half on the new connection.
  size_t logMark = daemon.log().size();
  ASSERT_EQ(sim.control("raw SN1 T=").back(), "ok");
  ASSERT_TRUE(daemon.waitForLog("process return: 0\n", 5000, logMark)) << daemon.log();
  size_t simMark = house.simLog().size();
  size_t lineMark = gwtest::receivedLines(house.simLog()).size();
  const int64_t droppedAt = simtest::monotonicMs();
  ASSERT_EQ(sim.control("drop").back(), "ok");
  ASSERT_TRUE(spine::waitForSimLog(house.simLogPath(), "note client connected", 5000, simMark));
  EXPECT_LT(simtest::monotonicMs() - droppedAt, 2000) << "reconnected at once";
  ASSERT_EQ(sim.control("raw 75\\r").back(), "ok");
  EXPECT_TRUE(daemon.waitForLog("<< \"SN1 T=75\"\n", 5000, logMark)) << daemon.log();
  auto report = house.controller.waitFor(fromGateway("hvac.zone"), 5000);
  ASSERT_TRUE(report) << "still ready after a reopen of the same link";
  EXPECT_EQ(report->value("zone"), "1");
  EXPECT_EQ(report->value("temperature"), "75");
  auto reload = waitForLine(house, "SN CR=NORMAL", lineMark, 10000);
  ASSERT_TRUE(reload) << "no new load: " << house.simLog();
  EXPECT_TRUE(waitForLine(house, "SN CP=1", lineMark, 5000));
  ASSERT_TRUE(house.waitLoaded("changed")) << house.problem();
  house.controller.listen(6000);  // the new link counts as up

  // A server that refuses connections for 12 seconds.
  const auto before = healthFigures(house);
  ASSERT_TRUE(before) << daemon.log();
  logMark = daemon.log().size();
  simMark = house.simLog().size();
  lineMark = gwtest::receivedLines(house.simLog()).size();
  ASSERT_EQ(sim.control("refuse 12").back(), "ok");
  const int64_t refusedAt = simtest::monotonicMs();
  ASSERT_EQ(sim.control("drop").back(), "ok");
  ASSERT_TRUE(daemon.waitForLog("Connection refused; trying again every 5 s\n", 3000, logMark))
      << daemon.log();
  size_t heard = house.controller.mark();
  ASSERT_TRUE(house.controller.command(house.identity, "config.list", {{"command", "request"}}));
  EXPECT_TRUE(house.controller.waitFor(fromGateway("config.list"), 3000))
      << "answered while retrying";
  ASSERT_TRUE(house.controller.command(house.identity, "hvac.request", {{"request", "gateinfo"}}));
  EXPECT_TRUE(house.controller.waitFor(fromGateway("hvac.gateinfo"), 3000));
  const auto during = healthFigures(house);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->value("link-state"), "connecting");
  ASSERT_TRUE(house.controller.send("xpl-cmnd", "*", "hbeat.request", {{"command", "request"}}));
  EXPECT_TRUE(house.controller.waitFor(
      [](const WireMessage& m) {
        return m.source().rfind("vellomo-calidrom.", 0) == 0 &&
               (m.schema == "hbeat.app" || m.schema == "config.app");
      },
      5000))
      << "discovery answered";
  house.controller.listen(static_cast<int>(refusedAt + 11000 - simtest::monotonicMs()));
  ASSERT_TRUE(spine::waitForSimLog(house.simLogPath(), "note client connected", 20000, simMark));
  const int64_t reconnectedAt = simtest::monotonicMs();
  EXPECT_GE(reconnectedAt - refusedAt, 12000);
  EXPECT_LT(reconnectedAt - refusedAt, 12000 + 5000 + 1500);
  EXPECT_TRUE(waitForLine(house, "SN CR=NORMAL", lineMark, 10000)) << house.simLog();
  const auto after = healthFigures(house);
  ASSERT_TRUE(after);
  // One try at once, then one every 5 seconds until the refusal ends.
  const long tries = figure(after, "open-attempts") - figure(before, "open-attempts");
  EXPECT_GE(tries, 3);
  EXPECT_LE(tries, 4);
  EXPECT_EQ(after->value("link-state"), "loading");
  const std::string retries = daemon.log().substr(logMark);
  EXPECT_EQ(count(retries, "Connection refused"), 1u) << "said once: " << retries;

  // Refused for good: SIGTERM still ends it, at once, with its goodbye.
  logMark = daemon.log().size();
  ASSERT_EQ(sim.control("refuse 120").back(), "ok");
  ASSERT_EQ(sim.control("drop").back(), "ok");
  ASSERT_TRUE(daemon.waitForLog("link: 127.0.0.1 port ", 3000, logMark)) << daemon.log();
  house.controller.listen(1500);
  heard = house.controller.mark();
  const int64_t signalledAt = simtest::monotonicMs();
  EXPECT_EQ(daemon.stop(SIGTERM, 7000), 0);
  EXPECT_LT(simtest::monotonicMs() - signalledAt, 1500);
  house.controller.listen(500);
  EXPECT_EQ(house.controller.matching(fromGateway("hbeat.end"), heard).size(), 1u);
  EXPECT_TRUE(spine::sanitizerClean(daemon.log()));
}

// A serial device that goes away (its simulator ends, the pseudo-terminal
// and its link with it) and comes back 3 seconds later under the same
// path: the daemon, trying every 5 seconds meanwhile, opens it again
// within 5 seconds of its return and loads over it.
TEST(SerialLink, ADeviceThatGoesAndComesBackIsUsedAgainWithinFiveSeconds) {
  gwtest::ScratchDir dir;
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  const std::string path = dir.file("ttyAA");
  const std::vector<std::string> args = {"--pty", "--link", path, "--speed", "0", "-t",
                                         "1 temperature=71"};
  auto withLog = [&](const std::string& log) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--log", log});
    return all;
  };
  auto sim = std::make_unique<simtest::SimProcess>(withLog(dir.file("sim-1.log")));
  ASSERT_TRUE(sim->ready());
  Controller controller;
  ASSERT_TRUE(controller.ready());
  GatewayDaemon daemon;
  daemon.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  ASSERT_TRUE(controller.command(identity, "config.response",
                                 {{"type", "device"}, {"device", path}}));
  ASSERT_TRUE(spine::waitForSimLog(dir.file("sim-1.log"), " SN CR=NORMAL", 10000))
      << daemon.log();
  controller.listen(6000);  // the link counts as up

  const size_t logMark = daemon.log().size();
  sim.reset();
  ASSERT_TRUE(daemon.waitForLog("link: " + path + ": No such file or directory; trying again",
                                3000, logMark))
      << daemon.log().substr(logMark);
  controller.listen(3000);
  sim = std::make_unique<simtest::SimProcess>(withLog(dir.file("sim-2.log")));
  ASSERT_TRUE(sim->ready());
  const int64_t backAt = simtest::monotonicMs();
  ASSERT_TRUE(spine::waitForSimLog(dir.file("sim-2.log"), " SN CR=NORMAL", 10000))
      << daemon.log().substr(logMark);
  // Opened within 5 s; its first line goes out on the write queue's next
  // quiet second after the lone carriage return.
  EXPECT_LT(simtest::monotonicMs() - backAt, 5000 + 3000);
  // The first load was cut short, so this one ends announcing "ready".
  ASSERT_TRUE(controller.waitFor(gatewayEvent("ready"), gwtest::kLoadWaitMs)) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("link: " + path + " open again after ", 3000, logMark))
      << daemon.log().substr(logMark);
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_TRUE(spine::sanitizerClean(daemon.log()));
}

// A host name that cannot be looked up: the daemon says what failed (the
// name lookup, the resolver's own words) with the port, goes on answering
// while it tries again, and a corrected configuration sent meanwhile is
// taken at once, without waiting for the next try.
TEST(LinkRecovery, AWrongHostIsCorrectedOverXplWhileTheDaemonRetries) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  GatewayDaemon daemon;
  daemon.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  const std::string port = std::to_string(listener.port());
  ASSERT_TRUE(controller.command(
      identity, "config.response",
      {{"type", "net-address"}, {"net-address", "no-such-host.invalid"}, {"net-port", port}}));
  const std::string said = "link: no-such-host.invalid port " + port + ": name lookup failed: ";
  ASSERT_TRUE(daemon.waitForLog(said, 5000)) << daemon.log();
  const std::string log = daemon.log();
  const size_t reason = log.find(said) + said.size();
  const std::string rest = log.substr(reason, log.find('\n', reason) - reason);
  EXPECT_GT(rest.size(), std::string("; trying again every 5 s").size()) << rest;
  EXPECT_EQ(rest.find("Resource temporarily unavailable"), std::string::npos) << rest;

  controller.listen(6500);  // a second try has failed too
  const size_t heard = controller.mark();
  ASSERT_TRUE(controller.command(identity, "hvac.request", {{"request", "health"}}));
  auto health = controller.waitFor(fromGateway("hvac.health"), 3000);
  ASSERT_TRUE(health) << daemon.log();
  EXPECT_EQ(health->value("link-state"), "connecting");
  EXPECT_GE(std::atoi(health->value("open-attempts").c_str()), 2);
  ASSERT_TRUE(controller.command(identity, "config.current", {{"command", "request"}}));
  auto current = controller.waitFor(fromGateway("config.current"), 3000);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->value("net-address"), "no-such-host.invalid");

  const int64_t correctedAt = simtest::monotonicMs();
  ASSERT_TRUE(controller.command(identity, "config.response", gwtest::tcpConfig(listener.port())));
  auto link = listener.accept(5000);
  ASSERT_TRUE(link) << daemon.log();
  EXPECT_LT(simtest::monotonicMs() - correctedAt, 2000) << "taken at once";
  EXPECT_TRUE(link->nextBurst(5000)) << "the load begins";
  EXPECT_EQ(daemon.log().find(said), daemon.log().rfind(said)) << "said once: " << daemon.log();
  EXPECT_TRUE(controller.matching(fromGateway("hvac.health"), heard).size() == 1u);
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_TRUE(spine::sanitizerClean(daemon.log()));
}
