// decoder: one reply line of a thermostat into its zone record.
//
// A line is "SN", the thermostat's number, a separator, then NAME=VALUE (or
// an identification text without "="). Every accepted line marks the zone
// present and online; a thermostat heard again after it went silent, or one
// that has lost its set-up, is initialised again. The line then updates the
// record, keeps the running-state and fan time accounts, and says which
// report, if any, it calls for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gateway.h"

namespace {

// Both sizes include the closing NUL, so a name keeps at most 19 characters and a value 49;
// anything longer is cut, not refused.
constexpr int kNameSize = 20;
constexpr int kValueSize = 50;

// What one line asks the report step to send.
struct Outcome {
  char zonechanged = 0;
  char backlight = 0;
  // Position of the remote sensor that was read, 0 to 7, or -1 when the line carried no sensor
  // reading.
  int external = -1;
  sp_t spchanged = SP_UNK;
};

struct Line {
  int unit;
  char command[kNameSize];
  char value[kValueSize];
};

// The limit is the size of the stored name, so whole names are compared, ignoring case: "SH" does
// not match "SHUM". A prefix test needs its own shorter length, as the one for "R" in dispatch
// has.
bool nameIs(const char* command, const char* name) {
  return xPL_strncmpIgnoreCase(command, name, kNameSize) == 0;
}

bool valueIs(const char* value, const char* text) {
  return xPL_strncmpIgnoreCase(value, text, kValueSize) == 0;
}

// Text without leading digits gives 0, and that 0 is stored like any other reading.
int number(const char* value) {
  return static_cast<int>(strtol(value, nullptr, 10));
}

// The character at an offset of the value, or NUL past its end.
char at(const char* value, size_t offset) {
  return offset < strlen(value) ? value[offset] : '\0';
}

void copyCut(char* to, const char* from, size_t length, size_t size) {
  if (length > size - 1) length = size - 1;
  memcpy(to, from, length);
  to[length] = '\0';
}

// Reads the thermostat number and splits the line; false when it is no reply.
bool splitLine(char* buffer, Line* line) {
  if (xPL_strncmpIgnoreCase(buffer, "SN", 2) != 0 || strchr(buffer, ' ') == nullptr) return false;
  char* end = nullptr;
  const long address = strtol(buffer + 2, &end, 10);
  // No digits after "SN", or a number outside 1 to ZONE_COUNT, is refused here. The unit indexes
  // devices and zonehealth without a further check, so this line keeps those accesses in range.
  if (end == buffer + 2 || address <= 0 || address > ZONE_COUNT) return false;
  line->unit = static_cast<int>(address - 1);
  // The character right after the number separates it from the name.
  char* name = *end != '\0' ? end + 1 : end;
  // "SN3 T=72" gives unit 2, name "T" and value "72". The "=" is overwritten with a NUL, so the
  // caller's buffer is changed. Only the first "=" splits; later ones stay in the value.
  char* equals = strchr(name, '=');
  memset(line->command, 0, sizeof line->command);
  memset(line->value, 0, sizeof line->value);
  if (equals != nullptr) {
    *equals = '\0';
    copyCut(line->command, name, static_cast<size_t>(equals - name), kNameSize);
    copyCut(line->value, equals + 1, strlen(equals + 1), kValueSize);
  } else {
    // Without "=" the name stays empty, which dispatch takes as an identification text.
    copyCut(line->value, name, strlen(name), kValueSize);
  }
  return true;
}

void traceLine(const Line& line) {
  const time_t now = static_cast<time_t>(gw_now());
  char when[32] = "";
  ctime_r(&now, when);
  // ctime_r ends its 24 characters with a newline, which would break the trace line in two.
  when[24] = '\0';
  fprintf(stderr, "%s %ld %s %s\n", when, static_cast<long>(line.unit), line.command, line.value);
}

// The old online flag must be tested before it is set, as only a zone that was offline and
// IN_UNINIT is initialised again here. This runs before the line is decoded, so even a name the
// gateway does not know keeps the zone online.
void noteHeard(int unit) {
  devtype& zone = devices[unit];
  zone.present = 1;
  if (!zone.online && zone.inited == IN_UNINIT) {
    zone.inited = IN_RESET;
    startReinit(unit);
  }
  zone.online = 1;
  zone.lastheard = gw_now();
}

// ---- Replies with a table of values -----------------------------------------

template <typename T>
struct Named {
  const char* text;
  T value;
};

constexpr Named<hvacmode_t> kModes[] = {
    {"HEAT", MODE_HEAT},     {"COOL", MODE_COOL}, {"EMHT", MODE_EMHT}, {"HUMID", MODE_HUMID},
    {"DEHUM", MODE_DEHUMID}, {"AUTO", MODE_AUTO}, {"OFF", MODE_OFF}};
constexpr Named<fan_t> kFans[] = {{"AUTO", FAN_AUTO}, {"ON", FAN_ON}};

// On an unknown text the result is left alone, so the zone keeps its last known mode or fan
// setting and no report is asked for.
template <typename T, size_t N>
bool lookUp(const Named<T> (&table)[N], const char* value, T* result) {
  for (const auto& entry : table) {
    if (valueIs(value, entry.text)) {
      *result = entry.value;
      return true;
    }
  }
  return false;
}

// A digit code: "0" gives codes[0], "1" codes[1] and so on.
template <typename T, size_t N>
void digitCode(const char* value, const T (&codes)[N], T* field) {
  // Only the first character counts. With the three entries of kLocks, "2" gives LOCK_FULL, while
  // "3" or an empty value leaves the field as it was.
  const int digit = value[0] - '0';
  if (digit >= 0 && digit < static_cast<int>(N)) *field = codes[digit];
}

// ---- Remote sensors ----------------------------------------------------------

bool validPosition(int module, int sensor) {
  // Four modules of two sensors each make positions 0 to 7, the index into mod_types and
  // mod_values.
  return module >= 1 && module <= 4 && sensor >= 1 && sensor <= 2;
}

void countSensor(devtype& zone, int position, rs_t kind) {
  zone.mod_types[position] = kind;
  if (kind != RS_UNK && kind != RS_XX) zone.nsensors++;
}

// The value is read in groups of nine characters: the module digit at offset 1, the two sensor
// codes at 3 and 6. "M2 CT RH " sets position 2 to RS_CT and position 3 to RS_RH. A group cut
// short reads as NULs, and one without a valid module digit is skipped.
void sensorModules(devtype& zone, const char* value) {
  const size_t length = strlen(value);
  for (size_t group = 0; group < length; group += 9) {
    const int module = at(value, group + 1) - '0';
    if (!validPosition(module, 1)) continue;
    // These pairs have no closing NUL; remotesensor compares exactly two characters and must go on
    // doing so.
    const char first[2] = {at(value, group + 3), at(value, group + 4)};
    const char second[2] = {at(value, group + 6), at(value, group + 7)};
    countSensor(zone, 2 * (module - 1), remotesensor(first));
    countSensor(zone, 2 * (module - 1) + 1, remotesensor(second));
  }
}

void sensorReading(devtype& zone, const Line& line, Outcome* out) {
  const size_t length = strlen(line.command);
  int module = 0, sensor = 0;
  // A bare "R" is module 1, sensor 1. A four-character name has its digits at offsets 1 and 3, so
  // "R2S1" gives position 2. Other lengths leave both at 0, which validPosition refuses, and the
  // line then changes nothing.
  if (length == 1) {
    module = 1;
    sensor = 1;
  } else if (length == 4) {
    module = line.command[1] - '0';
    sensor = line.command[3] - '0';
  }
  if (!validPosition(module, sensor)) return;
  const int position = 2 * (module - 1) + (sensor - 1);
  zone.mod_values[position] = number(line.value);
  out->external = position;
  out->zonechanged = 1;
}

// ---- Running state -------------------------------------------------------------

void creditFan(devtype& zone, fs_t leaving, long now) {
  // Seconds since the last change go to the state being left, then the stamp moves on, so no
  // second is counted twice. Callers do this before they change fanstate.
  zone.fan_runtimes[leaving] += static_cast<unsigned int>(now - zone.fantime);
  zone.fantime = now;
}

void enterActive(devtype& zone, ms_t state, long now) {
  if (zone.modestate != state) {
    zone.mode_runtimes[MS_IDLE] += static_cast<unsigned int>(now - zone.modetime);
    zone.modetime = now;
    zone.modestate = state;
  }
  // An active mode implies a running fan, whatever the fan's own sign said just before in the same
  // line.
  if (zone.fanstate == FS_OFF) {
    creditFan(zone, FS_OFF, now);
    zone.fanstate = FS_ON;
  }
}

void goIdle(devtype& zone, long now) {
  if (zone.modestate != MS_IDLE) {
    zone.mode_runtimes[zone.modestate] += static_cast<unsigned int>(now - zone.modetime);
    zone.modetime = now;
    zone.modestate = MS_IDLE;
  }
  if (zone.fanstate == FS_ON) {
    creditFan(zone, FS_ON, now);
    zone.fanstate = FS_OFF;
  }
}

// Time is credited only when the state changes; a repeated sign lets the current span run on. A
// character other than "+" or "-" changes nothing.
void fanIndicator(devtype& zone, char sign, long now, Outcome* out) {
  if (sign == '+') {
    out->zonechanged = 1;
    if (zone.fanstate == FS_OFF) creditFan(zone, FS_OFF, now);
    zone.fanstate = FS_ON;
  } else if (sign == '-') {
    out->zonechanged = 1;
    if (zone.fanstate == FS_ON) creditFan(zone, FS_ON, now);
    zone.fanstate = FS_OFF;
  }
}

void runningState(devtype& zone, const char* value, Outcome* out) {
  const long now = gw_now();
  // A stamp of 0 means no running state was seen yet. Without this start, the first credit would
  // be the whole time since 1970.
  if (zone.fantime == 0) zone.fantime = now;
  if (zone.modetime == 0) zone.modetime = now;
  fanIndicator(zone, at(value, 1), now, out);
  const bool temperature = zone.type == TYPE_TEMP;
  // In "F+ C+ H-" the signs stand at offsets 1, 4 and 7: fan on, first output on, second off,
  // which is MS_COOL for a TYPE_TEMP zone and MS_DEHUM otherwise. The first output wins if both
  // show "+", and a value too short to hold both signs does not make the zone idle.
  const char first = at(value, 4), second = at(value, 7);
  if (first == '+') {
    out->zonechanged = 1;
    enterActive(zone, temperature ? MS_COOL : MS_DEHUM, now);
  } else if (second == '+') {
    out->zonechanged = 1;
    enterActive(zone, temperature ? MS_HEAT : MS_HUMID, now);
  } else if (first == '-' && second == '-') {
    out->zonechanged = 1;
    goIdle(zone, now);
  }
}

// ---- The vocabulary ---------------------------------------------------------------

void controlType(devtype& zone, const char* value) {
  if (value[0] == '0') zone.type = TYPE_TEMP;
  if (value[0] == '1') zone.type = TYPE_HUMID;
}

void lostSetup(devtype& zone, int unit, const char* value) {
  if (!valueIs(value, "OFF")) return;
  // In other states, such as the IN_RESET set below, a further "OFF" is ignored, so it does not
  // start the initialisation over.
  if (zone.inited != IN_UNINIT && zone.inited != IN_INIT) return;
  zone.inited = IN_RESET;
  // countSensor adds to this count, so it must start from zero before the modules are reported
  // again.
  zone.nsensors = 0;
  startReinit(unit);
}

void displayScale(devtype& zone, const char* value) {
  if (valueIs(value, "F")) zone.scale = SCALE_F;
  if (valueIs(value, "C")) zone.scale = SCALE_C;
}

void setPoint(int* field, const char* value, sp_t which, Outcome* out) {
  *field = number(value);
  out->spchanged = which;
}

void temperature(devtype& zone, const char* value, Outcome* out) {
  zone.temp = number(value);
  // Readings up to 19 are taken as having lost their leading hundred: 4 becomes 104 and 19 becomes
  // 119, while 20 stays 20.
  if (zone.temp <= 19) zone.temp += 100;
  out->zonechanged = 1;
}

void identification(devtype& zone, const char* value) {
  if (xPL_strncmpIgnoreCase(value, "MODEL#", 6) == 0)
    copyCut(zone.id, value, strlen(value), ZONE_ID_SIZE);
}

// The place in each of these tables is the digit the thermostat sends, so the order must not
// change.
constexpr lock_t kLocks[] = {LOCK_NONE, LOCK_TIME, LOCK_FULL};
constexpr netlock_t kNetLocks[] = {NETLOCK_NONE, NETLOCK_FULL};
constexpr templock_t kTempLocks[] = {TEMPLOCK_NONE, TEMPLOCK_TIME, TEMPLOCK_LIMIT, TEMPLOCK_FULL};

// Applies one reply; first match wins, in this order. False for a name the
// gateway does not know.
bool dispatch(const Line& line, Outcome* out) {
  devtype& zone = devices[line.unit];
  const char* name = line.command;
  const char* value = line.value;
  if (nameIs(name, "CT")) {
    controlType(zone, value);
  } else if (nameIs(name, "C8")) {
    lostSetup(zone, line.unit, value);
  } else if (nameIs(name, "SCALE")) {
    displayScale(zone, value);
  } else if (nameIs(name, "RSM")) {
    sensorModules(zone, value);
  } else if (xPL_strncmpIgnoreCase(name, "R", 1) == 0) {
    // This matches every name that starts with "R", so "RSM" has to be tested before it, as would
    // any new name with that letter.
    sensorReading(zone, line, out);
  } else if (nameIs(name, "SH")) {
    setPoint(&zone.heatsp, value, SP_HEAT, out);
  } else if (nameIs(name, "SC")) {
    setPoint(&zone.coolsp, value, SP_COOL, out);
  } else if (nameIs(name, "SHUM")) {
    setPoint(&zone.humsp, value, SP_HUMID, out);
  } else if (nameIs(name, "SDEH")) {
    setPoint(&zone.dehumsp, value, SP_DEHUM, out);
  } else if (nameIs(name, "T")) {
    temperature(zone, value, out);
  } else if (nameIs(name, "HUM")) {
    zone.humid = number(value);
    out->zonechanged = 1;
  } else if (nameIs(name, "M")) {
    if (lookUp(kModes, value, &zone.mode)) out->zonechanged = 1;
  } else if (nameIs(name, "F")) {
    if (lookUp(kFans, value, &zone.fan)) out->zonechanged = 1;
  } else if (nameIs(name, "HVAC")) {
    runningState(zone, value, out);
  } else if (nameIs(name, "FANLK")) {
    digitCode(value, kLocks, &zone.fanlock);
  } else if (nameIs(name, "MODELK")) {
    digitCode(value, kLocks, &zone.modelock);
  } else if (nameIs(name, "NETLK")) {
    digitCode(value, kNetLocks, &zone.netlock);
  } else if (nameIs(name, "UPDNLK")) {
    digitCode(value, kTempLocks, &zone.updnlock);
  } else if (nameIs(name, "LKTIME")) {
    zone.locktime = number(value);
  } else if (nameIs(name, "LKLIMIT")) {
    zone.locklimit = number(value);
  } else if (nameIs(name, "BLREADY")) {
    zone.backlight = number(value);
    out->zonechanged = 1;
    out->backlight = 1;
  } else if (name[0] == '\0') {
    identification(zone, value);
  } else {
    return false;
  }
  return true;
}

}  // namespace

rs_t remotesensor(const char* p) {
  constexpr Named<rs_t> kCodes[] = {
      {"CT", RS_CT}, {"RT", RS_RT}, {"CH", RS_CH}, {"RH", RS_RH}, {"XX", RS_XX}};
  for (const auto& code : kCodes) {
    if (strncmp(p, code.text, 2) == 0) return code.value;
  }
  return RS_UNK;
}

// The names stand in the order of the rs_t values; a new kind needs its name at the same place and
// the upper bound moved.
const char* remotesensorType(rs_t rst) {
  constexpr const char* kNames[] = {"UNK", "CT", "RT", "CH", "RH", "XX"};
  if (rst < RS_UNK || rst > RS_XX) return "UNK";
  return kNames[rst];
}

// Takes one framed, NUL-terminated line and modifies it. A line that cannot be split is only
// counted; it marks no zone as heard.
void parse(char* buffer) {
  Line line;
  if (!splitLine(buffer, &line)) {
    health.repliesNotUnderstood++;
    return;
  }
  if (debug) traceLine(line);
  noteHeard(line.unit);
  zonehealth[line.unit].replies++;
  Outcome out;
  if (dispatch(line, &out)) {
    health.repliesDecoded++;
  } else {
    health.repliesNotUnderstood++;
  }
  // These three follow dispatch because they work from the updated record: confirmCheckZone
  // compares it with the commanded value. They run for an unknown name too, then with an Outcome
  // that asks for nothing.
  reportZone(line.unit, out.zonechanged, out.backlight, out.external, out.spchanged);
  confirmCheckZone(line.unit);
  mqttZoneChanged(line.unit, out.external);
}
