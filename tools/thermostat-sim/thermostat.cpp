// One simulated thermostat: answers, commands, regulation and drift.
#include "thermostat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.h"

namespace tsim {

namespace {

// One table serves both directions: modeReply() writes these words and parseMode() accepts them in
// any letter case.
struct ModeName {
  Mode mode;
  const char* reply;
};
constexpr std::array<ModeName, 7> kModes{{{Mode::Heat, "HEAT"},
                                          {Mode::Cool, "COOL"},
                                          {Mode::EmHeat, "EMHT"},
                                          {Mode::Humid, "HUMID"},
                                          {Mode::Dehum, "DEHUM"},
                                          {Mode::Auto, "AUTO"},
                                          {Mode::Off, "OFF"}}};

struct RunningName {
  Running running;
  const char* name;
};
constexpr std::array<RunningName, 5> kRunning{{{Running::Idle, "idle"},
                                               {Running::Cool, "cool"},
                                               {Running::Heat, "heat"},
                                               {Running::Humid, "humid"},
                                               {Running::Dehum, "dehum"}}};

// These codes appear in the "RSM" answer, where XX marks an empty sensor place; parseKind() also
// takes the word "none" for it.
struct KindName {
  Kind kind;
  const char* code;
};
constexpr std::array<KindName, 5> kKinds{
    {{Kind::None, "XX"}, {Kind::CT, "CT"}, {Kind::RT, "RT"}, {Kind::CH, "CH"}, {Kind::RH, "RH"}}};

// Integer items that are only stored, with the range a command may set.
struct LockItem {
  const char* name;
  // A pointer to member lets value() read and apply() write the field through the same row, so a
  // new stored item needs a row here and, to be reported on change, its name in reportable().
  int Thermostat::*field;
  long max;
};
constexpr std::array<LockItem, 6> kLocks{{{"FANLK", &Thermostat::fanLock, 2},
                                          {"MODELK", &Thermostat::modeLock, 2},
                                          {"NETLK", &Thermostat::netLock, 1},
                                          {"UPDNLK", &Thermostat::updnLock, 3},
                                          {"LKTIME", &Thermostat::lockTime, 999},
                                          {"LKLIMIT", &Thermostat::lockLimit, 999}}};

// Drift and equipment rates, per simulated minute, in degrees Fahrenheit or
// percent relative humidity.
constexpr double kHeatLoss = 0.005;     // share of the indoor-outdoor gap
constexpr double kHumidityLoss = 0.01;  // same for humidity
constexpr double kHeatRate = 0.5;
constexpr double kEmergencyHeatRate = 0.8;
constexpr double kCoolRate = 0.45;
constexpr double kHumidifyRate = 0.3;
// Long advances are cut into pieces of this size so that regulate() sees a set point soon after it
// is crossed.
constexpr double kStepMinutes = 0.5;  // integration step

// Longer texts are cut to this length, not refused.
constexpr size_t kMaxMessage = 200;  // longest display text kept

// An empty result means neither word was given, which callers treat as a refused command.
std::optional<bool> parseOnOff(std::string_view v) {
  if (iequals(v, "ON")) return true;
  if (iequals(v, "OFF")) return false;
  return std::nullopt;
}

// Indoor readings travel as at most two digits: 105 is sent as 05.
std::string indoorText(double t) {
  // Rounding comes before the range test, so 99.5 becomes 100 and is sent as "00", while 119.6
  // becomes 120 and is sent in full. A reading of 7 is padded to "07".
  long v = std::lround(t);
  char buf[24];
  // The display has two digits: 100 to 119 lose their hundred (a listener
  // adds it back to readings of 19 or less); higher readings go in full.
  if (v >= 0 && v < 120)
    std::snprintf(buf, sizeof buf, "%02ld", v % 100);
  else
    std::snprintf(buf, sizeof buf, "%ld", v);
  return buf;
}

std::string humidityText(double h) {
  // Clamped first, so the text stays within 0 to 100 even for a reading outside that range.
  return std::to_string(std::lround(std::clamp(h, 0.0, 100.0)));
}

// "C<n>" with n from 1 to 12 gives n - 1, anything else -1.
int flagIndex(std::string_view name) {
  if (name.size() < 2 || name[0] != 'C') return -1;
  auto n = parseLong(name.substr(1), 1, kFlags);
  // parseLong accepts a leading plus sign, so "C+3" has to be turned away here; a minus sign
  // already fails the lower bound. Names such as "CR" fail as numbers and give -1.
  return (n && name[1] != '+') ? static_cast<int>(*n - 1) : -1;
}

// "R<m>S<s>" with m from 1 to 4 and s 1 or 2 gives the position 0..7, else -1.
int sensorPosition(std::string_view name) {
  if (name.size() != 4 || name[0] != 'R' || name[2] != 'S') return -1;
  if (name[1] < '1' || name[1] > '4' || name[3] < '1' || name[3] > '2') return -1;
  // R3S2 gives 2 * 2 + 1 = 5; callers split it again into module 5 / 2 = 2 and sensor 5 % 2 = 1,
  // both counted from 0.
  return (name[1] - '1') * 2 + (name[3] - '1');
}

// True for an empty text as well, so callers check the length themselves.
bool allDigits(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs digits at `at` and `at` + 1; the validators test length and digits before they call it.
int twoDigits(std::string_view v, size_t at) {
  return (v[at] - '0') * 10 + (v[at + 1] - '0');
}

// HHMM, 24-hour clock.
bool validTime(std::string_view v) {
  return v.size() == 4 && allDigits(v) && twoDigits(v, 0) <= 23 && twoDigits(v, 2) <= 59;
}

// MMDDYY.
bool validDate(std::string_view v) {
  if (v.size() != 6 || !allDigits(v)) return false;
  int month = twoDigits(v, 0), day = twoDigits(v, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Whether a stage may keep running in a mode.
bool stagePermitted(Running r, Mode m) {
  // Off permits nothing but idle and Auto permits every stage. Emergency heat has no stage of its
  // own: it runs the heat stage, and advance() picks the rate from the mode.
  switch (r) {
    case Running::Idle:
      return true;
    case Running::Heat:
      return m == Mode::Heat || m == Mode::EmHeat || m == Mode::Auto;
    case Running::Cool:
      return m == Mode::Cool || m == Mode::Auto;
    case Running::Humid:
      return m == Mode::Humid || m == Mode::Auto;
    case Running::Dehum:
      return m == Mode::Dehum || m == Mode::Auto;
  }
  return false;
}

}  // namespace

const char* modeReply(Mode m) {
  for (const auto& e : kModes)
    if (e.mode == m) return e.reply;
  return "OFF";
}

std::optional<Mode> parseMode(std::string_view s) {
  for (const auto& e : kModes)
    if (iequals(s, e.reply)) return e.mode;
  return std::nullopt;
}

const char* runningName(Running r) {
  for (const auto& e : kRunning)
    if (e.running == r) return e.name;
  return "idle";
}

std::optional<Running> parseRunning(std::string_view s) {
  for (const auto& e : kRunning)
    if (iequals(s, e.name)) return e.running;
  return std::nullopt;
}

const char* kindCode(Kind k) {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.code;
  return "XX";
}

std::optional<Kind> parseKind(std::string_view s) {
  if (iequals(s, "none")) return Kind::None;
  for (const auto& e : kKinds)
    if (iequals(s, e.code)) return e.kind;
  return std::nullopt;
}

// Decides which indoor value a sensor drifts with in advance(): these kinds follow the
// temperature, CH and RH the humidity.
bool isTemperatureKind(Kind k) {
  return k == Kind::CT || k == Kind::RT;
}

bool Thermostat::modeAllowed(Mode m) const {
  if (m == Mode::Auto || m == Mode::Off) return true;
  bool humidMode = m == Mode::Humid || m == Mode::Dehum;
  // Both sides must agree: Humid on a temperature thermostat compares true with false and is
  // refused, as is Heat on a humidity one.
  return humidMode == (control == Control::Humid);
}

bool Thermostat::runningAllowed(Running r) const {
  if (r == Running::Idle) return true;
  bool humidStage = r == Running::Humid || r == Running::Dehum;
  // The same rule as for modes, with idle fitting either type.
  return humidStage == (control == Control::Humid);
}

std::string Thermostat::idText() const {
  if (!id.empty()) return id;
  return control == Control::Temp ? "MODEL#TSIM-100 T" : "MODEL#TSIM-100 H";
}

bool Thermostat::notifying() const {
  // A single flag that is off is enough to keep the thermostat from sending notices.
  return !silent && std::all_of(flags.begin(), flags.end(), [](bool f) { return f; });
}

bool Thermostat::ignores(std::string_view name) const {
  return ignoreAll || std::find(ignored.begin(), ignored.end(), name) != ignored.end();
}

// Can stop a stage but never starts one; starting needs the readings and is left to regulate().
// The fan is worked out last because it depends on the stage that remains.
void Thermostat::followMode() {
  if (!stagePermitted(running, mode)) running = Running::Idle;
  fanRunning = fanOn || running != Running::Idle;
}

// Names are matched exactly, in upper case. The result is empty for an unknown name, for an item
// of the other control type and for a clock, date, message or sensor that is not there, so that
// answer() gives no line for it.
std::optional<std::string> Thermostat::value(std::string_view name) const {
  const bool temperature = control == Control::Temp;
  if (name == "CT") return temperature ? "0" : "1";
  if (name == "SCALE") return std::string(1, scale);
  // Module 1 with a CT sensor and an empty place, and module 3 with RH and RT, give
  // "M1:CT,XX;M3:RH,RT;". Modules that are not fitted are left out, and with none fitted the text
  // is empty but still a value.
  if (name == "RSM") {
    std::string v;
    for (size_t m = 0; m < modules.size(); ++m) {
      if (!modules[m].fitted) continue;
      v += 'M';
      v += static_cast<char>('1' + m);
      v += ':';
      v += kindCode(modules[m].sensors[0].kind);
      v += ',';
      v += kindCode(modules[m].sensors[1].kind);
      v += ';';
    }
    return v;
  }
  if (name == "M") return modeReply(mode);
  if (name == "F") return fanOn ? "ON" : "AUTO";
  if (name == "HVAC") {
    auto sign = [](bool on) { return on ? '+' : '-'; };
    // Both templates keep their signs at positions 1, 4 and 7, which the assignments below rely
    // on. A cooling temperature thermostat with its fan running gives "G+,Y+,W-".
    std::string v = temperature ? "G?,Y?,W?" : "G?,D?,H?";
    v[1] = sign(fanRunning);
    v[4] = sign(running == (temperature ? Running::Cool : Running::Dehum));
    v[7] = sign(running == (temperature ? Running::Heat : Running::Humid));
    return v;
  }
  for (const auto& l : kLocks)
    if (name == l.name) return std::to_string(this->*l.field);
  if (name == "BLREADY") return std::to_string(backlight);
  if (name == "ID") return idText();
  if (temperature && name == "T") return indoorText(temp);
  if (temperature && name == "SH") return std::to_string(heatSp);
  if (temperature && name == "SC") return std::to_string(coolSp);
  if (!temperature && name == "HUM") return humidityText(humidity);
  if (!temperature && name == "SHUM") return std::to_string(humidSp);
  if (!temperature && name == "SDEH") return std::to_string(dehumSp);
  if (int f = flagIndex(name); f >= 0) return flags[f] ? "ON" : "OFF";
  if (int p = sensorPosition(name); p >= 0) {
    const Module& mod = modules[p / 2];
    const Sensor& s = mod.sensors[p % 2];
    // A sensor needs both a fitted module and a kind; the reading kept for an empty place is not
    // shown.
    if (!mod.fitted || s.kind == Kind::None) return std::nullopt;
    return std::to_string(std::lround(s.reading));
  }
  if (name == "CR") return commReset;
  if (name == "CP") return commProtocol;
  if (name == "HOLD") return hold;
  if (name == "MENU") return menu;
  if (name == "TIME" && !clockTime.empty()) return clockTime;
  if (name == "DATE" && !clockDate.empty()) return clockDate;
  if (name == "MSG" && !message.empty()) return message;
  return std::nullopt;
}

std::optional<std::string> Thermostat::answer(std::string_view name) const {
  auto v = value(name);
  if (!v) return std::nullopt;
  // The identification goes out bare, while other items carry their name, as in "SH=70".
  if (name == "ID") return v;
  return std::string(name) + "=" + *v;
}

// An empty optional means the command was refused and nothing changed, since each branch checks
// its value before storing it. An empty string means it was stored without an item to confirm;
// otherwise the string names the item that shows the new value, which for MODE is "M" and for FAN
// is "F".
std::optional<std::string> Thermostat::apply(std::string_view name, std::string_view v) {
  const bool temperature = control == Control::Temp;
  if (name == "CR" || name == "CP") {
    if (v.empty()) return std::nullopt;
    (name == "CR" ? commReset : commProtocol) = upper(v);
    return "";
  }
  if (int f = flagIndex(name); f >= 0) {
    auto on = parseOnOff(v);
    if (!on) return std::nullopt;
    flags[f] = *on;
    return "";
  }
  if (name == "HOLD" || name == "MENU") {
    auto on = parseOnOff(v);
    if (!on) return std::nullopt;
    (name == "HOLD" ? hold : menu) = *on ? "ON" : "OFF";
    return "";
  }
  if (name == "MODE") {
    auto m = parseMode(v);
    if (!m || !modeAllowed(*m)) return std::nullopt;
    mode = *m;
    // A stage the new mode does not permit stops at once, even in a frozen house where regulate()
    // may not run.
    followMode();
    return "M";
  }
  if (name == "FAN") {
    if (!iequals(v, "ON") && !iequals(v, "AUTO")) return std::nullopt;
    fanOn = iequals(v, "ON");
    fanRunning = fanOn || running != Running::Idle;
    return "F";
  }
  struct SetPoint {
    const char* name;
    int Thermostat::*field;
    bool forTemperature;
    long lo, hi;
  };
  // The bounds are inclusive and the flag ties each set point to one control type, so SHUM sent to
  // a temperature thermostat is refused.
  static constexpr std::array<SetPoint, 4> kSetPoints{
      {{"SH", &Thermostat::heatSp, true, -99, 199},
       {"SC", &Thermostat::coolSp, true, -99, 199},
       {"SHUM", &Thermostat::humidSp, false, 0, 100},
       {"SDEH", &Thermostat::dehumSp, false, 0, 100}}};
  for (const auto& sp : kSetPoints) {
    if (name != sp.name) continue;
    auto n = parseLong(v, sp.lo, sp.hi);
    if (sp.forTemperature != temperature || !n) return std::nullopt;
    this->*sp.field = static_cast<int>(*n);
    return std::string(name);
  }
  for (const auto& l : kLocks) {
    if (name != l.name) continue;
    // The upper bound comes from the table, so FANLK takes 0, 1 or 2 and refuses 3.
    auto n = parseLong(v, 0, l.max);
    if (!n) return std::nullopt;
    this->*l.field = static_cast<int>(*n);
    return std::string(name);
  }
  if (name == "TIME" || name == "DATE") {
    if (!(name == "TIME" ? validTime(v) : validDate(v))) return std::nullopt;
    (name == "TIME" ? clockTime : clockDate) = v;
    return "";
  }
  if (name == "MSG") {
    // An empty text clears the message, after which value() has nothing to give for it.
    message = v.substr(0, kMaxMessage);
    return "";
  }
  return std::nullopt;
}

std::vector<Item> Thermostat::reportable() const {
  // Control type, scale and the sensor module list are only ever reported
  // when asked: a listener counts the sensors of each "RSM" answer it gets,
  // relying on having asked for it.
  static constexpr std::array kTemperature{"T",      "SH",      "SC",     "M",     "F",
                                           "HVAC",   "FANLK",   "MODELK", "NETLK", "UPDNLK",
                                           "LKTIME", "LKLIMIT", "BLREADY"};
  // Must have as many names as kTemperature: the loop below picks one of the two with a
  // conditional, which needs both arrays to be of the same type.
  static constexpr std::array kHumidity{"HUM",    "SHUM",    "SDEH",   "M",     "F",
                                        "HVAC",   "FANLK",   "MODELK", "NETLK", "UPDNLK",
                                        "LKTIME", "LKLIMIT", "BLREADY"};
  std::vector<Item> items;
  for (const char* name : control == Control::Temp ? kTemperature : kHumidity)
    items.emplace_back(name, value(name).value_or(""));
  // Positions run module by module, so p = 5 builds "R3S2". Sensors that are absent add no item.
  for (int p = 0; p < 8; ++p) {
    const std::string name = std::string("R")
                                 .append(std::to_string(p / 2 + 1))
                                 .append("S")
                                 .append(std::to_string(p % 2 + 1));
    if (auto v = value(name)) items.emplace_back(name, *v);
  }
  return items;
}

// Temperature and humidity share one set of rules: `raise` and `lower` are the stages that push
// the reading up and down, each with its own set point.
void Thermostat::regulate() {
  const bool temperature = control == Control::Temp;
  const double reading = temperature ? temp : humidity;
  const double band = temperature ? (scale == 'C' ? 0.5 : 1.0) : 2.0;
  const Running raise = temperature ? Running::Heat : Running::Humid;
  const Running lower = temperature ? Running::Cool : Running::Dehum;
  const int raiseSp = temperature ? heatSp : humidSp;
  const int lowerSp = temperature ? coolSp : dehumSp;

  // The mode, or the control type itself, may have changed since the stage started.
  if (!runningAllowed(running) || !stagePermitted(running, mode)) running = Running::Idle;
  // The band on both sides of a set point keeps a stage from switching back and forth. With SH at
  // 70 and a band of 1, heating starts at 69 or below and runs until 71; in between, the stage
  // stays as it was.
  if (running == raise && reading >= raiseSp + band) running = Running::Idle;
  if (running == lower && reading <= lowerSp - band) running = Running::Idle;
  // A stage stopped just above can be replaced in the same call. The raising stage is tried first,
  // so it wins when the set points cross: in Auto with SH 75, SC 70 and a reading of 73, both
  // tests hold and heating starts.
  if (running == Running::Idle) {
    if (stagePermitted(raise, mode) && reading <= raiseSp - band)
      running = raise;
    else if (stagePermitted(lower, mode) && reading >= lowerSp + band)
      running = lower;
  }
  fanRunning = fanOn || running != Running::Idle;
}

void Thermostat::advance(double minutes) {
  // The equipment rates are in Fahrenheit degrees, of which nine span five Celsius ones. The loss
  // needs no such factor because it is a share of a gap already in the thermostat's scale.
  const double unit = scale == 'C' ? 5.0 / 9.0 : 1.0;
  // A rounding remainder below this limit ends the loop instead of costing another step; zero or
  // negative minutes do nothing.
  while (minutes > 1e-9) {
    const double dt = std::min(minutes, kStepMinutes);
    minutes -= dt;
    // Kept so that the sensors below can be moved by exactly the change of this step.
    const double t0 = temp, h0 = humidity;
    // With 30 outdoors and 70 indoors a half-minute step loses 40 * 0.005 * 0.5 = 0.1 degrees;
    // normal heating adds 0.25 in Fahrenheit, so the room gains 0.15.
    temp += (outdoor - temp) * kHeatLoss * dt;
    if (running == Running::Heat)
      temp += (mode == Mode::EmHeat ? kEmergencyHeatRate : kHeatRate) * unit * dt;
    if (running == Running::Cool) temp -= kCoolRate * unit * dt;
    humidity += (outdoorHumidity - humidity) * kHumidityLoss * dt;
    if (running == Running::Humid) humidity += kHumidifyRate * dt;
    if (running == Running::Dehum) humidity -= kHumidifyRate * dt;
    // Limited before the sensors are moved, so they follow the change that really took place.
    humidity = std::clamp(humidity, 0.0, 100.0);
    for (auto& mod : modules)
      for (auto& s : mod.sensors) {
        // Adding the change rather than copying the value keeps each sensor's own offset from the
        // indoor reading.
        if (isTemperatureKind(s.kind)) s.reading += temp - t0;
        if (s.kind == Kind::CH || s.kind == Kind::RH) s.reading += humidity - h0;
      }
    // Called in each step, so one long advance can start and stop stages several times, and the
    // next step uses the stage chosen here.
    regulate();
  }
}

}  // namespace tsim
