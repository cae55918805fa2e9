// Services and heartbeats: the registry, identity and enabled state, the
// heartbeat kinds and bodies as they appear on the wire, the kept heartbeat,
// and the timely rules before and after the real hub confirmed us.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hub_process.h"
#include "xPL-internal.h"
#include "xPL.h"
#include "xpl_pump.h"

namespace {

// Checks the service registry and the heartbeats that services put on the wire. Most tests change
// a service through the public calls and then read what a sniffer heard, either at once or while
// running the library's loop. Timing tests set lastHeartbeatAt by hand, so that an interval of
// minutes can be checked without waiting for it. Sniffed messages pile up until read, so tests
// drain them before the step they want to observe. The second fixture starts a hub first, because
// the repeat rules change once a heartbeat has come back through it.
std::string identity(xPL_ServicePtr s) {
  return std::string(xPL_getServiceVendor(s)) + "-" + xPL_getServiceDeviceID(s) + "." +
         xPL_getServiceInstanceID(s);
}

// The app schemas announce a service and the end ones say goodbye. The config pair is used while a
// configurable service is not yet configured.
bool isHeartbeatSchema(const std::string& schema) {
  return schema == "hbeat.app" || schema == "config.app" || schema == "hbeat.end" ||
         schema == "config.end";
}

// Attached to the namespace's network, with a sniffer on the xPL port.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sniffer.ok());
    ASSERT_TRUE(xPL_initialize(xcViaHub));
  }
  // Services are released while the library is still attached, so enabled ones can send their
  // goodbye.
  void TearDown() override {
    while (xPL_getServiceCount() > 0) xPL_releaseService(xPL_getServiceAt(0));
    xPL_shutdown();
  }

  // Heartbeat kinds heard within the wait (waits in short loop slices).
  std::vector<WireMessage> heartbeats(int waitMs) {
    std::vector<WireMessage> out;
    // Running the loop lets timed heartbeats go out during the wait. heardNow below does not run
    // it, so it shows what earlier calls sent directly.
    for (auto& msg : pump(sniffer, waitMs)) {
      if (isHeartbeatSchema(msg.schema)) out.push_back(msg);
    }
    return out;
  }
  // What the sniffer heard so far, without running the loop.
  std::vector<WireMessage> heardNow() { return sniffer.heard(150); }

  Sniffer sniffer;
};

TEST_F(ServiceTest, RegistryKeepsCreationOrderAndReleasesFromTheMiddle) {
  xPL_ServicePtr first = xPL_createService("acme", "one", "a");
  xPL_ServicePtr second = xPL_createService("acme", "two", "b");
  xPL_ServicePtr third = xPL_createService("acme", "three", "c");
  ASSERT_EQ(xPL_getServiceCount(), 3);
  xPL_releaseService(second);
  ASSERT_EQ(xPL_getServiceCount(), 2);
  EXPECT_EQ(xPL_getServiceAt(0), first);
  EXPECT_EQ(xPL_getServiceAt(1), third);
  EXPECT_EQ(xPL_getServiceAt(2), nullptr);
  EXPECT_EQ(xPL_getServiceAt(-1), nullptr);
  // Releasing what is not registered (again) changes nothing.
  xPL_releaseService(second);
  // The pointer above no longer names a registered service, and null names none, so both calls
  // leave the count at 2.
  xPL_releaseService(nullptr);
  EXPECT_EQ(xPL_getServiceCount(), 2);
  // Many services grow the registry past its first slots.
  for (int i = 0; i < 20; i++) ASSERT_NE(xPL_createService("acme", "many", nullptr), nullptr);
  // The two remaining services plus the 20 new ones.
  EXPECT_EQ(xPL_getServiceCount(), 22);
  EXPECT_EQ(xPL_getServiceAt(1), third);
}

TEST_F(ServiceTest, NewServiceStartsDisabledWithDefaultsAndAGeneratedInstance) {
  xPL_ServicePtr s = xPL_createService("Acme", "Thermo", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(xPL_isServiceEnabled(s));
  EXPECT_STREQ(xPL_getServiceVendor(s), "Acme");  // stored as given
  EXPECT_STREQ(xPL_getServiceDeviceID(s), "Thermo");
  ASSERT_NE(xPL_getServiceInstanceID(s), nullptr);
  // With no instance given, the library makes one up, 16 characters long.
  EXPECT_EQ(strlen(xPL_getServiceInstanceID(s)), 16u);
  // Counted in seconds. The heartbeat body carries it in minutes, so 300 goes out as interval=5.
  EXPECT_EQ(xPL_getHeartbeatInterval(s), 300);
  EXPECT_EQ(xPL_getServiceVersion(s), nullptr);
  EXPECT_FALSE(xPL_isReportOwnMessages(s));
  EXPECT_TRUE(xPL_isRespondingToBroadcasts(s));
  // Zero means that no heartbeat was sent yet, which the timely check treats as due at once.
  EXPECT_EQ(s->lastHeartbeatAt, 0);
  EXPECT_EQ(heardNow().size(), 0u) << "a disabled service sends nothing";
  // No vendor or device: no service.
  EXPECT_EQ(xPL_createService(nullptr, "x", "y"), nullptr);
  EXPECT_EQ(xPL_createService("x", nullptr, "y"), nullptr);
}

TEST_F(ServiceTest, SettersStoreAndRefuseAsSpecifiedInTheirRanges) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  struct {
    int value;
    int expected;
  } intervals[] = {{0, 0}, {172800, 172800}, {172801, 172800}, {-1, 172800}, {90, 90}};
  // The rows build on each other, because a refused value leaves the previous one in place. The
  // range is 0 to 172800 seconds, two days, so 172801 and -1 both leave 172800 standing.
  for (auto c : intervals) {
    xPL_setHeartbeatInterval(s, c.value);
    EXPECT_EQ(xPL_getHeartbeatInterval(s), c.expected) << c.value;
  }
  xPL_setServiceVersion(s, "1.1");
  EXPECT_STREQ(xPL_getServiceVersion(s), "1.1");
  // An empty version counts as none and reads back as null, the same as setting null.
  xPL_setServiceVersion(s, "");
  EXPECT_EQ(xPL_getServiceVersion(s), nullptr);
  xPL_setServiceVersion(s, "2");
  xPL_setServiceVersion(s, nullptr);
  EXPECT_EQ(xPL_getServiceVersion(s), nullptr);
  xPL_setRespondingToBroadcasts(s, FALSE);
  EXPECT_FALSE(xPL_isRespondingToBroadcasts(s));
  // The flag is stored the other way round: not responding means ignoreBroadcasts is set.
  EXPECT_TRUE(s->ignoreBroadcasts);
  xPL_setReportOwnMessages(s, TRUE);
  EXPECT_TRUE(xPL_isReportOwnMessages(s));
  // A missing text leaves the identity alone.
  xPL_setServiceVendor(s, nullptr);
  EXPECT_STREQ(xPL_getServiceVendor(s), "acme");
}

TEST_F(ServiceTest, HeartbeatBodyCarriesIntervalPortAddressAndVersionInOrder) {
  struct Case {
    int interval;
    const char* version;
    std::vector<std::string> body;
  };
  // The port belongs to the library's own socket, so it is read after the library has attached.
  const std::string port = "port=" + std::to_string(xPL_getPort());
  const std::string ip = std::string("remote-ip=") + kNetnsAddress;
  // Seconds become whole minutes with the rest dropped: 300 gives 5, 90 gives 1 and 0 gives 0. An
  // empty version leaves its line out, just as a null one does.
  for (const Case& c :
       {Case{300, "1.1", {"interval=5", port, ip, "version=1.1"}},
        Case{90, nullptr, {"interval=1", port, ip}}, Case{0, "", {"interval=0", port, ip}}}) {
    SCOPED_TRACE(c.interval);
    xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
    xPL_setHeartbeatInterval(s, c.interval);
    xPL_setServiceVersion(s, c.version);
    xPL_setServiceEnabled(s, TRUE);
    auto heard = heardNow();
    // The loop did not run, so this one message was sent by the enabling call itself.
    ASSERT_EQ(heard.size(), 1u);
    const WireMessage& beat = heard[0];
    ASSERT_TRUE(beat.valid) << beat.raw;
    EXPECT_EQ(beat.type, "xpl-stat");
    EXPECT_EQ(beat.source(), "acme-thermo.main");
    EXPECT_EQ(beat.target(), "*");
    EXPECT_EQ(beat.schema, "hbeat.app");
    EXPECT_EQ(beat.bodyLines(), c.body);
    EXPECT_NE(s->lastHeartbeatAt, 0);
    xPL_releaseService(s);
    auto goodbye = heardNow();
    ASSERT_EQ(goodbye.size(), 1u) << "releasing an enabled service says goodbye";
    EXPECT_EQ(goodbye[0].schema, "hbeat.end");
    // The goodbye carries the same body lines as the heartbeat.
    EXPECT_EQ(goodbye[0].bodyLines(), c.body);
  }
}

TEST_F(ServiceTest, HeartbeatKindFollowsTheConfiguredState) {
  struct Case {
    Bool configurable, configured;
    const char *beat, *goodbye, *interval;
  };
  // A configurable service that is not configured announces itself with config schemas and
  // interval 1, whatever its own interval is. The other two rows show the default of 300 seconds
  // as 5.
  for (const Case& c : {Case{TRUE, FALSE, "config.app", "config.end", "interval=1"},
                        Case{TRUE, TRUE, "hbeat.app", "hbeat.end", "interval=5"},
                        Case{FALSE, FALSE, "hbeat.app", "hbeat.end", "interval=5"}}) {
    SCOPED_TRACE(c.beat);
    xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
    s->configurableService = c.configurable;
    s->serviceConfigured = c.configured;
    xPL_setServiceEnabled(s, TRUE);
    xPL_setServiceEnabled(s, TRUE);  // already enabled: nothing
    xPL_setServiceEnabled(s, FALSE);
    xPL_setServiceEnabled(s, FALSE);  // already disabled: nothing
    auto heard = heardNow();
    // Four calls but two messages, because enabling or disabling twice sends nothing the second
    // time.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].schema, c.beat);
    // Skips the nine characters of interval= and compares the bare number.
    EXPECT_EQ(heard[0].value("interval"), std::string(c.interval).substr(9));
    EXPECT_EQ(heard[1].schema, c.goodbye);
    EXPECT_EQ(heard[1].value("interval"), std::string(c.interval).substr(9));
    xPL_releaseService(s);
    EXPECT_EQ(heardNow().size(), 0u) << "a disabled service leaves without goodbye";
  }
}

TEST_F(ServiceTest, KeptHeartbeatIsReusedUntilTheServiceIsEnabledAgain) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  s->configurableService = TRUE;
  xPL_setServiceEnabled(s, TRUE);
  // Remembered to prove by pointer that the next send uses the same message and does not build
  // another.
  xPL_MessagePtr kept = s->heartbeatMessage;
  ASSERT_NE(kept, nullptr);
  // Configured without a restart: the kept heartbeat keeps its kind, the
  // goodbye (built fresh) follows the new state.
  s->serviceConfigured = TRUE;
  EXPECT_TRUE(xPL_sendHeartbeat(s));
  EXPECT_EQ(s->heartbeatMessage, kept);
  xPL_setServiceEnabled(s, FALSE);
  // Enabling again builds a new heartbeat, so it now follows the configured state and goes out as
  // hbeat.app.
  xPL_setServiceEnabled(s, TRUE);
  auto heard = heardNow();
  // In order: the first enabling, the explicit send, the goodbye and the second enabling.
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].schema, "config.app");
  EXPECT_EQ(heard[1].schema, "config.app");
  EXPECT_EQ(heard[2].schema, "hbeat.end");
  EXPECT_EQ(heard[3].schema, "hbeat.app");
}

TEST_F(ServiceTest, IdentityChangeSaysGoodbyeWithTheOldIdentityThenHeartbeatsTheNew) {
  struct Case {
    // Lets one loop drive the three identity setters, which share this signature.
    void (*set)(xPL_ServicePtr, const char*);
    const char* newValue;
    const char* newIdentity;
  };
  for (const Case& c : {Case{xPL_setServiceVendor, "other", "other-thermo.main"},
                        Case{xPL_setServiceDeviceID, "stat", "acme-stat.main"},
                        Case{xPL_setServiceInstanceID, "upstairs", "acme-thermo.upstairs"}}) {
    SCOPED_TRACE(c.newIdentity);
    xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
    xPL_setServiceEnabled(s, TRUE);
    // Drops the heartbeat from enabling, so the next reading holds just what the change sent.
    heardNow();
    c.set(s, c.newValue);
    auto heard = heardNow();
    ASSERT_EQ(heard.size(), 2u);
    // The goodbye has to leave before the new text is stored, or receivers would go on listing the
    // old identity.
    EXPECT_EQ(heard[0].schema, "hbeat.end");
    EXPECT_EQ(heard[0].source(), "acme-thermo.main");
    EXPECT_EQ(heard[1].schema, "hbeat.app");
    EXPECT_EQ(heard[1].source(), c.newIdentity);
    EXPECT_EQ(identity(s), c.newIdentity);
    // The kept heartbeat was rebuilt with the new identity.
    EXPECT_TRUE(xPL_sendHeartbeat(s));
    heard = heardNow();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].source(), c.newIdentity);
    xPL_releaseService(s);
    // Drains the goodbye from the release, which would otherwise be counted in the next case.
    heardNow();
  }
}

TEST_F(ServiceTest, ChangeOfLetterCaseAloneChangesNothing) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  xPL_setServiceEnabled(s, TRUE);
  heardNow();
  // The setters compare without regard to case, so the stored text keeps its first spelling and no
  // goodbye or heartbeat is sent.
  xPL_setServiceVendor(s, "ACME");
  xPL_setServiceDeviceID(s, "Thermo");
  xPL_setServiceInstanceID(s, "MAIN");
  EXPECT_EQ(identity(s), "acme-thermo.main");
  EXPECT_EQ(heardNow().size(), 0u);
}

TEST_F(ServiceTest, IdentityChangeOnADisabledServiceSendsNothing) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  xPL_setServiceVendor(s, "other");
  EXPECT_EQ(identity(s), "other-thermo.main");
  EXPECT_EQ(heardNow().size(), 0u);
  xPL_setServiceEnabled(s, TRUE);
  auto heard = heardNow();
  // The single heartbeat already carries the new vendor, since the change was stored silently
  // while the service was disabled.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].source(), "other-thermo.main");
}

TEST_F(ServiceTest, DisablingAllServicesSaysGoodbyeForEachEnabledOneInOrder) {
  xPL_ServicePtr first = xPL_createService("acme", "one", "a");
  xPL_createService("acme", "two", "b");  // stays disabled
  xPL_ServicePtr third = xPL_createService("acme", "three", "c");
  xPL_setServiceEnabled(first, TRUE);
  xPL_setServiceEnabled(third, TRUE);
  heardNow();
  xPL_disableAllServices();
  auto heard = heardNow();
  // The goodbyes follow the order of creation, and the service that was not enabled is passed
  // over.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].source(), "acme-one.a");
  EXPECT_EQ(heard[1].source(), "acme-three.c");
  EXPECT_EQ(heard[0].schema, "hbeat.end");
  EXPECT_FALSE(xPL_isServiceEnabled(first));
  // Detaching does the same; nothing is left to say goodbye.
  xPL_setServiceEnabled(first, TRUE);
  heardNow();
  // The third service stays disabled, so one goodbye is expected. TearDown detaches again later,
  // so a second shutdown has to be accepted.
  xPL_shutdown();
  heard = heardNow();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].schema, "hbeat.end");
}

TEST_F(ServiceTest, FailedSendLeavesTheLastHeartbeatTimeAlone) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  xPL_setServiceEnabled(s, TRUE);
  time_t sentAt = s->lastHeartbeatAt;
  ASSERT_NE(sentAt, 0);
  // An instance id so long that the heartbeat no longer fits a datagram.
  xPL_setServiceEnabled(s, FALSE);
  // Set while the service is disabled, so the change itself sends nothing.
  xPL_setServiceInstanceID(s, std::string(1600, 'i').c_str());
  // A mark that is neither 0 nor a current time, so any update made by the failed send would show.
  s->lastHeartbeatAt = 1;
  EXPECT_FALSE(xPL_sendHeartbeat(s));
  EXPECT_EQ(s->lastHeartbeatAt, 1);
  EXPECT_FALSE(xPL_sendGoodbyeHeartbeat(s));
  EXPECT_FALSE(xPL_sendHeartbeat(nullptr));
  EXPECT_FALSE(xPL_sendGoodbyeHeartbeat(nullptr));
}

// Before a hub relays anything: more than 2 seconds since the last heartbeat.
TEST_F(ServiceTest, WithoutAHubEnabledServicesRepeatAfterMoreThanTwoSeconds) {
  ASSERT_FALSE(xPL_isHubConfirmed());
  xPL_ServicePtr on = xPL_createService("acme", "on", "x");
  xPL_ServicePtr off = xPL_createService("acme", "off", "y");
  xPL_setServiceEnabled(on, TRUE);
  heardNow();
  // Heartbeat times are whole seconds. Starting early in a second leaves time to run the checks
  // before the clock ticks and changes the computed age.
  waitForFreshSecond();
  time_t now = time(nullptr);
  // Long overdue but disabled, so it must stay silent in both checks.
  off->lastHeartbeatAt = now - 100;
  // An age of exactly 2 is not enough, since the rule asks for more than 2. With whole seconds the
  // first age that is due is 3.
  on->lastHeartbeatAt = now - 2;
  xPL_sendTimelyHeartbeats();
  EXPECT_EQ(heardNow().size(), 0u);
  on->lastHeartbeatAt = now - 3;
  xPL_sendTimelyHeartbeats();
  auto heard = heardNow();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].source(), "acme-on.x");
  // A successful send stamps the service with the current time, which starts the next wait.
  EXPECT_GE(on->lastHeartbeatAt, now);
}

TEST_F(ServiceTest, WithoutAHubTheLoopRepeatsTheHeartbeatAboutEveryThreeSeconds) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  xPL_setServiceEnabled(s, TRUE);
  auto start = std::chrono::steady_clock::now();
  // The first heartbeat is drained after the clock has started, so the time spent here counts
  // towards the gap.
  heardNow();
  auto beats = pump(sniffer, 5000, [](const WireMessage& m) { return m.schema == "hbeat.app"; });
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().schema, "hbeat.app");
  // The gap can be well below 3 seconds because times are cut to whole seconds. A heartbeat at
  // 10.9 is stamped 10, so at 13.0 its age reads 3 after just 2.1 seconds.
  EXPECT_GE(gap, 2000);
  EXPECT_LE(gap, 4500);
}

// With the real hub relaying.
class ServiceHubTest : public ServiceTest {
 protected:
  // The hub has to be up before the library attaches, so that the first heartbeat can be relayed.
  void SetUp() override {
    ASSERT_TRUE(hub.start()) << hub.log();
    ServiceTest::SetUp();
  }
  void TearDown() override {
    ServiceTest::TearDown();
    EXPECT_EQ(hub.stop(), 0) << hub.log();
  }
  // Counts heartbeats of the watched service that come back. The library calls a plain function,
  // so the fixture travels in the user pointer. Messages without a source device or schema are
  // passed over before the comparison.
  static void countOwn(xPL_MessagePtr msg, xPL_ObjectPtr user) {
    auto* self = static_cast<ServiceHubTest*>(user);
    const char* device = xPL_getSourceDeviceID(msg);
    const char* schemaClass = xPL_getSchemaClass(msg);
    if (self->watched != nullptr && device != nullptr && schemaClass != nullptr &&
        strcmp(device, xPL_getServiceDeviceID(self->watched)) == 0 &&
        strcmp(schemaClass, "hbeat") == 0) {
      self->ownHeartbeatsBack++;
    }
  }
  // Enables the service and waits until its heartbeat has returned. The watched service and the
  // listener are set first, or the returning message could be missed by the count.
  void confirm(xPL_ServicePtr s) {
    watched = s;
    xPL_addMessageListener(countOwn, this);
    xPL_setServiceEnabled(s, TRUE);
    ASSERT_TRUE(pumpUntil([] { return xPL_isHubConfirmed() == TRUE; }, 3000)) << hub.log();
  }

  HubProcess hub;
  xPL_ServicePtr watched = nullptr;
  int ownHeartbeatsBack = 0;
};

TEST_F(ServiceHubTest, HeartbeatComesBackThroughTheHubAndConfirmsIt) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  ASSERT_FALSE(xPL_isHubConfirmed());
  confirm(s);
  // The wait ends as soon as the hub is confirmed, so a single returned heartbeat is enough for
  // that.
  EXPECT_EQ(ownHeartbeatsBack, 1);
  EXPECT_NE(hub.log().find("registered application " + std::string(kNetnsAddress) + ":" +
                           std::to_string(xPL_getPort()) + " ("),
            std::string::npos)
      << hub.log();
}

TEST_F(ServiceHubTest, OnceConfirmedTheConfiguredIntervalApplies) {
  xPL_ServicePtr plain = xPL_createService("acme", "plain", "a");
  xPL_ServicePtr waiting = xPL_createService("acme", "waiting", "b");
  xPL_ServicePtr eager = xPL_createService("acme", "eager", "c");
  // Configurable but not configured, so it repeats every 60 seconds and ignores its interval of
  // 300.
  waiting->configurableService = TRUE;
  xPL_setHeartbeatInterval(eager, 0);
  xPL_setServiceEnabled(waiting, TRUE);
  xPL_setServiceEnabled(eager, TRUE);
  // One confirmation holds for the whole library, so confirming through plain changes the rule for
  // the other two as well.
  confirm(plain);
  heardNow();
  struct Case {
    xPL_ServicePtr service;
    int notYet, due;
  };
  // notYet is the oldest age that sends nothing and due the first that does: 299 against 300, and
  // 59 against 60. Here reaching the interval is enough. An interval of 0 is due at any age, so -1
  // skips the first check.
  for (const Case& c : {Case{plain, 299, 300}, Case{waiting, 59, 60}, Case{eager, -1, 0}}) {
    SCOPED_TRACE(xPL_getServiceDeviceID(c.service));
    // Only the service under test takes part.
    for (xPL_ServicePtr s : {plain, waiting, eager})
      xPL_setServiceEnabled(s, s == c.service ? TRUE : FALSE);
    // Switching services on and off sends heartbeats and goodbyes of its own, which are dropped
    // here.
    heardNow();
    waitForFreshSecond();
    time_t now = time(nullptr);
    // Gives all three the same fresh time, so that the case sets the age of its own service alone.
    for (xPL_ServicePtr s : {plain, waiting, eager}) s->lastHeartbeatAt = now;
    if (c.notYet >= 0) {
      c.service->lastHeartbeatAt = now - c.notYet;
      xPL_sendTimelyHeartbeats();
      EXPECT_EQ(heardNow().size(), 0u);
    }
    c.service->lastHeartbeatAt = now - c.due;
    xPL_sendTimelyHeartbeats();
    auto heard = heardNow();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].source(), identity(c.service));
    // Never heard: due at once.
    c.service->lastHeartbeatAt = 0;
    xPL_sendTimelyHeartbeats();
    EXPECT_EQ(heardNow().size(), 1u);
  }
}

TEST_F(ServiceHubTest, HeartbeatRateGoesFromThreeSecondsToTheConfiguredOne) {
  // Without the hub first: repeats about every 3 seconds.
  ASSERT_EQ(hub.stop(), 0);
  xPL_ServicePtr s = xPL_createService("acme", "thermo", "main");
  xPL_setServiceEnabled(s, TRUE);
  // Long enough for the heartbeat sent on enabling and one repeat about 3 seconds later.
  auto beats = heartbeats(3800);
  EXPECT_GE(beats.size(), 2u);
  EXPECT_FALSE(xPL_isHubConfirmed());
  // The hub appears: the next repeat confirms it, then the 300 s interval
  // holds even though the loop keeps checking.
  ASSERT_TRUE(hub.start()) << hub.log();
  ASSERT_TRUE(pumpUntil([] { return xPL_isHubConfirmed() == TRUE; }, 4000)) << hub.log();
  // Clears what was sent up to the confirmation, so the next wait starts from nothing.
  heardNow();
  // This wait spans two of the former 3 second periods, so the old rate would show up as at least
  // one heartbeat.
  EXPECT_EQ(heartbeats(6500).size(), 0u);
}

TEST_F(ServiceHubTest, UnconfiguredServiceAnnouncesConfigAppWithIntervalOne) {
  xPL_ServicePtr s = xPL_createService("acme", "thermo", nullptr);
  s->configurableService = TRUE;
  confirm(s);
  // Confirming ran the loop but did not read the sniffer, so the first announcement is still at
  // the front.
  auto heard = heardNow();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard[0].schema, "config.app");
  EXPECT_EQ(heard[0].value("interval"), "1");
  xPL_setServiceEnabled(s, FALSE);
  heard = heardNow();
  ASSERT_EQ(heard.size(), 1u);
  // Still unconfigured, so the goodbye uses the config schema too.
  EXPECT_EQ(heard[0].schema, "config.end");
  EXPECT_EQ(heard[0].value("interval"), "1");
}

}  // namespace
