// xPL-io: the process's one event loop and its attachment to the xPL network.
//
// The loop polls a registry of descriptors, dispatches the ready ones and,
// after every quiet second, runs the periodic work: the services' heartbeat
// check and one pass over the whole-second timers. A process may opt in to
// periodic work in every second however busy the descriptors, and to
// discovery answers waited for in the loop instead of in a sleep. Loop time
// is a monotonic clock in whole seconds, so steps of the wall clock neither
// stall nor burst timers. The attachment opens the broadcast socket on the chosen interface
// and a listening socket (standalone on port 3865, or on a system-assigned
// port behind a hub), and makes instance identifiers. Attaching also seeds
// the random numbers of the discovery answers' delays, so that the devices
// of one network do not all answer at the same instant.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "xPL-internal.h"
#include "xPL.h"

namespace {

// ---- Event loop state ----------------------------------------------------

constexpr int kDeviceGrowth = 32;
constexpr int kTimerGrowth = 4;
constexpr int kFullWait = 1000;  // milliseconds
constexpr long kNever = LONG_MIN;

struct PollUserInfo {
  xPL_IOHandler ioHandler;
  int userValue;
};

struct TimeoutHandler {
  int timeoutInterval;
  long lastTimedoutAt;  // loop clock seconds
  xPL_TimeoutHandler timeoutHandler;
  xPL_ObjectPtr userValue;
};

pollfd* pollInfo = nullptr;
PollUserInfo* pollUserInfo = nullptr;
int pollInfoCount = 0;
int pollInfoSize = 0;

TimeoutHandler* timeoutList = nullptr;
int timeoutCount = 0;
int timeoutAllocCount = 0;

long heartbeatCheckLastDoneAt = kNever;
long timeoutChecksLastDoneAt = kNever;
long periodicLastRunAt = kNever;  // loop second of the last doTimeouts
bool timersEverySecond = false;   // opt-in: periodic work every second
bool busySincePeriodic = false;   // descriptors dispatched since doTimeouts
long clockOffset = 0;
xPL_LoopCounters counters = {0, 0, 0};

// ---- Network state -------------------------------------------------------

constexpr int kXplPort = 3865;
constexpr int kInterfaceNameSize = 64;
constexpr int kReceiveBufferTarget = 1024000;
constexpr int kReceiveBufferStep = 64000;
constexpr char kBase36Table[] = "0123456789abcdefghijklmnopqrstuvwxyz";

int xPLFD = -1;
int xPLBroadcastFD = -1;
xPL_ConnectType xPLconnectType = xcViaHub;
int xPLPort = kXplPort;
char xPLInterfaceName[kInterfaceNameSize] = "";
in_addr_t xPLInterfaceAddr = 0;
sockaddr_in xPLBroadcastAddr = {};
Bool xPL_IODeviceInstalled = FALSE;
char uniqueIDPrefix[9] = "";
char addressText[INET_ADDRSTRLEN] = "";

// Test seam: where datagrams go instead of the network, when set.
RawSendHook rawSendHook = nullptr;

// ---- Helpers -------------------------------------------------------------

const char* dottedAddress(in_addr_t theAddr) {
  in_addr addr = {theAddr};
  inet_ntop(AF_INET, &addr, addressText, sizeof addressText);
  return addressText;
}

void closeSocket(int& theFD) {
  if (theFD < 0) return;
  close(theFD);
  theFD = -1;
}

// ---- Periodic work -------------------------------------------------------

void checkAllTimeoutHandlers() {
  counters.timerPasses++;
  const long rightNow = loopClockNow();
  RegistryWalk walk(&timeoutList, timeoutCount);
  for (int i; walk.next(&i);) {
    TimeoutHandler& timer = timeoutList[i];
    if (rightNow - timer.lastTimedoutAt < timer.timeoutInterval) continue;
    const long previous = timer.lastTimedoutAt;
    timer.lastTimedoutAt = rightNow;
    // The handler may change the list, so copy what the call needs first.
    xPL_TimeoutHandler handler = timer.timeoutHandler;
    xPL_ObjectPtr userValue = timer.userValue;
    handler(static_cast<int>(rightNow - previous), userValue);
  }
}

void doTimeouts() {
  counters.periodicRuns++;
  const long rightNow = loopClockNow();
  periodicLastRunAt = rightNow;
  busySincePeriodic = false;
  if (heartbeatCheckLastDoneAt == kNever || rightNow - heartbeatCheckLastDoneAt > 4 ||
      !xPL_isHubConfirmed()) {
    counters.heartbeatChecks++;
    xPL_sendTimelyHeartbeats();
    heartbeatCheckLastDoneAt = rightNow;
  }
  if (timeoutChecksLastDoneAt == kNever || rightNow - timeoutChecksLastDoneAt > 0) {
    checkAllTimeoutHandlers();
    timeoutChecksLastDoneAt = rightNow;
  }
}

// The periodic work where the loop's rules call for it. With timers every
// second it runs once in each second of the loop clock and no more, so a
// second's timer pass and unconfirmed heartbeat check are not doubled.
void periodicWork() {
  if (timersEverySecond && periodicLastRunAt == loopClockNow()) return;
  doTimeouts();
}

// ---- The loop ------------------------------------------------------------

// Milliseconds to the next second of the loop clock, 1 to 1000.
int msToNextSecond() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return 1000 - static_cast<int>(now.tv_nsec / 1000000);
}

// With timers every second, a busy second in which the designed rule (a
// quiet second) has not run the periodic work gets it in its last
// milliseconds: as late as it can be, so that where the quiet rule still
// works (a quiet network) it keeps its timing and its one wake-up a second.
// Milliseconds until that is due, 0 for now.
constexpr int kSecondEndWindow = 10;
int msToBusySecondWork() {
  // Quiet since the last run: the quiet rule's own wait comes first.
  if (!busySincePeriodic) return 2 * kFullWait;
  const int toNext = msToNextSecond();
  if (periodicLastRunAt != loopClockNow()) {
    return toNext <= kSecondEndWindow ? 0 : toNext - kSecondEndWindow;
  }
  return toNext + kFullWait - kSecondEndWindow;
}

// What the opt-ins want done whenever the loop wakes, busy or not: due
// discovery answers, and the periodic work of a second not yet served.
void servePromptWork() {
  sendDueDiscoveryAnswers();
  if (timersEverySecond && xPLFD != -1 && msToBusySecondWork() == 0) periodicWork();
}

// The longest a piece of a wait may last before the opt-ins need the loop.
int promptPiece(int theWait) {
  if (timersEverySecond) {
    const int secondWork = msToBusySecondWork();
    if (secondWork < theWait) theWait = secondWork;
  }
  const int answerWait = discoveryAnswerWait();
  if (answerWait >= 0 && answerWait < theWait) theWait = answerWait;
  return theWait;
}

int pollDevices(int theWait) {
  int readyCount;
  do {
    readyCount = poll(pollInfo, static_cast<nfds_t>(pollInfoCount), theWait);
  } while (readyCount < 0 && errno == EINTR);
  return readyCount;
}

// One wait of the loop: up to theWait milliseconds for a descriptor to
// become ready. Without opt-ins a single poll; with them the wait is cut
// into pieces that end when their work is due, which is served between the
// pieces. The ready count, 0 when the whole wait passed quietly, or -1.
int waitForDevices(int theWait) {
  if (!timersEverySecond && discoveryAnswerWait() < 0) return pollDevices(theWait);
  const long long end = monotonicMs() + theWait;
  for (int remaining = theWait;;) {
    const int readyCount = pollDevices(promptPiece(remaining));
    if (readyCount != 0 || xPLFD == -1) return readyCount;
    servePromptWork();
    remaining = static_cast<int>(end - monotonicMs());
    if (remaining <= 0 || xPLFD == -1) return 0;
  }
}

int chooseWait(int theTimeout, int timeoutsSoFar) {
  if (theTimeout == -1) return kFullWait;
  if (theTimeout <= 0) return 0;
  if (theTimeout <= kFullWait) return theTimeout;
  if (timeoutsSoFar > theTimeout - kFullWait) return theTimeout - timeoutsSoFar;
  return kFullWait;
}

// Calls the handlers of the ready descriptors, newest registration first.
// FALSE when a handler closed the xPL socket.
bool dispatchReadyDevices(int readyCount) {
  RegistryWalk walk(&pollInfo, pollInfoCount);
  for (int i; readyCount > 0 && walk.next(&i);) {
    if (pollInfo[i].revents == 0) continue;
    const int theFD = pollInfo[i].fd;
    const int revents = pollInfo[i].revents;
    const PollUserInfo user = pollUserInfo[i];
    user.ioHandler(theFD, revents, user.userValue);
    if (xPLFD == -1) return false;
    readyCount--;
  }
  return true;
}

// ---- Attachment ----------------------------------------------------------

int udpProtocol() {
  const protoent* entry = getprotobyname("udp");
  return entry == nullptr ? -1 : entry->p_proto;
}

Bool markNonblocking(int thefd) {
  const int flags = fcntl(thefd, F_GETFL);
  if (flags == -1) return FALSE;
  return fcntl(thefd, F_SETFL, flags | O_NONBLOCK) == -1 ? FALSE : TRUE;
}

bool readReceiveBufferSize(int thefd, int* theSize) {
  socklen_t len = sizeof *theSize;
  if (getsockopt(thefd, SOL_SOCKET, SO_RCVBUF, theSize, &len) == 0) return true;
  xPL_Debug("Unable to read receive socket buffer size - %s (%d)", strerror(errno), errno);
  return false;
}

Bool maximizeReceiveBufferSize(int thefd) {
  int initialSize = 0;
  if (readReceiveBufferSize(thefd, &initialSize)) {
    xPL_Debug("Initial receive socket buffer size is %d bytes", initialSize);
  } else {
    initialSize = 0;  // unknown: let the tries go ahead
  }
  for (int size = kReceiveBufferTarget; size > initialSize; size -= kReceiveBufferStep) {
    if (setsockopt(thefd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      xPL_Debug("Not able to set receive buffer to %d bytes - retrying", size);
      continue;
    }
    int actualSize = 0;
    if (!readReceiveBufferSize(thefd, &actualSize)) return FALSE;
    xPL_Debug("Actual receive socket buffer size is %d bytes", actualSize);
    return actualSize > initialSize ? TRUE : FALSE;
  }
  xPL_Debug("Unable to increase receive buffer size - dang!");
  return FALSE;
}

Bool findDefaultInterface(int sockfd) {
  ifreq records[32];
  ifconf list = {};
  list.ifc_len = sizeof records;
  list.ifc_req = records;
  if (ioctl(sockfd, SIOCGIFCONF, &list) < 0) return FALSE;
  const int recordCount = list.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < recordCount; i++) {
    ifreq request = {};
    memcpy(request.ifr_name, records[i].ifr_name, IFNAMSIZ);
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ioctl(sockfd, SIOCGIFFLAGS, &request) < 0) continue;
    const int flags = request.ifr_flags;
    xPL_Debug("Checking if interface %s is valid w/flags %d", request.ifr_name, flags);
    if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    snprintf(xPLInterfaceName, sizeof xPLInterfaceName, "%s", request.ifr_name);
    xPL_Debug("Choose interface %s as default interface", xPLInterfaceName);
    return TRUE;
  }
  return FALSE;
}

// Asks for one IPv4 property of the named interface (address or mask).
bool interfaceAddress(int sockfd, unsigned long theRequest, in_addr_t* theAddr) {
  ifreq request = {};
  snprintf(request.ifr_name, sizeof request.ifr_name, "%.*s", IFNAMSIZ - 1, xPLInterfaceName);
  request.ifr_addr.sa_family = AF_INET;
  if (ioctl(sockfd, theRequest, &request) < 0) return false;
  sockaddr_in addr;
  memcpy(&addr, &request.ifr_addr, sizeof addr);
  *theAddr = addr.sin_addr.s_addr;
  return true;
}

Bool failBroadcastSetup(int& sockfd) {
  closeSocket(sockfd);
  return FALSE;
}

Bool setupBroadcastAddr() {
  int sockfd = -1;
  const int protocol = udpProtocol();
  if (protocol < 0) {
    xPL_Error("Unable to lookup UDP protocol info");
    return FALSE;
  }
  sockfd = socket(AF_INET, SOCK_DGRAM, protocol);
  if (sockfd < 0) {
    xPL_Error("Unable to create broadcast socket %s (%d)", strerror(errno), errno);
    return FALSE;
  }
  const int flag = 1;
  if (setsockopt(sockfd, SOL_SOCKET, SO_BROADCAST, &flag, sizeof flag) < 0) {
    xPL_Error("Unable to set SO_BROADCAST on socket %s (%d)", strerror(errno), errno);
    return failBroadcastSetup(sockfd);
  }
  if (xPLInterfaceName[0] == '\0' && !findDefaultInterface(sockfd)) {
    xPL_Error("Could not find a working, non-loopback network interface");
    return failBroadcastSetup(sockfd);
  }
  if (!interfaceAddress(sockfd, SIOCGIFADDR, &xPLInterfaceAddr)) {
    xPL_Error("Unable to get IP addr for interface %s", xPLInterfaceName);
    return failBroadcastSetup(sockfd);
  }
  xPL_Debug("Auto-assigning IP address of %s", dottedAddress(xPLInterfaceAddr));
  in_addr_t netMask = 0;
  if (!interfaceAddress(sockfd, SIOCGIFNETMASK, &netMask)) {
    xPL_Error("Unable to extract the interface net mask");
    return failBroadcastSetup(sockfd);
  }
  xPLBroadcastAddr = {};
  xPLBroadcastAddr.sin_family = AF_INET;
  xPLBroadcastAddr.sin_addr.s_addr = xPLInterfaceAddr | ~netMask;
  xPLBroadcastAddr.sin_port = htons(kXplPort);
  xPLBroadcastFD = sockfd;
  markNonblocking(xPLBroadcastFD);
  xPL_Debug("Assigned xPL Broadcast address of %s, port %d",
            dottedAddress(xPLBroadcastAddr.sin_addr.s_addr), kXplPort);
  return TRUE;
}

Bool failListener(int& sockfd) {
  closeSocket(sockfd);
  return FALSE;
}

// A UDP socket with SO_BROADCAST (and SO_REUSEADDR if asked) or -1.
int openListenerSocket(bool reuseAddress) {
  const int protocol = udpProtocol();
  if (protocol < 0) {
    xPL_Debug("Unable to lookup UDP protocol info");
    return -1;
  }
  int sockfd = socket(AF_INET, SOCK_DGRAM, protocol);
  if (sockfd < 0) {
    xPL_Debug("Unable to create listener socket %s (%d)", strerror(errno), errno);
    return -1;
  }
  const int flag = 1;
  if (reuseAddress && setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof flag) < 0) {
    xPL_Debug("Unable to set SO_REUSEADDR on socket %s (%d)", strerror(errno), errno);
    failListener(sockfd);
    return -1;
  }
  if (setsockopt(sockfd, SOL_SOCKET, SO_BROADCAST, &flag, sizeof flag) < 0) {
    xPL_Debug("Unable to set SO_BROADCAST on socket %s (%d)", strerror(errno), errno);
    failListener(sockfd);
    return -1;
  }
  return sockfd;
}

bool bindAnyAddress(int sockfd, int thePort) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(thePort));
  return bind(sockfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Bool attemptStandaloneConnection() {
  int sockfd = openListenerSocket(true);
  if (sockfd < 0) return FALSE;
  // Standalone always listens on the xPL port itself, whatever port an
  // earlier hub attachment was given.
  xPLPort = kXplPort;
  if (!bindAnyAddress(sockfd, xPLPort)) {
    xPL_Debug("Unable to bind listener socket to port %d, %s (%d)", xPLPort, strerror(errno),
              errno);
    return failListener(sockfd);
  }
  xPLFD = sockfd;
  markNonblocking(xPLFD);
  maximizeReceiveBufferSize(xPLFD);
  xPL_Debug("xPL Started in standalone mode");
  return TRUE;
}

Bool attempHubConnection() {
  int sockfd = openListenerSocket(false);
  if (sockfd < 0) return FALSE;
  if (!bindAnyAddress(sockfd, 0)) {
    xPL_Debug("Unable to bind listener socket to port %d, %s (%d)", xPLPort, strerror(errno),
              errno);
    return failListener(sockfd);
  }
  sockaddr_in bound = {};
  socklen_t boundLen = sizeof bound;
  if (getsockname(sockfd, reinterpret_cast<sockaddr*>(&bound), &boundLen) < 0) {
    xPL_Debug("Unable to fetch socket info for bound listener, %s (%d)", strerror(errno), errno);
    return failListener(sockfd);
  }
  xPLFD = sockfd;
  xPLPort = ntohs(bound.sin_port);
  markNonblocking(xPLFD);
  maximizeReceiveBufferSize(xPLFD);
  xPL_Debug("xPL Starting in Hub mode on port %d", xPLPort);
  return TRUE;
}

Bool makeConnection(xPL_ConnectType theConnectType) {
  if (theConnectType == xcStandAlone || theConnectType == xcAuto) {
    xPL_Debug("Attemping standalone xPL");
    if (attemptStandaloneConnection()) {
      xPLconnectType = xcStandAlone;
      return TRUE;
    }
    xPL_Debug("Standalong connect failed - %d %d", static_cast<int>(theConnectType), 0);
    if (theConnectType == xcStandAlone) return FALSE;
  }
  xPL_Debug("Attempting hub based xPL");
  if (!attempHubConnection()) return FALSE;
  xPLconnectType = xcViaHub;
  return TRUE;
}

}  // namespace

// ---- Test seams ------------------------------------------------------------

int ioDeviceCount(void) {
  return pollInfoCount;
}
int ioDeviceAllocCount(void) {
  return pollInfoSize;
}
int timeoutHandlerCount(void) {
  return timeoutCount;
}
int timeoutHandlerAllocCount(void) {
  return timeoutAllocCount;
}
xPL_LoopCounters loopCounters(void) {
  return counters;
}

long loopClockNow(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) + clockOffset;
}

long long monotonicMs(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void advanceLoopClock(int theSeconds) {
  if (theSeconds > 0) clockOffset += theSeconds;
}

// ---- Device registry -------------------------------------------------------

Bool xPL_addIODevice(xPL_IOHandler theIOHandler, int userValue, int theFD, Bool watchRead,
                     Bool watchWrite, Bool watchError) {
  if (!watchRead && !watchWrite && !watchError) return FALSE;
  if (theIOHandler == nullptr) return FALSE;
  int userSize = pollInfoSize;  // the two arrays grow together
  growIfFull(pollUserInfo, pollInfoCount, userSize, kDeviceGrowth);
  growIfFull(pollInfo, pollInfoCount, pollInfoSize, kDeviceGrowth);
  pollfd& entry = pollInfo[pollInfoCount];
  entry.fd = theFD;
  entry.events = static_cast<short>((watchRead ? POLLIN : 0) | (watchWrite ? POLLOUT : 0) |
                                    (watchError ? POLLERR : 0));
  entry.revents = 0;
  pollUserInfo[pollInfoCount] = {theIOHandler, userValue};
  pollInfoCount++;
  xPL_Debug("Added managed IO device, now %d devices", pollInfoCount);
  return TRUE;
}

Bool xPL_removeIODevice(int theFD) {
  for (int i = 0; i < pollInfoCount; i++) {
    if (pollInfo[i].fd != theFD) continue;
    pollInfoCount--;
    const size_t later = static_cast<size_t>(pollInfoCount - i);
    memmove(&pollInfo[i], &pollInfo[i + 1], later * sizeof *pollInfo);
    memmove(&pollUserInfo[i], &pollUserInfo[i + 1], later * sizeof *pollUserInfo);
    RegistryWalk::noteRemoval(&pollInfo, i);
    xPL_Debug("Removed managed IO device, now %d devices", pollInfoCount);
    return TRUE;
  }
  xPL_Debug("Unable to remove managed IO device, fd=%d not found", theFD);
  return FALSE;
}

// ---- Timer registry --------------------------------------------------------

void xPL_addTimeoutHandler(xPL_TimeoutHandler timeoutHandler, int timeoutInSeconds,
                           xPL_ObjectPtr userValue) {
  if (timeoutHandler == nullptr) return;
  growIfFull(timeoutList, timeoutCount, timeoutAllocCount, kTimerGrowth);
  timeoutList[timeoutCount] = {timeoutInSeconds, loopClockNow(), timeoutHandler, userValue};
  timeoutCount++;
}

Bool xPL_removeTimeoutHandler(xPL_TimeoutHandler timeoutHandler) {
  for (int i = 0; i < timeoutCount; i++) {
    if (timeoutList[i].timeoutHandler != timeoutHandler) continue;
    timeoutCount--;
    memmove(&timeoutList[i], &timeoutList[i + 1],
            static_cast<size_t>(timeoutCount - i) * sizeof *timeoutList);
    RegistryWalk::noteRemoval(&timeoutList, i);
    return TRUE;
  }
  return FALSE;
}

// ---- The loop --------------------------------------------------------------

Bool xPL_processMessages(int theTimeout) {
  bool timeoutDone = false;
  int timeoutsSoFar = 0;
  while (xPLFD != -1) {
    const int thisTimeout = chooseWait(theTimeout, timeoutsSoFar);
    const int readyCount = waitForDevices(thisTimeout);
    if (xPLFD == -1) break;
    if (readyCount < 0) {
      xPL_Debug("Error while polling devices - %s (%d) - terminating", strerror(errno), errno);
      return FALSE;
    }
    if (readyCount > 0) {
      timeoutsSoFar = 0;
      busySincePeriodic = true;
      if (!dispatchReadyDevices(readyCount)) break;
      servePromptWork();
      if (xPLFD == -1) break;
      continue;
    }
    if (thisTimeout < kFullWait) break;
    periodicWork();
    timeoutDone = true;
    timeoutsSoFar += thisTimeout;
  }
  if (!timeoutDone) periodicWork();
  return FALSE;
}

void xPL_setTimersEverySecond(Bool everySecond) {
  timersEverySecond = everySecond ? true : false;
}

Bool xPL_isTimersEverySecond(void) {
  return timersEverySecond ? TRUE : FALSE;
}

// ---- Attachment ------------------------------------------------------------

// Once per process: the time and the process id, so that two processes
// started in the same instant still draw different delays.
static void seedRandomOnce() {
  static bool seeded = false;
  if (seeded) return;
  seeded = true;
  timeval now = {};
  gettimeofday(&now, nullptr);
  const unsigned pid = static_cast<unsigned>(getpid());
  srandom(static_cast<unsigned>(now.tv_sec) ^ (static_cast<unsigned>(now.tv_usec) << 11) ^
          (pid * 2654435761u));
}

Bool xPL_initialize(xPL_ConnectType theConnectType) {
  if (xPLFD != -1) return FALSE;
  if (!setupBroadcastAddr()) return FALSE;
  if (!makeConnection(theConnectType)) {
    closeSocket(xPLBroadcastFD);
    return FALSE;
  }
  if (!xPL_IODeviceInstalled &&
      xPL_addIODevice(xPL_receiveMessage, -1, xPLFD, TRUE, FALSE, FALSE)) {
    xPL_IODeviceInstalled = TRUE;
  }
  xPL_addMessageListener(xPL_handleServiceMessage, nullptr);
  seedRandomOnce();
  return TRUE;
}

Bool xPL_shutdown(void) {
  if (xPLFD == -1) return FALSE;
  xPL_disableAllServices();
  if (xPL_removeIODevice(xPLFD)) xPL_IODeviceInstalled = FALSE;
  closeSocket(xPLBroadcastFD);
  closeSocket(xPLFD);
  return TRUE;
}

Bool xPL_sendRawMessage(const char* theData, int dataLen) {
  if (theData == nullptr || dataLen < 0) return FALSE;
  if (rawSendHook != nullptr) return rawSendHook(theData, dataLen);
  const ssize_t sent =
      sendto(xPLBroadcastFD, theData, static_cast<size_t>(dataLen), 0,
             reinterpret_cast<const sockaddr*>(&xPLBroadcastAddr), sizeof xPLBroadcastAddr);
  if (sent == dataLen) {
    xPL_Debug("Broadcasted %d bytes (of %d attempted)", static_cast<int>(sent), dataLen);
    return TRUE;
  }
  xPL_Debug("Unable to broadcast message, %s (%d)", strerror(errno), errno);
  return FALSE;
}

void setRawSendHook(RawSendHook theHook) {
  rawSendHook = theHook;
}

int xPL_getFD(void) {
  return xPLFD;
}
xPL_ConnectType xPL_getConnectType(void) {
  return xPLconnectType;
}
int xPL_getPort(void) {
  return xPLPort;
}
String xPL_getListenerIPAddr(void) {
  return const_cast<String>(dottedAddress(xPLInterfaceAddr));
}

String xPL_getBroadcastIPAddr(void) {
  return const_cast<String>(dottedAddress(xPLBroadcastAddr.sin_addr.s_addr));
}

String xPL_getBroadcastInterface(void) {
  return xPLInterfaceName;
}

void xPL_setBroadcastInterface(const char* newInterfaceName) {
  if (xPLFD != -1) return;
  if (newInterfaceName == nullptr) newInterfaceName = "";
  if (strlen(newInterfaceName) >= IFNAMSIZ) {
    xPL_Error("Interface name %s is longer than %d characters -- ignored", newInterfaceName,
              IFNAMSIZ - 1);
    return;
  }
  snprintf(xPLInterfaceName, sizeof xPLInterfaceName, "%s", newInterfaceName);
}

// ---- Instance identifiers --------------------------------------------------

void longToBase32(unsigned long theValue, String theBuffer) {
  char* digits = theBuffer + strlen(theBuffer);
  memcpy(digits, "00000000", 9);
  for (int place = 7; theValue != 0 && place >= 0; place--) {
    digits[place] = kBase36Table[theValue % 36];
    theValue /= 36;
  }
}

String xPL_getFairlyUniqueIdent(void) {
  if (uniqueIDPrefix[0] == '\0') {
    const uint32_t addr = ntohl(xPLInterfaceAddr);
    for (int octet = 0; octet < 4; octet++) {
      memcpy(&uniqueIDPrefix[octet * 2], xPL_intToHex((addr >> (24 - 8 * octet)) & 0xFF), 2);
    }
    uniqueIDPrefix[8] = '\0';
  }
  timeval now;
  gettimeofday(&now, nullptr);
  const uint32_t millis =
      static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec / 1000);
  char work[32];
  snprintf(work, sizeof work, "%s", uniqueIDPrefix);
  longToBase32(millis, work);
  work[16] = '\0';
  return xPL_StrDup(work);
}
