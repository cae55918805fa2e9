// What xpl-logger and xpl-send share for watching the network: the one-line
// form of a received message with its local time, the filters on message
// type, source and schema with the option words that set them, strict
// number options, and the loop control that ends the library's loop on
// SIGINT or SIGTERM, at a deadline, or when the tool is done.
#pragma once

#include <fnmatch.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "xPL.h"

namespace xpltool {

inline const char* orEmpty(const char* text) {
  return text == nullptr ? "" : text;
}

inline const char* typeWord(xPL_MessageType type) {
  switch (type) {
    case xPL_MESSAGE_COMMAND:
      return "xpl-cmnd";
    case xPL_MESSAGE_STATUS:
      return "xpl-stat";
    case xPL_MESSAGE_TRIGGER:
      return "xpl-trig";
    default:
      return "xpl-?";
  }
}

// "cmnd", "stat", "trig", or the same with "xpl-" in front; ANY for others.
inline xPL_MessageType parseTypeWord(const char* word) {
  if (strncmp(word, "xpl-", 4) == 0) word += 4;
  if (strcmp(word, "cmnd") == 0) return xPL_MESSAGE_COMMAND;
  if (strcmp(word, "stat") == 0) return xPL_MESSAGE_STATUS;
  if (strcmp(word, "trig") == 0) return xPL_MESSAGE_TRIGGER;
  return xPL_MESSAGE_ANY;
}

inline std::string sourceText(xPL_MessagePtr msg) {
  return std::string(orEmpty(xPL_getSourceVendor(msg))) + "-" +
         orEmpty(xPL_getSourceDeviceID(msg)) + "." + orEmpty(xPL_getSourceInstanceID(msg));
}

inline std::string targetText(xPL_MessagePtr msg) {
  if (xPL_isBroadcastMessage(msg)) return "*";
  if (xPL_isGroupMessage(msg)) return orEmpty(xPL_getTargetGroup(msg));
  return std::string(orEmpty(xPL_getTargetVendor(msg))) + "-" +
         orEmpty(xPL_getTargetDeviceID(msg)) + "." + orEmpty(xPL_getTargetInstanceID(msg));
}

inline std::string schemaText(xPL_MessagePtr msg) {
  return std::string(orEmpty(xPL_getSchemaClass(msg))) + "." + orEmpty(xPL_getSchemaType(msg));
}

// The local time now as "2024-01-31 07:05:12.345".
inline std::string localStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  char text[48];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

// One line per message: local time, type, source, target, schema, items.
//   2024-01-31 07:05:12.345 xpl-trig vellomo-calidrom.house * hvac.zone zone=1 temperature=70
inline std::string summaryLine(xPL_MessagePtr msg) {
  std::string line = localStamp() + " " + typeWord(xPL_getMessageType(msg)) + " " +
                     sourceText(msg) + " " + targetText(msg) + " " + schemaText(msg);
  xPL_NameValueListPtr body = xPL_getMessageBody(msg);
  for (int i = 0; i < xPL_getNamedValueCount(body); i++) {
    xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, i);
    line += std::string(" ") + pair->itemName + "=" +
            (pair->isBinary ? "<binary>" : orEmpty(pair->itemValue));
  }
  return line;
}

inline bool isFromService(xPL_MessagePtr msg, xPL_ServicePtr service) {
  return xPL_strcmpIgnoreCase(orEmpty(xPL_getSourceVendor(msg)), xPL_getServiceVendor(service)) ==
             0 &&
         xPL_strcmpIgnoreCase(orEmpty(xPL_getSourceDeviceID(msg)),
                              xPL_getServiceDeviceID(service)) == 0 &&
         xPL_strcmpIgnoreCase(orEmpty(xPL_getSourceInstanceID(msg)),
                              xPL_getServiceInstanceID(service)) == 0;
}

// A whole decimal number from lo to hi; false for anything else.
inline bool parseNumber(const char* text, long lo, long hi, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  *value = n;
  return true;
}

// Which received messages a tool shows. Within one kind any pattern may
// match; every kind that has patterns must match. Patterns are shell
// wildcards (* ? [...]), letter case ignored, against "vendor-device.instance"
// and "class.type".
struct Filter {
  std::vector<xPL_MessageType> types;
  std::vector<std::string> sources;
  std::vector<std::string> schemas;

  bool empty() const { return types.empty() && sources.empty() && schemas.empty(); }

  bool matches(xPL_MessagePtr msg) const {
    return anyType(xPL_getMessageType(msg)) && anyPattern(sources, sourceText(msg)) &&
           anyPattern(schemas, schemaText(msg));
  }

 private:
  bool anyType(xPL_MessageType type) const {
    if (types.empty()) return true;
    for (xPL_MessageType t : types)
      if (t == type) return true;
    return false;
  }
  static bool anyPattern(const std::vector<std::string>& patterns, const std::string& text) {
    if (patterns.empty()) return true;
    for (const std::string& p : patterns)
      if (fnmatch(p.c_str(), text.c_str(), FNM_CASEFOLD) == 0) return true;
    return false;
  }
};

enum class Taken { No, Yes, Bad };

// Takes "-type TYPE", "-from PATTERN" or "-schema PATTERN" at argv[*i] into
// the filter and steps *i over its value. No: not a filter option; Bad: its
// value is missing or wrong (the reason is in *why).
inline Taken takeFilterOption(int argc, char** argv, int* i, Filter* filter, std::string* why) {
  const char* option = argv[*i];
  const bool isType = strcmp(option, "-type") == 0, isFrom = strcmp(option, "-from") == 0,
             isSchema = strcmp(option, "-schema") == 0;
  if (!isType && !isFrom && !isSchema) return Taken::No;
  if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
    *why = std::string(option) + ": a value is missing";
    return Taken::Bad;
  }
  const char* value = argv[++*i];
  if (isType) {
    xPL_MessageType type = parseTypeWord(value);
    if (type == xPL_MESSAGE_ANY) {
      *why = "-type: expected cmnd, stat or trig";
      return Taken::Bad;
    }
    filter->types.push_back(type);
  } else {
    (isFrom ? filter->sources : filter->schemas).push_back(value);
  }
  return Taken::Yes;
}

// Ends the library's loop from within the loop (xPL_shutdown in one of its
// own descriptor handlers), so that it also ends while messages keep
// arriving and its timers never get their quiet second.
namespace loop {

struct State {
  int signalFD = -1;
  int timerFD = -1;
  bool signalled = false;  // SIGINT or SIGTERM came
  bool expired = false;    // the deadline passed
  bool finishing = false;  // finish() was called
};
inline State state;

inline void signalReady(int theFD, int, int) {
  signalfd_siginfo info;
  while (read(theFD, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    state.signalled = true;
  if (state.signalled) xPL_shutdown();
}

inline void timerReady(int theFD, int, int) {
  uint64_t expirations = 0;
  if (read(theFD, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
    return;
  if (!state.finishing) state.expired = true;
  xPL_shutdown();
}

inline void arm(time_t seconds, long nanoseconds) {
  itimerspec when{};
  when.it_value.tv_sec = seconds;
  when.it_value.tv_nsec = nanoseconds;
  timerfd_settime(state.timerFD, 0, &when, nullptr);
}

// After xPL_initialize: SIGINT and SIGTERM are taken through the loop from
// now on. False when a descriptor could not be made.
inline bool start() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
  state.signalFD = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  state.timerFD = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return state.signalFD >= 0 && state.timerFD >= 0 &&
         xPL_addIODevice(signalReady, 0, state.signalFD, TRUE, FALSE, FALSE) &&
         xPL_addIODevice(timerReady, 0, state.timerFD, TRUE, FALSE, FALSE);
}

// The loop ends that many seconds from now (replacing an earlier deadline).
inline void setDeadline(long seconds) {
  arm(static_cast<time_t>(seconds), 0);
}

// Whether finish() was called: the socket may still hand over messages
// that came together with the last one wanted, which are then left alone.
inline bool finishing() {
  return state.finishing;
}

// The loop ends at its next turn.
inline void finish() {
  state.finishing = true;
  arm(0, 1);
}

// After the loop: closes the descriptors.
inline void end() {
  for (int* fd : {&state.signalFD, &state.timerFD}) {
    if (*fd < 0) continue;
    xPL_removeIODevice(*fd);
    close(*fd);
    *fd = -1;
  }
}

}  // namespace loop

}  // namespace xpltool
