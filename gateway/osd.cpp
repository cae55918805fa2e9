// osd: texts on the thermostats' screens, from osd.basic commands.
//
// Texts wait in a first-in first-out queue; the head is on screen for its
// delay, then the next follows. A display sequence opens with MENU=ON for
// the zone of its first text and closes with MENU=OFF for the zone of its
// last; each text going on screen is announced with osd.confirm. Ended
// records, with the room of their texts, are kept for the texts to come.
// The queue takes texts from xPL up to a size far above any house's needs
// (texts for every zone at once); beyond it a text is refused, so the
// network cannot make it grow without end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway.h"

namespace {

struct displayqtype {
  int zone;  // 1 to 64, or 0 for every thermostat
  char* msg;
  size_t room;  // bytes msg has
  long delay;
  displayqtype* next;
};

constexpr long kDefaultDelay = 45;
constexpr int kShownCharacters = 32;
constexpr int kLineSize = 80;

constexpr int kKeptRecords = 8;  // more than a display queue usually holds

displayqtype* displayq = nullptr;
int displaycnt = 0;  // texts in displayq
displayqtype* keptRecords = nullptr;  // ended records for reuse
int keptCount = 0;

// A record for a text: a kept one, or a new one with no room yet.
displayqtype* takeRecord() {
  displayqtype* node = keptRecords;
  if (node != nullptr) {
    keptRecords = node->next;
    keptCount--;
    return node;
  }
  node = static_cast<displayqtype*>(malloc(sizeof *node));
  if (node == nullptr) terminate("out of memory displayqtype");
  node->msg = nullptr;
  node->room = 0;
  return node;
}

// Copies the text into the record, making room when it has too little.
void keepText(displayqtype* node, const char* msg) {
  const size_t size = strlen(msg) + 1;
  if (size > node->room) {
    free(node->msg);
    node->room = 0;
    node->msg = static_cast<char*>(malloc(size));
    if (node->msg == nullptr) terminate("out of memory dp->msg");
    node->room = size;
  }
  memcpy(node->msg, msg, size);
}

// An ended record goes back for reuse, unless enough are kept already.
void giveRecord(displayqtype* node) {
  if (keptCount >= kKeptRecords) {
    free(node->msg);
    free(node);
    return;
  }
  node->next = keptRecords;
  keptRecords = node;
  keptCount++;
}

// "SN<zone> " or "SN " and the rest of the line.
void queueDisplayLine(int zone, const char* body) {
  char line[kLineSize];
  const int length = zone == 0 ? snprintf(line, sizeof line, "SN %s\r", body)
                               : snprintf(line, sizeof line, "SN%d %s\r", zone, body);
  if (length > 0 && length < kLineSize) aawrite(line, length);
}

// The shown part of a text; control characters become blanks, so a text
// can never end the line early and pass a command of its own to the bus.
void displayText(const char* msg, char* shown) {
  int i = 0;
  for (; i < kShownCharacters && msg[i] != '\0'; i++) {
    const unsigned char c = static_cast<unsigned char>(msg[i]);
    shown[i] = c < 0x20 || c == 0x7f ? ' ' : msg[i];
  }
  shown[i] = '\0';
}

bool readZone(xPL_MessagePtr message, int* zone) {
  const char* text = xPL_getMessageNamedValue(message, "zone");
  if (text == nullptr) {
    *zone = 0;
    return true;
  }
  return xPL_strToInt(text, zone) && *zone >= 1 && *zone <= ZONE_COUNT && zoneUsable(*zone - 1);
}

bool readDelay(xPL_MessagePtr message, long* delay) {
  const char* text = xPL_getMessageNamedValue(message, "delay");
  int value = 0;
  if (text != nullptr && !xPL_strToInt(text, &value)) return false;
  *delay = value > 0 ? value : kDefaultDelay;
  return true;
}

void reject(const char* why) {
  health.commandsRejected++;
  if (debug) fprintf(stderr, "osd.basic ignored: %s\n", why);
}

void refuseQueueFull() {
  health.textsRefused++;
  health.commandsRejected++;
  if (debug) fprintf(stderr, "osd.basic refused: display queue full (%d texts)\n", displaycnt);
}

}  // namespace

void osdbasicHandler(xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr) {
  const char* command = xPL_getMessageNamedValue(message, "command");
  if (command == nullptr) return reject("no command");
  int zone = 0;
  if (!readZone(message, &zone)) return reject("zone not usable");
  const bool write = xPL_strcmpIgnoreCase(command, "write") == 0;
  const bool clear = xPL_strcmpIgnoreCase(command, "clear") == 0;
  if (!write && !clear) return reject("unknown command");
  const char* text = xPL_getMessageNamedValue(message, "text");
  if (text != nullptr) {
    long delay = 0;
    if (!readDelay(message, &delay)) return reject("delay not a number");
    if (displaycnt >= DISPLAYQ_ROOM) return refuseQueueFull();
    if (debug) {
      fprintf(stderr, "osd.basic command=%s delay=%d text=%s\n", command, static_cast<int>(delay),
              text);
    }
    displayAddMsg(zone, text, delay);
  } else if (clear && displayq != nullptr) {
    displayHandler(0, nullptr);
  }
  health.commandsHandled++;
}

void displayAddMsg(int zone, const char* msg, long delay) {
  displayqtype* node = takeRecord();
  keepText(node, msg);
  node->zone = zone;
  node->delay = delay;
  node->next = nullptr;
  displaycnt++;
  if (displayq != nullptr) {
    displayqtype* tail = displayq;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = node;
    return;
  }
  displayq = node;
  displayMsg(1);
  xPL_addTimeoutHandler(displayHandler, static_cast<int>(delay), nullptr);
}

void displayMsg(int first) {
  const displayqtype* head = displayq;
  osdTrigger(head->zone, head->msg, static_cast<int>(head->delay));
  if (first) queueDisplayLine(head->zone, "MENU=ON");
  char shown[kShownCharacters + 1];
  displayText(head->msg, shown);
  char body[kLineSize];
  snprintf(body, sizeof body, "MSG=%s", shown);
  queueDisplayLine(head->zone, body);
}

void displayHandler(int, xPL_ObjectPtr) {
  displayqtype* ended = displayq;
  if (ended == nullptr) return;
  if (debug) {
    fprintf(stderr, "displayHandler dp = %lx\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ended)));
  }
  xPL_removeTimeoutHandler(displayHandler);
  displayq = ended->next;
  displaycnt--;
  if (displayq != nullptr) {
    displayMsg(0);
    xPL_addTimeoutHandler(displayHandler, static_cast<int>(displayq->delay), nullptr);
  } else {
    queueDisplayLine(ended->zone, "MENU=OFF");
  }
  giveRecord(ended);
}

void osdTrigger(int zone, const char* msg, int delay) {
  xPL_MessagePtr message = xPL_createBroadcastMessage(aaService, xPL_MESSAGE_TRIGGER);
  xPL_setSchema(message, "osd", "confirm");
  xPL_addMessageNamedValue(message, "command", "clear");
  xPL_addMessageNamedValue(message, "text", msg);
  xPL_addMessageNamedValue(message, "delay", xPL_intToStr(delay));
  if (zone != 0) xPL_addMessageNamedValue(message, "zone", xPL_intToStr(zone));
  xPL_sendServiceMessage(aaService, message);
  xPL_releaseMessage(message);
}

int displayQueueLength(void) {
  return displaycnt;
}
