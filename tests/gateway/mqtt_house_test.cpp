// The daemon on MQTT end to end: the real binary with "-mqtt FILE", the
// project's hub, the simulated thermostats over TCP and a real mosquitto
// broker, all in the test's namespace, checked by an MQTT client of the
// test's own and the xPL controller. After the load: every state topic
// retained with the thermostats' values, the Home Assistant discovery
// configs held to the keys and values Home Assistant documents, changes the
// simulator makes, the xPL side unchanged beside it, "offline" on SIGTERM;
// every command kind with its bus line and result, rejections that reach no
// bus, a command the thermostat ignores, one replaced by the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "house_steps.h"
#include "mosquitto_broker.h"

namespace {

using gwtest::House;
using mqtttest::Heard;
using mqtttest::MosquittoBroker;
using mqtttest::MqttPeer;
using nlohmann::json;

// The simulator's arguments, one "-t" for each thermostat. The expected values below come from
// here: module1=CT:55,RH:40 must appear as sensor/1 = 55 and sensor/2 = 40, and mode=emht in zone
// 3 as mode "heat" with preset "emergency_heat". Zone 3 is in Celsius so that unit and limits are
// seen to follow the thermostat's scale.
const std::vector<std::string> kHouse = {
    "-t", "1 temperature=71 mode=cool module1=CT:55,RH:40",    "-t", "2 type=humid humidity=42",
    "-t", "3 scale=C temperature=21 heat=20 cool=25 mode=emht"};

// Zone number and item are appended to this, as in kTopic + "1/mode". Being at namespace scope it
// needs no capture in the lambdas below.
const std::string kTopic = "razizeded-ive/zone/";

// Broker, house and daemon with "-mqtt", loaded; the test's client listens.
struct MqttHouse {
  // The order of the members matters: the broker is built with the house's scratch directory, so
  // the house must come before it. Destruction runs the other way, the client first, then the
  // broker, then the house.
  House house{kHouse};
  MosquittoBroker broker{house.dir.path()};
  MqttPeer peer;
  std::string conf;

  // Broker first, then the client, then the daemon: the daemon finds a broker at its first attempt
  // instead of waiting out its back-off, and the client hears what the daemon publishes from the
  // start. A false result does not say which step failed, so the tests print the house's problem
  // and the broker's log.
  bool start() {
    if (!broker.start()) return false;
    conf = house.dir.file("mqtt.conf");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the daemon is told to read it.
    std::ofstream(conf) << "# the test's broker\nhost = 127.0.0.1\nport = " << mqtttest::kBrokerPort
                        << "\n";
    return peer.connect() && house.start({"-d", "-mqtt", conf}) && house.configure() &&
           house.waitLoaded();
  }
};

// What a fresh client gets retained: topic to payload.
std::map<std::string, std::string> retainedNow() {
  // It has to be a new client: a broker sets the retain flag on what it sends for a new
  // subscription, while a client already subscribed gets the same publication with the flag clear.
  MqttPeer fresh;
  // An empty map makes each expected topic show as "(none)" in the caller's comparison, so a
  // failed connection cannot pass for a good state.
  if (!fresh.connect()) return {};
  // MQTT does not mark the end of the retained messages, so this waits a fixed time and takes what
  // has come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::map<std::string, std::string> out;
  for (const Heard& h : fresh.heard()) {
    if (h.retained) out[h.topic] = h.payload;
  }
  return out;
}

// ---- Home Assistant's MQTT discovery schemas (2023 releases) ----------------

const std::set<std::string> kCommon = {"availability",
                                       "availability_mode",
                                       "availability_template",
                                       "availability_topic",
                                       "device",
                                       "enabled_by_default",
                                       "encoding",
                                       "entity_category",
                                       "icon",
                                       "json_attributes_template",
                                       "json_attributes_topic",
                                       "name",
                                       "object_id",
                                       "payload_available",
                                       "payload_not_available",
                                       "qos",
                                       "unique_id"};

// Keys allowed for each component beside kCommon. expectConfig fails on a key found in neither
// set, so a new key in the daemon's discovery must be added here as well.
const std::map<std::string, std::set<std::string>> kKeys = {
    {"climate",
     {"action_template",
      "action_topic",
      "current_humidity_template",
      "current_humidity_topic",
      "current_temperature_template",
      "current_temperature_topic",
      "fan_mode_command_template",
      "fan_mode_command_topic",
      "fan_mode_state_template",
      "fan_mode_state_topic",
      "fan_modes",
      "initial",
      "max_humidity",
      "max_temp",
      "min_humidity",
      "min_temp",
      "mode_command_template",
      "mode_command_topic",
      "mode_state_template",
      "mode_state_topic",
      "modes",
      "optimistic",
      "payload_off",
      "payload_on",
      "power_command_template",
      "power_command_topic",
      "precision",
      "preset_mode_command_template",
      "preset_mode_command_topic",
      "preset_mode_state_topic",
      "preset_mode_value_template",
      "preset_modes",
      "retain",
      "swing_mode_command_template",
      "swing_mode_command_topic",
      "swing_mode_state_template",
      "swing_mode_state_topic",
      "swing_modes",
      "target_humidity_command_template",
      "target_humidity_command_topic",
      "target_humidity_state_template",
      "target_humidity_state_topic",
      "temperature_command_template",
      "temperature_command_topic",
      "temperature_high_command_template",
      "temperature_high_command_topic",
      "temperature_high_state_template",
      "temperature_high_state_topic",
      "temperature_low_command_template",
      "temperature_low_command_topic",
      "temperature_low_state_template",
      "temperature_low_state_topic",
      "temperature_state_template",
      "temperature_state_topic",
      "temperature_unit",
      "temp_step",
      "value_template"}},
    {"humidifier",
     {"command_template",
      "command_topic",
      "device_class",
      "max_humidity",
      "min_humidity",
      "mode_command_template",
      "mode_command_topic",
      "mode_state_template",
      "mode_state_topic",
      "modes",
      "optimistic",
      "payload_off",
      "payload_on",
      "payload_reset_humidity",
      "payload_reset_mode",
      "retain",
      "state_topic",
      "state_value_template",
      "target_humidity_command_template",
      "target_humidity_command_topic",
      "target_humidity_state_template",
      "target_humidity_state_topic"}},
    {"sensor",
     {"device_class", "expire_after", "force_update", "last_reset_value_template", "state_class",
      "state_topic", "suggested_display_precision", "unit_of_measurement", "value_template"}},
    {"binary_sensor",
     {"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on",
      "state_topic", "value_template"}},
};

// Keys that must be present. Climate has none but still needs its empty entry, because
// expectConfig looks the component up with at(), which throws for an unknown one.
const std::map<std::string, std::vector<std::string>> kRequired = {
    {"climate", {}},
    {"humidifier", {"command_topic", "target_humidity_command_topic"}},
    {"sensor", {"state_topic"}},
    {"binary_sensor", {"state_topic"}},
};

// True if the value is a non-empty array of strings that are all in the allowed set. Empty is
// refused explicitly, since the loop alone would accept it, and the type is tested before get,
// which throws on anything but a string.
bool subset(const json& list, const std::set<std::string>& allowed) {
  if (!list.is_array() || list.empty()) return false;
  for (const auto& v : list) {
    if (!v.is_string() || allowed.count(v.get<std::string>()) == 0) return false;
  }
  return true;
}

// An ASSERT in a void helper leaves just that helper: the test goes on with its next check, with
// the failure recorded. At least one identifier is required because it is what lets Home Assistant
// group the entities under one device.
void expectDevice(const json& device) {
  const std::set<std::string> keys = {
      "configuration_url", "connections", "hw_version", "identifiers",
      "manufacturer",      "model",       "name",       "suggested_area",
      "sw_version",        "via_device"};
  ASSERT_TRUE(device.is_object());
  for (const auto& [key, value] : device.items()) EXPECT_EQ(keys.count(key), 1u) << key;
  ASSERT_TRUE(device["identifiers"].is_array() && !device["identifiers"].empty());
}

// One config against its component's schema; the values the entities rely on.
void expectConfig(const std::string& component, const json& c) {
  // Adds the whole config to the message of any failure below, which would otherwise name a key
  // without its entity.
  SCOPED_TRACE(c.dump());
  // Fatal, because the at() lookups below would throw for a component the tables lack.
  ASSERT_EQ(kKeys.count(component), 1u) << component;
  for (const auto& [key, value] : c.items()) {
    EXPECT_TRUE(kCommon.count(key) == 1 || kKeys.at(component).count(key) == 1) << key;
    // The size test comes first because key.size() - 6 is unsigned: for "name" it would wrap round
    // and compare would throw. For "state_topic", 11 characters, the comparison starts at 5 and
    // finds "_topic". Topics nested inside the availability list are not reached by this loop.
    if (key.size() > 6 && key.compare(key.size() - 6, 6, "_topic") == 0) {
      EXPECT_EQ(value.get<std::string>().rfind("razizeded-ive/", 0), 0u) << key;
    }
  }
  for (const auto& key : kRequired.at(component)) EXPECT_TRUE(c.contains(key)) << key;
  EXPECT_TRUE(c["unique_id"].is_string());
  EXPECT_TRUE(c["name"].is_string());
  expectDevice(c["device"]);
  ASSERT_TRUE(c["availability"].is_array());
  for (const auto& a : c["availability"]) EXPECT_TRUE(a["topic"].is_string());
  // "latest" is what Home Assistant assumes when the key is absent, so leaving it out fails too.
  // With "all" an entity counts as available while each of its listed topics says so; with
  // "latest" the last message heard would decide alone.
  EXPECT_EQ(c.value("availability_mode", "latest"), "all");
  if (c.contains("entity_category")) {
    EXPECT_EQ(c["entity_category"], "diagnostic");
  }
  if (component == "climate") {
    EXPECT_TRUE(
        subset(c["modes"], {"auto", "off", "cool", "heat", "dry", "fan_only", "heat_cool"}));
    EXPECT_TRUE(c["fan_modes"].is_array());
    // Home Assistant reserves "none" for no preset and refuses a config that lists it. The state
    // topic does carry "none", as zone 1 shows after the load.
    for (const auto& p : c["preset_modes"]) EXPECT_NE(p, "none");
    EXPECT_TRUE(c["temperature_unit"] == "C" || c["temperature_unit"] == "F");
    EXPECT_TRUE(c["precision"] == 0.1 || c["precision"] == 0.5 || c["precision"] == 1.0);
    EXPECT_LT(c["min_temp"].get<double>(), c["max_temp"].get<double>());
  }
  if (component == "humidifier") {
    EXPECT_TRUE(c["device_class"] == "humidifier" || c["device_class"] == "dehumidifier");
    EXPECT_LT(c["min_humidity"].get<int>(), c["max_humidity"].get<int>());
  }
  if (component == "sensor") {
    // state_class is a single string, wrapped in a one-element array so that subset can check it.
    EXPECT_TRUE(
        subset(json::array({c["state_class"]}), {"measurement", "total", "total_increasing"}));
    // The unit must fit the device class. A sensor without a class skips this check; a class
    // missing from the table fails, so a new one needs its units entered here.
    const std::map<std::string, std::set<std::string>> units = {
        {"temperature", {"°C", "°F"}}, {"humidity", {"%"}}, {"duration", {"s"}}};
    if (c.contains("device_class")) {
      const auto cls = c["device_class"].get<std::string>();
      ASSERT_EQ(units.count(cls), 1u) << cls;
      EXPECT_EQ(units.at(cls).count(c["unit_of_measurement"].get<std::string>()), 1u);
    }
  }
}

// Three stages on one house: the retained topics after the load, a change made at the thermostat,
// then the shutdown, which has to be last because it ends the daemon.
TEST(MqttHouse, StateDiscoveryAndChangesAfterTheLoad) {
  MqttHouse h;
  ASSERT_TRUE(h.start()) << h.house.problem() << h.broker.log();
  ASSERT_TRUE(steps::settle(h.house));
  // One snapshot serves both the state and the discovery checks, so they judge the same moment.
  const auto kept = retainedNow();

  // The target follows the mode: zone 1 is cooling, so its target is the cooling set point, 76;
  // zone 3 is on emergency heat, so its target is the heating one, 20. The set points of zones 1
  // and 2 are not given in kHouse and are the simulator's own.
  const std::map<std::string, std::string> expected = {
      {"razizeded-ive/status", "online"},      {"razizeded-ive/link", "online"},
      {kTopic + "1/available", "online"},      {kTopic + "1/mode", "cool"},
      {kTopic + "1/preset", "none"},           {kTopic + "1/target", "76"},
      {kTopic + "1/temperature", "71"},        {kTopic + "1/heat-setpoint", "68"},
      {kTopic + "1/cool-setpoint", "76"},      {kTopic + "1/fan", "auto"},
      {kTopic + "1/action", "idle"},           {kTopic + "1/sensor/1", "55"},
      {kTopic + "1/sensor/2", "40"},           {kTopic + "2/available", "online"},
      {kTopic + "2/humidity", "42"},           {kTopic + "2/humid-setpoint", "35"},
      {kTopic + "2/dehum-setpoint", "55"},     {kTopic + "2/humidifier", "ON"},
      {kTopic + "2/dehumidifier", "OFF"},      {kTopic + "3/mode", "heat"},
      {kTopic + "3/preset", "emergency_heat"}, {kTopic + "3/target", "20"},
      {kTopic + "3/temperature", "21"},
  };
  for (const auto& [topic, payload] : expected) {
    // "(none)" tells a topic that was not retained from one retained with another value.
    EXPECT_EQ(kept.count(topic) ? kept.at(topic) : "(none)", payload) << topic;
  }
  // Nothing for a thermostat that is not there, nothing the zones never said.
  for (const auto& [topic, payload] : kept) {
    EXPECT_EQ(topic.find("/zone/4/"), std::string::npos) << topic;
    // Module 1 of zone 1 has two values, so a third sensor topic would be an invented one.
    EXPECT_EQ(topic.find("/sensor/3"), std::string::npos) << topic;
  }

  // Discovery: every config one Home Assistant accepts, ids unique, one
  // climate for each temperature thermostat, two humidifiers for zone 2.
  std::set<std::string> ids;
  std::map<std::string, int> components;
  std::string climate3;
  for (const auto& [topic, payload] : kept) {
    if (topic.rfind("homeassistant/", 0) != 0) continue;
    // "homeassistant/" is 14 characters long, so the component is what lies between there and the
    // next slash: in "homeassistant/climate/..." that slash is at 21, which leaves 7 characters,
    // "climate".
    const std::string component = topic.substr(14, topic.find('/', 14) - 14);
    const json config = json::parse(payload);
    expectConfig(component, config);
    // insert reports false in second when the id is already there, which catches two entities
    // sharing one.
    EXPECT_TRUE(ids.insert(config["unique_id"].get<std::string>()).second) << topic;
    // Takes what follows the first dot of the xPL identity, which has the form
    // vendor-device.instance, and requires that no discovery topic contains it.
    EXPECT_EQ(topic.find(h.house.identity.substr(h.house.identity.find('.') + 1)),
              std::string::npos)
        << "the xPL instance is no id: " << topic;
    components[component]++;
    // Zone 3's climate is recognised by the state topic inside its config, so the test does not
    // depend on how the discovery topic spells its ids.
    if (component == "climate" && config["mode_state_topic"] == kTopic + "3/mode")
      climate3 = payload;
  }
  EXPECT_EQ(components["climate"], 2);
  EXPECT_EQ(components["humidifier"], 2);
  EXPECT_EQ(components["binary_sensor"], 1);
  // A lower bound of 33, so that further sensors do not break the test, unlike the exact counts
  // above.
  EXPECT_GE(components["sensor"], 3 + 3 * 10);
  ASSERT_FALSE(climate3.empty());
  EXPECT_EQ(json::parse(climate3)["temperature_unit"], "C");
  // The Celsius limit; the command test relies on the same one when it expects 38 to be rejected
  // for this zone.
  EXPECT_EQ(json::parse(climate3)["max_temp"], 37);

  // Changes the thermostats make show up, and xPL reports them as before.
  const size_t from = h.peer.mark();
  const size_t heard = h.house.controller.mark();
  // Two changes at once: the action goes from "idle" to "cooling" by running=cool, the temperature
  // from 71 to 73. No earlier state had 73, so an xPL report with it must stem from this step.
  ASSERT_EQ(h.house.sim->control("set 1 temperature=73 running=cool").back(), "ok");
  EXPECT_TRUE(h.peer.waitTopic(kTopic + "1/temperature", "73", 20000, from));
  EXPECT_TRUE(h.peer.waitTopic(kTopic + "1/action", "cooling", 20000, from));
  EXPECT_TRUE(h.house.controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.zone" && m.value("zone") == "1" && m.value("temperature") == "73";
      },
      20000));
  (void)heard;

  // SIGTERM: "offline", retained, before the goodbye.
  const size_t before = h.peer.mark();
  // The exit status matters here: after a crash the last will would put "offline" on the same
  // topic, and status 0 shows that the daemon ended by itself.
  EXPECT_EQ(h.house.gateway.stop(SIGTERM), 0);
  EXPECT_TRUE(h.peer.waitTopic("razizeded-ive/status", "offline", 5000, before));
  // A new client has to find it, since the message the listening client received does not show
  // whether the broker kept it.
  EXPECT_EQ(retainedNow()["razizeded-ive/status"], "offline");
}

// The rejected cases leave line empty and it is not read for them. A payload here ends at its
// first NUL, so the case with a NUL inside is written out separately.
struct CommandCase {
  int zone;
  const char* item;
  const char* payload;
  const char* line;  // the bus line it must become
};

// Gives the first result for the zone after the mark, so the mark must be taken before the command
// is published; an older result could otherwise be taken for this one. The text returned on a
// timeout is no JSON and so matches no expected result.
std::string resultOf(const MqttPeer& peer, int zone, size_t from, int waitMs) {
  auto got = peer.waitFor(
      [&](const Heard& m) { return m.topic == kTopic + std::to_string(zone) + "/result"; }, waitMs,
      from);
  return got ? got->payload : "(no result)";
}

// Results are compared as text. This json type sorts its keys and dump adds no spaces, so the form
// is {"item":"mode","result":"confirmed","value":"heat"}, and the daemon's payload must match it
// byte for byte.
std::string resultJson(const char* item, const char* value, const char* result) {
  return json({{"item", item}, {"value", value}, {"result", result}}).dump();
}

TEST(MqttHouse, CommandsBecomeBusLinesWithResults) {
  MqttHouse h;
  ASSERT_TRUE(h.start()) << h.house.problem() << h.broker.log();
  ASSERT_TRUE(steps::settle(h.house));

  // The order of the rows matters, as each starts from the state the earlier ones left. Target 70
  // becomes SH because the row before chose emergency heat, and zone 1 ends switched off, which
  // the rejected target further down needs.
  const CommandCase taken[] = {
      {1, "mode", "heat", "SN1 MODE=heat"},
      {1, "mode", "heat_cool", "SN1 MODE=auto"},
      {1, "preset", "emergency_heat", "SN1 MODE=emht"},
      {1, "target", "70", "SN1 SH=70"},  // emergency heat: the heating set point
      {1, "preset", "none", "SN1 MODE=heat"},
      {1, "mode", "off", "SN1 MODE=off"},
      {1, "fan", "on", "SN1 FAN=on"},
      {1, "heat-setpoint", "66", "SN1 SH=66"},
      {1, "cool-setpoint", "78.0", "SN1 SC=78"},  // as Home Assistant writes numbers
      {3, "heat-setpoint", "5", "SN3 SH=5"},      // Celsius limits
      {2, "dehumidifier", "ON", "SN2 MODE=dehum"},
      {2, "humidifier", "ON", "SN2 MODE=humid"},
      {2, "humidifier", "OFF", "SN2 MODE=off"},
      {2, "humid-setpoint", "40", "SN2 SHUM=40"},
      {2, "dehum-setpoint", "50", "SN2 SDEH=50"},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(std::string(c.item) + " " + c.payload);
    const size_t bus = steps::busMark(h.house);
    const size_t from = h.peer.mark();
    ASSERT_TRUE(h.peer.publish(kTopic + std::to_string(c.zone) + "/" + c.item + "/set", c.payload));
    // The result repeats the payload as it was sent, "78.0", while the bus line carries the
    // converted 78. Waiting for the result first means the line has gone out when the bus is read,
    // and comparing the whole list makes a repeated or extra line fail.
    EXPECT_EQ(resultOf(h.peer, c.zone, from, 15000), resultJson(c.item, c.payload, "confirmed"));
    EXPECT_EQ(steps::busSince(h.house, bus), std::vector<std::string>({c.line}));
  }
  // The state followed the thermostat's reply, and xPL heard it too.
  EXPECT_EQ(h.peer.last(kTopic + "1/heat-setpoint"), "66");
  EXPECT_EQ(h.peer.last(kTopic + "1/mode"), "off");
  EXPECT_TRUE(h.house.controller.waitFor(
      [](const WireMessage& m) {
        return m.schema == "hvac.setpoint" && m.value("zone") == "2" && m.value("humidity") == "50";
      },
      5000));

  // Words must match exactly: "auto" is the bus's word, for which MQTT uses "heat_cool", and
  // "HEAT" differs in case. Limits follow the zone's scale: 39 is refused in zone 1 although zone
  // 3 took 5, and 38 is just above zone 3's maximum of 37. Items must also suit the type of
  // thermostat.
  const CommandCase rejected[] = {
      {1, "mode", "auto", ""},          {1, "mode", "HEAT", ""},
      {1, "heat-setpoint", "100", ""},  {1, "heat-setpoint", "39", ""},
      {1, "heat-setpoint", "70.5", ""}, {1, "heat-setpoint", "", ""},
      {3, "cool-setpoint", "38", ""},   {1, "target", "70", ""},  // off: no single target
      {1, "humid-setpoint", "40", ""},  {2, "mode", "heat", ""},
      {2, "humid-setpoint", "91", ""},  {1, "fan", "circulate", ""},
      {1, "colour", "red", ""},         {5, "mode", "heat", ""},  // no thermostat 5
  };
  // Marked once for all the rejections, including the NUL and the bad bytes below; the bus is
  // checked after the last of them.
  const size_t bus = steps::busMark(h.house);
  for (const auto& c : rejected) {
    SCOPED_TRACE(std::string(c.item) + " " + c.payload);
    const size_t from = h.peer.mark();
    ASSERT_TRUE(h.peer.publish(kTopic + std::to_string(c.zone) + "/" + c.item + "/set", c.payload));
    EXPECT_EQ(resultOf(h.peer, c.zone, from, 5000), resultJson(c.item, c.payload, "rejected"));
  }
  // A payload with a NUL inside is not the number before it.
  const size_t nulFrom = h.peer.mark();
  // The length 7 is needed: built from the literal alone, the string would stop at the NUL and
  // send "72", a valid set point.
  ASSERT_TRUE(h.peer.publish(kTopic + "1/heat-setpoint/set", std::string("72\0junk", 7)));
  EXPECT_EQ(resultOf(h.peer, 1, nulFrom, 5000), resultJson("", "", "rejected"));
  // Bytes that are no UTF-8 text, from the broker or from a thermostat,
  // are carried as U+FFFD and never end the daemon.
  const size_t badFrom = h.peer.mark();
  ASSERT_TRUE(h.peer.publish(kTopic + "1/mode/set", "\xff"));
  // The byte 0xFF cannot occur in UTF-8, and this JSON library's dump throws on such text by
  // default, so it has to be replaced before a result can be written. EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(resultOf(h.peer, 1, badFrom, 5000), resultJson("mode", "\xEF\xBF\xBD", "rejected"));
  // The doubled backslashes pass the escapes on as text, for the simulator to turn into bytes. The
  // changed model then has to bring a new climate config, which is what the wait below looks for.
  ASSERT_EQ(h.house.sim->control("raw SN1 MODEL#88\\xff\\r").back(), "ok");
  EXPECT_TRUE(h.peer.waitFor(
      [](const Heard& m) {
        return m.topic.rfind("homeassistant/climate/", 0) == 0 &&
               m.payload.find("\"model\":\"88\xEF\xBF\xBD\"") != std::string::npos;
      },
      5000, badFrom));
  // Leaves a wrongly accepted command three seconds to reach the bus before the bus is found
  // empty.
  h.house.controller.listen(3000);
  EXPECT_TRUE(h.house.gateway.running());
  EXPECT_TRUE(steps::busSince(h.house, bus).empty());
  EXPECT_NE(h.house.gateway.log().find("mqtt: rejected zone 1 mode \"auto\""), std::string::npos);

  // A later command for the same item replaces a watched one; a command
  // the thermostat ignores goes out twice, 10 seconds apart, then fails.
  ASSERT_EQ(h.house.sim->control("ignore 3").back(), "ok");
  const size_t from = h.peer.mark();
  const size_t busFrom = steps::busMark(h.house);
  // Published back to back, so that 61 arrives while 60 still awaits its confirmation.
  ASSERT_TRUE(h.peer.publish(kTopic + "1/heat-setpoint/set", "60"));
  ASSERT_TRUE(h.peer.publish(kTopic + "1/heat-setpoint/set", "61"));
  ASSERT_TRUE(h.peer.publish(kTopic + "3/mode/set", "cool"));
  // Zone 3's result comes last, after both sendings have gone unanswered, so by then zone 1's two
  // results are in as well. The limit of 45 seconds has to cover the 10 between the sendings and
  // the wait after the second.
  ASSERT_TRUE(
      h.peer.waitFor([](const Heard& m) { return m.topic == kTopic + "3/result"; }, 45000, from));
  // The client has kept the results of the whole test, so the three newest are cut out, in order
  // of arrival. The size check must precede the erase, as end() - 3 is invalid on a shorter list.
  std::vector<std::string> results;
  for (const Heard& m : h.peer.heard()) {
    if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/result") == 0)
      results.push_back(m.payload);
  }
  ASSERT_GE(results.size(), 3u);
  results.erase(results.begin(), results.end() - 3);
  EXPECT_EQ(results, std::vector<std::string>({resultJson("heat-setpoint", "60", "replaced"),
                                               resultJson("heat-setpoint", "61", "confirmed"),
                                               resultJson("mode", "cool", "failed")}));
  const auto lines = steps::busSince(h.house, busFrom);
  // Counts the one line instead of comparing the list, because zone 1's set point lines are in it
  // too.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SN3 MODE=cool"), 2)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(h.peer.last(kTopic + "3/mode"), "heat");  // never the command's hope
  // MQTT held up no bus line: the pacing stayed as the bus wants it.
  EXPECT_TRUE(gwtest::pacingViolations(gwtest::receivedLines(h.house.simLog())).empty());
}

}  // namespace
