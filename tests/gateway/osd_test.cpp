// The on-screen display end to end: osd.basic commands through the project's
// hub to the real daemon, the display lines the simulated thermostats
// receive, and the osd.confirm of each text as it goes on screen. Zones that
// are offline or being set up again (the gateway's clock moved forward, not
// waited for) take no text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gateway_inprocess.h"
#include "house_steps.h"

namespace {

using gwtest::ClockHouse;
using gwtest::House;

// An upper bound, not a fixed pause: the bus wait returns as soon as its line is there, so a long
// value costs time only when a test fails.
constexpr int kLineWaitMs = 10000;

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// A "-" leaves that item out of the message, which is different from sending it empty:
// osd("clear", "-", "-", "-") gives a body of command=clear alone. The items keep the order
// command, text, zone, delay.
WirePairs osd(const std::string& command, const std::string& text, const std::string& zone,
              const std::string& delay) {
  WirePairs body = {{"command", command}};
  if (text != "-") body.emplace_back("text", text);
  if (zone != "-") body.emplace_back("zone", zone);
  if (delay != "-") body.emplace_back("delay", delay);
  return body;
}

// Matches on schema, gateway source and text only, so a step that cares about delay or zone
// compares bodyLines() itself. The steps use different texts, which keeps the confirmation of an
// earlier step from passing for a later one.
gwtest::Match confirmOf(const std::string& text) {
  return steps::gatewayWith("osd.confirm", {{"text", text}});
}

// True tells nothing about whether the gateway took the text: the rejected commands below return
// true as well. Acceptance shows only in the osd.confirm and the bus lines. It is a template so
// that House and ClockHouse can share it.
template <typename AnyHouse>
bool display(AnyHouse& house, const WirePairs& body) {
  return house.controller.command("*", "osd.basic", body);
}

// Waits for the display sequence to end with a MENU=OFF line.
template <typename AnyHouse>
Lines waitMenuOff(AnyHouse& house, size_t from, const std::string& line, int waitMs = kLineWaitMs) {
  // The result is dropped on purpose: after a timeout the lines so far are returned, and the
  // caller's comparison then prints what did arrive.
  steps::waitBusLine(house, from, line, waitMs);
  // Listens a little past MENU=OFF so that a stray line after it would land in the returned list
  // and fail the exact comparison.
  house.controller.listen(300);
  return steps::busSince(house, from);
}

// The steps share one house and run in order. Those that show a text end by waiting for MENU=OFF,
// so that the next begins with an empty screen; a step that left a text up would change the MENU
// lines its successor expects.
TEST(Display, SequencesConfirmsCutsDefaultsAndRejections) {
  House house({"-t", "1 temperature=70", "-t", "2 temperature=68", "-t", "64 type=humid"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  auto& controller = house.controller;

  {
    SCOPED_TRACE("two texts for one zone");
    // Both marks are taken before the first command, otherwise a quick reaction would fall before
    // the mark and be missed. The bus mark counts lines without presence polls, as busSince does,
    // so a poll in between does not shift it.
    const size_t bus = steps::busMark(house);
    const size_t heard = controller.mark();
    ASSERT_TRUE(display(house, osd("write", "first text", "1", "3")));
    ASSERT_TRUE(display(house, osd("write", "second text", "1", "2")));
    auto first = controller.waitFor(confirmOf("first text"));
    const auto shownFirst = Clock::now();
    ASSERT_TRUE(first.has_value());
    // The confirmation says command=clear although the request said write, and it puts delay
    // before zone, the reverse of the request built by osd().
    EXPECT_EQ(first->bodyLines(), (Lines{"command=clear", "text=first text", "delay=3", "zone=1"}));
    EXPECT_EQ(first->type, "xpl-trig");
    EXPECT_EQ(first->target(), "*");
    auto second = controller.waitFor(confirmOf("second text"), kLineWaitMs);
    ASSERT_TRUE(second.has_value());
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shownFirst).count();
    // The time runs from when the test heard the first confirmation, not from when the text was
    // shown, so a second of slack is left below the 3 seconds and three above.
    EXPECT_GE(gap, 2000);  // the first stayed on screen for its 3 seconds
    EXPECT_LE(gap, 6000);
    EXPECT_EQ(second->bodyLines(),
              (Lines{"command=clear", "text=second text", "delay=2", "zone=1"}));
    // One MENU=ON and one MENU=OFF enclose both texts: the second replaces the first on the open
    // screen instead of closing and reopening it.
    EXPECT_EQ(waitMenuOff(house, bus, "SN1 MENU=OFF"),
              (Lines{"SN1 MENU=ON", "SN1 MSG=first text", "SN1 MSG=second text", "SN1 MENU=OFF"}));
    EXPECT_EQ(steps::gatewaySaid(controller, heard).size(), 2u);
  }
  {
    SCOPED_TRACE("a text for another zone queued behind: no MENU lines of its own");
    const size_t bus = steps::busMark(house);
    ASSERT_TRUE(display(house, osd("write", "upstairs", "1", "2")));
    // The capital in "Write" also checks that the command is matched without regard to case.
    ASSERT_TRUE(display(house, osd("Write", "downstairs", "64", "1")));
    EXPECT_TRUE(controller.waitFor(confirmOf("downstairs"), kLineWaitMs).has_value());
    // MENU=ON goes to the zone of the first text and MENU=OFF to the zone of the last, so zone 1
    // gets no OFF and zone 64 no ON.
    EXPECT_EQ(waitMenuOff(house, bus, "SN64 MENU=OFF"),
              (Lines{"SN1 MENU=ON", "SN1 MSG=upstairs", "SN64 MSG=downstairs", "SN64 MENU=OFF"}));
  }
  {
    SCOPED_TRACE("a clear without text ends the shown text at once");
    const size_t bus = steps::busMark(house);
    // The delay of 60 seconds is far longer than the waits below, so a MENU=OFF within them can
    // only come from the clear.
    ASSERT_TRUE(display(house, osd("write", "held for a minute", "2", "60")));
    ASSERT_TRUE(controller.waitFor(confirmOf("held for a minute")).has_value());
    // Waits for the line on the bus as well as the confirmation, so that the clear is sent when
    // the thermostat has really received the text.
    steps::waitBusLine(house, bus, "SN2 MSG=held for a minute", kLineWaitMs);
    const auto cleared = Clock::now();
    ASSERT_TRUE(display(house, osd("CLEAR", "-", "-", "-")));
    EXPECT_EQ(waitMenuOff(house, bus, "SN2 MENU=OFF"),
              (Lines{"SN2 MENU=ON", "SN2 MSG=held for a minute", "SN2 MENU=OFF"}));
    // A timeout fails here too: waitMenuOff would then have taken its 10 seconds and the 300 ms of
    // listening, more than this limit.
    EXPECT_LT(Clock::now() - cleared, std::chrono::seconds(10));
  }
  {
    SCOPED_TRACE("a missing, zero or negative delay is 45 seconds; each clear shows the next");
    const size_t bus = steps::busMark(house);
    const size_t heard = controller.mark();
    // The three texts are queued before the first clear. With 45 seconds for each and a wait of
    // 10, the second and third can be confirmed in time only if the clear before them ended the
    // text on screen.
    ASSERT_TRUE(display(house, osd("write", "no delay", "1", "-")));
    ASSERT_TRUE(display(house, osd("write", "zero delay", "1", "0")));
    ASSERT_TRUE(display(house, osd("write", "negative delay", "1", "-5")));
    for (const char* text : {"no delay", "zero delay", "negative delay"}) {
      auto shown = controller.waitFor(confirmOf(text), kLineWaitMs);
      ASSERT_TRUE(shown.has_value()) << text;
      EXPECT_EQ(shown->bodyLines(),
                (Lines{"command=clear", std::string("text=") + text, "delay=45", "zone=1"}));
      // The third clear finds nothing queued behind it and so brings the MENU=OFF expected below.
      ASSERT_TRUE(display(house, osd("clear", "-", "-", "-")));
    }
    EXPECT_EQ(waitMenuOff(house, bus, "SN1 MENU=OFF"),
              (Lines{"SN1 MENU=ON", "SN1 MSG=no delay", "SN1 MSG=zero delay",
                     "SN1 MSG=negative delay", "SN1 MENU=OFF"}));
    // Three messages for three texts: the clears themselves are not confirmed.
    EXPECT_EQ(steps::gatewaySaid(controller, heard).size(), 3u);
  }
  {
    SCOPED_TRACE("a clear with a text is a write; a text of 40 shows its first 32");
    const size_t bus = steps::busMark(house);
    // Ten digits, 26 small letters and four capitals make 40 characters; the first 32 end at "v".
    // The cut applies to the bus line only, as the confirmation below still carries the whole
    // text.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    ASSERT_TRUE(display(house, osd("clear", forty, "2", "1")));
    auto shown = controller.waitFor(confirmOf(forty));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->bodyLines(), (Lines{"command=clear", "text=" + forty, "delay=1", "zone=2"}));
    EXPECT_EQ(waitMenuOff(house, bus, "SN2 MENU=OFF"),
              (Lines{"SN2 MENU=ON", "SN2 MSG=" + forty.substr(0, 32), "SN2 MENU=OFF"}));
  }
  {
    SCOPED_TRACE("without a zone: every thermostat at once");
    const size_t bus = steps::busMark(house);
    // Without a zone the bus lines begin with a bare "SN", which addresses the whole bus, and the
    // confirmation has no zone line. One sequence serves the three thermostats.
    ASSERT_TRUE(display(house, osd("write", "to everyone", "-", "2")));
    auto shown = controller.waitFor(confirmOf("to everyone"));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->bodyLines(), (Lines{"command=clear", "text=to everyone", "delay=2"}));
    EXPECT_EQ(waitMenuOff(house, bus, "SN MENU=OFF", 2 * kLineWaitMs),
              (Lines{"SN MENU=ON", "SN MSG=to everyone", "SN MENU=OFF"}));
  }
  {
    SCOPED_TRACE("a carriage return in the text puts no command of its own on the bus");
    const size_t bus = steps::busMark(house);
    // On the bus a carriage return ends a line, so a text passed on unchanged would have the
    // thermostat read "SN1 MODE=off" as a second command and switch its mode.
    ASSERT_TRUE(display(house, osd("write", "hi\rSN1 MODE=off", "1", "1")));
    // The xPL parser already turns the carriage return into a bar.
    auto shown = controller.waitFor(confirmOf("hi|SN1 MODE=off"));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(waitMenuOff(house, bus, "SN1 MENU=OFF"),
              (Lines{"SN1 MENU=ON", "SN1 MSG=hi|SN1 MODE=off", "SN1 MENU=OFF"}));
  }
  {
    SCOPED_TRACE("rejected commands: no line, no confirmation");
    const size_t bus = steps::busMark(house);
    const size_t heard = controller.mark();
    // The house has zones 1, 2 and 64, so 9 is a valid number with no thermostat, while 0 and 65
    // lie outside the range. A delay of "10s" rejects the command, unlike the -5 above, which is a
    // number and becomes 45.
    for (const WirePairs& body : std::vector<WirePairs>{
             osd("write", "ten seconds", "1", "10s"),
             osd("write", "absent zone", "9", "1"),
             osd("write", "zone zero", "0", "1"),
             osd("write", "zone 65", "65", "1"),
             osd("write", "zone x", "x", "1"),
             osd("show", "unknown command", "1", "1"),
             {{"text", "no command"}, {"zone", "1"}, {"delay", "1"}},
             osd("write", "-", "1", "1"),
             osd("write", "-", "-", "-"),
             osd("clear", "-", "1", "-"),  // nothing is shown
             osd("clear", "-", "-", "-"),
         }) {
      ASSERT_TRUE(display(house, body));
    }
    // The body would be accepted in a command to "*"; here the message type is wrong, and in the
    // next line the target is another device.
    controller.send("xpl-trig", "*", "osd.basic", osd("write", "as trigger", "1", "1"));
    controller.command("acme-other.dev", "osd.basic", osd("write", "elsewhere", "1", "1"));
    // Silence can only be shown by waiting: a line or confirmation within these five seconds would
    // fail the two checks below.
    controller.listen(5000);
    EXPECT_EQ(steps::busSince(house, bus), Lines{});
    EXPECT_TRUE(steps::gatewaySaid(controller, heard).empty());
  }
  {
    SCOPED_TRACE("an osd.confirm of 1500 bytes is not sent, one of 1499 is");
    // The confirmation as it goes on the wire, around its text.
    const std::string before = "xpl-trig\n{\nhop=1\nsource=" + house.identity +
                               "\ntarget=*\n}\nosd.confirm\n{\ncommand=clear\ntext=";
    const std::string after = "\ndelay=1\nzone=1\n}\n";
    // Computed rather than written out because the length of the source varies with
    // house.identity. The text, before and after then add up to exactly 1500 bytes.
    const size_t room = 1500 - before.size() - after.size();
    std::string tooLong;  // makes the datagram 1500 bytes
    for (size_t i = 0; i < room; i++) tooLong += static_cast<char>('a' + i % 26);
    // One "Z" and room - 2 characters make room - 1, so the datagram has 1499 bytes. The "Z" also
    // makes the first 32 characters differ from those of tooLong, so that the two MSG lines can be
    // told apart.
    const std::string fits = "Z" + tooLong.substr(0, room - 2);  // 1499
    const size_t bus = steps::busMark(house);
    const size_t heard = controller.mark();
    ASSERT_TRUE(display(house, osd("write", tooLong, "1", "1")));
    ASSERT_TRUE(display(house, osd("write", fits, "1", "1")));
    auto shown = controller.waitFor(confirmOf(fits), kLineWaitMs);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->raw.size(), 1499u);
    EXPECT_EQ(shown->raw, before + fits + after);
    const auto said = steps::gatewaySaid(controller, heard);
    // The long text was sent first and shown first, so its confirmation would have been heard
    // before this one; a count of one shows that it was left out.
    ASSERT_EQ(said.size(), 1u);
    // The display itself goes on.
    EXPECT_EQ(waitMenuOff(house, bus, "SN1 MENU=OFF"),
              (Lines{"SN1 MENU=ON", "SN1 MSG=" + tooLong.substr(0, 32),
                     "SN1 MSG=" + fits.substr(0, 32), "SN1 MENU=OFF"}));
  }
}

// Presence polls received so far.
size_t presencePolls(const ClockHouse& house) {
  // Reads the received lines directly, since steps::busLines drops the very polls counted here.
  size_t count = 0;
  for (const auto& line : gwtest::receivedLines(house.simLog())) {
    if (steps::isPresencePoll(line.text)) count++;
  }
  return count;
}

// Five minutes of the gateway's time: the offline check runs and polls.
bool fiveMinutesLater(ClockHouse& house) {
  // Counted before the clock moves, so that a poll sent at once is still seen as new.
  const size_t polls = presencePolls(house);
  if (!house.gateway.advance(300)) return false;
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (presencePolls(house) == polls) {
    if (Clock::now() >= end) return false;
    // Listens instead of sleeping, so that messages sent meanwhile, such as the offline log, are
    // taken in.
    house.controller.listen(100);
  }
  house.controller.listen(1500);  // the answers to the poll
  return true;
}

// Keeps only display and mode lines, in their order, so that set-up traffic does not count. The
// caller's prefix ends in a space: "SN2 " does not match a line for SN21.
std::vector<std::string> linesFor(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const auto& line : lines) {
    for (const char* kind : {"MENU=", "MSG=", "MODE="}) {
      if (line.rfind(prefix + kind, 0) == 0) out.push_back(line);
    }
  }
  return out;
}

// The steps build on each other: zone 2 goes offline, is set up again while texts are refused, and
// then takes texts.
TEST(Display, OfflineAndReinitialisingZonesTakeNoText) {
  ClockHouse house({"-t", "1 temperature=70", "-t", "2 temperature=68"});
  ASSERT_TRUE(house.startLoaded()) << house.problem();
  ASSERT_TRUE(steps::settle(house));
  auto& controller = house.controller;

  // Thermostat 2 falls silent; after more than ten minutes it is offline.
  ASSERT_EQ(house.sim->control("silence 2").back(), "ok");
  const auto offline = steps::gatewayWith("log.basic", {{"text", "thermostat 2 going offline"}});
  const size_t beforeSilence = controller.mark();
  // Stops at the first offline message, after at most four rounds, or 1200 seconds of the
  // gateway's time.
  for (int i = 0; i < 4 && controller.matching(offline, beforeSilence).empty(); i++) {
    ASSERT_TRUE(fiveMinutesLater(house)) << house.gateway.log();
  }
  ASSERT_FALSE(controller.matching(offline, beforeSilence).empty());
  EXPECT_TRUE(
      controller
          .matching(steps::gatewayWith("log.basic", {{"text", "thermostat 1 going offline"}}),
                    beforeSilence)
          .empty());

  {
    SCOPED_TRACE("offline");
    const size_t bus = steps::busMark(house);
    const size_t heard = controller.mark();
    ASSERT_TRUE(display(house, osd("write", "to the silent one", "2", "1")));
    ASSERT_TRUE(controller.command("*", "hvac.basic",
                                   {{"command", "hvac-mode"}, {"zone", "2"}, {"mode", "cool"}}));
    controller.listen(3000);
    ASSERT_TRUE(display(house, osd("write", "to the other", "1", "1")));
    // The list starts before the two commands for zone 2, so a late MSG or MODE line for it would
    // show up here.
    EXPECT_EQ(waitMenuOff(house, bus, "SN1 MENU=OFF"),
              (Lines{"SN1 MENU=ON", "SN1 MSG=to the other", "SN1 MENU=OFF"}));
    const auto said = steps::gatewaySaid(controller, heard);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].value("text"), "to the other");
  }
  {
    SCOPED_TRACE("being set up again");
    // Restored before the clock moves, so that the thermostat can answer the next poll, which
    // starts its new set-up.
    ASSERT_EQ(house.sim->control("restore 2").back(), "ok");
    const size_t bus = steps::busMark(house);
    const size_t heard = controller.mark();
    ASSERT_TRUE(fiveMinutesLater(house));
    // CR=NORMAL opens the set-up sequence. Commands sent after it and before "going online" fall
    // inside the set-up.
    ASSERT_TRUE(steps::waitBusLine(house, bus, "SN2 CR=NORMAL", kLineWaitMs));
    ASSERT_TRUE(display(house, osd("write", "too early", "2", "1")));
    ASSERT_TRUE(controller.command("*", "hvac.basic",
                                   {{"command", "hvac-mode"}, {"zone", "2"}, {"mode", "cool"}}));
    auto online = controller.waitFor(
        steps::gatewayWith("log.basic", {{"text", "thermostat 2 going online"}}), 90000);
    ASSERT_TRUE(online.has_value()) << steps::joinedLines(steps::busSince(house, bus));
    controller.listen(2000);
    // Checked after zone 2 is online again, so this also shows that the refused text and mode were
    // dropped, not kept for later.
    EXPECT_EQ(linesFor(steps::busSince(house, bus), "SN2 "), Lines{});
    EXPECT_TRUE(controller.matching(gwtest::schemaIs("osd.confirm"), heard).empty());
  }
  {
    SCOPED_TRACE("set up again: it takes texts");
    const size_t bus = steps::busMark(house);
    ASSERT_TRUE(display(house, osd("write", "welcome back", "2", "1")));
    EXPECT_TRUE(controller.waitFor(confirmOf("welcome back"), kLineWaitMs).has_value());
    EXPECT_EQ(waitMenuOff(house, bus, "SN2 MENU=OFF"),
              (Lines{"SN2 MENU=ON", "SN2 MSG=welcome back", "SN2 MENU=OFF"}));
  }
}

}  // namespace
