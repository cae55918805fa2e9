// entry: the daemon's start-up, its six settings and the opening of the
// thermostat link.
//
// Start-up: line-buffered output, the xPL library's own options, "-d",
// attachment to the xPL network, daemonising unless "-d", the configurable
// service, the settings applied (which opens the link they describe), the
// listeners, the shutdown signals, the enabled service, the two long
// timers, then the event loop for the rest of the process's life. Each time
// the link opens, everything that depends on it starts over: an empty write
// queue, a lone carriage return, the reader, the zones' set-up state and the
// load sequence.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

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

namespace {

constexpr int kRetrySeconds = 5;
constexpr int kClockInterval = 14400;
constexpr int kOfflineInterval = 300;
constexpr int kHealthInterval = 600;

GatewayLoopHook loopHook = nullptr;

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

void openSerial() {
  aafd = aa_open(device);
  if (aafd >= 0) {
    deviceready = 1;
    return;
  }
  aafd = -1;
  if (debug) perror(device);
}

// A port text that reads as port 0 can never connect: retrying it for ever
// would leave the gateway deaf to the configuration that could mend it.
bool portUsable() {
  if ((atoi(netport) & 0xFFFF) != 0) return true;
  if (debug) fprintf(stderr, "net-port %s is no TCP port: no link opened\n", netport);
  return false;
}

// Connects to the serial server, however long it takes; a shutdown asked
// for meanwhile is carried out between tries.
void openTcp() {
  while ((aafd = aa_tcp_open(netaddress, netport)) < 0) {
    aafd = -1;
    if (debug) perror(netaddress);
    if (shutdownRequested()) shutdownGateway();
    sleep(kRetrySeconds);
    if (shutdownRequested()) shutdownGateway();
  }
  deviceready = 1;
}

// A C++ container that cannot grow would otherwise throw through the
// library's C code and abort the process.
[[noreturn]] void outOfMemory() {
  xPL_Error("Out of memory -- unable to obtain memory, exiting");
  exit(1);
}

void parseOptions(int argc, char** argv) {
  for (int option; (option = getopt(argc, argv, "d")) != -1;) {
    if (option == 'd') {
      debug = 1;
      continue;
    }
    fputs("usage: razizeded-ive [-d]\n", stderr);
    exit(1);
  }
}

}  // namespace

void parseconfig(xPL_ServicePtr service) {
  closeLinkForSettings();
  deviceready = 0;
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

void conntype_open(void) {
  if (conntype != nullptr) {
    if (xPL_strcmpIgnoreCase(conntype, "device") == 0) {
      if (device != nullptr) openSerial();
    } else if (xPL_strcmpIgnoreCase(conntype, "net-address") == 0) {
      if (addressready && portUsable()) openTcp();
    }
  }
  xPL_removeTimeoutHandler(rrdHandler);
  aaflushwriteq();
  // Whatever sequence ran belonged to the link just closed; left running
  // without a link it would write into nothing and end announcing ready.
  stopSequencers();
  if (!deviceready) return;
  health.linkOpenings++;
  aawrite("\r", 1);
  xPL_addIODevice(aaread, 0, aafd, TRUE, FALSE, TRUE);
  for (devtype& zone : devices) {
    zone.inited = IN_STARTUP;
    zone.nsensors = 0;
  }
  xPL_addTimeoutHandler(loadstateHandler, 1, nullptr);
  if (dorrd) xPL_addTimeoutHandler(rrdHandler, 60, nullptr);
}

void terminate(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  logbasic("err", "%s", message);
  if (debug) fprintf(stderr, "%s\n", message);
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
  health.started = gw_now();
  if (!xPL_parseCommonArgs(&argc, argv, FALSE)) exit(1);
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
  if (!debug && daemon(0, 0) != 0) exit(1);
  createGatewayService();
  parseconfig(aaService);
  registerGatewayListeners();
  installShutdownHandler();
  xPL_setServiceEnabled(aaService, TRUE);
  xPL_addTimeoutHandler(datetimeHandler, kClockInterval, nullptr);
  xPL_addTimeoutHandler(offlineHandler, kOfflineInterval, nullptr);
  if (debug) xPL_addTimeoutHandler(healthHandler, kHealthInterval, nullptr);
  if (loopHook != nullptr) loopHook();
  return xPL_processMessages(-1) ? 1 : 0;
}
