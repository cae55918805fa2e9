// writeq: the paced queue of thermostat command lines.
//
// The thermostats share one bus and answer what they are sent, so lines go
// out at most one per timer tick, each no earlier than its due time and only
// once the link has been quiet for a second (the thermostats' answers space
// the lines, whatever other traffic the process has); a line to every
// thermostat at once is held back longer the more thermostats are known, so
// their answers have room. Commands from xPL stop fitting at a size far
// above any house's needs; the daemon's own lines always fit. Each line goes
// on the wire as a carriage return, the line, and the line's own carriage
// return. A line
// lives in its queue entry, whose room is kept as the queue's array is;
// only an unusually long one takes a block of its own.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateway.h"

namespace {

constexpr int kInlineLine = 80;  // lines up to 79 characters stay in their entry

struct writeqtype {
  char text[kInlineLine];  // the line, NUL-terminated, with its final carriage return
  char* longText;          // a line too long for text, on the heap; otherwise null
  long when;               // not written before this second
  int tag;                 // for the confirmations; 0 for none
};

constexpr int kQueueGrowth = 5;

constexpr long long kQuietMs = 1000;

writeqtype* writeq = nullptr;
int writeqcnt = 0;
int maxwriteqcnt = 0;
long long lastHeardMs = 0;  // gateway clock of the link's last bytes, 0 for never

// A second without bytes from the link. A clock stepped back counts as
// quiet, so it never holds the queue for the length of the step.
bool linkQuiet() {
  const long long now = gw_now_ms();
  return lastHeardMs == 0 || now < lastHeardMs || now - lastHeardMs >= kQuietMs;
}

// Seconds to hold a line back: longer for one addressed to every thermostat.
long holdBack(const char* data, int len) {
  if (len > 2 && data[2] == ' ') return 1 + (35L * zone_cnt()) / 100;
  return 1;
}

const char* lineOf(const writeqtype& entry) {
  return entry.longText != nullptr ? entry.longText : entry.text;
}

// Copies at most len bytes of the line (stopping early at a NUL) and ends
// it after position len.
void keepLine(writeqtype& entry, const char* data, int len) {
  char* to = entry.text;
  entry.longText = nullptr;
  if (len >= kInlineLine) {
    entry.longText = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (entry.longText == nullptr) terminate("malloc writeq: out of memory");
    to = entry.longText;
  }
  strncpy(to, data, static_cast<size_t>(len));
  to[len] = '\0';
}

void dropHead() {
  free(writeq[0].longText);
  writeqcnt--;
  memmove(&writeq[0], &writeq[1], static_cast<size_t>(writeqcnt) * sizeof *writeq);
}

}  // namespace

void aawrite(const char* data, int len) {
  aawriteTagged(data, len, 0);
}

void aawriteTagged(const char* data, int len, int tag) {
  health.linesQueued++;
  writeqcnt++;
  if (writeqcnt == 1) xPL_addTimeoutHandler(aadowrite, 1, nullptr);
  if (writeqcnt >= maxwriteqcnt) {
    void* grown =
        realloc(writeq, sizeof *writeq * static_cast<size_t>(maxwriteqcnt + kQueueGrowth));
    if (grown == nullptr) terminate("realloc writeq: out of memory");
    writeq = static_cast<writeqtype*>(grown);
    maxwriteqcnt += kQueueGrowth;
  }
  writeqtype& entry = writeq[writeqcnt - 1];
  entry.when = gw_now() + holdBack(data, len);
  entry.tag = tag;
  keepLine(entry, data, len);
}

void aaheard(void) {
  lastHeardMs = gw_now_ms();
}

Bool aasettled(void) {
  return writeqcnt == 0 && linkQuiet() ? TRUE : FALSE;
}

Bool aaroomforcommand(void) {
  return writeqcnt < WRITEQ_COMMAND_ROOM ? TRUE : FALSE;
}

void aadowrite(int, xPL_ObjectPtr) {
  if (writeqcnt == 0 || gw_now() < writeq[0].when || !linkQuiet()) return;
  const char* line = lineOf(writeq[0]);
  const size_t len = strlen(line);
  if (debug) fprintf(stderr, ">> \"%.*s\"\n", len > 0 ? static_cast<int>(len) - 1 : 0, line);
  bool failed = false;
  if (write(aafd, "\r", 1) != 1) {
    perror("device write 1");
    failed = true;
  }
  if (write(aafd, line, len) != static_cast<ssize_t>(len)) {
    perror("device write");
    failed = true;
  }
  if (failed) {
    health.writeFailures++;
  } else {
    health.linesWritten++;
  }
  const int tag = writeq[0].tag;
  dropHead();
  if (writeqcnt == 0) xPL_removeTimeoutHandler(aadowrite);
  if (tag != 0) confirmLineWritten(tag);
}

void aaflushwriteq(void) {
  if (writeqcnt == 0) return;
  xPL_removeTimeoutHandler(aadowrite);
  // Every tagged line is told of, however many there are: the lines of
  // replaced commands keep their tags too, and a watched command whose line
  // went untold would wait for ever.
  std::vector<int> tags;
  for (int i = 0; i < writeqcnt; i++) {
    free(writeq[i].longText);
    if (writeq[i].tag != 0) tags.push_back(writeq[i].tag);
  }
  writeqcnt = 0;
  for (int tag : tags) confirmLineDropped(tag);
}

int zone_cnt(void) {
  int count = 0;
  for (const devtype& zone : devices) {
    if (zone.present) count++;
  }
  return count;
}

int writeqLength(void) {
  return writeqcnt;
}
int writeqCapacity(void) {
  return maxwriteqcnt;
}
const char* writeqLine(int index) {
  return index >= 0 && index < writeqcnt ? lineOf(writeq[index]) : nullptr;
}
long writeqDue(int index) {
  return index >= 0 && index < writeqcnt ? writeq[index].when : 0;
}
