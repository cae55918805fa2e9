// The daemon behind a real serial server: the simulated thermostats on a
// pseudo-terminal, ser2net serving that terminal on a TCP port of
// 127.0.0.1, and the daemon's TCP link to ser2net. A full load and a
// command go through it, and the daemon comes back when ser2net restarts.
// With its device missing, ser2net takes every connection and hangs up at
// once: the daemon tries once every 5 seconds, says so once, and uses the
// device as soon as it is there.
#include <gtest/gtest.h>

#include "gateway_harness.h"

namespace {

using namespace gwtest;

constexpr const char* kSer2net = "/usr/sbin/ser2net";

// A TCP port of 127.0.0.1 that nobody holds right now.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// ser2net in the foreground with one raw TCP connection to the terminal.
class Ser2net : public ChildProcess {
 public:
  Ser2net(const ScratchDir& dir, const std::string& device, int port)
      : config_(dir.file("ser2net.yaml")), pidFile_(dir.file("ser2net.pid")) {
    std::ofstream(config_) << "%YAML 1.1\n---\n"
                           << "connection: &thermostats\n"
                           << "  accepter: tcp,127.0.0.1," << port << "\n"
                           << "  enable: on\n"
                           << "  options:\n"
                           << "    kickolduser: true\n"
                           << "  connector: serialdev," << device << ",9600n81,local\n";
  }
  void start() { spawn({kSer2net, "-n", "-u", "-P", pidFile_, "-c", config_}, true); }

 private:
  std::string config_;
  std::string pidFile_;
};

bool waitListening(int port, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < end) {
    simtest::BusClient probe(port);
    if (probe.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(SerialServer, LoadsCommandsAndReconnectsThroughSer2net) {
  ASSERT_EQ(access(kSer2net, X_OK), 0) << "ser2net is not installed";
  ScratchDir dir;
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  simtest::SimProcess sim({"--pty", "--speed", "0", "--log", dir.file("sim.log"), "-t",
                           "1 temperature=71 heat=68", "-t", "2 type=humid humidity=45"});
  ASSERT_TRUE(sim.ready());
  const int port = freePort();
  Ser2net server(dir, sim.ptyPath(), port);
  server.start();
  ASSERT_TRUE(waitListening(port, 10000)) << server.output();

  Controller controller;
  GatewayDaemon gateway;
  gateway.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << gateway.log();
  ASSERT_TRUE(controller.command(identity, "config.response", tcpConfig(port)));
  ASSERT_TRUE(controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.gateway" && m.value("event") == "ready";
      },
      kLoadWaitMs))
      << gateway.log();

  // A command goes out through ser2net and its answer comes back as a report.
  ASSERT_TRUE(controller.command(
      identity, "hvac.basic",
      {{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "70"}}));
  auto report = controller.waitFor(fromGateway("hvac.setpoint"), 20000);
  ASSERT_TRUE(report) << gateway.log();
  EXPECT_EQ(report->bodyLines(),
            (std::vector<std::string>{"zone=1", "setpoint=heat", "temperature=70"}));
  auto lines = texts(receivedLines(readFile(dir.file("sim.log"))));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SN1 SH=70"), lines.end());

  // ser2net goes away and comes back: the daemon reconnects and reloads.
  server.stop(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  server.start();
  ASSERT_TRUE(waitListening(port, 10000)) << server.output();
  EXPECT_TRUE(controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.gateway" && m.value("event") == "changed";
      },
      kLoadWaitMs))
      << gateway.log();
  EXPECT_TRUE(gateway.running());
  EXPECT_EQ(gateway.stop(), 0);
}

// The daemon's "health" answer.
std::optional<WireMessage> askHealth(Controller& controller, const std::string& identity) {
  controller.command(identity, "hvac.request", {{"request", "health"}});
  return controller.waitFor(fromGateway("hvac.health"), 3000);
}

TEST(SerialServer, MissingDeviceCostsOneOpeningEveryFiveSecondsUntilItIsThere) {
  ASSERT_EQ(access(kSer2net, X_OK), 0) << "ser2net is not installed";
  ScratchDir dir;
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  const std::string device = dir.file("ttyUSB0");  // not there yet
  const int port = freePort();
  Ser2net server(dir, device, port);
  server.start();
  ASSERT_TRUE(waitListening(port, 10000)) << server.output();

  Controller controller;
  GatewayDaemon gateway;
  gateway.start();
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << gateway.log();
  const size_t logFrom = gateway.log().size();
  ASSERT_TRUE(controller.command(identity, "config.response", tcpConfig(port)));
  const std::string where = "link: 127.0.0.1 port " + std::to_string(port);
  ASSERT_TRUE(gateway.waitForLog(where + ": closed by the other end soon after opening; trying "
                                         "again every 5 s\n",
                                 5000))
      << gateway.log();
  controller.listen(20000);
  const auto away = askHealth(controller, identity);
  ASSERT_TRUE(away) << "answers while the device is missing";
  const int openings = std::atoi(away->value("link-openings").c_str());
  EXPECT_GE(openings, 4);
  EXPECT_LE(openings, 6) << "one opening every 5 seconds";
  EXPECT_EQ(away->value("open-attempts"), away->value("link-openings"));
  const std::string missing = gateway.log().substr(logFrom);
  EXPECT_EQ(count(missing, "link: "), 2u) << "the opening and the failure, once: " << missing;
  std::printf("ser2net missing device: openings=%d in 20 s, trace bytes=%zu\n", openings,
              missing.size());

  // The device is plugged in: the next try loads the thermostats over it.
  simtest::SimProcess sim({"--pty", "--link", device, "--speed", "0", "--log",
                           dir.file("sim.log"), "-t", "1 temperature=71"});
  ASSERT_TRUE(sim.ready());
  const int64_t pluggedAt = simtest::monotonicMs();
  ASSERT_TRUE(controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.gateway" && m.value("event") == "ready";
      },
      kLoadWaitMs))
      << gateway.log();
  const auto lines = receivedLines(readFile(dir.file("sim.log")));
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.front().atMs - pluggedAt, 5000 + 3000) << "tried again within 5 s";
  EXPECT_TRUE(gateway.waitForLog(where + " open again after ", 5000, logFrom)) << gateway.log();
  EXPECT_EQ(gateway.stop(), 0);
}

}  // namespace
