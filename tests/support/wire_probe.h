// Looking at the wire format from outside, the same way for every build of
// the library (the suite's own, and the modules the benchmark and the
// old-versus-new comparison load): everything a parsed message holds as one
// text, a parsed block likewise, messages built for sending from a
// wire_corpus::MessagePlan, and the debug lines a step wrote. Only fields
// and calls that every build has are used.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "wire_corpus.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace wire_probe {

inline void addText(std::string& out, const char* label, const char* text) {
  out += label;
  if (text == nullptr) {
    out += "<null>\n";
    return;
  }
  out += '[';
  out += text;
  out += "]\n";
}

inline void addNumber(std::string& out, const char* label, long number) {
  out += label;
  out += std::to_string(number);
  out += '\n';
}

inline void describePairs(std::string& out, xPL_NameValueListPtr list) {
  const int count = xPL_getNamedValueCount(list);
  addNumber(out, "items=", count);
  for (int i = 0; i < count; i++) {
    xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(list, i);
    addText(out, " name=", pair->itemName);
    if (!pair->isBinary) {
      addText(out, " value=", pair->itemValue);
      continue;
    }
    addNumber(out, " binary=", pair->binaryLength);
    std::string hex;
    for (int b = 0; b < pair->binaryLength; b++) {
      char digits[3];
      snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(pair->itemValue[b]));
      hex += digits;
    }
    addText(out, " bytes=", pair->itemValue == nullptr ? nullptr : hex.c_str());
  }
}

// Every field of a message (or "<refused>" for none).
inline std::string describe(xPL_MessagePtr msg) {
  if (msg == nullptr) return "<refused>\n";
  std::string out;
  addNumber(out, "type=", msg->messageType);
  addNumber(out, "hop=", msg->hopCount);
  addNumber(out, "received=", msg->receivedMessage);
  addText(out, "source.vendor=", msg->sourceVendor);
  addText(out, "source.device=", msg->sourceDeviceID);
  addText(out, "source.instance=", msg->sourceInstanceID);
  addNumber(out, "broadcast=", msg->isBroadcastMessage);
  addNumber(out, "group=", msg->isGroupMessage);
  addText(out, "group.name=", msg->groupName);
  addText(out, "target.vendor=", msg->targetVendor);
  addText(out, "target.device=", msg->targetDeviceID);
  addText(out, "target.instance=", msg->targetInstanceID);
  addText(out, "schema.class=", msg->schemaClass);
  addText(out, "schema.type=", msg->schemaType);
  describePairs(out, msg->messageBody);
  return out;
}

// parseBlock into a scratch list: its result, keyword and items.
inline std::string describeBlock(char* text, bool forceUpperCase) {
  String keyword = nullptr;
  xPL_NameValueListPtr list = xPL_newNamedValueList();
  const int result = parseBlock(text, &keyword, list, forceUpperCase ? TRUE : FALSE);
  std::string out;
  addNumber(out, "result=", result);
  addText(out, "keyword=", keyword);
  describePairs(out, list);
  xPL_FreeStr(keyword);
  xPL_freeNamedValueList(list);
  return out;
}

inline const char* textOf(const wire_corpus::Text& text) {
  return text ? text->c_str() : nullptr;
}

inline void addPair(xPL_MessagePtr msg, const wire_corpus::PairPlan& item) {
  if (!item.binary && item.name) {
    xPL_addMessageNamedValue(msg, item.name->c_str(), textOf(item.value));
    return;
  }
  xPL_addMessageNamedValue(msg, "x", nullptr);
  xPL_NameValueListPtr body = xPL_getMessageBody(msg);
  xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, xPL_getNamedValueCount(body) - 1);
  if (!item.name) {
    xPL_FreeStr(pair->itemName);
    pair->itemName = nullptr;
  }
  if (!item.binary) {
    pair->itemValue = xPL_StrDup(textOf(item.value));
    return;
  }
  const std::string bytes = item.value.value_or("");
  pair->isBinary = TRUE;
  pair->binaryLength = static_cast<int>(bytes.size());
  pair->itemValue = static_cast<char*>(malloc(bytes.size() + 1));
  memcpy(pair->itemValue, bytes.data(), bytes.size());
}

// A message for sending as plan describes it. Its source texts are
// borrowed from plan, which must outlive it.
inline xPL_MessagePtr build(const wire_corpus::MessagePlan& plan) {
  xPL_MessagePtr msg = xPL_createBroadcastMessage(nullptr, xPL_MESSAGE_STATUS);
  msg->messageType = static_cast<xPL_MessageType>(plan.type);
  msg->sourceVendor = const_cast<String>(textOf(plan.sourceVendor));
  msg->sourceDeviceID = const_cast<String>(textOf(plan.sourceDevice));
  msg->sourceInstanceID = const_cast<String>(textOf(plan.sourceInstance));
  if (plan.targetVendor) xPL_setTargetVendor(msg, textOf(plan.targetVendor));
  if (plan.targetDevice) xPL_setTargetDeviceID(msg, textOf(plan.targetDevice));
  if (plan.targetInstance) xPL_setTargetInstanceID(msg, textOf(plan.targetInstance));
  if (plan.group) xPL_setTargetGroup(msg, textOf(plan.group));
  if (plan.groupFlagOnly) msg->isGroupMessage = TRUE;
  xPL_setBroadcastMessage(msg, plan.broadcast ? TRUE : FALSE);
  if (plan.schemaClass) xPL_setSchemaClass(msg, textOf(plan.schemaClass));
  if (plan.schemaType) xPL_setSchemaType(msg, textOf(plan.schemaType));
  for (const wire_corpus::PairPlan& pair : plan.pairs) addPair(msg, pair);
  return msg;
}

// The formatter's text, or "<null>".
inline std::string formatted(xPL_MessagePtr msg) {
  const char* text = xPL_formatMessage(msg);
  return text == nullptr ? "<null>" : std::string(text);
}

// The debug lines in captured stderr text, without their time stamps and
// without the string store's and pools' own lines (their pointers and
// counts, and which of them appear, follow the store's state).
inline std::string debugLinesOf(const std::string& captured) {
  std::string out;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 18) line = line.substr(18);
    if (line.rfind("xPL_DEBUG: STORE:: ", 0) == 0) continue;
    out += line;
    out += '\n';
  }
  return out;
}

// Collects what the process writes to stderr, in an unnamed file, from
// construction to destruction; take() gives what came since the last take.
class DebugCapture {
 public:
  DebugCapture() {
    FILE* file = tmpfile();
    if (file == nullptr) return;
    fd_ = dup(fileno(file));
    fclose(file);
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~DebugCapture() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
    }
    if (fd_ >= 0) close(fd_);
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::string take() {
    fflush(stderr);
    std::string out;
    char buffer[8192];
    for (ssize_t n; (n = pread(fd_, buffer, sizeof buffer, static_cast<off_t>(taken_))) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
      taken_ += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  size_t taken_ = 0;
};

// What one case gives: run()'s description of the result, then the debug
// lines it wrote (debugging must be on to have any).
template <typename Run>
std::string outcome(DebugCapture& capture, Run run) {
  capture.take();
  std::string result = run();
  return result + "-- debug lines --\n" + debugLinesOf(capture.take());
}

// The three kinds of case and their inputs from a seed. Block cases take
// the datagram texts too, every second one with forced upper case.
enum class CaseKind { kParse, kBlock, kFormat };

inline const char* kindName(CaseKind kind) {
  switch (kind) {
    case CaseKind::kParse:
      return "parse";
    case CaseKind::kBlock:
      return "block";
    default:
      return "format";
  }
}

inline bool blockForcesUpperCase(uint64_t seed) {
  return seed % 2 == 1;
}

// FNV-1a, for recorded outcomes.
inline uint64_t fingerprint(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

}  // namespace wire_probe
