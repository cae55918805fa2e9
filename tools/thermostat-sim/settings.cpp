// Thermostat settings: parsing, checking and describing KEY=VALUE pairs.
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "text.h"

namespace tsim {

namespace {

// Parses, checks and prints the settings of a thermostat. Text from the command line goes through
// addThermostat() and a file through loadStateFile(); both end in applySettings(), which works on
// a copy, passes each pair to setOne() and lets settle() judge the result as a whole. The small
// set functions each check one kind of value and return false with a reason in err, to which the
// callers add the key or the file and line. describe() goes the other way and writes the keys that
// setOne() reads, so a new setting needs a place in both.
constexpr size_t kMaxText = 100;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Prints at most two decimals and cuts what is not needed: 21.50 becomes "21.5" and 20.00 becomes
// "20". The format always writes a decimal point, so the loop stops there and the zeros of 100
// survive. A small negative such as -0.001 is rounded to "-0.00", cut to "-0" and returned as "0".
std::string number(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// The field is written only after the check, so a refused value leaves it as it was. Both bounds
// are allowed values and must fit an int, as the result is narrowed from long.
bool setInt(int& field, std::string_view v, long lo, long hi, std::string& err) {
  auto n = parseLong(v, lo, hi);
  if (!n) {
    err = "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  field = static_cast<int>(*n);
  return true;
}

// The bounds in the message go through number(), so a limit of -99 reads "-99" and not "-99.00".
bool setReal(double& field, std::string_view v, double lo, double hi, std::string& err) {
  auto n = parseDouble(v);
  if (!n || *n < lo || *n > hi) {
    err = "expected a number from " + number(lo) + " to " + number(hi);
    return false;
  }
  field = *n;
  return true;
}

// Control characters are refused, among them the carriage return that ends a line on the bus and
// the line feed that ends one in a state file. Bytes from 0x80 up pass, and the length limit
// counts bytes, so text in UTF-8 may hold fewer than 100 characters.
bool setText(std::string& field, std::string_view v, bool allowEquals, std::string& err) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (c == '=' && !allowEquals)) {
      err = allowEquals ? "control characters are not allowed"
                        : "\"=\" and control characters are not allowed";
      return false;
    }
  }
  if (v.size() > kMaxText) {
    err = "longer than " + std::to_string(kMaxText) + " characters";
    return false;
  }
  field = v;
  return true;
}

// Accepts on and off as well as yes and no, in either case of letters; setOne() relies on this for
// hold and menu.
bool setYesNo(bool& field, std::string_view v, std::string& err) {
  if (!iequals(v, "yes") && !iequals(v, "on") && !iequals(v, "no") && !iequals(v, "off"))
    return fail(err, "expected yes or no");
  field = iequals(v, "yes") || iequals(v, "on");
  return true;
}

// KIND[:READING]
bool setSensor(Sensor& s, std::string_view v, std::string& err) {
  // Without a colon the position is npos and substr() takes the whole text as the kind. The
  // reading then keeps its earlier value: "CT" after "CT:21.5" still reads 21.5.
  auto colon = v.find(':');
  auto kind = parseKind(v.substr(0, colon));
  if (!kind) {
    err = "sensor kinds are CT, RT, CH, RH or none";
    return false;
  }
  s.kind = *kind;
  if (colon == std::string_view::npos) return true;
  return setReal(s.reading, v.substr(colon + 1), -99, 199, err);
}

// "none" or KIND[:READING],KIND[:READING]
bool setModule(Module& m, std::string_view v, std::string& err) {
  // A bare "none" takes the module out, while "none,none" leaves it fitted with two sensors of
  // kind none.
  if (iequals(v, "none")) {
    m = Module{};
    return true;
  }
  auto comma = v.find(',');
  if (comma == std::string_view::npos) {
    err = "expected none or two sensors KIND[:READING],KIND[:READING]";
    return false;
  }
  // Set before the sensors are parsed, so a bad second sensor leaves the module half changed. That
  // does no harm as long as the caller works on a copy, as applySettings() does.
  m.fitted = true;
  return setSensor(m.sensors[0], v.substr(0, comma), err) &&
         setSensor(m.sensors[1], v.substr(comma + 1), err);
}

// on, off, or a list of switches such as C1,C2,C8
bool setFlags(std::array<bool, kFlags>& flags, std::string_view v, std::string& err) {
  if (iequals(v, "on") || iequals(v, "off")) {
    flags.fill(iequals(v, "on"));
    return true;
  }
  // The list is gathered in a fresh array, so it replaces the old switches instead of adding to
  // them: C3 after C1,C2 leaves only C3 on. An empty value runs no loop turn and turns all of them
  // off.
  std::array<bool, kFlags> f{};
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view one = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    auto n = one.size() > 1 && (one[0] == 'C' || one[0] == 'c')
                 ? parseLong(one.substr(1), 1, kFlags)
                 : std::nullopt;
    if (!n) {
      err = "expected on, off or a list such as C1,C2,C8";
      return false;
    }
    // Switches are numbered from 1 and stored from 0, so C8 sets f[7]. The range given to
    // parseLong() keeps the index inside the array.
    f[*n - 1] = true;
  }
  flags = f;
  return true;
}

// none, all, or the names of the commands to drop, e.g. SH,SC,MODE
bool setIgnored(Thermostat& t, std::string_view v, std::string& err) {
  if (iequals(v, "none") || iequals(v, "all")) {
    // Both words empty the list, so ignoreAll and a list of names are never set together here;
    // describe() can then write a single ignore line.
    t.ignoreAll = iequals(v, "all");
    t.ignored.clear();
    return true;
  }
  std::vector<std::string> names;
  // The loop ends on a name without a comma after it, not on empty text, so "SH," goes round
  // again, finds an empty name and is refused. "sh, SC,SH" gives SH and SC, since names are
  // trimmed, put in upper case and kept once.
  while (true) {
    auto comma = v.find(',');
    std::string name = upper(trim(v.substr(0, comma)));
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0;
        }))
      return fail(err, "expected none, all or command names such as SH,SC,MODE");
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  t.ignoreAll = false;
  t.ignored = std::move(names);
  return true;
}

// Expects a key in lower case and a trimmed value, as applySettings() passes them. It may leave t
// partly changed on failure, and it does not check a mode or running state against the type of
// control; settle() does that once all settings are in.
bool setOne(Thermostat& t, std::string_view key, std::string_view v, std::string& err) {
  if (key == "type") {
    if (iequals(v, "temp") || iequals(v, "temperature")) {
      t.control = Control::Temp;
    } else if (iequals(v, "humid") || iequals(v, "humidity")) {
      t.control = Control::Humid;
    } else {
      err = "expected temp or humid";
      return false;
    }
    // A mode or stage of the other kind of control falls back to the default.
    if (!t.modeAllowed(t.mode)) t.mode = t.control == Control::Temp ? Mode::Heat : Mode::Humid;
    if (!t.runningAllowed(t.running)) t.running = Running::Idle;
    return true;
  }
  if (key == "scale") {
    if (!iequals(v, "F") && !iequals(v, "C")) return fail(err, "expected F or C");
    t.scale = upper(v)[0];
    return true;
  }
  if (key == "temperature") return setReal(t.temp, v, -99, 199, err);
  if (key == "humidity") return setReal(t.humidity, v, 0, 100, err);
  if (key == "outdoor") return setReal(t.outdoor, v, -99, 199, err);
  if (key == "outdoor-humidity") return setReal(t.outdoorHumidity, v, 0, 100, err);
  if (key == "heat") return setInt(t.heatSp, v, -99, 199, err);
  if (key == "cool") return setInt(t.coolSp, v, -99, 199, err);
  if (key == "humidify") return setInt(t.humidSp, v, 0, 100, err);
  if (key == "dehumidify") return setInt(t.dehumSp, v, 0, 100, err);
  if (key == "mode") {
    auto m = parseMode(v);
    if (!m) return fail(err, "modes are heat, cool, emht, auto, off, humid, dehum");
    t.mode = *m;
    return true;
  }
  if (key == "fan") {
    if (!iequals(v, "on") && !iequals(v, "auto")) return fail(err, "expected on or auto");
    t.fanOn = iequals(v, "on");
    return true;
  }
  if (key == "running") {
    auto r = parseRunning(v);
    if (!r) return fail(err, "running states are idle, cool, heat, humid, dehum");
    t.running = *r;
    return true;
  }
  if (key == "fan-running") return setYesNo(t.fanRunning, v, err);
  if (key == "fanlock") return setInt(t.fanLock, v, 0, 2, err);
  if (key == "modelock") return setInt(t.modeLock, v, 0, 2, err);
  if (key == "netlock") return setInt(t.netLock, v, 0, 1, err);
  if (key == "updnlock") return setInt(t.updnLock, v, 0, 3, err);
  if (key == "locktime") return setInt(t.lockTime, v, 0, 999, err);
  if (key == "locklimit") return setInt(t.lockLimit, v, 0, 999, err);
  if (key == "backlight") return setInt(t.backlight, v, 0, 999, err);
  if (key == "id") return setText(t.id, v, false, err);
  // The digit picks the array element: module1 is modules[0] and module4 is modules[3]. The size
  // and digit tests come first, so the index stays from 0 to 3.
  if (key.size() == 7 && key.substr(0, 6) == "module" && key[6] >= '1' && key[6] <= '4')
    return setModule(t.modules[key[6] - '1'], v, err);
  if (key == "setup") return setFlags(t.flags, v, err);
  if (key == "silent") return setYesNo(t.silent, v, err);
  if (key == "ignore") return setIgnored(t, v, err);
  if (key == "hold" || key == "menu") {
    // Hold and menu are kept as the texts "ON" and "OFF", so the answer is read into a bool first
    // and then translated; describe() compares with the same texts.
    bool on = false;
    if (!setYesNo(on, v, err)) return false;
    (key == "hold" ? t.hold : t.menu) = on ? "ON" : "OFF";
    return true;
  }
  // A message may contain "=", as the pair is split at its first one: in message=a=b the value is
  // a=b.
  if (key == "message") return setText(t.message, v, true, err);
  if (key == "time" || key == "date") {
    // The value goes through the thermostat's own TIME or DATE command, so the check of the digits
    // stays in one place.
    if (!t.apply(key == "time" ? "TIME" : "DATE", v))
      return fail(err, key == "time" ? "expected HHMM" : "expected MMDDYY");
    return true;
  }
  err = "unknown setting";
  return false;
}

// Runs after all settings are in, because these rules tie several fields together. A
// fan-running=no given with a running stage or with fan=on is overruled, not refused.
bool settle(Thermostat& t, std::string& err) {
  // The fan runs while a stage runs or the fan mode is on.
  if (t.running != Running::Idle || t.fanOn) t.fanRunning = true;
  if (!t.modeAllowed(t.mode)) {
    err = std::string("mode ") + modeReply(t.mode) + " does not suit this type of control";
    return false;
  }
  if (!t.runningAllowed(t.running)) {
    err = std::string("running state ") + runningName(t.running) +
          " does not suit this type of control";
    return false;
  }
  return true;
}

// The views point into the text passed in, which must outlive them. Trimming at the start of each
// turn swallows runs of blanks, so no empty word comes out, and text of blanks only gives an empty
// list.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    s = trim(s);
    if (s.empty()) return out;
    auto blank = s.find_first_of(" \t");
    out.push_back(s.substr(0, blank));
    if (blank == std::string_view::npos) return out;
    s.remove_prefix(blank);
  }
}

std::optional<int> parseAddress(std::string_view s, std::string& err) {
  auto n = parseLong(s, 1, kMaxAddress);
  if (!n) {
    err = "addresses are 1 to 64";
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

}  // namespace

// The type is applied in the first pass wherever it stands, because it can reset the mode: in
// "mode=humid type=humid" the mode is set after the type and survives. Pairs without "=" are
// caught in the first pass, before a setting is applied. Since t is assigned only at the end, a
// failure leaves it untouched.
bool applySettings(Thermostat& t, const std::vector<std::string_view>& settings, std::string& err) {
  Thermostat copy = t;
  std::vector<std::string> given;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::string_view s : settings) {
      auto eq = s.find('=');
      if (eq == std::string_view::npos) {
        err = "\"" + std::string(s) + "\": expected KEY=VALUE";
        return false;
      }
      std::string key = lower(trim(s.substr(0, eq)));
      // Pass 0 takes only "type" and pass 1 only the rest, so each pair is applied exactly once.
      if ((key == "type") != (pass == 0)) continue;
      if (!setOne(copy, key, trim(s.substr(eq + 1)), err)) {
        err = key + ": " + err;
        return false;
      }
      given.push_back(key);
    }
  }
  // A new mode acts on the equipment as the bus's MODE= command does; what
  // is given along with it stands.
  auto isGiven = [&](const char* key) {
    return std::find(given.begin(), given.end(), key) != given.end();
  };
  // followMode() may change the running stage and the fan, so it is left out when a running state
  // was given. A given fan-running is saved before the call and put back after it.
  if (isGiven("mode") && !isGiven("running")) {
    const bool fanRunning = copy.fanRunning;
    copy.followMode();
    if (isGiven("fan-running")) copy.fanRunning = fanRunning;
  }
  if (!settle(copy, err)) return false;
  t = copy;
  return true;
}

// Words are split at blanks and quotes have no meaning here, so a value cannot contain a blank: in
// "3 id=Living room" the word "room" fails for lack of an "=". A state file has no such limit. The
// house is changed only when the whole description is valid.
bool addThermostat(House& house, std::string_view description, std::string& err) {
  auto w = words(description);
  if (w.empty()) return fail(err, "empty thermostat description");
  auto address = parseAddress(w[0], err);
  if (!address) return false;
  if (house.count(*address))
    return fail(err, "thermostat " + std::to_string(*address) + " given twice");
  Thermostat t;
  t.address = *address;
  if (!applySettings(t, {w.begin() + 1, w.end()}, err)) return false;
  house.emplace(*address, t);
  return true;
}

// Lines are collected per thermostat and applied together when the next "thermostat" line or the
// end of the file is reached, since applySettings() needs them all to put the type first and to
// judge the result. Thermostats added before a failing one stay in the house. A file without any
// is accepted and adds nothing.
bool loadStateFile(House& house, const std::string& path, std::string& err) {
  std::ifstream in(path);
  if (!in) return fail(err, path + ": cannot be read");
  std::string line, section;
  std::vector<std::string> lines;
  int lineNo = 0, sectionLine = 0;
  // Finishes the section gathered so far; before the first "thermostat" line there is none, and it
  // succeeds without doing anything. The views in s point into lines, which is therefore cleared
  // only after they have been used. Errors name the line where the section starts, not the line of
  // the bad setting.
  auto flush = [&]() {
    if (section.empty()) return true;
    std::vector<std::string_view> s(lines.begin(), lines.end());
    auto address = parseAddress(section, err);
    bool ok = address && !house.count(*address);
    if (address && house.count(*address)) err = "thermostat " + section + " given twice";
    Thermostat t;
    if (ok) {
      t.address = *address;
      ok = applySettings(t, s, err);
    }
    if (!ok) {
      err = path + ":" + std::to_string(sectionLine) + ": " + err;
      return false;
    }
    house.emplace(t.address, t);
    lines.clear();
    return true;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    // The character after the ten letters must be a blank or the end, so a longer word such as
    // "thermostats" is not taken for a new section.
    if (l.substr(0, 10) == "thermostat" && (l.size() == 10 || l[10] == ' ' || l[10] == '\t')) {
      // Must come before section and sectionLine are overwritten, as flush() still needs the old
      // values.
      if (!flush()) return false;
      section = trim(l.substr(10));
      sectionLine = lineNo;
      if (section.empty())
        return fail(err, path + ":" + std::to_string(lineNo) + ": address missing");
      continue;
    }
    if (section.empty() || l.find('=') == std::string_view::npos) {
      err =
          path + ":" + std::to_string(lineNo) + ": expected \"thermostat ADDR\" or \"KEY = VALUE\"";
      return false;
    }
    lines.emplace_back(l);
  }
  // No further "thermostat" line follows the last section, so it is added here.
  return flush();
}

// Lines are indented for reading only; loadStateFile() trims them. Unfitted modules and an empty
// message, time or date are left out, and numbers are rounded to two decimals by number().
std::vector<std::string> describe(const Thermostat& t) {
  std::vector<std::string> out;
  auto add = [&](const char* key, const std::string& v) {
    out.push_back(std::string("  ") + key + " = " + v);
  };
  out.push_back("thermostat " + std::to_string(t.address));
  add("type", t.control == Control::Temp ? "temp" : "humid");
  add("scale", std::string(1, t.scale));
  add("temperature", number(t.temp));
  add("humidity", number(t.humidity));
  add("heat", std::to_string(t.heatSp));
  add("cool", std::to_string(t.coolSp));
  add("humidify", std::to_string(t.humidSp));
  add("dehumidify", std::to_string(t.dehumSp));
  add("mode", lower(modeReply(t.mode)));
  add("fan", t.fanOn ? "on" : "auto");
  add("running", runningName(t.running));
  add("fan-running", t.fanRunning ? "yes" : "no");
  add("fanlock", std::to_string(t.fanLock));
  add("modelock", std::to_string(t.modeLock));
  add("netlock", std::to_string(t.netLock));
  add("updnlock", std::to_string(t.updnLock));
  add("locktime", std::to_string(t.lockTime));
  add("locklimit", std::to_string(t.lockLimit));
  add("backlight", std::to_string(t.backlight));
  add("id", t.idText());
  for (size_t m = 0; m < t.modules.size(); ++m) {
    const Module& mod = t.modules[m];
    if (!mod.fitted) continue;
    std::string v;
    for (const Sensor& s : mod.sensors) {
      if (!v.empty()) v += ',';
      // A sensor of kind none is written without a reading, giving for example "CT:21.5,none", a
      // form setModule() reads back.
      v += s.kind == Kind::None ? std::string("none")
                                : std::string(kindCode(s.kind)) + ":" + number(s.reading);
    }
    std::string key = "module" + std::to_string(m + 1);
    add(key.c_str(), v);
  }
  add("outdoor", number(t.outdoor));
  add("outdoor-humidity", number(t.outdoorHumidity));
  std::string flags;
  for (int i = 0; i < kFlags; ++i)
    if (t.flags[i]) flags += (flags.empty() ? "C" : ",C") + std::to_string(i + 1);
  bool all = std::all_of(t.flags.begin(), t.flags.end(), [](bool f) { return f; });
  // With switches 1 and 3 on, the value is "C1,C3"; the words off and on stand for none and all.
  add("setup", flags.empty() ? "off" : all ? "on" : flags);
  add("silent", t.silent ? "yes" : "no");
  if (t.ignoreAll) add("ignore", "all");
  if (!t.ignored.empty()) {
    std::string names;
    for (const auto& n : t.ignored) names += (names.empty() ? "" : ",") + n;
    add("ignore", names);
  }
  add("hold", t.hold == "ON" ? "on" : "off");
  add("menu", t.menu == "ON" ? "on" : "off");
  if (!t.message.empty()) add("message", t.message);
  if (!t.clockTime.empty()) add("time", t.clockTime);
  if (!t.clockDate.empty()) add("date", t.clockDate);
  return out;
}

}  // namespace tsim
