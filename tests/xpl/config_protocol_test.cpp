// The configuration protocol over real UDP: a configuration manager peer asks
// an attached configurable service for its item list and current
// configuration and sends it new configurations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg_peer.h"
#include "cfg_service.h"
#include "hub_process.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

using Values = std::vector<std::string>;

// Each row is an item name, its kind and its default value. The row order matters: the service
// lists and reports the items in the order they were added, after its four built-in ones, and the
// tests compare whole message bodies.
const char* kGatewayItems[][3] = {
    {"type", "reconf", ""},        {"device", "option", ""},
    {"net-address", "option", ""}, {"net-port", "option", ""},
    {"rrd", "option", "false"},    {"rrddir", "option", "/var/www/html/calidrome"},
};

// The user value is the address of the fixture's listenerCalls, so each notification adds one to
// the count of the running test.
void countChange(xPL_ServicePtr, xPL_ObjectPtr userValue) {
  *static_cast<int*>(userValue) += 1;
}

// Attaches the library and a manager peer, and leaves creating the service to the test. A test
// that needs a saved configuration has to write the file before startGateway(), because it is
// loaded when the service is created.
class ConfigProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    file = dir.file("razizeded-ive.xml");
  }
  void TearDown() override {
    // The service is released while the network is still up. It is null here when SetUp stopped
    // early, since TearDown runs in that case too.
    if (service) xPL_releaseService(service);
    xPL_shutdown();
  }

  // Creates the service as the gateway does: defaults when nothing was
  // loaded, a change listener, then enabled.
  void startGateway() {
    service = xPL_createConfigurableService("vellomo", "calidrom", file.c_str());
    // A failed ASSERT in a helper returns from the helper only, not from the test that called it.
    ASSERT_NE(service, nullptr);
    // With a loaded file the defaults are skipped, so the items and values of the file stand as
    // they are.
    if (!xPL_isServiceConfigured(service)) {
      for (const auto& item : kGatewayItems) {
        // The kind is wrapped in std::string because comparing two char pointers would compare
        // addresses, not text.
        xPL_addServiceConfigurable(
            service, item[0],
            std::string(item[1]) == "reconf" ? xPL_CONFIG_RECONF : xPL_CONFIG_OPTIONAL, 1);
        xPL_setServiceConfigValue(service, item[0], item[2]);
      }
    }
    xPL_setServiceVersion(service, "1.1");
    // Registered after the defaults are set, so that installing them cannot be counted as a
    // change.
    xPL_addServiceConfigChangedListener(service, countChange, &listenerCalls);
    xPL_setServiceEnabled(service, TRUE);
  }

  // Reads the instance id at each call, so the result changes once a new newconf is installed. A
  // test that still needs the old identity copies it beforehand.
  std::string identity() const {
    return std::string("vellomo-calidrom.") + xPL_getServiceInstanceID(service);
  }

  // Sends a command to the service and waits for the service's answer with
  // the given schema.
  std::optional<WireMessage> ask(const std::string& schema, const std::string& answer,
                                 const WirePairs& body = {{"command", "request"}}) {
    std::string source = identity();
    EXPECT_TRUE(peer.send(managerText("xpl-cmnd", source, schema, body)));
    return peer.waitFor(schemaFrom(answer, source));
  }

  // Only sends. Callers wait for an effect themselves, such as the listener count or a new
  // heartbeat. The type can be overridden to show that a status or trigger has no effect.
  void respond(const WirePairs& body, const std::string& type = "xpl-cmnd") {
    ASSERT_TRUE(peer.send(managerText(type, identity(), "config.response", body)));
  }

  ScratchDir dir;
  std::string file;
  ConfigManagerPeer peer;
  xPL_ServicePtr service = nullptr;
  int listenerCalls = 0;
};

TEST_F(ConfigProtocol, UnconfiguredGatewayListsItsItems) {
  startGateway();
  ASSERT_TRUE(peer.waitFor(schemaFrom("config.app", identity())));

  auto list = ask("config.list", "config.list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->type, "xpl-stat");
  EXPECT_EQ(list->target(), "*");
  // A list body has the kind first and the item name second. The four built-in items lead, and a
  // limit on the number of values follows the name in brackets.
  WirePairs expected = {{"reconf", "newconf"},
                        {"reconf", "interval"},
                        {"option", "group[255]"},
                        {"option", "filter[255]"}};
  for (const auto& item : kGatewayItems) expected.emplace_back(item[1], item[0]);
  EXPECT_EQ(list->body, expected);

  auto current = ask("config.current", "config.current");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->type, "xpl-stat");
  // Here the name comes first and the value second. Items without a value still get one pair with
  // an empty value, as group and filter show.
  WirePairs expectedCurrent = {{"newconf", xPL_getServiceInstanceID(service)},
                               {"interval", "5"},
                               {"group", ""},
                               {"filter", ""}};
  for (const auto& item : kGatewayItems) expectedCurrent.emplace_back(item[0], item[2]);
  EXPECT_EQ(current->body, expectedCurrent);
}

TEST_F(ConfigProtocol, RequestsThatAreNotCommandsOrLackTheCommandAreIgnored) {
  startGateway();
  std::string target = identity();
  // Drops what has arrived so far, so that the count below covers only answers to the requests of
  // this test.
  peer.forget();
  ASSERT_TRUE(peer.send(managerText("xpl-stat", target, "config.list", {{"command", "request"}})));
  ASSERT_TRUE(
      peer.send(managerText("xpl-trig", target, "config.current", {{"command", "request"}})));
  // This one has an empty body. The next two have a command other than request, and a config
  // schema that is not one of the requests.
  ASSERT_TRUE(peer.send(managerText("xpl-cmnd", target, "config.list", {})));
  ASSERT_TRUE(peer.send(managerText("xpl-cmnd", target, "config.current", {{"command", "send"}})));
  ASSERT_TRUE(peer.send(managerText("xpl-cmnd", target, "config.other", {{"command", "request"}})));
  // The same request in other letter case and as a broadcast is answered.
  ASSERT_TRUE(peer.send(managerText("xpl-cmnd", "*", "CONFIG.LIST", {{"command", "REQUEST"}})));
  ASSERT_TRUE(peer.waitFor(schemaFrom("config.list", target)));
  // The first answer ends the wait above. These 200 ms give an unwanted second answer time to
  // arrive and be counted.
  peer.pumpFor(200);
  int answers = 0;
  for (const auto& m : peer.received()) {
    // rfind with position 0 is a prefix test. The config.app heartbeats are left out because an
    // unconfigured service sends them unasked.
    if (m.source() == target && m.schema.rfind("config.", 0) == 0 && m.schema != "config.app") {
      answers++;
    }
  }
  EXPECT_EQ(answers, 1);
}

TEST_F(ConfigProtocol, ConfiguredServiceReportsEverything) {
  // The kind lines declare the items, and the lines after them give values, one line per value
  // when an item has several. The item named none is declared but gets no value.
  writeFile(file,
            "[vellomo-calidrom]\nconfig=zone[4]\noption=device\nreconf=none\n"
            "newconf=hall\ninterval=10\n"
            "filter=xpl-cmnd.*.*.*.hvac.basic\nfilter=*.acme.*.*.config.*\n"
            "group=xpl-group.upstairs\ngroup=xpl-group.all\n"
            "zone=1\nzone=3\ndevice=/dev/ttyS1\n");
  startGateway();
  ASSERT_TRUE(xPL_isServiceConfigured(service));
  EXPECT_EQ(identity(), "vellomo-calidrom.hall");

  auto list = ask("config.list", "config.list");
  ASSERT_TRUE(list);
  // The built-in items are listed although the file does not declare them. The declared ones
  // follow in file order, and zone keeps its limit of 4.
  EXPECT_EQ(list->body, (WirePairs{{"reconf", "newconf"},
                                   {"reconf", "interval"},
                                   {"option", "group[255]"},
                                   {"option", "filter[255]"},
                                   {"config", "zone[4]"},
                                   {"option", "device"},
                                   {"reconf", "none"}}));
  auto current = ask("config.current", "config.current");
  ASSERT_TRUE(current);
  // Groups are reported before filters, although the file has them the other way round. An item
  // with two values takes two pairs, and none appears with an empty value.
  EXPECT_EQ(current->body, (WirePairs{{"newconf", "hall"},
                                      {"interval", "10"},
                                      {"group", "xpl-group.upstairs"},
                                      {"group", "xpl-group.all"},
                                      {"filter", "xpl-cmnd.*.*.*.hvac.basic"},
                                      {"filter", "*.acme.*.*.config.*"},
                                      {"zone", "1"},
                                      {"zone", "3"},
                                      {"device", "/dev/ttyS1"},
                                      {"none", ""}}));
  // The configured groups take part in routing.
  ASSERT_TRUE(peer.send(
      managerText("xpl-cmnd", "xpl-group.upstairs", "config.list", {{"command", "request"}})));
  EXPECT_TRUE(peer.waitFor(schemaFrom("config.list", identity())));
}

TEST_F(ConfigProtocol, ResponseWithoutRestartReplacesValuesSavesAndTellsListeners) {
  writeFile(file,
            "[vellomo-calidrom]\nreconf=type\noption=device\noption=zone[3]\n"
            "newconf=hall\ninterval=5\nfilter=\ngroup=xpl-group.old\n"
            "type=serial\ndevice=/dev/ttyS0\nzone=1\n");
  startGateway();
  ASSERT_TRUE(xPL_isServiceConfigured(service));
  // A configured service announces itself with hbeat.app, where an unconfigured one uses
  // config.app. Waiting for it first keeps the startup traffic out of the messages checked later.
  ASSERT_TRUE(peer.waitFor(schemaFrom("hbeat.app", identity())));
  peer.forget();

  // The instance id and interval equal those in the file, so nothing calls for a restart. The
  // device item is left out on purpose, and unknown is not a declared item.
  respond({{"newconf", "hall"},
           {"interval", "5"},
           {"type", "tcp"},
           {"zone", "2"},
           {"zone", "3"},
           {"group", "xpl-group.a"},
           {"group", "xpl-group.b"},
           {"filter", "xpl-cmnd.*.*.*.hvac.basic"},
           {"filter", "xpl-cmnd.*.*.*.osd.basic"},
           {"unknown", "x"}});
  ASSERT_TRUE(peer.pumpUntil([&] { return listenerCalls > 0; }));
  // Pumps on for 300 ms, so that a second notification or a late goodbye would be seen by the
  // checks below.
  peer.pumpFor(300);

  EXPECT_EQ(listenerCalls, 1);
  EXPECT_TRUE(xPL_isServiceEnabled(service));
  EXPECT_EQ(identity(), "vellomo-calidrom.hall");
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
  // A response replaces the whole set of item values: device was /dev/ttyS0 and, not being named
  // in the response, now has none.
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "device"), 0);
  EXPECT_EQ(valuesOf(service, "zone"), (Values{"2", "3"}));
  EXPECT_EQ(groupsOf(service), (Values{"xpl-group.a", "xpl-group.b"}));
  EXPECT_EQ(service->filterCount, 2);
  for (const auto& m : peer.received()) {
    EXPECT_NE(m.schema, "hbeat.end");
    EXPECT_NE(m.schema, "config.end");
  }
  // The saved file declares the built-in items too. It has no value line for device, nothing about
  // the unknown item, and filters before groups, unlike the config.current message.
  EXPECT_EQ(readFile(file),
            "[vellomo-calidrom]\nreconf=newconf\nreconf=interval\noption=group[255]\n"
            "option=filter[255]\nreconf=type\noption=device\noption=zone[3]\nnewconf=hall\n"
            "interval=5\nfilter=xpl-cmnd.*.*.*.hvac.basic\nfilter=xpl-cmnd.*.*.*.osd.basic\n"
            "group=xpl-group.a\ngroup=xpl-group.b\ntype=tcp\nzone=2\nzone=3\n");
  // The scratch directory holds just the configuration file, so saving leaves no temporary file
  // behind.
  EXPECT_EQ(dir.entries(), Values{"razizeded-ive.xml"});

  // A response without groups or filters leaves them, and still saves.
  respond({{"type", "serial"}});
  // The count stands at 1 from the first response, so the second has been handled when it passes
  // 1.
  ASSERT_TRUE(peer.pumpUntil([&] { return listenerCalls > 1; }));
  EXPECT_EQ(groupsOf(service).size(), 2u);
  EXPECT_EQ(service->filterCount, 2);
  EXPECT_NE(readFile(file).find("\ntype=serial\n"), std::string::npos);
}

TEST_F(ConfigProtocol, NewInstanceIdRestartsTheService) {
  startGateway();
  std::string oldIdentity = identity();
  ASSERT_TRUE(peer.waitFor(schemaFrom("config.app", oldIdentity)));
  // Setting defaults and enabling the service write nothing. The file first appears when a
  // response is accepted.
  EXPECT_FALSE(fileExists(file));

  respond({{"newconf", "lounge"}, {"interval", "5"}, {"type", "tcp"}, {"net-address", "h"}});
  auto hello = peer.waitFor(schemaFrom("hbeat.app", "vellomo-calidrom.lounge"));
  ASSERT_TRUE(hello);
  // The heartbeat can arrive before the listener has been told, so the loop is pumped until the
  // count moves.
  ASSERT_TRUE(peer.pumpUntil([&] { return listenerCalls > 0; }));
  EXPECT_EQ(listenerCalls, 1);

  // The goodbye went out with the old identity, of the configuration kind,
  // before the new heartbeat.
  const auto& got = peer.received();
  // Positions of the first match of each message, with -1 for not found. Comparing them gives the
  // order of arrival.
  int goodbye = -1, heartbeat = -1;
  for (int i = 0; i < (int)got.size(); i++) {
    if (got[i].schema == "config.end" && got[i].source() == oldIdentity && goodbye < 0) goodbye = i;
    if (got[i].schema == "hbeat.app" && got[i].source() == "vellomo-calidrom.lounge" &&
        heartbeat < 0) {
      heartbeat = i;
    }
    EXPECT_NE(got[i].schema, "hbeat.end");
  }
  // Must be fatal: goodbye is used as an index below, and -1 would be out of range.
  ASSERT_GE(goodbye, 0);
  EXPECT_LT(goodbye, heartbeat);
  // The goodbye carries interval 1 from the unconfigured state, while the new heartbeat carries
  // the configured 5.
  EXPECT_EQ(got[goodbye].body.front(), (std::pair<std::string, std::string>{"interval", "1"}));
  EXPECT_EQ(hello->body.front(), (std::pair<std::string, std::string>{"interval", "5"}));

  EXPECT_TRUE(xPL_isServiceConfigured(service));
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
  EXPECT_EQ(valuesOf(service, "net-address"), Values{"h"});
  // The default rrddir value is gone as well, because the response did not name that item.
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "rrddir"), 0);
  std::string saved = readFile(file);
  // In declaration order device stands between type and net-address, so the two adjacent lines
  // also show that an item without values gets no line.
  EXPECT_NE(saved.find("\nnewconf=lounge\ninterval=5\nfilter=\ngroup=\ntype=tcp\nnet-address=h\n"),
            std::string::npos)
      << saved;

  // A change of letter case alone is a new instance id too; a new interval
  // restarts as well, now with normal heartbeats.
  peer.forget();
  respond({{"newconf", "LOUNGE"}, {"interval", "10"}});
  auto again = peer.waitFor(schemaFrom("hbeat.app", "vellomo-calidrom.LOUNGE"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.front(), (std::pair<std::string, std::string>{"interval", "10"}));
  // The message gives the interval in minutes and this function gives seconds: 10 * 60 = 600.
  EXPECT_EQ(xPL_getHeartbeatInterval(service), 600);
  bool sawGoodbye = false;
  for (const auto& m : peer.received()) {
    // The service was configured by then, so this goodbye is hbeat.end and not the config.end of
    // the first restart.
    if (m.schema == "hbeat.end" && m.source() == "vellomo-calidrom.lounge") sawGoodbye = true;
  }
  EXPECT_TRUE(sawGoodbye);

  // The service answers under its new identity.
  auto current = ask("config.current", "config.current");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->body[0], (std::pair<std::string, std::string>{"newconf", "LOUNGE"}));
  EXPECT_EQ(current->body[1], (std::pair<std::string, std::string>{"interval", "10"}));
}

TEST_F(ConfigProtocol, ResponseSentAsStatusOrTriggerChangesNothing) {
  startGateway();
  std::string before = identity();
  respond({{"newconf", "other"}, {"type", "tcp"}}, "xpl-stat");
  respond({{"newconf", "other"}, {"type", "tcp"}}, "xpl-trig");
  // Wait for a request sent after them to be answered: they have been handled.
  ASSERT_TRUE(ask("config.list", "config.list"));
  EXPECT_EQ(identity(), before);
  EXPECT_FALSE(xPL_isServiceConfigured(service));
  // One empty value, the default from startGateway(), which is not the same as having no value.
  EXPECT_EQ(valuesOf(service, "type"), Values{""});
  EXPECT_EQ(listenerCalls, 0);
  EXPECT_FALSE(fileExists(file));
}

TEST_F(ConfigProtocol, UnwritableFileStillInstallsTheConfiguration) {
  // A plain file stands where the path needs a directory, so opening the configuration file fails
  // whatever rights the test runs with.
  writeFile(dir.file("plain"), "a file, not a directory");
  file = dir.file("plain/razizeded-ive.xml");
  startGateway();
  respond({{"type", "tcp"}});
  // The listener is told even though saving failed, so it can be used as the signal here too.
  ASSERT_TRUE(peer.pumpUntil([&] { return listenerCalls > 0; }));
  EXPECT_TRUE(xPL_isServiceConfigured(service));
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
}

// The whole road through the real hub: the manager broadcasts, the hub
// relays to the service, the service's answers and heartbeats go out again.
TEST_F(ConfigProtocol, ThroughTheHub) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  startGateway();
  // The hub can relay only to clients it has learned of from their heartbeats, so the broadcasts
  // must wait until the service has heard back through it.
  ASSERT_TRUE(peer.pumpUntil([] { return xPL_isHubConfirmed() == TRUE; })) << hub.log();
  std::string oldIdentity = identity();

  ASSERT_TRUE(peer.broadcast(
      managerText("xpl-cmnd", oldIdentity, "config.list", {{"command", "request"}})));
  auto list = peer.waitFor(schemaFrom("config.list", oldIdentity));
  ASSERT_TRUE(list);
  // Four built-in items and the six gateway items.
  EXPECT_EQ(list->body.size(), 10u);

  peer.forget();
  ASSERT_TRUE(peer.broadcast(managerText("xpl-cmnd", oldIdentity, "config.response",
                                         {{"newconf", "attic"}, {"type", "tcp"}})));
  ASSERT_TRUE(peer.waitFor(schemaFrom("hbeat.app", "vellomo-calidrom.attic")));
  ASSERT_TRUE(peer.pumpUntil([&] { return listenerCalls > 0; }));
  bool goodbye = false;
  for (const auto& m : peer.received()) {
    if (m.schema == "config.end" && m.source() == oldIdentity) goodbye = true;
  }
  EXPECT_TRUE(goodbye);
  EXPECT_NE(readFile(file).find("\nnewconf=attic\n"), std::string::npos);

  // The hub now relays to the service under its new identity.
  ASSERT_TRUE(peer.broadcast(managerText("xpl-cmnd", "vellomo-calidrom.attic", "config.current",
                                         {{"command", "request"}})));
  auto current = peer.waitFor(schemaFrom("config.current", "vellomo-calidrom.attic"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->body.front(), (std::pair<std::string, std::string>{"newconf", "attic"}));
}

}  // namespace
