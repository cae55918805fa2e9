// xpl_echo: the smallest xPL application that answers requests; the
// baseline of the daemon's end-to-end benchmark (bench/gateway_bench.sh).
//
//   xpl_echo [-interface NAME] [-xpldebug] [INSTANCE]
//
// Built on the project's xPL library like the daemon, it presents itself as
// vellomo-echo.INSTANCE (default "bench") and answers every hvac.request
// command addressed to it with one xpl-stat sent straight back to the
// requester: schema hvac.<request>, the request's "zone" repeated, then a
// fixed body shaped like the daemon's answer for a zone. A round trip through
// it takes the same hops through the hub as one through the daemon and costs
// the same receiving, routing and sending, without the daemon's own work.
// An echo.rejoin command addressed to it makes it say goodbye and announce
// itself again, which puts it at the end of the hub's list: the hub relays
// to its applications one after another, and the benchmark compares daemon
// and echo at the same place in that list.
// Prints "ready" once the hub has relayed its heartbeat back; ends on SIGINT
// or SIGTERM with a goodbye heartbeat.
#include <cstdio>
#include <cstring>

#include "../tools/xpl-logger/watch.h"
#include "xPL.h"

namespace {

// The daemon's answer for a temperature zone with one remote sensor.
constexpr const char* kZoneBody[][2] = {
    {"hvac-mode", "heat"},          {"fan-mode", "auto"},       {"timer-mode", ""},
    {"hvac-state", "idle"},         {"fan-state", "off"},       {"temperature", "66"},
    {"external-sensor-count", "1"}, {"external-sensors", "65"}, {"backlight", "ON"},
};

xPL_ServicePtr echoService = nullptr;
bool announcedReady = false;

void answerRequest(xPL_ServicePtr service, xPL_MessagePtr request, xPL_ObjectPtr) {
  const char* what = xPL_getMessageNamedValue(request, "request");
  if (what == nullptr) return;
  xPL_MessagePtr answer =
      xPL_createTargetedMessage(service, xPL_MESSAGE_STATUS, xPL_getSourceVendor(request),
                                xPL_getSourceDeviceID(request), xPL_getSourceInstanceID(request));
  xPL_setSchema(answer, "hvac", what);
  const char* zone = xPL_getMessageNamedValue(request, "zone");
  xPL_addMessageNamedValue(answer, "zone", zone != nullptr ? zone : "");
  for (const auto& pair : kZoneBody) xPL_addMessageNamedValue(answer, pair[0], pair[1]);
  xPL_sendServiceMessage(service, answer);
  xPL_releaseMessage(answer);
}

void rejoin(xPL_ServicePtr service, xPL_MessagePtr, xPL_ObjectPtr) {
  xPL_setServiceEnabled(service, FALSE);
  xPL_setServiceEnabled(service, TRUE);
}

// Says "ready" when its own heartbeat has come back through the hub.
void watchForHub(xPL_MessagePtr, xPL_ObjectPtr) {
  if (announcedReady || !xPL_isHubConfirmed()) return;
  announcedReady = true;
  printf("ready\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  xPL_parseCommonArgs(&argc, argv, FALSE);
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "usage: xpl_echo [-interface NAME] [-xpldebug] [INSTANCE]\n");
    return 2;
  }
  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    fprintf(stderr, "xpl_echo: unable to start xPL\n");
    return 1;
  }
  if (!xpltool::loop::start()) {
    fprintf(stderr, "xpl_echo: unable to watch signals: %s\n", strerror(errno));
    xPL_shutdown();
    return 1;
  }
  echoService = xPL_createService("vellomo", "echo", argc == 2 ? argv[1] : "bench");
  xPL_setServiceVersion(echoService, "1.1");
  xPL_addServiceListener(echoService, answerRequest, xPL_MESSAGE_COMMAND, "hvac", "request",
                         nullptr);
  xPL_addServiceListener(echoService, rejoin, xPL_MESSAGE_COMMAND, "echo", "rejoin", nullptr);
  xPL_addMessageListener(watchForHub, nullptr);
  xPL_setServiceEnabled(echoService, TRUE);

  xPL_processMessages(-1);

  xpltool::loop::end();
  xPL_releaseService(echoService);
  xPL_shutdown();
  return 0;
}
