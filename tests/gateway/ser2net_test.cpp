// The daemon behind a real serial server: the simulated thermostats on a
// pseudo-terminal, ser2net serving that terminal on a TCP port of
// 127.0.0.1, and the daemon's TCP link to ser2net. A full load and a
// command go through it, and the daemon comes back when ser2net restarts.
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

}  // namespace
