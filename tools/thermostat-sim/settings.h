// Thermostat settings as KEY=VALUE pairs: the one language of the state
// file, of the --thermostat option and of the control channel's "set",
// "add" and "show" commands.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "thermostat.h"

namespace tsim {

// The bus: thermostats by address, so iteration is in address order.
using House = std::map<int, Thermostat>;

// Applies settings written "KEY=VALUE" to a copy of t ("type" first, the
// others in order) and keeps the copy only when all are valid and the
// result is consistent. False with the reason in err.
bool applySettings(Thermostat& t, const std::vector<std::string_view>& settings, std::string& err);

// "ADDR KEY=VALUE ..." (blank-separated, as on the command line): adds a
// new thermostat to the house.
bool addThermostat(House& house, std::string_view description, std::string& err);

// Reads a state file: "thermostat ADDR" starts a thermostat, "KEY = VALUE"
// lines describe it, blank lines and lines starting with "#" are skipped.
bool loadStateFile(House& house, const std::string& path, std::string& err);

// The state of t in state-file form: "thermostat ADDR", then one
// "  KEY = VALUE" line per setting.
std::vector<std::string> describe(const Thermostat& t);

}  // namespace tsim
