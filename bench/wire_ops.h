// wire_ops.h -- what the wire benchmark and the old-versus-new comparison
// ask of one build of the xPL library. Each build (the current sources, and
// the baseline commit's sources) is linked with wire_ops.cpp into a module
// of its own; both are loaded side by side into one process, and each
// exports only xplWireOps().
#pragma once

#include <string>

#include "wire_corpus.h"

struct WireOps {
  // Switches the library's debug lines on or off.
  void (*setDebugging)(bool on);

  // Whole cases for the comparison, each described as text (wire_probe.h):
  // a datagram's text parsed, described and released; one block parsed;
  // a message built, formatted and released.
  std::string (*parseCase)(const std::string& text);
  std::string (*blockCase)(const std::string& text, bool forceUpperCase);
  std::string (*formatCase)(const wire_corpus::MessagePlan& plan);

  // The single steps, for timing.
  void* (*parse)(char* text);
  void (*release)(void* message);
  void* (*build)(const wire_corpus::MessagePlan& plan);
  const char* (*format)(void* message);

  // The receive path: attach in hub mode (the listening port, or -1) with a
  // message listener and one service listening for hvac; the listening
  // socket; read and dispatch every queued datagram; messages heard so far.
  int (*attach)();
  int (*listeningSocket)();
  void (*receiveQueued)();
  int (*messagesHeard)();
};

// The one symbol a module exports.
extern "C" const WireOps* xplWireOps();
