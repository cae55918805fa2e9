// Confirmed hvac.basic commands, with the stations linked in: commands are
// handed to the hvac.basic handler as the library would, their lines are
// written by calling the write timer as the event loop would (a socket pair
// plays the link, the gateway's clock is moved a second a tick), replies are
// decoded with parse(), and the 10 seconds are moved on the same clock. The
// hvac.confirm answers are heard on the xPL port of the test's namespace;
// commands the gateway refuses are answered "rejected" when they asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stations_fixture.h"
#include "stderr_capture.h"

namespace {

using Messages = std::vector<WireMessage>;

constexpr const char* kRequester = "acme-ctl.one";

WirePairs setpoint(const std::string& zone, const std::string& which, const std::string& name,
                   const std::string& value, WirePairs more = {{"confirm", "yes"}}) {
  WirePairs body = {{"command", "setpoint"}, {"zone", zone}, {"setpoint", which}, {name, value}};
  body.insert(body.end(), more.begin(), more.end());
  return body;
}

WirePairs heat(int degrees, WirePairs more = {{"confirm", "yes"}}) {
  return setpoint("1", "heat", "temperature", std::to_string(degrees), more);
}

// The command's items as the answer repeats them, with the result.
WirePairs answered(WirePairs body, const std::string& result) {
  WirePairs out;
  for (const auto& item : body) {
    if (item.first != "confirm") out.push_back(item);
  }
  out.emplace_back("result", result);
  return out;
}

class Confirm : public stations::StationsTest {
 protected:
  void SetUp() override {
    StationsTest::SetUp();
    health = gatewayhealth_t{};
    devtype& one = knownZone(1, TYPE_TEMP);
    one.heatsp = 68;
    one.coolsp = 76;
    one.mode = MODE_HEAT;
    one.fan = FAN_AUTO;
    devtype& two = knownZone(2, TYPE_HUMID);
    two.humsp = 35;
    two.dehumsp = 55;
    timers_ = timeoutHandlerCount();
  }

  // Every watch is ended, whatever state a test left it in: lines still
  // queued fail, written ones are sent again and then fail.
  void TearDown() override {
    for (int round = 0; round < 2; round++) {
      aaflushwriteq();
      gw_advance_clock(11);
      confirmHandler(0, nullptr);
    }
    aaflushwriteq();
    EXPECT_EQ(timeoutHandlerCount(), timers_) << "a watch was left running";
    StationsTest::TearDown();
  }

  static void command(const WirePairs& body) {
    std::string text = wireText("xpl-cmnd", kRequester, stations::kSource, "hvac.basic", body);
    xPL_MessagePtr message = parseMessage(text.data());
    ASSERT_NE(message, nullptr);
    hvacbasicHandler(aaService, message, nullptr);
    xPL_releaseMessage(message);
  }

  // One write tick a second after the one before; the bytes it wrote.
  std::string tick() {
    gw_advance_clock(1);
    aadowrite(1, nullptr);
    return linkWritten();
  }

  // The confirmations' timer after that many more seconds.
  static void later(int seconds) {
    gw_advance_clock(seconds);
    confirmHandler(1, nullptr);
  }

  // The hvac.confirm answers broadcast while `action` ran.
  Messages confirms(const std::function<void()>& action) {
    Messages out;
    for (const auto& text : broadcastsOf(action)) {
      WireMessage m = readWire(text);
      if (m.schema == "hvac.confirm") out.push_back(m);
    }
    return out;
  }

  static std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (int i = 0; i < writeqLength(); i++) out.push_back(writeqLine(i));
    return out;
  }

  // The answer is an xpl-stat for the requester alone, with these items.
  static void expectAnswer(const Messages& heard, const WirePairs& body) {
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].type, "xpl-stat");
    EXPECT_EQ(heard[0].source(), stations::kSource);
    EXPECT_EQ(heard[0].target(), kRequester);
    EXPECT_EQ(heard[0].body, body);
  }

  int timers_ = 0;
};

// ---- A command the thermostat takes ------------------------------------------

struct Taken {
  WirePairs body;
  std::string line;   // as written, without the leading carriage return
  std::string reply;  // the thermostat's answer
};

void PrintTo(const Taken& c, std::ostream* os) {
  *os << c.line.substr(0, c.line.size() - 1);
}

class Takes : public Confirm, public ::testing::WithParamInterface<Taken> {};

const Taken kTaken[] = {
    {{{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cool"}, {"confirm", "yes"}},
     "SN1 MODE=cool\r",
     "SN1 M=COOL"},
    {{{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "Auto"}, {"confirm", "YES"}},
     "SN1 MODE=auto\r",
     "SN1 M=AUTO"},
    {{{"command", "hvac-mode"}, {"zone", "2"}, {"mode", "dehum"}, {"confirm", "Yes"}},
     "SN2 MODE=dehum\r",
     "SN2 M=DEHUM"},
    {{{"command", "fan-mode"}, {"zone", "1"}, {"mode", "ON"}, {"confirm", "yes"}},
     "SN1 FAN=on\r",
     "SN1 F=ON"},
    {heat(71), "SN1 SH=71\r", "SN1 SH=71"},
    {heat(-3), "SN1 SH=-3\r", "SN1 SH=-3"},
    // The value as the command wrote it goes back in the answer.
    {setpoint("1", "Cool", "temperature", "+80"), "SN1 SC=80\r", "SN1 SC=80"},
    {setpoint("2", "humid", "humidity", "40"), "SN2 SHUM=40\r", "SN2 SHUM=40"},
    {setpoint("2", "dehum", "humidity", "60"), "SN2 SDEH=60\r", "SN2 SDEH=60"},
    // Items it does not know are the command's all the same; "confirm" may
    // stand anywhere.
    {{{"confirm", "yes"},
      {"command", "setpoint"},
      {"zone", "1"},
      {"note", "from the kitchen"},
      {"setpoint", "heat"},
      {"temperature", "70"}},
     "SN1 SH=70\r",
     "SN1 SH=70"},
};

TEST_P(Takes, IsConfirmedByTheReplyThatShowsTheValueAndNeverSentAgain) {
  const Taken& c = GetParam();
  EXPECT_TRUE(confirms([&] { command(c.body); }).empty());
  EXPECT_EQ(queued(), std::vector<std::string>{c.line});
  EXPECT_TRUE(confirms([&] { EXPECT_EQ(tick(), "\r" + c.line); }).empty());
  expectAnswer(confirms([&] { reply(c.reply); }), answered(c.body, "confirmed"));
  EXPECT_EQ(timeoutHandlerCount(), timers_);
  EXPECT_TRUE(confirms([&] { later(30); }).empty());
  EXPECT_EQ(writeqLength(), 0);
  EXPECT_EQ(health.confirmsFailed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, Takes, ::testing::ValuesIn(kTaken));

TEST_F(Confirm, RepliesOfOtherItemsOrOtherZonesConfirmNothing) {
  command(heat(71));
  tick();
  for (const char* line : {"SN1 SC=71", "SN1 T=71", "SN2 SH=71", "SN1 SH=70", "SN1 M=HEAT"}) {
    EXPECT_TRUE(confirms([&] { reply(line); }).empty()) << line;
  }
  expectAnswer(confirms([] { reply("sn1 sh=71"); }), answered(heat(71), "confirmed"));
}

// ---- A command that does not take ------------------------------------------------

TEST_F(Confirm, UnansweredLineIsSentOnceMoreAfterTenSecondsThenFailsOnce) {
  command(heat(71));
  ASSERT_EQ(tick(), "\rSN1 SH=71\r");
  reply("SN1 SH=68");  // an answer, but not the value
  EXPECT_TRUE(confirms([] { later(9); }).empty());
  EXPECT_EQ(writeqLength(), 0);
  EXPECT_TRUE(confirms([] { later(1); }).empty());
  EXPECT_EQ(queued(), std::vector<std::string>{"SN1 SH=71\r"});
  EXPECT_EQ(tick(), "\rSN1 SH=71\r");
  // The ten seconds count from the second line's write.
  EXPECT_TRUE(confirms([] { later(9); }).empty());
  StderrCapture trace;
  debug = 1;
  expectAnswer(confirms([] { later(1); }), answered(heat(71), "failed"));
  debug = 0;
  EXPECT_EQ(trace.text(), "confirm: failed, zone 1: SN1 SH=71\n");
  EXPECT_EQ(health.confirmsFailed, 1u);
  EXPECT_EQ(timeoutHandlerCount(), timers_);
  EXPECT_TRUE(confirms([&] {
                later(60);
                reply("SN1 SH=71");
              }).empty());
  EXPECT_EQ(writeqLength(), 0);
  EXPECT_EQ(linkWritten(), "");
}

TEST_F(Confirm, TheSecondLineMayStillTake) {
  command(heat(72));
  tick();
  later(10);
  tick();
  expectAnswer(confirms([] { reply("SN1 SH=72"); }), answered(heat(72), "confirmed"));
  EXPECT_EQ(health.confirmsFailed, 0u);
}

// A late answer to the first line, heard while the second waits in the
// queue, is seen when the second line is written.
TEST_F(Confirm, ALateAnswerCountsWhenTheSecondLineGoesOut) {
  command(heat(72));
  tick();
  later(10);
  EXPECT_TRUE(confirms([] { reply("SN1 SH=72"); }).empty());
  expectAnswer(confirms([&] { EXPECT_EQ(tick(), "\rSN1 SH=72\r"); }),
               answered(heat(72), "confirmed"));
}

// ---- Already shown, replaced, flushed ----------------------------------------------

TEST_F(Confirm, ValueTheZoneShowsWhenTheLineIsWrittenIsConfirmedAtOnce) {
  EXPECT_TRUE(confirms([] { command(heat(68)); }).empty());
  expectAnswer(confirms([&] { EXPECT_EQ(tick(), "\rSN1 SH=68\r"); }),
               answered(heat(68), "confirmed"));
  EXPECT_EQ(timeoutHandlerCount(), timers_);
  // The thermostat's own answer then changes nothing.
  EXPECT_TRUE(confirms([] { reply("SN1 SH=68"); }).empty());
}

// Before the line is written nothing is confirmed: a notice that shows the
// value while the line waits is looked at when it goes out.
TEST_F(Confirm, NothingIsConfirmedBeforeTheLineIsWritten) {
  command(heat(74));
  EXPECT_TRUE(confirms([] { reply("SN1 SH=74"); }).empty());
  expectAnswer(confirms([this] { tick(); }), answered(heat(74), "confirmed"));
}

TEST_F(Confirm, LaterCommandForTheSameZoneAndItemReplacesTheWatchedOne) {
  command(heat(72));
  // The zone shows 70 already: the second command is confirmed when its
  // own line is written, not when the first one's is.
  devices[0].heatsp = 70;
  expectAnswer(confirms([] { command(heat(70)); }), answered(heat(72), "replaced"));
  EXPECT_EQ(queued(), (std::vector<std::string>{"SN1 SH=72\r", "SN1 SH=70\r"}));
  EXPECT_TRUE(confirms([&] { EXPECT_EQ(tick(), "\rSN1 SH=72\r"); }).empty());
  EXPECT_TRUE(confirms([] { reply("SN1 SH=72"); }).empty());
  EXPECT_TRUE(confirms([] { reply("SN1 SH=70"); }).empty());
  expectAnswer(confirms([&] { EXPECT_EQ(tick(), "\rSN1 SH=70\r"); }),
               answered(heat(70), "confirmed"));
  EXPECT_EQ(health.confirmsFailed, 0u);
}

TEST_F(Confirm, ACommandWithoutConfirmReplacesTooAndIsNeverAnswered) {
  command(heat(72));
  tick();
  expectAnswer(confirms([] { command(heat(73, {})); }), answered(heat(72), "replaced"));
  EXPECT_EQ(timeoutHandlerCount(), timers_ + 1);  // the write timer only
  EXPECT_TRUE(confirms([&] {
                EXPECT_EQ(tick(), "\rSN1 SH=73\r");
                reply("SN1 SH=73");
                later(30);
              }).empty());
  EXPECT_EQ(writeqLength(), 0);
  EXPECT_EQ(timeoutHandlerCount(), timers_);
}

TEST_F(Confirm, OtherItemsAndOtherZonesAreWatchedSideBySide) {
  const WirePairs cool = setpoint("1", "cool", "temperature", "78");
  const WirePairs mode = {
      {"command", "hvac-mode"}, {"zone", "1"}, {"mode", "off"}, {"confirm", "yes"}};
  const WirePairs humid = setpoint("2", "humid", "humidity", "41");
  EXPECT_TRUE(confirms([&] {
                command(heat(71));
                command(cool);
                command(mode);
                command(humid);
              }).empty());
  for (int i = 0; i < 4; i++) tick();
  expectAnswer(confirms([] { reply("SN2 SHUM=41"); }), answered(humid, "confirmed"));
  expectAnswer(confirms([] { reply("SN1 M=OFF"); }), answered(mode, "confirmed"));
  expectAnswer(confirms([] { reply("SN1 SC=78"); }), answered(cool, "confirmed"));
  expectAnswer(confirms([] { reply("SN1 SH=71"); }), answered(heat(71), "confirmed"));
}

TEST_F(Confirm, LineStillQueuedWhenTheQueueIsFlushedFailsAtOnce) {
  command(heat(71));
  expectAnswer(confirms([] { aaflushwriteq(); }), answered(heat(71), "failed"));
  EXPECT_EQ(health.confirmsFailed, 1u);
  EXPECT_EQ(timeoutHandlerCount(), timers_);
}

TEST_F(Confirm, WrittenLineIsNotFailedByAFlushAndMayStillTake) {
  command(heat(71));
  tick();
  EXPECT_TRUE(confirms([] { aaflushwriteq(); }).empty());
  expectAnswer(confirms([] { reply("SN1 SH=71"); }), answered(heat(71), "confirmed"));
}

// Replaced commands leave their lines queued; a flush among hundreds of
// them still reaches the commands being watched.
TEST_F(Confirm, FlushAnswersTheWatchedCommandsBehindManyReplacedOnes) {
  for (int degrees = 0; degrees < 400; degrees++) command(heat(degrees));
  const WirePairs humid = setpoint("2", "humid", "humidity", "41");
  command(humid);
  ASSERT_EQ(writeqLength(), 401);
  sniffer.receiveQueued();
  Messages heard = confirms([] { aaflushwriteq(); });
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].body, answered(heat(399), "failed"));
  EXPECT_EQ(heard[1].body, answered(humid, "failed"));
  EXPECT_EQ(health.confirmsFailed, 2u);
  EXPECT_EQ(timeoutHandlerCount(), timers_);
}

// ---- Commands that are not watched -----------------------------------------------

const std::vector<WirePairs> kUnwatched = {
    heat(71, {}),
    heat(71, {{"confirm", "no"}}),
    heat(71, {{"confirm", ""}}),
    heat(71, {{"confirm", "true"}}),
    heat(71, {{"confirm", "yes please"}}),
    {{"command", "reset-runtime"}, {"zone", "1"}, {"state", "heat"}, {"confirm", "yes"}},
    // Refused without asking: neither queued nor answered.
    setpoint("3", "heat", "temperature", "71", {}),
    setpoint("1", "warm", "temperature", "71", {{"confirm", "no"}}),
    {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cooling"}},
};

TEST_F(Confirm, CommandsWithoutConfirmYesGetTheirOneLineAndNoAnswer) {
  for (const WirePairs& body : kUnwatched) {
    SCOPED_TRACE(body[0].second + " " + body.back().first + "=" + body.back().second);
    const bool sends =
        body[0].second == "setpoint" && body[1].second == "1" && body[2].second == "heat";
    EXPECT_TRUE(confirms([&] {
                  command(body);
                  EXPECT_EQ(tick(), sends ? "\rSN1 SH=71\r" : "");
                  reply("SN1 SH=70");
                  later(11);
                  EXPECT_EQ(tick(), "");
                  later(11);
                }).empty());
    EXPECT_EQ(writeqLength(), 0);
    EXPECT_EQ(timeoutHandlerCount(), timers_);
  }
  EXPECT_EQ(health.confirmsFailed, 0u);
}

// ---- Commands the gateway refuses ------------------------------------------------

// Each asked for confirmation; each is answered "rejected" at once with its
// own items, queues nothing and leaves no watch behind.
const std::vector<WirePairs> kRefused = {
    setpoint("3", "heat", "temperature", "71"),  // no thermostat there
    setpoint("4", "heat", "temperature", "71"),  // present but offline
    setpoint("5", "heat", "temperature", "71"),  // still being set up
    setpoint("0", "heat", "temperature", "71"),
    setpoint("65", "heat", "temperature", "71"),
    setpoint("1x", "heat", "temperature", "71"),
    setpoint("1", "warm", "temperature", "71"),
    setpoint("1", "unknown", "temperature", "71"),
    setpoint("1", "heat", "humidity", "71"),  // the value under the wrong name
    setpoint("1", "heat", "temperature", "71F"),
    {{"command", "setpoint"}, {"zone", "1"}, {"confirm", "yes"}},
    {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cooling"}, {"confirm", "yes"}},
    {{"command", "hvac-mode"}, {"zone", "1"}, {"confirm", "Yes"}},
    {{"command", "fan-mode"}, {"zone", "1"}, {"mode", "heat"}, {"confirm", "yes"}},
    {{"command", "reset-runtime"}, {"zone", "1"}, {"state", "fan"}, {"confirm", "yes"}},
    {{"command", "reset-fantime"}, {"zone", "1"}, {"confirm", "yes"}},
    {{"command", "open-window"}, {"zone", "1"}, {"confirm", "yes"}},
    {{"zone", "1"}, {"mode", "cool"}, {"confirm", "yes"}},
    {{"command", "hvac-mode"}, {"mode", "cool"}, {"confirm", "yes"}},
};

TEST_F(Confirm, RefusedCommandsThatAskAreAnsweredRejectedAtOnce) {
  devtype& offline = knownZone(4);
  offline.online = 0;
  devtype& settingUp = knownZone(5);
  settingUp.inited = IN_RESET;
  for (const WirePairs& body : kRefused) {
    SCOPED_TRACE(::testing::PrintToString(body));
    expectAnswer(confirms([&] { command(body); }), answered(body, "rejected"));
    EXPECT_EQ(writeqLength(), 0);
    EXPECT_EQ(timeoutHandlerCount(), timers_);
  }
  EXPECT_EQ(health.commandsRejected, kRefused.size());
  EXPECT_EQ(health.commandsHandled, 0u);
  EXPECT_EQ(health.confirmsFailed, 0u);
}

// A command the gateway refuses does not end the watch of one it took.
TEST_F(Confirm, RejectedCommandReplacesNothing) {
  command(heat(71));
  const WirePairs badValue = setpoint("1", "heat", "temperature", "71F");
  const WirePairs wrongName = setpoint("1", "heat", "humidity", "71");
  Messages heard = confirms([&] {
    command(badValue);
    command(wrongName);
  });
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].body, answered(badValue, "rejected"));
  EXPECT_EQ(heard[1].body, answered(wrongName, "rejected"));
  tick();
  expectAnswer(confirms([] { reply("SN1 SH=71"); }), answered(heat(71), "confirmed"));
}

}  // namespace
