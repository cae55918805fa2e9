/* xPL-internal.h -- module-internal entry points that other modules of the
 * library, the tests and the fuzzers reach. Not part of the public API. */
#ifndef XPL_INTERNAL_H
#define XPL_INTERNAL_H

#include <stddef.h>

#include "xPL.h"

/* xPL-utils: memory the library cannot do without. When the system refuses
 * it, an error line is written and the process ends with status 1; callers
 * never see a null block. checkedCalloc gives a zeroed block. */
void* checkedRealloc(void* theBlock, size_t theSize);
void* checkedCalloc(size_t theSize);

/* xPL-message: text of one datagram to a received message, or NULL. */
xPL_MessagePtr parseMessage(String theText);

/* xPL-config: filter text form both ways. formatFilter returns a new
 * string-store string. */
String formatFilter(xPL_ServiceFilterPtr theFilter);
Bool parseFilter(String theText, xPL_ServiceFilterPtr theFilter);

/* xPL-config: installs a list of configuration pairs on a service (values,
 * groups, filters, instance id, interval; item definitions only when
 * allowDefinitions is TRUE, as for the configuration file). A configuration
 * received over the network (FALSE) is also saved, restarts an enabled
 * service whose identity or interval changed and calls its
 * configuration-changed listeners. */
void installNewConfig(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues,
                      Bool allowDefinitions);
/* xPL-config: defines one item from its "name" or "name[max]" text. */
Bool parseConfigDefinition(xPL_ServicePtr theService, String parseValue, int configType);
/* xPL-config: test seam of the configuration file save. When set, it is
 * called with the name of the fully written and flushed temporary file just
 * before that file replaces the configuration file; a non-zero result is
 * taken as the error number of a failed step and abandons the save. */
typedef int (*ConfigSaveHook)(const char* tempFileName);
void setConfigSaveHook(ConfigSaveHook theHook);

#endif /* XPL_INTERNAL_H */
