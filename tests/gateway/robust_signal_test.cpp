// SIGTERM at any moment after the service is enabled, on the real daemon:
// before any configuration, as one arrives, in each part of the load, at
// its end, early and late in a TCP retry's wait, while a display sequence
// runs and while a discovery answer is being held back. Every time the
// daemon says goodbye once and ends with status 0, soon.
#include <gtest/gtest.h>

#include <csignal>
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
  if (!house.gateway.waitForLog("127.0.0.1: Connection refused\n", 5000, mark)) return false;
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
    {"JustAfterARefusedConnection", [](House& h) { return retrying(h, 100); }, "hbeat.end", 5500},
    {"JustBeforeTheNextTry", [](House& h) { return retrying(h, 4800); }, "hbeat.end", 5500},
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

}  // namespace
