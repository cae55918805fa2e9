// xPL-io: placeholder until the module is written; every call does nothing.
#include "xPL.h"

Bool xPL_addIODevice(xPL_IOHandler , int , int , Bool , Bool , Bool ) { return FALSE; }
Bool xPL_removeIODevice(int ) { return FALSE; }
void xPL_addTimeoutHandler(xPL_TimeoutHandler , int , xPL_ObjectPtr ) { }
Bool xPL_removeTimeoutHandler(xPL_TimeoutHandler ) { return FALSE; }
Bool xPL_processMessages(int ) { return FALSE; }
Bool xPL_initialize(xPL_ConnectType ) { return FALSE; }
Bool xPL_shutdown(void) { return FALSE; }
Bool xPL_sendRawMessage(const char* , int ) { return FALSE; }
int xPL_getFD(void) { return 0; }
xPL_ConnectType xPL_getConnectType(void) { return xcViaHub; }
int xPL_getPort(void) { return 0; }
String xPL_getListenerIPAddr(void) { return nullptr; }
String xPL_getBroadcastIPAddr(void) { return nullptr; }
String xPL_getBroadcastInterface(void) { return nullptr; }
void xPL_setBroadcastInterface(const char* ) { }
String xPL_getFairlyUniqueIdent(void) { return nullptr; }
