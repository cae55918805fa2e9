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

/* xPL-service: TRUE when a message passes one filter of a service. */
Bool doesFilterMatch(xPL_ServiceFilterPtr theFilter, xPL_MessagePtr theMessage);

#endif /* XPL_INTERNAL_H */
