// link: reads the thermostat link and cuts what arrives into reply lines.
//
// Only the carriage return ends a line; runs of them count as one, and
// everything after the last one is an unfinished line kept for the next
// read, even across a reopened link. NUL bytes are dropped as they arrive,
// and a buffer filled without any carriage return is thrown away, so neither
// can stall the reader.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway.h"

namespace {

constexpr int kBufferSize = 256;  // 255 bytes and a NUL

char aabuffer[kBufferSize];
char* aaptr = aabuffer;
int aacnt = 0;

// The debug dump of a read, control bytes as "$xx"; put together in pieces
// and written a piece at a time, since standard error is unbuffered and
// would otherwise be written to for every character.
void dumpBuffer(const char* buffer, int cnt) {
  static char text[1024];
  constexpr size_t kRoom = sizeof text - 10;  // a byte takes at most 9 ("$" and 8 hex digits)
  size_t len = static_cast<size_t>(snprintf(text, sizeof text, "process: cnt=%d buffer=\"", cnt));
  for (int i = 0; i < cnt; i++) {
    const signed char c = static_cast<signed char>(buffer[i]);
    if (c <= 31 || c == 127) {
      len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "$%02x",
                                          static_cast<unsigned int>(static_cast<int>(c))));
    } else {
      text[len++] = c;
    }
    if (len >= kRoom) {
      fwrite(text, 1, len, stderr);
      len = 0;
    }
  }
  text[len++] = '"';
  text[len++] = '\n';
  fwrite(text, 1, len, stderr);
}

// Removes the NUL bytes of the n bytes at p; how many are left.
int dropNuls(char* p, int n) {
  int kept = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] != '\0') p[kept++] = p[i];
  }
  return kept;
}

void closeLink() {
  deviceready = 0;
  xPL_removeIODevice(aafd);
  close(aafd);
  aafd = -1;
}

void consume(int n) {
  memmove(aabuffer, aabuffer + n, static_cast<size_t>(aacnt - n));
  aacnt -= n;
  aabuffer[aacnt] = '\0';
  aaptr = aabuffer + aacnt;
}

}  // namespace

int process(char* buffer, int cnt) {
  if (debug) dumpBuffer(buffer, cnt);
  char* start = buffer;
  int consumed = 0;
  for (char* cr = strchr(start, '\r'); cr != nullptr; cr = strchr(start, '\r')) {
    *cr = '\0';
    char* line = start;
    char* next = cr + 1;
    while (*next == '\r') next++;
    start = next;
    consumed = static_cast<int>(next - buffer);
    if (*line == '\0') continue;
    if (debug) fprintf(stderr, "<< \"%s\"\n", line);
    parse(line);
  }
  if (debug) fprintf(stderr, "process return: %d\n", consumed);
  return consumed;
}

void aaread(int fd, int, int) {
  const ssize_t got = read(fd, aaptr, static_cast<size_t>(kBufferSize - 1 - aacnt));
  if (got <= 0) {
    const int error = got < 0 ? errno : 0;
    health.readFailures++;
    closeLink();
    linkLost(error);
    return;
  }
  aaheard();
  aacnt += dropNuls(aaptr, static_cast<int>(got));
  aabuffer[aacnt] = '\0';
  aaptr = aabuffer + aacnt;
  const int n = process(aabuffer, aacnt);
  if (n > 0) consume(n);
  if (aacnt == kBufferSize - 1) {
    if (debug) fprintf(stderr, "aaread: %d bytes without a carriage return discarded\n", aacnt);
    consume(aacnt);
  }
}

void aaresetbuffer(void) {
  aacnt = 0;
  aabuffer[0] = '\0';
  aaptr = aabuffer;
}
