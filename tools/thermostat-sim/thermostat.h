// One simulated thermostat of the bus: its state, the answers it gives to
// queries, the commands it accepts, and the little physics and regulation
// that make its readings and running state move in simulated time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsim {

enum class Control { Temp, Humid };
enum class Mode { Heat, Cool, EmHeat, Auto, Off, Humid, Dehum };
enum class Running { Idle, Cool, Heat, Humid, Dehum };
enum class Kind { None, CT, RT, CH, RH };

struct Sensor {
  Kind kind = Kind::None;
  double reading = 0;
};

struct Module {
  bool fitted = false;
  std::array<Sensor, 2> sensors{};
};

// A reply item: its name and value text as a thermostat sends them.
using Item = std::pair<std::string, std::string>;

inline constexpr int kMaxAddress = 64;
inline constexpr int kFlags = 12;  // the C1 .. C12 notice switches

struct Thermostat {
  int address = 1;
  Control control = Control::Temp;
  char scale = 'F';
  double temp = 70;
  double humidity = 40;
  int heatSp = 68, coolSp = 76, humidSp = 35, dehumSp = 55;
  Mode mode = Mode::Heat;
  bool fanOn = false;  // fan mode ON (else AUTO)
  Running running = Running::Idle;
  bool fanRunning = false;
  int fanLock = 0, modeLock = 0, netLock = 0, updnLock = 0, lockTime = 0, lockLimit = 0;
  int backlight = 1;
  std::string id;  // empty: a default text by control type
  std::array<Module, 4> modules{};
  double outdoor = 45;
  double outdoorHumidity = 30;
  std::array<bool, kFlags> flags{};
  std::string commReset = "NORMAL", commProtocol = "1", hold = "OFF";
  std::string clockTime, clockDate, menu = "OFF", message;
  bool silent = false;
  // Commands it drops without applying or answering them: all of them, or
  // those named (upper case). Queries are still answered.
  bool ignoreAll = false;
  std::vector<std::string> ignored;

  // Value text of reply NAME (upper case), or nullopt when this thermostat
  // has no such item. "ID" gives the identification text.
  std::optional<std::string> value(std::string_view name) const;
  // The answer body for a query NAME (upper case): "NAME=VALUE", the
  // identification text, or nullopt to stay silent.
  std::optional<std::string> answer(std::string_view name) const;
  // Applies command NAME=VALUE (NAME upper case). nullopt: refused. Else the
  // reply name that confirms it as a change notice, or "" for none.
  std::optional<std::string> apply(std::string_view name, std::string_view value);
  // Every item a change notice may carry, with its current value.
  std::vector<Item> reportable() const;
  // Change notices go out only while all twelve C switches are on.
  bool notifying() const;
  // Whether command NAME (upper case) is dropped unheard.
  bool ignores(std::string_view name) const;
  // What a new mode does to the equipment: a stage the mode rules out
  // stops, and the fan runs only for a stage or in fan mode ON.
  void followMode();

  // Switches stages on and off around the set points in the current mode.
  void regulate();
  // Lets simulated minutes pass: readings drift, stages switch.
  void advance(double minutes);

  bool modeAllowed(Mode m) const;
  bool runningAllowed(Running r) const;
  std::string idText() const;
};

// Names used by replies, commands and the state file.
const char* modeReply(Mode m);  // "HEAT", ...
std::optional<Mode> parseMode(std::string_view s);
const char* runningName(Running r);  // "idle", ...
std::optional<Running> parseRunning(std::string_view s);
const char* kindCode(Kind k);  // "CT", ..., "XX" for none
std::optional<Kind> parseKind(std::string_view s);
bool isTemperatureKind(Kind k);

}  // namespace tsim
