// xpl-logger: prints the xPL messages that reach this host through the hub,
// one line per message with its local time, for watching the network and
// for tests.
//
//   xpl-logger [-interface NAME] [-xpldebug] [-raw] [-n COUNT] [-w SECONDS]
//              [-type TYPE] [-from PATTERN] [-schema PATTERN]
//
// It presents itself as the service vellomo-logger.<generated> (so the hub
// relays to it), prints "ready" once its own heartbeat has come back
// through the hub (when none has within 5 seconds it says so on standard
// error, and again when the hub comes), then one line per message from
// anyone else:
//   2024-01-31 07:05:12.345 xpl-trig vellomo-calidrom.id * hvac.zone zone=1 temperature=70
// -type, -from and -schema keep only the messages of that type, source or
// schema (shell wildcards, letter case ignored; repeat an option for
// alternatives). With -raw the datagram text is printed as received
// instead, followed by an empty line. -n ends after COUNT messages shown,
// -w after SECONDS.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "watch.h"
#include "xPL.h"

namespace {

using xpltool::Filter;

struct Options {
  bool raw = false;
  long count = 0;  // 0: no limit
  long seconds = 0;
  Filter filter;
};

Options opt;
long shown = 0;
bool announcedReady = false;
xPL_ServicePtr loggerService = nullptr;
std::string stashedRaw;  // the raw text of the datagram being handled
bool rawStashed = false;

constexpr int kHubWaitSeconds = 5;
timespec hubWatchStarted = {};
bool hubMissingSaid = false;

constexpr const char* kUsage =
    "usage: xpl-logger [-interface NAME] [-xpldebug] [-raw] [-n COUNT] [-w SECONDS]\n"
    "                  [-type cmnd|stat|trig] [-from PATTERN] [-schema PATTERN]\n"
    "Prints the xPL messages relayed by the hub, one line each with its local time.\n"
    "-type, -from (VENDOR-DEVICE.INSTANCE) and -schema (CLASS.TYPE) keep only the\n"
    "matching messages; patterns take * ? [...], letter case is ignored, and an\n"
    "option given again adds an alternative. -raw prints the datagram text instead.\n"
    "-n ends after COUNT messages shown, -w after SECONDS.\n";

long secondsSince(const timespec& start) {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec - start.tv_sec);
}

// Once a second until the hub relays the logger's heartbeat: without a hub
// nothing reaches it, which is said once (and the hub's arrival after it).
void hubNoticeHandler(int, xPL_ObjectPtr) {
  if (xPL_isHubConfirmed()) {
    if (hubMissingSaid)
      fputs("xpl-logger: xPL hub found, the logger's heartbeat came back\n", stderr);
    xPL_removeTimeoutHandler(hubNoticeHandler);
    return;
  }
  if (hubMissingSaid || secondsSince(hubWatchStarted) < kHubWaitSeconds) return;
  hubMissingSaid = true;
  fprintf(stderr,
          "xpl-logger: no xPL hub has relayed the logger's heartbeat within %d seconds; without "
          "a hub nothing on the network is heard\n",
          kHubWaitSeconds);
}

void countOne() {
  if (opt.count > 0 && ++shown >= opt.count) xpltool::loop::finish();
}

bool isOwnText(const std::string& text) {
  return text.find(std::string("source=") + xPL_getServiceVendor(loggerService) + "-" +
                   xPL_getServiceDeviceID(loggerService) + "." +
                   xPL_getServiceInstanceID(loggerService) + "\n") != std::string::npos;
}

void printRaw(const std::string& text) {
  printf("%s\n", text.c_str());
  countOne();
}

void messageListener(xPL_MessagePtr msg, xPL_ObjectPtr) {
  const bool stashed = std::exchange(rawStashed, false);
  if (xpltool::loop::finishing()) return;
  if (xpltool::isFromService(msg, loggerService)) {
    if (!announcedReady && xPL_isHubConfirmed()) {
      announcedReady = true;
      printf("ready\n");
    }
    return;
  }
  if (!opt.filter.matches(msg)) return;
  if (opt.raw) {
    if (stashed) printRaw(stashedRaw);
    return;
  }
  printf("%s\n", xpltool::summaryLine(msg).c_str());
  countOne();
}

// Unfiltered, every datagram is shown as it came, even one that does not
// parse; filtered, it waits for its parsed form to be judged.
void rawListener(String data, int len, xPL_ObjectPtr) {
  rawStashed = false;
  if (!opt.raw || xpltool::loop::finishing()) return;
  std::string text(data, static_cast<size_t>(len));
  if (isOwnText(text)) return;  // own heartbeats are left out in raw form too
  if (opt.filter.empty()) {
    printRaw(text);
    return;
  }
  stashedRaw = std::move(text);
  rawStashed = true;
}

int usageError(const std::string& why) {
  if (!why.empty()) fprintf(stderr, "xpl-logger: %s\n", why.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// Fills opt; the reason in *why when the command line is wrong.
bool parseOptions(int argc, char** argv, std::string* why) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    auto taken = xpltool::takeFilterOption(argc, argv, &i, &opt.filter, why);
    if (taken == xpltool::Taken::Bad) return false;
    if (taken == xpltool::Taken::Yes) continue;
    if (strcmp(arg, "-raw") == 0) {
      opt.raw = true;
    } else if (strcmp(arg, "-n") == 0 || strcmp(arg, "-w") == 0) {
      long* value = arg[1] == 'n' ? &opt.count : &opt.seconds;
      if (i + 1 >= argc || !xpltool::parseNumber(argv[++i], 1, 86400 * 366L, value)) {
        *why = std::string(arg) + ": expected a whole number from 1";
        return false;
      }
    } else {
      *why = std::string("unknown option ") + arg;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  xPL_parseCommonArgs(&argc, argv, FALSE);
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "-help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  std::string why;
  if (!parseOptions(argc, argv, &why)) return usageError(why);
  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    fprintf(stderr, "xpl-logger: unable to start xPL\n");
    return 1;
  }
  if (!xpltool::loop::start()) {
    fprintf(stderr, "xpl-logger: unable to watch signals and time: %s\n", strerror(errno));
    xPL_shutdown();
    return 1;
  }
  loggerService = xPL_createService("vellomo", "logger", nullptr);
  xPL_setServiceVersion(loggerService, "1.1");
  xPL_addMessageListener(messageListener, nullptr);
  xPL_addRawListener(rawListener, nullptr);
  xPL_setServiceEnabled(loggerService, TRUE);
  clock_gettime(CLOCK_MONOTONIC, &hubWatchStarted);
  xPL_addTimeoutHandler(hubNoticeHandler, 1, nullptr);
  if (opt.seconds > 0) xpltool::loop::setDeadline(opt.seconds);

  xPL_processMessages(-1);

  xpltool::loop::end();
  xPL_releaseService(loggerService);
  xPL_shutdown();
  return 0;
}
