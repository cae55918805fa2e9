// service: the gateway as an xPL device.
//
// Creates the configurable service vellomo-calidrom with its configuration
// file and its six settings, wires the configuration-changed reaction and
// the three command listeners, and takes the service off the network in an
// orderly way on SIGTERM or SIGINT. The signal itself only records the
// request and wakes the event loop through a pipe; the goodbye is sent from
// the loop's own thread. With "-d" it also says when no hub relays the
// gateway's heartbeat, since without one nothing on xPL reaches it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "gateway.h"

namespace {

struct Setting {
  const char* name;
  xPL_ConfigurableType type;
  const char* value;
};

constexpr Setting kSettings[] = {{"type", xPL_CONFIG_RECONF, ""},
                                 {"device", xPL_CONFIG_OPTIONAL, ""},
                                 {"net-address", xPL_CONFIG_OPTIONAL, ""},
                                 {"net-port", xPL_CONFIG_OPTIONAL, ""},
                                 {"rrd", xPL_CONFIG_OPTIONAL, "false"},
                                 {"rrddir", xPL_CONFIG_OPTIONAL, "/var/www/html/calidrome"}};

constexpr int kHubWaitSeconds = 5;
timespec hubWatchStarted = {};
bool hubMissingSaid = false;

long secondsSince(const timespec& start) {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec - start.tv_sec);
}

// Once a second until the hub has relayed a heartbeat: its absence is said
// once, and its arrival after that.
void hubNoticeHandler(int, xPL_ObjectPtr) {
  if (xPL_isHubConfirmed()) {
    if (hubMissingSaid) fputs("xPL hub: found, the gateway's heartbeat came back\n", stderr);
    xPL_removeTimeoutHandler(hubNoticeHandler);
    return;
  }
  if (hubMissingSaid || secondsSince(hubWatchStarted) < kHubWaitSeconds) return;
  hubMissingSaid = true;
  fprintf(stderr,
          "xPL hub: none has relayed the gateway's heartbeat within %d seconds; without a hub "
          "nothing on the network is heard or reached\n",
          kHubWaitSeconds);
}

volatile sig_atomic_t shutdownPending = 0;
int wakeRead = -1;
int wakeWrite = -1;

void shutdownHandler(int) {
  const int saved = errno;
  shutdownPending = 1;
  if (wakeWrite >= 0) (void)!write(wakeWrite, "", 1);
  errno = saved;
}

void wakeHandler(int, int, int) {
  shutdownGateway();
}

void openWakePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wakeRead = ends[0];
  wakeWrite = ends[1];
  xPL_addIODevice(wakeHandler, 0, wakeRead, TRUE, FALSE, TRUE);
}

void catchSignal(int signalNumber) {
  struct sigaction action = {};
  action.sa_handler = shutdownHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a sleep or connect in progress ends early
  sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void createGatewayService(void) {
  aaService = xPL_createConfigurableService("vellomo", "calidrom", "razizeded-ive.xml");
  xPL_setServiceVersion(aaService, "1.1");
  const bool configured = xPL_isServiceConfigured(aaService);
  for (const Setting& setting : kSettings) {
    // A configured service keeps what its file gave it; a damaged file may
    // lack settings, which could then never be given over xPL again.
    if (configured && xPL_findServiceConfigurable(aaService, setting.name) != nullptr) continue;
    xPL_addServiceConfigurable(aaService, setting.name, setting.type, 1);
    xPL_setServiceConfigValue(aaService, setting.name, setting.value);
  }
}

void registerGatewayListeners(void) {
  xPL_addServiceConfigChangedListener(aaService, configChangedHandler, nullptr);
  xPL_addServiceListener(aaService, hvacbasicHandler, xPL_MESSAGE_COMMAND, "hvac", "basic",
                         nullptr);
  xPL_addServiceListener(aaService, hvacrequestHandler, xPL_MESSAGE_COMMAND, "hvac", "request",
                         nullptr);
  xPL_addServiceListener(aaService, osdbasicHandler, xPL_MESSAGE_COMMAND, "osd", "basic", nullptr);
}

void watchForHub(void) {
  if (!debug || xPL_isHubConfirmed()) return;
  clock_gettime(CLOCK_MONOTONIC, &hubWatchStarted);
  hubMissingSaid = false;
  xPL_addTimeoutHandler(hubNoticeHandler, 1, nullptr);
}

// Says, with "-d" or "-f", when the configuration just received could not be
// saved (it is applied all the same); then applies it.
void configChangedHandler(xPL_ServicePtr service, xPL_ObjectPtr) {
  const char* why = xPL_getServiceConfigSaveError(service);
  if (why != nullptr) {
    gwnotice("configuration not saved to %s: %s", xPL_getServiceConfigFile(service), why);
  }
  parseconfig(service);
}

void installShutdownHandler(void) {
  openWakePipe();
  catchSignal(SIGTERM);
  catchSignal(SIGINT);
}

Bool shutdownRequested(void) {
  return shutdownPending ? TRUE : FALSE;
}

void shutdownGateway(void) {
  mqttStop();
  xPL_setServiceEnabled(aaService, FALSE);
  xPL_releaseService(aaService);
  xPL_shutdown();
  exit(0);
}
