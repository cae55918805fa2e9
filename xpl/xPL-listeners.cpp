// xPL-listeners: the library's four listener registries (raw datagrams,
// parsed messages, per-service messages, per-service configuration changes)
// and the clearing of a service's filters and groups.
//
// Every registry keeps registration order, allows duplicates, removes the
// first match and dispatches newest first. Listeners may add or remove
// entries of the list being dispatched: added ones wait for the next
// dispatch, removed ones are not called.
#include <string.h>

#include <cstdlib>

#include "xPL-internal.h"
#include "xPL.h"

namespace {

constexpr int kListenerGrowth = 16;

// Entries are moved with memmove when one is removed, so this type and the other entry types must
// stay trivially copyable.
struct RawListener {
  xPL_rawListener theListener;
  xPL_ObjectPtr userValue;
};

struct MessageListener {
  xPL_messageListener theListener;
  xPL_ObjectPtr userValue;
};

// The address of this pointer variable, not of the array it points to, identifies the registry to
// RegistryWalk, so the identity survives growth that moves the array.
RawListener* rawListenerList = nullptr;
int rawListenerCount = 0;
// Slots allocated, as opposed to entries in use. Removing a listener lowers only the count, so the
// freed slot is reused by a later add.
int rawAllocListenerCount = 0;

MessageListener* messageListenerList = nullptr;
int messageListenerCount = 0;
int messageAllocListenerCount = 0;

// Makes room for one more entry, growing the array by 16 slots when full.
template <typename T>
void reserveSlot(T*& theList, int theCount, int& theAlloc) {
  // The list and its capacity come in by reference because growing may replace both. The count
  // stays as it is; the caller raises it when it fills the slot.
  growIfFull(theList, theCount, theAlloc, kListenerGrowth);
}

// Index of the first entry whose function is theFunction, or -1.
template <typename T, typename F>
int findFirst(const T* theList, int theCount, F T::*theMember, F theFunction) {
  // Only the function is compared, not the user value. With one handler registered twice under
  // different user values, a removal drops the older registration.
  for (int i = 0; i < theCount; i++) {
    if (theList[i].*theMember == theFunction) return i;
  }
  return -1;
}

// Closes the gap at theIndex and tells running dispatches about it.
template <typename T>
void removeAt(T* theList, int& theCount, int theIndex, const void* theRegistry) {
  // Lowering the count first makes theCount - theIndex the number of entries behind the gap: with
  // 5 entries and index 1, the count becomes 4 and 3 entries move down. Removing the last entry
  // moves nothing.
  theCount--;
  memmove(&theList[theIndex], &theList[theIndex + 1],
          static_cast<size_t>(theCount - theIndex) * sizeof(T));
  // Later entries now sit one index lower. A dispatch busy with index 3 when entry 0 is removed
  // would otherwise go on to index 2 and call the same listener again.
  RegistryWalk::noteRemoval(theRegistry, theIndex);
}

// A NULL text in a listener matches anything; a message without the text
// matches only such listeners.
bool textMatches(const char* theWanted, const char* theActual) {
  if (theWanted == nullptr) return true;
  return theActual != nullptr && xPL_strcmpIgnoreCase(theWanted, theActual) == 0;
}

// The type and both schema texts must all match. The message must not be NULL here; the service
// dispatch checks that beforehand.
bool listenerMatches(const xPL_ServiceListenerDef& theDef, xPL_MessagePtr theMessage) {
  if (theDef.matchMessageType != xPL_MESSAGE_ANY &&
      theDef.matchMessageType != theMessage->messageType) {
    return false;
  }
  return textMatches(theDef.matchSchemaClass, theMessage->schemaClass) &&
         textMatches(theDef.matchSchemaType, theMessage->schemaType);
}

// An empty text becomes NULL and so matches anything, just like a text that was not given.
// Otherwise the entry owns the copy until freeText releases it.
String copyUnlessEmpty(const char* theText) {
  return (theText == nullptr || theText[0] == '\0') ? nullptr : xPL_StrDup(theText);
}

void freeText(String* theText) {
  xPL_FreeStr(*theText);
  *theText = nullptr;
}

}  // namespace

// ---- Raw listeners ---------------------------------------------------------

void xPL_addRawListener(xPL_rawListener theHandler, xPL_ObjectPtr userValue) {
  // Dispatch calls the stored function without a check, so a NULL handler must never enter the
  // list.
  if (theHandler == nullptr) return;
  reserveSlot(rawListenerList, rawListenerCount, rawAllocListenerCount);
  rawListenerList[rawListenerCount++] = {theHandler, userValue};
}

Bool xPL_removeRawListener(xPL_rawListener theHandler) {
  const int i = findFirst(rawListenerList, rawListenerCount, &RawListener::theListener, theHandler);
  if (i < 0) return FALSE;
  // The last argument must be the same address that the dispatch gives its RegistryWalk, or a
  // running dispatch would not learn of the removal.
  removeAt(rawListenerList, rawListenerCount, i, &rawListenerList);
  return TRUE;
}

// The receive handler passes its shared buffer and parses it only after this returns, so a
// listener's change to the text reaches the parser.
Bool xPL_dispatchRawEvent(String theData, int dataLen) {
  Bool called = FALSE;
  RegistryWalk walk(&rawListenerList, rawListenerCount);
  for (int i; walk.next(&i);) {
    // The entry is copied because the handler may add or remove listeners, which can move or shift
    // the array under a reference.
    const RawListener entry = rawListenerList[i];
    entry.theListener(theData, dataLen, entry.userValue);
    called = TRUE;
  }
  return called;
}

// ---- Message listeners -----------------------------------------------------

void xPL_addMessageListener(xPL_messageListener theHandler, xPL_ObjectPtr userValue) {
  if (theHandler == nullptr) return;
  reserveSlot(messageListenerList, messageListenerCount, messageAllocListenerCount);
  messageListenerList[messageListenerCount++] = {theHandler, userValue};
}

Bool xPL_removeMessageListener(xPL_messageListener theHandler) {
  const int i = findFirst(messageListenerList, messageListenerCount, &MessageListener::theListener,
                          theHandler);
  if (i < 0) return FALSE;
  removeAt(messageListenerList, messageListenerCount, i, &messageListenerList);
  return TRUE;
}

// The message stays the caller's. The receive handler releases it right after this returns, so a
// listener must copy whatever it wants to keep.
Bool xPL_dispatchMessageEvent(xPL_MessagePtr theMessage) {
  Bool called = FALSE;
  RegistryWalk walk(&messageListenerList, messageListenerCount);
  for (int i; walk.next(&i);) {
    const MessageListener entry = messageListenerList[i];
    entry.theListener(theMessage, entry.userValue);
    called = TRUE;
  }
  return called;
}

// ---- Service listeners -----------------------------------------------------

void xPL_addServiceListener(xPL_ServicePtr theService, xPL_ServiceListener theListener,
                            xPL_MessageType messageType, const char* schemaClass,
                            const char* schemaType, xPL_ObjectPtr userValue) {
  if (theService == nullptr || theListener == nullptr) return;
  reserveSlot(theService->serviceListenerList, theService->listenerCount,
              theService->listenerAllocCount);
  // The values are positional and must follow the field order of xPL_ServiceListenerDef. The slot
  // may still hold stale pointers from an earlier removal; they are overwritten, not freed,
  // because the shifted entry owns those texts.
  theService->serviceListenerList[theService->listenerCount++] = {
      messageType, copyUnlessEmpty(schemaClass), copyUnlessEmpty(schemaType), userValue,
      theListener};
}

Bool xPL_removeServiceListener(xPL_ServicePtr theService, xPL_ServiceListener theListener) {
  if (theService == nullptr) return FALSE;
  const int i = findFirst(theService->serviceListenerList, theService->listenerCount,
                          &xPL_ServiceListenerDef::serviceListener, theListener);
  if (i < 0) return FALSE;
  xPL_ServiceListenerDef& entry = theService->serviceListenerList[i];
  // The texts must go before removeAt: once the gap is closed, this reference names the next
  // listener, whose texts would be freed instead.
  freeText(&entry.matchSchemaClass);
  freeText(&entry.matchSchemaType);
  removeAt(theService->serviceListenerList, theService->listenerCount, i,
           &theService->serviceListenerList);
  return TRUE;
}

// TRUE means at least one listener matched and was called; a service whose listeners all decline
// the message gives FALSE.
Bool xPL_dispatchServiceEvent(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  if (theService == nullptr || theMessage == nullptr) return FALSE;
  Bool called = FALSE;
  RegistryWalk walk(&theService->serviceListenerList, theService->listenerCount);
  for (int i; walk.next(&i);) {
    const xPL_ServiceListenerDef& entry = theService->serviceListenerList[i];
    if (!listenerMatches(entry, theMessage)) continue;
    // A reference is enough for matching, but the function and user value are taken out before the
    // call, since the listener may remove its own entry or cause the array to move.
    xPL_ServiceListener listener = entry.serviceListener;
    xPL_ObjectPtr userValue = entry.userValue;
    listener(theService, theMessage, userValue);
    called = TRUE;
  }
  return called;
}

// The texts are freed before the array that holds their pointers.
void releaseServiceListeners(xPL_ServicePtr theService) {
  if (theService == nullptr) return;
  for (int i = 0; i < theService->listenerCount; i++) {
    freeText(&theService->serviceListenerList[i].matchSchemaClass);
    freeText(&theService->serviceListenerList[i].matchSchemaType);
  }
  free(theService->serviceListenerList);
  // Pointer and counts return to the empty state together, so a second release finds nothing to
  // free and a later add starts a new array.
  theService->serviceListenerList = nullptr;
  theService->listenerCount = 0;
  theService->listenerAllocCount = 0;
}

// ---- Configuration-changed listeners --------------------------------------

void xPL_addServiceConfigChangedListener(xPL_ServicePtr theService,
                                         xPL_ServiceConfigChangedListener theListener,
                                         xPL_ObjectPtr userValue) {
  if (theService == nullptr || theListener == nullptr) return;
  reserveSlot(theService->changedListenerList, theService->configChangedCount,
              theService->configChangedAllocCount);
  // Unlike a service listener, this entry owns no text, so removing it needs no freeing first.
  theService->changedListenerList[theService->configChangedCount++] = {theListener, userValue};
}

Bool xPL_removeServiceConfigChangedListener(xPL_ServicePtr theService,
                                            xPL_ServiceConfigChangedListener theListener) {
  if (theService == nullptr) return FALSE;
  const int i = findFirst(theService->changedListenerList, theService->configChangedCount,
                          &xPL_ServiceChangedListenerDef::changeListener, theListener);
  if (i < 0) return FALSE;
  removeAt(theService->changedListenerList, theService->configChangedCount, i,
           &theService->changedListenerList);
  return TRUE;
}

// There is no matching step here: a configuration change goes to the listeners whatever was
// changed, and they receive only the service and their user value.
Bool xPL_dispatchServiceConfigChangedEvent(xPL_ServicePtr theService) {
  if (theService == nullptr) return FALSE;
  Bool called = FALSE;
  RegistryWalk walk(&theService->changedListenerList, theService->configChangedCount);
  for (int i; walk.next(&i);) {
    const xPL_ServiceChangedListenerDef entry = theService->changedListenerList[i];
    entry.changeListener(theService, entry.userValue);
    called = TRUE;
  }
  return called;
}

void releaseServiceConfigChangedListeners(xPL_ServicePtr theService) {
  if (theService == nullptr) return;
  // Freeing the array is enough, as its entries own nothing.
  free(theService->changedListenerList);
  theService->changedListenerList = nullptr;
  theService->configChangedCount = 0;
  theService->configChangedAllocCount = 0;
}

// ---- Filters and groups ----------------------------------------------------

Bool xPL_isServiceFiltered(xPL_ServicePtr theService) {
  // Only the count decides, so clearing the filters turns this to FALSE although the array
  // remains.
  return (theService != nullptr && theService->filterCount != 0) ? TRUE : FALSE;
}

// Frees the filters' texts but keeps the array for reuse. The used slots are left matching any
// type and holding NULL texts, so no freed pointer stays behind in them.
void xPL_clearServiceFilters(xPL_ServicePtr theService) {
  if (theService == nullptr) return;
  for (int i = 0; i < theService->filterCount; i++) {
    xPL_ServiceFilter& filter = theService->messageFilterList[i];
    filter.matchOnMessageType = xPL_MESSAGE_ANY;
    freeText(&filter.matchOnVendor);
    freeText(&filter.matchOnDeviceID);
    freeText(&filter.matchOnInstanceID);
    freeText(&filter.matchOnSchemaClass);
    freeText(&filter.matchOnSchemaType);
  }
  theService->filterCount = 0;
}

Bool xPL_doesServiceHaveGroups(xPL_ServicePtr theService) {
  return (theService != nullptr && theService->groupCount != 0) ? TRUE : FALSE;
}

void xPL_clearServiceGroups(xPL_ServicePtr theService) {
  if (theService == nullptr) return;
  // The names are freed and set to NULL while the array itself stays allocated; with the count at
  // 0 the service then reports no groups.
  for (int i = 0; i < theService->groupCount; i++) freeText(&theService->groupList[i]);
  theService->groupCount = 0;
}
