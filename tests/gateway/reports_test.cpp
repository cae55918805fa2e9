// What the gateway says on xPL unasked, heard on the test network byte for
// byte: the zone status, backlight and remote sensor variants of hvac.zone,
// hvac.setpoint with the value under the zone's own kind, the hvac.gateway
// announcement, log.basic, and the rule that zone and set-point reports go
// out only while the gateway is ready.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stations_fixture.h"

namespace {

using stations::logText;
using stations::setpointText;
using stations::trigger;
using stations::zoneStatus;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ReportsTest : public stations::StationsTest {};

TEST_F(ReportsTest, AReadingReportsTheWholeZoneStatus) {
  // Thermostat 2 in heat mode, fan auto, idle with the fan off, reads 71.
  devtype& zone = knownZone(2);
  // These three replies set up the zone's state. Their own reports are not compared, because only
  // the broadcasts of the T=71 reply are collected below.
  reply("SN2 M=HEAT");
  reply("SN2 F=AUTO");
  reply("SN2 HVAC=G-,Y-,W-");
  // Written out in full, line breaks included, so that one test pins the exact bytes without
  // relying on the helpers that build the expected texts elsewhere.
  EXPECT_EQ(broadcastsOfReply("SN2 T=71"),
            std::vector<std::string>{
                "xpl-trig\n{\nhop=1\nsource=vellomo-calidrom.stations\ntarget=*\n}\nhvac.zone\n{\n"
                "zone=2\nhvac-mode=heat\nfan-mode=auto\ntimer-mode=\nhvac-state=idle\n"
                "fan-state=off\ntemperature=71\n}\n"});
  // The same reply from a humidity control reports its humidity instead.
  zone.type = TYPE_HUMID;
  // knownZone returned a reference to the gateway's own record, so this takes effect at once. The
  // reply still says 71, but the report carries 44: the zone's type picks the field, not the
  // reply.
  zone.humid = 44;
  EXPECT_EQ(broadcastsOfReply("SN2 T=71"),
            std::vector<std::string>{zoneStatus(2, "heat", "auto", "idle", "off", "humidity", 44)});
}

TEST_F(ReportsTest, StatusNamesEveryModeFanModeAndRunningState) {
  devtype& zone = knownZone(64);
  zone.temp = 68;
  // Indexed by the enum value, so the names must stand in the order of hvacmode_t, from MODE_UNK
  // to MODE_OFF. The fan and state arrays below depend on their enums in the same way.
  const char* const modes[] = {"unknown", "heat", "cool", "emht", "humid", "dehum", "auto", "off"};
  for (int m = MODE_UNK; m <= MODE_OFF; m++) {
    zone.mode = static_cast<hvacmode_t>(m);
    // The first argument is an index from 0, so 63 is zone 64. The others say what changed: the
    // zone, its backlight, a sensor position (-1 for none) and a set point (SP_UNK for none).
    EXPECT_EQ(broadcastsOf([] { reportZone(63, 1, 0, -1, SP_UNK); }),
              std::vector<std::string>{
                  zoneStatus(64, modes[m], "unknown", "idle", "off", "temperature", 68)});
  }
  // The loop left the mode at MODE_OFF; it is fixed here so that only the fan varies. The fan in
  // turn stays at FAN_AUTO for the state loop.
  zone.mode = MODE_COOL;
  const char* const fans[] = {"unknown", "on", "auto"};
  for (int f = FAN_UNK; f <= FAN_AUTO; f++) {
    zone.fan = static_cast<fan_t>(f);
    EXPECT_EQ(broadcastsOf([] { reportZone(63, 1, 0, -1, SP_UNK); }),
              std::vector<std::string>{
                  zoneStatus(64, "cool", fans[f], "idle", "off", "temperature", 68)});
  }
  const char* const states[] = {"idle", "cool", "heat", "humid", "dehum", "unknown"};
  // Goes one past MS_DEHUM on purpose: a value without a name must be reported as "unknown".
  for (int s = MS_IDLE; s <= MS_DEHUM + 1; s++) {
    zone.modestate = static_cast<ms_t>(s);
    zone.fanstate = s == MS_IDLE ? FS_OFF : FS_ON;
    EXPECT_EQ(broadcastsOf([] { reportZone(63, 1, 0, -1, SP_UNK); }),
              std::vector<std::string>{zoneStatus(64, "cool", "auto", states[s],
                                                  s == MS_IDLE ? "off" : "on", "temperature", 68)});
  }
}

TEST_F(ReportsTest, BacklightAndRemoteSensorVariants) {
  devtype& zone = knownZone(5);
  zone.backlight = 0;
  EXPECT_EQ(broadcastsOf([] { reportZone(4, 1, 1, -1, SP_UNK); }),
            std::vector<std::string>{trigger("hvac.zone", {{"zone", "5"}, {"backlight", "OFF"}})});
  // A value other than 0 or 1 shows that anything but zero tested here reads as ON. The call below
  // also names sensor position 2 and a set point, yet only the backlight is reported: it comes
  // first.
  zone.backlight = 3;
  EXPECT_EQ(broadcastsOf([] { reportZone(4, 1, 1, 2, SP_HEAT); }),
            std::vector<std::string>{trigger("hvac.zone", {{"zone", "5"}, {"backlight", "ON"}})});

  const rs_t layout[SENSOR_POSITIONS] = {RS_CT, RS_RT, RS_CH, RS_RH, RS_XX, RS_UNK, RS_RT, RS_RH};
  // The reading expected at each position: CT and RT give a temperature, CH and RH a humidity,
  // while XX and UNK are reported without a value.
  const WirePairs reading[SENSOR_POSITIONS] = {{{"temperature", "60"}},
                                               {{"temperature", "61"}},
                                               {{"humidity", "62"}},
                                               {{"humidity", "63"}},
                                               {},
                                               {},
                                               {{"temperature", "66"}},
                                               {{"humidity", "67"}}};
  const char* const codes[] = {"CT", "RT", "CH", "RH", "XX", "UNK", "RT", "RH"};
  for (int p = 0; p < SENSOR_POSITIONS; p++) {
    SCOPED_TRACE(p);
    zone.mod_types[p] = layout[p];
    // A different value per position shows that the right one is read. Index 3 holds RS_RH and 63,
    // and is reported as sensor number 4 with humidity=63.
    zone.mod_values[p] = 60 + p;
    WirePairs body = {{"zone", "5"},
                      {"external-sensor-number", std::to_string(p + 1)},
                      {"external-sensor-type", codes[p]}};
    body.insert(body.end(), reading[p].begin(), reading[p].end());
    EXPECT_EQ(broadcastsOf([p] { reportZone(4, 1, 0, p, SP_UNK); }),
              std::vector<std::string>{trigger("hvac.zone", body)});
  }
}

TEST_F(ReportsTest, SetPointGoesUnderTheZonesOwnKind) {
  struct Case {
    type_t kind;
    sp_t which;
    std::string expected;
  };
  // For TYPE_TEMP, heat gives 68 and the other three give the cooling value 76, under
  // "temperature". For the other kinds, humid gives 35 and the rest 55, under "humidity".
  const Case cases[] = {
      {TYPE_TEMP, SP_HEAT, setpointText(7, "heat", "temperature", 68)},
      {TYPE_TEMP, SP_COOL, setpointText(7, "cool", "temperature", 76)},
      {TYPE_TEMP, SP_HUMID, setpointText(7, "humid", "temperature", 76)},
      {TYPE_TEMP, SP_DEHUM, setpointText(7, "dehum", "temperature", 76)},
      {TYPE_HUMID, SP_HUMID, setpointText(7, "humid", "humidity", 35)},
      {TYPE_HUMID, SP_DEHUM, setpointText(7, "dehum", "humidity", 55)},
      {TYPE_HUMID, SP_HEAT, setpointText(7, "heat", "humidity", 55)},
      {TYPE_UNK, SP_HUMID, setpointText(7, "humid", "humidity", 35)},
      {TYPE_UNK, SP_COOL, setpointText(7, "cool", "humidity", 55)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + sp_strings[c.which]);
    // Zone 7 is set up anew for each case with that case's kind. The last is TYPE_UNK, which is
    // why the zone status after the loop shows a humidity.
    devtype& zone = knownZone(7, c.kind);
    // Four different numbers, so that the value in the report tells which field it was taken from.
    zone.heatsp = 68;
    zone.coolsp = 76;
    zone.humsp = 35;
    zone.dehumsp = 55;
    const sp_t which = c.which;
    EXPECT_EQ(broadcastsOf([which] { reportZone(6, 0, 0, -1, which); }),
              std::vector<std::string>{c.expected});
  }
  // A line that changed the zone reports the zone, not the set point; one
  // that changed neither reports nothing.
  EXPECT_EQ(
      broadcastsOf([] { reportZone(6, 1, 0, -1, SP_HEAT); }),
      std::vector<std::string>{zoneStatus(7, "unknown", "unknown", "idle", "off", "humidity", 0)});
  // With no change flagged, no sensor position and SP_UNK there is nothing to report, and no
  // message goes out.
  EXPECT_TRUE(broadcastsOf([] { reportZone(6, 0, 0, -1, SP_UNK); }).empty());
}

TEST_F(ReportsTest, NoZoneOrSetPointReportUntilReadyButLogsAlways) {
  // Must come before the replies, which would otherwise each be able to send a report. The log
  // line goes last in the block, so being the only message heard also shows that the calls before
  // it were silent.
  ready = 0;
  knownZone(3);
  const auto heard = broadcastsOf([] {
    reply("SN3 T=72");
    reply("SN3 SH=66");
    reply("SN3 BLREADY=1");
    reply("SN3 R1S1=60");
    reply("SN3 HVAC=G+,Y-,W+");
    reportZone(2, 1, 0, -1, SP_UNK);
    reportZone(2, 0, 0, -1, SP_COOL);
    logbasic("inf", "thermostat %d going offline", 3);
  });
  EXPECT_EQ(heard, std::vector<std::string>{logText("inf", "thermostat 3 going offline")});
  // The replies were applied all the same.
  EXPECT_EQ(devices[2].temp, 72);
  EXPECT_EQ(devices[2].heatsp, 66);
  // W+ with Y- means heating. The state is checked in the record itself, because no report shows
  // it while ready is 0.
  EXPECT_EQ(devices[2].modestate, MS_HEAT);
}

TEST_F(ReportsTest, GatewayAnnouncesReadyFirstThenChanged) {
  ready = 0;  // announced whether or not zone reports go out
  // Three calls, because the event depends on the calls before: the first says ready, and both
  // later ones say changed, so the second does not switch it back.
  const auto heard = broadcastsOf([] {
    aaReady();
    aaReady();
    aaReady();
  });
  const std::string readyText = trigger("hvac.gateway", {{"event", "ready"}});
  const std::string changedText = trigger("hvac.gateway", {{"event", "changed"}});
  EXPECT_EQ(heard, (std::vector<std::string>{readyText, changedText, changedText}));
}

// A line break would end the text item on the wire and spoil the message.
TEST_F(ReportsTest, LogTextIsFormattedCutTo127CharactersAndKeptOnOneLine) {
  // One text well over the limit and one exactly at it: 200 characters are cut to 127, while 127
  // pass whole.
  const std::string long200(200, 'y');
  const std::string exact127(127, 'z');
  const auto heard = broadcastsOf([&] {
    logbasic("inf", "thermostat %d going online", 12);
    logbasic("err", "Cannot create RRD %s: %s", "/x/zone1.rrd", "No such file");
    // The line break inside the argument becomes a space and the one at the end of the format
    // disappears, leaving "Two lines" at the end of the text.
    logbasic("err", "Cannot create RRD %s: %s\n", "/x/zone1.rrd", "Two\nlines");
    logbasic("err", "%s", long200.c_str());
    logbasic("err", "%s", exact127.c_str());
    // The limit applies to the formatted text, not to the argument: 2 + 127 + 1 makes 130
    // characters, so "ab" and 125 of the z's remain and the "c" is lost.
    logbasic("err", "ab%sc", exact127.c_str());
  });
  EXPECT_EQ(heard, (std::vector<std::string>{
                       logText("inf", "thermostat 12 going online"),
                       logText("err", "Cannot create RRD /x/zone1.rrd: No such file"),
                       logText("err", "Cannot create RRD /x/zone1.rrd: Two lines"),
                       logText("err", long200.substr(0, 127)),
                       logText("err", exact127),
                       logText("err", "ab" + exact127.substr(0, 125)),
                   }));
}

}  // namespace
