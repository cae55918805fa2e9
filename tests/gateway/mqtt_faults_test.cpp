// The daemon's MQTT side through faults, against a real mosquitto broker in
// the test's namespace: a broker absent at the start, stopped and started
// again (the daemon serves xPL and the thermostats throughout, reconnects
// and republishes the latest state), Home Assistant coming back
// ("online" on its status topic), the last will when the daemon dies, the
// same ids after a restart; a thermostat that loses its set-up shown
// unavailable until it is set up again, a closed link likewise; TLS with the server's certificate
// and name checked, and password authentication, the password never shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway_inprocess.h"
#include "house_steps.h"
#include "mosquitto_broker.h"

namespace {

using gwtest::GatewayDaemon;
using gwtest::House;
using mqtttest::Heard;
using mqtttest::MosquittoBroker;
using mqtttest::MqttPeer;

const std::string kStatus = "razizeded-ive/status";
const std::string kZone1 = "razizeded-ive/zone/1/";
// The back-off is capped at about a minute; a reconnection comes within it.
constexpr int kReconnectMs = 75000;

std::string writeConf(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

std::string plainConf(const gwtest::ScratchDir& dir) {
  return writeConf(dir.file("mqtt.conf"),
                   "host = 127.0.0.1\nport = " + std::to_string(mqtttest::kBrokerPort) + "\n");
}

bool isTopic(const Heard& h, const std::string& prefix) {
  return h.topic.rfind(prefix, 0) == 0;
}

TEST(MqttFaults, BrokerAbsentStoppedAndRestartedWhileXplGoesOn) {
  House house({"-t", "1 temperature=70"});
  MosquittoBroker broker(house.dir.path());
  // No broker at the start: the daemon loads the house and reports on xPL.
  ASSERT_TRUE(house.start({"-d", "-mqtt", plainConf(house.dir)}) && house.configure() &&
              house.waitLoaded())
      << house.problem();
  ASSERT_TRUE(steps::settle(house));

  ASSERT_TRUE(broker.start());
  auto peer = std::make_unique<MqttPeer>();
  ASSERT_TRUE(peer->connect());
  ASSERT_TRUE(peer->waitTopic(kStatus, "online", kReconnectMs)) << house.gateway.log();
  EXPECT_TRUE(peer->waitTopic(kZone1 + "temperature", "70", 5000));
  EXPECT_TRUE(peer->waitTopic(kZone1 + "available", "online", 5000));
  EXPECT_TRUE(
      peer->waitFor([](const Heard& h) { return isTopic(h, "homeassistant/climate/"); }, 5000));

  // Home Assistant starts again: the configs come again.
  size_t from = peer->mark();
  ASSERT_TRUE(peer->publish("homeassistant/status", "online"));
  EXPECT_TRUE(peer->waitFor([](const Heard& h) { return isTopic(h, "homeassistant/climate/"); },
                            5000, from));

  // The broker goes away (and forgets everything: no persistence); the
  // house changes meanwhile and xPL still reports it.
  peer.reset();
  broker.stop();
  const size_t heard = house.controller.mark();
  ASSERT_EQ(house.sim->control("set 1 temperature=74").back(), "ok");
  ASSERT_EQ(house.sim->control("set 1 temperature=75").back(), "ok");
  EXPECT_TRUE(house.controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.zone" && m.value("temperature") == "75";
      },
      20000));
  (void)heard;
  ASSERT_TRUE(broker.start());
  peer = std::make_unique<MqttPeer>();
  ASSERT_TRUE(peer->connect());
  ASSERT_TRUE(peer->waitTopic(kStatus, "online", kReconnectMs)) << house.gateway.log();
  // The latest state only: 75, never the 74 that came and went.
  ASSERT_TRUE(peer->waitTopic(kZone1 + "temperature", "75", 5000));
  for (const Heard& h : peer->heard()) EXPECT_NE(h.payload, "74") << h.topic;

  // Killed without a word: the broker sends the last will.
  from = peer->mark();
  const std::string gatewayConfig = [&] {
    for (const Heard& h : peer->heard()) {
      if (isTopic(h, "homeassistant/binary_sensor/")) return h.topic;
    }
    return std::string();
  }();
  ASSERT_FALSE(gatewayConfig.empty());
  ASSERT_EQ(house.gateway.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(peer->waitTopic(kStatus, "offline", 10000, from));

  // Started again in the same directory: the same gateway id, so the same
  // discovery topics and unique ids.
  from = peer->mark();
  house.gateway.start({"-d", "-mqtt", house.dir.file("mqtt.conf")});
  EXPECT_TRUE(peer->waitTopic(kStatus, "online", 15000, from));
  EXPECT_TRUE(peer->waitFor([&](const Heard& h) { return h.topic == gatewayConfig; }, 5000, from));
}

TEST(MqttFaults, ThermostatAndLinkDownShowAsUnavailable) {
  gwtest::ClockHouse house({"-t", "1 temperature=70", "-t", "2 temperature=66"});
  MosquittoBroker broker(house.dir.path());
  ASSERT_TRUE(broker.start());
  MqttPeer peer;
  ASSERT_TRUE(peer.connect());
  ASSERT_TRUE(house.start({"-d", "-mqtt", plainConf(house.dir)}) && house.configure() &&
              house.waitLoaded())
      << house.problem();
  ASSERT_TRUE(peer.waitTopic(kZone1 + "available", "online", 10000));

  // The next presence poll finds the lost set-up; the zone is set up again.
  const size_t from = peer.mark();
  ASSERT_EQ(house.sim->control("lose-setup 1").back(), "ok");
  ASSERT_TRUE(house.gateway.advance(300));
  EXPECT_TRUE(peer.waitTopic(kZone1 + "available", "offline", 20000, from));
  EXPECT_TRUE(peer.waitTopic(kZone1 + "available", "online", 90000, from));
  // Thermostat 2 stayed available all along; so did the daemon and the link.
  const auto heard = peer.heard();
  for (size_t i = from; i < heard.size(); i++) {
    const Heard& h = heard[i];
    if (h.topic == "razizeded-ive/zone/2/available" || h.topic == kStatus ||
        h.topic == "razizeded-ive/link") {
      EXPECT_EQ(h.payload, "online") << h.topic;
    }
  }

  // The link closed (a serial device that is not there): "offline" until a
  // configuration opens one again and its load has ended.
  const size_t down = peer.mark();
  ASSERT_TRUE(house.controller.command(house.identity, "config.response",
                                       {{"type", "device"}, {"device", "/nonexistent/ttyS9"}}));
  EXPECT_TRUE(peer.waitTopic("razizeded-ive/link", "offline", 10000, down));
  ASSERT_TRUE(house.configure());
  ASSERT_TRUE(house.waitLoaded("changed")) << house.problem();
  EXPECT_TRUE(peer.waitTopic("razizeded-ive/link", "online", 5000, down));

  // The serial server drops the connection: the link is opened again at
  // once, and is "offline" until the load over it has run again.
  const size_t dropped = peer.mark();
  ASSERT_EQ(house.sim->control("drop").back(), "ok");
  EXPECT_TRUE(peer.waitTopic("razizeded-ive/link", "offline", 10000, dropped));
  EXPECT_TRUE(peer.waitTopic("razizeded-ive/link", "online", 90000, dropped));
}

// ---- TLS and passwords ------------------------------------------------------

bool run(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA, a server certificate it signed for 127.0.0.1 and localhost, and a
// second CA that signed nothing here.
bool makeCertificates(const gwtest::ScratchDir& dir) {
  const std::string d = dir.path();
  writeConf(d + "/san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
             "/ca.key -out " + d + "/ca.crt") &&
         run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout " + d +
             "/other.key -out " + d + "/other.crt") &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=broker -keyout " + d +
             "/server.key -out " + d + "/server.csr") &&
         run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
             "/ca.key -CAcreateserial -extfile " + d + "/san.ext -out " + d + "/server.crt");
}

TEST(MqttAuth, TlsAndPasswordAgainstARealBroker) {
  gwtest::ScratchDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  const std::string secret = "pa55-w0rd-of-the-house";
  ASSERT_TRUE(run("mosquitto_passwd -c -b " + dir.file("passwords") + " house " + secret));
  ASSERT_TRUE(run("mosquitto_passwd -b " + dir.file("passwords") + " test test"));
  writeConf(dir.file("right"), secret + "\n");
  writeConf(dir.file("wrong"), "not-" + secret + "\n");
  chmod(dir.file("right").c_str(), 0600);
  chmod(dir.file("wrong").c_str(), 0600);
  constexpr int kTlsPort = mqtttest::kBrokerPort + 1;
  MosquittoBroker broker(
      dir.path(),
      {"allow_anonymous false", "password_file " + dir.file("passwords"),
       "listener " + std::to_string(kTlsPort) + " 127.0.0.1", "cafile " + dir.file("ca.crt"),
       "certfile " + dir.file("server.crt"), "keyfile " + dir.file("server.key")});
  ASSERT_TRUE(broker.start()) << broker.log();
  MqttPeer peer("test", "test");
  ASSERT_TRUE(peer.connect());

  struct Case {
    const char* name;
    std::string host;
    std::string ca;
    std::string passwordFile;
    bool connects;
  };
  const Case cases[] = {
      {"wrong password", "127.0.0.1", dir.file("ca.crt"), dir.file("wrong"), false},
      {"certificate from another CA", "127.0.0.1", dir.file("other.crt"), dir.file("right"), false},
      {"TLS and the right password", "127.0.0.1", dir.file("ca.crt"), dir.file("right"), true},
      {"TLS by name", "localhost", dir.file("ca.crt"), dir.file("right"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf = writeConf(dir.file("mqtt.conf"),
                                       "host = " + c.host + "\nport = " + std::to_string(kTlsPort) +
                                           "\nusername = house\npassword-file = " + c.passwordFile +
                                           "\ntls-ca-file = " + c.ca + "\n");
    GatewayDaemon daemon;
    const size_t from = peer.mark();
    daemon.start({"-d", "-mqtt", conf});
    const bool online =
        peer.waitTopic(kStatus, "online", c.connects ? 15000 : 6000, from).has_value();
    EXPECT_EQ(online, c.connects) << daemon.log();
    EXPECT_TRUE(daemon.running()) << daemon.log();
    if (!c.connects) {
      EXPECT_NE(daemon.log().find("mqtt: "), std::string::npos) << daemon.log();
    }
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    if (c.connects) {
      EXPECT_TRUE(peer.waitTopic(kStatus, "offline", 5000, from));
    }
    EXPECT_EQ(daemon.log().find(secret), std::string::npos) << "the password was shown";
  }
}

}  // namespace
