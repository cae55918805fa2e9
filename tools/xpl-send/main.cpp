// xpl-send: sends one xPL message and exits, for trying the gateway and for
// tests.
//
//   xpl-send [-interface NAME] [-xpldebug] [-m cmnd|stat|trig]
//            [-t TARGET] [-s VENDOR-DEVICE.INSTANCE] CLASS.TYPE [NAME=VALUE ...]
//
// TARGET is "*" (the default), VENDOR-DEVICE.INSTANCE, or XPL-GROUP.NAME.
// The source defaults to vellomo-send.<generated>. Exit status 0 when the
// message went out, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xPL.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: xpl-send [-interface NAME] [-xpldebug] [-m cmnd|stat|trig] [-t TARGET]\n"
          "                [-s VENDOR-DEVICE.INSTANCE] CLASS.TYPE [NAME=VALUE ...]\n");
  exit(1);
}

xPL_MessageType parseType(const char* word) {
  if (strcmp(word, "cmnd") == 0) return xPL_MESSAGE_COMMAND;
  if (strcmp(word, "stat") == 0) return xPL_MESSAGE_STATUS;
  if (strcmp(word, "trig") == 0) return xPL_MESSAGE_TRIGGER;
  usage();
  return xPL_MESSAGE_ANY;
}

// Splits VENDOR-DEVICE.INSTANCE; false when a part separator is missing.
bool splitIdentity(const std::string& text, std::string& vendor, std::string& device,
                   std::string& instance) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  size_t dot = text.find('.', dash + 1);
  if (dot == std::string::npos) return false;
  vendor = text.substr(0, dash);
  device = text.substr(dash + 1, dot - dash - 1);
  instance = text.substr(dot + 1);
  return true;
}

void applyTarget(xPL_MessagePtr msg, const std::string& target) {
  if (target == "*") return;
  if (target.size() > 10 && strncasecmp(target.c_str(), "XPL-GROUP.", 10) == 0) {
    xPL_setBroadcastMessage(msg, FALSE);
    xPL_setTargetGroup(msg, target.c_str() + 10);
    return;
  }
  std::string vendor, device, instance;
  if (!splitIdentity(target, vendor, device, instance)) usage();
  xPL_setBroadcastMessage(msg, FALSE);
  xPL_setTarget(msg, vendor.c_str(), device.c_str(), instance.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  xPL_parseCommonArgs(&argc, argv, FALSE);
  xPL_MessageType type = xPL_MESSAGE_COMMAND;
  std::string target = "*", source;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (i + 1 >= argc) usage();
    if (strcmp(argv[i], "-m") == 0) {
      type = parseType(argv[++i]);
    } else if (strcmp(argv[i], "-t") == 0) {
      target = argv[++i];
    } else if (strcmp(argv[i], "-s") == 0) {
      source = argv[++i];
    } else {
      usage();
    }
  }
  if (i >= argc) usage();
  std::string schema = argv[i++];
  size_t dot = schema.find('.');
  if (dot == std::string::npos) usage();

  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    fprintf(stderr, "xpl-send: unable to start xPL\n");
    return 1;
  }
  std::string vendor = "vellomo", device = "send", instance;
  if (!source.empty() && !splitIdentity(source, vendor, device, instance)) usage();
  xPL_ServicePtr service = xPL_createService(vendor.c_str(), device.c_str(),
                                             instance.empty() ? nullptr : instance.c_str());

  xPL_MessagePtr msg = xPL_createBroadcastMessage(service, type);
  applyTarget(msg, target);
  xPL_setSchema(msg, schema.substr(0, dot).c_str(), schema.substr(dot + 1).c_str());
  for (; i < argc; i++) {
    const char* eq = strchr(argv[i], '=');
    if (eq == nullptr) usage();
    std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
    xPL_addMessageNamedValue(msg, name.c_str(), eq + 1);
  }
  Bool sent = xPL_sendServiceMessage(service, msg);
  xPL_releaseMessage(msg);
  xPL_releaseService(service);
  xPL_shutdown();
  if (!sent) fprintf(stderr, "xpl-send: message not sent\n");
  return sent ? 0 : 1;
}
