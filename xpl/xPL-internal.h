/* xPL-internal.h -- module-internal entry points that other modules of the
 * library, the tests and the fuzzers reach. Not part of the public API. */
#ifndef XPL_INTERNAL_H
#define XPL_INTERNAL_H

#include <stddef.h>

#include "xPL.h"

/* xPL-utils: memory the library cannot do without. When the system refuses
 * it, an error line is written and the process ends with status 1; callers
 * never see a null block. checkedCalloc gives a zeroed block. */
void* checkedRealloc(void* theBlock, size_t theSize);
void* checkedCalloc(size_t theSize);

/* xPL-utils: appends a pair to a list that takes theName (a string-store
 * string) as its own name; the pair has no value yet. */
xPL_NameValuePairPtr appendNamedPair(xPL_NameValueListPtr theList, String theName);

/* Name-value lists grow by this many slots at a time. */
enum { kNameValueSlotStep = 8 };

/* xPL-store, the parser's and message release's bulk paths:
 *  - storeCopy: a store copy of theLength characters at theText;
 *  - appendTextPair: appends a pair with store copies of a name and a value
 *    of known lengths (as xPL_addNamedValue would);
 *  - releasePairs: releases every pair of a list, its name and value
 *    included (as xPL_freeNamedValuePair does one by one), leaving the
 *    list's count to the caller. */
String storeCopy(const char* theText, int theLength);
xPL_NameValuePairPtr appendTextPair(xPL_NameValueListPtr theList, const char* theName,
                                    int theNameLength, const char* theValue, int theValueLength);
void releasePairs(xPL_NameValueListPtr theList);

/* xPL-store: the blocks a string class (text length 0 to 255) holds and the
 * slots its array has, for tests; both -1 while the class does not exist. */
void stringClassSize(int theLength, int* theBlocks, int* theSlots);

/* xPL-message: the wire keyword of a message type ("xpl-cmnd", "xpl-stat",
 * "xpl-trig"), NULL for any other value. */
const char* messageTypeKeyword(xPL_MessageType theType);

/* xPL-message: text of one datagram to a received message, or NULL. */
xPL_MessagePtr parseMessage(String theText);

/* xPL-config: filter text form both ways. formatFilter returns a new
 * string-store string. */
String formatFilter(xPL_ServiceFilterPtr theFilter);
Bool parseFilter(String theText, xPL_ServiceFilterPtr theFilter);

/* xPL-config: installs a list of configuration pairs on a service (values,
 * groups, filters, instance id, interval; item definitions only when
 * allowDefinitions is TRUE, as for the configuration file). A configuration
 * received over the network (FALSE) is also saved, restarts an enabled
 * service whose identity or interval changed and calls its
 * configuration-changed listeners. */
void installNewConfig(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues,
                      Bool allowDefinitions);
/* xPL-config: defines one item from its "name" or "name[max]" text. */
Bool parseConfigDefinition(xPL_ServicePtr theService, String parseValue, int configType);
/* xPL-config: test seam of the configuration file save. When set, it is
 * called with the name of the fully written and flushed temporary file just
 * before that file replaces the configuration file; a non-zero result is
 * taken as the error number of a failed step and abandons the save. A file
 * rewritten in place (the directory refusing new files) does not pass here. */
typedef int (*ConfigSaveHook)(const char* tempFileName);
void setConfigSaveHook(ConfigSaveHook theHook);
/* xPL-config: test seam of the installation. When set, it is called with the
 * service once every pair has been taken, while the values of an enabled
 * service may still be cleared and added. */
typedef void (*ConfigInstallHook)(xPL_ServicePtr theService);
void setConfigInstallHook(ConfigInstallHook theHook);

/* ---- xPL-io, xPL-message, xPL-listeners ------------------------------- */

/* xPL-message: a message made for the parser (received flag set, empty body
 * attached), and the parser of one block of wire text (consumed characters,
 * 0 for no block, or the negative of the failing position). */
xPL_MessagePtr createReceivedMessage(xPL_MessageType messageType);
int parseBlock(String theText, String* blockHeader, xPL_NameValueListPtr nameList,
               Bool forceUpperCase);

/* xPL-io: appends the eight base-36 digits of theValue to the text in
 * theBuffer (which needs room for eight more characters and a NUL). */
void longToBase32(unsigned long theValue, String theBuffer);

/* xPL-io: sizes of the loop's registries, for tests. */
int ioDeviceCount(void);
int ioDeviceAllocCount(void);
int timeoutHandlerCount(void);
int timeoutHandlerAllocCount(void);

/* xPL-io: test seam of the raw send. When set, every datagram the library
 * would broadcast is handed to it instead (nothing reaches the network), and
 * its result is the send's. */
typedef Bool (*RawSendHook)(const char* theData, int dataLen);
void setRawSendHook(RawSendHook theHook);

/* xPL-io: how often the loop did its periodic work, for tests. */
typedef struct {
  int periodicRuns;    /* doTimeouts */
  int heartbeatChecks; /* calls of xPL_sendTimelyHeartbeats */
  int timerPasses;     /* checkAllTimeoutHandlers */
} xPL_LoopCounters;
xPL_LoopCounters loopCounters(void);

/* xPL-io: the loop's clock in whole seconds (monotonic), and a seam that
 * moves it forward so tests need not wait for long timers. */
long loopClockNow(void);
void advanceLoopClock(int theSeconds);
/* xPL-io: the monotonic clock in milliseconds, untouched by that seam (the
 * loop's sub-second waits, the discovery answers' delays). */
long long monotonicMs(void);

/* xPL-listeners: frees a service's listener lists (the schema texts of its
 * service listeners, then both arrays) and zeroes their counts. The arrays
 * are grown with checkedRealloc, so free() also releases them. */
void releaseServiceListeners(xPL_ServicePtr theService);
void releaseServiceConfigChangedListeners(xPL_ServicePtr theService);

#ifdef __cplusplus
#include <cstdint>
#include <cstring>

/* Copies theLength bytes; the short ones, most texts of a message, without
 * a call. */
inline void copyBytes(char* theTarget, const char* theSource, size_t theLength) {
  if (theLength >= 16) {
    memcpy(theTarget, theSource, theLength);
  } else if (theLength >= 8) {
    uint64_t head, tail;
    memcpy(&head, theSource, 8);
    memcpy(&tail, theSource + theLength - 8, 8);
    memcpy(theTarget, &head, 8);
    memcpy(theTarget + theLength - 8, &tail, 8);
  } else if (theLength >= 4) {
    uint32_t head, tail;
    memcpy(&head, theSource, 4);
    memcpy(&tail, theSource + theLength - 4, 4);
    memcpy(theTarget, &head, 4);
    memcpy(theTarget + theLength - 4, &tail, 4);
  } else if (theLength > 0) {
    theTarget[0] = theSource[0];
    theTarget[theLength / 2] = theSource[theLength / 2];
    theTarget[theLength - 1] = theSource[theLength - 1];
  }
}

/* Makes room for one more entry in one of the library's growable arrays:
 * when all theAlloc slots are in use, grows it by theStep slots (zeroed).
 * Arrays never shrink; they are released with free(). */
template <typename T>
void growIfFull(T*& theArray, int theCount, int& theAlloc, int theStep) {
  if (theCount < theAlloc) return;
  theArray = static_cast<T*>(checkedRealloc(static_cast<void*>(theArray),
                                            sizeof(T) * static_cast<size_t>(theAlloc + theStep)));
  memset(static_cast<void*>(theArray + theAlloc), 0, sizeof(T) * static_cast<size_t>(theStep));
  theAlloc += theStep;
}

/* Walks a registry from its newest entry to its oldest while the handlers it
 * calls may add or remove entries of that same registry: added entries are
 * not visited, removed ones that were not yet visited are skipped, and no
 * entry is visited twice. Removals report themselves with noteRemoval. */
class RegistryWalk {
 public:
  RegistryWalk(const void* theRegistry, int theCount)
      : registry_(theRegistry), cursor_(theCount), outer_(innermost_) {
    innermost_ = this;
  }
  ~RegistryWalk() { innermost_ = outer_; }
  RegistryWalk(const RegistryWalk&) = delete;
  RegistryWalk& operator=(const RegistryWalk&) = delete;

  /* The index of the next entry to visit; false when the walk is over. */
  bool next(int* theIndex) {
    if (--cursor_ < 0) return false;
    *theIndex = cursor_;
    return true;
  }

  /* Entry theIndex of theRegistry has just been removed (later entries moved
   * down one place). */
  static void noteRemoval(const void* theRegistry, int theIndex) {
    for (RegistryWalk* walk = innermost_; walk != nullptr; walk = walk->outer_) {
      if (walk->registry_ == theRegistry && theIndex < walk->cursor_) walk->cursor_--;
    }
  }

 private:
  const void* registry_;
  int cursor_;
  RegistryWalk* outer_;
  static inline RegistryWalk* innermost_ = nullptr;
};
#endif

/* xPL-service: TRUE when a message passes one filter of a service. */
Bool doesFilterMatch(xPL_ServiceFilterPtr theFilter, xPL_MessagePtr theMessage);

/* xPL-service: test seam of the wait before a discovery answer. When set, it
 * is called with the delay in milliseconds instead of sleeping it. */
typedef void (*DiscoveryWaitHook)(int theMilliseconds);
void setDiscoveryWaitHook(DiscoveryWaitHook theHook);

/* xPL-service, for the loop: milliseconds until the first pending discovery
 * answer is due (0 when one is due now, -1 when none is pending), and the
 * sending of those that are due. Both read the monotonic clock. */
int discoveryAnswerWait(void);
void sendDueDiscoveryAnswers(void);
/* xPL-service: discovery answers pending, for tests. */
int pendingDiscoveryAnswers(void);

#endif /* XPL_INTERNAL_H */
