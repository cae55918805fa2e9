// xPL-service: the services this process presents on the xPL network.
//
// Holds the registry of services, their identity and enabled state, and the
// heartbeat machinery (the kept heartbeat, goodbyes, the timely rules before
// and after a hub confirmed us). Also routes each received message to the
// services it concerns: own messages, discovery requests, filters, groups and
// explicit targets, then the service's own listeners.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "xPL-internal.h"
#include "xPL.h"

namespace {

// Selects the schema and the announced interval in createHeartbeatMessage. The two END values are
// goodbyes; the CONFIG pair is for a service that still waits for its configuration.
enum HeartbeatType {
  HBEAT_NORMAL = 0,
  HBEAT_CONFIG = 1,
  HBEAT_NORMAL_END = 2,
  HBEAT_CONFIG_END = 3
};

constexpr int kServiceGrowBy = 8;
constexpr int kDefaultHeartbeatInterval = 300;  // seconds
// Inclusive upper bound in xPL_setHeartbeatInterval; the lower bound there is 0.
constexpr int kMaxHeartbeatInterval = 172800;   // 48 hours
constexpr int kUnconfirmedRepeat = 2;           // resend once more than this many seconds passed
constexpr int kUnconfiguredRepeat = 60;         // config.app period once a hub relays us

// Test seam: takes the discovery answer's wait instead of sleeping it.
DiscoveryWaitHook discoveryWaitHook = nullptr;

// Discovery answers waited for in the loop (opt-in): per service the
// monotonic millisecond at which its heartbeat goes out.
struct PendingAnswer {
  xPL_ServicePtr service;
  long long dueMs;
};
constexpr int kPendingGrowBy = 4;
bool discoveryInLoop = false;
PendingAnswer* pendingList = nullptr;
int pendingCount = 0;
int pendingAllocCount = 0;

// The first serviceCount slots hold the registered services in order of creation, without gaps;
// serviceAllocCount is the capacity growIfFull works with.
xPL_ServicePtr* serviceList = nullptr;
int serviceCount = 0;
int serviceAllocCount = 0;

// The index of a service in the registry, or -1.
int findService(xPL_ServicePtr theService) {
  for (int i = 0; i < serviceCount; i++) {
    if (serviceList[i] == theService) return i;
  }
  return -1;
}

// Two texts both present and equal ignoring case.
bool sameIgnoringCase(const char* textA, const char* textB) {
  return textA != nullptr && textB != nullptr && xPL_strcmpIgnoreCase(textA, textB) == 0;
}

// Two texts both present and exactly equal (letter case counts).
bool sameExactly(const char* textA, const char* textB) {
  return textA != nullptr && textB != nullptr && strcmp(textA, textB) == 0;
}

// A criterion of a filter or listener: none matches anything.
bool criterionMatches(const char* criterion, const char* value) {
  return criterion == nullptr || sameIgnoringCase(criterion, value);
}

// Decides both which schema a heartbeat or goodbye uses and which repeat period applies. A service
// that is not configurable never waits, whatever its configured flag says.
bool waitsForConfiguration(xPL_ServicePtr theService) {
  return theService->configurableService && !theService->serviceConfigured;
}

// Builds a fresh message from the service's present state and hands it to the caller:
// xPL_sendHeartbeat keeps it for reuse, xPL_sendGoodbyeHeartbeat releases it after one send.
// Returns null for an unknown type or when no message could be created.
xPL_MessagePtr createHeartbeatMessage(xPL_ServicePtr theService, HeartbeatType theType) {
  const char* schemaClass;
  const char* schemaType;
  int interval;
  switch (theType) {
    case HBEAT_NORMAL:
      // The service stores seconds but the message carries whole minutes: 300 becomes 5, and 330
      // also becomes 5 because the division drops the remainder.
      schemaClass = "hbeat", schemaType = "app", interval = theService->heartbeatInterval / 60;
      break;
    case HBEAT_CONFIG:
      // A waiting service announces one minute, in line with kUnconfiguredRepeat, and not its own
      // heartbeatInterval.
      schemaClass = "config", schemaType = "app", interval = 1;
      break;
    case HBEAT_NORMAL_END:
      schemaClass = "hbeat", schemaType = "end", interval = theService->heartbeatInterval / 60;
      break;
    case HBEAT_CONFIG_END:
      schemaClass = "config", schemaType = "end", interval = 1;
      break;
    default:
      return nullptr;
  }
  xPL_MessagePtr theMessage = xPL_createBroadcastMessage(theService, xPL_MESSAGE_STATUS);
  if (theMessage == nullptr) return nullptr;
  xPL_setSchemaClass(theMessage, schemaClass);
  xPL_setSchemaType(theMessage, schemaType);
  xPL_addMessageNamedValue(theMessage, "interval", xPL_intToStr(interval));
  xPL_addMessageNamedValue(theMessage, "port", xPL_intToStr(xPL_getPort()));
  xPL_addMessageNamedValue(theMessage, "remote-ip", xPL_getListenerIPAddr());
  // The version is optional, so the value is left out altogether when none is set.
  if (theService->serviceVersion != nullptr) {
    xPL_addMessageNamedValue(theMessage, "version", theService->serviceVersion);
  }
  return theMessage;
}

// Clearing the pointer is what makes the next xPL_sendHeartbeat build a new message with current
// values. Calling this with no kept message does nothing.
void releaseHeartbeatMessage(xPL_ServicePtr theService) {
  if (theService->heartbeatMessage == nullptr) return;
  xPL_releaseMessage(theService->heartbeatMessage);
  theService->heartbeatMessage = nullptr;
}

// The common part of the three identity setters: goodbye with the old
// identity, store the new text, heartbeat with the new identity.
void setIdentityPart(xPL_ServicePtr theService, String* theField, const char* newValue) {
  if (theService == nullptr || newValue == nullptr) return;
  // A change of letter case alone is no change: setting "ACME" over "Acme" keeps the old spelling
  // and sends nothing. This return also covers a caller passing the field's own text, which would
  // otherwise be freed before it is copied.
  if (*theField != nullptr && xPL_strcmpIgnoreCase(*theField, newValue) == 0) return;
  // The goodbye is built from the fields as they stand, so it has to go out before the new text is
  // stored. A disabled service changes its identity silently.
  if (theService->serviceEnabled) xPL_sendGoodbyeHeartbeat(theService);
  // The kept heartbeat borrows the old text: drop it before the text goes.
  releaseHeartbeatMessage(theService);
  xPL_FreeStr(*theField);
  *theField = xPL_StrDup(newValue);
  // The kept message is gone by now, so this call builds one that carries the new identity.
  if (theService->serviceEnabled) xPL_sendHeartbeat(theService);
}

// The entries are cleared while their arrays still exist, then each array is freed and its pointer
// and capacity reset together, so the capacity never describes freed storage.
void freeFiltersAndGroups(xPL_ServicePtr theService) {
  xPL_clearServiceGroups(theService);
  free(theService->groupList);
  theService->groupList = nullptr;
  theService->groupAllocCount = 0;
  xPL_clearServiceFilters(theService);
  free(theService->messageFilterList);
  theService->messageFilterList = nullptr;
  theService->filterAllocCount = 0;
}

// Sleeps the whole delay even when signals interrupt it.
void sleepMilliseconds(int theDelay) {
  // Splits the delay because the nanosecond part must stay below one second: 1750 ms becomes 1 s
  // and 750000000 ns.
  struct timespec remaining = {theDelay / 1000, (theDelay % 1000) * 1000000L};
  // On a signal nanosleep writes the unslept time back into remaining, so the loop continues with
  // the rest and does not start over. Any other error ends the wait.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool isDiscoveryRequest(xPL_MessagePtr theMessage) {
  return theMessage->messageType == xPL_MESSAGE_COMMAND &&
         sameIgnoringCase(theMessage->schemaClass, "hbeat") &&
         sameIgnoringCase(theMessage->schemaType, "request");
}

int findPending(xPL_ServicePtr theService) {
  for (int i = 0; i < pendingCount; i++) {
    if (pendingList[i].service == theService) return i;
  }
  return -1;
}

void dropPending(int theIndex) {
  pendingCount--;
  memmove(&pendingList[theIndex], &pendingList[theIndex + 1],
          static_cast<size_t>(pendingCount - theIndex) * sizeof *pendingList);
}

void answerDiscovery(xPL_ServicePtr theService) {
  // A service already waiting to answer answers once: a flood of requests
  // must not pile up answers (nor, in the sleeping form, the loop's time).
  if (discoveryInLoop && findPending(theService) >= 0) return;
  int responseDelay = 500 + (int)((random() / 2147483647.0) * 2000.0);
  xPL_Debug("Sending heartbeat in response to discovery request after a %d millisecond delay",
            responseDelay);
  if (discoveryInLoop) {
    growIfFull(pendingList, pendingCount, pendingAllocCount, kPendingGrowBy);
    pendingList[pendingCount++] = {theService, monotonicMs() + responseDelay};
    return;
  }
  if (discoveryWaitHook != nullptr) {
    discoveryWaitHook(responseDelay);
  } else {
    sleepMilliseconds(responseDelay);
  }
  xPL_sendHeartbeat(theService);
}

// Filters are alternatives: one match is enough, and a service without filters accepts everything.
// Only broadcasts are put through this test.
bool passesFilters(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  if (theService->filterCount == 0) return true;
  for (int i = 0; i < theService->filterCount; i++) {
    if (doesFilterMatch(&theService->messageFilterList[i], theMessage)) return true;
  }
  return false;
}

bool isInGroup(xPL_ServicePtr theService, const char* theGroup) {
  for (int i = 0; i < theService->groupCount; i++) {
    if (sameIgnoringCase(theService->groupList[i], theGroup)) return true;
  }
  return false;
}

// All three parts must match, ignoring case. A part missing on either side counts as a mismatch.
bool isTargetOf(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  return sameIgnoringCase(theMessage->targetVendor, theService->serviceVendor) &&
         sameIgnoringCase(theMessage->targetDeviceID, theService->serviceDeviceID) &&
         sameIgnoringCase(theMessage->targetInstanceID, theService->serviceInstanceID);
}

// Stricter than isTargetOf: letter case counts here, so a source differing only in case is treated
// as another sender.
bool isFromSelf(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  return sameExactly(theMessage->sourceVendor, theService->serviceVendor) &&
         sameExactly(theMessage->sourceDeviceID, theService->serviceDeviceID) &&
         sameExactly(theMessage->sourceInstanceID, theService->serviceInstanceID);
}

// The per-service rules: own messages, broadcasts (discovery, filters),
// groups, explicit targets; what passes goes to the service's listeners.
void handleMessage(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  // Tested before any routing, so a service that does not report its own messages never answers
  // its own discovery request either.
  if (!theService->reportOwnMessages && isFromSelf(theService, theMessage)) {
    xPL_Debug("Skipping message from self");
    return;
  }
  if (theMessage->isBroadcastMessage) {
    // The answer comes before the filters, so no filter can suppress it. The request then carries
    // on like any other broadcast and reaches the listeners if it passes.
    if (isDiscoveryRequest(theMessage)) answerDiscovery(theService);
    if (!passesFilters(theService, theMessage)) return;
  } else if (theMessage->isGroupMessage) {
    if (!isInGroup(theService, theMessage->groupName)) return;
  } else if (!isTargetOf(theService, theMessage)) {
    return;
  }
  xPL_dispatchServiceEvent(theService, theMessage);
}

// Whether the timely rules call for a heartbeat of this service now.
bool heartbeatIsDue(xPL_ServicePtr theService, time_t rightNow) {
  time_t elapsed = rightNow - theService->lastHeartbeatAt;
  // Until a hub confirms us, the service's own interval is ignored. The comparison is strict on
  // whole seconds: 2 elapsed is not yet due, 3 is.
  if (!xPL_isHubConfirmed()) return elapsed > kUnconfirmedRepeat;
  // No heartbeat has been recorded yet, so one is due at once whatever the interval.
  if (theService->lastHeartbeatAt <= 0) return true;
  if (waitsForConfiguration(theService)) return elapsed >= kUnconfiguredRepeat;
  // With the default interval of 300, 299 elapsed seconds are not due and 300 are. An interval of
  // 0 makes every call due.
  return elapsed >= theService->heartbeatInterval;
}

}  // namespace

// Passing null brings back the real sleep.
void setDiscoveryWaitHook(DiscoveryWaitHook theHook) {
  discoveryWaitHook = theHook;
}

int discoveryAnswerWait(void) {
  if (pendingCount == 0) return -1;
  long long first = pendingList[0].dueMs;
  for (int i = 1; i < pendingCount; i++) {
    if (pendingList[i].dueMs < first) first = pendingList[i].dueMs;
  }
  const long long wait = first - monotonicMs();
  return wait <= 0 ? 0 : static_cast<int>(wait);
}

void sendDueDiscoveryAnswers(void) {
  const long long now = monotonicMs();
  for (int i = 0; i < pendingCount;) {
    if (pendingList[i].dueMs > now) {
      i++;
      continue;
    }
    xPL_ServicePtr theService = pendingList[i].service;
    dropPending(i);
    xPL_sendHeartbeat(theService);
  }
}

int pendingDiscoveryAnswers(void) {
  return pendingCount;
}

void xPL_setDiscoveryAnswersInLoop(Bool inLoop) {
  discoveryInLoop = inLoop ? true : false;
  // Turned off: what was waiting goes out at once, as a sleep would have.
  if (!discoveryInLoop) {
    while (pendingCount > 0) {
      xPL_ServicePtr theService = pendingList[0].service;
      dropPending(0);
      xPL_sendHeartbeat(theService);
    }
  }
}

Bool xPL_isDiscoveryAnswersInLoop(void) {
  return discoveryInLoop ? TRUE : FALSE;
}

// Every criterion that is set must match, so within one filter they narrow each other. A set
// criterion fails when the message lacks that field; a filter with no criteria and xPL_MESSAGE_ANY
// matches every message.
Bool doesFilterMatch(xPL_ServiceFilterPtr theFilter, xPL_MessagePtr theMessage) {
  if (theFilter == nullptr || theMessage == nullptr) return FALSE;
  bool matches = (theFilter->matchOnMessageType == xPL_MESSAGE_ANY ||
                  theFilter->matchOnMessageType == theMessage->messageType) &&
                 criterionMatches(theFilter->matchOnVendor, theMessage->sourceVendor) &&
                 criterionMatches(theFilter->matchOnDeviceID, theMessage->sourceDeviceID) &&
                 criterionMatches(theFilter->matchOnInstanceID, theMessage->sourceInstanceID) &&
                 criterionMatches(theFilter->matchOnSchemaClass, theMessage->schemaClass) &&
                 criterionMatches(theFilter->matchOnSchemaType, theMessage->schemaType);
  return matches ? TRUE : FALSE;
}

/* ---- Registry ---------------------------------------------------------- */

xPL_ServicePtr xPL_createService(const char* theVendor, const char* theDeviceID,
                                 const char* theInstanceID) {
  // Vendor and device are required; a null instance is allowed and gets a generated one below.
  if (theVendor == nullptr || theDeviceID == nullptr) return nullptr;
  // Room is made before the service is allocated, so the append below always has a slot.
  growIfFull(serviceList, serviceCount, serviceAllocCount, kServiceGrowBy);
  xPL_ServicePtr theService = xPL_AllocService();
  if (theService == nullptr) return nullptr;
  serviceList[serviceCount++] = theService;

  String generatedID = nullptr;
  // setIdentityPart stores its own copy, so the generated text is kept only until the setters are
  // done and then freed here.
  if (theInstanceID == nullptr) theInstanceID = generatedID = xPL_getFairlyUniqueIdent();
  xPL_setServiceVendor(theService, theVendor);
  xPL_setServiceDeviceID(theService, theDeviceID);
  xPL_setServiceInstanceID(theService, theInstanceID);
  xPL_setHeartbeatInterval(theService, kDefaultHeartbeatInterval);
  xPL_FreeStr(generatedID);
  return theService;
}

void xPL_releaseService(xPL_ServicePtr theService) {
  int serviceIndex = findService(theService);
  if (serviceIndex < 0) return;
  const int pending = findPending(theService);
  if (pending >= 0) dropPending(pending);
  xPL_setServiceEnabled(theService, FALSE);
  releaseHeartbeatMessage(theService);
  xPL_FreeStr(theService->serviceVendor);
  xPL_FreeStr(theService->serviceDeviceID);
  xPL_FreeStr(theService->serviceInstanceID);
  xPL_FreeStr(theService->serviceVersion);
  theService->serviceVendor = theService->serviceDeviceID = nullptr;
  theService->serviceInstanceID = theService->serviceVersion = nullptr;
  freeFiltersAndGroups(theService);
  releaseServiceListeners(theService);
  xPL_releaseServiceConfigurables(theService);

  // Find it again: a goodbye cannot change the registry, but stay exact.
  serviceIndex = findService(theService);
  if (serviceIndex < 0) return;
  for (int i = serviceIndex + 1; i < serviceCount; i++) serviceList[i - 1] = serviceList[i];
  serviceCount--;
  xPL_FreeService(theService);
}

int xPL_getServiceCount(void) {
  return serviceCount;
}

// An index is good only until the next release, which shifts later services down. Out of range
// gives null.
xPL_ServicePtr xPL_getServiceAt(int serviceIndex) {
  if (serviceIndex < 0 || serviceIndex >= serviceCount) return nullptr;
  return serviceList[serviceIndex];
}

/* ---- State and identity ------------------------------------------------ */

void xPL_setServiceEnabled(xPL_ServicePtr theService, Bool isEnabled) {
  if (theService == nullptr) return;
  // Any nonzero value becomes TRUE, so the comparison below sees only real changes; repeating the
  // current state sends neither a heartbeat nor a goodbye.
  Bool newState = isEnabled ? TRUE : FALSE;
  if (theService->serviceEnabled == newState) return;
  theService->serviceEnabled = newState;
  if (newState) {
    // Forces a rebuild, so the first heartbeat after enabling carries the current interval,
    // version and configuration state.
    releaseHeartbeatMessage(theService);
    xPL_sendHeartbeat(theService);
  } else {
    xPL_sendGoodbyeHeartbeat(theService);
  }
}

Bool xPL_isServiceEnabled(xPL_ServicePtr theService) {
  return theService != nullptr ? theService->serviceEnabled : FALSE;
}

void xPL_setServiceVendor(xPL_ServicePtr theService, const char* newVendor) {
  // The null test is needed here because the address of a field is formed before setIdentityPart
  // can check the service.
  if (theService != nullptr) setIdentityPart(theService, &theService->serviceVendor, newVendor);
}

// Returns the service's own text, not a copy. The caller must not free it, and it goes stale once
// the vendor is changed or the service released. The other identity getters and the version getter
// work the same way.
String xPL_getServiceVendor(xPL_ServicePtr theService) {
  return theService != nullptr ? theService->serviceVendor : nullptr;
}

void xPL_setServiceDeviceID(xPL_ServicePtr theService, const char* newDeviceID) {
  if (theService != nullptr) {
    setIdentityPart(theService, &theService->serviceDeviceID, newDeviceID);
  }
}

String xPL_getServiceDeviceID(xPL_ServicePtr theService) {
  return theService != nullptr ? theService->serviceDeviceID : nullptr;
}

void xPL_setServiceInstanceID(xPL_ServicePtr theService, const char* newInstanceID) {
  if (theService != nullptr) {
    setIdentityPart(theService, &theService->serviceInstanceID, newInstanceID);
  }
}

String xPL_getServiceInstanceID(xPL_ServicePtr theService) {
  return theService != nullptr ? theService->serviceInstanceID : nullptr;
}

void xPL_setServiceVersion(xPL_ServicePtr theService, const char* theVersion) {
  if (theService == nullptr) return;
  // Copy first: theVersion may be the very text being replaced.
  String copy = (theVersion != nullptr && theVersion[0] != '\0') ? xPL_StrDup(theVersion) : nullptr;
  xPL_FreeStr(theService->serviceVersion);
  theService->serviceVersion = copy;
}

String xPL_getServiceVersion(xPL_ServicePtr theService) {
  return theService != nullptr ? theService->serviceVersion : nullptr;
}

void xPL_setReportOwnMessages(xPL_ServicePtr theService, Bool reportOwnMessages) {
  if (theService != nullptr) theService->reportOwnMessages = reportOwnMessages ? TRUE : FALSE;
}

Bool xPL_isReportOwnMessages(xPL_ServicePtr theService) {
  return theService != nullptr ? theService->reportOwnMessages : FALSE;
}

// Stored inverted, as ignoreBroadcasts, so a cleared field means the service responds.
void xPL_setRespondingToBroadcasts(xPL_ServicePtr theService, Bool respondToBroadcasts) {
  if (theService == nullptr) return;
  Bool ignore = respondToBroadcasts ? FALSE : TRUE;
  if (theService->ignoreBroadcasts != ignore) theService->ignoreBroadcasts = ignore;
}

Bool xPL_isRespondingToBroadcasts(xPL_ServicePtr theService) {
  return (theService != nullptr && !theService->ignoreBroadcasts) ? TRUE : FALSE;
}

void xPL_setHeartbeatInterval(xPL_ServicePtr theService, int newInterval) {
  // A value outside 0 to 172800 is dropped and the previous interval stays in force.
  if (theService == nullptr || newInterval < 0 || newInterval > kMaxHeartbeatInterval) return;
  theService->heartbeatInterval = newInterval;
}

int xPL_getHeartbeatInterval(xPL_ServicePtr theService) {
  return theService != nullptr ? theService->heartbeatInterval : 0;
}

/* ---- Heartbeats -------------------------------------------------------- */

Bool xPL_sendHeartbeat(xPL_ServicePtr theService) {
  if (theService == nullptr) return FALSE;
  // The message is built once and resent until something releases it. Its schema is chosen at that
  // moment, so a change in configuration state shows only after the kept message has been dropped.
  if (theService->heartbeatMessage == nullptr) {
    HeartbeatType theType = waitsForConfiguration(theService) ? HBEAT_CONFIG : HBEAT_NORMAL;
    theService->heartbeatMessage = createHeartbeatMessage(theService, theType);
    if (theService->heartbeatMessage == nullptr) return FALSE;
    xPL_Debug("SERVICE:: Just allocated a new Heartbeat message for the service");
  }
  // A failed send leaves lastHeartbeatAt untouched, so a service that was due stays due and is
  // tried again on the next timely pass.
  if (!xPL_sendMessage(theService->heartbeatMessage)) return FALSE;
  theService->lastHeartbeatAt = time(nullptr);
  xPL_Debug("Sent Heatbeat message");
  return TRUE;
}

// Uses a message of its own and leaves the kept heartbeat and lastHeartbeatAt alone. It does not
// test serviceEnabled, because xPL_setServiceEnabled has already cleared that flag when it calls
// here.
Bool xPL_sendGoodbyeHeartbeat(xPL_ServicePtr theService) {
  if (theService == nullptr) return FALSE;
  HeartbeatType theType = waitsForConfiguration(theService) ? HBEAT_CONFIG_END : HBEAT_NORMAL_END;
  xPL_MessagePtr theMessage = createHeartbeatMessage(theService, theType);
  if (theMessage == nullptr) return FALSE;
  Bool sent = xPL_sendMessage(theMessage);
  xPL_releaseMessage(theMessage);
  if (!sent) return FALSE;
  xPL_Debug("Sent Goodbye Heatbeat");
  return TRUE;
}

// Needs to be called repeatedly, as nothing here sets a timer. One clock reading serves all
// services in the pass.
void xPL_sendTimelyHeartbeats(void) {
  time_t rightNow = time(nullptr);
  for (int i = 0; i < serviceCount; i++) {
    xPL_ServicePtr theService = serviceList[i];
    if (theService->serviceEnabled && heartbeatIsDue(theService, rightNow)) {
      xPL_sendHeartbeat(theService);
    }
  }
}

// Services stay registered; those already disabled send no second goodbye.
void xPL_disableAllServices(void) {
  for (int i = 0; i < serviceCount; i++) xPL_setServiceEnabled(serviceList[i], FALSE);
}

/* ---- Routing ----------------------------------------------------------- */

void xPL_handleServiceMessage(xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  if (theMessage == nullptr) return;
  // Newest service first. A listener that releases services must not make
  // us step past the end of the registry.
  for (int i = serviceCount - 1; i >= 0; i--) {
    // With three services, if the listener at index 2 releases two of them, one remains: index 1
    // is skipped and index 0 is still served.
    if (i >= serviceCount) continue;
    handleMessage(serviceList[i], theMessage);
  }
}

// Stamps the service's current identity on the message as its source, replacing whatever was
// there, and then sends it.
Bool xPL_sendServiceMessage(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  if (theService == nullptr || theMessage == nullptr) return FALSE;
  if (theMessage->receivedMessage) {
    // A received message owns its source texts; borrowing into it would let
    // its release free the service's identity.
    xPL_setSource(theMessage, theService->serviceVendor, theService->serviceDeviceID,
                  theService->serviceInstanceID);
    return xPL_sendMessage(theMessage);
  }
  // These are borrowed pointers, still in the message after the send. They are valid only while
  // the service keeps this identity; sending through here again refreshes them.
  theMessage->sourceVendor = theService->serviceVendor;
  theMessage->sourceDeviceID = theService->serviceDeviceID;
  theMessage->sourceInstanceID = theService->serviceInstanceID;
  return xPL_sendMessage(theMessage);
}
