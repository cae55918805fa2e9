// hvacbasic: hvac.basic commands from xPL controllers.
//
// Mode, fan mode and set-point commands become one thermostat line each;
// the thermostat's answer then reports the change. Run-time resets clear the
// gateway's own counters. Only zones that are present, online and set up
// take commands; anything else is dropped without an answer (with "-d" the
// reason is traced).
#include <cstdio>

#include "gateway.h"

namespace {

constexpr int kLineSize = 80;

void reject(const char* why) {
  if (debug) fprintf(stderr, "hvac.basic ignored: %s\n", why);
}

void queueLine(const char* format, int zone, const char* text) {
  char line[kLineSize];
  const int length = snprintf(line, sizeof line, format, zone, text);
  if (length > 0 && length < kLineSize) aawrite(line, length);
}

// The index of value in a name table, or -1.
template <size_t N>
int indexIn(const char* const (&table)[N], const char* value) {
  if (value == nullptr) return -1;
  for (size_t i = 0; i < N; i++) {
    if (xPL_strcmpIgnoreCase(value, table[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

void modeCommand(xPL_MessagePtr message, int zone, const char* format, const char* const* table,
                 int count) {
  const char* mode = xPL_getMessageNamedValue(message, "mode");
  for (int i = 0; mode != nullptr && i < count; i++) {
    if (xPL_strcmpIgnoreCase(mode, table[i]) == 0) {
      queueLine(format, zone, table[i]);
      return;
    }
  }
  reject("unknown mode");
}

void setpointCommand(xPL_MessagePtr message, int zone) {
  struct Target {
    const char* param;
    const char* line;
  };
  constexpr Target kTargets[] = {{nullptr, nullptr},
                                 {"temperature", "SN%d SH=%d\r"},
                                 {"temperature", "SN%d SC=%d\r"},
                                 {"humidity", "SN%d SHUM=%d\r"},
                                 {"humidity", "SN%d SDEH=%d\r"}};
  const int which = indexIn(sp_strings, xPL_getMessageNamedValue(message, "setpoint"));
  if (which <= SP_UNK) return reject("unknown set point");
  const char* text = xPL_getMessageNamedValue(message, kTargets[which].param);
  int value = 0;
  if (text == nullptr || !xPL_strToInt(text, &value)) return reject("no set point value");
  char line[kLineSize];
  const int length = snprintf(line, sizeof line, kTargets[which].line, zone, value);
  if (length > 0 && length < kLineSize) aawrite(line, length);
}

void resetCounter(xPL_MessagePtr message, unsigned int* counters, const char* const* states,
                  int count) {
  const char* state = xPL_getMessageNamedValue(message, "state");
  for (int i = 0; state != nullptr && i < count; i++) {
    if (xPL_strcmpIgnoreCase(state, states[i]) == 0) {
      counters[i] = 0;
      return;
    }
  }
  reject("unknown state");
}

constexpr const char* kRunStates[] = {"IDLE", "COOL", "HEAT", "HUMID", "DEHUM"};
constexpr const char* kFanStates[] = {"OFF", "ON"};

}  // namespace

void hvacbasicHandler(xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr) {
  const char* command = xPL_getMessageNamedValue(message, "command");
  const char* zoneText = xPL_getMessageNamedValue(message, "zone");
  int zone = 0;
  if (command == nullptr || zoneText == nullptr || !xPL_strToInt(zoneText, &zone) || zone < 1 ||
      zone > ZONE_COUNT) {
    return reject("no command or zone");
  }
  if (!zoneUsable(zone - 1)) return reject("zone not usable");
  devtype& record = devices[zone - 1];
  if (xPL_strcmpIgnoreCase(command, "hvac-mode") == 0) {
    modeCommand(message, zone, "SN%d MODE=%s\r", mode_strings, 8);
  } else if (xPL_strcmpIgnoreCase(command, "fan-mode") == 0) {
    modeCommand(message, zone, "SN%d FAN=%s\r", fan_strings, 3);
  } else if (xPL_strcmpIgnoreCase(command, "setpoint") == 0) {
    setpointCommand(message, zone);
  } else if (xPL_strcmpIgnoreCase(command, "reset-runtime") == 0) {
    resetCounter(message, record.mode_runtimes, kRunStates, 5);
  } else if (xPL_strcmpIgnoreCase(command, "reset-fantime") == 0) {
    resetCounter(message, record.fan_runtimes, kFanStates, 2);
  } else {
    reject("unknown command");
  }
}
