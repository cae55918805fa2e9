// The xpl-hub program, run for real in the test's network namespace: who it
// registers, refreshes and forgets, what it relays and to whom, and that bad
// input and a stuck application do not stop it. Applications are played by
// plain UDP sockets.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "foreign_host.h"
#include "hub_process.h"
#include "xpl_net.h"
#include "xpl_wire.h"

namespace {

std::string trigger(const std::string& source, const std::string& text) {
  return wireText("xpl-trig", source, "*", "test.basic", {{"text", text}});
}

// The one service a test application presents.
std::string sourceOf(const UdpPeer& app) {
  return "acme-app.p" + std::to_string(app.port());
}

// Announces the application and waits for its heartbeat to come back.
bool announce(UdpPeer& app, const std::string& schema = "hbeat.app",
              const std::string& remoteIP = kNetnsAddress, const std::string& interval = "5") {
  std::string beat = heartbeatText(schema, sourceOf(app), app.port(), remoteIP, interval);
  if (!app.broadcast(beat)) return false;
  auto echo = app.receive(2000);
  return echo && echo->data == beat;
}

// How often the text holds needle.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    count++;
  }
  return count;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hub.start(hubArgs())) << hub.log(); }
  void TearDown() override {
    EXPECT_TRUE(hub.running()) << "the hub died:\n" << hub.log();
    EXPECT_EQ(hub.stop(), 0) << hub.log();
  }
  virtual std::vector<std::string> hubArgs() { return {}; }

  HubProcess hub;
  UdpPeer sender;  // never announced: a foreign application
};

TEST_F(HubTest, HeartbeatsRegisterApplicationsOnEveryLocalAddress) {
  struct Case {
    const char* schema;
    const char* remoteIP;
  };
  for (const Case& c : {Case{"hbeat.app", kNetnsAddress}, Case{"config.app", kNetnsAddress},
                        Case{"hbeat.app", "127.0.0.1"}, Case{"config.app", "127.0.0.1"}}) {
    SCOPED_TRACE(std::string(c.schema) + " from " + c.remoteIP);
    UdpPeer app;
    ASSERT_TRUE(announce(app, c.schema, c.remoteIP)) << hub.log();
    std::string msg = trigger("acme-other.x", c.schema);
    ASSERT_TRUE(sender.broadcast(msg));
    auto got = app.receive(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, msg);
  }
}

TEST_F(HubTest, HeartbeatsThatNameNoLocalApplicationRegisterNothing) {
  UdpPeer app;
  const std::string source = "acme-app.x";
  const std::string port = std::to_string(app.port());
  for (const WirePairs& body : std::vector<WirePairs>{
           {{"interval", "5"}, {"port", port}, {"remote-ip", "198.18.0.77"}},  // another host
           {{"interval", "5"}, {"port", port}, {"remote-ip", "10.1.2.3"}},
           {{"interval", "5"}, {"port", port}, {"remote-ip", "198.18.0"}},  // not an address
           {{"interval", "5"}, {"port", port}},                             // no address
           {{"interval", "5"}, {"remote-ip", "198.18.0.1"}},                // no port
       }) {
    ASSERT_TRUE(sender.broadcast(wireText("xpl-stat", source, "*", "hbeat.app", body)));
  }
  // A hub that registered none of them relays nothing to the socket.
  ASSERT_TRUE(sender.broadcast(trigger("acme-other.x", "hello")));
  EXPECT_EQ(app.receiveAll(500).size(), 0u);
  EXPECT_NE(hub.log().find("not registered"), std::string::npos);
  EXPECT_EQ(hub.log().find("registered application"), std::string::npos) << hub.log();
}

// Another host on the network (198.18.0.2) sends heartbeats that name this
// host's address and a port of this host. Registering them would have the
// hub push every message into that local port.
class ForgedHeartbeatTest : public HubTest {
 protected:
  // Has the other host send each text to the hub, and waits until the hub
  // has turned them all down.
  void sendFromOtherHost(const std::vector<std::string>& texts, const char* address) {
    ASSERT_TRUE(other.ok()) << "no second network namespace";
    const size_t before = occurrences(hub.log(), kTurnedDown);
    for (const std::string& text : texts) ASSERT_TRUE(other.sendTo(address, kXplPort, text));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (occurrences(hub.log(), kTurnedDown) < before + texts.size()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << hub.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static constexpr const char* kTurnedDown = "another host; not registered";
  ForeignHost other;
};

TEST_F(ForgedHeartbeatTest, HeartbeatsFromAnotherHostRegisterNothing) {
  UdpPeer target;  // the local port the other host names
  std::vector<std::string> forged;
  for (const char* schema : {"hbeat.app", "config.app"}) {
    for (const char* remoteIP : {kNetnsAddress, "127.0.0.1"}) {
      forged.push_back(heartbeatText(schema, "acme-forged.x", target.port(), remoteIP));
    }
  }
  sendFromOtherHost(forged, kNetnsAddress);
  sendFromOtherHost({heartbeatText("hbeat.app", "acme-forged.y", target.port())}, kNetnsBroadcast);
  // A real application of this host still registers and is relayed to.
  UdpPeer app;
  ASSERT_TRUE(announce(app)) << hub.log();
  const std::string msg = trigger("acme-other.x", "after the forgeries");
  ASSERT_TRUE(sender.broadcast(msg));
  auto got = app.receive(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, msg);
  EXPECT_EQ(target.receiveAll(500).size(), 0u) << "the hub relayed to a forged application";
  EXPECT_EQ(occurrences(hub.log(), "registered application"), 1u) << hub.log();
}

TEST_F(ForgedHeartbeatTest, GoodbyesFromAnotherHostRemoveNothing) {
  UdpPeer app;
  ASSERT_TRUE(announce(app));
  sendFromOtherHost({heartbeatText("hbeat.end", sourceOf(app), app.port()),
                     heartbeatText("config.end", sourceOf(app), app.port())},
                    kNetnsAddress);
  app.receiveAll(300);  // the goodbyes themselves are relayed like any message
  const std::string msg = trigger("acme-other.x", "still here");
  ASSERT_TRUE(sender.broadcast(msg));
  auto got = app.receive(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, msg);
  EXPECT_EQ(hub.log().find("removed application"), std::string::npos) << hub.log();
}

TEST_F(HubTest, RelaysEachDatagramUnchangedToEveryApplicationOnce) {
  UdpPeer first, second;
  ASSERT_TRUE(announce(first));
  // The second announcement reaches the first application too.
  ASSERT_TRUE(announce(second));
  auto seen = first.receive(2000);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->data.find("port=" + std::to_string(second.port())), std::string::npos);

  // Irregular but valid text goes out byte for byte as it came in.
  std::string msg =
      "\n\nXPL-CMND\n{\nHop=3\nsource=acme-odd.one\ntarget=acme-thermo.main\nextra=x\n}\n"
      "control.basic\n{\ndevice=lamp\nempty=\ndata!0A1B\n}\ntrailing text ignored";
  ASSERT_TRUE(sender.sendTo(kXplPort, msg, "127.0.0.1"));  // unicast to the hub works too
  for (UdpPeer* app : {&first, &second}) {
    auto got = app->receiveAll(500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, msg);
  }
  EXPECT_EQ(sender.receiveAll(200).size(), 0u) << "an unannounced sender got a copy";
}

TEST_F(HubTest, RepeatedHeartbeatsRefreshWithoutDuplicates) {
  UdpPeer app;
  ASSERT_TRUE(announce(app, "hbeat.app", kNetnsAddress, "5"));
  ASSERT_TRUE(announce(app, "config.app", kNetnsAddress, "1"));
  ASSERT_TRUE(announce(app, "hbeat.app", kNetnsAddress, "5"));
  EXPECT_EQ(app.receiveAll(200).size(), 0u);
  ASSERT_TRUE(sender.broadcast(trigger("acme-other.x", "once")));
  EXPECT_EQ(app.receiveAll(500).size(), 1u);
  EXPECT_NE(hub.log().find("refreshed application"), std::string::npos);
}

TEST_F(HubTest, GoodbyeHeartbeatsRemoveTheApplication) {
  for (const char* goodbye : {"hbeat.end", "config.end"}) {
    SCOPED_TRACE(goodbye);
    UdpPeer leaving, staying;
    ASSERT_TRUE(announce(leaving));
    ASSERT_TRUE(announce(staying));
    leaving.receiveAll(100);
    ASSERT_TRUE(leaving.broadcast(heartbeatText(goodbye, sourceOf(leaving), leaving.port())));
    // The one that stays hears the goodbye; the one that left does not.
    EXPECT_EQ(staying.receiveAll(300).size(), 1u);
    ASSERT_TRUE(sender.broadcast(trigger("acme-other.x", "after")));
    EXPECT_EQ(leaving.receiveAll(400).size(), 0u);
    EXPECT_EQ(staying.receiveAll(400).size(), 1u);
    ASSERT_TRUE(staying.broadcast(heartbeatText(goodbye, sourceOf(staying), staying.port())));
  }
}

TEST_F(HubTest, ServicesSharingOnePortAreKeptApart) {
  UdpPeer app;
  const std::string first = heartbeatText("hbeat.app", "acme-one.a", app.port());
  const std::string second = heartbeatText("config.app", "acme-two.b", app.port());
  for (const auto& beat : {first, second}) {
    ASSERT_TRUE(app.broadcast(beat));
    auto echo = app.receive(2000);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, beat);
  }
  // One copy per application, however many services it presents.
  ASSERT_TRUE(sender.broadcast(trigger("acme-other.x", "one copy")));
  EXPECT_EQ(app.receiveAll(400).size(), 1u);
  // One service leaving keeps the application; the last one takes it along.
  ASSERT_TRUE(app.broadcast(heartbeatText("hbeat.end", "ACME-ONE.A", app.port())));
  EXPECT_EQ(app.receiveAll(300).size(), 1u) << "its goodbye reaches the remaining service";
  ASSERT_TRUE(app.broadcast(heartbeatText("config.end", "acme-two.b", app.port())));
  ASSERT_TRUE(sender.broadcast(trigger("acme-other.x", "gone")));
  EXPECT_EQ(app.receiveAll(400).size(), 0u);
}

TEST_F(HubTest, BadDatagramsAreNotRelayedAndDoNotStopTheHub) {
  UdpPeer app;
  ASSERT_TRUE(announce(app));
  std::string valid = trigger("acme-other.x", "valid");
  std::vector<std::string> garbage = {
      "",
      "hello",
      std::string("xpl-trig\n{\nhop=1\0source=a-b.c\n", 27),
      valid.substr(0, valid.size() / 2),                  // cut short
      "xpl-stat\r\n{\r\nhop=1\r\n}\r\n",                  // carriage returns
      "xpl-trig\n{\nhop=0\nsource=a-b.c\ntarget=*\n}\n",  // bad hop
      "xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nnodot\n{\n}\n",
      std::string(3000, 'x'),
      std::string(200, '\xff'),
      // Heartbeats with unusable values must not confuse the registry.
      heartbeatText("hbeat.app", "acme-bad.1", 0),
      heartbeatText("hbeat.app", "acme-bad.2", 70000),
      heartbeatText("hbeat.app", "acme-bad.3", kXplPort),
      wireText("xpl-stat", "acme-bad.4", "*", "hbeat.app",
               {{"interval", "never"}, {"port", "abc"}, {"remote-ip", "198.18.0.1"}}),
  };
  // A valid message made 2500 bytes long is cut at reading and fails too.
  garbage.push_back(wireText("xpl-trig", "a-b.c", "*", "x.y", {{"pad", std::string(2500, 'p')}}));
  for (const auto& g : garbage) ASSERT_TRUE(sender.broadcast(g));
  auto got = app.receiveAll(600);
  // Only the heartbeats with bad ports parse; they are relayed as messages.
  for (const auto& g : got) EXPECT_NE(g.data.find("hbeat.app"), std::string::npos) << g.data;
  EXPECT_EQ(got.size(), 4u);
  ASSERT_TRUE(sender.broadcast(valid));
  auto after = app.receive(2000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, valid);
}

TEST_F(HubTest, AnApplicationThatDoesNotReadDoesNotHoldUpTheOthers) {
  UdpPeer stuck(0, false, 1);  // smallest receive buffer, never read
  UdpPeer reader;
  ASSERT_TRUE(announce(stuck));
  ASSERT_TRUE(announce(reader));
  reader.receiveAll(100);
  int received = 0;
  for (int i = 0; i < 300; i++) {
    std::string msg = trigger("acme-other.x", std::to_string(i));
    ASSERT_TRUE(sender.broadcast(msg));
    auto got = reader.receive(2000);
    if (got && got->data == msg) received++;
  }
  EXPECT_EQ(received, 300);
}

// With a minute of one second, an interval of 0 allows 1 s of silence and an
// interval of 2 allows 5 s.
class HubTimeoutTest : public HubTest {
 protected:
  std::vector<std::string> hubArgs() override { return {"-minute", "1"}; }
};

TEST_F(HubTimeoutTest, SilentApplicationsAreDroppedAfterTwiceTheirIntervalAndAMinute) {
  UdpPeer shortLived, longLived;
  ASSERT_TRUE(announce(shortLived, "hbeat.app", kNetnsAddress, "0"));
  ASSERT_TRUE(announce(longLived, "hbeat.app", kNetnsAddress, "2"));
  shortLived.receiveAll(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  ASSERT_TRUE(sender.broadcast(trigger("acme-other.x", "late")));
  EXPECT_EQ(shortLived.receiveAll(400).size(), 0u);
  EXPECT_EQ(longLived.receiveAll(400).size(), 1u);
  // A heartbeat brings a dropped application back.
  ASSERT_TRUE(announce(shortLived, "hbeat.app", kNetnsAddress, "0"));
}

class ForgedRefreshTest : public HubTimeoutTest {
 protected:
  ForeignHost other;
};

TEST_F(ForgedRefreshTest, HeartbeatsFromAnotherHostDoNotKeepASilentApplication) {
  ASSERT_TRUE(other.ok()) << "no second network namespace";
  UdpPeer app;
  ASSERT_TRUE(announce(app, "hbeat.app", kNetnsAddress, "0"));  // 1 s of silence allowed
  const std::string refresh =
      heartbeatText("hbeat.app", sourceOf(app), app.port(), kNetnsAddress, "0");
  bool dropped = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!dropped && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(other.sendTo(kNetnsAddress, kXplPort, refresh));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dropped = hub.log().find("dropped silent application") != std::string::npos;
  }
  EXPECT_TRUE(dropped) << hub.log();
  EXPECT_EQ(hub.log().find("refreshed application"), std::string::npos) << hub.log();
}

TEST_F(HubTimeoutTest, SilentApplicationsAreDroppedOnAQuietNetworkToo) {
  UdpPeer app;
  ASSERT_TRUE(announce(app, "hbeat.app", kNetnsAddress, "0"));
  // No traffic at all: the hub's own timer has to notice.
  EXPECT_TRUE(hub.waitForLog("dropped silent application", 5000)) << hub.log();
}

TEST(HubOptionsTest, BadOptionsAndUnusablePortsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c :
       {Case{{"-x"}, "usage: xpl-hub"}, Case{{"-d", "extra"}, "usage: xpl-hub"},
        Case{{"-minute", "0"}, "usage: xpl-hub"}, Case{{"-minute"}, "usage: xpl-hub"},
        Case{{"-d", "-interface", "nosuch0"}, "Unable to start xPL"}}) {
    SCOPED_TRACE(c.args[0]);
    HubProcess hub;
    hub.spawn(c.args);
    EXPECT_EQ(hub.waitExit(5000), 1);
    EXPECT_NE(hub.log().find(c.message), std::string::npos) << hub.log();
  }
  // Port 3865 held by a socket that allows no sharing.
  UdpPeer holder(kXplPort, false);
  ASSERT_TRUE(holder.ok());
  HubProcess hub;
  hub.spawn({"-d"});
  EXPECT_EQ(hub.waitExit(5000), 1);
  EXPECT_NE(hub.log().find("Unable to start xPL"), std::string::npos) << hub.log();
}

TEST_F(HubTest, SecondHubRefusesToStartSoNothingIsRelayedTwice) {
  HubProcess second;
  second.spawn({"-d"});
  EXPECT_EQ(second.waitExit(5000), 1);
  EXPECT_NE(second.log().find("Unable to start xPL: another xpl-hub is running"), std::string::npos)
      << second.log();
  UdpPeer app;
  ASSERT_TRUE(announce(app)) << hub.log();
  EXPECT_FALSE(app.receive(500)) << "a heartbeat came back twice";
}

TEST(HubOptionsTest, InterfaceOptionAndSigintAreHonoured) {
  HubProcess hub;
  ASSERT_TRUE(hub.start({"-interface", "v0", "-xpldebug"})) << hub.log();
  UdpPeer app;
  EXPECT_TRUE(announce(app));
  EXPECT_NE(hub.log().find("xPL_DEBUG: "), std::string::npos);
  EXPECT_EQ(hub.stop(SIGINT), 0);
}

// The children whose parent is this process (it is their subreaper).
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid()) {
      out.push_back(pid);
    }
  }
  if (proc != nullptr) closedir(proc);
  return out;
}

TEST(HubOptionsTest, WithoutForegroundOptionTheHubBecomesADaemon) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  HubProcess starter;
  starter.spawn({});
  ASSERT_EQ(starter.waitExit(5000), 0) << starter.log();
  std::vector<pid_t> daemons;
  for (int i = 0; i < 100 && daemons.empty(); i++) {
    daemons = childrenOfThisProcess();
    if (daemons.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(daemons.size(), 1u);
  pid_t daemonPID = daemons[0];
  struct Reaper {  // never leave the daemon behind, whatever fails below
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{daemonPID};
  // The daemon relays once it holds the port.
  UdpPeer app;
  bool relayed = false;
  for (int i = 0; i < 20 && !relayed; i++) relayed = announce(app);
  EXPECT_TRUE(relayed);
  EXPECT_EQ(starter.log(), "") << "a daemon writes no traces";
  kill(daemonPID, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(daemonPID, &status, 0), daemonPID);
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
