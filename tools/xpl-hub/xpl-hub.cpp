// xpl-hub: the xPL hub of this host.
//
// Owns UDP port 3865 and relays every xPL datagram it hears, unchanged, to
// each local xPL application it knows, one unicast send per application.
// Applications make themselves known with their heartbeats (sent from this
// host, with a "remote-ip" that is an address of this host and a "port"
// where they listen), leave with their goodbye heartbeat, and are dropped
// when they fall silent for twice their interval plus one minute (a
// config.app heartbeat's interval counting as 5 minutes at least). Several
// services may share one application's port: each counts on its own, and
// the application is forgotten when its last service is. Built on the
// project's own xPL library in standalone mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "xPL.h"

namespace {

constexpr int kXplPort = 3865;
constexpr int kMaxServices = 256;           // beyond this, new services are refused
constexpr int kDefaultIntervalMinutes = 5;  // for a heartbeat without a usable interval
constexpr int kMaxIntervalMinutes = 2880;   // 48 hours, as a service may announce at most

// One service heard at an application's address.
struct Service {
  std::string source;  // vendor-device.instance as sent
  int intervalMinutes;
  time_t lastHeardAt;
};

// A local application: where it listens, and the services it presents there.
// It stays known while one of its services does.
struct Application {
  sockaddr_in address;
  std::vector<Service> services;
};

struct HubState {
  bool tracing = false;
  int minuteSeconds = 60;  // length of a minute for the silence rule
  int relayFD = -1;
  int relayPort = 0;  // our own sending port, never a destination
  int signalFD = -1;
  std::vector<Application> applications;
  std::string datagram;  // the raw text of the datagram being handled
  bool datagramPending = false;
  time_t lastExpiryCheck = 0;
  bool stopping = false;
};

HubState hub;

void trace(const char* theFormat, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* theFormat, ...) {
  if (!hub.tracing) return;
  char stamp[40];
  time_t rightNow = time(nullptr);
  struct tm local;
  localtime_r(&rightNow, &local);
  strftime(stamp, sizeof stamp, "%y/%m/%d %H:%M:%S ", &local);
  char text[512];
  va_list args;
  va_start(args, theFormat);
  vsnprintf(text, sizeof text, theFormat, args);
  va_end(args);
  fprintf(stderr, "%sxpl-hub: %s\n", stamp, text);
}

std::string describe(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Whether theAddress is one of this host's own IPv4 addresses.
bool isLocalAddress(in_addr theAddress) {
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (struct ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    found = address->sin_addr.s_addr == theAddress.s_addr;
  }
  freeifaddrs(interfaces);
  return found;
}

// The application a heartbeat speaks for: its "remote-ip" and "port". FALSE
// for a heartbeat that names no usable local address.
bool heartbeatAddress(xPL_MessagePtr theMessage, sockaddr_in* theAddress) {
  const char* remoteIP = xPL_getMessageNamedValue(theMessage, "remote-ip");
  const char* portText = xPL_getMessageNamedValue(theMessage, "port");
  int port = 0;
  if (remoteIP == nullptr || portText == nullptr || portText[0] == '\0') return false;
  if (!xPL_strToInt(portText, &port) || port <= 0 || port > 65535) return false;
  // Our own ports would make us relay to ourselves.
  if (port == kXplPort || port == hub.relayPort) return false;
  memset(theAddress, 0, sizeof *theAddress);
  theAddress->sin_family = AF_INET;
  theAddress->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, remoteIP, &theAddress->sin_addr) != 1) return false;
  return isLocalAddress(theAddress->sin_addr);
}

int heartbeatInterval(xPL_MessagePtr theMessage) {
  const char* intervalText = xPL_getMessageNamedValue(theMessage, "interval");
  int interval = kDefaultIntervalMinutes;
  if (intervalText == nullptr || intervalText[0] == '\0' ||
      !xPL_strToInt(intervalText, &interval)) {
    return kDefaultIntervalMinutes;
  }
  if (interval < 0) return 0;
  return interval > kMaxIntervalMinutes ? kMaxIntervalMinutes : interval;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

Application* findApplication(const sockaddr_in& theAddress) {
  for (Application& app : hub.applications) {
    if (sameAddress(app.address, theAddress)) return &app;
  }
  return nullptr;
}

Service* findService(Application& app, const std::string& source) {
  for (Service& service : app.services) {
    if (xPL_strcmpIgnoreCase(service.source.c_str(), source.c_str()) == 0) return &service;
  }
  return nullptr;
}

int serviceCount() {
  int count = 0;
  for (const Application& app : hub.applications) count += static_cast<int>(app.services.size());
  return count;
}

void registerService(const sockaddr_in& theAddress, const std::string& source, int interval) {
  Application* app = findApplication(theAddress);
  Service* known = app != nullptr ? findService(*app, source) : nullptr;
  const std::string where = describe(theAddress);
  if (known != nullptr) {
    known->intervalMinutes = interval;
    known->lastHeardAt = time(nullptr);
    trace("refreshed application %s (%s), interval %d", where.c_str(), source.c_str(), interval);
    return;
  }
  if (serviceCount() >= kMaxServices) {
    trace("refused application %s (%s): too many", where.c_str(), source.c_str());
    return;
  }
  if (app == nullptr) {
    hub.applications.push_back({theAddress, {}});
    app = &hub.applications.back();
  }
  app->services.push_back({source, interval, time(nullptr)});
  trace("registered application %s (%s), interval %d", where.c_str(), source.c_str(), interval);
}

void removeService(const sockaddr_in& theAddress, const std::string& source) {
  Application* app = findApplication(theAddress);
  if (app == nullptr) return;
  for (auto service = app->services.begin(); service != app->services.end(); ++service) {
    if (xPL_strcmpIgnoreCase(service->source.c_str(), source.c_str()) == 0) {
      app->services.erase(service);
      trace("removed application %s (%s)", describe(theAddress).c_str(), source.c_str());
      break;
    }
  }
}

void dropEmptyApplications() {
  for (auto app = hub.applications.begin(); app != hub.applications.end();) {
    app = app->services.empty() ? hub.applications.erase(app) : app + 1;
  }
}

// Drops the services that stayed silent for 2 x interval + 1 minutes.
void expireApplications(time_t rightNow) {
  hub.lastExpiryCheck = rightNow;
  for (Application& app : hub.applications) {
    for (auto service = app.services.begin(); service != app.services.end();) {
      time_t allowed = static_cast<time_t>(2 * service->intervalMinutes + 1) * hub.minuteSeconds;
      if (rightNow - service->lastHeardAt > allowed) {
        trace("dropped silent application %s (%s)", describe(app.address).c_str(),
              service->source.c_str());
        service = app.services.erase(service);
      } else {
        ++service;
      }
    }
  }
  dropEmptyApplications();
}

std::string sourceOf(xPL_MessagePtr theMessage) {
  auto text = [](const char* part) { return std::string(part != nullptr ? part : ""); };
  return text(xPL_getSourceVendor(theMessage)) + "-" + text(xPL_getSourceDeviceID(theMessage)) +
         "." + text(xPL_getSourceInstanceID(theMessage));
}

// Whether the datagram being handled came from this host. Only this host's
// applications may be registered: a heartbeat from elsewhere naming a local
// port would have the hub push traffic into any local service.
bool cameFromThisHost() {
  sockaddr_in sender;
  if (!xPL_getDatagramSender(&sender)) return false;
  if (isLocalAddress(sender.sin_addr)) return true;
  trace("heartbeat from %s, another host; not registered", describe(sender).c_str());
  return false;
}

// Heartbeats and goodbyes from this host keep the list of applications.
void noteHeartbeat(xPL_MessagePtr theMessage) {
  const char* schemaClass = xPL_getSchemaClass(theMessage);
  const char* schemaType = xPL_getSchemaType(theMessage);
  if (schemaClass == nullptr || schemaType == nullptr) return;
  if (xPL_strcmpIgnoreCase(schemaClass, "hbeat") != 0 &&
      xPL_strcmpIgnoreCase(schemaClass, "config") != 0) {
    return;
  }
  bool isStart = xPL_strcmpIgnoreCase(schemaType, "app") == 0;
  bool isEnd = xPL_strcmpIgnoreCase(schemaType, "end") == 0;
  if (!isStart && !isEnd) return;
  if (!cameFromThisHost()) return;
  sockaddr_in theAddress;
  if (!heartbeatAddress(theMessage, &theAddress)) {
    trace("heartbeat names no local application; not registered");
    return;
  }
  if (isStart) {
    int interval = heartbeatInterval(theMessage);
    // A configuration heartbeat says 1 minute, but a service configured
    // without a restart goes on sending it at its own interval, five minutes
    // unless it was given another: waiting only 3 minutes would drop it.
    if (xPL_strcmpIgnoreCase(schemaClass, "config") == 0 && interval < kDefaultIntervalMinutes) {
      interval = kDefaultIntervalMinutes;
    }
    registerService(theAddress, sourceOf(theMessage), interval);
  } else {
    removeService(theAddress, sourceOf(theMessage));
    dropEmptyApplications();
  }
}

void relayDatagram() {
  for (const Application& app : hub.applications) {
    ssize_t sent = sendto(hub.relayFD, hub.datagram.data(), hub.datagram.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&app.address), sizeof app.address);
    if (sent != static_cast<ssize_t>(hub.datagram.size())) {
      trace("could not relay %zu bytes to %s: %s", hub.datagram.size(),
            describe(app.address).c_str(), sent < 0 ? strerror(errno) : "short send");
    }
  }
}

// Every datagram read arrives here first; it is relayed only if it parses.
void rawHandler(String theData, int dataLen, xPL_ObjectPtr) {
  hub.datagram.assign(theData, dataLen > 0 ? static_cast<size_t>(dataLen) : 0);
  hub.datagramPending = true;
}

// Called for the datagram just offered to rawHandler, once it parsed.
void messageHandler(xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  if (!hub.datagramPending) return;
  hub.datagramPending = false;
  time_t rightNow = time(nullptr);
  // The loop's timers wait for a quiet second; a busy network must not keep
  // silent applications on the list.
  if (rightNow != hub.lastExpiryCheck) expireApplications(rightNow);
  noteHeartbeat(theMessage);
  relayDatagram();
}

void expiryTimer(int, xPL_ObjectPtr) {
  expireApplications(time(nullptr));
}

void signalHandler(int theFD, int, int) {
  struct signalfd_siginfo info;
  while (read(theFD, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    trace("signal %u, shutting down", info.ssi_signo);
    hub.stopping = true;
    xPL_shutdown();
  }
}

// Claims the one hub place of this host (its network namespace): an
// abstract local socket name, which the system frees when the hub ends.
// The library binds port 3865 with address reuse, so without this a second
// hub would share the port and every message would be relayed twice.
bool claimHubPlace() {
  static constexpr char kName[] = "razizeded-ive/xpl-hub/3865";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to claim with; the port decides
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, kName, sizeof kName - 1);  // leading NUL: abstract name
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kName);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return false;
  }
  return true;  // kept open for the life of the hub
}

bool openRelaySocket() {
  hub.relayFD = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (hub.relayFD < 0) return false;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof local;
  if (bind(hub.relayFD, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(hub.relayFD, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return false;
  }
  hub.relayPort = ntohs(local.sin_port);
  return true;
}

bool watchSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
  hub.signalFD = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (hub.signalFD < 0) return false;
  return xPL_addIODevice(signalHandler, 0, hub.signalFD, TRUE, FALSE, FALSE) == TRUE;
}

[[noreturn]] void usage() {
  fprintf(stderr, "usage: xpl-hub [-d] [-interface NAME] [-xpldebug]\n");
  exit(1);
}

void parseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-d") == 0) {
      hub.tracing = true;
    } else if (strcmp(argv[i], "-minute") == 0 && i + 1 < argc) {
      // Testing aid: the length in seconds of a minute of the silence rule.
      int seconds = 0;
      if (!xPL_strToInt(argv[++i], &seconds) || seconds < 1 || seconds > 60) usage();
      hub.minuteSeconds = seconds;
    } else {
      usage();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  xPL_parseCommonArgs(&argc, argv, FALSE);
  parseOptions(argc, argv);

  if (!claimHubPlace()) {
    fprintf(stderr, "Unable to start xPL: another xpl-hub is running on this host\n");
    return 1;
  }
  if (!xPL_initialize(xcStandAlone)) {
    fprintf(stderr, "Unable to start xPL\n");
    return 1;
  }
  if (!openRelaySocket()) {
    fprintf(stderr, "Unable to open the relay socket: %s\n", strerror(errno));
    return 1;
  }
  if (!hub.tracing && daemon(0, 0) != 0) {
    fprintf(stderr, "Unable to become a daemon: %s\n", strerror(errno));
    return 1;
  }
  if (!watchSignals()) {
    fprintf(stderr, "Unable to watch signals: %s\n", strerror(errno));
    return 1;
  }
  xPL_addRawListener(rawHandler, nullptr);
  xPL_addMessageListener(messageHandler, nullptr);
  xPL_addTimeoutHandler(expiryTimer, 1, nullptr);
  const char* interface = xPL_getBroadcastInterface();
  const char* address = xPL_getListenerIPAddr();
  trace("relaying port %d on %s (%s), minute of %d s", xPL_getPort(),
        interface != nullptr ? interface : "?", address != nullptr ? address : "?",
        hub.minuteSeconds);

  xPL_processMessages(-1);

  close(hub.relayFD);
  close(hub.signalFD);
  // The loop only ends early, without a signal, when polling failed.
  trace(hub.stopping ? "stopped" : "event loop failed");
  return hub.stopping ? 0 : 1;
}
