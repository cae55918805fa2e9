/* mqtt.h -- the MQTT station's own pieces, shared by its source files and
 * its tests: the settings file, the topics and payloads of a zone, and the
 * Home Assistant discovery configs. What the other stations call is in
 * gateway.h.
 */
#ifndef GATEWAY_MQTT_H
#define GATEWAY_MQTT_H

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "gateway.h"

/* What the "-mqtt FILE" settings file says, defaults filled in. */
struct MqttSettings {
  std::string host = "localhost";
  int port = 0; /* 0: 1883, or 8883 with TLS */
  std::string username;
  std::string passwordFile;
  std::string password; /* read from passwordFile; never shown */
  std::string clientId; /* empty: built from the gateway id */
  std::string topic = "razizeded-ive";
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  int keepalive = 60;
  int minF = 40, maxF = 99;
  int minC = 5, maxC = 37;
  int minHumidity = 10, maxHumidity = 90;

  bool tls() const { return !caFile.empty(); }
  int effectivePort() const { return port != 0 ? port : (tls() ? 8883 : 1883); }
};

/* Reads and checks a settings file. On failure *error holds a message
 * naming the file, the line and the key; a warning (a password file others
 * may read) goes to *warning and does not fail. */
bool mqttReadSettings(const char* path, MqttSettings* out, std::string* error,
                      std::string* warning);

/* The settings in use (after mqttTakeOption found the option). */
const MqttSettings& mqttSettings(void);
bool mqttEnabled(void);

/* The gateway id: made once, kept in the working directory. */
std::string mqttGatewayId(const char* file);

/* A zone's state as its topics carry it: name below the zone's topic, payload. */
struct MqttItem {
  const char* name;
  std::string payload;
};
/* Fills items with the zone's state topics: the kinds that apply to it and
 * that it has reported (a reading or set point of 0 counts as not reported
 * yet; sensorsRead has bit p set once remote position p was read). */
void mqttZoneItems(int slot, unsigned sensorsRead, std::vector<MqttItem>* items);
/* The payloads of the zone's diagnostics and the gateway's health. */
std::string mqttZoneDiagnostics(int slot);
std::string mqttGatewayHealth(void);

/* A payload's JSON text. Texts from outside (the thermostats' replies, the
 * broker's payloads) need not be UTF-8: what is not becomes U+FFFD rather
 * than an exception. */
std::string mqttJsonText(const nlohmann::json& value);

/* One discovery config: its topic and JSON payload. */
struct MqttConfig {
  std::string topic;
  std::string payload;
};
/* The configs of the gateway device, and of one zone (none while its type
 * or scale is not known yet). */
void mqttGatewayConfigs(const MqttSettings& s, const std::string& gatewayId,
                        std::vector<MqttConfig>* out);
void mqttZoneConfigs(const MqttSettings& s, const std::string& gatewayId, int slot,
                     std::vector<MqttConfig>* out);

/* A command from MQTT: the zone's item and the payload. The bus line and
 * what the zone must then show; FALSE (with the reason) when rejected. */
struct MqttCommand {
  char line[80];
  int length;
  watch_t kind;
  int expected;
};
Bool mqttParseCommand(const MqttSettings& s, int slot, const char* item, const char* payload,
                      MqttCommand* out, const char** why);

#endif /* GATEWAY_MQTT_H */
