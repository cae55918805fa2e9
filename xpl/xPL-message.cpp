// xPL-message: the message object and its text form on the wire.
//
// Messages built for sending borrow their source identity from a service;
// received ones own copies of everything. The formatter writes one datagram's
// text into a shared buffer (under 1500 bytes); the receive handler drains the
// listening socket into the same buffer, parses each datagram, notices the
// hub relaying this process's own heartbeat, and hands the message to the
// listeners.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdarg>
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
char blockHeaderBuff[kHeaderBuffSize];
char blockNameBuff[kNameBuffSize];
char blockValueBuff[kValueBuffSize];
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

bool appendText(const char* theText) {
  const size_t length = strlen(theText);
  if (static_cast<size_t>(messageBytesWritten) + length >= static_cast<size_t>(kMsgMaxSize)) {
    messageBuff[messageBytesWritten] = '\0';
    xPL_Debug("Message exceeds MSG_MAX_SIZE (%d) -- not sent!", kMsgMaxSize);
    xPL_Debug("** Too Long Message is, to date [%s]", messageBuff);
    return false;
  }
  memcpy(&messageBuff[messageBytesWritten], theText, length);
  messageBytesWritten += static_cast<int>(length);
  return true;
}

bool writeBinaryValue(const char* theData, int dataLen) {
  for (int i = 0; i < dataLen; i++) {
    if (!appendText(xPL_intToHex(static_cast<unsigned char>(theData[i])))) return false;
  }
  return true;
}

// Appends vendor "-" device "." instance; false when a part is missing.
bool appendIdentity(const char* vendor, const char* device, const char* instance) {
  if (vendor == nullptr || device == nullptr || instance == nullptr) {
    xPL_Debug("Unable to format message -- vendor, device or instance missing");
    return false;
  }
  return appendText(vendor) && appendText("-") && appendText(device) && appendText(".") &&
         appendText(instance);
}

bool appendTarget(xPL_MessagePtr theMessage) {
  if (!appendText("target=")) return false;
  if (theMessage->isBroadcastMessage) return appendText("*");
  if (theMessage->isGroupMessage) {
    if (theMessage->groupName == nullptr) {
      xPL_Debug("Unable to format message -- group name missing");
      return false;
    }
    return appendText(kGroupPrefix) && appendText(theMessage->groupName);
  }
  return appendIdentity(theMessage->targetVendor, theMessage->targetDeviceID,
                        theMessage->targetInstanceID);
}

bool appendSchema(xPL_MessagePtr theMessage) {
  if (theMessage->schemaClass == nullptr || theMessage->schemaType == nullptr) {
    xPL_Debug("Unable to format message -- schema class or type missing");
    return false;
  }
  return appendText(theMessage->schemaClass) && appendText(".") &&
         appendText(theMessage->schemaType);
}

bool appendBodyItem(xPL_NameValuePairPtr thePair) {
  if (!appendText(thePair->itemName != nullptr ? thePair->itemName : "") || !appendText("=")) {
    return false;
  }
  if (thePair->itemValue != nullptr) {
    const bool written = thePair->isBinary
                             ? writeBinaryValue(thePair->itemValue, thePair->binaryLength)
                             : appendText(thePair->itemValue);
    if (!written) return false;
  }
  return appendText("\n");
}

bool appendBody(xPL_NameValueListPtr theBody) {
  const int count = xPL_getNamedValueCount(theBody);
  for (int i = 0; i < count; i++) {
    if (!appendBodyItem(xPL_getNamedValuePairAt(theBody, i))) return false;
  }
  return true;
}

// ---- Parsing -------------------------------------------------------------

enum class BlockState { kKeyword, kOpenBrace, kOpenLine, kName, kValue, kCloseLine };

// Characters outside 32..122 are stored as a bar.
char mapped(unsigned char theChar) {
  return (theChar < 32 || theChar > 122) ? '|' : static_cast<char>(theChar);
}

// Appends one character to a parse buffer; false when it is full.
bool storeChar(char* theBuffer, int& theLength, int theSize, unsigned char theChar) {
  if (theLength >= theSize - 1) return false;
  theBuffer[theLength++] = mapped(theChar);
  theBuffer[theLength] = '\0';
  return true;
}

String textToBinary(const char* theText, int* binaryLength) {
  const size_t textLength = strlen(theText);
  const size_t byteCount = textLength / 2;
  // One spare byte, a NUL, so that an empty value still gets a block of its
  // own and a reader that takes the bytes for text stops there.
  char* block = static_cast<char*>(checkedRealloc(nullptr, byteCount + 1));
  block[byteCount] = '\0';
  // An odd length ends in a pair whose second character is the NUL.
  for (size_t i = 0; 2 * i < textLength; i++) {
    int value = 0;
    if (!xPL_hexToInt(&theText[2 * i], &value)) {
      std::free(block);
      return nullptr;
    }
    block[i] = static_cast<char>(value);
  }
  *binaryLength = static_cast<int>(byteCount);
  return block;
}

// Ends a value: appends the pair. False when a binary value does not decode.
bool appendParsedPair(xPL_NameValueListPtr nameList, bool isBinary) {
  if (!isBinary) {
    xPL_NameValuePairPtr thePair = xPL_newNamedValuePair(nameList, blockNameBuff);
    if (thePair != nullptr) thePair->itemValue = xPL_StrDup(blockValueBuff);
    return true;
  }
  int length = 0;
  String bytes = textToBinary(blockValueBuff, &length);
  if (bytes == nullptr) {
    xPL_Debug("Unable to xlate binary value for name %s", blockNameBuff);
    return false;
  }
  xPL_NameValuePairPtr thePair = xPL_newNamedValuePair(nameList, blockNameBuff);
  if (thePair == nullptr) {
    std::free(bytes);
    return true;
  }
  thePair->isBinary = TRUE;
  thePair->itemValue = bytes;
  thePair->binaryLength = length;
  return true;
}

// One text item of the header block, or NULL (missing, or written in binary).
const char* headerText(xPL_NameValueListPtr theList, const char* theName) {
  xPL_NameValuePairPtr thePair = xPL_getNamedValuePair(theList, theName);
  if (thePair == nullptr || thePair->isBinary || thePair->itemValue == nullptr) return nullptr;
  return thePair->itemValue;
}

// Splits "vendor-device.instance" into three texts inside theWork.
bool splitIdentity(const char* theText, char* theWork, size_t workSize, const char* theItem,
                   char** vendor, char** device, char** instance) {
  snprintf(theWork, workSize, "%s", theText);
  char* dash = strchr(theWork, '-');
  if (dash == nullptr) {
    xPL_Debug("%s Missing Device ID - %s", theItem, theWork);
    return false;
  }
  *dash = '\0';
  char* dot = strchr(dash + 1, '.');
  if (dot == nullptr) {
    xPL_Debug("%s Missing Instance ID - %s.%s", theItem, theWork, dash + 1);
    return false;
  }
  *dot = '\0';
  *vendor = theWork;
  *device = dash + 1;
  *instance = dot + 1;
  return true;
}

bool parseHopCount(xPL_MessagePtr theMessage, xPL_NameValueListPtr theList) {
  const char* hopText = headerText(theList, "hop");
  if (hopText == nullptr) {
    xPL_Debug("Message missing HOP count");
    return false;
  }
  int hopCount = 0;
  if (!xPL_strToInt(hopText, &hopCount) || hopCount <= 0) {
    xPL_Debug("Message HOP Count invalid");
    return false;
  }
  theMessage->hopCount = hopCount;
  return true;
}

bool parseSource(xPL_MessagePtr theMessage, xPL_NameValueListPtr theList) {
  const char* sourceText = headerText(theList, "source");
  if (sourceText == nullptr) {
    xPL_Debug("Message missing SOURCE");
    return false;
  }
  char work[kValueBuffSize];
  char *vendor, *device, *instance;
  if (!splitIdentity(sourceText, work, sizeof work, "SOURCE", &vendor, &device, &instance)) {
    return false;
  }
  xPL_setSource(theMessage, vendor, device, instance);
  return true;
}

bool parseTarget(xPL_MessagePtr theMessage, xPL_NameValueListPtr theList) {
  const char* targetText = headerText(theList, "target");
  if (targetText == nullptr) {
    xPL_Debug("Message missing TARGET");
    return false;
  }
  if (strcmp(targetText, "*") == 0) {
    theMessage->isBroadcastMessage = TRUE;
    return true;
  }
  char work[kValueBuffSize];
  char *vendor, *device, *instance;
  if (!splitIdentity(targetText, work, sizeof work, "TARGET", &vendor, &device, &instance)) {
    return false;
  }
  if (xPL_strcmpIgnoreCase(vendor, "XPL") == 0 && xPL_strcmpIgnoreCase(device, "GROUP") == 0) {
    char groupName[sizeof kGroupPrefix + kGroupNameMax];
    snprintf(groupName, sizeof groupName, "%s%.*s", kGroupPrefix, kGroupNameMax, instance);
    xPL_setTargetGroup(theMessage, groupName);
  } else {
    xPL_setTarget(theMessage, vendor, device, instance);
  }
  return true;
}

Bool parseMessageHeader(xPL_MessagePtr theMessage, xPL_NameValueListPtr nameValueList) {
  if (!parseHopCount(theMessage, nameValueList)) return FALSE;
  if (!parseSource(theMessage, nameValueList)) return FALSE;
  return parseTarget(theMessage, nameValueList) ? TRUE : FALSE;
}

bool setTypeFromKeyword(xPL_MessagePtr theMessage, const char* theKeyword) {
  if (xPL_strcmpIgnoreCase(theKeyword, "XPL-CMND") == 0) {
    theMessage->messageType = xPL_MESSAGE_COMMAND;
  } else if (xPL_strcmpIgnoreCase(theKeyword, "XPL-STAT") == 0) {
    theMessage->messageType = xPL_MESSAGE_STATUS;
  } else if (xPL_strcmpIgnoreCase(theKeyword, "XPL-TRIG") == 0) {
    theMessage->messageType = xPL_MESSAGE_TRIGGER;
  } else {
    xPL_Debug("Unknown message header of %s - bad message", theKeyword);
    return false;
  }
  return true;
}

// The schema line "class.type"; the type keeps any further dots.
bool setSchemaFromKeyword(xPL_MessagePtr theMessage, String theKeyword) {
  char* dot = strchr(theKeyword, '.');
  if (dot == nullptr) {
    xPL_Debug("Malformed message block header - %s", theKeyword);
    return false;
  }
  *dot = '\0';
  xPL_setSchema(theMessage, theKeyword, dot + 1);
  return true;
}

xPL_MessagePtr failParse(xPL_MessagePtr theMessage, String theKeyword) {
  xPL_FreeStr(theKeyword);
  xPL_releaseMessage(theMessage);
  return nullptr;
}

// ---- Receiving -----------------------------------------------------------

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
  const bool formatted = appendText(keyword) && appendText("\n{\nhop=1\nsource=") &&
                         appendIdentity(theMessage->sourceVendor, theMessage->sourceDeviceID,
                                        theMessage->sourceInstanceID) &&
                         appendText("\n") && appendTarget(theMessage) && appendText("\n}\n") &&
                         appendSchema(theMessage) && appendText("\n{\n") &&
                         appendBody(theMessage->messageBody) && appendText("}\n");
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
  BlockState state = BlockState::kKeyword;
  bool keywordStarted = false;
  bool isBinary = false;
  int headerLength = 0, nameLength = 0, valueLength = 0;
  blockHeaderBuff[0] = blockNameBuff[0] = blockValueBuff[0] = '\0';
  int position = 0;
  for (; theText[position] != '\0'; position++) {
    unsigned char theChar = static_cast<unsigned char>(theText[position]);
    if (forceUpperCase && theChar >= 'a' && theChar <= 'z') theChar -= 32;
    switch (state) {
      case BlockState::kKeyword:
        if (theChar == '\n' && keywordStarted) {
          state = BlockState::kOpenBrace;
        } else if (!keywordStarted && (theChar <= 32 || theChar >= 128)) {
          // white space and control characters before the keyword
        } else {
          keywordStarted = true;
          if (!storeChar(blockHeaderBuff, headerLength, kHeaderBuffSize, theChar)) {
            xPL_Debug("Block keyword longer than %d characters at position %d", kHeaderBuffSize - 1,
                      position);
            return -position;
          }
        }
        break;
      case BlockState::kOpenBrace:
        if (theChar != '{') {
          xPL_Debug("Got invalid character parsing start of block - %c at position %d (wanted a {)",
                    theChar, position);
          return -position;
        }
        state = BlockState::kOpenLine;
        break;
      case BlockState::kOpenLine:
        if (theChar != '\n') {
          xPL_Debug(
              "Got invalid character parsing start of block -  %c at position %d (wanted a LF)",
              theChar, position);
          return -position;
        }
        nameLength = 0;
        blockNameBuff[0] = '\0';
        state = BlockState::kName;
        break;
      case BlockState::kName:
        if (theChar == '=' || theChar == '!') {
          isBinary = theChar == '!';
          valueLength = 0;
          blockValueBuff[0] = '\0';
          state = BlockState::kValue;
        } else if (theChar == '}') {
          state = BlockState::kCloseLine;
        } else if (!storeChar(blockNameBuff, nameLength, kNameBuffSize, theChar)) {
          xPL_Debug("Item name longer than %d characters at position %d", kNameBuffSize - 1,
                    position);
          return -position;
        }
        break;
      case BlockState::kValue:
        if (theChar == '\n') {
          if (!appendParsedPair(nameList, isBinary)) return -position;
          nameLength = 0;
          blockNameBuff[0] = '\0';
          state = BlockState::kName;
        } else if (!storeChar(blockValueBuff, valueLength, kValueBuffSize, theChar)) {
          xPL_Debug("Item value longer than %d characters at position %d", kValueBuffSize - 1,
                    position);
          return -position;
        }
        break;
      case BlockState::kCloseLine:
        if (theChar != '\n') {
          xPL_Debug(
              "Got invalid character parsing end of name/value -  %c at position %d (wanted a "
              "LF)",
              theChar, position);
          return -position;
        }
        if (blockHeader != nullptr) *blockHeader = xPL_StrDup(blockHeaderBuff);
        return position + 1;
    }
  }
  if (!keywordStarted) return 0;
  xPL_Debug("Ran out of characters parsing block");
  return -position;
}

xPL_MessagePtr parseMessage(String theText) {
  if (theText == nullptr) return nullptr;
  xPL_MessagePtr theMessage = createReceivedMessage(xPL_MESSAGE_ANY);
  if (theMessage == nullptr) return nullptr;
  String keyword = nullptr;
  const int headerLength = parseBlock(theText, &keyword, theMessage->messageBody, FALSE);
  if (headerLength <= 0) {
    xPL_Debug("Error parsing message header");
    return failParse(theMessage, keyword);
  }
  if (!setTypeFromKeyword(theMessage, keyword)) return failParse(theMessage, keyword);
  releaseText(&keyword);
  if (!parseMessageHeader(theMessage, theMessage->messageBody)) {
    xPL_Debug("Unable to parse message header");
    return failParse(theMessage, nullptr);
  }
  if (theText[headerLength] == '\0') return theMessage;
  xPL_clearAllNamedValues(theMessage->messageBody);
  const int blockLength =
      parseBlock(theText + headerLength, &keyword, theMessage->messageBody, FALSE);
  if (blockLength < 0) {
    xPL_Debug("Error parsing message block");
    return failParse(theMessage, keyword);
  }
  if (blockLength == 0) return theMessage;
  if (!setSchemaFromKeyword(theMessage, keyword)) return failParse(theMessage, keyword);
  releaseText(&keyword);
  return theMessage;
}

void xPL_receiveMessage(int, int, int) {
  for (;;) {
    const int theFD = xPL_getFD();
    if (theFD < 0) return;
    const ssize_t byteCount =
        recvfrom(theFD, messageBuff, kMessageBuffSize - 1, 0, nullptr, nullptr);
    if (byteCount < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      xPL_Debug("Error reading xPL message from network - %s (%d)", strerror(errno), errno);
      return;
    }
    handleDatagram(static_cast<int>(byteCount));
  }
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
