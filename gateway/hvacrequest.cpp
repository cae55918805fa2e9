// hvacrequest: hvac.request queries, answered from the zone table.
//
// Every answer is one xpl-stat sent straight back to the requester, with the
// request's own text (letter case included) as schema type. A query that
// fails its checks gets no answer at all (with "-d" the reason is traced).
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway.h"

namespace {

constexpr int kZoneListLimit = 127;
constexpr int kNumberSize = 12;  // "-2147483648" and a NUL

// Where the installed user guide lives; the gateway has no web page.
#ifndef RAZ_GUIDE_LOCATION
#define RAZ_GUIDE_LOCATION "/usr/share/doc/razizeded-ive/user-guide.md"
#endif

// The guide as a file URL, made once: bytes other than letters, digits,
// "-._~" and "/" are written as %XX, so any install prefix gives a URL.
const char* guideUrl() {
  static std::string url;
  if (!url.empty()) return url.c_str();
  url = "file://";
  for (const char* p = RAZ_GUIDE_LOCATION; *p != '\0'; p++) {
    const auto c = static_cast<unsigned char>(*p);
    if (isalnum(c) != 0 || strchr("-._~/", c) != nullptr) {
      url += static_cast<char>(c);
      continue;
    }
    char escaped[4];
    snprintf(escaped, sizeof escaped, "%%%02X", c);
    url += escaped;
  }
  return url.c_str();
}

void addNumber(xPL_MessagePtr answer, const char* name, long value) {
  xPL_addMessageNamedValue(answer, name, xPL_intToStr(static_cast<int>(value)));
}

// The zone slot a query names, or -1.
int requestedSlot(xPL_MessagePtr request) {
  // Zones count from 1 in messages and from 0 in the table, so "zone=1" gives slot 0. Missing,
  // non-numeric and out-of-range values all give -1. Whether the zone is present or online is not
  // looked at here, unlike in the hvac.basic commands.
  const char* text = xPL_getMessageNamedValue(request, "zone");
  int zone = 0;
  if (text == nullptr || !xPL_strToInt(text, &zone) || zone < 1 || zone > ZONE_COUNT) return -1;
  return zone - 1;
}

// The index of value among names (ignoring case), or -1.
int choose(const char* value, const char* const* names, int count) {
  // The null test sits in the loop condition, so a missing value falls through to -1 without being
  // compared.
  for (int i = 0; value != nullptr && i < count; i++) {
    if (xPL_strcmpIgnoreCase(value, names[i]) == 0) return i;
  }
  return -1;
}

bool gateinfo(xPL_MessagePtr, xPL_MessagePtr answer) {
  xPL_addMessageNamedValue(answer, "protocol", "Aprilaire");
  xPL_addMessageNamedValue(answer, "description", "xPL to Aprilaire gateway");
  xPL_addMessageNamedValue(answer, "version", "1.1");
  xPL_addMessageNamedValue(answer, "author", "razizeded-ive");
  xPL_addMessageNamedValue(answer, "info-url", guideUrl());
  addNumber(answer, "zone-count", zone_cnt());
  return true;
}

// A comma-separated list put together in place: each entry is followed by
// a comma, which the last one loses when the list is taken.
template <int Size>
struct ListText {
  // Holds no terminating NUL until taken() puts one in, so it is not a C string while the list
  // grows.
  char text[Size];
  int used = 0;

  // Counts the entry and its comma and keeps one byte back for the NUL. With Size 128 and 126
  // bytes used, a two-digit entry would need 129 against a limit of 127 and is refused.
  bool fits(int length) const { return used + length + 1 <= Size - 1; }
  bool empty() const { return used == 0; }
  // Does no bounds check: the caller either asks fits() first or sizes the list for its worst
  // case.
  void append(const char* entry, int length) {
    memcpy(text + used, entry, static_cast<size_t>(length));
    used += length;
    text[used++] = ',';
  }
  // Overwrites the last comma with the NUL and empties the list for refilling; an empty list gives
  // an empty text. The pointer leads into text itself, so the next append changes what it shows.
  const char* taken() {
    text[used > 0 ? used - 1 : 0] = '\0';
    used = 0;
    return text;
  }
};

// The decimal text of value in digits; its length.
int decimal(int value, char (&digits)[kNumberSize]) {
  // to_chars writes no NUL, so one byte is held back for it. The 11 bytes left take the longest
  // int, sign included, which is why the error result goes unchecked.
  const auto end = std::to_chars(digits, digits + kNumberSize - 1, value).ptr;
  *end = '\0';
  return static_cast<int>(end - digits);
}

bool zonelist(xPL_MessagePtr, xPL_MessagePtr answer) {
  addNumber(answer, "zone-count", zone_cnt());
  ListText<kZoneListLimit + 1> list;
  for (int slot = 0; slot < ZONE_COUNT; slot++) {
    if (!devices[slot].present) continue;
    char number[kNumberSize];
    const int length = decimal(slot + 1, number);
    // A full list is sent before the new number goes in, so "zone-list" can occur more than once
    // in an answer. With zones 1 to 46 all present, 1 to 45 take 9 * 2 + 36 * 3 = 126 bytes and 46
    // opens a second value.
    if (!list.fits(length)) xPL_addMessageNamedValue(answer, "zone-list", list.taken());
    list.append(number, length);
  }
  // Sends the remainder; with no zone present the answer carries a count but no "zone-list".
  if (!list.empty()) xPL_addMessageNamedValue(answer, "zone-list", list.taken());
  return true;
}

// Room for every sensor position's number and its comma.
using SensorList = ListText<SENSOR_POSITIONS * kNumberSize + 1>;

// Adds the sensor count and one list: the sensors' types when kinds is true, otherwise their
// readings, both in position order. A zone without sensors gets neither value.
void addSensors(xPL_MessagePtr answer, const devtype& zone, const char* listName, bool kinds) {
  if (zone.nsensors <= 0) return;
  // A thermostat has 8 sensor positions, however often it was counted.
  const int count = zone.nsensors < SENSOR_POSITIONS ? zone.nsensors : SENSOR_POSITIONS;
  addNumber(answer, "external-sensor-count", count);
  SensorList list;
  for (int i = 0; i < count; i++) {
    if (kinds) {
      const char* kind = remotesensorType(zone.mod_types[i]);
      // Appended without a fits() check, as the list is sized by kNumberSize per position; names
      // averaging more than 11 characters would outgrow it.
      list.append(kind, static_cast<int>(strlen(kind)));
    } else {
      char number[kNumberSize];
      list.append(number, decimal(zone.mod_values[i], number));
    }
  }
  xPL_addMessageNamedValue(answer, listName, list.taken());
}

bool zoneinfo(xPL_MessagePtr request, xPL_MessagePtr answer) {
  const int slot = requestedSlot(request);
  if (slot < 0) return false;
  xPL_addMessageNamedValue(answer, "zone", xPL_getMessageNamedValue(request, "zone"));
  xPL_addMessageNamedValue(answer, "command-list", "hvac-mode,fan-mode,setpoint,reset-runtime");
  xPL_addMessageNamedValue(answer, "hvac-mode-list", "heat,cool,emht,humid,dehum,auto,off");
  xPL_addMessageNamedValue(answer, "fan-mode-list", "on,auto");
  xPL_addMessageNamedValue(answer, "setpoint-list", "heat,cool,humid,dehum");
  xPL_addMessageNamedValue(answer, "hvac-state-list", "idle,cool,heat,humid,dehum");
  xPL_addMessageNamedValue(answer, "fan-state-list", "on,off");
  addSensors(answer, devices[slot], "external-sensor-types", true);
  return true;
}

bool zone(xPL_MessagePtr request, xPL_MessagePtr answer) {
  const int slot = requestedSlot(request);
  if (slot < 0) return false;
  const devtype& z = devices[slot];
  xPL_addMessageNamedValue(answer, "zone", xPL_getMessageNamedValue(request, "zone"));
  // The stored mode and fan values index the name tables directly, so they must stay in step with
  // the tables' order.
  xPL_addMessageNamedValue(answer, "hvac-mode", mode_strings[z.mode]);
  xPL_addMessageNamedValue(answer, "fan-mode", fan_strings[z.fan]);
  xPL_addMessageNamedValue(answer, "timer-mode", "");
  xPL_addMessageNamedValue(answer, "hvac-state", modestateName(z.modestate));
  xPL_addMessageNamedValue(answer, "fan-state", z.fanstate == FS_ON ? "on" : "off");
  if (z.type == TYPE_TEMP) {
    addNumber(answer, "temperature", z.temp);
  } else {
    addNumber(answer, "humidity", z.humid);
  }
  addSensors(answer, z, "external-sensors", false);
  xPL_addMessageNamedValue(answer, "backlight", z.backlight ? "ON" : "OFF");
  return true;
}

bool setpoint(xPL_MessagePtr request, xPL_MessagePtr answer) {
  const int slot = requestedSlot(request);
  const char* which = xPL_getMessageNamedValue(request, "setpoint");
  // The search skips entry 0 of sp_strings and the + 1 restores the full index: the third name is
  // found at 2 and becomes 3, the humidity set point. No match turns -1 into 0, which the next
  // line refuses.
  const int sp = choose(which, sp_strings + 1, 4) + 1;
  if (slot < 0 || sp <= SP_UNK) return false;
  const devtype& z = devices[slot];
  // Must follow the order of sp_strings; the leading 0 only fills the place of the entry that is
  // never looked up.
  const int values[] = {0, z.heatsp, z.coolsp, z.humsp, z.dehumsp};
  xPL_addMessageNamedValue(answer, "zone", xPL_getMessageNamedValue(request, "zone"));
  xPL_addMessageNamedValue(answer, "setpoint", which);
  addNumber(answer, z.type == TYPE_TEMP ? "temperature" : "humidity", values[sp]);
  return true;
}

// Shared by runtime and fantime, which differ in the counter array and its state names. The array
// is fetched through a function because the slot is known only after the request is checked;
// counters is not called with a slot of -1.
bool counter(xPL_MessagePtr request, xPL_MessagePtr answer, const unsigned int* (*counters)(int),
             const char* const* states, int count) {
  const int slot = requestedSlot(request);
  const char* state = xPL_getMessageNamedValue(request, "state");
  const int index = choose(state, states, count);
  if (slot < 0 || index < 0) return false;
  xPL_addMessageNamedValue(answer, "zone", xPL_getMessageNamedValue(request, "zone"));
  xPL_addMessageNamedValue(answer, "state", state);
  addNumber(answer, "time", static_cast<long>(counters(slot)[index]));
  return true;
}

// A name's position is its index into mode_runtimes. The hvac.basic resets use an equal table, so
// a change of order in one must be made in both.
constexpr const char* kRunStates[] = {"IDLE", "COOL", "HEAT", "HUMID", "DEHUM"};
constexpr const char* kFanStates[] = {"OFF", "ON"};

bool runtime(xPL_MessagePtr request, xPL_MessagePtr answer) {
  return counter(
      request, answer, [](int slot) -> const unsigned int* { return devices[slot].mode_runtimes; },
      kRunStates, 5);
}

bool fantime(xPL_MessagePtr request, xPL_MessagePtr answer) {
  return counter(
      request, answer, [](int slot) -> const unsigned int* { return devices[slot].fan_runtimes; },
      kFanStates, 2);
}

// One request name and the function that fills its answer. A false return makes the handler drop
// the answer, so values added before a failure are not sent.
struct Query {
  const char* name;
  bool (*fill)(xPL_MessagePtr request, xPL_MessagePtr answer);
};

// The project's own query: the gateway's health figures, or a zone's.
bool healthQuery(xPL_MessagePtr request, xPL_MessagePtr answer) {
  return healthAnswer(request, answer) == TRUE;
}

// Names are compared whole, so "zone" does not catch "zonelist" and the order of entries is free.
constexpr Query kQueries[] = {{"gateinfo", gateinfo}, {"zonelist", zonelist},
                              {"zoneinfo", zoneinfo}, {"zone", zone},
                              {"setpoint", setpoint}, {"runtime", runtime},
                              {"fantime", fantime},   {"health", healthQuery}};

}  // namespace

void hvacrequestHandler(xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr) {
  const char* request = xPL_getMessageNamedValue(message, "request");
  // Returns before the answer is created, so there is nothing to release on this path.
  if (request == nullptr) {
    health.queriesRejected++;
    return;
  }
  xPL_MessagePtr answer =
      xPL_createTargetedMessage(aaService, xPL_MESSAGE_STATUS, xPL_getSourceVendor(message),
                                xPL_getSourceDeviceID(message), xPL_getSourceInstanceID(message));
  xPL_setSchema(answer, "hvac", request);
  bool answered = false;
  for (const Query& query : kQueries) {
    if (xPL_strcmpIgnoreCase(request, query.name) == 0) {
      answered = query.fill(message, answer);
      break;
    }
  }
  // An unknown request name and a failed check both arrive here as false and count as rejected.
  if (answered) {
    health.queriesHandled++;
    xPL_sendServiceMessage(aaService, answer);
  } else {
    health.queriesRejected++;
    if (debug) fprintf(stderr, "hvac.request ignored: %s\n", request);
  }
  // Reached whether or not the answer was sent, so the message is released exactly once.
  xPL_releaseMessage(answer);
}
