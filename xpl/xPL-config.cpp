// xPL-config: placeholder until the module is written; every call does nothing.
#include "xPL.h"

xPL_ServicePtr xPL_createConfigurableService(const char* , const char* , const char* ) { return nullptr; }
Bool xPL_isConfigurableService(xPL_ServicePtr ) { return FALSE; }
Bool xPL_isServiceConfigured(xPL_ServicePtr ) { return FALSE; }
xPL_ServiceConfigurablePtr xPL_findServiceConfigurable(xPL_ServicePtr , const char* ) { return nullptr; }
Bool xPL_addServiceConfigurable(xPL_ServicePtr , const char* , xPL_ConfigurableType , int ) { return FALSE; }
Bool xPL_removeServiceConfigurable(xPL_ServicePtr , const char* ) { return FALSE; }
void xPL_removeAllServiceConfigurables(xPL_ServicePtr ) { }
void xPL_releaseServiceConfigurables(xPL_ServicePtr ) { }
void xPL_clearServiceConfigValues(xPL_ServicePtr , const char* ) { }
void xPL_clearAllServiceConfigValues(xPL_ServicePtr ) { }
Bool xPL_addServiceConfigValue(xPL_ServicePtr , const char* , const char* ) { return FALSE; }
void xPL_setServiceConfigValueAt(xPL_ServicePtr , const char* , int , const char* ) { }
void xPL_setServiceConfigValue(xPL_ServicePtr , const char* , const char* ) { }
int xPL_getServiceConfigValueCount(xPL_ServicePtr , const char* ) { return 0; }
String xPL_getServiceConfigValueAt(xPL_ServicePtr , const char* , int ) { return nullptr; }
String xPL_getServiceConfigValue(xPL_ServicePtr , const char* ) { return nullptr; }
void xPL_setServiceConfigFile(xPL_ServicePtr , const char* ) { }
String xPL_getServiceConfigFile(xPL_ServicePtr ) { return nullptr; }
Bool xPL_loadServiceConfig(xPL_ServicePtr ) { return FALSE; }
Bool xPL_saveServiceConfig(xPL_ServicePtr ) { return FALSE; }
#include "xPL-internal.h"
String formatFilter(xPL_ServiceFilterPtr) { return nullptr; }
Bool parseFilter(String, xPL_ServiceFilterPtr) { return FALSE; }
