// The reply decoder as tables of thermostat lines: which lines reach the
// zone table and which zone, what each reply name does to the zone record,
// the remote sensor modules and readings, the running state, the
// identification text, the zone bookkeeping that starts re-initialisations,
// and which report each line hands to the reporting step (the reports are
// heard on the test network, byte for byte).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "stations_fixture.h"
#include "stderr_capture.h"

namespace {

using stations::setpointText;
using stations::trigger;
using stations::zoneStatus;

class DecoderTest : public stations::StationsTest {
 protected:
  // Zone 3 as the tables start it: known, with set points, readings and a
  // fresh running state.
  static devtype& seededZone3(type_t type) {
    devices[2] = devtype{};
    devtype& zone = knownZone(3, type);
    zone.temp = 70;
    zone.humid = 40;
    zone.heatsp = 68;
    zone.coolsp = 76;
    zone.humsp = 35;
    zone.dehumsp = 55;
    return zone;
  }
};

// ---- Which lines are replies, and for which zone --------------------------------

TEST_F(DecoderTest, OnlyAddressesOneTo64ReachTheTable) {
  struct Case {
    const char* line;
    int slot;         // -1: ignored entirely
    bool hasReading;  // the line carries T=72
  };
  const Case cases[] = {
      {"SN1 T=72", 0, true},    {"SN64 T=72", 63, true},
      {"SN0 T=72", -1, false},  {"SN65 T=72", -1, false},
      {"SN T=72", -1, false},  // no number at all
      {"SN-3 T=72", -1, false}, {"SN99999999999999999999 T=72", -1, false},
      {"SN3T=72", -1, false},  // no blank anywhere
      {"XN3 T=72", -1, false},  {"S", -1, false},
      {"SN", -1, false},        {"", -1, false},
      {"SN 3 T=72", 2, true},  // strtol takes leading blanks and a sign
      {"SN+3 T=72", 2, true},   {"SN03 T=72", 2, true},
      {"sn3 t=72", 2, true},                             // case folded
      {"Sn3 T=72", 2, true},    {"SN3xT=72 ", 2, true},  // the separator is not looked at
      {"SN3=T=72 ", 2, true},  // nor when it is an "=": the name starts after it
      {"SN 3", 2, false},      // the number ends the line: an empty name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    memset(static_cast<void*>(devices), 0, sizeof devices);
    const auto heard = broadcastsOfReply(c.line);
    int present = 0;
    for (const devtype& zone : devices) present += zone.present;
    if (c.slot < 0) {
      EXPECT_EQ(present, 0);
      EXPECT_TRUE(heard.empty());
      continue;
    }
    EXPECT_EQ(present, 1);
    const devtype& zone = devices[c.slot];
    EXPECT_TRUE(zone.present && zone.online);
    if (!c.hasReading) {
      EXPECT_TRUE(heard.empty());
      continue;
    }
    EXPECT_EQ(zone.temp, 72);
    EXPECT_EQ(heard, std::vector<std::string>{zoneStatus(c.slot + 1, "unknown", "unknown", "idle",
                                                         "off", "humidity", 0)});
  }
}

// ---- The reply vocabulary ---------------------------------------------------------

using Field = int (*)(const devtype&);
int temp(const devtype& z) {
  return z.temp;
}
int humid(const devtype& z) {
  return z.humid;
}
int heatsp(const devtype& z) {
  return z.heatsp;
}
int coolsp(const devtype& z) {
  return z.coolsp;
}
int humsp(const devtype& z) {
  return z.humsp;
}
int dehumsp(const devtype& z) {
  return z.dehumsp;
}
int mode(const devtype& z) {
  return z.mode;
}
int fan(const devtype& z) {
  return z.fan;
}
int type(const devtype& z) {
  return z.type;
}
int scale(const devtype& z) {
  return z.scale;
}
int fanlock(const devtype& z) {
  return z.fanlock;
}
int modelock(const devtype& z) {
  return z.modelock;
}
int netlock(const devtype& z) {
  return z.netlock;
}
int updnlock(const devtype& z) {
  return z.updnlock;
}
int locktime(const devtype& z) {
  return z.locktime;
}
int locklimit(const devtype& z) {
  return z.locklimit;
}
int backlight(const devtype& z) {
  return z.backlight;
}
int inited(const devtype& z) {
  return z.inited;
}

// Zone 3's status report as a seeded zone gives it, with a changed mode or
// fan mode where a case needs one.
std::string status3(type_t kind, int reading, const char* mode = "unknown",
                    const char* fan = "unknown") {
  return zoneStatus(3, mode, fan, "idle", "off", kind == TYPE_TEMP ? "temperature" : "humidity",
                    reading);
}

std::string backlight3(const char* value) {
  return trigger("hvac.zone", {{"zone", "3"}, {"backlight", value}});
}

TEST_F(DecoderTest, EachReplyNameSetsItsFieldAndCallsForItsReport) {
  struct Case {
    const char* line;
    type_t kind;  // zone 3's control type before the line
    Field field;
    int expected;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      // Readings: the +100 rule for 19 and less; numbers as strtol reads them.
      {"SN3 T=72", TYPE_TEMP, temp, 72, {status3(TYPE_TEMP, 72)}},
      {"SN3 T=05", TYPE_TEMP, temp, 105, {status3(TYPE_TEMP, 105)}},
      {"SN3 T=19", TYPE_TEMP, temp, 119, {status3(TYPE_TEMP, 119)}},
      {"SN3 T=20", TYPE_TEMP, temp, 20, {status3(TYPE_TEMP, 20)}},
      {"SN3 T=0", TYPE_TEMP, temp, 100, {status3(TYPE_TEMP, 100)}},
      {"SN3 T=", TYPE_TEMP, temp, 100, {status3(TYPE_TEMP, 100)}},
      {"SN3 T= 7x", TYPE_TEMP, temp, 107, {status3(TYPE_TEMP, 107)}},
      {"SN3 T=-5", TYPE_TEMP, temp, 95, {status3(TYPE_TEMP, 95)}},
      {"SN3 T=+21", TYPE_TEMP, temp, 21, {status3(TYPE_TEMP, 21)}},
      {"SN3 T=120", TYPE_TEMP, temp, 120, {status3(TYPE_TEMP, 120)}},
      {"sn3 t=72", TYPE_TEMP, temp, 72, {status3(TYPE_TEMP, 72)}},
      // A humidity control reports its humidity, whatever the line read.
      {"SN3 T=72", TYPE_HUMID, temp, 72, {status3(TYPE_HUMID, 40)}},
      {"SN3 HUM=45", TYPE_HUMID, humid, 45, {status3(TYPE_HUMID, 45)}},
      {"SN3 HUM=45", TYPE_TEMP, humid, 45, {status3(TYPE_TEMP, 70)}},
      {"SN3 HUM=45", TYPE_UNK, humid, 45, {status3(TYPE_UNK, 45)}},
      // Set points, reported under the zone's own kind.
      {"SN3 SH=66", TYPE_TEMP, heatsp, 66, {setpointText(3, "heat", "temperature", 66)}},
      {"SN3 SC=80", TYPE_TEMP, coolsp, 80, {setpointText(3, "cool", "temperature", 80)}},
      {"SN3 sc=-4", TYPE_TEMP, coolsp, -4, {setpointText(3, "cool", "temperature", -4)}},
      {"SN3 SHUM=40", TYPE_HUMID, humsp, 40, {setpointText(3, "humid", "humidity", 40)}},
      {"SN3 SDEH=60", TYPE_HUMID, dehumsp, 60, {setpointText(3, "dehum", "humidity", 60)}},
      {"SN3 SHUM=40", TYPE_TEMP, humsp, 40, {setpointText(3, "humid", "temperature", 76)}},
      {"SN3 SHUM=40", TYPE_TEMP, heatsp, 68, {setpointText(3, "humid", "temperature", 76)}},
      {"SN3 SH=30", TYPE_TEMP, humsp, 35, {setpointText(3, "heat", "temperature", 30)}},
      {"SN3 SDEH=60", TYPE_TEMP, dehumsp, 60, {setpointText(3, "dehum", "temperature", 76)}},
      {"SN3 SH=30", TYPE_HUMID, heatsp, 30, {setpointText(3, "heat", "humidity", 55)}},
      {"SN3 SC=30", TYPE_UNK, coolsp, 30, {setpointText(3, "cool", "humidity", 55)}},
      {"SN3 SHUMX=1", TYPE_TEMP, humsp, 35, {}},
      // Modes and fan modes: a report only for a recognised value.
      {"SN3 M=HEAT", TYPE_TEMP, mode, MODE_HEAT, {status3(TYPE_TEMP, 70, "heat")}},
      {"SN3 M=heat", TYPE_TEMP, mode, MODE_HEAT, {status3(TYPE_TEMP, 70, "heat")}},
      {"SN3 M=COOL", TYPE_TEMP, mode, MODE_COOL, {status3(TYPE_TEMP, 70, "cool")}},
      {"SN3 M=EMHT", TYPE_TEMP, mode, MODE_EMHT, {status3(TYPE_TEMP, 70, "emht")}},
      {"SN3 M=HUMID", TYPE_HUMID, mode, MODE_HUMID, {status3(TYPE_HUMID, 40, "humid")}},
      {"SN3 m=Dehum", TYPE_HUMID, mode, MODE_DEHUMID, {status3(TYPE_HUMID, 40, "dehum")}},
      {"SN3 M=AUTO", TYPE_TEMP, mode, MODE_AUTO, {status3(TYPE_TEMP, 70, "auto")}},
      {"SN3 M=OFF", TYPE_TEMP, mode, MODE_OFF, {status3(TYPE_TEMP, 70, "off")}},
      {"SN3 M=COOLING", TYPE_TEMP, mode, MODE_UNK, {}},
      {"SN3 M=", TYPE_TEMP, mode, MODE_UNK, {}},
      {"SN3 F=AUTO", TYPE_TEMP, fan, FAN_AUTO, {status3(TYPE_TEMP, 70, "unknown", "auto")}},
      {"SN3 f=on", TYPE_TEMP, fan, FAN_ON, {status3(TYPE_TEMP, 70, "unknown", "on")}},
      {"SN3 F=OFF", TYPE_TEMP, fan, FAN_UNK, {}},
      // Control type and scale: by the first character, by the whole value.
      {"SN3 CT=0", TYPE_UNK, type, TYPE_TEMP, {}},
      {"SN3 CT=1", TYPE_TEMP, type, TYPE_HUMID, {}},
      {"SN3 CT=01", TYPE_HUMID, type, TYPE_TEMP, {}},
      {"SN3 CT=2", TYPE_TEMP, type, TYPE_TEMP, {}},
      {"SN3 CT=", TYPE_HUMID, type, TYPE_HUMID, {}},
      {"SN3 SCALE=F", TYPE_TEMP, scale, SCALE_F, {}},
      {"SN3 SCALE=C", TYPE_TEMP, scale, SCALE_C, {}},
      {"SN3 scale=f", TYPE_TEMP, scale, SCALE_F, {}},
      {"SN3 SCALE=FF", TYPE_TEMP, scale, SCALE_UNK, {}},
      // Locks and lock limits: stored, never reported.
      {"SN3 FANLK=0", TYPE_TEMP, fanlock, LOCK_NONE, {}},
      {"SN3 FANLK=1", TYPE_TEMP, fanlock, LOCK_TIME, {}},
      {"SN3 FANLK=2", TYPE_TEMP, fanlock, LOCK_FULL, {}},
      {"SN3 FANLK=3", TYPE_TEMP, fanlock, LOCK_UNK, {}},
      {"SN3 MODELK=2", TYPE_TEMP, modelock, LOCK_FULL, {}},
      {"SN3 MODELK=x", TYPE_TEMP, modelock, LOCK_UNK, {}},
      {"SN3 NETLK=0", TYPE_TEMP, netlock, NETLOCK_NONE, {}},
      {"SN3 NETLK=1", TYPE_TEMP, netlock, NETLOCK_FULL, {}},
      {"SN3 NETLK=2", TYPE_TEMP, netlock, NETLOCK_UNK, {}},
      {"SN3 UPDNLK=0", TYPE_TEMP, updnlock, TEMPLOCK_NONE, {}},
      {"SN3 UPDNLK=2", TYPE_TEMP, updnlock, TEMPLOCK_LIMIT, {}},
      {"SN3 UPDNLK=3", TYPE_TEMP, updnlock, TEMPLOCK_FULL, {}},
      {"SN3 UPDNLK=4", TYPE_TEMP, updnlock, TEMPLOCK_UNK, {}},
      {"SN3 LKTIME=30", TYPE_TEMP, locktime, 30, {}},
      {"SN3 LKLIMIT=5", TYPE_TEMP, locklimit, 5, {}},
      // Backlight: its own report.
      {"SN3 BLREADY=0", TYPE_TEMP, backlight, 0, {backlight3("OFF")}},
      {"SN3 BLREADY=1", TYPE_TEMP, backlight, 1, {backlight3("ON")}},
      {"SN3 blready=250", TYPE_TEMP, backlight, 250, {backlight3("ON")}},
      {"SN3 BLREADY=x", TYPE_TEMP, backlight, 0, {backlight3("OFF")}},
      // Names that match nothing leave the zone as it was.
      {"SN3 C8=ON", TYPE_TEMP, inited, IN_INIT, {}},
      {"SN3 TIME=0705", TYPE_TEMP, temp, 70, {}},
      {"SN3 HUMIDITY=4", TYPE_TEMP, humid, 40, {}},
      {"SN3 TT=4", TYPE_TEMP, temp, 70, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    seededZone3(c.kind);
    const auto heard = broadcastsOfReply(c.line);
    EXPECT_EQ(c.field(devices[2]), c.expected);
    EXPECT_EQ(heard, c.reports);
  }
}

// ---- Remote sensors -------------------------------------------------------------------

// Two-letter codes of eight positions; "--" is a position the line left as
// it was (holding `kept`).
std::array<int, SENSOR_POSITIONS> kinds(const std::vector<std::string>& codes, rs_t kept) {
  std::array<int, SENSOR_POSITIONS> out{};
  for (size_t i = 0; i < SENSOR_POSITIONS; i++) {
    const std::string& code = codes[i];
    out[i] = code == "--"   ? kept
             : code == "CT" ? RS_CT
             : code == "RT" ? RS_RT
             : code == "CH" ? RS_CH
             : code == "RH" ? RS_RH
             : code == "XX" ? RS_XX
                            : RS_UNK;
  }
  return out;
}

TEST_F(DecoderTest, SensorModulesAreReadInGroupsOfNineAndCounted) {
  struct Case {
    const char* value;
    std::vector<std::string> types;
    int added;
  };
  const Case cases[] = {
      {"M1:CT,XX;M2:RT,RH;", {"CT", "XX", "RT", "RH", "--", "--", "--", "--"}, 3},
      {"M2:RT,RH;", {"--", "--", "RT", "RH", "--", "--", "--", "--"}, 2},
      {"M4:XX,XX;", {"--", "--", "--", "--", "--", "--", "XX", "XX"}, 0},
      // A short last group: what lies past the end reads as nothing.
      {"M1:RT,RH;M3:CT", {"RT", "RH", "--", "--", "CT", "UN", "--", "--"}, 3},
      {"M3", {"--", "--", "--", "--", "UN", "UN", "--", "--"}, 0},
      // Only the module digit and the two codes are examined.
      {"x1yCTzRH?", {"CT", "RH", "--", "--", "--", "--", "--", "--"}, 2},
      // Codes compare with case; unknown codes are stored but not counted.
      {"M1:rt,rh;M2:QQ,CH;", {"UN", "UN", "UN", "CH", "--", "--", "--", "--"}, 1},
      // Groups of modules outside 1 to 4 are ignored.
      {"M5:RT,RH;M0:CT,CT;M1:CH,XX;M9:RT,RT;", {"CH", "XX", "--", "--", "--", "--", "--", "--"}, 1},
      // Every group counts, even one module described twice.
      {"M1:RT,RH;M1:RT,RH;M1:RT,RH;M1:RT,RH;M1:RT,RH;",
       {"RT", "RH", "--", "--", "--", "--", "--", "--"},
       10},
      {"", {"--", "--", "--", "--", "--", "--", "--", "--"}, 0},
  };
  for (const auto& c : cases) {
    for (rs_t kept : {RS_CT, RS_RH}) {
      SCOPED_TRACE(std::string(c.value) + " over " + remotesensorType(kept));
      devtype& zone = seededZone3(TYPE_TEMP);
      for (int p = 0; p < SENSOR_POSITIONS; p++) {
        zone.mod_types[p] = kept;
        zone.mod_values[p] = 7;
      }
      zone.nsensors = 1;  // not reset by the reply: counted on
      const auto heard = broadcastsOfReply(std::string("SN3 RSM=") + c.value);
      std::array<int, SENSOR_POSITIONS> got{};
      for (int p = 0; p < SENSOR_POSITIONS; p++) got[p] = zone.mod_types[p];
      EXPECT_EQ(got, kinds(c.types, kept));
      EXPECT_EQ(zone.nsensors, 1 + c.added);
      for (int p = 0; p < SENSOR_POSITIONS; p++) EXPECT_EQ(zone.mod_values[p], 7);
      EXPECT_EQ(zone.coolsp, 76);
      EXPECT_TRUE(heard.empty());
    }
  }
}

std::string remote3(int number, const char* type, const char* kind = nullptr, int value = 0) {
  WirePairs body = {{"zone", "3"},
                    {"external-sensor-number", std::to_string(number)},
                    {"external-sensor-type", type}};
  if (kind != nullptr) body.emplace_back(kind, std::to_string(value));
  return trigger("hvac.zone", body);
}

TEST_F(DecoderTest, RemoteReadingsGoToTheirPositionAndAreReported) {
  struct Case {
    const char* line;
    int position;  // -1: nothing stored
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"SN3 R2S1=68", 2, {remote3(3, "CT", "temperature", 68)}},
      {"SN3 R=66", 0, {remote3(1, "RT", "temperature", 66)}},
      {"SN3 r1s2=45", 1, {remote3(2, "RH", "humidity", 45)}},
      {"SN3 R3S2=51", 5, {remote3(6, "CH", "humidity", 51)}},
      {"SN3 R4S2=05", 7, {remote3(8, "RH", "humidity", 5)}},  // no +100 here
      {"SN3 R2S2=50", 3, {remote3(4, "XX")}},
      {"SN3 R3S1=9", 4, {remote3(5, "UNK")}},
      {"SN3 R1X1=60", 0, {remote3(1, "RT", "temperature", 60)}},  // third character not read
      {"SN3 R21=5", -1, {}},
      {"SN3 R1S12=5", -1, {}},
      {"SN3 RS=5", -1, {}},
      {"SN3 R5S1=5", -1, {}},
      {"SN3 R0S1=5", -1, {}},
      {"SN3 R1S3=5", -1, {}},
      {"SN3 R1S0=5", -1, {}},
      {"SN3 RXSY=5", -1, {}},
  };
  const rs_t layout[SENSOR_POSITIONS] = {RS_RT, RS_RH, RS_CT, RS_XX, RS_UNK, RS_CH, RS_UNK, RS_RH};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    devtype& zone = seededZone3(TYPE_TEMP);
    for (int p = 0; p < SENSOR_POSITIONS; p++) {
      zone.mod_types[p] = layout[p];
      zone.mod_values[p] = 7;
    }
    const auto heard = broadcastsOfReply(c.line);
    EXPECT_EQ(heard, c.reports);
    for (int p = 0; p < SENSOR_POSITIONS; p++) {
      if (p == c.position) continue;
      EXPECT_EQ(zone.mod_values[p], 7) << "position " << p;
      EXPECT_EQ(zone.mod_types[p], layout[p]);
    }
    EXPECT_EQ(zone.temp, 70);
  }
}

// ---- Running state --------------------------------------------------------------------

TEST_F(DecoderTest, RunningStateIndicatorsMoveStageAndFan) {
  struct Case {
    type_t kind;
    ms_t before;
    fs_t fanBefore;
    const char* value;
    ms_t after;
    fs_t fanAfter;
    bool reported;
  };
  const Case cases[] = {
      {TYPE_TEMP, MS_IDLE, FS_OFF, "G-,Y+,W-", MS_COOL, FS_ON, true},
      {TYPE_TEMP, MS_IDLE, FS_OFF, "G-,Y-,W+", MS_HEAT, FS_ON, true},
      {TYPE_TEMP, MS_IDLE, FS_OFF, "G+,Y+,W+", MS_COOL, FS_ON, true},  // first stage wins
      {TYPE_TEMP, MS_HEAT, FS_ON, "G-,Y-,W-", MS_IDLE, FS_OFF, true},
      // Both stages off: the fan counts as off whatever its own indicator.
      {TYPE_TEMP, MS_IDLE, FS_OFF, "G+,Y-,W-", MS_IDLE, FS_OFF, true},
      {TYPE_TEMP, MS_HEAT, FS_ON, "G+,Y-,W-", MS_IDLE, FS_OFF, true},
      {TYPE_TEMP, MS_COOL, FS_ON, "G+,Y+,W-", MS_COOL, FS_ON, true},
      // A humidity control, and a zone of unknown type, take the humidity meanings.
      {TYPE_HUMID, MS_IDLE, FS_OFF, "G-,D+,H-", MS_DEHUM, FS_ON, true},
      {TYPE_HUMID, MS_IDLE, FS_OFF, "G-,D-,H+", MS_HUMID, FS_ON, true},
      {TYPE_UNK, MS_IDLE, FS_OFF, "G-,Y+,W-", MS_DEHUM, FS_ON, true},
      {TYPE_UNK, MS_IDLE, FS_OFF, "G-,Y-,W+", MS_HUMID, FS_ON, true},
      // Offsets past the end count as neither sign.
      {TYPE_TEMP, MS_IDLE, FS_OFF, "G+", MS_IDLE, FS_ON, true},
      {TYPE_TEMP, MS_IDLE, FS_OFF, "G+,Y-", MS_IDLE, FS_ON, true},
      {TYPE_TEMP, MS_HEAT, FS_ON, "G-", MS_HEAT, FS_OFF, true},
      {TYPE_TEMP, MS_HEAT, FS_ON, "", MS_HEAT, FS_ON, false},
      {TYPE_TEMP, MS_HEAT, FS_ON, "G?,Y?,W?", MS_HEAT, FS_ON, false},
      {TYPE_TEMP, MS_IDLE, FS_OFF, "G-,Y-,W?", MS_IDLE, FS_OFF, true},
      // Only offsets 1, 4 and 7 are read.
      {TYPE_TEMP, MS_IDLE, FS_OFF, "x+yz-ab+", MS_HEAT, FS_ON, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " type " + std::to_string(c.kind));
    devtype& zone = seededZone3(c.kind);
    zone.modestate = c.before;
    zone.fanstate = c.fanBefore;
    const auto heard = broadcastsOfReply(std::string("SN3 HVAC=") + c.value);
    EXPECT_EQ(zone.modestate, c.after);
    EXPECT_EQ(zone.fanstate, c.fanAfter);
    std::vector<std::string> expected;
    if (c.reported) {
      expected.push_back(zoneStatus(
          3, "unknown", "unknown", modestateName(c.after), c.fanAfter == FS_ON ? "on" : "off",
          c.kind == TYPE_TEMP ? "temperature" : "humidity", c.kind == TYPE_TEMP ? 70 : 40));
    }
    EXPECT_EQ(heard, expected);
  }
}

TEST_F(DecoderTest, RunTimesAreCreditedWhenAStateIsLeft) {
  waitForFreshSecond();  // the steps below run within one wall-clock second
  devtype& zone = seededZone3(TYPE_TEMP);
  // The first running-state reply starts both clocks; nothing is credited.
  reply("SN3 HVAC=G-,Y-,W-");
  const long start = gw_now();
  EXPECT_EQ(zone.modetime, start);
  EXPECT_EQ(zone.fantime, start);
  struct Step {
    int after;  // seconds since the previous step
    const char* value;
    unsigned idle, cool, heat, fanOff, fanOn;  // counters after the step
  };
  const Step steps[] = {
      // The fan alone with both stages off: its off time is credited, and it
      // is taken as off again at once.
      {100, "G+,Y-,W-", 0, 0, 0, 100, 0},
      {50, "G-,Y-,W-", 0, 0, 0, 100, 0},
      // Cooling starts: idle time so far, and the fan's off time.
      {30, "G+,Y+,W-", 180, 0, 0, 180, 0},
      // Cooling straight to heating: the cooling period goes to the idle counter.
      {600, "G+,Y-,W+", 780, 0, 0, 180, 0},
      // Heating ends: its period, and the fan's running time since cooling began.
      {300, "G-,Y-,W-", 780, 0, 300, 180, 900},
      {20, "G-,Y-,W-", 780, 0, 300, 180, 900},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value);
    gw_advance_clock(s.after);
    reply(std::string("SN3 HVAC=") + s.value);
    EXPECT_EQ(zone.mode_runtimes[MS_IDLE], s.idle);
    EXPECT_EQ(zone.mode_runtimes[MS_COOL], s.cool);
    EXPECT_EQ(zone.mode_runtimes[MS_HEAT], s.heat);
    EXPECT_EQ(zone.fan_runtimes[FS_OFF], s.fanOff);
    EXPECT_EQ(zone.fan_runtimes[FS_ON], s.fanOn);
  }
  EXPECT_EQ(zone.mode_runtimes[MS_HUMID] + zone.mode_runtimes[MS_DEHUM], 0u);
}

// ---- Identification ---------------------------------------------------------------

TEST_F(DecoderTest, ALineWithoutEqualsSignIsTheModelTextOrNothing) {
  const std::string longText = "MODEL#" + std::string(60, 'x');
  struct Case {
    std::string line;
    std::string id;
  };
  const Case cases[] = {
      {"SN3 MODEL#8870 V2.3", "MODEL#8870 V2.3"},
      {"SN3 model#8870", "model#8870"},
      {"SN3 Model#", "Model#"},
      {"SN3 SERIAL 1", ""},
      {"SN3 MODEL", ""},
      {"SN3 MODEL#A=B", ""},  // a name with a value, unknown
      {"SN3 " + longText, longText.substr(0, ZONE_ID_SIZE - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    seededZone3(TYPE_TEMP);
    EXPECT_TRUE(broadcastsOfReply(c.line).empty());
    EXPECT_EQ(std::string(devices[2].id), c.id);
  }
}

// ---- Zone bookkeeping ----------------------------------------------------------------

TEST_F(DecoderTest, EveryAcceptedLineMarksTheZoneHeard) {
  devtype& zone = devices[4];
  zone.lastheard = 1;
  reply("SN5 NOSUCH=1");
  EXPECT_TRUE(zone.present);
  EXPECT_TRUE(zone.online);
  EXPECT_LE(gw_now() - zone.lastheard, 1);
  EXPECT_EQ(zone.inited, IN_STARTUP);  // a fresh zone starts nothing
  EXPECT_TRUE(tick().empty());
}

TEST_F(DecoderTest, ReinitialisationStartsOnceForAZoneThatCameBackOrLostItsSetUp) {
  struct Case {
    char online;
    init_t before;
    const char* line;
    init_t after;
    int nsensorsAfter;  // starts at 2
    bool starts;
  };
  const Case cases[] = {
      // Offline and uninitialised: any reply starts it, C8=OFF just once.
      {0, IN_UNINIT, "SN3 T=70", IN_RESET, 2, true},
      {0, IN_UNINIT, "SN3 C8=OFF", IN_RESET, 2, true},
      // Online and initialised: C8=OFF (any case) starts it and forgets the sensors.
      {1, IN_INIT, "SN3 C8=OFF", IN_RESET, 0, true},
      {1, IN_INIT, "SN3 c8=off", IN_RESET, 0, true},
      {1, IN_UNINIT, "SN3 C8=OFF", IN_RESET, 0, true},
      {1, IN_INIT, "SN3 C8=ON", IN_INIT, 2, false},
      {1, IN_UNINIT, "SN3 T=70", IN_UNINIT, 2, false},
      // During the load sequence, or while being set up already, nothing.
      {1, IN_STARTUP, "SN3 C8=OFF", IN_STARTUP, 2, false},
      {0, IN_STARTUP, "SN3 C8=OFF", IN_STARTUP, 2, false},
      {1, IN_RESET, "SN3 C8=OFF", IN_RESET, 2, false},
      // Never heard before, after a load: initialised already, nothing to start.
      {0, IN_INIT, "SN3 T=70", IN_INIT, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " online " + std::to_string(c.online) + " inited " +
                 std::to_string(c.before));
    stopSequencers();
    devtype& zone = seededZone3(TYPE_TEMP);
    zone.online = c.online;
    zone.inited = c.before;
    zone.nsensors = 2;
    reply(c.line);
    EXPECT_EQ(zone.inited, c.after);
    EXPECT_EQ(zone.nsensors, c.nsensorsAfter);
    EXPECT_TRUE(zone.online);
    // A second reply of the same kind starts nothing more.
    reply(c.line);
    const std::vector<std::string> first =
        c.starts ? std::vector<std::string>{"SN3 CR=NORMAL\r"} : std::vector<std::string>{};
    EXPECT_EQ(tick(), first);
  }
}

TEST_F(DecoderTest, DebugTraceShowsTimeSlotNameAndValue) {
  debug = 1;
  StderrCapture capture;
  waitForFreshSecond();
  const time_t now = static_cast<time_t>(gw_now());
  reply("SN3 T=72");
  reply("SN64 MODEL#8870");
  reply("SN0 T=1");
  capture.restore();
  char when[32] = "";
  ctime_r(&now, when);
  const std::string stamp(when, 24);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{stamp + " 2 T 72", stamp + " 63  MODEL#8870"}));
}

}  // namespace
