// confirm: commands whose sender asked to know whether they took.
//
// An hvac.basic mode, fan or set-point command with "confirm=yes" is
// watched from the moment its line is written: once a reply of the zone
// shows the commanded value it is confirmed. If 10 seconds pass without, the
// same line is queued once more; if that does not take either, the command
// has failed. The sender then gets an xpl-stat hvac.confirm with the
// command's items and "result" confirmed, failed or replaced (a later
// command for the same zone and item took its place). A command the gateway
// refuses is answered at once with "result" rejected, when it asked.
// Commands without "confirm=yes" are queued as they always were and never
// answered. What a watch keeps of its command stays in room of its own,
// reused by the next command watched in its place.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "gateway.h"

namespace {

constexpr long kConfirmSeconds = 10;
constexpr int kLineSize = 80;

struct Watch {
  bool active = false;
  int tag = 0;  // on this command's lines in the write queue, and no other's
  int expected = 0;
  int attempts = 0;
  long deadline = 0;  // 0 while the line waits in the queue
  char line[kLineSize] = "";
  int length = 0;
  // The sender's vendor, device and instance, then the name and value of
  // each of the command's items in order, each text ended by a NUL.
  std::string texts;
  int itemCount = 0;
};

Watch watches[ZONE_COUNT][WATCH_KINDS];
int activeCount = 0;
int lastTag = 0;

// Each watched command tags its lines with a number of its own: the line of
// a command it replaced may still wait in the queue, and writing that line
// says nothing about this one.
int newTag() {
  lastTag = lastTag == INT_MAX ? 1 : lastTag + 1;
  return lastTag;
}

void keepText(Watch& watch, const char* text) {
  watch.texts.append(text != nullptr ? text : "").push_back('\0');
}

// The kept text at *next; moves *next past it.
const char* takeText(const char** next) {
  const char* text = *next;
  *next += strlen(text) + 1;
  return text;
}

void answer(const Watch& watch, const char* result) {
  const char* next = watch.texts.data();
  const char* vendor = takeText(&next);
  const char* device = takeText(&next);
  const char* instance = takeText(&next);
  xPL_MessagePtr message =
      xPL_createTargetedMessage(aaService, xPL_MESSAGE_STATUS, vendor, device, instance);
  xPL_setSchema(message, "hvac", "confirm");
  for (int i = 0; i < watch.itemCount; i++) {
    const char* name = takeText(&next);
    xPL_addMessageNamedValue(message, name, takeText(&next));
  }
  xPL_addMessageNamedValue(message, "result", result);
  xPL_sendServiceMessage(aaService, message);
  xPL_releaseMessage(message);
}

// Back to an idle watch; the room of its texts stays.
void forget(Watch& watch) {
  std::string texts = std::move(watch.texts);
  texts.clear();
  watch = Watch();
  watch.texts = std::move(texts);
}

void finish(Watch& watch, const char* result) {
  answer(watch, result);
  forget(watch);
  activeCount--;
  if (activeCount == 0) xPL_removeTimeoutHandler(confirmHandler);
}

void fail(Watch& watch, int slot) {
  health.confirmsFailed++;
  if (debug)
    fprintf(stderr, "confirm: failed, zone %d: %.*s\n", slot + 1, watch.length - 1, watch.line);
  finish(watch, "failed");
}

void send(Watch& watch) {
  watch.attempts++;
  watch.deadline = 0;
  aawriteTagged(watch.line, watch.length, watch.tag);
}

bool asked(xPL_MessagePtr command) {
  const char* confirm = xPL_getMessageNamedValue(command, "confirm");
  return confirm != nullptr && xPL_strcmpIgnoreCase(confirm, "yes") == 0;
}

void remember(Watch& watch, xPL_MessagePtr command) {
  keepText(watch, xPL_getSourceVendor(command));
  keepText(watch, xPL_getSourceDeviceID(command));
  keepText(watch, xPL_getSourceInstanceID(command));
  xPL_NameValueListPtr body = xPL_getMessageBody(command);
  for (int i = 0; i < xPL_getNamedValueCount(body); i++) {
    xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, i);
    if (pair->isBinary || xPL_strcmpIgnoreCase(pair->itemName, "confirm") == 0) continue;
    keepText(watch, pair->itemName);
    keepText(watch, pair->itemValue != nullptr ? pair->itemValue : "");
    watch.itemCount++;
  }
}

// The watch whose lines carry the tag, if it is still watched.
bool watchOf(int tag, int* slot, int* kind) {
  for (int s = 0; tag > 0 && s < ZONE_COUNT; s++) {
    for (int k = 0; k < WATCH_KINDS; k++) {
      if (!watches[s][k].active || watches[s][k].tag != tag) continue;
      *slot = s;
      *kind = k;
      return true;
    }
  }
  return false;
}

// Holds a refused command's texts while its answer is made; its room is
// kept for the next one.
Watch refused;

}  // namespace

int watchedValue(const devtype* zone, int kind) {
  switch (kind) {
    case WATCH_MODE:
      return zone->mode;
    case WATCH_FAN:
      return zone->fan;
    case WATCH_HEAT:
      return zone->heatsp;
    case WATCH_COOL:
      return zone->coolsp;
    case WATCH_HUMID:
      return zone->humsp;
    default:
      return zone->dehumsp;
  }
}

void confirmRejected(xPL_MessagePtr command) {
  if (command == nullptr || !asked(command) || xPL_getSourceVendor(command) == nullptr) return;
  remember(refused, command);
  answer(refused, "rejected");
  forget(refused);
}

void queueCommand(xPL_MessagePtr command, int slot, watch_t kind, int expected, const char* line,
                  int len) {
  Watch& watch = watches[slot][kind];
  if (watch.active) finish(watch, "replaced");
  if (!asked(command) || len >= kLineSize || xPL_getSourceVendor(command) == nullptr) {
    aawrite(line, len);
    return;
  }
  watch.active = true;
  watch.tag = newTag();
  watch.expected = expected;
  memcpy(watch.line, line, static_cast<size_t>(len));
  watch.line[len] = '\0';
  watch.length = len;
  remember(watch, command);
  if (activeCount++ == 0) xPL_addTimeoutHandler(confirmHandler, 1, nullptr);
  send(watch);
}

void confirmLineWritten(int tag) {
  if (tag < 0) return mqttLineWritten(tag);
  int slot = 0, kind = 0;
  if (!watchOf(tag, &slot, &kind)) return;
  Watch& watch = watches[slot][kind];
  watch.deadline = gw_now() + kConfirmSeconds;
  if (watchedValue(&devices[slot], kind) == watch.expected) finish(watch, "confirmed");
}

void confirmLineDropped(int tag) {
  if (tag < 0) return mqttLineDropped(tag);
  int slot = 0, kind = 0;
  if (watchOf(tag, &slot, &kind)) fail(watches[slot][kind], slot);
}

void confirmCheckZone(int slot) {
  if (activeCount == 0 || slot < 0 || slot >= ZONE_COUNT) return;
  for (int kind = 0; kind < WATCH_KINDS; kind++) {
    Watch& watch = watches[slot][kind];
    if (watch.active && watch.deadline != 0 &&
        watchedValue(&devices[slot], kind) == watch.expected) {
      finish(watch, "confirmed");
    }
  }
}

void confirmHandler(int, xPL_ObjectPtr) {
  const long now = gw_now();
  for (int slot = 0; slot < ZONE_COUNT && activeCount > 0; slot++) {
    for (int kind = 0; kind < WATCH_KINDS; kind++) {
      Watch& watch = watches[slot][kind];
      if (!watch.active || watch.deadline == 0 || now < watch.deadline) continue;
      if (watch.attempts < 2) {
        send(watch);
      } else {
        fail(watch, slot);
      }
    }
  }
}
