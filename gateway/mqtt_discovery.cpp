// mqtt_discovery: what the MQTT topics carry, and the Home Assistant
// discovery configs that describe them.
//
// A zone's state is read from the zone table only, so a topic shows what
// the thermostat reported, never what a command hoped for. Modes are
// written the way Home Assistant names them (the thermostat's automatic
// changeover is "heat_cool", emergency heat is heat with the preset
// "emergency_heat"), so the entities need no templates. Commands from MQTT
// are parsed here into the same bus lines hvac.basic queues.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "mqtt.h"

using nlohmann::json;

namespace {

// Modes without a climate name, humidify and dehumidify among them, give nullptr, and
// temperatureItems then adds neither "mode" nor "preset". Emergency heat shares "heat" here, so
// only the preset tells the two apart.
const char* climateMode(hvacmode_t mode) {
  switch (mode) {
    case MODE_HEAT:
    case MODE_EMHT:
      return "heat";
    case MODE_COOL:
      return "cool";
    case MODE_AUTO:
      return "heat_cool";
    case MODE_OFF:
      return "off";
    default:
      return nullptr;
  }
}

// The equipment state wins over the fan: a zone that heats with its fan running gives "heating",
// and "fan" means the fan runs alone. The mode is looked at last, only to tell "off" from "idle".
const char* action(const devtype& zone) {
  if (zone.modestate == MS_HEAT || zone.modestate == MS_HUMID) return "heating";
  if (zone.modestate == MS_COOL || zone.modestate == MS_DEHUM) return "cooling";
  if (zone.fanstate == FS_ON) return "fan";
  return zone.mode == MODE_OFF ? "off" : "idle";
}

// Sixteen bytes hold the longest 32-bit value, -2147483648, which takes 11 characters and the
// terminator.
std::string number(int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return text;
}

// The item keeps the name pointer, not a copy, so name must outlive the list. String literals and
// the kSensorNames entries do.
void add(std::vector<MqttItem>* items, const char* name, std::string payload) {
  items->push_back({name, std::move(payload)});
}

// A value the zone has not reported yet reads 0 in the zone table; no
// thermostat sends 0 for these (a temperature of 0 is kept as 100).
void addKnown(std::vector<MqttItem>* items, const char* name, int value) {
  if (value != 0) add(items, name, number(value));
}

void temperatureItems(const devtype& zone, std::vector<MqttItem>* items) {
  if (const char* mode = climateMode(zone.mode)) {
    add(items, "mode", mode);
    add(items, "preset", zone.mode == MODE_EMHT ? "emergency_heat" : "none");
  }
  // "target" is the one set point that counts in the present mode. With heat at 68 and cool at 76,
  // a heating zone gives 68 and a cooling zone 76. In automatic changeover and off no target is
  // added, but both set points below still are.
  if (zone.mode == MODE_HEAT || zone.mode == MODE_EMHT) addKnown(items, "target", zone.heatsp);
  if (zone.mode == MODE_COOL) addKnown(items, "target", zone.coolsp);
  addKnown(items, "temperature", zone.temp);
  addKnown(items, "heat-setpoint", zone.heatsp);
  addKnown(items, "cool-setpoint", zone.coolsp);
}

void humidityItems(const devtype& zone, std::vector<MqttItem>* items) {
  // Automatic mode shows both switches as "ON", since the zone may then do either. Off shows both
  // as "OFF", and an unknown mode adds neither switch.
  const bool both = zone.mode == MODE_AUTO;
  if (zone.mode != MODE_UNK) {
    add(items, "humidifier", zone.mode == MODE_HUMID || both ? "ON" : "OFF");
    add(items, "dehumidifier", zone.mode == MODE_DEHUMID || both ? "ON" : "OFF");
  }
  addKnown(items, "humidity", zone.humid);
  addKnown(items, "humid-setpoint", zone.humsp);
  addKnown(items, "dehum-setpoint", zone.dehumsp);
}

// Index p holds the name for position p + 1. mqttZoneItems publishes under these names and
// mqttZoneConfigs puts the same ones in the state topics, so the two cannot drift apart. The list
// needs one entry for each of the SENSOR_POSITIONS.
constexpr const char* kSensorNames[SENSOR_POSITIONS] = {
    "sensor/1", "sensor/2", "sensor/3", "sensor/4", "sensor/5", "sensor/6", "sensor/7", "sensor/8"};

bool sensorKnown(rs_t kind) {
  return kind == RS_CT || kind == RS_RT || kind == RS_CH || kind == RS_RH;
}

// Ask this only after sensorKnown has accepted the kind: whatever is not a temperature here is
// announced as humidity by measurement().
bool sensorIsTemperature(rs_t kind) {
  return kind == RS_CT || kind == RS_RT;
}

}  // namespace

// The list is emptied first, so a caller can reuse one vector from zone to zone. The slot is used
// as an index unchecked and must lie in the zone table.
void mqttZoneItems(int slot, unsigned sensorsRead, std::vector<MqttItem>* items) {
  items->clear();
  const devtype& zone = devices[slot];
  if (zone.type == TYPE_TEMP) temperatureItems(zone, items);
  if (zone.type == TYPE_HUMID) humidityItems(zone, items);
  // climate() announces the fan modes "auto" and "on", and mqttParseCommand compares with the same
  // words, so the strings in this table have to agree with them.
  if (zone.fan != FAN_UNK) add(items, "fan", fan_strings[zone.fan]);
  if (zone.modetime != 0) add(items, "action", action(zone));  // after its first HVAC reply
  for (int p = 0; p < SENSOR_POSITIONS; p++) {
    // Remote readings do not go through addKnown, because 0 can be a real reading here. The bit
    // decides instead: position index 2, topic "sensor/3", needs bit 0x4 in sensorsRead.
    if (sensorKnown(zone.mod_types[p]) && (sensorsRead & (1u << p)) != 0)
      add(items, kSensorNames[p], number(zone.mod_values[p]));
  }
}

// All figures travel in one JSON object, and each discovery sensor picks its own by key. A key
// renamed here must be renamed in kZoneFigures too, or that sensor finds no value.
std::string mqttZoneDiagnostics(int slot) {
  const devtype& zone = devices[slot];
  json out;
  // A zone that was never heard gives null; gw_now() less 0 would look like a huge but real age.
  out["last-reply"] = zone.lastheard == 0 ? json(nullptr) : json(gw_now() - zone.lastheard);
  out["replies"] = zonehealth[slot].replies;
  out["reinits"] = zonehealth[slot].reinits;
  // The position in this list is the index into mode_runtimes, so the order matters: s = 2 writes
  // mode_runtimes[2] as "heat-time".
  const char* const states[] = {"idle", "cool", "heat", "humid", "dehum"};
  for (int s = 0; s < 5; s++) out[std::string(states[s]) + "-time"] = zone.mode_runtimes[s];
  out["fan-off-time"] = zone.fan_runtimes[FS_OFF];
  out["fan-on-time"] = zone.fan_runtimes[FS_ON];
  return mqttJsonText(out);
}

// The keys must match those in kGatewayFigures, whose sensors read them from the "/health" topic.
std::string mqttGatewayHealth(void) {
  json out;
  out["uptime"] = gw_now() - health.started;
  out["zones"] = zone_cnt();
  out["queue-length"] = writeqLength();
  out["lines-written"] = health.linesWritten;
  out["write-failures"] = health.writeFailures;
  out["replies-decoded"] = health.repliesDecoded;
  out["replies-not-understood"] = health.repliesNotUnderstood;
  out["read-failures"] = health.readFailures;
  out["reopenings"] = health.reopenings;
  out["reinits"] = health.reinits;
  out["commands-handled"] = health.commandsHandled;
  out["commands-rejected"] = health.commandsRejected;
  return mqttJsonText(out);
}

std::string mqttJsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- Discovery ------------------------------------------------------------

namespace {

// This name is the gateway's device identifier, the stem of each zone's identifier and a level of
// the config topics. Home Assistant knows the devices by it, so a change makes them appear as new
// ones.
std::string node(const std::string& gatewayId) {
  return "razizeded-ive_" + gatewayId;
}

json gatewayDevice(const std::string& gatewayId) {
  return {{"identifiers", json::array({node(gatewayId)})},
          {"name", "Thermostat gateway"},
          {"manufacturer", "razizeded-ive"},
          {"model", "Aprilaire bus gateway"},
          {"sw_version", "1.1"}};
}

// The model from the thermostat's ID reply ("MODEL#8870 ..."), if it gave one.
std::string modelOf(const devtype& zone) {
  // strnlen stops at the end of the array, so an ID that fills it without a terminator is still
  // read within bounds.
  std::string id(zone.id, strnlen(zone.id, sizeof zone.id));
  // "MODEL#8870" gives "8870", whatever the case of the prefix. A bare "MODEL#" has nothing after
  // its six characters and falls through to the general name.
  if (id.size() > 6 && strncasecmp(id.c_str(), "MODEL#", 6) == 0) return id.substr(6);
  return zone.type == TYPE_HUMID ? "Aprilaire humidity control" : "Aprilaire thermostat";
}

json zoneDevice(const std::string& gatewayId, int slot) {
  const devtype& zone = devices[slot];
  // Slots count from 0, but names, identifiers and topics count from 1: slot 0 is "Thermostat 1".
  const std::string name =
      (zone.type == TYPE_HUMID ? "Humidity control " : "Thermostat ") + number(slot + 1);
  // "via_device" must equal the identifier in gatewayDevice, which is how Home Assistant hangs the
  // zone below the gateway.
  return {{"identifiers", json::array({node(gatewayId) + "_zone" + number(slot + 1)})},
          {"name", name},
          {"manufacturer", "Aprilaire"},
          {"model", modelOf(zone)},
          {"via_device", node(gatewayId)}};
}

// What the configs of one device have in common, built once and handed to each builder. The
// settings are held by reference, so they must outlive the Scope.
struct Scope {
  const MqttSettings& s;
  std::string gatewayId;
  std::string zoneTopic;   // "<topic>/zone/<n>"
  std::string uniqueBase;  // "<gwid>_zone<n>"
  std::string objectBase;  // "zone<n>"
  json device;
  json availability;
};

std::string configTopic(const Scope& scope, const char* component, const std::string& object) {
  // With the default prefix, the climate entity of slot 0 gets
  // "homeassistant/climate/razizeded-ive_<gwid>/zone1/config". The object must be unique within
  // its component and device, or one config overwrites another.
  return scope.s.discoveryPrefix + "/" + component + "/" + node(scope.gatewayId) + "/" + object +
         "/config";
}

// The fields every entity needs. Home Assistant recognises an entity by unique_id, for example
// "<gwid>_zone1_climate", so the suffix must differ within a device and stay the same between
// runs. With the mode "all", one availability topic that says offline makes the entity
// unavailable.
json base(const Scope& scope, const std::string& name, const std::string& suffix) {
  return {{"name", name},
          {"unique_id", scope.uniqueBase + "_" + suffix},
          {"object_id", "razizeded_ive_" + scope.objectBase + "_" + suffix},
          {"device", scope.device},
          {"availability", scope.availability},
          {"availability_mode", "all"}};
}

void push(std::vector<MqttConfig>* out, std::string topic, const json& config) {
  out->push_back({std::move(topic), mqttJsonText(config)});
}

// The state topics must name the items that mqttZoneItems fills, and the command topics those that
// mqttParseCommand accepts, with "/set" added.
void climate(const Scope& scope, const devtype& zone, std::vector<MqttConfig>* out) {
  const bool celsius = zone.scale == SCALE_C;
  const std::string& t = scope.zoneTopic;
  json c = base(scope, "Thermostat", "climate");
  c["modes"] = {"heat", "cool", "heat_cool", "off"};
  c["mode_state_topic"] = t + "/mode";
  c["mode_command_topic"] = t + "/mode/set";
  // "none" is not listed because Home Assistant reserves it for no preset. It still arrives as a
  // command when the user clears the preset, and modeCommand turns it into plain heat.
  c["preset_modes"] = {"emergency_heat"};
  c["preset_mode_state_topic"] = t + "/preset";
  c["preset_mode_command_topic"] = t + "/preset/set";
  c["fan_modes"] = {"auto", "on"};
  c["fan_mode_state_topic"] = t + "/fan";
  c["fan_mode_command_topic"] = t + "/fan/set";
  c["action_topic"] = t + "/action";
  c["current_temperature_topic"] = t + "/temperature";
  // Home Assistant uses this single target in heat and cool, and the low and high pair below in
  // heat_cool, where no target is published.
  c["temperature_state_topic"] = t + "/target";
  c["temperature_command_topic"] = t + "/target/set";
  c["temperature_low_state_topic"] = t + "/heat-setpoint";
  c["temperature_low_command_topic"] = t + "/heat-setpoint/set";
  c["temperature_high_state_topic"] = t + "/cool-setpoint";
  c["temperature_high_command_topic"] = t + "/cool-setpoint/set";
  c["temperature_unit"] = celsius ? "C" : "F";
  // Whole steps only, because wholeDegrees rejects a fraction.
  c["precision"] = 1.0;
  c["temp_step"] = 1;
  // setpointCommand checks against these same settings, so the range offered is the range
  // accepted.
  c["min_temp"] = celsius ? scope.s.minC : scope.s.minF;
  c["max_temp"] = celsius ? scope.s.maxC : scope.s.maxF;
  push(out, configTopic(scope, "climate", scope.objectBase), c);
}

// Both kinds are the "humidifier" component to Home Assistant, and the device class tells them
// apart. The kind is also the suffix of the unique id and of the config topic, which keeps the two
// entities of a zone separate.
void humidifier(const Scope& scope, const char* kind, const char* item, const char* setpoint,
                std::vector<MqttConfig>* out) {
  const std::string& t = scope.zoneTopic;
  json h = base(scope, std::string(kind) == "humidifier" ? "Humidifier" : "Dehumidifier", kind);
  h["device_class"] = kind;
  h["state_topic"] = t + "/" + item;
  h["command_topic"] = t + "/" + item + "/set";
  h["target_humidity_state_topic"] = t + "/" + setpoint;
  h["target_humidity_command_topic"] = t + "/" + setpoint + "/set";
  h["min_humidity"] = scope.s.minHumidity;
  h["max_humidity"] = scope.s.maxHumidity;
  push(out, configTopic(scope, "humidifier", scope.objectBase + "_" + kind), h);
}

json sensor(const Scope& scope, const std::string& name, const std::string& suffix,
            const std::string& stateTopic) {
  json s = base(scope, name, suffix);
  s["state_topic"] = stateTopic;
  return s;
}

// The suffix and the item are separate because an item may hold a slash: "sensor/3" is a topic,
// but in the config topic it would add a level, so the suffix is "sensor3". celsius matters only
// when temperature is true.
void measurement(const Scope& scope, const std::string& name, const std::string& suffix,
                 const std::string& item, bool temperature, bool celsius,
                 std::vector<MqttConfig>* out) {
  json s = sensor(scope, name, suffix, scope.zoneTopic + "/" + item);
  s["device_class"] = temperature ? "temperature" : "humidity";
  s["unit_of_measurement"] = temperature ? (celsius ? "°C" : "°F") : "%";
  s["state_class"] = "measurement";
  push(out, configTopic(scope, "sensor", scope.objectBase + "_" + suffix), s);
}

// One number out of a JSON status payload. The key picks the value and also ends the entity's
// unique id.
struct Figure {
  const char* key;
  const char* name;
  bool seconds;
  bool total;  // only grows (until a reset)
};

void diagnostics(const Scope& scope, const std::string& stateTopic, const Figure* figures,
                 size_t count, std::vector<MqttConfig>* out) {
  for (size_t i = 0; i < count; i++) {
    const Figure& f = figures[i];
    json s = sensor(scope, f.name, f.key, stateTopic);
    // The brackets are needed because the keys hold hyphens: value_json.last-reply would be read
    // as a subtraction.
    s["value_template"] = std::string("{{ value_json['") + f.key + "'] }}";
    s["entity_category"] = "diagnostic";
    // With "total_increasing" Home Assistant takes a drop as a new start from zero, so counters
    // that begin again when the gateway restarts do not count backwards.
    s["state_class"] = f.total ? "total_increasing" : "measurement";
    if (f.seconds) {
      s["device_class"] = "duration";
      s["unit_of_measurement"] = "s";
    }
    push(out, configTopic(scope, "sensor", scope.objectBase + "_" + f.key), s);
  }
}

constexpr Figure kZoneFigures[] = {
    {"last-reply", "Seconds since last reply", true, false},
    {"replies", "Replies", false, true},
    {"reinits", "Re-initialisations", false, true},
    {"idle-time", "Idle time", true, true},
    {"cool-time", "Cooling time", true, true},
    {"heat-time", "Heating time", true, true},
    {"humid-time", "Humidifying time", true, true},
    {"dehum-time", "Dehumidifying time", true, true},
    {"fan-on-time", "Fan running time", true, true},
    {"fan-off-time", "Fan stopped time", true, true},
};

constexpr Figure kGatewayFigures[] = {
    {"uptime", "Uptime", true, true},
    {"zones", "Thermostats heard", false, false},
    {"queue-length", "Write queue length", false, false},
    {"lines-written", "Lines written", false, true},
    {"write-failures", "Write failures", false, true},
    {"replies-decoded", "Replies decoded", false, true},
    {"replies-not-understood", "Replies not understood", false, true},
    {"read-failures", "Link read failures", false, true},
    {"reopenings", "Link reopenings", false, true},
    {"reinits", "Re-initialisations", false, true},
    {"commands-handled", "Commands handled", false, true},
    {"commands-rejected", "Commands rejected", false, true},
};

// A zone entity is available only while the gateway, the link to the bus and the zone itself all
// report online. An empty zoneTopic leaves out the zone's own entry.
json availabilityOf(const MqttSettings& s, const std::string& zoneTopic) {
  json list = json::array({{{"topic", s.topic + "/status"}}, {{"topic", s.topic + "/link"}}});
  if (!zoneTopic.empty()) list.push_back({{"topic", zoneTopic + "/available"}});
  return list;
}

}  // namespace

void mqttGatewayConfigs(const MqttSettings& s, const std::string& gatewayId,
                        std::vector<MqttConfig>* out) {
  // The gateway's availability leaves out "/link" on purpose of the sensor below: with it, the
  // link sensor would turn unavailable just when it should show "offline". The zone topic is empty
  // because the builders used here are given full topics.
  Scope scope{s,
              gatewayId,
              "",
              gatewayId + "_gateway",
              "gateway",
              gatewayDevice(gatewayId),
              json::array({{{"topic", s.topic + "/status"}}})};
  json link = base(scope, "Thermostat link", "link");
  link["state_topic"] = s.topic + "/link";
  // The zones use this same topic for availability, where "online" and "offline" are Home
  // Assistant's default payloads, so the words have to stay these.
  link["payload_on"] = "online";
  link["payload_off"] = "offline";
  link["device_class"] = "connectivity";
  link["entity_category"] = "diagnostic";
  push(out, configTopic(scope, "binary_sensor", "gateway_link"), link);
  diagnostics(scope, s.topic + "/health", kGatewayFigures,
              sizeof kGatewayFigures / sizeof kGatewayFigures[0], out);
}

void mqttZoneConfigs(const MqttSettings& s, const std::string& gatewayId, int slot,
                     std::vector<MqttConfig>* out) {
  const devtype& zone = devices[slot];
  // The unit and limits of a climate entity depend on the scale, so a thermostat waits for it; a
  // humidity control does not. The configs are appended to out, which is never cleared here, and a
  // zone that is not ready adds nothing.
  if (zone.type == TYPE_UNK || (zone.type == TYPE_TEMP && zone.scale == SCALE_UNK)) return;
  const std::string n = number(slot + 1);
  const std::string zoneTopic = s.topic + "/zone/" + n;
  Scope scope{s,
              gatewayId,
              zoneTopic,
              gatewayId + "_zone" + n,
              "zone" + n,
              zoneDevice(gatewayId, slot),
              availabilityOf(s, zoneTopic)};
  const bool celsius = zone.scale == SCALE_C;
  if (zone.type == TYPE_TEMP) {
    climate(scope, zone, out);
  } else {
    humidifier(scope, "humidifier", "humidifier", "humid-setpoint", out);
    humidifier(scope, "dehumidifier", "dehumidifier", "dehum-setpoint", out);
    measurement(scope, "Humidity", "humidity", "humidity", false, celsius, out);
  }
  // The kind of a remote sensor is enough to announce it; its first reading may come later.
  for (int p = 0; p < SENSOR_POSITIONS; p++) {
    if (!sensorKnown(zone.mod_types[p])) continue;
    const std::string which = number(p + 1);
    measurement(scope, "Remote sensor " + which, "sensor" + which, kSensorNames[p],
                sensorIsTemperature(zone.mod_types[p]), celsius, out);
  }
  diagnostics(scope, zoneTopic + "/diagnostics", kZoneFigures,
              sizeof kZoneFigures / sizeof kZoneFigures[0], out);
}

// ---- Commands -------------------------------------------------------------

namespace {

// A whole number, as Home Assistant sends it ("72" or "72.0").
bool wholeDegrees(const char* payload, int* out) {
  char* end = nullptr;
  const double value = strtod(payload, &end);
  // "72.0" passes as 72. "72.5" differs from its truncated 72, "72F" leaves end at the F, and an
  // empty payload leaves end at its start, so these three are rejected.
  if (end == payload || *end != '\0' || value != static_cast<int>(value)) return false;
  if (value < -1000 || value > 1000) return false;
  *out = static_cast<int>(value);
  return true;
}

// The line hvac.basic queues for the same command.
Bool line(MqttCommand* out, int slot, watch_t kind, int expected) {
  // The meaning of expected depends on the kind: a mode for WATCH_MODE, a fan setting for
  // WATCH_FAN, otherwise degrees or percent. The bus line takes the zone number counted from 1.
  out->length = commandLine(out->line, sizeof out->line, slot + 1, kind, expected);
  out->kind = kind;
  out->expected = expected;
  return TRUE;
}

// The reasons are string literals, so the pointer stays valid for the caller.
Bool reject(const char** why, const char* reason) {
  *why = reason;
  return FALSE;
}

Bool modeCommand(const devtype& zone, int slot, const char* item, const char* p, MqttCommand* out,
                 const char** why) {
  struct Name {
    const char* item;
    const char* payload;
    hvacmode_t mode;
    type_t type;
  };
  // Each pair of item and payload occurs once, so the first match decides and a wrong zone type
  // can be rejected at once. The comparison minds the case: "on" is not "ON". A humidity zone has
  // a single mode behind its two switches, so "OFF" on either one sends MODE_OFF for the whole
  // zone.
  static constexpr Name kNames[] = {
      {"mode", "heat", MODE_HEAT, TYPE_TEMP},
      {"mode", "cool", MODE_COOL, TYPE_TEMP},
      {"mode", "heat_cool", MODE_AUTO, TYPE_TEMP},
      {"mode", "off", MODE_OFF, TYPE_TEMP},
      {"preset", "emergency_heat", MODE_EMHT, TYPE_TEMP},
      {"preset", "none", MODE_HEAT, TYPE_TEMP},
      {"humidifier", "ON", MODE_HUMID, TYPE_HUMID},
      {"humidifier", "OFF", MODE_OFF, TYPE_HUMID},
      {"dehumidifier", "ON", MODE_DEHUMID, TYPE_HUMID},
      {"dehumidifier", "OFF", MODE_OFF, TYPE_HUMID},
  };
  for (const Name& n : kNames) {
    if (strcmp(item, n.item) != 0 || strcmp(p, n.payload) != 0) continue;
    if (zone.type != n.type) return reject(why, "not for this kind of zone");
    return line(out, slot, WATCH_MODE, n.mode);
  }
  return reject(why, "payload not understood");
}

Bool setpointCommand(const MqttSettings& s, const devtype& zone, int slot, const char* item,
                     const char* p, MqttCommand* out, const char** why) {
  std::string which = item;
  // "target" becomes a real set point by the mode the zone last reported: 74 sent to a cooling
  // zone becomes cool-setpoint 74. In other modes the name stays "target" and is rejected.
  if (which == "target") {
    if (zone.mode == MODE_HEAT || zone.mode == MODE_EMHT) which = "heat-setpoint";
    if (zone.mode == MODE_COOL) which = "cool-setpoint";
    if (which == "target") return reject(why, "no single target in this mode");
  }
  const bool humidity = which == "humid-setpoint" || which == "dehum-setpoint";
  // Two yes-or-no values are compared, so this catches both a temperature for a humidity control
  // and a humidity for a thermostat.
  if ((zone.type == TYPE_HUMID) != humidity) return reject(why, "not for this kind of zone");
  int value = 0;
  if (!wholeDegrees(p, &value)) return reject(why, "payload not understood");
  const bool celsius = zone.scale == SCALE_C;
  const int low = humidity ? s.minHumidity : celsius ? s.minC : s.minF;
  const int high = humidity ? s.maxHumidity : celsius ? s.maxC : s.maxF;
  // Both limits are allowed values. With the default Celsius limits of 5 and 37, 37 passes and 72
  // is rejected.
  if (value < low || value > high) return reject(why, "set point outside the limits");
  struct Target {
    const char* item;
    watch_t kind;
  };
  static constexpr Target kTargets[] = {{"heat-setpoint", WATCH_HEAT},
                                        {"cool-setpoint", WATCH_COOL},
                                        {"humid-setpoint", WATCH_HUMID},
                                        {"dehum-setpoint", WATCH_DEHUM}};
  for (const Target& t : kTargets) {
    if (which == t.item) return line(out, slot, t.kind, value);
  }
  // Reached by a name that merely contains "setpoint", which mqttParseCommand lets through to
  // here.
  return reject(why, "no such item");
}

}  // namespace

Bool mqttParseCommand(const MqttSettings& s, int slot, const char* item, const char* payload,
                      MqttCommand* out, const char** why) {
  // The range check must come first, since the slot is used as an index afterwards. The item comes
  // without the "/set" of its command topic. On success *why is left untouched, so it means
  // something only after FALSE.
  if (slot < 0 || slot >= ZONE_COUNT) return reject(why, "no such zone");
  if (!zoneUsable(slot)) return reject(why, "zone not usable");
  const devtype& zone = devices[slot];
  // The fan is handled before any look at the zone type, so both kinds of zone accept it.
  if (strcmp(item, "fan") == 0) {
    if (strcmp(payload, "auto") == 0) return line(out, slot, WATCH_FAN, FAN_AUTO);
    if (strcmp(payload, "on") == 0) return line(out, slot, WATCH_FAN, FAN_ON);
    return reject(why, "payload not understood");
  }
  if (strcmp(item, "mode") == 0 || strcmp(item, "preset") == 0 || strcmp(item, "humidifier") == 0 ||
      strcmp(item, "dehumidifier") == 0) {
    return modeCommand(zone, slot, item, payload, out, why);
  }
  if (strstr(item, "setpoint") != nullptr || strcmp(item, "target") == 0) {
    return setpointCommand(s, zone, slot, item, payload, out, why);
  }
  return reject(why, "no such item");
}
