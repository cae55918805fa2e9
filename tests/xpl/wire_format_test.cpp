// The wire format without the network: byte-exact formatting, the size
// limit, binary items, and the parser with every way it refuses a text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_service.h"
#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

// Gives each test its own service V-D.I, which is where the line source=V-D.I in the expected
// texts comes from. The tests build a message with the helpers, compare its text as a whole, and
// release the message themselves before the fixture and its service go away.
class WireTest : public ::testing::Test {
 protected:
  // The caller owns the result and has to release it. The schema parts are passed on as they are,
  // so a test can hand in nullptr to get a message with half a schema.
  xPL_MessagePtr broadcast(xPL_MessageType type, const char* schemaClass, const char* schemaType) {
    xPL_MessagePtr msg = xPL_createBroadcastMessage(service_.get(), type);
    xPL_setSchema(msg, schemaClass, schemaType);
    return msg;
  }
  // Copies the text at once, so that it can still be compared after the message has been released.
  // A refused message becomes "<null>", because building a std::string from a null pointer is
  // undefined; a failure then shows up as an ordinary mismatch.
  std::string formatted(xPL_MessagePtr msg) {
    String text = xPL_formatMessage(msg);
    return text == nullptr ? "<null>" : std::string(text);
  }
  BareService service_{"V", "D", "I"};
};

// A pair holding raw bytes, as the parser makes it.
void addBinary(xPL_MessagePtr msg, const char* name, const std::string& bytes) {
  // The pair is first added without a value and then fetched as the last one in the body. This
  // relies on new pairs being appended, and it finds the right pair even when the name already
  // occurs.
  xPL_addMessageNamedValue(msg, name, nullptr);
  xPL_NameValueListPtr body = xPL_getMessageBody(msg);
  xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, xPL_getNamedValueCount(body) - 1);
  pair->isBinary = TRUE;
  pair->binaryLength = static_cast<int>(bytes.size());
  // The extra byte keeps the allocation from being zero bytes long when there is nothing to store.
  // No terminator is written: binaryLength alone says where the data ends. The buffer goes over to
  // the pair and is not freed here.
  pair->itemValue = static_cast<char*>(std::malloc(bytes.size() + 1));
  std::memcpy(pair->itemValue, bytes.data(), bytes.size());
}

// The header block takes six lines and the schema block three, since an empty body still gets its
// name and both braces.
TEST_F(WireTest, HeartbeatWithoutBodyIsNineLines) {
  xPL_MessagePtr msg = broadcast(xPL_MESSAGE_STATUS, "hbeat", "app");
  EXPECT_EQ(formatted(msg), "xpl-stat\n{\nhop=1\nsource=V-D.I\ntarget=*\n}\nhbeat.app\n{\n}\n");
  xPL_releaseMessage(msg);
}

TEST_F(WireTest, TypesTargetsAndItemsAreWrittenExactly) {
  xPL_MessagePtr cmnd =
      xPL_createTargetedMessage(service_.get(), xPL_MESSAGE_COMMAND, "acme", "lamp", "hall");
  xPL_setSchema(cmnd, "control", "basic");
  // An equals sign or exclamation mark inside a value is written unchanged, without escaping. The
  // parser can cope because it splits an item at the first separator.
  xPL_addMessageNamedValue(cmnd, "device", "lamp=1!x");
  // A null value is written as "current=", in the same form as the empty string given to the
  // second device item below, so the text does not tell the two apart.
  xPL_addMessageNamedValue(cmnd, "current", nullptr);
  // The length 2 is given explicitly so that the string holds exactly these bytes. Each byte
  // becomes two upper-case hex digits, so 0x0a 0xff is written as 0AFF.
  addBinary(cmnd, "data", std::string("\x0a\xff", 2));
  // A repeated name adds a second item instead of replacing the first, and items keep the order in
  // which they were added.
  xPL_addMessageNamedValue(cmnd, "device", "");
  EXPECT_EQ(formatted(cmnd),
            "xpl-cmnd\n{\nhop=1\nsource=V-D.I\ntarget=acme-lamp.hall\n}\ncontrol.basic\n{\n"
            "device=lamp=1!x\ncurrent=\ndata=0AFF\ndevice=\n}\n");
  xPL_releaseMessage(cmnd);

  xPL_MessagePtr trig =
      xPL_createGroupTargetedMessage(service_.get(), xPL_MESSAGE_TRIGGER, "kitchen");
  xPL_setSchema(trig, "hvac", "zone");
  EXPECT_EQ(formatted(trig),
            "xpl-trig\n{\nhop=1\nsource=V-D.I\ntarget=XPL-GROUP.kitchen\n}\nhvac.zone\n{\n}\n");
  // The broadcast flag wins over a group.
  xPL_setBroadcastMessage(trig, TRUE);
  EXPECT_NE(formatted(trig).find("\ntarget=*\n"), std::string::npos);
  xPL_releaseMessage(trig);
}

TEST_F(WireTest, HopCountIsAlwaysWrittenAsOne) {
  // The literal is handed over without a copy, so this test also depends on the parser only
  // reading its input: writing to a string literal is undefined.
  String text = const_cast<char*>("xpl-trig\n{\nhop=5\nsource=a-b.c\ntarget=*\n}\nx.y\n{\n}\n");
  xPL_MessagePtr msg = parseMessage(text);
  ASSERT_NE(msg, nullptr);
  // The received count stays in the message and can be queried; the 1 appears only in the text
  // made from it.
  EXPECT_EQ(xPL_getHopCount(msg), 5);
  EXPECT_EQ(formatted(msg), "xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nx.y\n{\n}\n");
  xPL_releaseMessage(msg);
}

TEST_F(WireTest, MessagesThatCannotBeFormatted) {
  // The reasons are reported as debug lines on stderr, so without debugging the checks on the
  // captured text would find nothing.
  xPL_setDebugging(TRUE);
  struct Case {
    const char* name;
    xPL_MessagePtr msg;
  };
  // Each of these messages lacks one thing the text needs: a concrete type, a schema class, a
  // schema type, a target instance or a source. The rest is filled in, so that the refusal can be
  // put down to that one gap.
  xPL_MessagePtr anyType = broadcast(xPL_MESSAGE_ANY, "hbeat", "app");
  xPL_MessagePtr noClass = broadcast(xPL_MESSAGE_STATUS, nullptr, "app");
  xPL_MessagePtr noType = broadcast(xPL_MESSAGE_STATUS, "hbeat", nullptr);
  xPL_MessagePtr noTarget =
      xPL_createTargetedMessage(service_.get(), xPL_MESSAGE_COMMAND, "a", "b", nullptr);
  xPL_setSchema(noTarget, "x", "y");
  xPL_MessagePtr noSource = xPL_createBroadcastMessage(nullptr, xPL_MESSAGE_STATUS);
  xPL_setSchema(noSource, "x", "y");
  const Case cases[] = {{"type any", anyType},
                        {"no schema class", noClass},
                        {"no schema type", noType},
                        {"no target instance", noTarget},
                        {"no source", noSource}};
  for (const Case& c : cases) {
    // A fresh capture per round keeps the debug line of one case from satisfying the check of the
    // next.
    StderrCapture err;
    EXPECT_EQ(xPL_formatMessage(c.msg), nullptr) << c.name;
    EXPECT_FALSE(xPL_sendMessage(c.msg)) << c.name;
    EXPECT_TRUE(err.contains("xPL_DEBUG: Unable to format message -- ")) << c.name;
    // The table holds plain pointers, so each message is released here, after its last use in the
    // round.
    xPL_releaseMessage(c.msg);
  }
  // The loop checked only the common start of the line. Here the full reason is compared for one
  // case, including the numeric value 0 that xPL_MESSAGE_ANY is reported with.
  StderrCapture err;
  xPL_MessagePtr msg = broadcast(xPL_MESSAGE_ANY, "hbeat", "app");
  xPL_formatMessage(msg);
  EXPECT_TRUE(
      err.contains("xPL_DEBUG: Unable to format message -- invalid/unknown message type 0\n"));
  xPL_releaseMessage(msg);
}

TEST_F(WireTest, FormattedTextStaysBelow1500Bytes) {
  // xpl-stat ... hbeat.app\n{\n then "v=<value>\n" then "}\n".
  const size_t frame =
      std::string("xpl-stat\n{\nhop=1\nsource=V-D.I\ntarget=*\n}\nhbeat.app\n{\n").size() +
      std::string("v=\n}\n").size();
  // Both sides of the limit: a value of 1441 characters gives 1499 bytes and passes, one of 1442
  // gives 1500 and is refused. The longest text plus its terminating NUL thus comes to 1500 bytes.
  for (size_t total : {1499u, 1500u}) {
    xPL_MessagePtr msg = broadcast(xPL_MESSAGE_STATUS, "hbeat", "app");
    xPL_addMessageNamedValue(msg, "v", std::string(total - frame, 'x').c_str());
    xPL_setDebugging(TRUE);
    StderrCapture err;
    String text = xPL_formatMessage(msg);
    if (total == 1499) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::strlen(text), 1499u);
    } else {
      EXPECT_EQ(text, nullptr);
      EXPECT_TRUE(err.contains("xPL_DEBUG: Message exceeds MSG_MAX_SIZE (1500) -- not sent!\n"));
      EXPECT_TRUE(err.contains("xPL_DEBUG: ** Too Long Message is, to date [xpl-stat\n{\n"));
    }
    xPL_releaseMessage(msg);
  }
  // A binary value that does not fit fails the same way.
  xPL_MessagePtr msg = broadcast(xPL_MESSAGE_STATUS, "hbeat", "app");
  // 800 bytes are well below the limit, but they take 1600 hex digits as text, so the written
  // length is what counts and not binaryLength.
  addBinary(msg, "blob", std::string(800, '\x01'));
  EXPECT_EQ(xPL_formatMessage(msg), nullptr);
  xPL_releaseMessage(msg);
}

// ---- Parsing --------------------------------------------------------------

xPL_MessagePtr parse(const std::string& text) {
  std::string copy = text;
  return parseMessage(copy.data());
}

// One text combines the liberties the parser allows: blanks before the keyword, any letter case in
// keyword and header names, an unknown header item, an item with neither name nor value, and text
// after the last block.
TEST(WireParse, AcceptsTheUsualForms) {
  xPL_MessagePtr msg = parse(
      "\n  XPL-STAT\n{\nHop=3\nSOURCE=a-b.c\ntarget=*\nextra=1\n}\nsensor.basic.extra\n{\n"
      "device=x=y!z\n=\nempty=\n}\ntrailing text is ignored");
  ASSERT_NE(msg, nullptr);
  EXPECT_TRUE(xPL_isReceivedMessage(msg));
  EXPECT_EQ(xPL_getMessageType(msg), xPL_MESSAGE_STATUS);
  EXPECT_EQ(xPL_getHopCount(msg), 3);
  EXPECT_STREQ(xPL_getSourceVendor(msg), "a");
  EXPECT_STREQ(xPL_getSourceDeviceID(msg), "b");
  EXPECT_STREQ(xPL_getSourceInstanceID(msg), "c");
  EXPECT_TRUE(xPL_isBroadcastMessage(msg));
  EXPECT_STREQ(xPL_getSchemaClass(msg), "sensor");
  // The schema is split at its first dot, so sensor.basic.extra gives the class "sensor" and keeps
  // the second dot in the type.
  EXPECT_STREQ(xPL_getSchemaType(msg), "basic.extra");
  xPL_NameValueListPtr body = xPL_getMessageBody(msg);
  ASSERT_EQ(xPL_getNamedValueCount(body), 3);  // header items are gone
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 0)->itemName, "device");
  // The first separator ends the name; the later equals sign and exclamation mark belong to the
  // value, and the item does not turn into a binary one.
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 0)->itemValue, "x=y!z");
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 1)->itemName, "");
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 1)->itemValue, "");
  // An item without a value yields an empty string, which lets a caller tell it from an item that
  // is absent.
  EXPECT_STREQ(xPL_getNamedValue(body, "empty"), "");
  xPL_releaseMessage(msg);
}

TEST(WireParse, IdentitiesSplitAtTheFirstDashAndDot) {
  // The vendor ends at the first dash and the device at the first dot after it, so a.b-c-d.e.f
  // gives a.b, c-d and e.f. Empty parts are accepted as long as both separators are there, as in
  // "-.". A group is recognised in any letter case but reported with an upper-case prefix, and its
  // name is cut to 16 characters, here a to p.
  const struct {
    const char* target;
    bool group;
    const char* first;  // group name or target vendor
    const char* device;
    const char* instance;
  } cases[] = {
      {"xpl-group.kitchen", true, "XPL-GROUP.kitchen", nullptr, nullptr},
      {"XPL-GROUP.abcdefghijklmnopqrstuvwxyz", true, "XPL-GROUP.abcdefghijklmnop", nullptr,
       nullptr},
      {"a.b-c-d.e.f", false, "a.b", "c-d", "e.f"},
      {"-.", false, "", "", ""},
  };
  for (const auto& c : cases) {
    xPL_MessagePtr msg = parse(std::string("xpl-cmnd\n{\nhop=1\nsource=a.b-c-d.e.f\ntarget=") +
                               c.target + "\n}\nx.y\n{\n}\n");
    ASSERT_NE(msg, nullptr) << c.target;
    EXPECT_STREQ(xPL_getSourceVendor(msg), "a.b");
    EXPECT_STREQ(xPL_getSourceDeviceID(msg), "c-d");
    EXPECT_STREQ(xPL_getSourceInstanceID(msg), "e.f");
    EXPECT_FALSE(xPL_isBroadcastMessage(msg)) << c.target;
    EXPECT_EQ(xPL_isGroupMessage(msg), c.group ? TRUE : FALSE) << c.target;
    if (c.group) {
      EXPECT_STREQ(xPL_getTargetGroup(msg), c.first) << c.target;
      // A group target leaves the vendor null, so code that reads the target has to ask for the
      // group first.
      EXPECT_EQ(xPL_getTargetVendor(msg), nullptr) << c.target;
    } else {
      EXPECT_STREQ(xPL_getTargetVendor(msg), c.first) << c.target;
      EXPECT_STREQ(xPL_getTargetDeviceID(msg), c.device) << c.target;
      EXPECT_STREQ(xPL_getTargetInstanceID(msg), c.instance) << c.target;
    }
    xPL_releaseMessage(msg);
  }
}

TEST(WireParse, MessageWithOnlyAHeaderHasNoSchema) {
  xPL_MessagePtr msg = parse("xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\n");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(xPL_getSchemaClass(msg), nullptr);
  EXPECT_EQ(xPL_getSchemaType(msg), nullptr);
  // When the text ends right after the header, the header's hop, source and target remain as the
  // body. Code that walks the body of a message without a schema has to expect them.
  EXPECT_EQ(xPL_getNamedValueCount(xPL_getMessageBody(msg)), 3);  // the header's items
  xPL_releaseMessage(msg);

  // With blanks behind the header there is still no schema, but the body is now empty. The two
  // endings have to be kept apart when the parser is changed.
  msg = parse("xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\n \n\t\n");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(xPL_getSchemaClass(msg), nullptr);
  EXPECT_EQ(xPL_getNamedValueCount(xPL_getMessageBody(msg)), 0);
  xPL_releaseMessage(msg);
}

TEST(WireParse, BinaryItemsBothWays) {
  xPL_MessagePtr msg =
      parse("xpl-cmnd\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nx.y\n{\ndata!0A1B\nnone!\n}\n");
  ASSERT_NE(msg, nullptr);
  // The pair itself is fetched because the flag, the length and the raw bytes are only visible
  // there; the text getter returns null for a binary item, as checked below.
  xPL_NameValuePairPtr pair = xPL_getNamedValuePair(xPL_getMessageBody(msg), "data");
  ASSERT_NE(pair, nullptr);
  EXPECT_TRUE(pair->isBinary);
  // Four hex digits make two bytes, 0A and 1B. The length is asserted first because the next two
  // lines index into the buffer.
  ASSERT_EQ(pair->binaryLength, 2);
  EXPECT_EQ(pair->itemValue[0], '\x0a');
  EXPECT_EQ(pair->itemValue[1], '\x1b');
  EXPECT_EQ(xPL_getMessageNamedValue(msg, "data"), nullptr);  // not text
  xPL_NameValuePairPtr none = xPL_getNamedValuePair(xPL_getMessageBody(msg), "none");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->isBinary);
  // An exclamation mark with nothing after it is a valid binary item of length zero, not a parse
  // error.
  EXPECT_EQ(none->binaryLength, 0);
  String text = xPL_formatMessage(msg);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("\ndata=0A1B\nnone=\n}\n"), std::string::npos);
  xPL_releaseMessage(msg);
}

TEST(WireParse, ControlAndHighCharactersAreStoredAsBars) {
  // A newline does not end an item whose separator has not come yet: "abc" and "x=1" merge into
  // one item named "abc|x". In the second value the tab, the tilde and the byte 0xe9 each become a
  // bar, giving "a|b||".
  xPL_MessagePtr msg =
      parse("xpl-cmnd\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nx.y\n{\nabc\nx=1\ntext=a\tb~\xe9\n}\n");
  ASSERT_NE(msg, nullptr);
  xPL_NameValueListPtr body = xPL_getMessageBody(msg);
  ASSERT_EQ(xPL_getNamedValueCount(body), 2);
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 0)->itemName, "abc|x");
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 0)->itemValue, "1");
  EXPECT_STREQ(xPL_getNamedValue(body, "text"), "a|b||");
  xPL_releaseMessage(msg);
}

// One text that has to be refused, together with the complete list of debug lines it may cause. An
// extra, missing or reordered line fails the case.
struct RefusedCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;  // debug lines, in this order
};

// The items have to end with a newline, because the closing brace follows directly. The second
// block is well formed, so a refusal comes from the header.
std::string header(const std::string& items) {
  return "xpl-cmnd\n{\n" + items + "}\nx.y\n{\n}\n";
}

const std::string kGoodHeader = "hop=1\nsource=a-b.c\ntarget=*\n";

TEST(WireParse, RefusedTextsSayWhy) {
  // One character more than the 127 a keyword may have.
  const std::string longKeyword(128, 'k');
  // Positions count from zero over the whole text. For the long name, "xpl-cmnd\n{\n" fills 0 to
  // 10 and 255 letters fill 11 to 265, so the one too many is at 266. For the long value, "v="
  // moves the start to 13, and the 1500th letter is at 1512. A required header item in binary form
  // is reported as missing, as if it were not there.
  const RefusedCase cases[] = {
      {"empty", "", {"Error parsing message header"}},
      {"only blanks", " \n\t\n", {"Error parsing message header"}},
      {"carriage return after the keyword",
       "xpl-stat\r\n{\n" + kGoodHeader + "}\nx.y\n{\n}\n",
       {"Unknown message header of xpl-stat| - bad message"}},
      {"carriage returns on every line",
       "xpl-stat\r\n{\r\nhop=1\r\n}\r\n",
       {"Got invalid character parsing start of block -  \r at position 11 (wanted a LF)",
        "Error parsing message header"}},
      {"unknown keyword",
       header(kGoodHeader).replace(0, 8, "xpl-xxxx"),
       {"Unknown message header of xpl-xxxx - bad message"}},
      {"hop zero",
       header("hop=0\nsource=a-b.c\ntarget=*\n"),
       {"Message HOP Count invalid", "Unable to parse message header"}},
      {"hop not a number",
       header("hop=1x\nsource=a-b.c\ntarget=*\n"),
       {"Message HOP Count invalid", "Unable to parse message header"}},
      {"hop missing",
       header("source=a-b.c\ntarget=*\n"),
       {"Message missing HOP count", "Unable to parse message header"}},
      {"hop binary",
       header("hop!01\nsource=a-b.c\ntarget=*\n"),
       {"Message missing HOP count", "Unable to parse message header"}},
      {"source missing",
       header("hop=1\ntarget=*\n"),
       {"Message missing SOURCE", "Unable to parse message header"}},
      {"source binary",
       header("hop=1\nsource!AB\ntarget=*\n"),
       {"Message missing SOURCE", "Unable to parse message header"}},
      {"source without device",
       header("hop=1\nsource=abc\ntarget=*\n"),
       {"SOURCE Missing Device ID - abc", "Unable to parse message header"}},
      {"source without instance",
       header("hop=1\nsource=a-b\ntarget=*\n"),
       {"SOURCE Missing Instance ID - a.b", "Unable to parse message header"}},
      {"target missing",
       header("hop=1\nsource=a-b.c\n"),
       {"Message missing TARGET", "Unable to parse message header"}},
      {"target binary",
       header("hop=1\nsource=a-b.c\ntarget!2A\n"),
       {"Message missing TARGET", "Unable to parse message header"}},
      {"target star and blank",
       header("hop=1\nsource=a-b.c\ntarget=* \n"),
       {"TARGET Missing Device ID - * ", "Unable to parse message header"}},
      {"target without instance",
       header("hop=1\nsource=a-b.c\ntarget=a-b\n"),
       {"TARGET Missing Instance ID - a.b", "Unable to parse message header"}},
      {"lower-case hex",
       "xpl-cmnd\n{\n" + kGoodHeader + "}\nx.y\n{\ndata!0a1b\n}\n",
       {"Unable to xlate binary value for name data", "Error parsing message block"}},
      {"odd hex",
       "xpl-cmnd\n{\n" + kGoodHeader + "}\nx.y\n{\ndata!0A1\n}\n",
       {"Unable to xlate binary value for name data", "Error parsing message block"}},
      {"schema without dot",
       "xpl-cmnd\n{\n" + kGoodHeader + "}\nsensorbasic\n{\n}\n",
       {"Malformed message block header - sensorbasic"}},
      {"blank before brace",
       "xpl-cmnd\n {\n",
       {"Got invalid character parsing start of block -   at position 9 (wanted a {)",
        "Error parsing message header"}},
      {"text after brace",
       "xpl-cmnd\n{x\n",
       {"Got invalid character parsing start of block -  x at position 10 (wanted a LF)",
        "Error parsing message header"}},
      {"text after closing brace",
       "xpl-cmnd\n{\n}x\n",
       {"Got invalid character parsing end of name/value -  x at position 12 (wanted a LF)",
        "Error parsing message header"}},
      {"second block broken",
       "xpl-cmnd\n{\n" + kGoodHeader + "}\nx.y\n{\n}",
       {"Ran out of characters parsing block", "Error parsing message block"}},
      {"header cut short",
       "xpl-cmnd\n{\nhop=1\n",
       {"Ran out of characters parsing block", "Error parsing message header"}},
      {"keyword too long",
       longKeyword + "\n{\n}\n",
       {"Block keyword longer than 127 characters at position 127",
        "Error parsing message header"}},
      {"name too long",
       "xpl-cmnd\n{\n" + std::string(256, 'n') + "=1\n}\n",
       {"Item name longer than 255 characters at position 266", "Error parsing message header"}},
      {"value too long",
       "xpl-cmnd\n{\nv=" + std::string(1500, 'v') + "\n}\n",
       {"Item value longer than 1499 characters at position 1512", "Error parsing message header"}},
  };
  xPL_setDebugging(TRUE);
  for (const RefusedCase& c : cases) {
    StderrCapture err;
    EXPECT_EQ(parse(c.text), nullptr) << c.name;
    std::vector<std::string> debug;
    for (const std::string& m : err.messages()) {
      // These lines trace the storing and releasing of values and vary with the items in the text,
      // so they are left out of the comparison. rfind with position 0 is a test for the start of
      // the string.
      if (m.rfind("xPL_DEBUG: STORE:: ", 0) == 0 || m.rfind("xPL_DEBUG: Releasing", 0) == 0 ||
          m.rfind("xPL_DEBUG: NULLing", 0) == 0) {
        continue;
      }
      // Cuts off the 11-character prefix. A captured message shorter than that would make substr
      // throw.
      debug.push_back(m.substr(std::string("xPL_DEBUG: ").size()));
    }
    EXPECT_EQ(debug, c.lines) << c.name;
  }
}

TEST(WireParse, LongestKeywordNameAndValueFit) {
  // Each part is exactly at its limit: 125 letters plus ".t" make a keyword of 127, next to a name
  // of 255 and a value of 1499. The whole text is longer than 1500 bytes, so the limit for
  // formatting does not hold for parsing.
  const std::string text = "xpl-cmnd\n{\n" + kGoodHeader + "}\n" + std::string(125, 'c') +
                           ".t\n{\n" + std::string(255, 'n') + "=" + std::string(1499, 'v') +
                           "\n}\n";
  xPL_MessagePtr msg = parse(text);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::strlen(xPL_getSchemaClass(msg)), 125u);
  xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(xPL_getMessageBody(msg), 0);
  EXPECT_EQ(std::strlen(pair->itemName), 255u);
  EXPECT_EQ(std::strlen(pair->itemValue), 1499u);
  xPL_releaseMessage(msg);
}

TEST(WireParse, BlockResults) {
  std::string blank = " \n \t";
  // Zero means that there was no block at all, which is neither success nor failure. Neither
  // keyword nor list is needed for that.
  EXPECT_EQ(parseBlock(blank.data(), nullptr, nullptr, FALSE), 0);
  std::string block = "\nkey\n{\n}\nrest";
  String keyword = nullptr;
  xPL_NameValueListPtr list = xPL_newNamedValueList();
  // A positive result is the offset just behind the block, counted from the start of the text with
  // leading blanks included. In "\nkey\n{\n}\n" the last newline is at 8, so parsing would go on
  // at 9, the "r" of "rest".
  EXPECT_EQ(parseBlock(block.data(), &keyword, list, FALSE), 9);
  EXPECT_STREQ(keyword, "key");
  // The keyword is handed over to the caller, who has to free it.
  xPL_FreeStr(keyword);
  std::string broken = "key\n{\na=1\n}x";
  // A negative result carries the position of the offending character: the "x" behind the closing
  // brace is at 11.
  EXPECT_EQ(parseBlock(broken.data(), nullptr, list, FALSE), -11);
  EXPECT_EQ(xPL_getNamedValueCount(list), 1);  // pairs read before the failure stay
  std::string upper = "key\n{\nname=value\n}\n";
  // The old string has been freed, so the pointer is cleared before it is passed in again.
  keyword = nullptr;
  // With TRUE as the last argument the keyword and the values come back in upper case as well. The
  // list is the same one as before and still holds the pair from the broken block.
  EXPECT_GT(parseBlock(upper.data(), &keyword, list, TRUE), 0);
  EXPECT_STREQ(keyword, "KEY");
  EXPECT_STREQ(xPL_getNamedValue(list, "NAME"), "VALUE");
  xPL_FreeStr(keyword);
  xPL_freeNamedValueList(list);
}

TEST_F(WireTest, FormattedTextParsesBack) {
  xPL_MessagePtr msg =
      xPL_createTargetedMessage(service_.get(), xPL_MESSAGE_COMMAND, "acme", "lamp", "hall");
  xPL_setSchema(msg, "hvac", "basic");
  // The name and value arguments come in pairs, and the final nullptr ends the list.
  xPL_setMessageNamedValues(msg, "zone", "3", "mode", "heat", nullptr);
  std::string text = formatted(msg);
  xPL_releaseMessage(msg);
  xPL_MessagePtr back = parseMessage(text.data());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(xPL_getMessageType(back), xPL_MESSAGE_COMMAND);
  EXPECT_STREQ(xPL_getSourceVendor(back), "V");
  EXPECT_STREQ(xPL_getTargetInstanceID(back), "hall");
  EXPECT_STREQ(xPL_getSchemaType(back), "basic");
  EXPECT_STREQ(xPL_getMessageNamedValue(back, "mode"), "heat");
  // The second text can equal the first because the hop count was already 1 and the body holds
  // only text items. The source now comes from the parsed text and not from the fixture's service.
  EXPECT_EQ(formatted(back), text);
  xPL_releaseMessage(back);
}

}  // namespace
