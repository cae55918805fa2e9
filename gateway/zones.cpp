// zones: the table of 64 thermostats and the texts that name its values.
//
// Every zone record starts zeroed: absent, offline, being started up, of
// unknown kind. The decoder fills the records from the thermostats' replies;
// the sequencers move them through their initialisation states.
#include "gateway.h"

devtype devices[ZONE_COUNT];

const char* const mode_strings[8] = {"unknown", "heat",  "cool", "emht",
                                     "humid",   "dehum", "auto", "off"};
const char* const fan_strings[3] = {"unknown", "on", "auto"};
const char* const sp_strings[5] = {"unknown", "heat", "cool", "humid", "dehum"};

// Sent to a thermostat (after "SN " or "SN<n> ") to set it up: the first 16
// switch on its change notices and network control, the rest ask what it is.
const char* const setup_strings[30] = {
    "CR=NORMAL\r", "CP=1\r",    "C1=ON\r",    "C2=ON\r",    "C3=ON\r",  "C4=ON\r",
    "C5=ON\r",     "C6=ON\r",   "C7=ON\r",    "C8=ON\r",    "C9=ON\r",  "C10=ON\r",
    "C11=ON\r",    "C12=ON\r",  "HOLD=OFF\r", "NETLK=1\r",  "CT?\r",    "SCALE?\r",
    "RSM?\r",      "M?\r",      "F?\r",       "HVAC?\r",    "FANLK?\r", "MODELK?\r",
    "NETLK?\r",    "LKTIME?\r", "LKLIMIT?\r", "BLREADY?\r", "ID?\r",    nullptr};

namespace {
constexpr const char* kModeStateNames[] = {"idle", "cool", "heat", "humid", "dehum"};
}

const char* modestateName(int theState) {
  if (theState < MS_IDLE || theState > MS_DEHUM) return "unknown";
  return kModeStateNames[theState];
}

Bool zoneUsable(int slot) {
  if (slot < 0 || slot >= ZONE_COUNT) return FALSE;
  const devtype& zone = devices[slot];
  return zone.present && zone.online && zone.inited == IN_INIT ? TRUE : FALSE;
}
