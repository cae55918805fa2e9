// health: the gateway's own figures, which the design does not report.
//
// Counts of what went over the link and over xPL since the start, per zone
// the replies and re-initialisations, answered to an hvac.request "health"
// and, with "-d", written to standard error every 10 minutes. A silent
// zone, a serial server that keeps dying and a bus full of garbled lines
// each show up in their own figure; so does where the link stands (closed,
// connecting, loading, ready), how often it was tried and for how long it
// has stood so.
#include <cstdio>

#include "gateway.h"

gatewayhealth_t health;
zonehealth_t zonehealth[ZONE_COUNT];

namespace {

// A state that has held since the start counts from the start.
unsigned long linkStateSeconds() {
  const long since = linkStateSince() > health.started ? linkStateSince() : health.started;
  return static_cast<unsigned long>(gw_now() - since);
}

void addCount(xPL_MessagePtr answer, const char* name, unsigned long value) {
  char text[24];
  snprintf(text, sizeof text, "%lu", value);
  xPL_addMessageNamedValue(answer, name, text);
}

void gatewayFigures(xPL_MessagePtr answer) {
  addCount(answer, "uptime", static_cast<unsigned long>(gw_now() - health.started));
  addCount(answer, "queue-length", static_cast<unsigned long>(writeqLength()));
  addCount(answer, "lines-queued", health.linesQueued);
  addCount(answer, "lines-written", health.linesWritten);
  addCount(answer, "write-failures", health.writeFailures);
  addCount(answer, "replies-decoded", health.repliesDecoded);
  addCount(answer, "replies-not-understood", health.repliesNotUnderstood);
  addCount(answer, "link-openings", health.linkOpenings);
  addCount(answer, "read-failures", health.readFailures);
  addCount(answer, "reopenings", health.reopenings);
  addCount(answer, "reinits", health.reinits);
  addCount(answer, "zones-offline", health.zonesOffline);
  addCount(answer, "commands-handled", health.commandsHandled);
  addCount(answer, "commands-rejected", health.commandsRejected);
  addCount(answer, "queries-handled", health.queriesHandled);
  addCount(answer, "queries-rejected", health.queriesRejected);
  addCount(answer, "confirms-failed", health.confirmsFailed);
  xPL_addMessageNamedValue(answer, "link-state", linkStateName(linkState()));
  addCount(answer, "open-attempts", health.openAttempts);
  addCount(answer, "link-state-seconds", linkStateSeconds());
  addCount(answer, "commands-refused", health.commandsRefused);
  addCount(answer, "texts-refused", health.textsRefused);
}

void zoneFigures(xPL_MessagePtr answer, const char* zoneText, int slot) {
  const devtype& zone = devices[slot];
  xPL_addMessageNamedValue(answer, "zone", zoneText);
  if (zone.lastheard == 0) {
    xPL_addMessageNamedValue(answer, "last-reply", "never");
  } else {
    addCount(answer, "last-reply", static_cast<unsigned long>(gw_now() - zone.lastheard));
  }
  addCount(answer, "replies", zonehealth[slot].replies);
  addCount(answer, "reinits", zonehealth[slot].reinits);
  xPL_addMessageNamedValue(answer, "online", zone.online ? "yes" : "no");
}

}  // namespace

Bool healthAnswer(xPL_MessagePtr request, xPL_MessagePtr answer) {
  const char* zoneText = xPL_getMessageNamedValue(request, "zone");
  if (zoneText == nullptr) {
    gatewayFigures(answer);
    return TRUE;
  }
  int zone = 0;
  if (!xPL_strToInt(zoneText, &zone) || zone < 1 || zone > ZONE_COUNT) return FALSE;
  zoneFigures(answer, zoneText, zone - 1);
  return TRUE;
}

void healthHandler(int, xPL_ObjectPtr) {
  int online = 0;
  for (const devtype& zone : devices) online += zone.online ? 1 : 0;
  fprintf(stderr,
          "health: uptime=%ld zones=%d online=%d queue=%d queued=%lu written=%lu "
          "write-failures=%lu decoded=%lu not-understood=%lu openings=%lu read-failures=%lu "
          "reopenings=%lu reinits=%lu offline=%lu commands=%lu/%lu queries=%lu/%lu "
          "confirms-failed=%lu link=%s open-attempts=%lu link-seconds=%lu refused=%lu/%lu\n",
          gw_now() - health.started, zone_cnt(), online, writeqLength(), health.linesQueued,
          health.linesWritten, health.writeFailures, health.repliesDecoded,
          health.repliesNotUnderstood, health.linkOpenings, health.readFailures, health.reopenings,
          health.reinits, health.zonesOffline, health.commandsHandled, health.commandsRejected,
          health.queriesHandled, health.queriesRejected, health.confirmsFailed,
          linkStateName(linkState()), health.openAttempts, linkStateSeconds(),
          health.commandsRefused, health.textsRefused);
}
