// SIGTERM at any moment after the service is enabled, on the real daemon:
// before any configuration, as one arrives, in each part of the load, at
// its end, early and late in a TCP retry's wait, while a display sequence
// runs and while a discovery answer is being held back. Every time the
// daemon says goodbye once and ends with status 0, soon. And from its very
// first try at a saved link that cannot open: status 0, a goodbye only if
// it had said hello.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "gateway_harness.h"
#include "house_steps.h"
#include "robust_support.h"

namespace {

using gwtest::House;

// Brings the house to the moment of the signal; false (with a reason in
// the house's problem or the log) when it could not.
using Reach = std::function<bool(House&)>;

bool configured(House& house) {
  return house.configure();
}

bool firstLine(House& house, const std::string& text) {
  return house.configure() && robust::simRecordTime(house.simLogPath(), text, 60000) >= 0;
}

// Configured and loading, then the serial server turns connections away
// and drops the link: the daemon is in its retry loop; `afterMs` past its
// first refusal.
bool retrying(House& house, int afterMs) {
  if (!firstLine(house, " SN CR=NORMAL")) return false;
  const size_t mark = house.gateway.log().size();
  if (house.sim->control("refuse 60").back() != "ok" || house.sim->control("drop").back() != "ok") {
    return false;
  }
  // (A link that ends so soon after opening is tried again 5 seconds on.)
  if (!house.gateway.waitForLog("Connection refused; trying again every 5 s\n", 8000, mark)) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
  return true;
}

bool displaying(House& house) {
  if (!house.configure() || !house.waitLoaded() || !steps::settle(house)) return false;
  house.controller.command(
      house.identity, "osd.basic",
      {{"command", "write"}, {"zone", "1"}, {"text", "Leaving"}, {"delay", "30"}});
  return robust::simRecordTime(house.simLogPath(), " SN1 MSG=Leaving", 10000) >= 0;
}

bool discovering(House& house) {
  if (!house.configure()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  house.controller.send("xpl-cmnd", "*", "hbeat.request", {{"command", "request"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

struct Moment {
  const char* name;
  Reach reach;
  const char* goodbye;  // "hbeat.end", "config.end", or "" for either
  int withinMs;         // the daemon ends this soon after the signal
};

void PrintTo(const Moment& c, std::ostream* out) {
  *out << c.name;
}

const std::vector<Moment> kMoments = {
    {"Unconfigured", [](House&) { return true; }, "config.end", 1500},
    {"AsAConfigurationArrives", configured, "", 1500},
    {"FiftyMillisecondsAfterAConfiguration",
     [](House& h) {
       if (!h.configure()) return false;
       std::this_thread::sleep_for(std::chrono::milliseconds(50));
       return true;
     },
     "", 1500},
    {"DuringTheSetUpLines",
     [](House& h) {
       if (!firstLine(h, " SN CR=NORMAL")) return false;
       std::this_thread::sleep_for(std::chrono::milliseconds(3000));
       return true;
     },
     "hbeat.end", 1500},
    {"DuringTheReadings", [](House& h) { return firstLine(h, " SN1 T?"); }, "hbeat.end", 1500},
    {"AtTheEndOfTheLoad", [](House& h) { return h.configure() && h.waitLoaded(); }, "hbeat.end",
     1500},
    {"JustAfterARefusedConnection", [](House& h) { return retrying(h, 100); }, "hbeat.end", 1500},
    {"JustBeforeTheNextTry", [](House& h) { return retrying(h, 4800); }, "hbeat.end", 1500},
    {"DuringADisplaySequence", displaying, "hbeat.end", 1500},
    {"WhileADiscoveryAnswerWaits", discovering, "hbeat.end", 4000},
};

class SigtermAt : public ::testing::TestWithParam<Moment> {};

TEST_P(SigtermAt, TheDaemonSaysGoodbyeOnceAndEndsWithStatusZero) {
  const Moment& moment = GetParam();
  House house({"-t", "1 temperature=71"});
  ASSERT_TRUE(house.start()) << house.problem();
  ASSERT_TRUE(moment.reach(house)) << house.problem() << "\n" << house.gateway.log();
  const size_t mark = house.controller.mark();
  const int64_t signalledAt = robust::monotonicMs();
  EXPECT_EQ(house.gateway.stop(SIGTERM, 8000), 0) << house.gateway.log();
  const int64_t tookMs = robust::monotonicMs() - signalledAt;
  EXPECT_LT(tookMs, moment.withinMs);
  house.controller.listen(500);
  const auto goodbyes = house.controller.matching(
      [](const WireMessage& m) {
        return (m.schema == "hbeat.end" || m.schema == "config.end") &&
               m.source().rfind("vellomo-calidrom.", 0) == 0;
      },
      mark);
  ASSERT_EQ(goodbyes.size(), 1u) << house.gateway.log();
  if (*moment.goodbye != '\0') {
    EXPECT_EQ(goodbyes[0].schema, moment.goodbye);
  }
  robust::figure(std::string("sigterm ") + moment.name +
                 ": ended-after-ms=" + std::to_string(tookMs));
}

INSTANTIATE_TEST_SUITE_P(Moments, SigtermAt, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                           return std::string(info.param.name);
                         });

// ---- A saved link that cannot open ----------------------------------------------

// A TCP port of 127.0.0.1 that nobody listens on.
std::string closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

struct SavedLink {
  const char* name;
  std::string link;   // the link's lines of the saved file
  const char* trace;  // the first failure, said before the signal
  int laterMs;        // then this long into the retries
};

void PrintTo(const SavedLink& c, std::ostream* out) {
  *out << c.name;
}

std::string savedFile(const std::string& link) {
  return "[vellomo-calidrom]\n"
         "reconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n"
         "reconf=type\noption=device\noption=net-address\noption=net-port\noption=rrd\n"
         "option=rrddir\n"
         "newconf=saved\ninterval=5\nfilter=\ngroup=\n" +
         link + "rrd=false\nrrddir=/nonexistent\n";
}

class SigtermWithASavedLink : public ::testing::TestWithParam<SavedLink> {};

TEST_P(SigtermWithASavedLink, EndsWithStatusZeroFromTheFirstTryOn) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  gwtest::Controller controller;
  ASSERT_TRUE(controller.ready());
  gwtest::GatewayDaemon daemon;
  std::ofstream(daemon.workDir() + "/razizeded-ive.xml") << savedFile(GetParam().link);
  daemon.start();
  ASSERT_TRUE(daemon.waitForLog(GetParam().trace, 10000)) << daemon.log();
  if (GetParam().laterMs > 0) controller.listen(GetParam().laterMs);
  EXPECT_EQ(daemon.stop(SIGTERM, 5000), 0) << daemon.log();
  controller.listen(500);
  auto said = [&](const char* a, const char* b) {
    return controller
        .matching([&](const WireMessage& m) {
          return (m.schema == a || m.schema == b) && m.source() == "vellomo-calidrom.saved";
        })
        .size();
  };
  EXPECT_EQ(said("hbeat.end", "config.end"), said("hbeat.app", "config.app") > 0 ? 1u : 0u);
  EXPECT_EQ(daemon.log().find("trying again"), daemon.log().rfind("trying again"))
      << "the same failure said once: " << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(
    Links, SigtermWithASavedLink,
    ::testing::Values(
        SavedLink{"MissingDeviceAtOnce", "type=device\ndevice=/nonexistent/ttyUSB0\n",
                  "link: /nonexistent/ttyUSB0: No such file or directory; trying again", 0},
        SavedLink{"MissingDeviceInTheRetries", "type=device\ndevice=/nonexistent/ttyUSB0\n",
                  "link: /nonexistent/ttyUSB0: No such file or directory; trying again", 7000},
        SavedLink{"RefusedAtOnce",
                  "type=net-address\nnet-address=127.0.0.1\nnet-port=" + closedPort() + "\n",
                  "Connection refused; trying again every 5 s\n", 0},
        SavedLink{"RefusedInTheRetries",
                  "type=net-address\nnet-address=127.0.0.1\nnet-port=" + closedPort() + "\n",
                  "Connection refused; trying again every 5 s\n", 7000}),
    [](const ::testing::TestParamInfo<SavedLink>& info) { return std::string(info.param.name); });

}  // namespace
