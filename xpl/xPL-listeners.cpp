// xPL-listeners: placeholder until the module is written; every call does nothing.
#include "xPL.h"

void xPL_addRawListener(xPL_rawListener , xPL_ObjectPtr ) { }
Bool xPL_removeRawListener(xPL_rawListener ) { return FALSE; }
Bool xPL_dispatchRawEvent(String , int ) { return FALSE; }
void xPL_addMessageListener(xPL_messageListener , xPL_ObjectPtr ) { }
Bool xPL_removeMessageListener(xPL_messageListener ) { return FALSE; }
Bool xPL_dispatchMessageEvent(xPL_MessagePtr ) { return FALSE; }
void xPL_addServiceListener(xPL_ServicePtr , xPL_ServiceListener , xPL_MessageType , const char* , const char* , xPL_ObjectPtr ) { }
Bool xPL_removeServiceListener(xPL_ServicePtr , xPL_ServiceListener ) { return FALSE; }
Bool xPL_dispatchServiceEvent(xPL_ServicePtr , xPL_MessagePtr ) { return FALSE; }
void xPL_addServiceConfigChangedListener(xPL_ServicePtr , xPL_ServiceConfigChangedListener , xPL_ObjectPtr ) { }
Bool xPL_removeServiceConfigChangedListener(xPL_ServicePtr , xPL_ServiceConfigChangedListener ) { return FALSE; }
Bool xPL_dispatchServiceConfigChangedEvent(xPL_ServicePtr ) { return FALSE; }
Bool xPL_isServiceFiltered(xPL_ServicePtr ) { return FALSE; }
void xPL_clearServiceFilters(xPL_ServicePtr ) { }
Bool xPL_doesServiceHaveGroups(xPL_ServicePtr ) { return FALSE; }
void xPL_clearServiceGroups(xPL_ServicePtr ) { }
