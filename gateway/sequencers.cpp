// sequencers: how the gateway sets up and polls the thermostats.
//
// Each is a small state machine on a one-second timer that queues one line a
// tick. The load sequence runs whenever the link opens: set-up lines to all
// thermostats, three passes of readings and set points over the thermostats
// that answered, then their remote sensors; then the gateway is ready. A
// thermostat that comes back or lost its set-up is initialised again on its
// own; such re-initialisations run one at a time, the others wait in line.
// Every 300 seconds all thermostats are polled and the silent ones marked
// offline; every four hours their clocks are set.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "gateway.h"

namespace {

constexpr int kLineSize = 80;
constexpr long kSilenceLimit = 600;  // seconds

struct LoadState {
  bool allsent = false;
  int index = 0;
};
LoadState loadstate;

struct LoadTemps {
  bool allsent = false;
  int index = 0;
  int state = 0;  // pass: reading, first set point, second set point
};
LoadTemps loadtemps;

struct LoadRemotes {
  bool allsent = false;
  int index = 0;
  int mods = 0;  // next remote sensor position
};
LoadRemotes loadremotes;

LoadState reinitstate;
LoadState reinittemps;

// Zones waiting for their re-initialisation, oldest first; each at most once.
int reinitLine[ZONE_COUNT];
int reinitWaiting = 0;
bool reinitRunning = false;

void queue(const char* format, ...) __attribute__((format(printf, 1, 2)));
void queue(const char* format, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length <= 0) return;
  aawrite(line, length < kLineSize ? length : kLineSize - 1);
}

int slotOf(xPL_ObjectPtr obj) {
  return static_cast<int>(reinterpret_cast<intptr_t>(obj));
}

xPL_ObjectPtr objOf(int slot) {
  return reinterpret_cast<xPL_ObjectPtr>(static_cast<intptr_t>(slot));
}

bool known(int slot) {
  return devices[slot].present && devices[slot].online;
}

// The sensors counted for a zone, as far as its positions go: repeated or
// over-full module lists can count more than there are positions.
int sensorCount(int slot) {
  const int count = devices[slot].nsensors;
  return count < SENSOR_POSITIONS ? count : SENSOR_POSITIONS;
}

void queueReading(int slot, int pass, bool temperature) {
  constexpr const char* kTemperature[] = {"SN%d T?\r", "SN%d SH?\r", "SN%d SC?\r"};
  constexpr const char* kHumidity[] = {"SN%d HUM?\r", "SN%d SHUM?\r", "SN%d SDEH?\r"};
  queue(temperature ? kTemperature[pass] : kHumidity[pass], slot + 1);
}

void finishLoad() {
  loadremotes = LoadRemotes();
  for (devtype& zone : devices) zone.inited = IN_INIT;
  xPL_removeTimeoutHandler(loadremotesHandler);
  ready = 1;
  linkLoaded();
  if (debug) fprintf(stderr, "load sequence done: ready\n");
  aaReady();
  datetimeHandler(0, nullptr);
}

bool inReinitLine(int slot) {
  for (int i = 0; i < reinitWaiting; i++) {
    if (reinitLine[i] == slot) return true;
  }
  return false;
}

void beginReinit(int slot) {
  reinitRunning = true;
  xPL_addTimeoutHandler(reinitstateHandler, 1, objOf(slot));
}

void nextReinit() {
  reinitRunning = false;
  if (reinitWaiting == 0) return;
  const int slot = reinitLine[0];
  reinitWaiting--;
  for (int i = 0; i < reinitWaiting; i++) reinitLine[i] = reinitLine[i + 1];
  beginReinit(slot);
}

void markOffline(int slot) {
  devtype& zone = devices[slot];
  if (debug) fprintf(stderr, "unit %d timed out. setting offline.\n", slot + 1);
  logbasic("inf", "thermostat %d going offline", slot + 1);
  health.zonesOffline++;
  zone.online = 0;
  zone.inited = IN_UNINIT;
  zone.nsensors = 0;
}

}  // namespace

void loadstateHandler(int, xPL_ObjectPtr) {
  if (loadstate.allsent) {
    loadstate = LoadState();
    xPL_removeTimeoutHandler(loadstateHandler);
    xPL_addTimeoutHandler(loadtempsHandler, 1, nullptr);
    return;
  }
  queue("SN %s", setup_strings[loadstate.index]);
  loadstate.index++;
  if (setup_strings[loadstate.index] == nullptr) loadstate.allsent = true;
}

void loadtempsHandler(int, xPL_ObjectPtr) {
  LoadTemps& s = loadtemps;
  if (debug) {
    const int type = s.index < ZONE_COUNT ? static_cast<int>(devices[s.index].type) : -1;
    fprintf(stderr, "loadtemps: allsent=%d index=%d state=%d devices[index].type=%d\n",
            s.allsent ? 1 : 0, s.index, s.state, type);
  }
  if (s.allsent) {
    s = LoadTemps();
    xPL_removeTimeoutHandler(loadtempsHandler);
    xPL_addTimeoutHandler(loadremotesHandler, 1, nullptr);
    return;
  }
  while (s.index < ZONE_COUNT && !known(s.index)) s.index++;
  if (s.index >= ZONE_COUNT) {
    if (s.state == 2) {
      s.allsent = true;
    } else {
      s.state++;
      s.index = 0;
    }
    return;
  }
  const type_t type = devices[s.index].type;
  if (type != TYPE_UNK) queueReading(s.index, s.state, type == TYPE_TEMP);
  s.index++;
}

void loadremotesHandler(int, xPL_ObjectPtr) {
  LoadRemotes& s = loadremotes;
  if (s.allsent) {
    if (aasettled()) finishLoad();
    return;
  }
  while (s.index < ZONE_COUNT && (!known(s.index) || sensorCount(s.index) <= s.mods)) {
    s.index++;
  }
  if (s.index >= ZONE_COUNT) {
    s.allsent = true;
    return;
  }
  const devtype& zone = devices[s.index];
  while (s.mods < SENSOR_POSITIONS &&
         (zone.mod_types[s.mods] == RS_UNK || zone.mod_types[s.mods] == RS_XX)) {
    s.mods++;
  }
  if (s.mods >= SENSOR_POSITIONS) return;
  queue("SN%d R%dS%d?\r", s.index + 1, s.mods / 2 + 1, s.mods % 2 + 1);
  s.mods++;
  if (s.mods >= sensorCount(s.index)) {
    s.mods = 0;
    s.index++;
  }
}

void reinitstateHandler(int, xPL_ObjectPtr obj) {
  const int slot = slotOf(obj);
  if (reinitstate.allsent) {
    reinitstate = LoadState();
    xPL_removeTimeoutHandler(reinitstateHandler);
    xPL_addTimeoutHandler(reinittempsHandler, 1, obj);
    return;
  }
  queue("SN%d %s", slot + 1, setup_strings[reinitstate.index]);
  reinitstate.index++;
  if (setup_strings[reinitstate.index] == nullptr) reinitstate.allsent = true;
}

void reinittempsHandler(int, xPL_ObjectPtr obj) {
  const int slot = slotOf(obj);
  if (reinittemps.allsent) {
    if (!aasettled()) return;
    reinittemps = LoadState();
    devices[slot].inited = IN_INIT;
    xPL_removeTimeoutHandler(reinittempsHandler);
    logbasic("inf", "thermostat %d going online", slot + 1);
    nextReinit();
    return;
  }
  queueReading(slot, reinittemps.index, devices[slot].type == TYPE_TEMP);
  reinittemps.index++;
  if (reinittemps.index == 3) reinittemps.allsent = true;
}

void startReinit(int slot) {
  health.reinits++;
  zonehealth[slot].reinits++;
  if (reinitRunning) {
    if (!inReinitLine(slot) && reinitWaiting < ZONE_COUNT) reinitLine[reinitWaiting++] = slot;
    return;
  }
  beginReinit(slot);
}

void stopSequencers(void) {
  while (xPL_removeTimeoutHandler(loadstateHandler)) {
  }
  while (xPL_removeTimeoutHandler(loadtempsHandler)) {
  }
  while (xPL_removeTimeoutHandler(loadremotesHandler)) {
  }
  while (xPL_removeTimeoutHandler(reinitstateHandler)) {
  }
  while (xPL_removeTimeoutHandler(reinittempsHandler)) {
  }
  loadstate = LoadState();
  loadtemps = LoadTemps();
  loadremotes = LoadRemotes();
  reinitstate = LoadState();
  reinittemps = LoadState();
  reinitWaiting = 0;
  reinitRunning = false;
}

void offlineHandler(int, xPL_ObjectPtr) {
  queue("SN C8?\r");
  const long now = gw_now();
  for (int slot = 0; slot < ZONE_COUNT; slot++) {
    if (known(slot) && now - devices[slot].lastheard > kSilenceLimit) markOffline(slot);
  }
}

void datetimeHandler(int, xPL_ObjectPtr) {
  if (aafd < 0) return;
  const time_t now = static_cast<time_t>(gw_now());
  tm local;
  localtime_r(&now, &local);
  queue("SN TIME=%02d%02d\r", local.tm_hour, local.tm_min);
  queue("SN DATE=%02d%02d%02d\r", local.tm_mon + 1, local.tm_mday, local.tm_year - 100);
}
