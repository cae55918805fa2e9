// HubProcess: runs the real xpl-hub binary (path from the build,
// XPL_HUB_BINARY) as a child of the test, inside the test's own network
// namespace, and stops it again. Its standard error is the log the test
// reads; the hub is ready once it has written its "relaying" trace.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

#ifndef XPL_HUB_BINARY
#error "XPL_HUB_BINARY must name the built xpl-hub"
#endif

class HubProcess : public ChildProcess {
 public:
  // Starts the hub with the given arguments (the program name is added).
  void spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argStore = {XPL_HUB_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    ChildProcess::spawn(argStore, false);
  }

  // Starts a foreground hub with traces and waits until it relays.
  bool start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-d");
    size_t before = log().size();  // a restarted hub writes after the old lines
    spawn(extra);
    return waitForLog("xpl-hub: relaying port", 5000, before);
  }

  // What the hub wrote to its standard error so far.
  std::string log() const { return output(); }

  bool waitForLog(const std::string& needle, int waitMs, size_t from = 0) const {
    return waitForOutput(needle, waitMs, from);
  }
};
