/* xPL.h -- the one public header of the xPL runtime library.
 *
 * A small, single-threaded xPL stack: an event loop with whole-second timers,
 * the UDP attachment to an xPL network (hub or standalone), messages and
 * their wire text, services with heartbeats, routing and listeners, remote
 * configuration with a configuration file, diagnostics, and the record pools
 * and string store every module allocates from.
 *
 * Conventions: plain records and free functions over process-wide state; no
 * exceptions; results are Bool (FALSE on failure), or -1 / NULL / 0 when
 * nothing matches. Every xPL name is compared ignoring ASCII case. Strings the
 * library hands out belong to it (string-store copies) unless a call says
 * otherwise. Nothing here may be called from a signal handler.
 *
 * Text arguments are declared `const char*`, so literals can be passed; the
 * library always copies what it keeps.
 */
#ifndef XPL_H
#define XPL_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Shared types                                                              */
/* ------------------------------------------------------------------------ */

typedef char* String;
typedef enum { FALSE = 0, TRUE = 1 } Bool;
typedef void* xPL_ObjectPtr;

typedef enum {
  xPL_MESSAGE_ANY = 0,
  xPL_MESSAGE_COMMAND = 1,
  xPL_MESSAGE_STATUS = 2,
  xPL_MESSAGE_TRIGGER = 3
} xPL_MessageType;

typedef enum { xcStandAlone = 0, xcViaHub = 1, xcAuto = 2 } xPL_ConnectType;

typedef enum {
  xPL_CONFIG_OPTIONAL = 0,
  xPL_CONFIG_MANDATORY = 1,
  xPL_CONFIG_RECONF = 2
} xPL_ConfigurableType;

/* One named value of a message body or configuration. itemValue is a
 * string-store copy, or NULL; for a binary item (read from the wire as
 * name!HEX) it points at binaryLength raw bytes made with malloc. */
typedef struct {
  String itemName;
  String itemValue;
  Bool isBinary;
  int binaryLength;
} xPL_NameValuePair, *xPL_NameValuePairPtr;

/* Ordered list of pairs; slots grow by 8 and never shrink. */
typedef struct {
  int namedValueCount;
  int namedValueAlloc;
  xPL_NameValuePairPtr* namedValues;
} xPL_NameValueList, *xPL_NameValueListPtr;

/* An xPL message. For a message built for sending the three source fields
 * are borrowed from its service; every other string is owned. */
typedef struct _xPL_Message {
  xPL_MessageType messageType;
  int hopCount;
  Bool receivedMessage;
  String sourceVendor;
  String sourceDeviceID;
  String sourceInstanceID;
  Bool isGroupMessage;
  String groupName;
  Bool isBroadcastMessage;
  String targetVendor;
  String targetDeviceID;
  String targetInstanceID;
  String schemaClass;
  String schemaType;
  xPL_NameValueListPtr messageBody;
} xPL_Message, *xPL_MessagePtr;

typedef struct _xPL_Service xPL_Service, *xPL_ServicePtr;

/* Event loop callbacks. */
typedef void (*xPL_IOHandler)(int theFD, int revents, int userValue);
typedef void (*xPL_TimeoutHandler)(int elapsedSeconds, xPL_ObjectPtr userValue);

/* Listener callbacks. */
typedef void (*xPL_rawListener)(String theData, int dataLen, xPL_ObjectPtr userValue);
typedef void (*xPL_messageListener)(xPL_MessagePtr theMessage, xPL_ObjectPtr userValue);
typedef void (*xPL_ServiceListener)(xPL_ServicePtr theService, xPL_MessagePtr theMessage,
                                    xPL_ObjectPtr userValue);
typedef void (*xPL_ServiceConfigChangedListener)(xPL_ServicePtr theService,
                                                 xPL_ObjectPtr userValue);

/* A message filter of a service; a NULL text matches anything. */
typedef struct {
  xPL_MessageType matchOnMessageType;
  String matchOnVendor;
  String matchOnDeviceID;
  String matchOnInstanceID;
  String matchOnSchemaClass;
  String matchOnSchemaType;
} xPL_ServiceFilter, *xPL_ServiceFilterPtr;

/* A per-service message listener; NULL class or type matches anything. */
typedef struct {
  xPL_MessageType matchMessageType;
  String matchSchemaClass;
  String matchSchemaType;
  xPL_ObjectPtr userValue;
  xPL_ServiceListener serviceListener;
} xPL_ServiceListenerDef, *xPL_ServiceListenerDefPtr;

/* A per-service configuration-changed listener. */
typedef struct {
  xPL_ServiceConfigChangedListener changeListener;
  xPL_ObjectPtr userValue;
} xPL_ServiceChangedListenerDef, *xPL_ServiceChangedListenerDefPtr;

/* A configurable item of a configurable service. */
typedef struct {
  String itemName;
  xPL_ConfigurableType itemType;
  int maxValueCount;
  int valueCount;
  int valueAllocCount;
  String* valueList;
} xPL_ServiceConfigurable, *xPL_ServiceConfigurablePtr;

/* An xPL service: one vendor-device.instance endpoint of this process. */
struct _xPL_Service {
  Bool serviceEnabled;
  String serviceVendor;
  String serviceDeviceID;
  String serviceInstanceID;
  String serviceVersion;

  int groupCount;
  int groupAllocCount;
  String* groupList;

  Bool ignoreBroadcasts;

  int heartbeatInterval;  /* seconds */
  time_t lastHeartbeatAt; /* 0 = never */
  xPL_MessagePtr heartbeatMessage;

  Bool configurableService;
  Bool serviceConfigured;
  String configFileName;

  int configChangedCount;
  int configChangedAllocCount;
  xPL_ServiceChangedListenerDefPtr changedListenerList;

  int configCount;
  int configAllocCount;
  xPL_ServiceConfigurablePtr configList;

  int filterCount;
  int filterAllocCount;
  xPL_ServiceFilterPtr messageFilterList;

  Bool reportOwnMessages;

  int listenerCount;
  int listenerAllocCount;
  xPL_ServiceListenerDefPtr serviceListenerList;
};

/* ------------------------------------------------------------------------ */
/* Diagnostics and utilities (xPL-utils)                                     */
/* ------------------------------------------------------------------------ */

/* The debugging switch; read it through xPL_isDebugging(). */
extern Bool xPL_DebugMode;

/* Writes one time-stamped "xPL_DEBUG: " line to stderr while debugging is
 * on. The macro below makes a disabled call cost only the switch test (its
 * arguments are not even evaluated); (xPL_Debug)(...) calls the function. */
void xPL_Debug(const char* theFormat, ...) __attribute__((format(printf, 1, 2)));
#define xPL_Debug(...) ((void)(xPL_DebugMode && ((xPL_Debug)(__VA_ARGS__), 1)))

/* Writes one time-stamped "ERROR: " line to stderr, always. */
void xPL_Error(const char* theFormat, ...) __attribute__((format(printf, 1, 2)));

Bool xPL_isDebugging(void);
void xPL_setDebugging(Bool isDebugging);

/* Upper-cases ASCII a-z in place. */
void xPL_Upcase(String target);

/* Length-first, ASCII case-insensitive comparison: -1, 0 or 1. A shorter
 * string sorts first whatever its letters. */
int xPL_strcmpIgnoreCase(const char* textA, const char* textB);
/* The same with each length first capped at maxChars (<= 0: always equal). */
int xPL_strncmpIgnoreCase(const char* textA, const char* textB, int maxChars);

/* Two upper-case hex digits of a byte, in a shared buffer that the next
 * xPL_intToHex or xPL_intToStr overwrites. */
String xPL_intToHex(int theValue);
/* Reads exactly two hex digits (0-9, A-F); FALSE leaves *theValue alone. */
Bool xPL_hexToInt(const char* theHexValue, int* theValue);
/* Whole decimal integer (leading blanks and sign allowed; "" is 0). */
Bool xPL_strToInt(const char* theValue, int* theResult);
/* "%d" into the shared buffer of xPL_intToHex. */
String xPL_intToStr(int theValue);

/* Takes "-interface NAME" and "-xpldebug" off the command line, compacting
 * argv in place and updating *argc. Always TRUE. */
Bool xPL_parseCommonArgs(int* argc, char** argv, Bool silentErrors);
/* The connection type for xPL_initialize: always xcViaHub. */
xPL_ConnectType xPL_getParsedConnectionType(void);

/* ------------------------------------------------------------------------ */
/* Name-value lists (xPL-utils)                                              */
/* ------------------------------------------------------------------------ */

xPL_NameValueListPtr xPL_newNamedValueList(void);
void xPL_freeNamedValueList(xPL_NameValueListPtr theList);
/* Appends a pair named theName with no value and returns it. */
xPL_NameValuePairPtr xPL_newNamedValuePair(xPL_NameValueListPtr theList, const char* theName);
/* Appends a pair (never replaces); a NULL value makes a pair without value. */
void xPL_addNamedValue(xPL_NameValueListPtr theList, const char* theName, const char* theValue);
/* Replaces the value of the first pair of that name, or appends one. */
void xPL_setNamedValue(xPL_NameValueListPtr theList, const char* theName, const char* theValue);
/* name, value, name, value, ..., NULL */
void xPL_setNamedValues(xPL_NameValueListPtr theList, ...);
int xPL_getNamedValueIndex(xPL_NameValueListPtr theList, const char* theName);
xPL_NameValuePairPtr xPL_getNamedValuePair(xPL_NameValueListPtr theList, const char* theName);
/* NULL when missing, without value, or binary. */
String xPL_getNamedValue(xPL_NameValueListPtr theList, const char* theName);
Bool xPL_doesNamedValueExist(xPL_NameValueListPtr theList, const char* theName);
int xPL_getNamedValueCount(xPL_NameValueListPtr theList);
xPL_NameValuePairPtr xPL_getNamedValuePairAt(xPL_NameValueListPtr theList, int listIndex);
void xPL_clearNamedValueAt(xPL_NameValueListPtr theList, int nameIndex);
/* Removes every pair of that name. */
void xPL_clearNamedValue(xPL_NameValueListPtr theList, const char* theName);
void xPL_clearAllNamedValues(xPL_NameValueListPtr theList);
void xPL_freeNamedValuePair(xPL_NameValuePairPtr thePair);

/* ------------------------------------------------------------------------ */
/* Record pools and string store (xPL-store)                                 */
/* ------------------------------------------------------------------------ */

xPL_NameValuePairPtr xPL_AllocNVPair(void);
xPL_NameValueListPtr xPL_AllocNVList(void);
xPL_MessagePtr xPL_AllocMessage(void);
xPL_ServicePtr xPL_AllocService(void);
void xPL_FreeNVPair(xPL_NameValuePairPtr thePair);
void xPL_FreeNVList(xPL_NameValueListPtr theList);
void xPL_FreeMessage(xPL_MessagePtr theMessage);
void xPL_FreeService(xPL_ServicePtr theService);

/* A block for theLength characters and a NUL, first character NUL; NULL for
 * a negative length. Strings of 256 or more characters are not pooled. */
String xPL_StrAlloc(int theLength);
String xPL_StrDup(const char* theOrigString);
String xPL_StrNDup(const char* theOrigString, int maxChars);
/* Only for strings of this store; NULL is ignored. */
void xPL_FreeStr(String theString);

/* ------------------------------------------------------------------------ */
/* Event loop and timers (xPL-io)                                            */
/* ------------------------------------------------------------------------ */

/* Registers a descriptor; FALSE when no watch flag is set. */
Bool xPL_addIODevice(xPL_IOHandler theIOHandler, int userValue, int theFD, Bool watchRead,
                     Bool watchWrite, Bool watchError);
/* Removes the first entry for theFD (does not close it). */
Bool xPL_removeIODevice(int theFD);
/* Appends a timer of whole seconds whose clock starts now. */
void xPL_addTimeoutHandler(xPL_TimeoutHandler timeoutHandler, int timeoutInSeconds,
                           xPL_ObjectPtr userValue);
/* Removes the first timer with that handler. */
Bool xPL_removeTimeoutHandler(xPL_TimeoutHandler timeoutHandler);
/* Runs the loop: -1 until the network is shut down, 0 one pass, otherwise
 * until that many milliseconds passed without events. FALSE on return. */
Bool xPL_processMessages(int theTimeout);

/* Opt-in, off by default: with TRUE the loop runs its periodic work (the
 * heartbeat check and the timer pass) in every second of its clock,
 * whatever arrives on the descriptors, instead of only after a second in
 * which nothing arrived. A quiet second still runs it as before; a second
 * without one gets it in its last 10 milliseconds. Still at most one run a
 * second; the heartbeat check keeps its own interval. The loop's waits are
 * cut short for this, but a bounded call still counts only quiet time
 * towards its limit. A steady stream of datagrams then no longer holds
 * back timers and heartbeats. */
void xPL_setTimersEverySecond(Bool everySecond);
Bool xPL_isTimersEverySecond(void);

/* ------------------------------------------------------------------------ */
/* Network attachment (xPL-io)                                               */
/* ------------------------------------------------------------------------ */

/* Attaches to the network in that mode; FALSE when already attached or a
 * step fails. The first attachment of a process also seeds random() from
 * the time and the process id (the discovery answers' delays). */
Bool xPL_initialize(xPL_ConnectType theConnectType);
/* Detaches (goodbye heartbeats first); FALSE when not attached. */
Bool xPL_shutdown(void);
/* Broadcasts one datagram of exactly dataLen bytes to port 3865. */
Bool xPL_sendRawMessage(const char* theData, int dataLen);
int xPL_getFD(void);
xPL_ConnectType xPL_getConnectType(void);
int xPL_getPort(void);
/* Dotted addresses in one static buffer shared by both getters. */
String xPL_getListenerIPAddr(void);
String xPL_getBroadcastIPAddr(void);
String xPL_getBroadcastInterface(void);
/* Only while not attached. */
void xPL_setBroadcastInterface(const char* newInterfaceName);
/* A new 16-character instance id in the string store; free with xPL_FreeStr. */
String xPL_getFairlyUniqueIdent(void);

/* ------------------------------------------------------------------------ */
/* Message object (xPL-message)                                              */
/* ------------------------------------------------------------------------ */

xPL_MessagePtr xPL_createTargetedMessage(xPL_ServicePtr theService, xPL_MessageType messageType,
                                         const char* theVendor, const char* theDevice,
                                         const char* theInstance);
xPL_MessagePtr xPL_createGroupTargetedMessage(xPL_ServicePtr theService,
                                              xPL_MessageType messageType, const char* theGroup);
xPL_MessagePtr xPL_createBroadcastMessage(xPL_ServicePtr theService, xPL_MessageType messageType);
void xPL_releaseMessage(xPL_MessagePtr theMessage);

void xPL_setMessageType(xPL_MessagePtr theMessage, xPL_MessageType messageType);
xPL_MessageType xPL_getMessageType(xPL_MessagePtr theMessage);
int xPL_getHopCount(xPL_MessagePtr theMessage);
Bool xPL_isReceivedMessage(xPL_MessagePtr theMessage);

void xPL_setBroadcastMessage(xPL_MessagePtr theMessage, Bool isBroadcast);
Bool xPL_isBroadcastMessage(xPL_MessagePtr theMessage);
void xPL_setTargetGroup(xPL_MessagePtr theMessage, const char* theGroup);
String xPL_getTargetGroup(xPL_MessagePtr theMessage);
Bool xPL_isGroupMessage(xPL_MessagePtr theMessage);
void xPL_setTargetVendor(xPL_MessagePtr theMessage, const char* theVendor);
String xPL_getTargetVendor(xPL_MessagePtr theMessage);
void xPL_setTargetDeviceID(xPL_MessagePtr theMessage, const char* theDeviceID);
String xPL_getTargetDeviceID(xPL_MessagePtr theMessage);
void xPL_setTargetInstanceID(xPL_MessagePtr theMessage, const char* theInstanceID);
String xPL_getTargetInstanceID(xPL_MessagePtr theMessage);
void xPL_setTarget(xPL_MessagePtr theMessage, const char* theVendor, const char* theDeviceID,
                   const char* theInstanceID);

void xPL_setSourceVendor(xPL_MessagePtr theMessage, const char* theVendor);
String xPL_getSourceVendor(xPL_MessagePtr theMessage);
void xPL_setSourceDeviceID(xPL_MessagePtr theMessage, const char* theDeviceID);
String xPL_getSourceDeviceID(xPL_MessagePtr theMessage);
void xPL_setSourceInstanceID(xPL_MessagePtr theMessage, const char* theInstanceID);
String xPL_getSourceInstanceID(xPL_MessagePtr theMessage);
void xPL_setSource(xPL_MessagePtr theMessage, const char* theVendor, const char* theDeviceID,
                   const char* theInstanceID);

void xPL_setSchemaClass(xPL_MessagePtr theMessage, const char* theSchemaClass);
String xPL_getSchemaClass(xPL_MessagePtr theMessage);
void xPL_setSchemaType(xPL_MessagePtr theMessage, const char* theSchemaType);
String xPL_getSchemaType(xPL_MessagePtr theMessage);
void xPL_setSchema(xPL_MessagePtr theMessage, const char* theSchemaClass,
                   const char* theSchemaType);

xPL_NameValueListPtr xPL_getMessageBody(xPL_MessagePtr theMessage);
void xPL_clearMessageNamedValues(xPL_MessagePtr theMessage);
Bool xPL_doesMessageNamedValueExist(xPL_MessagePtr theMessage, const char* theName);
String xPL_getMessageNamedValue(xPL_MessagePtr theMessage, const char* theName);
void xPL_addMessageNamedValue(xPL_MessagePtr theMessage, const char* theName, const char* theValue);
void xPL_setMessageNamedValue(xPL_MessagePtr theMessage, const char* theName, const char* theValue);
/* name, value, name, value, ..., NULL */
void xPL_setMessageNamedValues(xPL_MessagePtr theMessage, ...);

/* TRUE once this process's own heartbeat came back (a hub relays). */
Bool xPL_isHubConfirmed(void);

/* ------------------------------------------------------------------------ */
/* Wire format (xPL-message)                                                 */
/* ------------------------------------------------------------------------ */

/* The wire text in a shared buffer, or NULL (unknown type, missing parts,
 * 1500 bytes or more). */
String xPL_formatMessage(xPL_MessagePtr theMessage);
Bool xPL_sendMessage(xPL_MessagePtr theMessage);
/* Event-loop handler of the listening socket: drains it. */
void xPL_receiveMessage(int theFD, int thePollInfo, int userValue);
/* Where the datagram being handled came from: while the raw and message
 * listeners of a received datagram run, copies its IPv4 sender (address and
 * port, network byte order) into *theSender and returns TRUE; FALSE at any
 * other time. Lets a listener tell datagrams of this host from others. */
struct sockaddr_in;
Bool xPL_getDatagramSender(struct sockaddr_in* theSender);

/* ------------------------------------------------------------------------ */
/* Services and heartbeats (xPL-service)                                     */
/* ------------------------------------------------------------------------ */

/* A NULL instance id asks for a generated one. */
xPL_ServicePtr xPL_createService(const char* theVendor, const char* theDeviceID,
                                 const char* theInstanceID);
void xPL_releaseService(xPL_ServicePtr theService);
int xPL_getServiceCount(void);
xPL_ServicePtr xPL_getServiceAt(int serviceIndex);

void xPL_setServiceEnabled(xPL_ServicePtr theService, Bool isEnabled);
Bool xPL_isServiceEnabled(xPL_ServicePtr theService);
void xPL_setServiceVendor(xPL_ServicePtr theService, const char* newVendor);
String xPL_getServiceVendor(xPL_ServicePtr theService);
void xPL_setServiceDeviceID(xPL_ServicePtr theService, const char* newDeviceID);
String xPL_getServiceDeviceID(xPL_ServicePtr theService);
void xPL_setServiceInstanceID(xPL_ServicePtr theService, const char* newInstanceID);
String xPL_getServiceInstanceID(xPL_ServicePtr theService);
void xPL_setServiceVersion(xPL_ServicePtr theService, const char* theVersion);
String xPL_getServiceVersion(xPL_ServicePtr theService);
void xPL_setReportOwnMessages(xPL_ServicePtr theService, Bool reportOwnMessages);
Bool xPL_isReportOwnMessages(xPL_ServicePtr theService);
void xPL_setRespondingToBroadcasts(xPL_ServicePtr theService, Bool respondToBroadcasts);
Bool xPL_isRespondingToBroadcasts(xPL_ServicePtr theService);
/* 0 to 172800 seconds; other values are ignored. */
void xPL_setHeartbeatInterval(xPL_ServicePtr theService, int newInterval);
int xPL_getHeartbeatInterval(xPL_ServicePtr theService);

Bool xPL_sendHeartbeat(xPL_ServicePtr theService);
Bool xPL_sendGoodbyeHeartbeat(xPL_ServicePtr theService);
/* Called from the event loop's periodic work. */
void xPL_sendTimelyHeartbeats(void);
/* Opt-in, off by default: with TRUE the answer to a discovery request
 * (hbeat.request) keeps its random delay of 500 to 2500 milliseconds but is
 * waited for in the event loop instead of in a sleep: the loop wakes for it
 * on time, however busy its descriptors, and serves everything else
 * meanwhile. A service has at most one answer pending; requests arriving
 * while it waits add none. */
void xPL_setDiscoveryAnswersInLoop(Bool inLoop);
Bool xPL_isDiscoveryAnswersInLoop(void);
/* Called by xPL_shutdown. */
void xPL_disableAllServices(void);

/* ------------------------------------------------------------------------ */
/* Routing and listeners (xPL-listeners, xPL-service)                        */
/* ------------------------------------------------------------------------ */

void xPL_addRawListener(xPL_rawListener theHandler, xPL_ObjectPtr userValue);
Bool xPL_removeRawListener(xPL_rawListener theHandler);
Bool xPL_dispatchRawEvent(String theData, int dataLen);

void xPL_addMessageListener(xPL_messageListener theHandler, xPL_ObjectPtr userValue);
Bool xPL_removeMessageListener(xPL_messageListener theHandler);
Bool xPL_dispatchMessageEvent(xPL_MessagePtr theMessage);

/* Empty or NULL class/type texts match any. */
void xPL_addServiceListener(xPL_ServicePtr theService, xPL_ServiceListener theListener,
                            xPL_MessageType messageType, const char* schemaClass,
                            const char* schemaType, xPL_ObjectPtr userValue);
Bool xPL_removeServiceListener(xPL_ServicePtr theService, xPL_ServiceListener theListener);
Bool xPL_dispatchServiceEvent(xPL_ServicePtr theService, xPL_MessagePtr theMessage);

void xPL_addServiceConfigChangedListener(xPL_ServicePtr theService,
                                         xPL_ServiceConfigChangedListener theListener,
                                         xPL_ObjectPtr userValue);
Bool xPL_removeServiceConfigChangedListener(xPL_ServicePtr theService,
                                            xPL_ServiceConfigChangedListener theListener);
Bool xPL_dispatchServiceConfigChangedEvent(xPL_ServicePtr theService);

Bool xPL_isServiceFiltered(xPL_ServicePtr theService);
void xPL_clearServiceFilters(xPL_ServicePtr theService);
Bool xPL_doesServiceHaveGroups(xPL_ServicePtr theService);
void xPL_clearServiceGroups(xPL_ServicePtr theService);

/* The message listener that routes received messages to the services. */
void xPL_handleServiceMessage(xPL_MessagePtr theMessage, xPL_ObjectPtr userData);
/* Stamps the service's identity on the message and sends it. */
Bool xPL_sendServiceMessage(xPL_ServicePtr theService, xPL_MessagePtr theMessage);

/* ------------------------------------------------------------------------ */
/* Configurable services (xPL-config)                                        */
/* ------------------------------------------------------------------------ */

xPL_ServicePtr xPL_createConfigurableService(const char* vendorName, const char* deviceID,
                                             const char* localConfigFile);
Bool xPL_isConfigurableService(xPL_ServicePtr theService);
Bool xPL_isServiceConfigured(xPL_ServicePtr theService);
xPL_ServiceConfigurablePtr xPL_findServiceConfigurable(xPL_ServicePtr theService,
                                                       const char* itemName);
Bool xPL_addServiceConfigurable(xPL_ServicePtr theService, const char* itemName,
                                xPL_ConfigurableType itemType, int maxValues);
Bool xPL_removeServiceConfigurable(xPL_ServicePtr theService, const char* itemName);
void xPL_removeAllServiceConfigurables(xPL_ServicePtr theService);
void xPL_releaseServiceConfigurables(xPL_ServicePtr theService);
void xPL_clearServiceConfigValues(xPL_ServicePtr theService, const char* itemName);
void xPL_clearAllServiceConfigValues(xPL_ServicePtr theService);
Bool xPL_addServiceConfigValue(xPL_ServicePtr theService, const char* itemName,
                               const char* itemValue);
void xPL_setServiceConfigValueAt(xPL_ServicePtr theService, const char* itemName, int valueIndex,
                                 const char* itemValue);
void xPL_setServiceConfigValue(xPL_ServicePtr theService, const char* itemName,
                               const char* itemValue);
int xPL_getServiceConfigValueCount(xPL_ServicePtr theService, const char* itemName);
String xPL_getServiceConfigValueAt(xPL_ServicePtr theService, const char* itemName, int valueIndex);
String xPL_getServiceConfigValue(xPL_ServicePtr theService, const char* itemName);

/* Configuration file */
void xPL_setServiceConfigFile(xPL_ServicePtr theService, const char* localConfigFile);
String xPL_getServiceConfigFile(xPL_ServicePtr theService);
/* Reads the file into an unconfigured, disabled service; first removes the
 * temporary files ".<name>.XXXXXX" that an interrupted save left beside it. */
Bool xPL_loadServiceConfig(xPL_ServicePtr theService);
/* Writes the file whole through a temporary file and a rename. Only a
 * regular file (or no file) is replaced; a symbolic link is followed only
 * when it and its directory belong to this process's user or root and
 * nobody else may write to that directory. FALSE when not saved. */
Bool xPL_saveServiceConfig(xPL_ServicePtr theService);
/* Why the last save of the service's configuration file failed: the
 * system's text for the error and its number, "Permission denied (13)", or
 * in words why the file was not one the save may replace (a device, a
 * symbolic link that may not be followed). NULL when the last save went
 * through or none was made. The text belongs to the library and lasts until
 * the next save or the service's release. */
String xPL_getServiceConfigSaveError(xPL_ServicePtr theService);

#ifdef __cplusplus
}
#endif

#endif /* XPL_H */
