// xPL-store: placeholder until the module is written; every call does nothing.
#include "xPL.h"

xPL_NameValuePairPtr xPL_AllocNVPair(void) { return nullptr; }
xPL_NameValueListPtr xPL_AllocNVList(void) { return nullptr; }
xPL_MessagePtr xPL_AllocMessage(void) { return nullptr; }
xPL_ServicePtr xPL_AllocService(void) { return nullptr; }
void xPL_FreeNVPair(xPL_NameValuePairPtr ) { }
void xPL_FreeNVList(xPL_NameValueListPtr ) { }
void xPL_FreeMessage(xPL_MessagePtr ) { }
void xPL_FreeService(xPL_ServicePtr ) { }
String xPL_StrAlloc(int ) { return nullptr; }
String xPL_StrDup(const char* ) { return nullptr; }
String xPL_StrNDup(const char* , int ) { return nullptr; }
void xPL_FreeStr(String ) { }
