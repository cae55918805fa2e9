// The gateway's command, query and display handlers called directly with
// messages made here: the lines they put on the write queue, the counters
// they clear, the answers and confirmations they broadcast (heard by a
// sniffer on the xPL port of the test's namespace), and the display's
// default delay run out on the event loop's clock instead of waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "xPL-internal.h"
#include "xpl_pump.h"

namespace {

using Lines = std::vector<std::string>;

// A command from acme-ctl.one to the gateway, through the library's parser.
xPL_MessagePtr received(const std::string& schema, const WirePairs& body) {
  // Each call builds one message from a fixed sender and target, so tests vary only schema and
  // body. The caller owns the result and has to release it, as call() and answerTo() do once the
  // handler has returned.
  std::string text = wireText("xpl-cmnd", "acme-ctl.one", "vellomo-calidrom.unit", schema, body);
  return parseMessage(text.data());
}

// Copies the write queue without draining it, so lines pile up across handler calls until
// aaflushwriteq() runs. Each line keeps its closing carriage return, which is why the expected
// strings end in \r.
Lines queued() {
  Lines out;
  for (int i = 0; i < writeqLength(); i++) out.push_back(writeqLine(i));
  return out;
}

// Fixture for handlers that work on global state: the devices table, the write queue, the display
// queue and aaService. The xPL service lives for the whole suite, while SetUp rebuilds the zone
// table and empties the write queue for each test, so no test depends on what an earlier one left
// behind.
class Handlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    aaService = xPL_createService("vellomo", "calidrom", "unit");
  }
  // Undoes the set-up in reverse order: the service is released while the library is still
  // initialized.
  static void TearDownTestSuite() {
    xPL_releaseService(aaService);
    aaService = nullptr;
    xPL_shutdown();
  }
  void SetUp() override {
    ASSERT_TRUE(sniffer.ok());
    aaflushwriteq();
    // Zeroing leaves all zones absent. The loop below then marks them as initialized, so zone 3 is
    // refused for its absence alone and not for an unfinished set-up.
    memset(static_cast<void*>(devices), 0, sizeof devices);
    for (devtype& zone : devices) zone.inited = IN_INIT;  // as after a load
    // Three zones accept commands: the first, a humidity type, and 64, the last valid number.
    // Zones 4 to 7 each miss part of what usable() sets: 4 and 7 have the wrong inited state, 5 is
    // not online, and 6 fails on both counts.
    usable(1, TYPE_TEMP);
    usable(2, TYPE_HUMID);
    usable(64, TYPE_TEMP);
    devices[3].present = 1;  // zone 4: being set up again
    devices[3].online = 1;
    devices[3].inited = IN_RESET;
    devices[4].present = 1;  // zone 5: offline
    devices[4].inited = IN_INIT;
    devices[5].present = 1;  // zone 6: silent, waiting for its next reply
    devices[5].inited = IN_UNINIT;
    devices[6].present = 1;  // zone 7: the load has not ended
    devices[6].online = 1;
    devices[6].inited = IN_STARTUP;
  }
  // Calls the display's timer handler by hand until no text is left, so no text or pending delay
  // reaches the next test. Each call ends the text being shown, which is what lets the loop
  // finish.
  void TearDown() override {
    while (displayQueueLength() > 0) displayHandler(0, nullptr);
    // Has to come after the loop, because ending texts queues lines of its own, such as MENU=OFF.
    aaflushwriteq();
  }

  // Takes the zone number as used on the wire, counted from 1, while the table counts from 0: zone
  // 64 is devices[63].
  static void usable(int zone, type_t type) {
    devtype& z = devices[zone - 1];
    z.present = 1;
    z.online = 1;
    z.inited = IN_INIT;
    z.type = type;
  }

  // Runs a handler as the library would, with a parsed message that is released straight
  // afterwards. A text still waiting in the display queue therefore has to outlive its message. A
  // failed assertion here leaves only this function, and the calling test carries on.
  static void call(void (*handler)(xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr),
                   const std::string& schema, const WirePairs& body) {
    xPL_MessagePtr message = received(schema, body);
    ASSERT_NE(message, nullptr);
    handler(aaService, message, nullptr);
    xPL_releaseMessage(message);
  }

  // Made anew for each test. Successive heard() calls are expected to return only what arrived
  // since the previous one, which the tests with loops rely on.
  Sniffer sniffer;
};

// ---- hvac.basic ---------------------------------------------------------------

struct BasicCase {
  WirePairs body;
  std::string line;  // queued, or empty for nothing
};

// Item names and keywords match in any case and come out in the bus's own spelling; of two mode
// items the first counts. The setpoint keyword decides which value is read: heat and cool need
// temperature, humid and dehum need humidity. Numbers are rewritten, so "+55" becomes 55 and an
// empty value 0, but trailing characters as in "68F" or "6.5" reject the command. The zone's type
// is not checked: zone 1 takes a humid set point.
const std::vector<BasicCase> kBasic = {
    {{{"command", "hvac-mode"}, {"zone", "3"}, {"mode", "HEAT"}}, ""},  // zone 3 is absent
    {{{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "HEAT"}}, "SN1 MODE=heat\r"},
    {{{"command", "HVAC-MODE"}, {"zone", "2"}, {"mode", "Cool"}}, "SN2 MODE=cool\r"},
    {{{"command", "hvac-mode"}, {"zone", "64"}, {"mode", "off"}}, "SN64 MODE=off\r"},
    {{{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "unknown"}}, "SN1 MODE=unknown\r"},
    {{{"Command", "hvac-mode"}, {"ZONE", "1"}, {"Mode", "dehum"}}, "SN1 MODE=dehum\r"},
    {{{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cool"}, {"mode", "heat"}},
     "SN1 MODE=cool\r"},
    {{{"command", "fan-mode"}, {"zone", "1"}, {"mode", "ON"}}, "SN1 FAN=on\r"},
    {{{"command", "fan-mode"}, {"zone", "1"}, {"mode", "Unknown"}}, "SN1 FAN=unknown\r"},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "68"}},
     "SN1 SH=68\r"},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "Cool"}, {"temperature", "-12"}},
     "SN1 SC=-12\r"},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "cool"}, {"temperature", ""}},
     "SN1 SC=0\r"},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "humid"}, {"humidity", "45"}},
     "SN1 SHUM=45\r"},
    {{{"command", "setpoint"}, {"zone", "2"}, {"setpoint", "DEHUM"}, {"humidity", "+55"}},
     "SN2 SDEH=55\r"},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "2147483647"}},
     "SN1 SH=2147483647\r"},
    // Rejected: nothing queued.
    {{{"command", "hvac-mode"}, {"zone", "0"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "65"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "3x"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "-1"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "99999999999"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"mode", "heat"}}, ""},
    {{{"zone", "1"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "4"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "5"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "6"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "7"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mod"}, {"zone", "1"}, {"mode", "heat"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "warm"}}, ""},
    {{{"command", "hvac-mode"}, {"zone", "1"}}, ""},
    {{{"command", "fan-mode"}, {"zone", "1"}, {"mode", "heat"}}, ""},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "unknown"}, {"temperature", "68"}}, ""},
    {{{"command", "setpoint"}, {"zone", "1"}, {"temperature", "68"}}, ""},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"humidity", "68"}}, ""},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "humid"}, {"temperature", "45"}}, ""},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "68F"}}, ""},
    {{{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "6.5"}}, ""},
    {{{"command", "reset-runtime"}, {"zone", "1"}, {"state", "heat"}}, ""},  // no line for resets
};

TEST_F(Handlers, HvacBasicQueuesOneExactLineOrNothing) {
  for (const BasicCase& c : kBasic) {
    // Prints the body in wire form on failure, so the row can be found. The addresses in it serve
    // the trace only; the message handled comes from received().
    SCOPED_TRACE(wireText("xpl-cmnd", "a-b.c", "*", "hvac.basic", c.body));
    aaflushwriteq();
    call(hvacbasicHandler, "hvac.basic", c.body);
    // An empty expected line means an empty queue, not a queue holding one empty line.
    EXPECT_EQ(queued(), c.line.empty() ? Lines{} : Lines{c.line});
  }
  // Nothing was collected during the loop, so this single wait covers all the rows.
  EXPECT_TRUE(sniffer.heard(200).empty());  // no answer to any of them
}

struct ResetCase {
  std::string command, zone, state;
  std::vector<unsigned int> modes, fans;  // the counters afterwards
};

// A reset changes the gateway's own counters and puts nothing on the bus. The counters sit in the
// order idle, cool, heat, humid, dehum for modes and off, on for fans, so "heat" clears index 2:
// 10, 20, 0, 40, 50.
TEST_F(Handlers, ResetsClearTheNamedCounterOfAUsableZoneOnly) {
  // All values differ and none is zero, so clearing the wrong counter, or a second one, shows up
  // in the comparison.
  const std::vector<unsigned int> kModes = {10, 20, 30, 40, 50}, kFans = {60, 70};
  const std::vector<ResetCase> kCases = {
      {"reset-runtime", "1", "IDLE", {0, 20, 30, 40, 50}, kFans},
      {"reset-runtime", "1", "Cool", {10, 0, 30, 40, 50}, kFans},
      {"reset-runtime", "1", "heat", {10, 20, 0, 40, 50}, kFans},
      {"reset-runtime", "1", "humid", {10, 20, 30, 0, 50}, kFans},
      {"RESET-RUNTIME", "1", "dehum", {10, 20, 30, 40, 0}, kFans},
      {"reset-fantime", "1", "off", kModes, {0, 70}},
      {"reset-fantime", "1", "ON", kModes, {60, 0}},
      {"reset-runtime", "1", "fan", kModes, kFans},
      {"reset-runtime", "1", "", kModes, kFans},
      {"reset-runtime", "1", "-", kModes, kFans},  // no state
      {"reset-fantime", "1", "idle", kModes, kFans},
      {"reset-runtime", "5", "heat", kModes, kFans},  // offline
      {"reset-runtime", "4", "heat", kModes, kFans},  // being set up
  };
  for (const ResetCase& c : kCases) {
    SCOPED_TRACE(c.command + " " + c.zone + " " + c.state);
    devtype& zone = devices[std::stoi(c.zone) - 1];
    // Refilled for each case, since an earlier case has already cleared a counter of the same
    // zone.
    std::copy(kModes.begin(), kModes.end(), zone.mode_runtimes);
    std::copy(kFans.begin(), kFans.end(), zone.fan_runtimes);
    WirePairs body = {{"command", c.command}, {"zone", c.zone}};
    // "-" leaves the state item out altogether, while an empty string sends the item with no
    // value. Both must leave the counters alone.
    if (c.state != "-") body.emplace_back("state", c.state);
    call(hvacbasicHandler, "hvac.basic", body);
    EXPECT_EQ(std::vector<unsigned int>(zone.mode_runtimes, zone.mode_runtimes + 5), c.modes);
    EXPECT_EQ(std::vector<unsigned int>(zone.fan_runtimes, zone.fan_runtimes + 2), c.fans);
    EXPECT_EQ(writeqLength(), 0);
  }
}

// ---- hvac.request -------------------------------------------------------------

// The one answer broadcast for a query, or an invalid message for none.
WireMessage answerTo(Sniffer& sniffer, const WirePairs& request) {
  // The handler answers by broadcast and returns nothing, so the answer is taken from the sniffer.
  // Silence and more than one answer both give the invalid message, so a doubled answer fails the
  // caller's comparison too.
  xPL_MessagePtr message = received("hvac.request", request);
  hvacrequestHandler(aaService, message, nullptr);
  xPL_releaseMessage(message);
  auto heard = sniffer.heard(150);
  return heard.size() == 1 ? heard[0] : WireMessage{};
}

TEST_F(Handlers, ZoneListIsSplitBefore128CharactersAndLeftOutWhenEmpty) {
  // Drops the zones SetUp made, to start from a house without any. From here only the present flag
  // is set, which is enough for a zone to be counted and listed.
  memset(static_cast<void*>(devices), 0, sizeof devices);
  EXPECT_EQ(answerTo(sniffer, {{"request", "zonelist"}}).bodyLines(), Lines{"zone-count=0"});
  for (int zone : {1, 2, 5}) devices[zone - 1].present = 1;
  EXPECT_EQ(answerTo(sniffer, {{"request", "zonelist"}}).bodyLines(),
            (Lines{"zone-count=3", "zone-list=1,2,5"}));
  for (devtype& zone : devices) zone.present = 1;
  auto all = answerTo(sniffer, {{"request", "ZONELIST"}});
  // The answer's schema repeats the request word as it was spelled, although the word itself
  // matches in any case.
  EXPECT_EQ(all.schema, "hvac.ZONELIST");
  ASSERT_EQ(all.body.size(), 3u);
  // Zones 1 to 45 take 9 + 72 digits and 44 commas, 125 characters. Adding ",46" would make 128,
  // so 46 opens a second zone-list item.
  EXPECT_EQ(all.body[1].second.size(), 125u);
  EXPECT_EQ(all.body[1].second.substr(all.body[1].second.size() - 6), ",44,45");
  EXPECT_EQ(all.body[2].second.substr(0, 6), "46,47,");
}

TEST_F(Handlers, SensorListsTakeEveryCountedPositionAndAtMostEight) {
  devtype& zone = devices[0];
  // Four types are filled in but only two are counted, so RT and RH must stay out of the list. XX
  // lies within the count and is listed like any other type.
  zone.nsensors = 2;
  const rs_t kinds[] = {RS_CT, RS_XX, RS_RT, RS_RH};
  std::copy(std::begin(kinds), std::end(kinds), zone.mod_types);
  zone.mod_values[0] = 71;
  zone.mod_values[1] = 0;
  zone.mod_values[2] = 45;
  auto info = answerTo(sniffer, {{"request", "zoneinfo"}, {"zone", "1"}});
  ASSERT_GE(info.body.size(), 2u);
  EXPECT_EQ(info.bodyLines().back(), "external-sensor-types=CT,XX");
  // A count past the eight positions lists the eight.
  zone.nsensors = 9;
  auto state = answerTo(sniffer, {{"request", "zone"}, {"zone", "1"}});
  EXPECT_EQ(state.value("external-sensor-count"), "8");
  // The first three values were set above, and 0 in the second place is listed as a value, not
  // skipped. The last five are zeros from SetUp's memset.
  EXPECT_EQ(state.value("external-sensors"), "71,0,45,0,0,0,0,0");
}

// ---- osd.basic ------------------------------------------------------------------

// Spins until the event loop's clock has just turned to a new second, so the
// steps that follow run within one second of it.
void freshLoopSecond() {
  // Waiting for the change, instead of just reading the clock, leaves almost a whole second before
  // the next turn. Without it a step of 44 seconds could already count as 45.
  const long start = loopClockNow();
  while (loopClockNow() == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One timer pass of the event loop after moving its clock forward.
void loopAfter(int seconds) {
  // The clock has to move first, so that the pass, which does not wait for messages, finds the
  // timers that have come due.
  advanceLoopClock(seconds);
  xPL_processMessages(0);
}

TEST_F(Handlers, TextForEveryThermostatStaysFortyFiveSecondsByDefault) {
  freshLoopSecond();
  call(osdbasicHandler, "osd.basic", {{"command", "write"}, {"text", "hello"}});
  // Without a zone item the address is a bare "SN", meaning all thermostats. MENU=ON goes ahead of
  // the text.
  EXPECT_EQ(queued(), (Lines{"SN MENU=ON\r", "SN MSG=hello\r"}));
  auto confirm = sniffer.heard(150);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].schema, "osd.confirm");
  EXPECT_EQ(confirm[0].bodyLines(), (Lines{"command=clear", "text=hello", "delay=45"}));
  // Emptied so that the checks below see only what the end of the delay adds.
  aaflushwriteq();
  // Tests both sides of the limit: at 44 seconds the text still stands and nothing is queued, and
  // one second more ends it with MENU=OFF.
  loopAfter(44);
  EXPECT_EQ(displayQueueLength(), 1);
  EXPECT_EQ(queued(), Lines{});
  loopAfter(1);
  EXPECT_EQ(displayQueueLength(), 0);
  EXPECT_EQ(queued(), Lines{"SN MENU=OFF\r"});
}

struct DelayCase {
  std::string delay;      // "-": none given
  std::string confirmed;  // the delay confirmed, empty: dropped
};

TEST_F(Handlers, DelaysBelowOneBecomeFortyFiveAndNonNumbersDropTheText) {
  // A number below 1 counts as no delay given and becomes 45. A leading blank is accepted, but
  // anything after the digits is not, so "10s" and "1.5" drop the whole command: no lines and no
  // confirmation.
  const std::vector<DelayCase> kCases = {{"-", "45"}, {"0", "45"}, {"-5", "45"}, {"7", "7"},
                                         {" 7", "7"}, {"10s", ""}, {"1.5", ""},  {"x", ""}};
  for (const DelayCase& c : kCases) {
    SCOPED_TRACE(c.delay);
    WirePairs body = {{"command", "write"}, {"text", "t"}, {"zone", "1"}};
    if (c.delay != "-") body.emplace_back("delay", c.delay);
    call(osdbasicHandler, "osd.basic", body);
    auto confirm = sniffer.heard(150);
    if (c.confirmed.empty()) {
      EXPECT_TRUE(confirm.empty());
      EXPECT_EQ(queued(), Lines{});
    } else {
      ASSERT_EQ(confirm.size(), 1u);
      EXPECT_EQ(confirm[0].value("delay"), c.confirmed);
      EXPECT_EQ(queued(), (Lines{"SN1 MENU=ON\r", "SN1 MSG=t\r"}));
    }
    // Ends this case's text and empties the write queue. Otherwise the next text would wait behind
    // this one, and its MENU=ON and MSG lines would not be queued.
    TearDown();
  }
}

TEST_F(Handlers, UnusableZonesTakeNoText) {
  // Covers the absent zone, the four unusable ones, both numbers just outside 1 to 64, and two
  // values that are no number. An empty zone is refused and must not be taken for a missing one,
  // which addresses every thermostat.
  for (const char* zone : {"3", "4", "5", "6", "7", "0", "65", "x", ""}) {
    SCOPED_TRACE(zone);
    call(osdbasicHandler, "osd.basic",
         {{"command", "write"}, {"text", "t"}, {"zone", zone}, {"delay", "1"}});
    EXPECT_EQ(displayQueueLength(), 0);
    EXPECT_EQ(queued(), Lines{});
  }
  EXPECT_TRUE(sniffer.heard(200).empty());
}

TEST_F(Handlers, ControlCharactersBecomeBlanksOnTheBusButNotInTheConfirmation) {
  // Built here, not parsed: the xPL parser would have replaced them.
  const std::string text = "hi\rSN1 MODE=off\n\t\x7f!";
  xPL_MessagePtr message = xPL_createBroadcastMessage(aaService, xPL_MESSAGE_COMMAND);
  xPL_setSchema(message, "osd", "basic");
  xPL_addMessageNamedValue(message, "command", "write");
  xPL_addMessageNamedValue(message, "text", text.c_str());
  xPL_addMessageNamedValue(message, "zone", "64");
  osdbasicHandler(aaService, message, nullptr);
  xPL_releaseMessage(message);
  // Each control character turns into one blank, so the three after "off" give three. A carriage
  // return ends a bus line; left in, it would cut the text short and send "SN1 MODE=off" as a
  // command of its own.
  EXPECT_EQ(queued(), (Lines{"SN64 MENU=ON\r", "SN64 MSG=hi SN1 MODE=off   !\r"}));
  // Takes the raw datagrams, because parsing would change the control characters this check is
  // about.
  auto confirm = sniffer.receiveAll(150);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_NE(confirm[0].data.find("\ntext=" + text + "\ndelay=45\nzone=64\n}\n"), std::string::npos);
}

TEST_F(Handlers, ClearWithoutTextEndsTheShownTextAndShowsTheNext) {
  call(osdbasicHandler, "osd.basic",
       {{"command", "write"}, {"text", "one"}, {"zone", "1"}, {"delay", "30"}});
  call(osdbasicHandler, "osd.basic",
       {{"command", "write"}, {"text", "two"}, {"zone", "2"}, {"delay", "30"}});
  // Texts for different zones share one queue: the second waits although it is meant for another
  // thermostat.
  EXPECT_EQ(displayQueueLength(), 2);
  call(osdbasicHandler, "osd.basic", {{"command", "clear"}});
  EXPECT_EQ(displayQueueLength(), 1);
  call(osdbasicHandler, "osd.basic", {{"command", "write"}});  // no text: nothing
  EXPECT_EQ(displayQueueLength(), 1);
  call(osdbasicHandler, "osd.basic", {{"command", "Clear"}});
  EXPECT_EQ(displayQueueLength(), 0);
  call(osdbasicHandler, "osd.basic", {{"command", "clear"}});  // nothing shown: nothing
  EXPECT_EQ(queued(), (Lines{"SN1 MENU=ON\r", "SN1 MSG=one\r", "SN2 MSG=two\r", "SN2 MENU=OFF\r"}));
  Lines texts;
  for (const auto& m : sniffer.heard(150)) texts.push_back(m.value("text"));
  // Two writes give two confirmations. The clears and the write without text broadcast nothing.
  EXPECT_EQ(texts, (Lines{"one", "two"}));
}

// Ended texts leave their records for the next ones, which may be longer or
// shorter; more texts may wait at once than are kept afterwards.
TEST_F(Handlers, TextsOfEveryLengthAfterOneAnotherKeepTheirOwnWords) {
  const Lines kTexts = {
      "a",    std::string(200, 'b'), "cc", std::string(40, 'd'), "e", "ff", "ggg", "h", "ii",
      "jjjj", std::string(33, 'k'),  "l"};
  // The second round starts with the records the first one left, so a short text may land where a
  // long one was and must not show its remains.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    aaflushwriteq();
    for (const std::string& text : kTexts) {
      call(osdbasicHandler, "osd.basic", {{"command", "write"}, {"text", text}, {"zone", "1"}});
    }
    EXPECT_EQ(displayQueueLength(), static_cast<int>(kTexts.size()));
    while (displayQueueLength() > 0) displayHandler(0, nullptr);
    Lines shown = {"SN1 MENU=ON\r"}, confirmed;
    // The bus line carries at most 32 characters: the texts of 200, 40 and 33 are all cut to 32,
    // while the confirmations below must carry them whole.
    for (const std::string& text : kTexts) shown.push_back("SN1 MSG=" + text.substr(0, 32) + "\r");
    // The menu is switched on once before the first text and off once after the last, so twelve
    // texts make 14 lines.
    shown.push_back("SN1 MENU=OFF\r");
    EXPECT_EQ(queued(), shown);
    for (const auto& m : sniffer.heard(150)) confirmed.push_back(m.value("text"));
    EXPECT_EQ(confirmed, kTexts);
  }
}

}  // namespace
