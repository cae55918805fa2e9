// The zone history files as the rrdtool command shows them, for the history
// tests: the layout of a file from `rrdtool info` (step, data sources with
// their heartbeat and range, archives), its last update from
// `rrdtool lastupdate`, and the layout the daemon is meant to create.
#pragma once

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

#ifndef RRDTOOL_BINARY
#error "RRDTOOL_BINARY must name the rrdtool command"
#endif

namespace rrdtest {

struct Run {
  int status;
  std::string output;  // standard output and error together
};

inline Run rrdtool(std::vector<std::string> args) {
  args.insert(args.begin(), RRDTOOL_BINARY);
  ChildProcess child;
  child.spawn(std::move(args), true);
  const int status = child.waitExit(30000);
  return {status, child.output()};
}

// "1.2000000000e+02" as "120", "NaN" (no bound) as "U".
inline std::string number(const std::string& text) {
  const double value = std::stod(text);
  if (std::isnan(value)) return "U";
  char out[32];
  snprintf(out, sizeof out, "%g", value);
  return out;
}

// One file as `rrdtool info` describes it. Each data source reads
// "NAME TYPE HEARTBEAT MIN MAX", each archive "CF PDP_PER_ROW ROWS XFF".
struct Layout {
  bool read = false;
  std::string problem;
  long step = 0;
  long lastUpdate = 0;
  std::vector<std::string> sources;
  std::vector<std::string> archives;
  std::map<std::string, std::string> lastValue;  // last_ds of each source
};

inline Layout readLayout(const std::string& path) {
  Layout layout;
  Run info = rrdtool({"info", path});
  if (info.status != 0) {
    layout.problem = info.output;
    return layout;
  }
  std::map<std::string, std::string> items;
  std::istringstream in(info.output);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 3);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    items[line.substr(0, eq)] = value;
  }
  layout.step = std::stol(items["step"]);
  layout.lastUpdate = std::stol(items["last_update"]);
  std::map<int, std::string> byIndex;
  for (const auto& [key, value] : items) {
    if (key.rfind("ds[", 0) != 0 || key.find("].index") == std::string::npos) continue;
    const std::string name = key.substr(3, key.find(']') - 3);
    const std::string ds = "ds[" + name + "].";
    byIndex[std::stoi(value)] = name + " " + items[ds + "type"] + " " +
                                items[ds + "minimal_heartbeat"] + " " + number(items[ds + "min"]) +
                                " " + number(items[ds + "max"]);
    layout.lastValue[name] = items[ds + "last_ds"];
  }
  for (const auto& [index, text] : byIndex) layout.sources.push_back(text);
  for (int k = 0; items.count("rra[" + std::to_string(k) + "].cf"); k++) {
    const std::string rra = "rra[" + std::to_string(k) + "].";
    layout.archives.push_back(items[rra + "cf"] + " " + items[rra + "pdp_per_row"] + " " +
                              items[rra + "rows"] + " " + number(items[rra + "xff"]));
  }
  layout.read = true;
  return layout;
}

// The archives every zone file gets.
inline const std::vector<std::string> kArchives = {"AVERAGE 1 1440 0.5",   "MAX 1 1440 0.9",
                                                   "AVERAGE 5 8928 0.5",   "MAX 5 8928 0.9",
                                                   "AVERAGE 60 26280 0.5", "MAX 60 26280 0.9"};

// Makes a zone file by hand as the daemon would, step and archives alike,
// with these data source definitions.
inline Run createZoneFile(const std::string& path, const std::vector<std::string>& sources) {
  std::vector<std::string> args = {"create", path, "-s", "60"};
  args.insert(args.end(), sources.begin(), sources.end());
  for (const char* rra : {"RRA:AVERAGE:0.5:1:1440", "RRA:MAX:.9:1:1440", "RRA:AVERAGE:0.5:5:8928",
                          "RRA:MAX:.9:5:8928", "RRA:AVERAGE:0.5:60:26280", "RRA:MAX:.9:60:26280"}) {
    args.push_back(rra);
  }
  return rrdtool(args);
}

// Data sources in file order for a zone: "temp" or "humid" first, then one
// per remote sensor, then "mode".
inline std::string temperatureSource(const std::string& name) {
  return name + " GAUGE 90 0 120";
}
inline std::string humiditySource(const std::string& name) {
  return name + " GAUGE 90 0 100";
}
inline const std::string kModeSource = "mode GAUGE 90 -1 1";

// `rrdtool lastupdate`: the time of the last update and the values then.
struct LastUpdate {
  bool read = false;
  std::string problem;
  std::vector<std::string> names;
  long time = 0;
  std::vector<std::string> values;
};

inline LastUpdate lastUpdate(const std::string& path) {
  LastUpdate last;
  Run run = rrdtool({"lastupdate", path});
  std::istringstream in(run.output);
  std::string header, blank, row;
  if (run.status != 0 || !std::getline(in, header) || !std::getline(in, blank) ||
      !std::getline(in, row) || row.find(':') == std::string::npos) {
    last.problem = run.output;
    return last;
  }
  std::istringstream names(header);
  for (std::string name; names >> name;) last.names.push_back(name);
  last.time = std::stol(row.substr(0, row.find(':')));
  std::istringstream values(row.substr(row.find(':') + 1));
  for (std::string value; values >> value;) last.values.push_back(value);
  last.read = true;
  return last;
}

}  // namespace rrdtest
