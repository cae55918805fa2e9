// hvacbasic: hvac.basic commands from xPL controllers.
//
// Mode, fan mode and set-point commands become one thermostat line each;
// the thermostat's answer then reports the change (and, when the sender
// asked for it, confirms the command). Run-time resets clear the gateway's
// own counters. Only zones that are present, online and set up take
// commands; anything else is dropped (with "-d" the reason is traced),
// answered only when the sender asked for confirmation.
#include <cstdio>

#include "gateway.h"

namespace {

constexpr int kLineSize = 80;

bool reject(const char* why) {
  if (debug) fprintf(stderr, "hvac.basic ignored: %s\n", why);
  return false;
}

// A command that would need a line when the write queue is full: anyone on
// the network can send commands, so the queue stops taking them at a size
// no house needs, rather than growing for hours of bus time. Nothing queued
// is dropped; this command is refused and counted, and, like every refused
// command, answered with result=rejected when it asked for "confirm=yes".
bool refuseQueueFull() {
  health.commandsRefused++;
  if (debug) {
    fprintf(stderr, "hvac.basic refused: write queue full (%d lines)\n", writeqLength());
  }
  return false;
}

// The index of value in a name table (ignoring case), or -1.
int indexIn(const char* value, const char* const* table, int count) {
  for (int i = 0; value != nullptr && i < count; i++) {
    if (xPL_strcmpIgnoreCase(value, table[i]) == 0) return i;
  }
  return -1;
}

bool modeCommand(xPL_MessagePtr message, int zone, watch_t kind) {
  const bool fan = kind == WATCH_FAN;
  const char* const* table = fan ? fan_strings : mode_strings;
  const int which = indexIn(xPL_getMessageNamedValue(message, "mode"), table, fan ? 3 : 8);
  if (which < 0) return reject("unknown mode");
  if (!aaroomforcommand()) return refuseQueueFull();
  char line[kLineSize];
  const int length = commandLine(line, sizeof line, zone, kind, which);
  queueCommand(message, zone - 1, kind, which, line, length);
  return true;
}

bool setpointCommand(xPL_MessagePtr message, int zone) {
  struct Target {
    const char* param;
    watch_t kind;
  };
  constexpr Target kTargets[] = {{"temperature", WATCH_HEAT},
                                 {"temperature", WATCH_COOL},
                                 {"humidity", WATCH_HUMID},
                                 {"humidity", WATCH_DEHUM}};
  const int which = indexIn(xPL_getMessageNamedValue(message, "setpoint"), sp_strings + 1, 4);
  if (which < 0) return reject("unknown set point");
  const Target& target = kTargets[which];
  const char* text = xPL_getMessageNamedValue(message, target.param);
  int value = 0;
  if (text == nullptr || !xPL_strToInt(text, &value)) return reject("no set point value");
  char line[kLineSize];
  const int length = commandLine(line, sizeof line, zone, target.kind, value);
  if (length <= 0 || length >= kLineSize) return reject("set point too long");
  if (!aaroomforcommand()) return refuseQueueFull();
  queueCommand(message, zone - 1, target.kind, value, line, length);
  return true;
}

bool resetCounter(xPL_MessagePtr message, unsigned int* counters, const char* const* states,
                  int count) {
  const int which = indexIn(xPL_getMessageNamedValue(message, "state"), states, count);
  if (which < 0) return reject("unknown state");
  counters[which] = 0;
  return true;
}

constexpr const char* kRunStates[] = {"IDLE", "COOL", "HEAT", "HUMID", "DEHUM"};
constexpr const char* kFanStates[] = {"OFF", "ON"};

bool carryOut(xPL_MessagePtr message) {
  const char* command = xPL_getMessageNamedValue(message, "command");
  const char* zoneText = xPL_getMessageNamedValue(message, "zone");
  int zone = 0;
  if (command == nullptr || zoneText == nullptr || !xPL_strToInt(zoneText, &zone) || zone < 1 ||
      zone > ZONE_COUNT) {
    return reject("no command or zone");
  }
  if (!zoneUsable(zone - 1)) return reject("zone not usable");
  devtype& record = devices[zone - 1];
  if (xPL_strcmpIgnoreCase(command, "hvac-mode") == 0)
    return modeCommand(message, zone, WATCH_MODE);
  if (xPL_strcmpIgnoreCase(command, "fan-mode") == 0) return modeCommand(message, zone, WATCH_FAN);
  if (xPL_strcmpIgnoreCase(command, "setpoint") == 0) return setpointCommand(message, zone);
  if (xPL_strcmpIgnoreCase(command, "reset-runtime") == 0) {
    return resetCounter(message, record.mode_runtimes, kRunStates, 5);
  }
  if (xPL_strcmpIgnoreCase(command, "reset-fantime") == 0) {
    return resetCounter(message, record.fan_runtimes, kFanStates, 2);
  }
  return reject("unknown command");
}

}  // namespace

int commandLine(char* line, int size, int zone, watch_t kind, int value) {
  constexpr const char* kFormats[WATCH_KINDS] = {"SN%d MODE=%s\r", "SN%d FAN=%s\r",
                                                 "SN%d SH=%d\r",   "SN%d SC=%d\r",
                                                 "SN%d SHUM=%d\r", "SN%d SDEH=%d\r"};
  const auto room = static_cast<size_t>(size);
  if (kind == WATCH_MODE) return snprintf(line, room, kFormats[kind], zone, mode_strings[value]);
  if (kind == WATCH_FAN) return snprintf(line, room, kFormats[kind], zone, fan_strings[value]);
  return snprintf(line, room, kFormats[kind], zone, value);
}

void hvacbasicHandler(xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr) {
  if (carryOut(message)) {
    health.commandsHandled++;
  } else {
    health.commandsRejected++;
    confirmRejected(message);
  }
}
