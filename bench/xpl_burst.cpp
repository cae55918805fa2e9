// xpl_burst: the xPL side of the long soak run of the daemon (scripts/soak.sh).
// Every few seconds it puts a burst of datagrams on the namespace's xPL
// network, then stays quiet until the next one: mostly hvac.request queries
// for the gateway, a few hvac.basic commands and osd.basic texts, messages
// meant for others and datagrams that are no xPL message at all (broadcast,
// which the hub drops, and straight to the gateway's own port). It hears
// every broadcast on the xPL port and counts the gateway's answers, reports
// and heartbeats; at the end it prints the figures, one "name=value" a line.
//
//   xpl_burst --gateway VENDOR-DEVICE.INSTANCE --seconds N [--every SECONDS]
//             [--size DATAGRAMS] [--zones N] [--pace-us MICROSECONDS]
//             [--commands-every BURSTS] [--osd-every BURSTS] [--osd-delay SECONDS]
//
// Exit status 0 when it ran (the figures say how well), 1 when it could not
// listen or never heard the gateway, 2 on a bad command line. Like all that
// speaks xPL, run it only inside scripts/netns-run.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "xpl_net.h"
#include "xpl_wire.h"

namespace {

const char* const kSelf = "acme-soak.burst";

struct Options {
  std::string gateway;
  int seconds = 0;
  int every = 2;
  int size = 200;
  int zones = 64;
  int paceUs = 500;
  int commandsEvery = 5;
  int osdEvery = 10;
  int osdDelay = 8;
};

enum class Kind { Unknown, Temp, Humid };

struct Counts {
  long bursts = 0, sent = 0, sendFailures = 0;
  long queries = 0, invalidQueries = 0, answers = 0, strayAnswers = 0;
  long commands = 0, busCommands = 0, texts = 0, foreign = 0, malformed = 0;
  long heartbeats = 0, reports = 0, confirms = 0, heard = 0;
  std::map<std::string, long> askedBy, answeredBy;
  long longestQueue = 0;
  WirePairs lastHealth;  // the gateway's own figures, as last answered
};

int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleepUs(long us) {
  timespec t = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

// ---- What the bursts carry -----------------------------------------------------------

// One query: the request items, and whether the gateway answers it.
struct Query {
  WirePairs body;
  bool answered;
};

// The n-th query: the kind goes round twelve places, the zone and the
// variant of a kind (set point, counter, refusal) change from round to round.
Query queryFor(long n, int zones) {
  const std::string zone = std::to_string(n % zones + 1);
  const long v = n / 12;
  static const char* const kSetpoints[] = {"heat", "cool", "humid", "dehum"};
  static const char* const kStates[] = {"IDLE", "COOL", "HEAT", "HUMID", "DEHUM"};
  switch (n % 12) {
    case 0:
      return {{{"request", "gateinfo"}}, true};
    case 1:
      return {{{"request", "zonelist"}}, true};
    case 2:
      return {{{"request", "zoneinfo"}, {"zone", zone}}, true};
    case 3:
    case 4:
      return {{{"request", "zone"}, {"zone", zone}}, true};
    case 5:
      return {{{"request", "setpoint"}, {"zone", zone}, {"setpoint", kSetpoints[v % 4]}}, true};
    case 6:
      return {{{"request", "runtime"}, {"zone", zone}, {"state", kStates[v % 5]}}, true};
    case 7:
      return {{{"request", "fantime"}, {"zone", zone}, {"state", v % 2 ? "ON" : "off"}}, true};
    case 8:
      return {{{"request", "health"}}, true};
    case 9:
      return {{{"request", "ZONE"}, {"zone", zone}}, true};
    case 10:
      return {{{"request", "zone"}, {"zone", v % 2 ? "0" : "65"}}, false};
    default:
      return {{{"request", v % 2 ? "status" : "setpoint"}, {"zone", zone}}, false};
  }
}

std::vector<std::string> foreignTexts() {
  return {
      wireText("xpl-trig", "acme-other.one", "*", "sensor.basic",
               {{"device", "outside"}, {"type", "temp"}, {"current", "21"}}),
      wireText("xpl-cmnd", kSelf, "acme-other.unit", "hvac.basic",
               {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cool"}}),
      wireText("xpl-cmnd", kSelf, "vellomo-calidrom.someoneelse", "hvac.request",
               {{"request", "gateinfo"}}),
      wireText("xpl-cmnd", kSelf, "vellomo-calidrom.someoneelse", "config.response",
               {{"type", "device"}, {"device", "/dev/null"}}),
      wireText("xpl-stat", "acme-other.two", "*", "hvac.zone",
               {{"zone", "1"}, {"temperature", "9"}}),
      wireText("xpl-trig", "acme-other.three", "*", "x10.basic",
               {{"command", "on"}, {"device", "a1"}}),
  };
}

// Datagrams that are no valid xPL message; the second half goes straight to
// the gateway's port, since the hub relays nothing it cannot parse.
std::vector<std::string> malformedTexts() {
  std::string noise;
  for (int i = 0; i < 600; i++) noise += static_cast<char>((i * 37 + 11) & 0xff);
  const std::string valid =
      wireText("xpl-cmnd", kSelf, "*", "hvac.request", {{"request", "gateinfo"}});
  return {
      noise,
      valid.substr(0, valid.size() / 2),
      "xpl-cmnd\n{\nhop=1\nsource=acme-soak.burst\ntarget=*\n}\nhvac.request\n{\nrequest\n}\n",
      "xpl-cmnd\n{\nhop=x\nsource=acme-soak.burst\ntarget=*\n}\nhvac.request\n{\n"
      "request=gateinfo\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=acme-soak\ntarget=*\n}\nhvac.request\n{\nrequest=gateinfo\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=acme-soak.burst\ntarget=*\n}\nhvac\n{\nrequest=gateinfo\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=acme-soak.burst\ntarget=*\n}\nhvac.request\n{\nrequest=" +
          std::string(1200, 'Z') + "\n",
      std::string("xpl-cmnd\n{\nhop=1\nsource=acme-soak.burst\0\ntarget=*\n}\n", 50),
  };
}

// ---- The run -------------------------------------------------------------------------

class Burster {
 public:
  explicit Burster(const Options& o)
      : o_(o),
        listener_(kXplPort, true, 4 << 20),
        foreign_(foreignTexts()),
        malformed_(malformedTexts()),
        kinds_(static_cast<size_t>(o.zones) + 1, Kind::Unknown) {}

  bool ok() const { return listener_.ok() && sender_.ok(); }
  bool findGateway();
  void run();
  void linger(int ms) { hear(nowMs() + ms); }
  void print() const;

 private:
  void burst();
  void send(const std::string& type, const std::string& schema, const WirePairs& body,
            const std::string& target = "");
  void sendQuery();
  void sendCommand(bool toTheBus);
  void sendText();
  void sendOdd();
  int usableZone(Kind wanted);
  void hear(int64_t untilMs);
  void take(const std::string& text);

  Options o_;
  UdpPeer listener_;
  UdpPeer sender_;
  std::vector<std::string> foreign_, malformed_;
  std::vector<Kind> kinds_;
  Counts c_;
  int gatewayPort_ = 0;
  long queryNo_ = 0, commandNo_ = 0, busNo_ = 0, textNo_ = 0, oddNo_ = 0, zoneNo_ = 0;
};

void Burster::send(const std::string& type, const std::string& schema, const WirePairs& body,
                   const std::string& target) {
  const std::string text =
      wireText(type, kSelf, target.empty() ? o_.gateway : target, schema, body);
  (sender_.broadcast(text) ? c_.sent : c_.sendFailures)++;
}

void Burster::sendQuery() {
  Query q = queryFor(queryNo_++, o_.zones);
  send("xpl-cmnd", "hvac.request", q.body);
  (q.answered ? c_.queries : c_.invalidQueries)++;
  if (q.answered) c_.askedBy[q.body[0].second]++;
}

// A zone the gateway has answered for, of that kind; 0 if none yet.
int Burster::usableZone(Kind wanted) {
  for (int i = 0; i < o_.zones; i++) {
    const int zone = static_cast<int>(zoneNo_++ % o_.zones) + 1;
    if (kinds_[static_cast<size_t>(zone)] == wanted) return zone;
  }
  return 0;
}

// A command for the bus (set point, mode or fan, kept in sensible ranges)
// or one the gateway handles alone (a run-time counter reset, or refused).
void Burster::sendCommand(bool toTheBus) {
  const long n = toTheBus ? busNo_++ : commandNo_++;
  c_.commands++;
  if (!toTheBus) {
    const std::string zone = n % 3 ? std::to_string(n % o_.zones + 1) : "99";
    send("xpl-cmnd", "hvac.basic",
         {{"command", n % 2 ? "reset-runtime" : "reset-fantime"},
          {"zone", zone},
          {"state", n % 2 ? "HEAT" : "ON"}});
    return;
  }
  const bool temp = n % 3 != 2;
  const int zone = usableZone(temp ? Kind::Temp : Kind::Humid);
  if (zone == 0) return;
  const std::string z = std::to_string(zone);
  c_.busCommands++;
  if (!temp) {
    send("xpl-cmnd", "hvac.basic",
         {{"command", "setpoint"},
          {"zone", z},
          {"setpoint", n % 2 ? "humid" : "dehum"},
          {"humidity", std::to_string((n % 2 ? 38 : 50) + n % 5)}});
  } else if (n % 4 == 0) {
    static const char* const kModes[] = {"heat", "cool", "auto"};
    send("xpl-cmnd", "hvac.basic",
         {{"command", "hvac-mode"}, {"zone", z}, {"mode", kModes[(n / 4) % 3]}});
  } else if (n % 4 == 1) {
    send("xpl-cmnd", "hvac.basic",
         {{"command", "fan-mode"}, {"zone", z}, {"mode", n % 8 == 1 ? "on" : "auto"}});
  } else {
    send("xpl-cmnd", "hvac.basic",
         {{"command", "setpoint"},
          {"zone", z},
          {"setpoint", n % 2 ? "heat" : "cool"},
          {"temperature", std::to_string((n % 2 ? 67 : 73) + n % 3)}});
  }
}

// A text for one thermostat's screen; now and then a clear without text,
// which ends the one shown.
void Burster::sendText() {
  const long n = textNo_++;
  const int zone = usableZone(n % 2 ? Kind::Humid : Kind::Temp);
  if (zone == 0) return;
  c_.texts++;
  if (n % 4 == 3) {
    send("xpl-cmnd", "osd.basic", {{"command", "clear"}, {"zone", std::to_string(zone)}});
    return;
  }
  std::string text =
      "Soak " + std::to_string(n) + " " + std::string(static_cast<size_t>(n % 36), 'x');
  send("xpl-cmnd", "osd.basic",
       {{"command", "write"},
        {"zone", std::to_string(zone)},
        {"text", text},
        {"delay", std::to_string(o_.osdDelay)}});
}

// A message for someone else, or a datagram that is no message.
void Burster::sendOdd() {
  const long n = oddNo_++;
  if (n % 2 == 0) {
    c_.foreign++;
    (sender_.broadcast(foreign_[static_cast<size_t>(n / 2) % foreign_.size()]) ? c_.sent
                                                                               : c_.sendFailures)++;
    return;
  }
  c_.malformed++;
  const std::string& text = malformed_[static_cast<size_t>(n / 2) % malformed_.size()];
  const bool direct = gatewayPort_ > 0 && (n / 2) % 2 == 1;
  const bool sent =
      direct ? sender_.sendTo(static_cast<uint16_t>(gatewayPort_), text) : sender_.broadcast(text);
  (sent ? c_.sent : c_.sendFailures)++;
}

void Burster::burst() {
  const long no = c_.bursts++;
  int left = o_.size;
  if (o_.commandsEvery > 0 && no % o_.commandsEvery == 0) {
    sendCommand(true);
    left--;
  }
  if (o_.osdEvery > 0 && no % o_.osdEvery == 0) {
    sendText();
    left--;
  }
  for (int i = 0; i < 3 && left > 0; i++, left--) sendCommand(false);
  const int odd = o_.size / 8;
  for (int i = 0; left > 0; i++, left--) {
    if (i % 8 == 7 && i / 8 < odd) {
      sendOdd();
    } else {
      sendQuery();
    }
    if (o_.paceUs > 0) sleepUs(o_.paceUs);
    if (i % 16 == 15) hear(0);
  }
}

void Burster::run() {
  const int64_t start = nowMs();
  const int64_t end = start + static_cast<int64_t>(o_.seconds) * 1000;
  for (int64_t next = start; next < end; next += o_.every * 1000) {
    hear(next);
    burst();
  }
  hear(end);
}

// Reads what arrives until that time (0: only what is queued now).
void Burster::hear(int64_t untilMs) {
  static char buffer[65536];
  for (;;) {
    const int64_t left = untilMs - nowMs();
    pollfd ready = {listener_.fd(), POLLIN, 0};
    if (poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) {
      if (left <= 0) return;
      continue;
    }
    for (;;) {
      const ssize_t n = recv(listener_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      take(std::string(buffer, static_cast<size_t>(n)));
    }
  }
}

// Counts what the gateway said; learns each zone's kind from its answers.
void Burster::take(const std::string& text) {
  if (text.find("source=" + o_.gateway + "\n") == std::string::npos) return;
  c_.heard++;
  const WireMessage m = readWire(text);
  if (!m.valid) return;
  if (m.schema == "hbeat.app" || m.schema == "config.app") {
    c_.heartbeats++;
    gatewayPort_ = std::atoi(m.value("port").c_str());
  } else if (m.type == "xpl-trig" && (m.schema == "hvac.zone" || m.schema == "hvac.setpoint")) {
    c_.reports++;
  } else if (m.schema == "osd.confirm") {
    c_.confirms++;
  } else if (m.type == "xpl-stat" && m.target() == kSelf && m.schema.rfind("hvac.", 0) == 0) {
    const std::string asked = m.schema.substr(5);
    c_.answers++;
    (c_.askedBy.count(asked) ? c_.answeredBy[asked] : c_.strayAnswers)++;
    if (asked == "health" && m.value("zone") == "<missing>") {
      c_.lastHealth = m.body;
      c_.longestQueue = std::max(c_.longestQueue, std::atol(m.value("queue-length").c_str()));
    }
    if ((asked == "zone" || asked == "ZONE") && m.value("hvac-mode") != "unknown") {
      const int zone = std::atoi(m.value("zone").c_str());
      if (zone >= 1 && zone <= o_.zones) {
        kinds_[static_cast<size_t>(zone)] =
            m.value("temperature") != "<missing>" ? Kind::Temp : Kind::Humid;
      }
    }
  }
}

// Asks everyone for heartbeats (a discovery request is a broadcast) and
// waits for the gateway's, which gives its port.
bool Burster::findGateway() {
  send("xpl-cmnd", "hbeat.request", {{"command", "request"}}, "*");
  const int64_t end = nowMs() + 15000;
  while (gatewayPort_ == 0 && nowMs() < end) hear(nowMs() + 100);
  return gatewayPort_ != 0;
}

void Burster::print() const {
  printf("bursts=%ld\nsent=%ld\nsend-failures=%ld\n", c_.bursts, c_.sent, c_.sendFailures);
  printf("queries=%ld\nanswers=%ld\ninvalid-queries=%ld\nstray-answers=%ld\n", c_.queries,
         c_.answers - c_.strayAnswers, c_.invalidQueries, c_.strayAnswers);
  for (const auto& [kind, asked] : c_.askedBy) {
    const auto it = c_.answeredBy.find(kind);
    printf("answers-%s=%ld/%ld\n", kind.c_str(), it == c_.answeredBy.end() ? 0 : it->second, asked);
  }
  printf("commands=%ld\nbus-commands=%ld\ntexts=%ld\nforeign=%ld\nmalformed=%ld\n", c_.commands,
         c_.busCommands, c_.texts, c_.foreign, c_.malformed);
  printf("heartbeats=%ld\nreports=%ld\nosd-confirms=%ld\n", c_.heartbeats, c_.reports, c_.confirms);
  printf("longest-queue=%ld\n", c_.longestQueue);
  for (const auto& [name, value] : c_.lastHealth)
    printf("health-%s=%s\n", name.c_str(), value.c_str());
}

// ---- Command line --------------------------------------------------------------------

[[noreturn]] void usage() {
  fprintf(
      stderr,
      "usage: xpl_burst --gateway VENDOR-DEVICE.INSTANCE --seconds N [--every SECONDS]\n"
      "                 [--size DATAGRAMS] [--zones N] [--pace-us MICROSECONDS]\n"
      "                 [--commands-every BURSTS] [--osd-every BURSTS] [--osd-delay SECONDS]\n");
  exit(2);
}

int number(const char* text, int low, int high) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) usage();
  return static_cast<int>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  const struct {
    const char* name;
    int* field;
    int low, high;
  } numbers[] = {
      {"--seconds", &o.seconds, 1, 86400},     {"--every", &o.every, 1, 60},
      {"--size", &o.size, 1, 10000},           {"--zones", &o.zones, 1, 64},
      {"--pace-us", &o.paceUs, 0, 100000},     {"--commands-every", &o.commandsEvery, 0, 100000},
      {"--osd-every", &o.osdEvery, 0, 100000}, {"--osd-delay", &o.osdDelay, 1, 3600}};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    bool known = strcmp(argv[i], "--gateway") == 0;
    if (known) o.gateway = argv[i + 1];
    for (const auto& n : numbers) {
      if (strcmp(argv[i], n.name) != 0) continue;
      *n.field = number(argv[i + 1], n.low, n.high);
      known = true;
    }
    if (!known) usage();
  }
  if (o.gateway.empty() || o.seconds == 0) usage();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Burster burster(options);
  if (!burster.ok()) {
    fprintf(stderr, "xpl_burst: cannot listen on the xPL port\n");
    return 1;
  }
  if (!burster.findGateway()) {
    fprintf(stderr, "xpl_burst: no heartbeat from %s\n", options.gateway.c_str());
    return 1;
  }
  burster.run();
  burster.linger(3000);
  burster.print();
  return 0;
}
