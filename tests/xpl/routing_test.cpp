// Routing of received messages to services: own messages, broadcasts with
// and without filters, groups, explicit targets, listener matching and call
// order, the discovery answer, and sending on behalf of a service. Messages
// come from wire text through the library's parser; the network cases run
// over real UDP in the test's namespace, some through the real hub.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub_process.h"
#include "xPL-internal.h"
#include "xPL.h"
#include "xpl_pump.h"

namespace {

// Checks which services get a received message and which of their listeners run, and in what
// order. Wire text is parsed, handed to the library's routing call, and the record listener
// appends each delivery to the shared calls vector, which the tests then compare. The basic
// fixture works without a network; the next one attaches the library and a sniffer to see what is
// sent, and the last one also starts a hub first. Services left in the registry would receive
// later messages too, so they are released after each test.
struct FilterSpec {
  xPL_MessageType type;
  const char *vendor, *device, *instance, *schemaClass, *schemaType;
};

// Writes straight into the service's filter array. Null fields in the spec mean that any value
// matches, and the texts are duplicated so the service does not point at the test's own strings.
void addFilter(xPL_ServicePtr s, const FilterSpec& f) {
  // A full array grows by four slots, so with none to start with the first filter makes 4 and the
  // fifth makes 8. The count is raised after the slot exists.
  if (s->filterCount == s->filterAllocCount) {
    s->filterAllocCount += 4;
    s->messageFilterList = static_cast<xPL_ServiceFilterPtr>(
        realloc(s->messageFilterList, sizeof(xPL_ServiceFilter) * s->filterAllocCount));
  }
  s->messageFilterList[s->filterCount++] = {f.type,
                                            xPL_StrDup(f.vendor),
                                            xPL_StrDup(f.device),
                                            xPL_StrDup(f.instance),
                                            xPL_StrDup(f.schemaClass),
                                            xPL_StrDup(f.schemaType)};
}

// Grows the group array in the same steps of four. The name is kept exactly as given, and it needs
// the xpl-group. prefix to match a target, as the routing table below shows.
void addGroup(xPL_ServicePtr s, const char* group) {
  if (s->groupCount == s->groupAllocCount) {
    s->groupAllocCount += 4;
    s->groupList = static_cast<String*>(realloc(s->groupList, sizeof(String) * s->groupAllocCount));
  }
  s->groupList[s->groupCount++] = xPL_StrDup(group);
}

// A received message made from wire text by the library's parser.
xPL_MessagePtr received(const std::string& text) {
  // The parser takes a writable buffer, so it gets a private copy. That copy is gone on return, so
  // callers rely on the message holding nothing that points into it.
  std::string buffer = text;
  return parseMessage(buffer.data());
}

std::string cmnd(const std::string& source, const std::string& target, const std::string& schema) {
  return wireText("xpl-cmnd", source, target, schema, {{"x", "1"}});
}
std::string trig(const std::string& source, const std::string& target, const std::string& schema) {
  return wireText("xpl-trig", source, target, schema, {{"x", "1"}});
}

// One delivery to a listener. The schema is copied as text because the message is released after
// routing, while the service pointer is kept for comparison.
struct Call {
  xPL_ServicePtr service;
  std::string schema;
  long tag;
};
// Shared by all tests because the listener is a plain function with no access to the fixture.
// SetUp empties it, and tests that loop over cases empty it again for each one.
std::vector<Call> calls;

void record(xPL_ServicePtr s, xPL_MessagePtr m, xPL_ObjectPtr tag) {
  // A message with just a header block has no schema, so null class and type are turned into empty
  // text before the strings are joined.
  const char* c = xPL_getSchemaClass(m);
  const char* t = xPL_getSchemaType(m);
  calls.push_back({s, std::string(c ? c : "") + "." + (t ? t : ""),
                   static_cast<long>(reinterpret_cast<intptr_t>(tag))});
}

// Packs a number into the listener's user pointer, and record casts it back through intptr_t. The
// pointer is a label and is not dereferenced: tagOf(3) is recorded as 3.
xPL_ObjectPtr tagOf(long tag) {
  return reinterpret_cast<xPL_ObjectPtr>(static_cast<intptr_t>(tag));
}

// Parses, routes and releases one message; how long routing took, in ms.
long route(const std::string& text) {
  xPL_MessagePtr msg = received(text);
  EXPECT_NE(msg, nullptr) << text;
  // The expectation above has already marked the failure, so this just keeps a null message out of
  // routing.
  if (msg == nullptr) return -1;
  // The clock covers routing alone. The discovery delay is spent inside that call, so the result
  // tells whether a service waited before answering.
  auto start = std::chrono::steady_clock::now();
  xPL_handleServiceMessage(msg, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  xPL_releaseMessage(msg);
  return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
  // Releasing index 0 moves the next service to the front, so the loop ends when the registry is
  // empty.
  void TearDown() override {
    while (xPL_getServiceCount() > 0) xPL_releaseService(xPL_getServiceAt(0));
  }
};

TEST_F(RoutingTest, RulesForOwnBroadcastGroupAndTargetedMessages) {
  // Accepts triggers from vendor other with schema class test and leaves the remaining fields
  // open. A command with the same schema fails on the type alone. The second spec asks for class
  // hvac, which none of the messages below have.
  const FilterSpec matching{xPL_MESSAGE_TRIGGER, "OTHER", nullptr, nullptr, "test", nullptr};
  const FilterSpec rejecting{xPL_MESSAGE_ANY, nullptr, nullptr, nullptr, "hvac", nullptr};
  struct Case {
    const char* name;
    std::string text;
    std::vector<FilterSpec> filters;
    std::vector<const char*> groups;
    bool reportOwn;
    bool delivered;
  };
  // With several filters one match is enough. Groups and explicit targets bypass the filters and
  // ignore letter case, but the check for the service's own identity is exact: ACME-thermo.main
  // counts as a stranger to acme-thermo.main, so its broadcast is delivered.
  const std::vector<Case> cases = {
      {"broadcast, no filters", trig("other-x.y", "*", "test.basic"), {}, {}, false, true},
      {"own broadcast", trig("acme-thermo.main", "*", "test.basic"), {}, {}, false, false},
      {"own broadcast reported", trig("acme-thermo.main", "*", "test.basic"), {}, {}, true, true},
      {"own identity in other case",
       trig("ACME-thermo.main", "*", "test.basic"),
       {},
       {},
       false,
       true},
      {"own targeted message",
       trig("acme-thermo.main", "acme-thermo.main", "t.b"),
       {},
       {},
       false,
       false},
      {"broadcast, filter matches",
       trig("other-x.y", "*", "TEST.basic"),
       {matching},
       {},
       false,
       true},
      {"broadcast, second filter matches",
       trig("other-x.y", "*", "test.basic"),
       {rejecting, matching},
       {},
       false,
       true},
      {"broadcast, no filter matches",
       cmnd("other-x.y", "*", "test.basic"),
       {rejecting, matching},
       {},
       false,
       false},
      {"group member, other case",
       trig("other-x.y", "xpl-group.UPSTAIRS", "t.b"),
       {},
       {"xpl-group.downstairs", "XPL-GROUP.upstairs"},
       false,
       true},
      {"group member, filters do not apply",
       trig("other-x.y", "xpl-group.upstairs", "t.b"),
       {rejecting},
       {"xpl-group.upstairs"},
       false,
       true},
      {"not a member",
       trig("other-x.y", "xpl-group.upstairs", "t.b"),
       {},
       {"xpl-group.downstairs"},
       false,
       false},
      {"group kept without its prefix",
       trig("other-x.y", "xpl-group.upstairs", "t.b"),
       {},
       {"upstairs"},
       false,
       false},
      {"no groups", trig("other-x.y", "xpl-group.upstairs", "t.b"), {}, {}, false, false},
      {"targeted", cmnd("other-x.y", "acme-thermo.main", "t.b"), {}, {}, false, true},
      {"targeted in other case", cmnd("other-x.y", "ACME-THERMO.Main", "t.b"), {}, {}, false, true},
      {"targeted, filters do not apply",
       cmnd("other-x.y", "acme-thermo.main", "t.b"),
       {rejecting},
       {},
       false,
       true},
      {"other instance", cmnd("other-x.y", "acme-thermo.other", "t.b"), {}, {}, false, false},
      {"other device", cmnd("other-x.y", "acme-other.main", "t.b"), {}, {}, false, false},
      {"other vendor", cmnd("other-x.y", "other-thermo.main", "t.b"), {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
    // This listener accepts every message, so a missing call means that routing itself held the
    // message back.
    xPL_addServiceListener(s, record, xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
    for (const auto& f : c.filters) addFilter(s, f);
    for (const char* g : c.groups) addGroup(s, g);
    xPL_setReportOwnMessages(s, c.reportOwn ? TRUE : FALSE);
    calls.clear();
    route(c.text);
    EXPECT_EQ(calls.size(), c.delivered ? 1u : 0u);
    // Released inside the loop, or the service of one case would also record the message of the
    // next.
    xPL_releaseService(s);
  }
}

TEST_F(RoutingTest, FilterMatchesOnlyWhenAllSixCriteriaHold) {
  xPL_MessagePtr msg = received(trig("other-sensor.kitchen", "*", "sensor.basic"));
  ASSERT_NE(msg, nullptr);
  struct Case {
    FilterSpec filter;
    bool matches;
  };
  const xPL_MessageType any = xPL_MESSAGE_ANY;
  // The second row sets all six fields in mixed letter case and still matches. Each failing row
  // sets a single field, so one mismatch is enough to reject. The row with sensors against sensor
  // shows that the whole text is compared, not a prefix.
  for (const Case& c : std::vector<Case>{
           {{any, nullptr, nullptr, nullptr, nullptr, nullptr}, true},
           {{xPL_MESSAGE_TRIGGER, "OTHER", "Sensor", "KITCHEN", "Sensor", "BASIC"}, true},
           {{xPL_MESSAGE_COMMAND, nullptr, nullptr, nullptr, nullptr, nullptr}, false},
           {{xPL_MESSAGE_STATUS, nullptr, nullptr, nullptr, nullptr, nullptr}, false},
           {{any, "acme", nullptr, nullptr, nullptr, nullptr}, false},
           {{any, nullptr, "sensors", nullptr, nullptr, nullptr}, false},
           {{any, nullptr, nullptr, "hall", nullptr, nullptr}, false},
           {{any, nullptr, nullptr, nullptr, "hvac", nullptr}, false},
           {{any, nullptr, nullptr, nullptr, nullptr, "request"}, false},
       }) {
    // The filter lives on the stack and borrows the literals. The casts are needed because the
    // struct's fields are declared as writable strings.
    xPL_ServiceFilter f = {c.filter.type,
                           const_cast<String>(c.filter.vendor),
                           const_cast<String>(c.filter.device),
                           const_cast<String>(c.filter.instance),
                           const_cast<String>(c.filter.schemaClass),
                           const_cast<String>(c.filter.schemaType)};
    EXPECT_EQ(doesFilterMatch(&f, msg), c.matches ? TRUE : FALSE)
        << (c.filter.vendor ? c.filter.vendor : "")
        << (c.filter.schemaClass ? c.filter.schemaClass : "");
  }
  EXPECT_FALSE(doesFilterMatch(nullptr, msg));
  xPL_releaseMessage(msg);
}

TEST_F(RoutingTest, ServicesAreVisitedNewestFirstWhateverTheirEnabledState) {
  xPL_ServicePtr older = xPL_createService("acme", "one", "a");
  xPL_ServicePtr newer = xPL_createService("acme", "two", "b");
  xPL_addServiceListener(older, record, xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
  xPL_addServiceListener(newer, record, xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
  route(trig("other-x.y", "*", "test.basic"));
  ASSERT_EQ(calls.size(), 2u);
  // The service created last comes first. Neither service was enabled, yet both receive the
  // broadcast.
  EXPECT_EQ(calls[0].service, newer);
  EXPECT_EQ(calls[1].service, older);
}

TEST_F(RoutingTest, ListenersMatchTypeClassAndSchemaTypeAndAreCalledNewestFirst) {
  xPL_ServicePtr s = xPL_createService("vellomo", "calidrom", "main");
  xPL_addServiceListener(s, record, xPL_MESSAGE_ANY, "", "", tagOf(0));  // empty = any
  xPL_addServiceListener(s, record, xPL_MESSAGE_ANY, "config", nullptr, tagOf(1));
  // Tags follow the order of adding, so higher tags come first in the expected lists. For the
  // command hvac.basic, tags 4, 3 and 1 fail on class or schema type, which leaves 2 and then 0.
  xPL_addServiceListener(s, record, xPL_MESSAGE_COMMAND, "hvac", "basic", tagOf(2));
  xPL_addServiceListener(s, record, xPL_MESSAGE_COMMAND, "hvac", "request", tagOf(3));
  xPL_addServiceListener(s, record, xPL_MESSAGE_COMMAND, "osd", "basic", tagOf(4));
  struct Case {
    std::string text;
    std::vector<long> tags;  // in call order
  };
  for (const Case& c : std::vector<Case>{
           {cmnd("a-b.c", "*", "hvac.basic"), {2, 0}},
           {cmnd("a-b.c", "*", "HVAC.Request"), {3, 0}},
           {cmnd("a-b.c", "*", "osd.basic"), {4, 0}},
           {trig("a-b.c", "*", "osd.basic"), {0}},  // wrong type
           {trig("a-b.c", "*", "config.list"), {1, 0}},
           {cmnd("a-b.c", "*", "Config.response"), {1, 0}},
           {cmnd("a-b.c", "*", "hvac.zone"), {0}},
           // Only a header block: no schema, so only the listener without one.
           {"xpl-cmnd\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\n", {0}},
       }) {
    SCOPED_TRACE(c.text);
    calls.clear();
    route(c.text);
    std::vector<long> tags;
    for (const auto& call : calls) tags.push_back(call.tag);
    // Comparing whole vectors checks the call order as well as which listeners ran.
    EXPECT_EQ(tags, c.tags);
  }
}

TEST_F(RoutingTest, HeaderOnlyBroadcastIsNoDiscoveryRequest) {
  xPL_createService("acme", "thermo", "main");
  // An answer would hold the call for at least 500 ms, so finishing in less than 300 shows that no
  // service took the missing schema for a request.
  EXPECT_LT(route("xpl-cmnd\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\n"), 300);
}

// Attached to the namespace's network, with a sniffer on the xPL port.
class RoutingNetTest : public RoutingTest {
 protected:
  // The sniffer is a member, so it exists before the library attaches and can hear its first
  // message.
  void SetUp() override {
    RoutingTest::SetUp();
    ASSERT_TRUE(sniffer.ok());
    ASSERT_TRUE(xPL_initialize(xcViaHub));
  }
  // Services go first, while the library is still attached, so an enabled one can send its
  // goodbye.
  void TearDown() override {
    RoutingTest::TearDown();
    xPL_shutdown();
  }
  std::vector<WireMessage> heardNow() { return sniffer.heard(150); }
  Sniffer sniffer;
};

TEST_F(RoutingNetTest, BroadcastDiscoveryIsAnsweredAfterADelayEvenThroughFilters) {
  xPL_ServicePtr open = xPL_createService("acme", "open", "a");
  xPL_ServicePtr filtered = xPL_createService("acme", "filtered", "b");
  filtered->configurableService = TRUE;  // answers with its config heartbeat
  addFilter(filtered, {xPL_MESSAGE_ANY, nullptr, nullptr, nullptr, "hvac", nullptr});
  xPL_addServiceListener(open, record, xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
  xPL_addServiceListener(filtered, record, xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
  // Both waits happen one after the other inside this call, so the bounds are twice those of one
  // service: 1000 to 5000 ms, with 200 ms to spare at the top.
  long took = route(cmnd("other-mgr.x", "*", "HBeat.Request"));
  // Each service waits 500 to 2500 ms before it answers.
  EXPECT_GE(took, 1000);
  EXPECT_LE(took, 5200);
  auto heard = heardNow();
  ASSERT_EQ(heard.size(), 2u);
  // Services are visited newest first, so the filtered one, created last, answers first. It is
  // configurable but not configured, which gives config.app in place of hbeat.app.
  EXPECT_EQ(heard[0].source(), "acme-filtered.b");
  EXPECT_EQ(heard[0].schema, "config.app");
  EXPECT_EQ(heard[1].source(), "acme-open.a");
  EXPECT_EQ(heard[1].schema, "hbeat.app");
  // The request itself still obeys the filters.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].service, open);
}

TEST_F(RoutingNetTest, DiscoveryAnswerWaitsBetweenHalfASecondAndTwoAndAHalf) {
  xPL_createService("acme", "thermo", "main");
  long took = route(cmnd("other-mgr.x", "*", "hbeat.request"));
  EXPECT_GE(took, 500);
  // The longest wait is 2500 ms, and the rest is slack for the send itself.
  EXPECT_LE(took, 2600);
  EXPECT_EQ(heardNow().size(), 1u);
}

TEST_F(RoutingNetTest, DiscoveryAsStatusTriggerOrToOneTargetIsNotAnswered) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  // Membership makes sure the group request below really reaches the service, so the silence is
  // not due to a failed delivery.
  addGroup(s, "xpl-group.all");
  // An answer needs a command, the target * and the schema hbeat.request together. Each message
  // breaks one of these.
  for (const std::string& text :
       {wireText("xpl-stat", "other-mgr.x", "*", "hbeat.request", {}),
        trig("other-mgr.x", "*", "hbeat.request"),
        cmnd("other-mgr.x", "acme-thermo.main", "hbeat.request"),
        cmnd("other-mgr.x", "xpl-group.all", "hbeat.request"),
        cmnd("other-mgr.x", "*", "hbeat.basic"), cmnd("other-mgr.x", "*", "config.request")}) {
    SCOPED_TRACE(text);
    // Both signs of an answer are checked: the delay of at least 500 ms and the message on the
    // wire.
    EXPECT_LT(route(text), 300);
    EXPECT_EQ(heardNow().size(), 0u);
  }
}

TEST_F(RoutingNetTest, SendServiceMessageStampsTheServiceIdentity) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  xPL_ServicePtr other = xPL_createService("other", "thing", "x");
  EXPECT_FALSE(xPL_sendServiceMessage(nullptr, nullptr));
  EXPECT_FALSE(xPL_sendServiceMessage(s, nullptr));

  // Built for the other service, so its source is wrong at first and sending has to replace it.
  xPL_MessagePtr built = xPL_createBroadcastMessage(other, xPL_MESSAGE_TRIGGER);
  xPL_setSchema(built, "test", "basic");
  xPL_addMessageNamedValue(built, "n", "1");
  EXPECT_FALSE(xPL_sendServiceMessage(nullptr, built));
  EXPECT_TRUE(xPL_sendServiceMessage(s, built));
  // Pointers are compared here, not text. The message refers to the service's own strings, so the
  // service has to outlive it.
  EXPECT_EQ(xPL_getSourceVendor(built), xPL_getServiceVendor(s));  // borrowed, not copied
  EXPECT_EQ(xPL_getSourceInstanceID(built), xPL_getServiceInstanceID(s));
  xPL_releaseMessage(built);

  // A received message keeps owning copies; its release leaves the service whole.
  xPL_MessagePtr got = received(trig("far-away.x", "*", "test.basic"));
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(xPL_sendServiceMessage(s, got));
  xPL_releaseMessage(got);
  // Had the message taken the service's strings as its own, releasing it would have freed the
  // vendor read here.
  EXPECT_STREQ(xPL_getServiceVendor(s), "acme");

  auto heard = heardNow();
  // Just the two accepted sends reached the wire; the three refused ones left nothing.
  ASSERT_EQ(heard.size(), 2u);
  for (const auto& msg : heard) {
    EXPECT_EQ(msg.source(), "acme-thermo.main");
    EXPECT_EQ(msg.schema, "test.basic");
  }
}

// Through the real hub.
class RoutingHubTest : public RoutingNetTest {
 protected:
  // The hub runs before the library attaches, so it is there for the first heartbeat.
  void SetUp() override {
    ASSERT_TRUE(hub.start()) << hub.log();
    RoutingNetTest::SetUp();
  }
  // The library detaches before the hub stops, so the hub is still up when the last goodbyes go
  // out.
  void TearDown() override {
    RoutingNetTest::TearDown();
    EXPECT_EQ(hub.stop(), 0) << hub.log();
  }
  HubProcess hub;
};

TEST_F(RoutingHubTest, DiscoveryOverTheWireIsAnsweredThroughTheHub) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  // Enabling sends the heartbeat whose return through the hub confirms it, which the next wait
  // needs.
  xPL_setServiceEnabled(s, TRUE);
  ASSERT_TRUE(pumpUntil([] { return xPL_isHubConfirmed() == TRUE; }, 3000)) << hub.log();
  // Throws away the startup heartbeats. Otherwise the search below could take one of them for the
  // answer.
  heardNow();
  UdpPeer manager;
  auto sentAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.broadcast(cmnd("other-mgr.x", "*", "hbeat.request")));
  // Runs the library's loop until an hbeat.app is heard. With the hub confirmed, the regular
  // heartbeat is 300 seconds away, so one within these 4 seconds is the answer to the request.
  auto heard = pump(sniffer, 4000, [](const WireMessage& m) { return m.schema == "hbeat.app"; });
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - sentAt)
                  .count();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().schema, "hbeat.app");
  EXPECT_EQ(heard.back().source(), "acme-thermo.main");
  EXPECT_GE(took, 500);
  EXPECT_LE(took, 2800);
}

TEST_F(RoutingHubTest, OwnMessagesComeBackOnlyWhenReported) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  // Limited to triggers of class test, so the service's own heartbeats coming back are not
  // counted.
  xPL_addServiceListener(s, record, xPL_MESSAGE_TRIGGER, "test", nullptr, nullptr);
  xPL_setServiceEnabled(s, TRUE);
  ASSERT_TRUE(pumpUntil([] { return xPL_isHubConfirmed() == TRUE; }, 3000)) << hub.log();
  for (Bool reportOwn : {FALSE, TRUE}) {
    SCOPED_TRACE(reportOwn);
    xPL_setReportOwnMessages(s, reportOwn);
    calls.clear();
    xPL_MessagePtr msg = xPL_createBroadcastMessage(s, xPL_MESSAGE_TRIGGER);
    xPL_setSchema(msg, "test", "basic");
    ASSERT_TRUE(xPL_sendServiceMessage(s, msg));
    xPL_releaseMessage(msg);
    // Stops at the first delivery. With reporting off, the full 700 ms pass, which gives a stray
    // delivery time to show up.
    pumpUntil([] { return !calls.empty(); }, 700);
    EXPECT_EQ(calls.size(), reportOwn ? 1u : 0u);
  }
}

}  // namespace
