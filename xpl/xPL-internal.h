/* xPL-internal.h -- module-internal entry points that other modules of the
 * library, the tests and the fuzzers reach. Not part of the public API. */
#ifndef XPL_INTERNAL_H
#define XPL_INTERNAL_H

#include "xPL.h"

/* xPL-message: text of one datagram to a received message, or NULL. */
xPL_MessagePtr parseMessage(String theText);

/* xPL-config: filter text form both ways. formatFilter returns a new
 * string-store string. */
String formatFilter(xPL_ServiceFilterPtr theFilter);
Bool parseFilter(String theText, xPL_ServiceFilterPtr theFilter);

/* xPL-service: TRUE when a message passes one filter of a service. */
Bool doesFilterMatch(xPL_ServiceFilterPtr theFilter, xPL_MessagePtr theMessage);

#endif /* XPL_INTERNAL_H */
