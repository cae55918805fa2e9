// xPL-store: record pools and the string store.
//
// The library never gives the memory of its working records back to the
// system: name-value pairs, lists, messages and services go back to
// last-in, first-out pools, and strings shorter than 256 characters to one
// pool per text length. A daemon that parses and formats all day thus
// reaches a steady state in which it no longer asks the system for memory.
// Every allocation and release writes a "STORE:: " debug line.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xPL-internal.h"
#include "xPL.h"

namespace {

using cachedItem = void*;

struct itemCache {
  cachedItem* cachedItems;
  int cacheAllocCount;
  int cacheCount;
};
using itemCachePtr = itemCache*;

constexpr int kCacheGrowBy = 16;
constexpr int kStringClasses = 256;  // lengths 0 to 255; longer strings are LARGE

itemCachePtr NameValueCache = nullptr;
itemCachePtr NameValueListCache = nullptr;
itemCachePtr MessageCache = nullptr;
itemCachePtr ServiceCache = nullptr;
int totalNameValueAlloc = 0;
int totalNameValueListAlloc = 0;
int totalMessageAlloc = 0;
int totalServiceAlloc = 0;
// One class per text length; a class exists from the first release of a
// string of its length on. Held in place, one pointer fewer to follow.
struct StringClass {
  itemCache cache;
  bool exists;
};
StringClass StringCache[kStringClasses];

itemCachePtr allocItemCache() {
  return static_cast<itemCachePtr>(checkedCalloc(sizeof(itemCache)));
}

void releaseItem(cachedItem theItem, itemCachePtr theCache) {
  growIfFull(theCache->cachedItems, theCache->cacheCount, theCache->cacheAllocCount, kCacheGrowBy);
  theCache->cachedItems[theCache->cacheCount++] = theItem;
}

cachedItem allocItem(itemCachePtr theCache) {
  if (theCache->cacheCount == 0) return nullptr;
  return theCache->cachedItems[--theCache->cacheCount];
}

void initCaches() {
  NameValueCache = allocItemCache();
  NameValueListCache = allocItemCache();
  MessageCache = allocItemCache();
  ServiceCache = allocItemCache();
  for (auto& stringClass : StringCache) stringClass.exists = false;
}

inline void ensureCaches() {
  if (__builtin_expect(NameValueCache == nullptr, 0)) initCaches();
}

// Blocks are made in whole words, zeroed, so that the text a block holds can
// be measured a word at a time without reading outside the block.
using Word = uint64_t;
constexpr size_t kWord = sizeof(Word);

String newStringBlock(int theLength) {
  const size_t size = (static_cast<size_t>(theLength) + kWord) / kWord * kWord;
  return static_cast<String>(checkedCalloc(size));
}

// The length of the text in a block of the store: the position of its NUL,
// found a word at a time (the lowest marked byte of a word is exact).
inline size_t textLength(const char* theText) {
  constexpr Word kOnes = ~Word{0} / 255;
  for (size_t at = 0;; at += kWord) {
    Word word;
    memcpy(&word, theText + at, kWord);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    const Word zeros = (word - kOnes) & ~word & (kOnes * 128);
    if (zeros != 0) return at + static_cast<size_t>(__builtin_ctzll(zeros)) / 8;
  }
}

// The class cache a string of theLength characters goes to or comes from
// without further ado: it exists, and debugging is off. NULL otherwise.
inline itemCachePtr plainStringClass(size_t theLength) {
  if (theLength >= static_cast<size_t>(kStringClasses) || xPL_DebugMode) return nullptr;
  StringClass& stringClass = StringCache[theLength];
  return stringClass.exists ? &stringClass.cache : nullptr;
}

String allocString(int theLength);
void releaseString(String theString, size_t theLength);

// The usual case, a block of a class that holds one, is taken here; every
// other case (and every case while debugging) goes the long way. A class
// exists only after the caches were set up (the long way does that), so
// the short way need not look.
inline String takeString(int theLength) {
  if (theLength >= 0) {
    itemCachePtr stringClass = plainStringClass(static_cast<size_t>(theLength));
    if (stringClass != nullptr && stringClass->cacheCount > 0) {
      auto block = static_cast<String>(stringClass->cachedItems[--stringClass->cacheCount]);
      block[0] = '\0';
      return block;
    }
  }
  return allocString(theLength);
}

// A block is filed under the length of the text it holds now, which it can
// always take again with its NUL.
inline void giveString(String theString) {
  if (theString == nullptr) {
    ensureCaches();
    return;
  }
  const size_t length = textLength(theString);
  itemCachePtr stringClass = plainStringClass(length);
  if (stringClass != nullptr && stringClass->cacheCount < stringClass->cacheAllocCount) {
    stringClass->cachedItems[stringClass->cacheCount++] = theString;
    return;
  }
  releaseString(theString, length);
}

inline xPL_NameValuePairPtr takePair() {
  ensureCaches();
  auto thePair = static_cast<xPL_NameValuePairPtr>(allocItem(NameValueCache));
  if (thePair != nullptr) {
    memset(thePair, 0, sizeof(xPL_NameValuePair));
    xPL_Debug("STORE:: Reused NameValuePair @ %p from cache", static_cast<void*>(thePair));
    return thePair;
  }
  thePair = static_cast<xPL_NameValuePairPtr>(checkedCalloc(sizeof(xPL_NameValuePair)));
  totalNameValueAlloc++;
  xPL_Debug("STORE:: Allocating new xPL_NameValuePair @ %p, now %d pairs allocated",
            static_cast<void*>(thePair), totalNameValueAlloc);
  return thePair;
}

inline void givePair(xPL_NameValuePairPtr thePair) {
  ensureCaches();
  xPL_Debug("STORE:: Releasing NameValuePair @ %p back to cache pool", static_cast<void*>(thePair));
  releaseItem(thePair, NameValueCache);
}

}  // namespace

// ---------------------------------------------------------------------------
// Record allocators

xPL_NameValuePairPtr xPL_AllocNVPair(void) {
  return takePair();
}

// A reused list keeps its slot array, so its earlier growth is not repeated.
xPL_NameValueListPtr xPL_AllocNVList(void) {
  ensureCaches();
  auto theList = static_cast<xPL_NameValueListPtr>(allocItem(NameValueListCache));
  if (theList != nullptr) {
    theList->namedValueCount = 0;
    xPL_Debug("STORE:: Reused NameValueList @ %p from cache", static_cast<void*>(theList));
    return theList;
  }
  theList = static_cast<xPL_NameValueListPtr>(checkedCalloc(sizeof(xPL_NameValueList)));
  totalNameValueListAlloc++;
  xPL_Debug("STORE:: Allocating new xPL_NameValueList @ %p, now %d lists allocted",
            static_cast<void*>(theList), totalNameValueListAlloc);
  return theList;
}

// A reused message comes back exactly as its release left it: cleared, with
// its emptied body list still attached.
xPL_MessagePtr xPL_AllocMessage(void) {
  ensureCaches();
  auto theMessage = static_cast<xPL_MessagePtr>(allocItem(MessageCache));
  if (theMessage != nullptr) {
    xPL_Debug("STORE:: Reused xPL_Message @ %p from cache", static_cast<void*>(theMessage));
    return theMessage;
  }
  theMessage = static_cast<xPL_MessagePtr>(checkedCalloc(sizeof(xPL_Message)));
  totalMessageAlloc++;
  xPL_Debug("STORE:: Allocated new xPL_Message, now %d messages allocated", totalMessageAlloc);
  return theMessage;
}

xPL_ServicePtr xPL_AllocService(void) {
  ensureCaches();
  auto theService = static_cast<xPL_ServicePtr>(allocItem(ServiceCache));
  if (theService != nullptr) {
    memset(static_cast<void*>(theService), 0, sizeof(xPL_Service));
    xPL_Debug("STORE:: Reused xPL_Service @ %p from cache", static_cast<void*>(theService));
    return theService;
  }
  theService = static_cast<xPL_ServicePtr>(checkedCalloc(sizeof(xPL_Service)));
  totalServiceAlloc++;
  xPL_Debug("STORE:: Allocated new xPL_Service, now %d services allocated", totalServiceAlloc);
  return theService;
}

void xPL_FreeNVPair(xPL_NameValuePairPtr thePair) {
  givePair(thePair);
}

void xPL_FreeNVList(xPL_NameValueListPtr theList) {
  ensureCaches();
  xPL_Debug("STORE:: Releasing NameValueList @ %p back to cache pool", static_cast<void*>(theList));
  releaseItem(theList, NameValueListCache);
}

void xPL_FreeMessage(xPL_MessagePtr theMessage) {
  ensureCaches();
  xPL_Debug("STORE:: Relesing xPL_Message @ %p back to cache pool", static_cast<void*>(theMessage));
  releaseItem(theMessage, MessageCache);
}

void xPL_FreeService(xPL_ServicePtr theService) {
  ensureCaches();
  xPL_Debug("STORE:: Releasing xPL_Service @ %p back to cache pool",
            static_cast<void*>(theService));
  releaseItem(theService, ServiceCache);
}

// ---------------------------------------------------------------------------
// String store

String xPL_StrAlloc(int theLength) {
  return takeString(theLength);
}

namespace {

__attribute__((noinline)) String allocString(int theLength) {
  ensureCaches();
  if (theLength < 0) return nullptr;
  if (theLength >= kStringClasses) {
    String block = newStringBlock(theLength);
    xPL_Debug("STORE:: Allocating entirely new LARGE string @ %p (LEN=%d)",
              static_cast<void*>(block), theLength);
    return block;
  }
  if (!StringCache[theLength].exists) {
    String block = newStringBlock(theLength);
    xPL_Debug("STORE:: Cache Empty, Allocating entirely new string @ %p (LEN=%d)",
              static_cast<void*>(block), theLength);
    return block;
  }
  auto block = static_cast<String>(allocItem(&StringCache[theLength].cache));
  if (block == nullptr) {
    block = newStringBlock(theLength);
    xPL_Debug("STORE:: No Cache Entry found, Allocating entirely new string @ %p (LEN=%d)",
              static_cast<void*>(block), theLength);
    return block;
  }
  xPL_Debug("STORE:: Reusing cache entry for String @ %p (LEN=%d)", static_cast<void*>(block),
            theLength);
  block[0] = '\0';
  return block;
}

}  // namespace

String xPL_StrDup(const char* theOrigString) {
  if (theOrigString == nullptr) return nullptr;
  int length = static_cast<int>(strlen(theOrigString));
  String copy = xPL_StrAlloc(length);
  memcpy(copy, theOrigString, static_cast<size_t>(length) + 1);
  xPL_Debug("STORE:: Duped string [%s] (%d bytes)", copy, length);
  return copy;
}

String xPL_StrNDup(const char* theOrigString, int maxChars) {
  if (theOrigString == nullptr) return nullptr;
  if (maxChars < 0) maxChars = 0;
  int length = static_cast<int>(strnlen(theOrigString, static_cast<size_t>(maxChars)));
  String copy = xPL_StrAlloc(length);
  memcpy(copy, theOrigString, static_cast<size_t>(length));
  copy[length] = '\0';
  xPL_Debug("STORE:: Duped string [%s] (%d bytes copied, %d bytes max)", theOrigString, length,
            maxChars);
  return copy;
}

void xPL_FreeStr(String theString) {
  giveString(theString);
}

namespace {

__attribute__((noinline)) void releaseString(String theString, size_t length) {
  ensureCaches();
  if (length >= kStringClasses) {
    xPL_Debug("STORE:: Permanently releasing large string @ %p, [%s]",
              static_cast<void*>(theString), theString);
    free(theString);
    return;
  }
  StringClass& stringClass = StringCache[length];
  if (!stringClass.exists) {
    xPL_Debug("STORE:: Allocating new cache for strings %d characters long",
              static_cast<int>(length));
    stringClass.exists = true;
  }
  xPL_Debug("STORE:: Releasing string @ %p to cache -- [%s] (LEN=%d, CNT=%d)",
            static_cast<void*>(theString), theString, static_cast<int>(length),
            stringClass.cache.cacheCount);
  releaseItem(theString, &stringClass.cache);
}

}  // namespace

void stringClassSize(int theLength, int* theBlocks, int* theSlots) {
  *theBlocks = *theSlots = -1;
  if (theLength < 0 || theLength >= kStringClasses || !StringCache[theLength].exists) return;
  *theBlocks = StringCache[theLength].cache.cacheCount;
  *theSlots = StringCache[theLength].cache.cacheAllocCount;
}

// ---------------------------------------------------------------------------
// Bulk paths of the parser and of releasing messages: the same steps as the
// calls above, in the same order, without a call for each.

namespace {

inline String copyToStore(const char* theText, int theLength) {
  String copy = takeString(theLength);
  copyBytes(copy, theText, static_cast<size_t>(theLength));
  copy[theLength] = '\0';
  return copy;
}

}  // namespace

String storeCopy(const char* theText, int theLength) {
  return copyToStore(theText, theLength);
}

xPL_NameValuePairPtr appendTextPair(xPL_NameValueListPtr theList, const char* theName,
                                    int theNameLength, const char* theValue, int theValueLength) {
  growIfFull(theList->namedValues, theList->namedValueCount, theList->namedValueAlloc,
             kNameValueSlotStep);
  xPL_NameValuePairPtr thePair = takePair();
  theList->namedValues[theList->namedValueCount++] = thePair;
  thePair->itemName = copyToStore(theName, theNameLength);
  thePair->itemValue = copyToStore(theValue, theValueLength);
  return thePair;
}

void releasePairs(xPL_NameValueListPtr theList) {
  for (int i = 0; i < theList->namedValueCount; i++) {
    xPL_NameValuePairPtr thePair = theList->namedValues[i];
    giveString(thePair->itemName);
    thePair->itemName = nullptr;
    if (thePair->itemValue != nullptr) {
      if (thePair->isBinary) {
        free(thePair->itemValue);
      } else {
        giveString(thePair->itemValue);
      }
    }
    thePair->itemValue = nullptr;
    thePair->isBinary = FALSE;
    thePair->binaryLength = 0;
    givePair(thePair);
  }
}
