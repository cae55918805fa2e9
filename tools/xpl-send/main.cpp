// xpl-send: sends one xPL message, and in wait mode prints the replies to
// it; for trying the gateway, for scripts and for tests.
//
//   xpl-send [-interface NAME] [-xpldebug] [-m cmnd|stat|trig] [-t TARGET]
//            [-s VENDOR-DEVICE.INSTANCE]
//            [-w SECONDS [-n COUNT] [-type TYPE] [-from PATTERN] [-schema PATTERN]]
//            CLASS.TYPE [NAME=VALUE ...]
//
// TARGET is "*" (the default), VENDOR-DEVICE.INSTANCE, or XPL-GROUP.NAME.
// The source defaults to vellomo-send.<generated>. Items keep their order;
// a name may repeat and a value may be empty or hold blanks.
//
// With -w the tool first registers with the hub (it heartbeats until the
// hub relays its own heartbeat back, for a hub relays only to applications
// it knows; at most SECONDS), then sends, then prints each message from
// others that passes the filters, one line each as xpl-logger prints it,
// until SECONDS have passed or COUNT messages were printed.
//
// Exit status: 0 when the message was sent (and, with -w, something
// matched); 1 when it could not be sent, no hub answered, or nothing
// matched; 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../xpl-logger/watch.h"
#include "xPL.h"

namespace {

using xpltool::Filter;

struct Identity {
  std::string vendor, device, instance;
};

struct Options {
  xPL_MessageType type = xPL_MESSAGE_COMMAND;
  std::string target = "*";  // "*", a group name "XPL-GROUP.x", or an identity
  Identity targetIdentity;
  bool hasSource = false;
  Identity source;
  std::string schemaClass, schemaType;
  std::vector<std::pair<std::string, std::string>> items;
  long waitSeconds = 0;  // 0: no wait mode
  long count = 0;        // 0: until the time is up
  Filter filter;
};

constexpr const char* kUsage =
    "usage: xpl-send [-interface NAME] [-xpldebug] [-m cmnd|stat|trig] [-t TARGET]\n"
    "                [-s VENDOR-DEVICE.INSTANCE]\n"
    "                [-w SECONDS [-n COUNT] [-type TYPE] [-from PATTERN] [-schema PATTERN]]\n"
    "                CLASS.TYPE [NAME=VALUE ...]\n"
    "Sends one xPL message (type cmnd unless -m says otherwise). TARGET is * (the\n"
    "default), VENDOR-DEVICE.INSTANCE or XPL-GROUP.NAME.\n"
    "-w: register with the hub first, send, then print the messages of others that\n"
    "match -type, -from (VENDOR-DEVICE.INSTANCE) and -schema (CLASS.TYPE), for\n"
    "SECONDS or until COUNT were printed. Patterns take * ? [...], letter case is\n"
    "ignored, and an option given again adds an alternative.\n"
    "Exit status: 0 sent (and with -w: something matched), 1 not sent, no hub or\n"
    "nothing matched, 2 usage error.\n";

// Plain text for an identifier or schema part: not empty, no blanks, no
// control characters.
bool isWord(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == 127) return false;
  return true;
}

// Splits VENDOR-DEVICE.INSTANCE; false when a part is missing or empty.
bool splitIdentity(const std::string& text, Identity* id) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  size_t dot = text.find('.', dash + 1);
  if (dot == std::string::npos) return false;
  *id = {text.substr(0, dash), text.substr(dash + 1, dot - dash - 1), text.substr(dot + 1)};
  return isWord(id->vendor) && isWord(id->device) && isWord(id->instance);
}

bool isGroupTarget(const std::string& target) {
  return target.size() > 10 && strncasecmp(target.c_str(), "XPL-GROUP.", 10) == 0;
}

bool takeTarget(const std::string& target, Options* opt) {
  opt->target = target;
  if (target == "*") return true;
  if (isGroupTarget(target)) return isWord(target.substr(10));
  return splitIdentity(target, &opt->targetIdentity);
}

bool takeSchema(const std::string& schema, Options* opt) {
  size_t dot = schema.find('.');
  if (dot == std::string::npos) return false;
  opt->schemaClass = schema.substr(0, dot);
  opt->schemaType = schema.substr(dot + 1);
  return isWord(opt->schemaClass) && isWord(opt->schemaType);
}

// NAME=VALUE. A name that a receiver would read as something else ("!"
// starts a binary value, "}" ends the block) and line breaks or other
// control characters, which would start new items, are refused.
bool takeItem(const std::string& text, Options* opt) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  std::string name = text.substr(0, eq), value = text.substr(eq + 1);
  if (!isWord(name) || name.find_first_of("!}") != std::string::npos) return false;
  for (unsigned char c : value)
    if (c < ' ' || c == 127) return false;
  opt->items.emplace_back(name, value);
  return true;
}

// One option and its value at argv[*i]; false with the reason in *why.
bool takeOption(int argc, char** argv, int* i, Options* opt, std::string* why) {
  auto taken = xpltool::takeFilterOption(argc, argv, i, &opt->filter, why);
  if (taken != xpltool::Taken::No) return taken == xpltool::Taken::Yes;
  const std::string option = argv[*i];
  if (*i + 1 >= argc) {
    *why = option + ": a value is missing";
    return false;
  }
  const char* value = argv[++*i];
  if (option == "-m") {
    opt->type = xpltool::parseTypeWord(value);
    if (opt->type != xPL_MESSAGE_ANY) return true;
    *why = "-m: expected cmnd, stat or trig";
  } else if (option == "-t") {
    if (takeTarget(value, opt)) return true;
    *why = "-t: expected *, VENDOR-DEVICE.INSTANCE or XPL-GROUP.NAME";
  } else if (option == "-s") {
    opt->hasSource = true;
    if (splitIdentity(value, &opt->source)) return true;
    *why = "-s: expected VENDOR-DEVICE.INSTANCE";
  } else if (option == "-w" || option == "-n") {
    long* number = option == "-w" ? &opt->waitSeconds : &opt->count;
    if (xpltool::parseNumber(value, 1, 86400, number)) return true;
    *why = option + ": expected a whole number from 1 to 86400";
  } else {
    *why = "unknown option " + option;
  }
  return false;
}

bool parseOptions(int argc, char** argv, Options* opt, std::string* why) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++)
    if (!takeOption(argc, argv, &i, opt, why)) return false;
  if (opt->waitSeconds == 0 && (opt->count > 0 || !opt->filter.empty())) {
    *why = "-n, -type, -from and -schema go with -w";
    return false;
  }
  if (i >= argc || !takeSchema(argv[i], opt)) {
    *why = "expected the schema as CLASS.TYPE";
    return false;
  }
  for (i++; i < argc; i++) {
    if (takeItem(argv[i], opt)) continue;
    *why = std::string("expected NAME=VALUE, not \"") + argv[i] + "\"";
    return false;
  }
  return true;
}

xPL_MessagePtr buildMessage(xPL_ServicePtr service, const Options& opt) {
  xPL_MessagePtr msg = xPL_createBroadcastMessage(service, opt.type);
  if (isGroupTarget(opt.target)) {
    xPL_setBroadcastMessage(msg, FALSE);
    xPL_setTargetGroup(msg, opt.target.c_str() + 10);
  } else if (opt.target != "*") {
    const Identity& t = opt.targetIdentity;
    xPL_setBroadcastMessage(msg, FALSE);
    xPL_setTarget(msg, t.vendor.c_str(), t.device.c_str(), t.instance.c_str());
  }
  xPL_setSchema(msg, opt.schemaClass.c_str(), opt.schemaType.c_str());
  for (const auto& [name, value] : opt.items)
    xPL_addMessageNamedValue(msg, name.c_str(), value.c_str());
  return msg;
}

// Wait mode: registering until the hub echoes, then watching for replies.
enum class Phase { Registering, Watching, SendFailed };

struct Waiting {
  const Options* opt = nullptr;
  xPL_ServicePtr service = nullptr;
  xPL_MessagePtr message = nullptr;
  Phase phase = Phase::Registering;
  long matched = 0;
};
Waiting waiting;

void sendNow() {
  if (!xPL_sendServiceMessage(waiting.service, waiting.message)) {
    waiting.phase = Phase::SendFailed;
    xpltool::loop::finish();
    return;
  }
  waiting.phase = Phase::Watching;
  xpltool::loop::setDeadline(waiting.opt->waitSeconds);
}

void waitListener(xPL_MessagePtr msg, xPL_ObjectPtr) {
  if (waiting.phase == Phase::Registering) {
    if (xPL_isHubConfirmed()) sendNow();
    return;
  }
  if (waiting.phase != Phase::Watching || xpltool::loop::finishing() ||
      xpltool::isFromService(msg, waiting.service))
    return;
  if (!waiting.opt->filter.matches(msg)) return;
  printf("%s\n", xpltool::summaryLine(msg).c_str());
  waiting.matched++;
  if (waiting.opt->count > 0 && waiting.matched >= waiting.opt->count) xpltool::loop::finish();
}

int waitForReplies(xPL_ServicePtr service, xPL_MessagePtr msg, const Options& opt) {
  if (!xpltool::loop::start()) {
    fprintf(stderr, "xpl-send: unable to watch signals and time: %s\n", strerror(errno));
    return 1;
  }
  waiting = {&opt, service, msg, Phase::Registering, 0};
  xPL_addMessageListener(waitListener, nullptr);
  xPL_setServiceEnabled(service, TRUE);  // the first heartbeat goes out now
  xpltool::loop::setDeadline(opt.waitSeconds);
  xPL_processMessages(-1);
  xpltool::loop::end();
  xPL_removeMessageListener(waitListener);

  const bool interrupted = xpltool::loop::state.signalled;
  switch (waiting.phase) {
    case Phase::Registering:
      if (interrupted)
        fprintf(stderr, "xpl-send: interrupted; nothing sent\n");
      else
        fprintf(stderr, "xpl-send: no hub relayed our heartbeat within %ld s; nothing sent\n",
                opt.waitSeconds);
      return 1;
    case Phase::SendFailed:
      fprintf(stderr, "xpl-send: message not sent\n");
      return 1;
    case Phase::Watching:
      break;
  }
  if (waiting.matched > 0) return 0;
  if (!interrupted) fprintf(stderr, "xpl-send: nothing matched within %ld s\n", opt.waitSeconds);
  return 1;
}

int usageError(const std::string& why) {
  if (!why.empty()) fprintf(stderr, "xpl-send: %s\n", why.c_str());
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  xPL_parseCommonArgs(&argc, argv, FALSE);
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "-help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  Options opt;
  std::string why;
  if (!parseOptions(argc, argv, &opt, &why)) return usageError(why);

  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    fprintf(stderr, "xpl-send: unable to start xPL\n");
    return 1;
  }
  xPL_ServicePtr service =
      opt.hasSource ? xPL_createService(opt.source.vendor.c_str(), opt.source.device.c_str(),
                                        opt.source.instance.c_str())
                    : xPL_createService("vellomo", "send", nullptr);
  xPL_MessagePtr msg = buildMessage(service, opt);
  int status = 0;
  if (opt.waitSeconds > 0) {
    status = waitForReplies(service, msg, opt);
  } else if (!xPL_sendServiceMessage(service, msg)) {
    fprintf(stderr, "xpl-send: message not sent\n");
    status = 1;
  }
  xPL_releaseMessage(msg);
  xPL_releaseService(service);
  xPL_shutdown();
  return status;
}
