// Receiving and sending over real sockets in the test namespace: datagrams
// sent to the listening port are offered raw, parsed and dispatched; the
// socket is drained in one call; the hub echo is recognised.
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"
#include "xpl_net.h"
#include "xpl_wire.h"

namespace {

struct Seen {
  xPL_MessageType type;
  std::string source;
  std::string schema;
  std::string zone;
};

std::vector<std::string> rawSeen;
std::vector<Seen> messagesSeen;

std::string orEmpty(const char* text) {
  return text == nullptr ? "" : text;
}

void rawListener(String data, int length, xPL_ObjectPtr) {
  rawSeen.emplace_back(data, static_cast<size_t>(length));
}

void messageListener(xPL_MessagePtr msg, xPL_ObjectPtr) {
  messagesSeen.push_back({xPL_getMessageType(msg),
                          orEmpty(xPL_getSourceVendor(msg)) + "-" +
                              orEmpty(xPL_getSourceDeviceID(msg)) + "." +
                              orEmpty(xPL_getSourceInstanceID(msg)),
                          orEmpty(xPL_getSchemaClass(msg)) + "." + orEmpty(xPL_getSchemaType(msg)),
                          orEmpty(xPL_getMessageNamedValue(msg, "zone"))});
}

std::string trigger(const std::string& zone) {
  return "xpl-trig\n{\nhop=1\nsource=acme-sensor.den\ntarget=*\n}\nhvac.zone\n{\nzone=" + zone +
         "\n}\n";
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inTestNamespace()) << "must run inside the test network namespace";
    rawSeen.clear();
    messagesSeen.clear();
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    xPL_addRawListener(rawListener, nullptr);
    xPL_addMessageListener(messageListener, nullptr);
    port_ = static_cast<uint16_t>(xPL_getPort());
  }
  void TearDown() override { xPL_shutdown(); }

  // Sends to the listening port and waits until the datagram is queued.
  void deliver(const std::string& text) {
    ASSERT_TRUE(peer_.sendTo(port_, text));
    pollfd ready = {xPL_getFD(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 1000), 1);
  }

  UdpPeer peer_;
  uint16_t port_ = 0;
};

TEST_F(ReceiveTest, DatagramsAreOfferedRawThenParsedAndDispatched) {
  xPL_setDebugging(TRUE);
  StderrCapture err;
  deliver(trigger("4"));
  xPL_processMessages(0);
  ASSERT_EQ(rawSeen.size(), 1u);
  EXPECT_EQ(rawSeen[0], trigger("4"));
  ASSERT_EQ(messagesSeen.size(), 1u);
  EXPECT_EQ(messagesSeen[0].type, xPL_MESSAGE_TRIGGER);
  EXPECT_EQ(messagesSeen[0].source, "acme-sensor.den");
  EXPECT_EQ(messagesSeen[0].schema, "hvac.zone");
  EXPECT_EQ(messagesSeen[0].zone, "4");
  EXPECT_TRUE(err.contains("xPL_DEBUG: Just read " + std::to_string(trigger("4").size()) +
                           " bytes as packet [" + trigger("4") + "]\n"));
  EXPECT_TRUE(err.contains("xPL_DEBUG: Now dispatching valid message\n"));

  deliver("not xPL at all\n");
  xPL_processMessages(0);
  EXPECT_EQ(rawSeen.size(), 2u);
  EXPECT_EQ(messagesSeen.size(), 1u);
  EXPECT_TRUE(err.contains("xPL_DEBUG: Error parsing network message - ignored\n"));
}

TEST_F(ReceiveTest, OneCallDrainsEveryQueuedDatagram) {
  for (const char* zone : {"1", "2", "3"}) ASSERT_TRUE(peer_.sendTo(port_, trigger(zone)));
  pollfd ready = {xPL_getFD(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  xPL_receiveMessage(xPL_getFD(), POLLIN, -1);
  ASSERT_EQ(messagesSeen.size(), 3u);
  EXPECT_EQ(messagesSeen[0].zone, "1");
  EXPECT_EQ(messagesSeen[1].zone, "2");
  EXPECT_EQ(messagesSeen[2].zone, "3");
  EXPECT_EQ(poll(&ready, 1, 0), 0);  // nothing left
}

TEST_F(ReceiveTest, LongDatagramIsCutAt2047Bytes) {
  deliver(std::string(3000, 'x'));
  xPL_processMessages(0);
  ASSERT_EQ(rawSeen.size(), 1u);
  EXPECT_EQ(rawSeen[0], std::string(2047, 'x'));
  EXPECT_TRUE(messagesSeen.empty());
}

TEST_F(ReceiveTest, ListenerMaySendWhileTheReceivedMessageStaysIntact) {
  static _xPL_Service service = {};
  service.serviceVendor = const_cast<char*>("me");
  service.serviceDeviceID = const_cast<char*>("dev");
  service.serviceInstanceID = const_cast<char*>("one");
  xPL_removeMessageListener(messageListener);
  xPL_addMessageListener(
      [](xPL_MessagePtr msg, xPL_ObjectPtr) {
        xPL_MessagePtr reply = xPL_createBroadcastMessage(&service, xPL_MESSAGE_STATUS);
        xPL_setSchema(reply, "hvac", "reply");
        xPL_addMessageNamedValue(reply, "padding", std::string(600, 'p').c_str());
        EXPECT_TRUE(xPL_sendMessage(reply));
        xPL_releaseMessage(reply);
        messageListener(msg, nullptr);
      },
      nullptr);
  UdpPeer network(kXplPort, true);
  deliver(trigger("9"));
  xPL_processMessages(0);
  ASSERT_EQ(messagesSeen.size(), 1u);
  EXPECT_EQ(messagesSeen[0].zone, "9");
  EXPECT_EQ(messagesSeen[0].schema, "hvac.zone");
  auto sent = network.receive(1000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_NE(sent->data.find("hvac.reply"), std::string::npos);
}

TEST_F(ReceiveTest, SentMessageIsTheFormattedTextWithoutItsNul) {
  _xPL_Service service = {};
  service.serviceVendor = const_cast<char*>("vellomo");
  service.serviceDeviceID = const_cast<char*>("calidrom");
  service.serviceInstanceID = const_cast<char*>("x1");
  UdpPeer network(kXplPort, true);
  xPL_MessagePtr msg = xPL_createBroadcastMessage(&service, xPL_MESSAGE_STATUS);
  xPL_setSchema(msg, "hbeat", "app");
  xPL_addMessageNamedValue(msg, "interval", "5");
  const std::string expected =
      "xpl-stat\n{\nhop=1\nsource=vellomo-calidrom.x1\ntarget=*\n}\nhbeat.app\n{\ninterval=5\n}\n";
  xPL_setDebugging(TRUE);
  StderrCapture err;
  EXPECT_TRUE(xPL_sendMessage(msg));
  xPL_releaseMessage(msg);
  EXPECT_TRUE(err.contains("xPL_DEBUG: About to broadcast " + std::to_string(expected.size()) +
                           " bytes as [" + expected + "]\n"));
  auto sent = network.receive(1000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->data, expected);
}

// ---- Hub echo --------------------------------------------------------------

TEST_F(ReceiveTest, ForeignHeartbeatsDoNotConfirmTheHub) {
  const int port = xPL_getPort();
  const std::string others[] = {
      heartbeatText("hbeat.app", "acme-other.one", port, "198.18.0.2"),
      heartbeatText("hbeat.app", "acme-other.one", port + 1, kNetnsAddress),
      heartbeatText("sensor.basic", "acme-other.one", port, kNetnsAddress),
      heartbeatText("hbeat.app", "acme-other.one", port, std::string(kNetnsAddress) + " "),
      // Only a header block: its items are the body, but there is no schema.
      "xpl-stat\n{\nhop=1\nsource=a-b.c\ntarget=*\nport=" + std::to_string(port) +
          "\nremote-ip=" + kNetnsAddress + "\n}\n",
      // Port written in binary form.
      "xpl-stat\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nhbeat.app\n{\nport!" +
          std::string(xPL_intToHex(port >> 8)) + "\nremote-ip=" + kNetnsAddress + "\n}\n",
  };
  for (const std::string& text : others) {
    deliver(text);
    xPL_processMessages(0);
    EXPECT_FALSE(xPL_isHubConfirmed()) << text;
  }
  EXPECT_EQ(messagesSeen.size(), std::size(others));  // all were dispatched
}

TEST_F(ReceiveTest, OwnHeartbeatRelayedBackConfirmsTheHubOnce) {
  xPL_setDebugging(TRUE);
  StderrCapture err;
  const std::string own =
      heartbeatText("hbeat.app", "vellomo-calidrom.x1", xPL_getPort(), kNetnsAddress);
  deliver(own);
  xPL_processMessages(0);
  EXPECT_TRUE(xPL_isHubConfirmed());
  deliver(own);
  xPL_processMessages(0);
  int lines = 0;
  for (const std::string& m : err.messages())
    lines += m == "xPL_DEBUG: Hub detected and confirmed existing";
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(messagesSeen.size(), 2u);  // echoes are dispatched like any message
}

class EchoSchemaTest : public ReceiveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EchoSchemaTest, ConfirmsTheHub) {
  deliver(heartbeatText(GetParam(), "a-b.c", xPL_getPort(), kNetnsAddress));
  xPL_processMessages(0);
  EXPECT_TRUE(xPL_isHubConfirmed());
}

INSTANTIATE_TEST_SUITE_P(HeartbeatAndConfig, EchoSchemaTest,
                         ::testing::Values("hbeat.app", "config.app", "HBEAT.end", "Config.end"));

TEST(StandaloneEcho, OwnBroadcastComesBackAndConfirms) {
  ASSERT_TRUE(inTestNamespace());
  ASSERT_TRUE(xPL_initialize(xcStandAlone));
  const std::string own = heartbeatText("hbeat.app", "a-b.c", xPL_getPort(), kNetnsAddress);
  ASSERT_TRUE(xPL_sendRawMessage(own.data(), static_cast<int>(own.size())));
  for (int i = 0; i < 10 && !xPL_isHubConfirmed(); i++) xPL_processMessages(100);
  EXPECT_TRUE(xPL_isHubConfirmed());
  xPL_shutdown();
}

}  // namespace
