// xPL-message: the message object and its text form on the wire.
//
// Messages built for sending borrow their source identity from a service;
// received ones own copies of everything. The formatter writes one datagram's
// text into a shared buffer (under 1500 bytes); the receive handler drains the
// listening socket into the same buffer, parses each datagram in one pass
// per block, notices the hub relaying this process's own heartbeat, and
// hands the message to the listeners, which may ask where it came from.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "xPL-internal.h"
#include "xPL.h"

namespace {

constexpr int kMessageBuffSize = 2048;
constexpr int kMsgMaxSize = 1500;
constexpr int kHeaderBuffSize = 128;
constexpr int kNameBuffSize = 256;
constexpr int kValueBuffSize = 1500;
constexpr int kGroupNameMax = 16;
constexpr char kGroupPrefix[] = "XPL-GROUP.";

char messageBuff[kMessageBuffSize];
int messageBytesWritten = 0;
Bool hubConfirmed = FALSE;

// ---- Fields --------------------------------------------------------------

// Stores a copy of theText in *theField unless both are equal ignoring case;
// NULL clears the field. True when the field changed.
bool setOwnedText(String* theField, const char* theText) {
  if (*theField == nullptr && theText == nullptr) return false;
  if (*theField != nullptr && theText != nullptr && xPL_strcmpIgnoreCase(*theField, theText) == 0) {
    return false;
  }
  String copy = xPL_StrDup(theText);
  xPL_FreeStr(*theField);
  *theField = copy;
  return true;
}

void releaseText(String* theField) {
  xPL_FreeStr(*theField);
  *theField = nullptr;
}

// A target part changed: the message is no longer sent to a group.
void setTargetPart(xPL_MessagePtr theMessage, String* theField, const char* theText) {
  if (!setOwnedText(theField, theText)) return;
  if (!theMessage->isGroupMessage) return;
  releaseText(&theMessage->groupName);
  theMessage->isGroupMessage = FALSE;
}

void setSourcePart(xPL_MessagePtr theMessage, String* theField, const char* theText) {
  if (!theMessage->receivedMessage) return;
  setOwnedText(theField, theText);
}

xPL_MessagePtr createSendableMessage(xPL_ServicePtr theService, xPL_MessageType messageType) {
  xPL_MessagePtr theMessage = xPL_AllocMessage();
  if (theMessage == nullptr) return nullptr;
  theMessage->messageType = messageType;
  theMessage->hopCount = 1;
  theMessage->receivedMessage = FALSE;
  if (theService != nullptr) {
    theMessage->sourceVendor = theService->serviceVendor;
    theMessage->sourceDeviceID = theService->serviceDeviceID;
    theMessage->sourceInstanceID = theService->serviceInstanceID;
  }
  return theMessage;
}

// ---- Formatting ----------------------------------------------------------

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Builds the wire text in messageBuff, one piece at a time. A piece that
// would take the text to kMsgMaxSize bytes or more fails the formatting,
// and the text built before that piece is reported.
class TextBuilder {
 public:
  bool put(const char* theText, size_t theLength) {
    if (length_ + theLength >= static_cast<size_t>(kMsgMaxSize)) return overflow();
    copyBytes(messageBuff + length_, theText, theLength);
    length_ += theLength;
    return true;
  }
  // Measures and copies in one pass; a piece that does not fit leaves the
  // text as it was before it.
  bool put(const char* theText) {
    char* const target = messageBuff + length_;
    const size_t room = static_cast<size_t>(kMsgMaxSize) - 1 - length_;  // may still be added
    size_t copied = 0;
    while (room - copied >= kFreeRun) {  // no end of room within the next run
      for (size_t i = 0; i < kFreeRun; i++, copied++) {
        if (theText[copied] == '\0') return advance(copied);
        target[copied] = theText[copied];
      }
    }
    for (; theText[copied] != '\0'; copied++) {
      if (copied == room) return overflow();
      target[copied] = theText[copied];
    }
    return advance(copied);
  }
  template <size_t N>
  bool putLiteral(const char (&theText)[N]) {
    return put(theText, N - 1);
  }
  bool put(char theChar) {
    if (length_ + 1 >= static_cast<size_t>(kMsgMaxSize)) return overflow();
    messageBuff[length_++] = theChar;
    return true;
  }
  // Two upper-case hex digits per byte, each byte a piece of its own. The
  // shared conversion buffer ends up holding the last byte tried, as it
  // would after converting byte by byte with xPL_intToHex.
  bool putHex(const char* theData, int dataLen) {
    for (int i = 0; i < dataLen; i++) {
      const unsigned char byte = static_cast<unsigned char>(theData[i]);
      if (length_ + 2 >= static_cast<size_t>(kMsgMaxSize)) {
        xPL_intToHex(byte);
        return overflow();
      }
      messageBuff[length_++] = kHexDigits[byte >> 4];
      messageBuff[length_++] = kHexDigits[byte & 15];
    }
    if (dataLen > 0) xPL_intToHex(static_cast<unsigned char>(theData[dataLen - 1]));
    return true;
  }
  size_t length() const { return length_; }

 private:
  static constexpr size_t kFreeRun = 16;

  bool advance(size_t theCount) {
    length_ += theCount;
    return true;
  }

  bool overflow() {
    messageBuff[length_] = '\0';
    xPL_Debug("Message exceeds MSG_MAX_SIZE (%d) -- not sent!", kMsgMaxSize);
    xPL_Debug("** Too Long Message is, to date [%s]", messageBuff);
    return false;
  }
  size_t length_ = 0;
};

// Appends vendor "-" device "." instance; false when a part is missing.
bool putIdentity(TextBuilder& out, const char* vendor, const char* device, const char* instance) {
  if (vendor == nullptr || device == nullptr || instance == nullptr) {
    xPL_Debug("Unable to format message -- vendor, device or instance missing");
    return false;
  }
  return out.put(vendor) && out.put('-') && out.put(device) && out.put('.') && out.put(instance);
}

bool putTarget(TextBuilder& out, xPL_MessagePtr theMessage) {
  if (!out.putLiteral("target=")) return false;
  if (theMessage->isBroadcastMessage) return out.put('*');
  if (theMessage->isGroupMessage) {
    if (theMessage->groupName == nullptr) {
      xPL_Debug("Unable to format message -- group name missing");
      return false;
    }
    return out.putLiteral(kGroupPrefix) && out.put(theMessage->groupName);
  }
  return putIdentity(out, theMessage->targetVendor, theMessage->targetDeviceID,
                     theMessage->targetInstanceID);
}

bool putSchema(TextBuilder& out, xPL_MessagePtr theMessage) {
  if (theMessage->schemaClass == nullptr || theMessage->schemaType == nullptr) {
    xPL_Debug("Unable to format message -- schema class or type missing");
    return false;
  }
  return out.put(theMessage->schemaClass) && out.put('.') && out.put(theMessage->schemaType);
}

bool putBodyItem(TextBuilder& out, const xPL_NameValuePair& thePair) {
  if (thePair.itemName != nullptr && !out.put(thePair.itemName)) return false;
  if (!out.put('=')) return false;
  if (thePair.itemValue != nullptr) {
    const bool written = thePair.isBinary ? out.putHex(thePair.itemValue, thePair.binaryLength)
                                          : out.put(thePair.itemValue);
    if (!written) return false;
  }
  return out.put('\n');
}

bool putBody(TextBuilder& out, xPL_NameValueListPtr theBody) {
  if (theBody == nullptr) return true;
  for (int i = 0; i < theBody->namedValueCount; i++) {
    if (!putBodyItem(out, *theBody->namedValues[i])) return false;
  }
  return true;
}

// ---- Parsing -------------------------------------------------------------
//
// A block is a keyword line, a line "{", item lines "name=value" (or
// "name!HEX" for binary items) and a line "}". Blanks, control characters
// and high bytes before the keyword are skipped; the keyword runs to its line
// feed; a name runs to its first "=", "!" or "}" (line feeds included), a
// value to its line feed. Every character kept is stored as it came, except
// that those outside 32..122 become a bar. Each keyword, name and value is
// read in one tight pass into its parse buffer, and copied from there once,
// into the string store.

constexpr int kKeywordMax = kHeaderBuffSize - 1;
constexpr int kNameMax = kNameBuffSize - 1;
constexpr int kValueMax = kValueBuffSize - 1;

// The parse buffers, with room for a last word copied whole.
constexpr int kWordSize = 8;
char blockHeaderBuff[kHeaderBuffSize + kWordSize];
char blockNameBuff[kNameBuffSize + kWordSize];
char blockValueBuff[kValueBuffSize + kWordSize];

// How each byte is stored, as it comes and with a to z made upper case.
struct StoredForms {
  char plain[256];
  char upper[256];
  bool endsName[256];   // "=", "!", "}" and the end of the text
  bool endsValue[256];  // a line feed and the end of the text
};

constexpr StoredForms makeStoredForms() {
  StoredForms forms = {};
  for (int c = 0; c < 256; c++) {
    const int up = (c >= 'a' && c <= 'z') ? c - 32 : c;
    forms.plain[c] = (c < 32 || c > 122) ? '|' : static_cast<char>(c);
    forms.upper[c] = (up < 32 || up > 122) ? '|' : static_cast<char>(up);
    forms.endsName[c] = c == '=' || c == '!' || c == '}' || c == '\0';
    forms.endsValue[c] = c == '\n' || c == '\0';
  }
  return forms;
}

constexpr StoredForms kStored = makeStoredForms();

// A keyword, name or value as stored, in its parse buffer.
struct Span {
  const char* text = nullptr;
  int length = 0;
};

// A string-store copy of a stored span.
String storedCopy(Span theSpan) {
  return storeCopy(theSpan.text, theSpan.length);
}

// Whether a stored span equals an upper-case name, ignoring case.
bool isNamed(Span theSpan, const char* theUpperName, int theLength) {
  if (theSpan.length != theLength) return false;
  for (int i = 0; i < theLength; i++) {
    char c = theSpan.text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != theUpperName[i]) return false;
  }
  return true;
}

int hexDigitValue(char theDigit) {
  if (theDigit >= '0' && theDigit <= '9') return theDigit - '0';
  if (theDigit >= 'A' && theDigit <= 'F') return theDigit - 'A' + 10;
  return -1;
}

// Decodes the hex digits of a stored value into theBytes (NULL: only
// checks); false on a character that is no upper-case hex digit, and on an
// odd count of them (the last pair would end in the terminating NUL).
bool decodeHex(Span theValue, char* theBytes) {
  if (theValue.length % 2 != 0) return false;
  for (int i = 0; i < theValue.length; i += 2) {
    const int high = hexDigitValue(theValue.text[i]);
    const int low = hexDigitValue(theValue.text[i + 1]);
    if (high < 0 || low < 0) return false;
    if (theBytes != nullptr) theBytes[i / 2] = static_cast<char>(high * 16 + low);
  }
  return true;
}

// Appends the items of a block to a name-value list.
class ListSink {
 public:
  explicit ListSink(xPL_NameValueListPtr theList) : list_(theList) {}

  // False when a binary value does not decode (nothing is appended then).
  bool item(Span theName, Span theValue, bool isBinary) {
    if (!isBinary) {
      if (list_ != nullptr) {
        appendTextPair(list_, theName.text, theName.length, theValue.text, theValue.length);
      }
      return true;
    }
    // One spare byte, a NUL, so that an empty value still gets a block of
    // its own and a reader that takes the bytes for text stops there.
    const size_t byteCount = static_cast<size_t>(theValue.length) / 2;
    char* bytes = static_cast<char*>(checkedRealloc(nullptr, byteCount + 1));
    bytes[byteCount] = '\0';
    if (!decodeHex(theValue, bytes)) {
      free(bytes);
      return false;
    }
    xPL_NameValuePairPtr thePair = newPair(theName);
    if (thePair == nullptr) {
      free(bytes);
      return true;
    }
    thePair->isBinary = TRUE;
    thePair->itemValue = bytes;
    thePair->binaryLength = static_cast<int>(byteCount);
    return true;
  }

 private:
  xPL_NameValuePairPtr newPair(Span theName) {
    if (list_ == nullptr) return nullptr;
    return appendNamedPair(list_, storedCopy(theName));
  }

  xPL_NameValueListPtr list_;
};

// Keeps the first "hop", "source" and "target" items of a header block
// (names ignoring case); binary values are only checked.
class HeaderSink {
 public:
  struct Found {
    bool present = false;
    bool isBinary = false;
    size_t length = 0;
    char text[kValueBuffSize];  // the stored value, NUL-terminated
  };

  bool item(Span theName, Span theValue, bool isBinary) {
    if (isBinary && !decodeHex(theValue, nullptr)) return false;
    if (!note(hop, theName, "HOP", 3, theValue, isBinary) &&
        !note(source, theName, "SOURCE", 6, theValue, isBinary)) {
      note(target, theName, "TARGET", 6, theValue, isBinary);
    }
    return true;
  }

  Found hop, source, target;

 private:
  static bool note(Found& theFound, Span theName, const char* theUpperName, int theLength,
                   Span theValue, bool isBinary) {
    if (!isNamed(theName, theUpperName, theLength)) return false;
    if (theFound.present) return true;
    theFound.present = true;
    theFound.isBinary = isBinary;
    theFound.length = static_cast<size_t>(theValue.length);
    memcpy(theFound.text, theValue.text, theFound.length);
    theFound.text[theFound.length] = '\0';
    return true;
  }
};

// Where one block ended: the characters consumed (up to and including the
// line feed after "}"), 0 for no block, or the negative of the failing
// position; and its keyword (in blockHeaderBuff).
struct BlockResult {
  int consumed = 0;
  Span keyword;
};

int ranOutOfText(int thePosition) {
  xPL_Debug("Ran out of characters parsing block");
  return -thePosition;
}

// The byte at a position as the debug lines show it.
int shownChar(unsigned char theChar, bool forceUpperCase) {
  return (forceUpperCase && theChar >= 'a' && theChar <= 'z') ? theChar - 32 : theChar;
}

// Reads the fields of one NUL-terminated text of known length into parse
// buffers (which have kWordSize bytes to spare). Stored as they come, runs
// of ordinary characters (32 to 122 and not ending the field) are taken
// eight at a time; a character that ends the field or becomes a bar is
// looked at on its own.
class FieldReader {
 public:
  FieldReader(const unsigned char* theText, int theLength, bool forceUpperCase)
      : text_(theText),
        length_(theLength),
        forms_(forceUpperCase ? kStored.upper : kStored.plain),
        byWords_(!forceUpperCase) {}

  // A name, from thePosition up to its "=", "!", "}" or the end of the
  // text; see copyField for the result.
  int name(int thePosition, char* theBuffer, int* theCount) const {
    return copyField(thePosition, kStored.endsName, &nameStops, theBuffer, kNameMax, theCount);
  }

  // A keyword or value, from thePosition up to its line feed or the end of
  // the text.
  int line(int thePosition, char* theBuffer, int theMax, int* theCount) const {
    return copyField(thePosition, kStored.endsValue, &lineStops, theBuffer, theMax, theCount);
  }

 private:
  using Word = uint64_t;
  static_assert(sizeof(Word) == kWordSize, "a word fits the parse buffers' spare room");
  static constexpr Word kOnes = ~Word{0} / 255;  // 0x0101...
  static constexpr Word kHighs = kOnes * 128;    // 0x8080...

  // Marks (high bit) the bytes of a word that need a look of their own;
  // the lowest marked byte is always one of them.
  static Word lineStops(Word x) {
    const Word below32 = (x - kOnes * 32) & ~x;  // includes line feed and NUL
    const Word above122 = (x + kOnes * (127 - 122)) | x;
    return (below32 | above122) & kHighs;
  }
  static Word nameStops(Word x) {
    const Word equals = x ^ (kOnes * '=');
    const Word bang = x ^ (kOnes * '!');
    return lineStops(x) | (((equals - kOnes) & ~equals) & kHighs) |
           (((bang - kOnes) & ~bang) & kHighs);  // "}" is above 122
  }

  // The word with its first byte lowest, as the marks need it.
  static Word inTextOrder(Word theWord) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(theWord);
#else
    return theWord;
#endif
  }

  // Copies the stored form of a field into theBuffer (NUL-terminated), sets
  // *theCount to its length and returns the position of the byte that
  // ended it (one theEnds marks, the NUL among them). When more than theMax
  // bytes would be copied, returns the position of the first that does not
  // fit, negated (never 0: that position is at least theMax).
  int copyField(int thePosition, const bool* theEnds, Word (*theStops)(Word), char* theBuffer,
                int theMax, int* theCount) const {
    int count = 0;
    for (;;) {
      if (byWords_ && thePosition + static_cast<int>(sizeof(Word)) <= length_ + 1) {
        Word word;
        memcpy(&word, text_ + thePosition, sizeof word);
        const Word marks = theStops(inTextOrder(word));
        const int run = marks == 0 ? static_cast<int>(sizeof word) : __builtin_ctzll(marks) / 8;
        if (count + run > theMax) return -(thePosition + theMax - count);
        memcpy(theBuffer + count, &word, sizeof word);
        count += run;
        thePosition += run;
        if (run == static_cast<int>(sizeof word)) continue;
      }
      const unsigned char c = text_[thePosition];
      if (theEnds[c]) break;
      if (count == theMax) return -thePosition;
      theBuffer[count++] = forms_[c];
      thePosition++;
    }
    theBuffer[count] = '\0';
    *theCount = count;
    return thePosition;
  }

  const unsigned char* text_;
  int length_;
  const char* forms_;
  bool byWords_;
};

// The keyword line, "{" and its line feed. The position of the first item
// line, or a result of 0 or less to return.
int scanBlockStart(const unsigned char* theText, const FieldReader& theReader, bool forceUpperCase,
                   Span* theKeyword) {
  int position = 0;
  while (theText[position] != '\0' && (theText[position] <= 32 || theText[position] >= 128)) {
    position++;
  }
  if (theText[position] == '\0') return 0;
  int length = 0;
  position = theReader.line(position, blockHeaderBuff, kKeywordMax, &length);
  if (position < 0) {
    xPL_Debug("Block keyword longer than %d characters at position %d", kKeywordMax, -position);
    return position;
  }
  if (theText[position] == '\0') return ranOutOfText(position);
  *theKeyword = {blockHeaderBuff, length};
  const unsigned char brace = theText[++position];
  if (brace == '\0') return ranOutOfText(position);
  if (brace != '{') {
    xPL_Debug("Got invalid character parsing start of block - %c at position %d (wanted a {)",
              shownChar(brace, forceUpperCase), position);
    return -position;
  }
  const unsigned char lineFeed = theText[++position];
  if (lineFeed == '\0') return ranOutOfText(position);
  if (lineFeed != '\n') {
    xPL_Debug("Got invalid character parsing start of block -  %c at position %d (wanted a LF)",
              shownChar(lineFeed, forceUpperCase), position);
    return -position;
  }
  return position + 1;
}

// After "}": its line feed. The block's result.
int scanBlockEnd(const unsigned char* theText, int thePosition, bool forceUpperCase) {
  const unsigned char c = theText[thePosition];
  if (c == '\0') return ranOutOfText(thePosition);
  if (c != '\n') {
    xPL_Debug("Got invalid character parsing end of name/value -  %c at position %d (wanted a LF)",
              shownChar(c, forceUpperCase), thePosition);
    return -thePosition;
  }
  return thePosition + 1;
}

// Scans one block of a NUL-terminated text of theLength characters,
// handing each item to theSink.
template <typename Sink>
BlockResult scanBlock(const char* theText, int theLength, bool forceUpperCase, Sink& theSink) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(theText);
  const FieldReader reader(text, theLength, forceUpperCase);
  BlockResult result;
  int position = scanBlockStart(text, reader, forceUpperCase, &result.keyword);
  for (; position > 0; position++) {
    int nameLength = 0;
    position = reader.name(position, blockNameBuff, &nameLength);
    if (position < 0) {
      xPL_Debug("Item name longer than %d characters at position %d", kNameMax, -position);
      break;
    }
    const unsigned char nameEnd = text[position];
    if (nameEnd == '\0') {
      position = ranOutOfText(position);
      break;
    }
    if (nameEnd == '}') {
      position = scanBlockEnd(text, position + 1, forceUpperCase);
      break;
    }
    int valueLength = 0;
    position = reader.line(position + 1, blockValueBuff, kValueMax, &valueLength);
    if (position < 0) {
      xPL_Debug("Item value longer than %d characters at position %d", kValueMax, -position);
      break;
    }
    if (text[position] == '\0') {
      position = ranOutOfText(position);
      break;
    }
    if (!theSink.item({blockNameBuff, nameLength}, {blockValueBuff, valueLength}, nameEnd == '!')) {
      xPL_Debug("Unable to xlate binary value for name %s", blockNameBuff);
      position = -position;
      break;
    }
  }
  result.consumed = position;
  return result;
}

// ---- The header items ------------------------------------------------------

// A received message's text field becomes a copy of theText (theLength
// characters, NUL-terminated there). A field that already holds text goes
// through the usual rule.
void takeText(String* theField, const char* theText, size_t theLength) {
  if (*theField != nullptr) {
    setOwnedText(theField, theText);
    return;
  }
  *theField = storeCopy(theText, static_cast<int>(theLength));
}

// A text of known length in a work buffer, NUL-terminated there.
struct WorkText {
  char* text;
  size_t length;
};

// The first theChar in a work text from theFrom on, or NULL.
char* findIn(WorkText theText, size_t theFrom, char theChar) {
  for (size_t i = theFrom; i < theText.length; i++) {
    if (theText.text[i] == theChar) return theText.text + i;
  }
  return nullptr;
}

// One header value as stored, in the header's own buffer. False when the
// item is missing or written in binary.
bool headerText(HeaderSink::Found& theItem, WorkText* theText) {
  if (!theItem.present || theItem.isBinary) return false;
  *theText = {theItem.text, theItem.length};
  return true;
}

// "vendor-device.instance", split at the first "-" and the first "." after
// it (the parts NUL-terminated in the work buffer).
struct Identity {
  const char* part[3];
  size_t length[3];
};

bool splitIdentity(WorkText theText, const char* theItem, Identity* theIdentity) {
  char* dash = findIn(theText, 0, '-');
  if (dash == nullptr) {
    xPL_Debug("%s Missing Device ID - %s", theItem, theText.text);
    return false;
  }
  *dash = '\0';
  const size_t deviceStart = static_cast<size_t>(dash - theText.text) + 1;
  char* dot = findIn(theText, deviceStart, '.');
  if (dot == nullptr) {
    xPL_Debug("%s Missing Instance ID - %s.%s", theItem, theText.text, dash + 1);
    return false;
  }
  *dot = '\0';
  const size_t instanceStart = static_cast<size_t>(dot - theText.text) + 1;
  *theIdentity = {
      {theText.text, dash + 1, dot + 1},
      {deviceStart - 1, instanceStart - 1 - deviceStart, theText.length - instanceStart}};
  return true;
}

// A hop count as xPL_strToInt reads it; a few plain digits, the usual
// case, without the call.
bool hopCountOf(WorkText theText, int* theCount) {
  if (theText.length == 0 || theText.length > 4) return xPL_strToInt(theText.text, theCount);
  int count = 0;
  for (size_t i = 0; i < theText.length; i++) {
    const char digit = theText.text[i];
    if (digit < '0' || digit > '9') return xPL_strToInt(theText.text, theCount);
    count = count * 10 + (digit - '0');
  }
  *theCount = count;
  return true;
}

bool parseHopCount(xPL_MessagePtr theMessage, HeaderSink& theHeader) {
  WorkText hopText;
  if (!headerText(theHeader.hop, &hopText)) {
    xPL_Debug("Message missing HOP count");
    return false;
  }
  int hopCount = 0;
  if (!hopCountOf(hopText, &hopCount) || hopCount <= 0) {
    xPL_Debug("Message HOP Count invalid");
    return false;
  }
  theMessage->hopCount = hopCount;
  return true;
}

bool parseSource(xPL_MessagePtr theMessage, HeaderSink& theHeader) {
  WorkText sourceText;
  if (!headerText(theHeader.source, &sourceText)) {
    xPL_Debug("Message missing SOURCE");
    return false;
  }
  Identity source;
  if (!splitIdentity(sourceText, "SOURCE", &source)) return false;
  takeText(&theMessage->sourceVendor, source.part[0], source.length[0]);
  takeText(&theMessage->sourceDeviceID, source.part[1], source.length[1]);
  takeText(&theMessage->sourceInstanceID, source.part[2], source.length[2]);
  return true;
}

// The group of a target "XPL-GROUP.name": the whole prefix and at most the
// first 16 characters of the name.
void setReceivedGroup(xPL_MessagePtr theMessage, const char* theInstance, size_t theLength) {
  char groupName[sizeof kGroupPrefix + kGroupNameMax];
  const size_t kept = theLength < static_cast<size_t>(kGroupNameMax) ? theLength : kGroupNameMax;
  memcpy(groupName, kGroupPrefix, sizeof kGroupPrefix - 1);
  memcpy(groupName + sizeof kGroupPrefix - 1, theInstance, kept);
  groupName[sizeof kGroupPrefix - 1 + kept] = '\0';
  if (theMessage->groupName != nullptr || theMessage->targetVendor != nullptr ||
      theMessage->targetDeviceID != nullptr || theMessage->targetInstanceID != nullptr) {
    xPL_setTargetGroup(theMessage, groupName);
    return;
  }
  theMessage->isGroupMessage = TRUE;
  takeText(&theMessage->groupName, groupName, sizeof kGroupPrefix - 1 + kept);
}

bool parseTarget(xPL_MessagePtr theMessage, HeaderSink& theHeader) {
  WorkText targetText;
  if (!headerText(theHeader.target, &targetText)) {
    xPL_Debug("Message missing TARGET");
    return false;
  }
  if (targetText.length == 1 && targetText.text[0] == '*') {
    theMessage->isBroadcastMessage = TRUE;
    return true;
  }
  Identity target;
  if (!splitIdentity(targetText, "TARGET", &target)) return false;
  if (xPL_strcmpIgnoreCase(target.part[0], "XPL") == 0 &&
      xPL_strcmpIgnoreCase(target.part[1], "GROUP") == 0) {
    setReceivedGroup(theMessage, target.part[2], target.length[2]);
  } else if (theMessage->isGroupMessage) {
    xPL_setTarget(theMessage, target.part[0], target.part[1], target.part[2]);
  } else {
    takeText(&theMessage->targetVendor, target.part[0], target.length[0]);
    takeText(&theMessage->targetDeviceID, target.part[1], target.length[1]);
    takeText(&theMessage->targetInstanceID, target.part[2], target.length[2]);
  }
  return true;
}

bool parseMessageHeader(xPL_MessagePtr theMessage, HeaderSink& theHeader) {
  return parseHopCount(theMessage, theHeader) && parseSource(theMessage, theHeader) &&
         parseTarget(theMessage, theHeader);
}

// The type a header keyword names, letter case ignored ("XPL-CMND",
// "XPL-STAT", "XPL-TRIG"); xPL_MESSAGE_ANY for any other keyword.
xPL_MessageType typeOfKeyword(WorkText theKeyword) {
  if (theKeyword.length != 8) return xPL_MESSAGE_ANY;
  char folded[8];
  for (size_t i = 0; i < 8; i++) {
    const char c = theKeyword.text[i];
    folded[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  if (memcmp(folded, "XPL-", 4) != 0) return xPL_MESSAGE_ANY;
  if (memcmp(folded + 4, "CMND", 4) == 0) return xPL_MESSAGE_COMMAND;
  if (memcmp(folded + 4, "STAT", 4) == 0) return xPL_MESSAGE_STATUS;
  if (memcmp(folded + 4, "TRIG", 4) == 0) return xPL_MESSAGE_TRIGGER;
  return xPL_MESSAGE_ANY;
}

bool setTypeFromKeyword(xPL_MessagePtr theMessage, WorkText theKeyword) {
  const xPL_MessageType theType = typeOfKeyword(theKeyword);
  if (theType == xPL_MESSAGE_ANY) {
    xPL_Debug("Unknown message header of %s - bad message", theKeyword.text);
    return false;
  }
  theMessage->messageType = theType;
  return true;
}

// The schema line "class.type" (cut in the work buffer at the dot); the
// type keeps any further dots.
bool setSchemaFromKeyword(xPL_MessagePtr theMessage, WorkText theKeyword) {
  char* dot = findIn(theKeyword, 0, '.');
  if (dot == nullptr) {
    xPL_Debug("Malformed message block header - %s", theKeyword.text);
    return false;
  }
  *dot = '\0';
  const size_t classLength = static_cast<size_t>(dot - theKeyword.text);
  takeText(&theMessage->schemaClass, theKeyword.text, classLength);
  takeText(&theMessage->schemaType, dot + 1, theKeyword.length - classLength - 1);
  return true;
}

xPL_MessagePtr failParse(xPL_MessagePtr theMessage) {
  xPL_releaseMessage(theMessage);
  return nullptr;
}

// ---- Receiving -----------------------------------------------------------

// Where the datagram being handled came from, while it is handled.
sockaddr_in datagramSender = {};
bool datagramSenderKnown = false;

bool hasText(xPL_MessagePtr theMessage, const char* theName, const char* theExpected) {
  const char* value = xPL_getMessageNamedValue(theMessage, theName);
  return value != nullptr && theExpected != nullptr && strcmp(value, theExpected) == 0;
}

Bool isHubEcho(xPL_MessagePtr theMessage) {
  if (theMessage == nullptr || theMessage->schemaClass == nullptr) return FALSE;
  if (xPL_strcmpIgnoreCase(theMessage->schemaClass, "hbeat") != 0 &&
      xPL_strcmpIgnoreCase(theMessage->schemaClass, "config") != 0) {
    return FALSE;
  }
  if (!hasText(theMessage, "remote-ip", xPL_getListenerIPAddr())) return FALSE;
  return hasText(theMessage, "port", xPL_intToStr(xPL_getPort())) ? TRUE : FALSE;
}

void handleDatagram(int byteCount) {
  messageBuff[byteCount] = '\0';
  xPL_Debug("Just read %d bytes as packet [%s]", byteCount, messageBuff);
  xPL_dispatchRawEvent(messageBuff, byteCount);
  xPL_MessagePtr theMessage = parseMessage(messageBuff);
  if (theMessage == nullptr) {
    xPL_Debug("Error parsing network message - ignored");
    return;
  }
  if (!hubConfirmed && isHubEcho(theMessage)) {
    xPL_Debug("Hub detected and confirmed existing");
    hubConfirmed = TRUE;
  }
  xPL_Debug("Now dispatching valid message");
  xPL_dispatchMessageEvent(theMessage);
  xPL_releaseMessage(theMessage);
}

// Handles one datagram with its sender known to the listeners (and puts
// back what was known before, should a listener have read the socket too).
void handleDatagramFrom(int byteCount, const sockaddr_in& theSender, socklen_t theLength) {
  const sockaddr_in outerSender = datagramSender;
  const bool outerKnown = datagramSenderKnown;
  datagramSender = theSender;
  datagramSenderKnown = theLength >= sizeof theSender && theSender.sin_family == AF_INET;
  handleDatagram(byteCount);
  datagramSender = outerSender;
  datagramSenderKnown = outerKnown;
}

}  // namespace

// ---- Constructors and release ----------------------------------------------

xPL_MessagePtr createReceivedMessage(xPL_MessageType messageType) {
  xPL_MessagePtr theMessage = xPL_AllocMessage();
  if (theMessage == nullptr) return nullptr;
  theMessage->messageType = messageType;
  theMessage->receivedMessage = TRUE;
  if (theMessage->messageBody == nullptr) theMessage->messageBody = xPL_AllocNVList();
  return theMessage;
}

xPL_MessagePtr xPL_createTargetedMessage(xPL_ServicePtr theService, xPL_MessageType messageType,
                                         const char* theVendor, const char* theDevice,
                                         const char* theInstance) {
  xPL_MessagePtr theMessage = createSendableMessage(theService, messageType);
  xPL_setTarget(theMessage, theVendor, theDevice, theInstance);
  return theMessage;
}

xPL_MessagePtr xPL_createGroupTargetedMessage(xPL_ServicePtr theService,
                                              xPL_MessageType messageType, const char* theGroup) {
  xPL_MessagePtr theMessage = createSendableMessage(theService, messageType);
  xPL_setTargetGroup(theMessage, theGroup);
  return theMessage;
}

xPL_MessagePtr xPL_createBroadcastMessage(xPL_ServicePtr theService, xPL_MessageType messageType) {
  xPL_MessagePtr theMessage = createSendableMessage(theService, messageType);
  if (theMessage != nullptr) theMessage->isBroadcastMessage = TRUE;
  return theMessage;
}

void xPL_releaseMessage(xPL_MessagePtr theMessage) {
  if (theMessage == nullptr) return;
  xPL_Debug("Releasing message, TYPE=%d, RECEIVED=%d", static_cast<int>(theMessage->messageType),
            static_cast<int>(theMessage->receivedMessage));
  if (theMessage->receivedMessage) {
    releaseText(&theMessage->sourceVendor);
    releaseText(&theMessage->sourceDeviceID);
    releaseText(&theMessage->sourceInstanceID);
    xPL_Debug("Releasing received messages SOURCE parameters");
  } else {
    theMessage->sourceVendor = nullptr;
    theMessage->sourceDeviceID = nullptr;
    theMessage->sourceInstanceID = nullptr;
    xPL_Debug("NULLing out transmitted messages SOURCE parameters");
  }
  theMessage->isBroadcastMessage = FALSE;
  releaseText(&theMessage->targetVendor);
  releaseText(&theMessage->targetDeviceID);
  releaseText(&theMessage->targetInstanceID);
  theMessage->isGroupMessage = FALSE;
  releaseText(&theMessage->groupName);
  releaseText(&theMessage->schemaClass);
  releaseText(&theMessage->schemaType);
  xPL_clearAllNamedValues(theMessage->messageBody);
  theMessage->messageType = xPL_MESSAGE_ANY;
  theMessage->hopCount = 0;
  theMessage->receivedMessage = FALSE;
  xPL_FreeMessage(theMessage);
}

// ---- Fields ----------------------------------------------------------------

void xPL_setMessageType(xPL_MessagePtr theMessage, xPL_MessageType messageType) {
  if (theMessage != nullptr) theMessage->messageType = messageType;
}

xPL_MessageType xPL_getMessageType(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->messageType : xPL_MESSAGE_ANY;
}

int xPL_getHopCount(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->hopCount : 0;
}

Bool xPL_isReceivedMessage(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->receivedMessage : FALSE;
}

void xPL_setBroadcastMessage(xPL_MessagePtr theMessage, Bool isBroadcast) {
  if (theMessage != nullptr) theMessage->isBroadcastMessage = isBroadcast;
}

Bool xPL_isBroadcastMessage(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->isBroadcastMessage : FALSE;
}

void xPL_setTargetGroup(xPL_MessagePtr theMessage, const char* theGroup) {
  if (theMessage == nullptr) return;
  if (theGroup == nullptr) {
    releaseText(&theMessage->groupName);
    theMessage->isGroupMessage = FALSE;
    return;
  }
  if (theMessage->groupName != nullptr &&
      xPL_strcmpIgnoreCase(theMessage->groupName, theGroup) == 0) {
    return;
  }
  String copy = xPL_StrDup(theGroup);
  releaseText(&theMessage->targetVendor);
  releaseText(&theMessage->targetDeviceID);
  releaseText(&theMessage->targetInstanceID);
  releaseText(&theMessage->groupName);
  theMessage->isGroupMessage = TRUE;
  theMessage->groupName = copy;
}

String xPL_getTargetGroup(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->groupName : nullptr;
}

Bool xPL_isGroupMessage(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->isGroupMessage : FALSE;
}

void xPL_setTargetVendor(xPL_MessagePtr theMessage, const char* theVendor) {
  if (theMessage != nullptr) setTargetPart(theMessage, &theMessage->targetVendor, theVendor);
}

String xPL_getTargetVendor(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->targetVendor : nullptr;
}

void xPL_setTargetDeviceID(xPL_MessagePtr theMessage, const char* theDeviceID) {
  if (theMessage != nullptr) setTargetPart(theMessage, &theMessage->targetDeviceID, theDeviceID);
}

String xPL_getTargetDeviceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->targetDeviceID : nullptr;
}

void xPL_setTargetInstanceID(xPL_MessagePtr theMessage, const char* theInstanceID) {
  if (theMessage != nullptr) {
    setTargetPart(theMessage, &theMessage->targetInstanceID, theInstanceID);
  }
}

String xPL_getTargetInstanceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->targetInstanceID : nullptr;
}

void xPL_setTarget(xPL_MessagePtr theMessage, const char* theVendor, const char* theDeviceID,
                   const char* theInstanceID) {
  xPL_setTargetVendor(theMessage, theVendor);
  xPL_setTargetDeviceID(theMessage, theDeviceID);
  xPL_setTargetInstanceID(theMessage, theInstanceID);
}

void xPL_setSourceVendor(xPL_MessagePtr theMessage, const char* theVendor) {
  if (theMessage != nullptr) setSourcePart(theMessage, &theMessage->sourceVendor, theVendor);
}

String xPL_getSourceVendor(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->sourceVendor : nullptr;
}

void xPL_setSourceDeviceID(xPL_MessagePtr theMessage, const char* theDeviceID) {
  if (theMessage != nullptr) setSourcePart(theMessage, &theMessage->sourceDeviceID, theDeviceID);
}

String xPL_getSourceDeviceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->sourceDeviceID : nullptr;
}

void xPL_setSourceInstanceID(xPL_MessagePtr theMessage, const char* theInstanceID) {
  if (theMessage != nullptr) {
    setSourcePart(theMessage, &theMessage->sourceInstanceID, theInstanceID);
  }
}

String xPL_getSourceInstanceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->sourceInstanceID : nullptr;
}

void xPL_setSource(xPL_MessagePtr theMessage, const char* theVendor, const char* theDeviceID,
                   const char* theInstanceID) {
  if (theMessage == nullptr || !theMessage->receivedMessage) return;
  xPL_setSourceVendor(theMessage, theVendor);
  xPL_setSourceDeviceID(theMessage, theDeviceID);
  xPL_setSourceInstanceID(theMessage, theInstanceID);
}

void xPL_setSchemaClass(xPL_MessagePtr theMessage, const char* theSchemaClass) {
  if (theMessage != nullptr) setOwnedText(&theMessage->schemaClass, theSchemaClass);
}

String xPL_getSchemaClass(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->schemaClass : nullptr;
}

void xPL_setSchemaType(xPL_MessagePtr theMessage, const char* theSchemaType) {
  if (theMessage != nullptr) setOwnedText(&theMessage->schemaType, theSchemaType);
}

String xPL_getSchemaType(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->schemaType : nullptr;
}

void xPL_setSchema(xPL_MessagePtr theMessage, const char* theSchemaClass,
                   const char* theSchemaType) {
  xPL_setSchemaClass(theMessage, theSchemaClass);
  xPL_setSchemaType(theMessage, theSchemaType);
}

// ---- Body ------------------------------------------------------------------

xPL_NameValueListPtr xPL_getMessageBody(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->messageBody : nullptr;
}

void xPL_clearMessageNamedValues(xPL_MessagePtr theMessage) {
  if (theMessage != nullptr) xPL_clearAllNamedValues(theMessage->messageBody);
}

Bool xPL_doesMessageNamedValueExist(xPL_MessagePtr theMessage, const char* theName) {
  if (theMessage == nullptr || theMessage->messageBody == nullptr || theName == nullptr) {
    return FALSE;
  }
  return xPL_doesNamedValueExist(theMessage->messageBody, theName);
}

String xPL_getMessageNamedValue(xPL_MessagePtr theMessage, const char* theName) {
  if (theMessage == nullptr || theMessage->messageBody == nullptr || theName == nullptr) {
    return nullptr;
  }
  return xPL_getNamedValue(theMessage->messageBody, theName);
}

void xPL_addMessageNamedValue(xPL_MessagePtr theMessage, const char* theName,
                              const char* theValue) {
  if (theMessage == nullptr || theName == nullptr) return;
  if (theMessage->messageBody == nullptr) theMessage->messageBody = xPL_newNamedValueList();
  xPL_addNamedValue(theMessage->messageBody, theName, theValue);
}

void xPL_setMessageNamedValue(xPL_MessagePtr theMessage, const char* theName,
                              const char* theValue) {
  if (theMessage == nullptr || theName == nullptr) return;
  if (theMessage->messageBody == nullptr) {
    xPL_addMessageNamedValue(theMessage, theName, theValue);
    return;
  }
  xPL_setNamedValue(theMessage->messageBody, theName, theValue);
}

void xPL_setMessageNamedValues(xPL_MessagePtr theMessage, ...) {
  va_list args;
  va_start(args, theMessage);
  for (const char* name = va_arg(args, const char*); name != nullptr;
       name = va_arg(args, const char*)) {
    const char* value = va_arg(args, const char*);
    xPL_setMessageNamedValue(theMessage, name, value);
  }
  va_end(args);
}

Bool xPL_isHubConfirmed(void) {
  return hubConfirmed;
}

// ---- Wire format -----------------------------------------------------------

String xPL_formatMessage(xPL_MessagePtr theMessage) {
  messageBytesWritten = 0;
  if (theMessage == nullptr) return nullptr;
  const char* keyword = messageTypeKeyword(theMessage->messageType);
  if (keyword == nullptr) {
    xPL_Debug("Unable to format message -- invalid/unknown message type %d",
              static_cast<int>(theMessage->messageType));
    return nullptr;
  }
  TextBuilder out;
  const bool formatted = out.put(keyword, strlen(keyword)) &&
                         out.putLiteral("\n{\nhop=1\nsource=") &&
                         putIdentity(out, theMessage->sourceVendor, theMessage->sourceDeviceID,
                                     theMessage->sourceInstanceID) &&
                         out.put('\n') && putTarget(out, theMessage) && out.putLiteral("\n}\n") &&
                         putSchema(out, theMessage) && out.putLiteral("\n{\n") &&
                         putBody(out, theMessage->messageBody) && out.putLiteral("}\n");
  messageBytesWritten = static_cast<int>(out.length());
  if (!formatted) return nullptr;
  messageBuff[messageBytesWritten] = '\0';
  return messageBuff;
}

Bool xPL_sendMessage(xPL_MessagePtr theMessage) {
  String theText = xPL_formatMessage(theMessage);
  if (theText == nullptr) return FALSE;
  xPL_Debug("About to broadcast %d bytes as [%s]", messageBytesWritten, theText);
  return xPL_sendRawMessage(theText, messageBytesWritten);
}

int parseBlock(String theText, String* blockHeader, xPL_NameValueListPtr nameList,
               Bool forceUpperCase) {
  ListSink sink(nameList);
  const BlockResult block =
      scanBlock(theText, static_cast<int>(strlen(theText)), forceUpperCase != FALSE, sink);
  if (block.consumed > 0 && blockHeader != nullptr) *blockHeader = storedCopy(block.keyword);
  return block.consumed;
}

// The header block is read for its hop count, source and target only; its
// items become the body just when no second block follows.
xPL_MessagePtr parseMessage(String theText) {
  if (theText == nullptr) return nullptr;
  xPL_MessagePtr theMessage = createReceivedMessage(xPL_MESSAGE_ANY);
  if (theMessage == nullptr) return nullptr;
  const int length = static_cast<int>(strlen(theText));
  HeaderSink header;
  const BlockResult first = scanBlock(theText, length, false, header);
  if (first.consumed <= 0) {
    xPL_Debug("Error parsing message header");
    return failParse(theMessage);
  }
  if (!setTypeFromKeyword(theMessage,
                          {blockHeaderBuff, static_cast<size_t>(first.keyword.length)})) {
    return failParse(theMessage);
  }
  if (!parseMessageHeader(theMessage, header)) {
    xPL_Debug("Unable to parse message header");
    return failParse(theMessage);
  }
  ListSink body(theMessage->messageBody);
  if (theText[first.consumed] == '\0') {
    scanBlock(theText, length, false, body);  // read once already: it cannot fail
    return theMessage;
  }
  const BlockResult second =
      scanBlock(theText + first.consumed, length - first.consumed, false, body);
  if (second.consumed < 0) {
    xPL_Debug("Error parsing message block");
    return failParse(theMessage);
  }
  if (second.consumed == 0) return theMessage;
  if (!setSchemaFromKeyword(theMessage,
                            {blockHeaderBuff, static_cast<size_t>(second.keyword.length)})) {
    return failParse(theMessage);
  }
  return theMessage;
}

void xPL_receiveMessage(int, int, int) {
  for (;;) {
    const int theFD = xPL_getFD();
    if (theFD < 0) return;
    sockaddr_in sender = {};
    socklen_t senderLength = sizeof sender;
    const ssize_t byteCount = recvfrom(theFD, messageBuff, kMessageBuffSize - 1, 0,
                                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (byteCount < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      xPL_Debug("Error reading xPL message from network - %s (%d)", strerror(errno), errno);
      return;
    }
    handleDatagramFrom(static_cast<int>(byteCount), sender, senderLength);
  }
}

Bool xPL_getDatagramSender(struct sockaddr_in* theSender) {
  if (theSender == nullptr || !datagramSenderKnown) return FALSE;
  *theSender = datagramSender;
  return TRUE;
}

// The wire keyword of a message type; NULL for any other value.
const char* messageTypeKeyword(xPL_MessageType theType) {
  switch (theType) {
    case xPL_MESSAGE_COMMAND:
      return "xpl-cmnd";
    case xPL_MESSAGE_STATUS:
      return "xpl-stat";
    case xPL_MESSAGE_TRIGGER:
      return "xpl-trig";
    default:
      return nullptr;
  }
}
