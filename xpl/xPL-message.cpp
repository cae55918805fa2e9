// xPL-message: placeholder until the module is written; every call does nothing.
#include "xPL.h"

xPL_MessagePtr xPL_createTargetedMessage(xPL_ServicePtr , xPL_MessageType , const char* , const char* , const char* ) { return nullptr; }
xPL_MessagePtr xPL_createGroupTargetedMessage(xPL_ServicePtr , xPL_MessageType , const char* ) { return nullptr; }
xPL_MessagePtr xPL_createBroadcastMessage(xPL_ServicePtr , xPL_MessageType ) { return nullptr; }
void xPL_releaseMessage(xPL_MessagePtr ) { }
void xPL_setMessageType(xPL_MessagePtr , xPL_MessageType ) { }
xPL_MessageType xPL_getMessageType(xPL_MessagePtr ) { return xPL_MESSAGE_ANY; }
int xPL_getHopCount(xPL_MessagePtr ) { return 0; }
Bool xPL_isReceivedMessage(xPL_MessagePtr ) { return FALSE; }
void xPL_setBroadcastMessage(xPL_MessagePtr , Bool ) { }
Bool xPL_isBroadcastMessage(xPL_MessagePtr ) { return FALSE; }
void xPL_setTargetGroup(xPL_MessagePtr , const char* ) { }
String xPL_getTargetGroup(xPL_MessagePtr ) { return nullptr; }
Bool xPL_isGroupMessage(xPL_MessagePtr ) { return FALSE; }
void xPL_setTargetVendor(xPL_MessagePtr , const char* ) { }
String xPL_getTargetVendor(xPL_MessagePtr ) { return nullptr; }
void xPL_setTargetDeviceID(xPL_MessagePtr , const char* ) { }
String xPL_getTargetDeviceID(xPL_MessagePtr ) { return nullptr; }
void xPL_setTargetInstanceID(xPL_MessagePtr , const char* ) { }
String xPL_getTargetInstanceID(xPL_MessagePtr ) { return nullptr; }
void xPL_setTarget(xPL_MessagePtr , const char* , const char* , const char* ) { }
void xPL_setSourceVendor(xPL_MessagePtr , const char* ) { }
String xPL_getSourceVendor(xPL_MessagePtr ) { return nullptr; }
void xPL_setSourceDeviceID(xPL_MessagePtr , const char* ) { }
String xPL_getSourceDeviceID(xPL_MessagePtr ) { return nullptr; }
void xPL_setSourceInstanceID(xPL_MessagePtr , const char* ) { }
String xPL_getSourceInstanceID(xPL_MessagePtr ) { return nullptr; }
void xPL_setSource(xPL_MessagePtr , const char* , const char* , const char* ) { }
void xPL_setSchemaClass(xPL_MessagePtr , const char* ) { }
String xPL_getSchemaClass(xPL_MessagePtr ) { return nullptr; }
void xPL_setSchemaType(xPL_MessagePtr , const char* ) { }
String xPL_getSchemaType(xPL_MessagePtr ) { return nullptr; }
void xPL_setSchema(xPL_MessagePtr , const char* , const char* ) { }
xPL_NameValueListPtr xPL_getMessageBody(xPL_MessagePtr ) { return nullptr; }
void xPL_clearMessageNamedValues(xPL_MessagePtr ) { }
Bool xPL_doesMessageNamedValueExist(xPL_MessagePtr , const char* ) { return FALSE; }
String xPL_getMessageNamedValue(xPL_MessagePtr , const char* ) { return nullptr; }
void xPL_addMessageNamedValue(xPL_MessagePtr , const char* , const char* ) { }
void xPL_setMessageNamedValue(xPL_MessagePtr , const char* , const char* ) { }
void xPL_setMessageNamedValues(xPL_MessagePtr , ...) { }
Bool xPL_isHubConfirmed(void) { return FALSE; }
String xPL_formatMessage(xPL_MessagePtr ) { return nullptr; }
Bool xPL_sendMessage(xPL_MessagePtr ) { return FALSE; }
void xPL_receiveMessage(int , int , int ) { }
#include "xPL-internal.h"
xPL_MessagePtr parseMessage(String) { return nullptr; }
