// xPL-utils: the bottom layer of the library.
//
// The diagnostic log (time-stamped debug and error lines on stderr), the
// ASCII case-insensitive comparisons every xPL name goes through, the hex and
// decimal conversions with their shared result buffer, the library's own
// command-line options, and the ordered name-value lists that carry message
// bodies and configurations.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "xPL-internal.h"
#include "xPL.h"

// Besides letting debug lines through, a true value sends every string allocation and release in
// the store down its long, logged path.
Bool xPL_DebugMode = FALSE;

namespace {

constexpr int kLogBufferSize = 512;
constexpr int kConvertBufferSize = 32;

char logMessageBuffer[kLogBufferSize];
// Shared by xPL_intToHex and xPL_intToStr: each call overwrites the previous result, so a caller
// that needs to keep one must copy it. It is static memory and must not go to xPL_FreeStr.
char convertBuffer[kConvertBufferSize];
xPL_ConnectType xPL_ParsedConnectionType = xcViaHub;

// Composes "time prefix message\n" in the one log buffer and writes it. A
// message too long for the buffer is cut; the line feed is always kept.
void writeLogLine(const char* prefix, const char* theFormat, va_list args) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The time stamp takes 18 characters. With the 11 of "xPL_DEBUG: " len is 29 and room 482, so at
  // most 481 characters of message fit, the line feed lands at 510 at the latest and the NUL at
  // 511.
  size_t len = strftime(logMessageBuffer, 40, "%y/%m/%d %H:%M:%S ", &local);
  len += snprintf(logMessageBuffer + len, kLogBufferSize - len, "%s", prefix);
  size_t room = kLogBufferSize - 1 - len;  // one byte stays for the line feed
  int wrote = vsnprintf(logMessageBuffer + len, room, theFormat, args);
  if (wrote < 0) wrote = 0;
  // vsnprintf returns the length the full message would have had, not what it stored, so a cut
  // message must count as room - 1 characters.
  len += (static_cast<size_t>(wrote) < room) ? static_cast<size_t>(wrote) : room - 1;
  logMessageBuffer[len++] = '\n';
  logMessageBuffer[len] = '\0';
  fwrite(logMessageBuffer, 1, len, stderr);
}

// Only a to z are folded; every other byte stays as it is.
inline char foldCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Compares the first len characters of two equally long strings, as signed bytes.
int compareFolded(const char* textA, const char* textB, size_t len) {
  for (size_t i = 0; i < len; i++) {
    // Signed on every platform, so bytes from 0x80 up sort before all ASCII characters whether or
    // not plain char is signed.
    signed char a = static_cast<signed char>(foldCase(textA[i]));
    signed char b = static_cast<signed char>(foldCase(textB[i]));
    if (a != b) return (a < b) ? -1 : 1;
  }
  return 0;
}

// Length decides before content, so the order is not alphabetical: "z" comes before "aa".
// compareFolded may rely on both texts having lenA characters.
int compareLengthFirst(const char* textA, size_t lenA, const char* textB, size_t lenB) {
  if (lenA < lenB) return -1;
  if (lenA > lenB) return 1;
  return compareFolded(textA, textB, lenA);
}

char nibbleToHex(int theValue) {
  if (theValue >= 0 && theValue <= 9) return static_cast<char>('0' + theValue);
  if (theValue >= 10 && theValue <= 15) return static_cast<char>('A' + theValue - 10);
  return '*';
}

// Accepts the upper-case digits that nibbleToHex produces; "a" to "f" give -1.
int hexToNibble(char theValue) {
  if (theValue >= '0' && theValue <= '9') return theValue - '0';
  if (theValue >= 'A' && theValue <= 'F') return theValue - 'A' + 10;
  return -1;
}

// Makes room for one more pair: 8 slots at a time, never shrinking.
void ensureNameValueSlot(xPL_NameValueListPtr theList) {
  growIfFull(theList->namedValues, theList->namedValueCount, theList->namedValueAlloc,
             static_cast<int>(kNameValueSlotStep));
}

// Releases a pair's value: text goes back to the string store, a binary
// block back to the allocator that made it.
void releasePairValue(xPL_NameValuePairPtr thePair) {
  if (thePair->itemValue == nullptr) return;
  if (thePair->isBinary) {
    // The store files a block by the position of its first NUL, which says nothing about the size
    // of a binary block, so such a block must not go there.
    free(thePair->itemValue);
  } else {
    xPL_FreeStr(thePair->itemValue);
  }
  thePair->itemValue = nullptr;
  // The pair may live on with a new text value, as in xPL_setNamedValue. A flag left set would
  // hide that text from xPL_getNamedValue and send it to free() later.
  thePair->isBinary = FALSE;
  thePair->binaryLength = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory the library cannot do without

void* checkedRealloc(void* theBlock, size_t theSize) {
  // A size of 0 is asked for as 1 because realloc may answer 0 with NULL, which would be taken for
  // lack of memory. Callers never get NULL back and need no check.
  void* block = realloc(theBlock, theSize == 0 ? 1 : theSize);
  if (block == nullptr) {
    xPL_Error("Out of memory -- unable to obtain %zu bytes, exiting", theSize);
    exit(1);
  }
  return block;
}

void* checkedCalloc(size_t theSize) {
  // The zeroing matters to callers: a new list from the store starts with no slot array and a
  // count of 0, and a new pair with no name, no value and isBinary off.
  void* block = calloc(1, theSize == 0 ? 1 : theSize);
  if (block == nullptr) {
    xPL_Error("Out of memory -- unable to obtain %zu bytes, exiting", theSize);
    exit(1);
  }
  return block;
}

// ---------------------------------------------------------------------------
// Diagnostics

void(xPL_Debug)(const char* theFormat, ...) {
  if (!xPL_DebugMode) return;
  va_list args;
  va_start(args, theFormat);
  writeLogLine("xPL_DEBUG: ", theFormat, args);
  va_end(args);
}

void xPL_Error(const char* theFormat, ...) {
  va_list args;
  va_start(args, theFormat);
  writeLogLine("ERROR: ", theFormat, args);
  va_end(args);
}

Bool xPL_isDebugging(void) {
  return xPL_DebugMode;
}

void xPL_setDebugging(Bool isDebugging) {
  xPL_DebugMode = isDebugging;
}

// ---------------------------------------------------------------------------
// Comparisons

void xPL_Upcase(String target) {
  for (; *target != '\0'; target++) *target = foldCase(*target);
}

int xPL_strcmpIgnoreCase(const char* textA, const char* textB) {
  return compareLengthFirst(textA, strlen(textA), textB, strlen(textB));
}

// Each text is cut to maxChars before the length-first comparison. With 3, "abcdef" equals
// "ABCxyz", while "ab" is still less than "abc". A limit of 0 or less makes any two texts equal.
int xPL_strncmpIgnoreCase(const char* textA, const char* textB, int maxChars) {
  if (maxChars <= 0) return 0;
  size_t cap = static_cast<size_t>(maxChars);
  return compareLengthFirst(textA, strnlen(textA, cap), textB, strnlen(textB, cap));
}

// ---------------------------------------------------------------------------
// Conversions

String xPL_intToHex(int theValue) {
  // Only the low byte shows: 300 gives 300 / 16 = 18, 18 % 16 = 2, and 300 % 16 = 12, so "2C".
  convertBuffer[0] = nibbleToHex((theValue / 16) % 16);
  convertBuffer[1] = nibbleToHex(theValue % 16);
  convertBuffer[2] = '\0';
  return convertBuffer;
}

Bool xPL_hexToInt(const char* theHexValue, int* theValue) {
  // Exactly two characters are used and what follows them is ignored: "1F" gives 1 * 16 + 15 = 31.
  // The second is read only once the first has passed, so an empty string is not read past its
  // NUL. On FALSE, theValue is untouched.
  int high = hexToNibble(theHexValue[0]);
  if (high < 0) return FALSE;
  int low = hexToNibble(theHexValue[1]);
  if (low < 0) return FALSE;
  *theValue = high * 16 + low;
  return TRUE;
}

// A number outside the range of int is refused rather than silently cut.
Bool xPL_strToInt(const char* theValue, int* theResult) {
  char* endChar = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  long value = strtol(theValue, &endChar, 10);
  if (endChar == nullptr || *endChar != '\0') return FALSE;
  // Both tests are needed. Where long has 64 bits, "3000000000" converts without ERANGE and only
  // the INT_MAX test refuses it; where long has 32 bits, ERANGE does.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return FALSE;
  *theResult = static_cast<int>(value);
  return TRUE;
}

String xPL_intToStr(int theValue) {
  snprintf(convertBuffer, sizeof(convertBuffer), "%d", theValue);
  return convertBuffer;
}

// ---------------------------------------------------------------------------
// Common command-line options

Bool xPL_parseCommonArgs(int* argc, char** argv, Bool silentErrors) {
  // Index of the last entry kept, not of the next free one; it starts on the program name in
  // argv[0]. For "prog -interface eth0 -v" the option and its value are skipped, "-v" moves to
  // argv[1] and argc becomes 2.
  int writeIndex = 0;
  for (int readIndex = 0; readIndex < *argc; readIndex++) {
    const char* arg = argv[readIndex];
    if (strcmp(arg, "-interface") == 0) {
      // "-interface" as the last entry has no value to take and is dropped.
      if (readIndex + 1 < *argc) xPL_setBroadcastInterface(argv[++readIndex]);
      continue;
    }
    if (strcmp(arg, "-xpldebug") == 0) {
      // Debugging goes on first, or the line announcing it would be suppressed.
      xPL_setDebugging(TRUE);
      if (!silentErrors) xPL_Debug("xPL library debugging enabled");
      continue;
    }
    if (readIndex != writeIndex) argv[++writeIndex] = argv[readIndex];
  }
  *argc = writeIndex + 1;
  return TRUE;
}

xPL_ConnectType xPL_getParsedConnectionType(void) {
  return xPL_ParsedConnectionType;
}

// ---------------------------------------------------------------------------
// Name-value lists

xPL_NameValueListPtr xPL_newNamedValueList(void) {
  return xPL_AllocNVList();
}

void xPL_freeNamedValueList(xPL_NameValueListPtr theList) {
  if (theList == nullptr) return;
  // Pairs must be released before the list goes to its pool: xPL_AllocNVList merely resets the
  // count on reuse, and would lose any still attached. The slot array stays with the list.
  if (theList->namedValues != nullptr) xPL_clearAllNamedValues(theList);
  xPL_FreeNVList(theList);
}

// Appends without looking for the name, so duplicates are possible. The list owns the returned
// pair, whose value is still NULL for the caller to fill in.
xPL_NameValuePairPtr xPL_newNamedValuePair(xPL_NameValueListPtr theList, const char* theName) {
  ensureNameValueSlot(theList);
  xPL_NameValuePairPtr thePair = xPL_AllocNVPair();
  theList->namedValues[theList->namedValueCount++] = thePair;
  thePair->itemName = xPL_StrDup(theName);
  return thePair;
}

// Takes over theName without copying it. It must be a string from the store, because releasing the
// pair hands it to xPL_FreeStr.
xPL_NameValuePairPtr appendNamedPair(xPL_NameValueListPtr theList, String theName) {
  ensureNameValueSlot(theList);
  xPL_NameValuePairPtr thePair = xPL_AllocNVPair();
  theList->namedValues[theList->namedValueCount++] = thePair;
  thePair->itemName = theName;
  return thePair;
}

void xPL_addNamedValue(xPL_NameValueListPtr theList, const char* theName, const char* theValue) {
  xPL_NameValuePairPtr thePair = xPL_newNamedValuePair(theList, theName);
  if (theValue != nullptr) thePair->itemValue = xPL_StrDup(theValue);
}

// Replaces the value of the first pair with that name and leaves later duplicates alone; a missing
// name is appended. A binary value becomes text, and a NULL theValue leaves the pair without a
// value.
void xPL_setNamedValue(xPL_NameValueListPtr theList, const char* theName, const char* theValue) {
  xPL_NameValuePairPtr thePair = xPL_getNamedValuePair(theList, theName);
  if (thePair == nullptr) {
    xPL_addNamedValue(theList, theName, theValue);
    return;
  }
  String copy = xPL_StrDup(theValue);  // first: theValue may be the value replaced
  releasePairValue(thePair);
  thePair->itemValue = copy;
}

void xPL_setNamedValues(xPL_NameValueListPtr theList, ...) {
  va_list args;
  va_start(args, theList);
  for (;;) {
    const char* theName = va_arg(args, const char*);
    // Only a NULL in a name position ends the arguments. With "a", "1", "b", NULL, NULL the first
    // NULL is the value of b and the second one stops the loop. The end marker must be passed as a
    // pointer, since va_arg reads one.
    if (theName == nullptr) break;
    const char* theValue = va_arg(args, const char*);
    xPL_setNamedValue(theList, theName, theValue);
  }
  va_end(args);
}

int xPL_getNamedValueIndex(xPL_NameValueListPtr theList, const char* theName) {
  if (theList == nullptr) return -1;
  for (int i = 0; i < theList->namedValueCount; i++) {
    if (xPL_strcmpIgnoreCase(theList->namedValues[i]->itemName, theName) == 0) return i;
  }
  return -1;
}

xPL_NameValuePairPtr xPL_getNamedValuePair(xPL_NameValueListPtr theList, const char* theName) {
  int index = xPL_getNamedValueIndex(theList, theName);
  return (index < 0) ? nullptr : theList->namedValues[index];
}

// Returns the list's own text, not a copy; it is good until the value is replaced or the pair
// released. NULL can mean a missing name, a binary value or a pair without a value.
String xPL_getNamedValue(xPL_NameValueListPtr theList, const char* theName) {
  xPL_NameValuePairPtr thePair = xPL_getNamedValuePair(theList, theName);
  if (thePair == nullptr || thePair->isBinary) return nullptr;
  return thePair->itemValue;
}

Bool xPL_doesNamedValueExist(xPL_NameValueListPtr theList, const char* theName) {
  return (xPL_getNamedValueIndex(theList, theName) < 0) ? FALSE : TRUE;
}

int xPL_getNamedValueCount(xPL_NameValueListPtr theList) {
  return (theList == nullptr) ? 0 : theList->namedValueCount;
}

xPL_NameValuePairPtr xPL_getNamedValuePairAt(xPL_NameValueListPtr theList, int listIndex) {
  if (theList == nullptr || listIndex < 0 || listIndex >= theList->namedValueCount) return nullptr;
  return theList->namedValues[listIndex];
}

void xPL_clearNamedValueAt(xPL_NameValueListPtr theList, int nameIndex) {
  if (theList == nullptr || theList->namedValues == nullptr) return;
  if (nameIndex < 0 || nameIndex >= theList->namedValueCount) return;
  xPL_freeNamedValuePair(theList->namedValues[nameIndex]);
  // Order is kept: removing index 1 of 5 moves 3 pointers down one slot. A caller looping forward
  // must look at the same index again after a removal.
  int later = theList->namedValueCount - nameIndex - 1;
  if (later > 0) {
    memmove(&theList->namedValues[nameIndex], &theList->namedValues[nameIndex + 1],
            sizeof(xPL_NameValuePairPtr) * later);
  }
  theList->namedValueCount--;
}

void xPL_clearNamedValue(xPL_NameValueListPtr theList, const char* theName) {
  // Searches afresh after each removal because indexes shift, until no duplicate is left. theName
  // must not be the text of a pair in the list, as it is still read after the first release.
  for (int index; (index = xPL_getNamedValueIndex(theList, theName)) >= 0;) {
    xPL_clearNamedValueAt(theList, index);
  }
}

void xPL_clearAllNamedValues(xPL_NameValueListPtr theList) {
  if (theList == nullptr || theList->namedValueCount == 0) return;
  releasePairs(theList);
  // releasePairs leaves the count alone, and the slots still point to pairs now in the pool, so
  // the count must drop to 0 here. The slot array is kept for later pairs.
  theList->namedValueCount = 0;
}

// Does not touch any list: the caller must drop the slot that held the pair, as
// xPL_clearNamedValueAt does. Name and value go first, since the store zeroes a reused pair and
// would lose them.
void xPL_freeNamedValuePair(xPL_NameValuePairPtr thePair) {
  if (thePair->itemName != nullptr) {
    xPL_FreeStr(thePair->itemName);
    thePair->itemName = nullptr;
  }
  releasePairValue(thePair);
  xPL_FreeNVPair(thePair);
}
