// entry: the daemon's start-up, its six settings and the opening of the
// thermostat link.
//
// Start-up: line-buffered output, the xPL library's own options, "-d" and
// "-f", attachment to the xPL network, daemonising unless either, the
// configurable service, the shutdown signals, the settings applied (which
// starts opening the link they describe), the listeners, the enabled
// service, the two long timers, then the event loop for the rest of the
// process's life. Each time
// the link opens, everything that depends on it starts over: an empty write
// queue, a lone carriage return, the reader, the zones' set-up state and the
// load sequence. Opening never holds the loop: a link that cannot open, or
// that ends soon after it opened, is tried again every 5 seconds from a
// timer, so the gateway keeps answering and takes a new configuration
// meanwhile; its traces say the first failure, a reminder once a minute and
// the recovery (a load that ran to its end).
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gateway.h"

int debug = 0;
char* conntype = nullptr;
char* device = nullptr;
char* netaddress = nullptr;
char* netport = nullptr;
int dorrd = 0;
char* rrddir = nullptr;
int aafd = -1;
char deviceready = 0;
char addressready = 0;
char ready = 0;
xPL_ServicePtr aaService = nullptr;
int foreground = 0;

namespace {

constexpr int kRetrySeconds = 5;
constexpr int kClockInterval = 14400;
constexpr int kOfflineInterval = 300;
constexpr int kHealthInterval = 600;

constexpr int kShortLinkSeconds = 5;  // a link that ends sooner failed to open
constexpr int kReminderSeconds = 60;

GatewayLoopHook loopHook = nullptr;

linkstate_t state = LINK_CLOSED;
long stateSince = 0;
long openedAt = 0;       // monotonic second the link last opened
bool reopening = false;  // a lost link is being opened again

struct FailureStreak {
  unsigned long count = 0;
  long since = 0;
  long remindedAt = 0;
  char last[512] = "";
};
FailureStreak streak;

// The setting's value when it has one; an empty value changes nothing.
const char* settingValue(xPL_ServicePtr service, const char* name) {
  const char* value = xPL_getServiceConfigValue(service, name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool takeSetting(xPL_ServicePtr service, const char* name, char** setting) {
  const char* value = settingValue(service, name);
  if (value == nullptr) return false;
  char* copy = strdup(value);
  if (copy == nullptr) terminate("malloc setting: out of memory");
  free(*setting);
  *setting = copy;
  return true;
}

bool isTrue(const char* value) {
  return xPL_strcmpIgnoreCase(value, "yes") == 0 || xPL_strcmpIgnoreCase(value, "true") == 0;
}

void closeLinkForSettings() {
  if (aafd < 0) return;
  xPL_removeIODevice(aafd);
  close(aafd);
  aafd = -1;
}

long monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec);
}

void setState(linkstate_t theState) {
  if (theState == state) return;
  state = theState;
  stateSince = gw_now();
}

// A port text that reads as no port from 1 to 65535 can never connect to
// the port meant: retrying it for ever would leave the gateway deaf to the
// configuration that could mend it.
bool portUsable() {
  const long port = strtol(netport, nullptr, 10);
  if (port >= 1 && port <= 65535) return true;
  if (debug) fprintf(stderr, "net-port %s is no TCP port: no link opened\n", netport);
  return false;
}

bool serialChosen() {
  return conntype != nullptr && xPL_strcmpIgnoreCase(conntype, "device") == 0 && device != nullptr;
}

bool tcpChosen() {
  return conntype != nullptr && xPL_strcmpIgnoreCase(conntype, "net-address") == 0 &&
         addressready && portUsable();
}

// What the link is, for its traces.
const char* linkName() {
  static char name[320];
  if (serialChosen()) {
    snprintf(name, sizeof name, "%s", device);
  } else {
    snprintf(name, sizeof name, "%s port %s", netaddress != nullptr ? netaddress : "",
             netport != nullptr ? netport : "");
  }
  return name;
}

// Failures in a row are traced the first time, when the reason changes,
// and then once a minute; the recovery once a load has run over the link.
void noteFailure(const char* why, const char* next) {
  const long now = gw_now();
  streak.count++;
  if (streak.count == 1) streak.since = now;
  if (streak.count == 1 || strcmp(why, streak.last) != 0) {
    gwnotice("link: %s; %s", why, next);
    streak.remindedAt = now;
  } else if (now - streak.remindedAt >= kReminderSeconds) {
    gwnotice("link: still failing, %lu tries in %ld s: %s", streak.count, now - streak.since, why);
    streak.remindedAt = now;
  }
  snprintf(streak.last, sizeof streak.last, "%s", why);
}

void linkRetryHandler(int, xPL_ObjectPtr) {
  xPL_removeTimeoutHandler(linkRetryHandler);
  conntype_open();
}

void waitToRetry() {
  setState(LINK_CONNECTING);
  xPL_removeTimeoutHandler(linkRetryHandler);
  xPL_addTimeoutHandler(linkRetryHandler, kRetrySeconds, nullptr);
}

// What belonged to the link that is gone: its history timer, its queued
// lines and whatever sequence ran for it (left running without a link it
// would write into nothing and end announcing ready).
void stopLinkWork() {
  xPL_removeTimeoutHandler(rrdHandler);
  aaflushwriteq();
  stopSequencers();
}

void opened(int fd) {
  aafd = fd;
  deviceready = 1;
  openedAt = monotonicSeconds();
  stopLinkWork();
  health.linkOpenings++;
  if (reopening) health.reopenings++;
  reopening = false;
  if (streak.count == 0) gwnotice("link: %s open", linkName());
  aawrite("\r", 1);
  xPL_addIODevice(aaread, 0, aafd, TRUE, FALSE, TRUE);
  for (devtype& zone : devices) {
    zone.inited = IN_STARTUP;
    zone.nsensors = 0;
  }
  xPL_addTimeoutHandler(loadstateHandler, 1, nullptr);
  if (dorrd) xPL_addTimeoutHandler(rrdHandler, 60, nullptr);
  setState(LINK_LOADING);
}

void openFailed(const char* why) {
  char next[40];
  snprintf(next, sizeof next, "trying again every %d s", kRetrySeconds);
  noteFailure(why, next);
  waitToRetry();
}

void tcpDone(int fd, const char* failure) {
  if (fd >= 0) {
    opened(fd);
  } else {
    openFailed(failure);
  }
}

void openSerial() {
  const int fd = aa_open(device);
  if (fd >= 0) {
    opened(fd);
    return;
  }
  char why[320];
  snprintf(why, sizeof why, "%s: %s", device, strerror(errno));
  openFailed(why);
}

// A C++ container that cannot grow would otherwise throw through the
// library's C code and abort the process.
[[noreturn]] void outOfMemory() {
  xPL_Error("Out of memory -- unable to obtain memory, exiting");
  exit(1);
}

void parseOptions(int argc, char** argv) {
  for (int option; (option = getopt(argc, argv, "df")) != -1;) {
    if (option == 'd') {
      debug = 1;
      continue;
    }
    if (option == 'f') {
      foreground = 1;
      continue;
    }
    gatewayUsage();
  }
}

}  // namespace

void parseconfig(xPL_ServicePtr service) {
  linkStop();  // a new configuration starts a new count of failures
  addressready = 0;
  ready = 0;
  takeSetting(service, "type", &conntype);
  takeSetting(service, "device", &device);
  if (takeSetting(service, "net-address", &netaddress) && netport != nullptr) addressready = 1;
  if (takeSetting(service, "net-port", &netport) && netaddress != nullptr) addressready = 1;
  if (const char* rrd = settingValue(service, "rrd")) dorrd = isTrue(rrd) ? 1 : 0;
  takeSetting(service, "rrddir", &rrddir);
  conntype_open();
}

// One try at the link the settings describe; a failed one is tried again
// in 5 seconds, in the event loop, until it opens or the settings change.
void conntype_open(void) {
  xPL_removeTimeoutHandler(linkRetryHandler);
  aa_tcp_cancel();
  stopLinkWork();
  if (serialChosen()) {
    setState(LINK_CONNECTING);
    health.openAttempts++;
    openSerial();
  } else if (tcpChosen()) {
    setState(LINK_CONNECTING);
    health.openAttempts++;
    aa_tcp_start(netaddress, netport, tcpDone);
  } else {
    setState(LINK_CLOSED);
  }
}

void linkLost(int error) {
  setState(LINK_CLOSED);
  // Also before the wait of a link that ended soon after opening: its load
  // and queued lines would go on writing into a closed descriptor.
  stopLinkWork();
  reopening = true;
  char why[512];
  const char* cause = error == 0 ? "closed by the other end" : strerror(error);
  if (monotonicSeconds() - openedAt < kShortLinkSeconds) {
    snprintf(why, sizeof why, "%s: %s soon after opening", linkName(), cause);
    openFailed(why);
    return;
  }
  snprintf(why, sizeof why, "%s: lost, %s", linkName(), cause);
  noteFailure(why, "opening it again");
  conntype_open();
}

void linkStop(void) {
  xPL_removeTimeoutHandler(linkRetryHandler);
  aa_tcp_cancel();
  closeLinkForSettings();
  deviceready = 0;
  reopening = false;
  streak = FailureStreak();
  setState(LINK_CLOSED);
}

// The thermostats loaded over the link: it works again.
void linkLoaded(void) {
  if (aafd < 0) return;
  setState(LINK_READY);
  if (streak.count == 0) return;
  gwnotice("link: %s open again after %lu failures in %ld s", linkName(), streak.count,
           gw_now() - streak.since);
  streak = FailureStreak();
}

linkstate_t linkState(void) {
  return state;
}

long linkStateSince(void) {
  return stateSince;
}

const char* linkStateName(linkstate_t theState) {
  constexpr const char* kNames[] = {"closed", "connecting", "loading", "ready"};
  return theState >= LINK_CLOSED && theState <= LINK_READY ? kNames[theState] : "closed";
}

void gwnotice(const char* format, ...) {
  if (!debug && !foreground) return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

void gatewayUsage(void) {
  fputs("usage: razizeded-ive [-d] [-f] [-mqtt FILE]\n", stderr);
  exit(1);
}

void terminate(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  logbasic("err", "%s", message);
  if (debug || foreground) fprintf(stderr, "%s\n", message);
  exit(1);
}

void installOutOfMemoryHandler(void) {
  std::set_new_handler(outOfMemory);
}

void setGatewayLoopHook(GatewayLoopHook theHook) {
  loopHook = theHook;
}

int gatewayMain(int argc, char** argv) {
  installOutOfMemoryHandler();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!xPL_parseCommonArgs(&argc, argv, FALSE)) exit(1);
  mqttTakeOption(&argc, argv);
  parseOptions(argc, argv);
  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    fputs("Unable to start xPL", stderr);
    exit(1);
  }
  // A busy xPL network must not hold back timers, heartbeats or the bus,
  // nor discovery requests put the loop to sleep.
  xPL_setTimersEverySecond(TRUE);
  xPL_setDiscoveryAnswersInLoop(TRUE);
  // A serial server that closed its end must not end the daemon on a write.
  signal(SIGPIPE, SIG_IGN);
  if (!debug && !foreground && daemon(0, 0) != 0) exit(1);
  health.started = gw_now();
  stateSince = health.started;
  createGatewayService();
  // Before the first opening, so that a signal during it ends the daemon
  // in order too.
  installShutdownHandler();
  gwnotice("razizeded-ive started");
  parseconfig(aaService);
  registerGatewayListeners();
  xPL_setServiceEnabled(aaService, TRUE);
  watchForHub();
  xPL_addTimeoutHandler(datetimeHandler, kClockInterval, nullptr);
  xPL_addTimeoutHandler(offlineHandler, kOfflineInterval, nullptr);
  if (debug) xPL_addTimeoutHandler(healthHandler, kHealthInterval, nullptr);
  mqttStart();
  if (loopHook != nullptr) loopHook();
  return xPL_processMessages(-1) ? 1 : 0;
}
