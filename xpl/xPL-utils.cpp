// xPL-utils: placeholder until the module is written; every call does nothing.
#include "xPL.h"

void (xPL_Debug)(const char* , ...) { }
void xPL_Error(const char* , ...) { }
Bool xPL_isDebugging(void) { return FALSE; }
void xPL_setDebugging(Bool ) { }
void xPL_Upcase(String ) { }
int xPL_strcmpIgnoreCase(const char* , const char* ) { return 0; }
int xPL_strncmpIgnoreCase(const char* , const char* , int ) { return 0; }
String xPL_intToHex(int ) { return nullptr; }
Bool xPL_hexToInt(const char* , int* ) { return FALSE; }
Bool xPL_strToInt(const char* , int* ) { return FALSE; }
String xPL_intToStr(int ) { return nullptr; }
Bool xPL_parseCommonArgs(int* , char** , Bool ) { return FALSE; }
xPL_ConnectType xPL_getParsedConnectionType(void) { return xcViaHub; }
xPL_NameValueListPtr xPL_newNamedValueList(void) { return nullptr; }
void xPL_freeNamedValueList(xPL_NameValueListPtr ) { }
xPL_NameValuePairPtr xPL_newNamedValuePair(xPL_NameValueListPtr , const char* ) { return nullptr; }
void xPL_addNamedValue(xPL_NameValueListPtr , const char* , const char* ) { }
void xPL_setNamedValue(xPL_NameValueListPtr , const char* , const char* ) { }
void xPL_setNamedValues(xPL_NameValueListPtr , ...) { }
int xPL_getNamedValueIndex(xPL_NameValueListPtr , const char* ) { return 0; }
xPL_NameValuePairPtr xPL_getNamedValuePair(xPL_NameValueListPtr , const char* ) { return nullptr; }
String xPL_getNamedValue(xPL_NameValueListPtr , const char* ) { return nullptr; }
Bool xPL_doesNamedValueExist(xPL_NameValueListPtr , const char* ) { return FALSE; }
int xPL_getNamedValueCount(xPL_NameValueListPtr ) { return 0; }
xPL_NameValuePairPtr xPL_getNamedValuePairAt(xPL_NameValueListPtr , int ) { return nullptr; }
void xPL_clearNamedValueAt(xPL_NameValueListPtr , int ) { }
void xPL_clearNamedValue(xPL_NameValueListPtr , const char* ) { }
void xPL_clearAllNamedValues(xPL_NameValueListPtr ) { }
void xPL_freeNamedValuePair(xPL_NameValuePairPtr ) { }
Bool xPL_DebugMode = FALSE;
