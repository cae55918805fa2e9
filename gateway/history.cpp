// history: once a minute, each usable zone into a round-robin file of its own.
//
// A zone's file ("<slot>.rrd" in the rrddir setting) is made the first time
// the zone is usable, with the sensors it reports then: the main reading,
// one source per remote sensor, and the running mode as -1, 0 or +1. An
// existing file is used as it is. A zone whose main reading is still 0 has
// reported nothing yet and is not updated.
#include <rrd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway.h"

namespace {

constexpr int kValueSize = 1024;

constexpr const char* kArchives[] = {"RRA:AVERAGE:0.5:1:1440",   "RRA:MAX:.9:1:1440",
                                     "RRA:AVERAGE:0.5:5:8928",   "RRA:MAX:.9:5:8928",
                                     "RRA:AVERAGE:0.5:60:26280", "RRA:MAX:.9:60:26280"};

int sensorCount(const devtype& zone) {
  return zone.nsensors < SENSOR_POSITIONS ? zone.nsensors : SENSOR_POSITIONS;
}

int mainReading(const devtype& zone) {
  return zone.type == TYPE_TEMP ? zone.temp : zone.humid;
}

int modeValue(ms_t state) {
  if (state == MS_HEAT || state == MS_HUMID) return 1;
  if (state == MS_COOL || state == MS_DEHUM) return -1;
  return 0;
}

constexpr int kSourceSize = 40;
constexpr int kMaxArguments = 20;  // 12 fixed and up to 8 remote sensors

void sensorSource(rs_t kind, int k, char* text) {
  if (kind == RS_RT || kind == RS_CT) {
    snprintf(text, kSourceSize, "DS:temp%d:GAUGE:90:0:120", k);
  } else if (kind == RS_RH || kind == RS_CH) {
    snprintf(text, kSourceSize, "DS:humid%d:GAUGE:90:0:100", k);
  } else {
    snprintf(text, kSourceSize, "DS:ext%d:GAUGE:90:U:U", k);
  }
}

void createFile(const devtype& zone) {
  char sources[SENSOR_POSITIONS][kSourceSize];
  char main[kSourceSize], mode[kSourceSize], step[] = "60";
  char* argv[kMaxArguments + 1];
  int argc = 0;
  argv[argc++] = const_cast<char*>("create");
  argv[argc++] = zone.rrdfile;
  argv[argc++] = const_cast<char*>("-s");
  argv[argc++] = step;
  snprintf(main, sizeof main, "%s",
           zone.type == TYPE_TEMP ? "DS:temp:GAUGE:90:0:120" : "DS:humid:GAUGE:90:0:100");
  argv[argc++] = main;
  for (int k = 0; k < sensorCount(zone); k++) {
    sensorSource(zone.mod_types[k], k, sources[k]);
    argv[argc++] = sources[k];
  }
  snprintf(mode, sizeof mode, "%s", "DS:mode:GAUGE:90:-1:1");
  argv[argc++] = mode;
  for (const char* archive : kArchives) argv[argc++] = const_cast<char*>(archive);
  argv[argc] = nullptr;
  rrd_clear_error();
  if (rrd_create(argc, argv) == -1) {
    // No line end in the text: it becomes a log.basic value, where a line
    // feed would end the line early and leave an empty line in the body.
    terminate("Cannot create RRD %s: %s", zone.rrdfile, rrd_get_error());
  }
}

void knowFile(devtype& zone, int slot) {
  if (zone.rrdfile == nullptr) {
    // A configuration without "rrddir" records where the default says.
    const char* dir = rrddir != nullptr ? rrddir : "/var/www/html/calidrome";
    const size_t size = strlen(dir) + 16;
    zone.rrdfile = static_cast<char*>(malloc(size));
    if (zone.rrdfile == nullptr) terminate("malloc rrdfile: out of memory");
    snprintf(zone.rrdfile, size, "%s/%d.rrd", dir, slot);
  }
  if (!zone.rrdpresent) {
    struct stat info;
    if (stat(zone.rrdfile, &info) != 0) createFile(zone);
    zone.rrdpresent = 1;
  }
}

void update(const devtype& zone) {
  char value[kValueSize];
  int used = snprintf(value, sizeof value, "%ld:%d:", gw_now(), mainReading(zone));
  for (int k = 0; k < sensorCount(zone); k++) {
    used +=
        snprintf(value + used, sizeof value - static_cast<size_t>(used), "%d:", zone.mod_values[k]);
  }
  snprintf(value + used, sizeof value - static_cast<size_t>(used), "%d", modeValue(zone.modestate));
  if (debug) fprintf(stderr, "rrd update %s %s\n", zone.rrdfile, value);
  char command[] = "update";
  char* argv[] = {command, zone.rrdfile, value, nullptr};
  rrd_clear_error();
  if (rrd_update(3, argv) == -1) {
    fprintf(stderr, "Cannot update RRD %s: %s\n", zone.rrdfile, rrd_get_error());
  }
}

}  // namespace

void rrdHandler(int, xPL_ObjectPtr) {
  for (int slot = 0; slot < ZONE_COUNT; slot++) {
    if (!zoneUsable(slot)) continue;
    devtype& zone = devices[slot];
    knowFile(zone, slot);
    if (mainReading(zone) == 0) continue;
    update(zone);
  }
}
