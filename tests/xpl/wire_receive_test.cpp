// Receiving and sending over real sockets in the test namespace: datagrams
// sent to the listening port are offered raw, parsed and dispatched; the
// socket is drained in one call; a send fails when the socket does; the hub
// echo is recognised.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"
#include "xpl_net.h"
#include "xpl_wire.h"

namespace {

// Holds copies of the strings a test wants to check, so they stay valid after the listener has
// returned and the message is gone.
struct Seen {
  xPL_MessageType type;
  std::string source;
  std::string schema;
  std::string zone;
};

// Listeners are plain functions, so what they see is collected in globals. The fixture empties
// these two before each test.
std::vector<std::string> rawSeen;
std::vector<Seen> messagesSeen;

// Keeps a null getter result from reaching the std::string constructor, where it would be
// undefined. A message without a schema is therefore recorded with the schema ".".
std::string orEmpty(const char* text) {
  return text == nullptr ? "" : text;
}

// Builds the string from the given length and not from a terminator, so NUL bytes inside a
// datagram are kept.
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

// A complete valid message in which only the zone varies, so a test can tell several datagrams
// apart by it.
std::string trigger(const std::string& zone) {
  return "xpl-trig\n{\nhop=1\nsource=acme-sensor.den\ntarget=*\n}\nhvac.zone\n{\nzone=" + zone +
         "\n}\n";
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so that no socket is opened and nothing is broadcast outside the test network.
    ASSERT_TRUE(inTestNamespace()) << "must run inside the test network namespace";
    rawSeen.clear();
    messagesSeen.clear();
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    xPL_addRawListener(rawListener, nullptr);
    xPL_addMessageListener(messageListener, nullptr);
    // Asked for after the initialisation and never assumed, since the tests send to whatever port
    // the library is listening on.
    port_ = static_cast<uint16_t>(xPL_getPort());
  }
  // googletest calls this even when SetUp has failed, and one test shuts down by itself
  // beforehand, so xPL_shutdown has to bear being called with nothing open.
  void TearDown() override { xPL_shutdown(); }

  // Sends to the listening port and waits until the datagram is queued.
  void deliver(const std::string& text) {
    ASSERT_TRUE(peer_.sendTo(port_, text));
    pollfd ready = {xPL_getFD(), POLLIN, 0};
    // Once this returns 1 the datagram can be read, which is why the tests can call
    // xPL_processMessages with 0. A failed ASSERT here leaves only this helper; the test itself
    // goes on.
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

  // Raw listeners get the datagram before it is parsed, so a text that is no message still raises
  // the raw count to 2 while the message count stays at 1.
  deliver("not xPL at all\n");
  xPL_processMessages(0);
  EXPECT_EQ(rawSeen.size(), 2u);
  EXPECT_EQ(messagesSeen.size(), 1u);
  EXPECT_TRUE(err.contains("xPL_DEBUG: Error parsing network message - ignored\n"));
}

// Where each datagram came from, as raw and message listeners saw it.
std::vector<std::string> sendersSeen;

std::string senderNow() {
  sockaddr_in sender;
  if (!xPL_getDatagramSender(&sender)) return "<none>";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sender.sin_port));
}

void rawSender(String, int, xPL_ObjectPtr) {
  sendersSeen.push_back(senderNow());
}

void messageSender(xPL_MessagePtr, xPL_ObjectPtr) {
  sendersSeen.push_back(senderNow());
}

TEST_F(ReceiveTest, ListenersLearnWhereTheDatagramCameFrom) {
  sendersSeen.clear();
  xPL_addRawListener(rawSender, nullptr);
  xPL_addMessageListener(messageSender, nullptr);
  UdpPeer second;
  // Going by way of kNetnsAddress gives this datagram that address as its sender, while the one
  // from deliver shows 127.0.0.1. The two differ in address as well as port, so a sender left over
  // from the first would be noticed.
  ASSERT_TRUE(second.sendTo(port_, trigger("1"), kNetnsAddress));
  deliver("not xPL, offered raw only\n");
  xPL_processMessages(0);
  const std::string first = std::string(kNetnsAddress) + ":" + std::to_string(second.port());
  const std::string other = "127.0.0.1:" + std::to_string(peer_.port());
  // The valid message is seen by the raw and then by the message listener, hence twice; the other
  // text reaches the raw listener only.
  EXPECT_EQ(sendersSeen, (std::vector<std::string>{first, first, other}));
  EXPECT_EQ(senderNow(), "<none>") << "known only while a datagram is handled";
  EXPECT_FALSE(xPL_getDatagramSender(nullptr));
  xPL_removeRawListener(rawSender);
  xPL_removeMessageListener(messageSender);
}

TEST_F(ReceiveTest, OneCallDrainsEveryQueuedDatagram) {
  for (const char* zone : {"1", "2", "3"}) ASSERT_TRUE(peer_.sendTo(port_, trigger(zone)));
  pollfd ready = {xPL_getFD(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  // All three are sent before this single call, so it has to go on reading until the queue is
  // empty. The order of sending has to be kept.
  xPL_receiveMessage(xPL_getFD(), POLLIN, -1);
  ASSERT_EQ(messagesSeen.size(), 3u);
  EXPECT_EQ(messagesSeen[0].zone, "1");
  EXPECT_EQ(messagesSeen[1].zone, "2");
  EXPECT_EQ(messagesSeen[2].zone, "3");
  EXPECT_EQ(poll(&ready, 1, 0), 0);  // nothing left
}

TEST_F(ReceiveTest, LongDatagramIsCutAt2047Bytes) {
  // The rest of a datagram that is too long is dropped. It does not turn up as a second one, so
  // exactly one raw entry is expected.
  deliver(std::string(3000, 'x'));
  xPL_processMessages(0);
  ASSERT_EQ(rawSeen.size(), 1u);
  EXPECT_EQ(rawSeen[0], std::string(2047, 'x'));
  EXPECT_TRUE(messagesSeen.empty());
}

TEST_F(ReceiveTest, NulByteEndsTheTextForTheParserOnly) {
  // Built with a count, because appending the literal "\0" would add nothing: it reads as an empty
  // string.
  const std::string nul(1, '\0');
  const std::string header = "xpl-trig\n{\nhop=1\nsource=acme-sensor.den\ntarget=*\n}\n";
  // What the parser sees ends at the NUL. After a complete message that changes nothing; between
  // the blocks it leaves a header alone, which is valid but has no schema, hence "."; inside the
  // header the block is cut short and the text is refused.
  const struct {
    const char* name;
    std::string datagram;
    bool dispatched;
    const char* schema;
  } cases[] = {
      {"after the message", trigger("4") + nul + "garbage", true, "hvac.zone"},
      {"between the blocks", header + nul + "hvac.zone\n{\nzone=4\n}\n", true, "."},
      {"inside the header block",
       "xpl-trig\n{\nhop=1\nsource=acme-sensor.den\nnote=a" + nul + "b\ntarget=*\n}\n" +
           "hvac.zone\n{\nzone=4\n}\n",
       false, nullptr},
  };
  for (const auto& c : cases) {
    // The lists would otherwise grow from case to case within this one test.
    rawSeen.clear();
    messagesSeen.clear();
    deliver(c.datagram);
    xPL_processMessages(0);
    EXPECT_EQ(rawSeen, std::vector<std::string>{c.datagram}) << c.name;  // all of it
    ASSERT_EQ(messagesSeen.size(), c.dispatched ? 1u : 0u) << c.name;
    // The refused case has a null schema and no recorded message, so there is nothing to compare.
    if (c.dispatched) {
      EXPECT_EQ(messagesSeen[0].schema, c.schema) << c.name;
    }
  }
}

TEST_F(ReceiveTest, ListenerMaySendWhileTheReceivedMessageStaysIntact) {
  // Static, so that the lambda can use it without a capture. A lambda that captures could not be
  // converted to the plain function pointer a listener has to be.
  static _xPL_Service service = {};
  service.serviceVendor = const_cast<char*>("me");
  service.serviceDeviceID = const_cast<char*>("dev");
  service.serviceInstanceID = const_cast<char*>("one");
  xPL_removeMessageListener(messageListener);
  xPL_addMessageListener(
      [](xPL_MessagePtr msg, xPL_ObjectPtr) {
        xPL_MessagePtr reply = xPL_createBroadcastMessage(&service, xPL_MESSAGE_STATUS);
        xPL_setSchema(reply, "hvac", "reply");
        // Makes the reply far longer than the 72 bytes of the trigger. If sending and receiving
        // shared storage, the received message would be overwritten visibly.
        xPL_addMessageNamedValue(reply, "padding", std::string(600, 'p').c_str());
        EXPECT_TRUE(xPL_sendMessage(reply));
        xPL_releaseMessage(reply);
        // Records the message only after the reply has been sent and released, which is the point
        // of the test. That is why the normal listener was taken off above.
        messageListener(msg, nullptr);
      },
      nullptr);
  // Has to be open before the message is processed, as UDP does not keep a datagram for a socket
  // that is opened later.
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
  // The other fields are zeroed, and the names point to literals that nobody may change or free.
  // The service has to live at least as long as the message that refers to it.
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
  // The reported size is the length without the terminating NUL. The comparison of the received
  // data below would also fail if one more byte were sent.
  EXPECT_TRUE(err.contains("xPL_DEBUG: About to broadcast " + std::to_string(expected.size()) +
                           " bytes as [" + expected + "]\n"));
  auto sent = network.receive(1000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->data, expected);
}

// Takes the namespace's interface down or up again.
bool setLinkUp(const char* theInterface, bool up) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request = {};
  // The structure is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
  // terminated even if it is too long.
  std::strncpy(request.ifr_name, theInterface, IFNAMSIZ - 1);
  // The current flags are read first so that only IFF_UP changes. If reading them fails, the &&
  // further down keeps anything from being written back.
  bool done = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  done = done && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return done;
}

TEST_F(ReceiveTest, SendFailsWhenTheRawSendFails) {
  _xPL_Service service = {};
  service.serviceVendor = const_cast<char*>("vellomo");
  service.serviceDeviceID = const_cast<char*>("calidrom");
  service.serviceInstanceID = const_cast<char*>("x1");
  xPL_MessagePtr msg = xPL_createBroadcastMessage(&service, xPL_MESSAGE_STATUS);
  xPL_setSchema(msg, "hbeat", "app");
  // Shows that the message and the sockets work, so the failure that follows can only come from
  // the interface.
  EXPECT_TRUE(xPL_sendMessage(msg));
  xPL_setDebugging(TRUE);

  // The interface goes away: no route to the broadcast address.
  ASSERT_TRUE(setLinkUp("v0", false));
  {
    StderrCapture err;
    EXPECT_FALSE(xPL_sendMessage(msg));
    EXPECT_TRUE(err.contains("xPL_DEBUG: About to broadcast ")) << "formatting worked";
  }
  // The interface belongs to the whole namespace and later tests need it, so it has to come up
  // again. The next send then shows that one failure does not spoil the socket.
  ASSERT_TRUE(setLinkUp("v0", true));
  EXPECT_TRUE(xPL_sendMessage(msg));

  // The sockets are gone.
  xPL_shutdown();
  StderrCapture err;
  // Formatting needs no socket, so after the shutdown it still works and only the sending fails.
  EXPECT_NE(xPL_formatMessage(msg), nullptr);
  EXPECT_FALSE(xPL_sendMessage(msg));
  EXPECT_TRUE(err.contains("xPL_DEBUG: About to broadcast "));
  xPL_releaseMessage(msg);
}

// ---- Hub echo --------------------------------------------------------------

TEST_F(ReceiveTest, ForeignHeartbeatsDoNotConfirmTheHub) {
  const int port = xPL_getPort();
  // The first four differ from an own heartbeat in one point each: the address, the port, the
  // schema class, and a blank behind the address. The address is thus compared exactly, and each
  // condition is shown to be necessary.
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
    // Checked after each text and not just at the end, so that the one which wrongly confirms the
    // hub is named.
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
  // Each comparison adds 0 or 1. The lines come without their newline, unlike in the checks with
  // contains, so the expected text has none either.
  for (const std::string& m : err.messages())
    lines += m == "xPL_DEBUG: Hub detected and confirmed existing";
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(messagesSeen.size(), 2u);  // echoes are dispatched like any message
}

// Message type and schema of an own heartbeat coming back.
struct EchoForm {
  const char* type;
  const char* schema;
};
// googletest finds this by the type of its argument and uses it to show the parameter readably in
// its output. It has to stay in the same namespace as EchoForm.
void PrintTo(const EchoForm& form, std::ostream* out) {
  *out << form.type << " " << form.schema;
}

// Takes the sockets and listeners from ReceiveTest, so each form starts with a fresh
// initialisation and a hub that is not confirmed yet.
class EchoFormTest : public ReceiveTest, public ::testing::WithParamInterface<EchoForm> {};

TEST_P(EchoFormTest, ConfirmsTheHub) {
  // The source a-b.c belongs to no service set up here, so an echo is recognised by its port and
  // remote-ip together with the schema class, and not by who sent it.
  deliver(wireText(
      GetParam().type, "a-b.c", "*", GetParam().schema,
      {{"interval", "5"}, {"port", std::to_string(xPL_getPort())}, {"remote-ip", kNetnsAddress}}));
  xPL_processMessages(0);
  EXPECT_TRUE(xPL_isHubConfirmed());
}

// Neither the schema type, the letter case of the class nor the message type
// matters.
INSTANTIATE_TEST_SUITE_P(
    HeartbeatAndConfig, EchoFormTest,
    ::testing::Values(EchoForm{"xpl-stat", "hbeat.app"}, EchoForm{"xpl-stat", "config.app"},
                      EchoForm{"xpl-stat", "HBEAT.end"}, EchoForm{"xpl-stat", "Config.end"},
                      EchoForm{"xpl-cmnd", "hbeat.app"}, EchoForm{"xpl-trig", "hbeat.app"},
                      EchoForm{"xpl-trig", "config.app"}));

// Does without the fixture because it needs another mode, and so checks the namespace, initialises
// and shuts down by itself. Nobody relays here: the library's own socket has to hear its
// broadcast.
TEST(StandaloneEcho, OwnBroadcastComesBackAndConfirms) {
  ASSERT_TRUE(inTestNamespace());
  ASSERT_TRUE(xPL_initialize(xcStandAlone));
  const std::string own = heartbeatText("hbeat.app", "a-b.c", xPL_getPort(), kNetnsAddress);
  ASSERT_TRUE(xPL_sendRawMessage(own.data(), static_cast<int>(own.size())));
  // Up to ten rounds give the broadcast time to come back, and the loop ends as soon as the hub is
  // confirmed. Running out of rounds is no failure in itself; the check after it decides.
  for (int i = 0; i < 10 && !xPL_isHubConfirmed(); i++) xPL_processMessages(100);
  EXPECT_TRUE(xPL_isHubConfirmed());
  xPL_shutdown();
}

}  // namespace
