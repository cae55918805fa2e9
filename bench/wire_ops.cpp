// wire_ops: one build of the xPL library behind the interface of
// wire_ops.h. Compiled once with the current library sources and once with
// the baseline commit's, each into a module of its own, so the benchmark and
// the comparison can run both in one process. Only calls and fields that
// both builds have are used (through wire_probe.h).
#include "wire_ops.h"

#include <string>
#include <vector>

#include "wire_probe.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

int heard = 0;

void setDebugging(bool on) {
  xPL_setDebugging(on ? TRUE : FALSE);
}

std::string parseCase(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  xPL_MessagePtr msg = parseMessage(copy.data());
  std::string out = wire_probe::describe(msg);
  xPL_releaseMessage(msg);
  return out;
}

std::string blockCase(const std::string& text, bool forceUpperCase) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  return wire_probe::describeBlock(copy.data(), forceUpperCase);
}

std::string formatCase(const wire_corpus::MessagePlan& plan) {
  xPL_MessagePtr msg = wire_probe::build(plan);
  std::string out = wire_probe::formatted(msg);
  xPL_releaseMessage(msg);
  return out;
}

void* parse(char* text) {
  return parseMessage(text);
}

void release(void* message) {
  xPL_releaseMessage(static_cast<xPL_MessagePtr>(message));
}

void* build(const wire_corpus::MessagePlan& plan) {
  return wire_probe::build(plan);
}

const char* format(void* message) {
  return xPL_formatMessage(static_cast<xPL_MessagePtr>(message));
}

void countMessage(xPL_MessagePtr, xPL_ObjectPtr) {
  heard++;
}

void hvacListener(xPL_ServicePtr, xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  if (xPL_getMessageNamedValue(theMessage, "zone") != nullptr) heard++;
}

int attach() {
  if (!xPL_initialize(xcViaHub)) return -1;
  xPL_addMessageListener(countMessage, nullptr);
  xPL_ServicePtr service = xPL_createService("acme", "bench", "one");
  xPL_addServiceListener(service, hvacListener, xPL_MESSAGE_ANY, "hvac", nullptr, nullptr);
  return xPL_getPort();
}

int listeningSocket() {
  return xPL_getFD();
}

void receiveQueued() {
  xPL_receiveMessage(xPL_getFD(), 0, 0);
}

int messagesHeard() {
  return heard;
}

const WireOps ops = {setDebugging, parseCase,       blockCase,     formatCase,
                     parse,        release,         build,         format,
                     attach,       listeningSocket, receiveQueued, messagesHeard};

}  // namespace

extern "C" __attribute__((visibility("default"))) const WireOps* xplWireOps() {
  return &ops;
}
