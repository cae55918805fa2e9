// xpl-logger: prints every xPL message that reaches this host through the
// hub, one line per message, for watching the network and for tests.
//
//   xpl-logger [-interface NAME] [-xpldebug] [-raw] [-n COUNT] [-w SECONDS]
//
// It presents itself as the service vellomo-logger.<generated> (so the hub
// relays to it), prints "ready" once its own heartbeat has come back
// through the hub, then one line per message from anyone else:
//   xpl-trig vellomo-calidrom.id * hvac.zone zone=1 temperature=70
// With -raw the datagram text is printed as received instead, followed by
// an empty line. -n ends after COUNT messages, -w after SECONDS.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "xPL.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
bool rawOutput = false;
long remaining = -1;
bool announcedReady = false;
xPL_ServicePtr loggerService = nullptr;

const char* typeWord(xPL_MessageType type) {
  switch (type) {
    case xPL_MESSAGE_COMMAND:
      return "xpl-cmnd";
    case xPL_MESSAGE_STATUS:
      return "xpl-stat";
    case xPL_MESSAGE_TRIGGER:
      return "xpl-trig";
    default:
      return "xpl-?";
  }
}

const char* orEmpty(const char* text) {
  return text == nullptr ? "" : text;
}

std::string targetText(xPL_MessagePtr msg) {
  if (xPL_isBroadcastMessage(msg)) return "*";
  if (xPL_isGroupMessage(msg)) return orEmpty(xPL_getTargetGroup(msg));
  return std::string(orEmpty(xPL_getTargetVendor(msg))) + "-" +
         orEmpty(xPL_getTargetDeviceID(msg)) + "." + orEmpty(xPL_getTargetInstanceID(msg));
}

bool isFromSelf(xPL_MessagePtr msg) {
  return strcmp(orEmpty(xPL_getSourceVendor(msg)), xPL_getServiceVendor(loggerService)) == 0 &&
         strcmp(orEmpty(xPL_getSourceDeviceID(msg)), xPL_getServiceDeviceID(loggerService)) == 0 &&
         strcmp(orEmpty(xPL_getSourceInstanceID(msg)), xPL_getServiceInstanceID(loggerService)) ==
             0;
}

void countOne() {
  if (remaining > 0 && --remaining == 0) stopRequested = 1;
}

void printSummary(xPL_MessagePtr msg) {
  std::string line = std::string(typeWord(xPL_getMessageType(msg))) + " " +
                     orEmpty(xPL_getSourceVendor(msg)) + "-" + orEmpty(xPL_getSourceDeviceID(msg)) +
                     "." + orEmpty(xPL_getSourceInstanceID(msg)) + " " + targetText(msg) + " " +
                     orEmpty(xPL_getSchemaClass(msg)) + "." + orEmpty(xPL_getSchemaType(msg));
  xPL_NameValueListPtr body = xPL_getMessageBody(msg);
  for (int i = 0; i < xPL_getNamedValueCount(body); i++) {
    xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, i);
    line += std::string(" ") + pair->itemName + "=" +
            (pair->isBinary ? "<binary>" : orEmpty(pair->itemValue));
  }
  printf("%s\n", line.c_str());
}

void messageListener(xPL_MessagePtr msg, xPL_ObjectPtr) {
  if (isFromSelf(msg)) {
    if (!announcedReady && xPL_isHubConfirmed()) {
      announcedReady = true;
      printf("ready\n");
    }
    return;
  }
  if (!rawOutput) printSummary(msg);
  countOne();
}

void rawListener(String data, int len, xPL_ObjectPtr) {
  if (!rawOutput) return;
  // Own heartbeats are left out in raw form too.
  std::string text(data, static_cast<size_t>(len));
  if (text.find(std::string("source=") + xPL_getServiceVendor(loggerService) + "-" +
                xPL_getServiceDeviceID(loggerService) + "." +
                xPL_getServiceInstanceID(loggerService) + "\n") != std::string::npos) {
    return;
  }
  printf("%s\n", text.c_str());
  countOne();
}

void onSignal(int) {
  stopRequested = 1;
}

void usage() {
  fprintf(stderr,
          "usage: xpl-logger [-interface NAME] [-xpldebug] [-raw] [-n COUNT] [-w SECONDS]\n");
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  xPL_parseCommonArgs(&argc, argv, FALSE);
  long waitSeconds = -1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-raw") == 0) {
      rawOutput = true;
    } else if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      remaining = atol(argv[++i]);
    } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      waitSeconds = atol(argv[++i]);
    } else {
      usage();
    }
  }
  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    fprintf(stderr, "xpl-logger: unable to start xPL\n");
    return 1;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  loggerService = xPL_createService("vellomo", "logger", nullptr);
  xPL_setServiceVersion(loggerService, "1.1");
  xPL_addMessageListener(messageListener, nullptr);
  xPL_addRawListener(rawListener, nullptr);
  xPL_setServiceEnabled(loggerService, TRUE);

  time_t deadline = waitSeconds >= 0 ? time(nullptr) + waitSeconds : 0;
  while (!stopRequested && xPL_getFD() != -1) {
    xPL_processMessages(200);
    if (deadline != 0 && time(nullptr) >= deadline) break;
  }
  xPL_releaseService(loggerService);
  xPL_shutdown();
  return 0;
}
