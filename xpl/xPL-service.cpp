// xPL-service: placeholder until the module is written; every call does nothing.
#include "xPL.h"

xPL_ServicePtr xPL_createService(const char* , const char* , const char* ) { return nullptr; }
void xPL_releaseService(xPL_ServicePtr ) { }
int xPL_getServiceCount(void) { return 0; }
xPL_ServicePtr xPL_getServiceAt(int ) { return nullptr; }
void xPL_setServiceEnabled(xPL_ServicePtr , Bool ) { }
Bool xPL_isServiceEnabled(xPL_ServicePtr ) { return FALSE; }
void xPL_setServiceVendor(xPL_ServicePtr , const char* ) { }
String xPL_getServiceVendor(xPL_ServicePtr ) { return nullptr; }
void xPL_setServiceDeviceID(xPL_ServicePtr , const char* ) { }
String xPL_getServiceDeviceID(xPL_ServicePtr ) { return nullptr; }
void xPL_setServiceInstanceID(xPL_ServicePtr , const char* ) { }
String xPL_getServiceInstanceID(xPL_ServicePtr ) { return nullptr; }
void xPL_setServiceVersion(xPL_ServicePtr , const char* ) { }
String xPL_getServiceVersion(xPL_ServicePtr ) { return nullptr; }
void xPL_setReportOwnMessages(xPL_ServicePtr , Bool ) { }
Bool xPL_isReportOwnMessages(xPL_ServicePtr ) { return FALSE; }
void xPL_setRespondingToBroadcasts(xPL_ServicePtr , Bool ) { }
Bool xPL_isRespondingToBroadcasts(xPL_ServicePtr ) { return FALSE; }
void xPL_setHeartbeatInterval(xPL_ServicePtr , int ) { }
int xPL_getHeartbeatInterval(xPL_ServicePtr ) { return 0; }
Bool xPL_sendHeartbeat(xPL_ServicePtr ) { return FALSE; }
Bool xPL_sendGoodbyeHeartbeat(xPL_ServicePtr ) { return FALSE; }
void xPL_sendTimelyHeartbeats(void) { }
void xPL_disableAllServices(void) { }
void xPL_handleServiceMessage(xPL_MessagePtr , xPL_ObjectPtr ) { }
Bool xPL_sendServiceMessage(xPL_ServicePtr , xPL_MessagePtr ) { return FALSE; }
