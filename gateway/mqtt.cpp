// mqtt: the gateway on an MQTT broker, beside xPL.
//
// The broker connection lives in the xPL event loop like the thermostat
// link: libmosquitto's socket is one more registered descriptor (watched
// for writing only while it has something to send), its read and write
// calls run from the descriptor's handler and its housekeeping from a
// 1-second timer, which also makes the connection attempts, backing off up
// to a minute while the broker is away. Nothing here waits.
//
// Everything published is retained state: the latest payload of each topic
// is kept here (never a queue), published when it changes while connected
// and all of it again after every connection. Commands from the base topic
// become the same bus lines hvac.basic queues, watched until the zone shows
// the value; their outcome goes to the zone's result topic.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "mqtt.h"

namespace {

constexpr int kMaxBackoff = 60;
constexpr int kDiagnosticsEvery = 60;
constexpr long kConfirmSeconds = 10;
constexpr const char* kIdFile = "razizeded-ive.id";

enum class Conn { Waiting, Connecting, Connected };

mosquitto* client = nullptr;
Conn state = Conn::Waiting;
int watchedFd = -1;
bool watchingWrite = false;
long nextAttempt = 0;
int backoff = 1;
int ticks = 0;
std::string gatewayId;

// The latest payload of every retained topic but the zones' state items.
std::map<std::string, std::string> retained;

// A zone's state items: topics made once, payloads as last published.
struct ZoneItem {
  const char* name;
  std::string topic;
  std::string payload;
};
struct ZoneCache {
  std::vector<ZoneItem> items;
  std::string available;     // "online", "offline", or "" before it was heard
  std::string signature;     // what its discovery configs were made from
  unsigned sensorsRead = 0;  // remote positions read, by bit
};
ZoneCache zones[ZONE_COUNT];
std::vector<MqttItem> scratch;

const MqttSettings& S() {
  return mqttSettings();
}

std::string zoneTopic(int slot, const char* item) {
  return S().topic + "/zone/" + std::to_string(slot + 1) + "/" + item;
}

void trace(const char* format, const char* a, const char* b = "") {
  if (!debug) return;
  fputs("mqtt: ", stderr);
  fprintf(stderr, format, a, b);
  fputc('\n', stderr);
}

// ---- The descriptor ---------------------------------------------------------

void ioHandler(int fd, int revents, int);

// Watches the socket for reading, and for writing only while something
// waits to go (the CONNECT packet of a connection in progress among it): a
// socket watched for writing with nothing to write would spin the loop.
void updateWatch() {
  const int fd = client != nullptr ? mosquitto_socket(client) : -1;
  const bool write = fd >= 0 && mosquitto_want_write(client);
  if (fd == watchedFd && write == watchingWrite) return;
  if (watchedFd >= 0) xPL_removeIODevice(watchedFd);
  watchedFd = fd;
  watchingWrite = write;
  if (fd >= 0) xPL_addIODevice(ioHandler, 0, fd, TRUE, write ? TRUE : FALSE, TRUE);
}

void lost(int rc);

void ioHandler(int, int revents, int) {
  int rc = MOSQ_ERR_SUCCESS;
  if (revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(client, 1);
  if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT) && mosquitto_socket(client) >= 0)
    rc = mosquitto_loop_write(client, 1);
  // A failed TLS handshake closes the socket without telling.
  if (state != Conn::Waiting && mosquitto_socket(client) < 0) lost(rc);
  updateWatch();
}

// ---- Publishing -------------------------------------------------------------

void send(const std::string& topic, const std::string& payload, bool retain) {
  if (state != Conn::Connected) return;
  mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 0, retain);
}

// Keeps the topic's payload and publishes it when it changed.
void keep(const std::string& topic, const std::string& payload) {
  std::string& kept = retained[topic];
  if (kept == payload) return;
  kept = payload;
  send(topic, payload, true);
}

// Open and loaded, as the health figures' "ready": a link opened again
// after a loss is "offline" until its load has run.
const char* linkAvailability() {
  return linkState() == LINK_READY ? "online" : "offline";
}

void zoneState(int slot) {
  ZoneCache& cache = zones[slot];
  mqttZoneItems(slot, cache.sensorsRead, &scratch);
  for (const MqttItem& item : scratch) {
    ZoneItem* kept = nullptr;
    for (ZoneItem& z : cache.items) {
      if (z.name == item.name) kept = &z;
    }
    if (kept == nullptr) {
      cache.items.push_back({item.name, zoneTopic(slot, item.name), ""});
      kept = &cache.items.back();
    }
    if (kept->payload == item.payload) continue;
    kept->payload = item.payload;
    send(kept->topic, kept->payload, true);
  }
}

void zoneAvailability(int slot) {
  if (!devices[slot].present) return;
  const char* now = zoneUsable(slot) ? "online" : "offline";
  if (zones[slot].available == now) return;
  zones[slot].available = now;
  send(zoneTopic(slot, "available"), now, true);
}

std::string signature(const devtype& zone) {
  std::string out = {static_cast<char>('0' + zone.type), static_cast<char>('0' + zone.scale)};
  for (rs_t kind : zone.mod_types) out.push_back(static_cast<char>('0' + kind));
  return out + std::string(zone.id, strnlen(zone.id, sizeof zone.id));
}

void publishConfigs(const std::vector<MqttConfig>& configs) {
  for (const MqttConfig& c : configs) keep(c.topic, c.payload);
}

// A zone is announced once it is set up: its kind, scale, sensors and
// model are known by then.
void zoneDiscovery(int slot) {
  if (!S().discovery || !zoneUsable(slot)) return;
  const std::string now = signature(devices[slot]);
  if (now == zones[slot].signature) return;
  zones[slot].signature = now;
  std::vector<MqttConfig> configs;
  mqttZoneConfigs(S(), gatewayId, slot, &configs);
  publishConfigs(configs);
}

void diagnostics() {
  for (int slot = 0; slot < ZONE_COUNT; slot++) {
    if (devices[slot].present) keep(zoneTopic(slot, "diagnostics"), mqttZoneDiagnostics(slot));
  }
  keep(S().topic + "/health", mqttGatewayHealth());
}

// Everything kept, again: after a connection, and when Home Assistant
// comes back (its "online" on the discovery prefix's status topic).
void republish() {
  send(S().topic + "/status", "online", true);
  for (const auto& [topic, payload] : retained) send(topic, payload, true);
  for (int slot = 0; slot < ZONE_COUNT; slot++) {
    for (const ZoneItem& item : zones[slot].items) send(item.topic, item.payload, true);
    if (!zones[slot].available.empty())
      send(zoneTopic(slot, "available"), zones[slot].available, true);
  }
}

void sweep() {
  keep(S().topic + "/link", linkAvailability());
  for (int slot = 0; slot < ZONE_COUNT; slot++) {
    zoneAvailability(slot);
    zoneDiscovery(slot);
  }
}

// ---- Commands from MQTT -----------------------------------------------------

struct Watch {
  bool active = false;
  int tag = 0;
  int expected = 0;
  int attempts = 0;
  long deadline = 0;  // 0 while the line waits in the queue
  MqttCommand command{};
  char item[24] = "";
  char payload[32] = "";
};
Watch watches[ZONE_COUNT][WATCH_KINDS];
int lastTag = 0;  // MQTT lines carry negative tags, xPL's confirmations positive ones

void result(int slot, const char* item, const char* payload, const char* outcome) {
  const nlohmann::json r = {{"item", item}, {"value", payload}, {"result", outcome}};
  send(zoneTopic(slot, "result"), mqttJsonText(r), false);
}

void finish(Watch& w, int slot, const char* outcome) {
  result(slot, w.item, w.payload, outcome);
  w.active = false;
}

void writeLine(Watch& w) {
  w.attempts++;
  w.deadline = 0;
  aawriteTagged(w.command.line, w.command.length, w.tag);
}

bool watchOf(int tag, int* slot, int* kind) {
  for (int s = 0; s < ZONE_COUNT; s++) {
    for (int k = 0; k < WATCH_KINDS; k++) {
      if (watches[s][k].active && watches[s][k].tag == tag) return *slot = s, *kind = k, true;
    }
  }
  return false;
}

void checkWatches() {
  const long now = gw_now();
  for (int slot = 0; slot < ZONE_COUNT; slot++) {
    for (Watch& w : watches[slot]) {
      if (!w.active || w.deadline == 0 || now < w.deadline) continue;
      if (w.attempts < 2) {
        writeLine(w);
      } else {
        trace("failed: %s", w.command.line);
        finish(w, slot, "failed");
      }
    }
  }
}

// "<topic>/zone/<n>/<item>/set": the slot and the item, or FALSE.
bool commandTopic(const char* topic, int* slot, std::string* item) {
  const std::string prefix = S().topic + "/zone/";
  if (strncmp(topic, prefix.c_str(), prefix.size()) != 0) return false;
  const char* rest = topic + prefix.size();
  char* end = nullptr;
  const long zone = strtol(rest, &end, 10);
  if (end == rest || *end != '/' || zone < 1 || zone > ZONE_COUNT || rest[0] == '0') return false;
  const char* name = end + 1;
  const char* slash = strchr(name, '/');
  if (slash == nullptr || strcmp(slash, "/set") != 0 || slash == name) return false;
  *slot = static_cast<int>(zone) - 1;
  item->assign(name, static_cast<size_t>(slash - name));
  return true;
}

void command(int slot, const std::string& item, const std::string& payload) {
  MqttCommand parsed{};
  const char* why = "";
  // A NUL would cut the payload short of what was sent: "72<NUL>junk" is no "72".
  const bool fits = item.size() < sizeof Watch::item && payload.size() < sizeof Watch::payload &&
                    payload.find('\0') == std::string::npos;
  // The write queue's room for commands bounds MQTT's as it does xPL's.
  const bool room = aaroomforcommand();
  if (!fits || !room ||
      !mqttParseCommand(S(), slot, item.c_str(), payload.c_str(), &parsed, &why)) {
    if (!fits) why = "too long or not text";
    if (fits && !room) why = "write queue full";
    if (debug)
      fprintf(stderr, "mqtt: rejected zone %d %s \"%s\": %s\n", slot + 1, item.c_str(),
              payload.c_str(), why);
    result(slot, fits ? item.c_str() : "", fits ? payload.c_str() : "", "rejected");
    return;
  }
  Watch& w = watches[slot][parsed.kind];
  if (w.active) finish(w, slot, "replaced");
  w = Watch();
  w.active = true;
  w.tag = lastTag = lastTag <= -1000000000 ? -1 : lastTag - 1;
  w.expected = parsed.expected;
  w.command = parsed;
  snprintf(w.item, sizeof w.item, "%s", item.c_str());
  snprintf(w.payload, sizeof w.payload, "%s", payload.c_str());
  writeLine(w);
}

// ---- Connection -------------------------------------------------------------

void scheduleAttempt() {
  state = Conn::Waiting;
  nextAttempt = gw_now() + backoff;
  backoff = backoff * 2 > kMaxBackoff ? kMaxBackoff : backoff * 2;
}

void onConnect(mosquitto*, void*, int rc) {
  if (rc != 0) {
    trace("broker refused the connection: %s", mosquitto_connack_string(rc));
    return;  // the library closes the socket and reports the disconnection
  }
  trace("connected to %s", S().host.c_str());
  state = Conn::Connected;
  backoff = 1;
  const std::string commands = S().topic + "/zone/+/+/set";
  mosquitto_subscribe(client, nullptr, commands.c_str(), 0);
  if (S().discovery) {
    const std::string status = S().discoveryPrefix + "/status";
    mosquitto_subscribe(client, nullptr, status.c_str(), 0);
  }
  republish();
  sweep();
}

void lost(int rc) {
  if (watchedFd >= 0) xPL_removeIODevice(watchedFd);
  watchedFd = -1;
  watchingWrite = false;
  if (state == Conn::Waiting) return;
  trace("connection to the broker ended (%s)", mosquitto_strerror(rc));
  scheduleAttempt();
}

void onDisconnect(mosquitto*, void*, int rc) {
  lost(rc);
}

void onMessage(mosquitto*, void*, const mosquitto_message* m) {
  const std::string payload(static_cast<const char*>(m->payload),
                            m->payload != nullptr ? static_cast<size_t>(m->payloadlen) : 0);
  if (S().discovery && S().discoveryPrefix + "/status" == m->topic) {
    if (payload == "online") republish();
    return;
  }
  int slot = 0;
  std::string item;
  if (commandTopic(m->topic, &slot, &item)) command(slot, item, payload);
}

void attempt() {
  state = Conn::Connecting;
  const int rc =
      mosquitto_connect_async(client, S().host.c_str(), S().effectivePort(), S().keepalive);
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client) < 0) {
    trace("cannot reach the broker: %s",
          rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    scheduleAttempt();
    return;
  }
  updateWatch();
}

void tickHandler(int, xPL_ObjectPtr) {
  if (state == Conn::Waiting && gw_now() >= nextAttempt) attempt();
  if (state != Conn::Waiting) mosquitto_loop_misc(client);
  if (state != Conn::Waiting && mosquitto_socket(client) < 0) lost(MOSQ_ERR_NO_CONN);
  sweep();
  checkWatches();
  if (++ticks % kDiagnosticsEvery == 0) diagnostics();
  updateWatch();
}

std::string randomId() {
  unsigned char bytes[6] = {};
  if (FILE* f = fopen("/dev/urandom", "rb")) {
    if (fread(bytes, 1, sizeof bytes, f) != sizeof bytes)
      bytes[0] ^= static_cast<unsigned char>(rand());
    fclose(f);
  }
  char text[16];
  snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3],
           bytes[4], bytes[5]);
  return text;
}

// The id file sits in the working directory beside the configuration
// file and is treated as carefully: never followed through a symbolic
// link, never a device or a pipe (a pipe would hold the start for good).
int openIdFile(const char* file, int flags) {
  const int fd = open(file, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The kept id: 1 to 32 letters, digits and "-" on the file's first line.
bool readIdFile(const char* file, std::string* out) {
  const int fd = openIdFile(file, O_RDONLY);
  if (fd < 0) return false;
  char text[40] = "";
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  std::string id(text, got > 0 ? static_cast<size_t>(got) : 0);
  id = id.substr(0, id.find_first_of("\r\n"));
  bool usable = !id.empty() && id.size() <= 32;
  for (char c : id) usable = usable && (isalnum(static_cast<unsigned char>(c)) || c == '-');
  if (usable) *out = id;
  return usable;
}

bool writeIdFile(const char* file, const std::string& id) {
  const int fd = openIdFile(file, O_WRONLY | O_CREAT);
  if (fd < 0) return false;
  const std::string line = id + "\n";
  const bool written = ftruncate(fd, 0) == 0 &&
                       write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

bool setUpClient() {
  const MqttSettings& s = S();
  const std::string id = s.clientId.empty() ? "razizeded-ive-" + gatewayId : s.clientId;
  client = mosquitto_new(id.c_str(), true, nullptr);
  if (client == nullptr) return false;
  mosquitto_connect_callback_set(client, onConnect);
  mosquitto_disconnect_callback_set(client, onDisconnect);
  mosquitto_message_callback_set(client, onMessage);
  const std::string status = s.topic + "/status";
  mosquitto_will_set(client, status.c_str(), 7, "offline", 1, true);
  if (!s.username.empty())
    mosquitto_username_pw_set(client, s.username.c_str(),
                              s.password.empty() ? nullptr : s.password.c_str());
  if (s.tls()) {
    const char* cert = s.certFile.empty() ? nullptr : s.certFile.c_str();
    const char* key = s.keyFile.empty() ? nullptr : s.keyFile.c_str();
    if (mosquitto_tls_set(client, s.caFile.c_str(), nullptr, cert, key, nullptr) !=
        MOSQ_ERR_SUCCESS)
      return false;
    mosquitto_tls_insecure_set(client, false);
  }
  return true;
}

}  // namespace

std::string mqttGatewayId(const char* file) {
  std::string id;
  if (readIdFile(file, &id)) return id;
  id = randomId();
  if (!writeIdFile(file, id) && debug)
    fprintf(stderr, "mqtt: cannot keep the gateway id in %s: %s\n", file, strerror(errno));
  return id;
}

void mqttStart(void) {
  if (!mqttEnabled()) return;
  mosquitto_lib_init();
  gatewayId = mqttGatewayId(kIdFile);
  if (!setUpClient()) {
    if (debug) fputs("mqtt: cannot set up the MQTT client\n", stderr);
    return;
  }
  if (S().discovery) {
    std::vector<MqttConfig> configs;
    mqttGatewayConfigs(S(), gatewayId, &configs);
    publishConfigs(configs);
  }
  xPL_addTimeoutHandler(tickHandler, 1, nullptr);
  attempt();
}

void mqttZoneChanged(int slot, int external) {
  if (client == nullptr || slot < 0 || slot >= ZONE_COUNT) return;
  if (external >= 0 && external < SENSOR_POSITIONS) zones[slot].sensorsRead |= 1u << external;
  zoneState(slot);
  for (int kind = 0; kind < WATCH_KINDS; kind++) {
    Watch& w = watches[slot][kind];
    if (w.active && w.deadline != 0 && watchedValue(&devices[slot], kind) == w.expected)
      finish(w, slot, "confirmed");
  }
  updateWatch();
}

void mqttLineWritten(int tag) {
  int slot = 0, kind = 0;
  if (!watchOf(tag, &slot, &kind)) return;
  Watch& w = watches[slot][kind];
  w.deadline = gw_now() + kConfirmSeconds;
  if (watchedValue(&devices[slot], kind) == w.expected) finish(w, slot, "confirmed");
  updateWatch();
}

void mqttLineDropped(int tag) {
  int slot = 0, kind = 0;
  if (!watchOf(tag, &slot, &kind)) return;
  finish(watches[slot][kind], slot, "failed");
  updateWatch();
}

// A clean disconnection sends no will: "offline" goes out first, and both
// are given a moment to leave.
void mqttStop(void) {
  if (client == nullptr) return;
  if (state == Conn::Connected) {
    send(S().topic + "/status", "offline", true);
    mosquitto_disconnect(client);
    for (int i = 0; i < 20 && mosquitto_socket(client) >= 0 && mosquitto_want_write(client); i++) {
      pollfd p = {mosquitto_socket(client), POLLOUT, 0};
      if (poll(&p, 1, 50) > 0) mosquitto_loop_write(client, 1);
    }
  }
  if (watchedFd >= 0) xPL_removeIODevice(watchedFd);
  watchedFd = -1;
  mosquitto_destroy(client);
  client = nullptr;
  mosquitto_lib_cleanup();
}
