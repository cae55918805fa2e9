// mqtt_settings: the "-mqtt FILE" option and its settings file.
//
// The file holds "name = value" lines and "#" comments. It is read and
// checked once at start-up, before the daemon leaves the terminal and
// before any xPL traffic, so every mistake is told on the terminal with the
// file, line and key, and the daemon ends with status 1. The password comes
// only from the password file named there; it is kept in memory and never
// written anywhere.
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <mosquitto.h>

#include "mqtt.h"

namespace {

// Holds the defaults until mqttTakeOption reads a file that passes every check; a failed read
// never reaches it.
MqttSettings settings;
bool enabled = false;

// Also removes the carriage return that getline leaves on files with CRLF line ends. Text made of
// blanks only comes back empty. The casts matter because isspace is undefined for negative char
// values.
std::string trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) begin++;
  while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) end--;
  return text.substr(begin, end - begin);
}

// Nine digits at most keep atoi within a 32-bit int: 999999999 fits, while a tenth digit could
// overflow. Only digits pass, so "-5", "+5" and "5 0" fail, and "0080" gives 80. On failure *out
// keeps its earlier value.
bool wholeNumber(const std::string& text, int low, int high, int* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  const int value = atoi(text.c_str());
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// The result tells whether the word was recognised, not which answer it was; that goes to *out.
// The comma expression assigns first and then returns true. Only these lower-case spellings count.
bool yesNo(const std::string& text, bool* out) {
  if (text == "yes" || text == "true") return *out = true, true;
  if (text == "no" || text == "false") return *out = false, true;
  return false;
}

// A name the resolver answers from the hosts file, or an address: looking
// one up never waits for the network, so it may be done inside the loop.
bool inHostsFile(const std::string& name) {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    words >> word;  // the address
    while (words >> word) {
      if (strcasecmp(word.c_str(), name.c_str()) == 0) return true;
    }
  }
  return false;
}

bool hostUsable(const std::string& host) {
  // Sixteen bytes fit an IPv6 address, the larger of the two forms; the bytes themselves are not
  // used, only whether parsing succeeded.
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) return true;
  return inHostsFile(host);
}

bool topicUsable(const std::string& topic) {
  // The empty test must come first, since front() and back() are undefined on an empty string.
  if (topic.empty() || topic.front() == '/' || topic.back() == '/') return false;
  // The library refuses the wildcards '+' and '#', so "home/hvac" passes and "home/+" does not.
  return mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

bool readableFile(const std::string& path) {
  return !path.empty() && access(path.c_str(), R_OK) == 0;
}

// Relative paths are made absolute now: the daemon leaves its starting
// directory when it detaches.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // With a null buffer realpath allocates the result, which is freed below once copied. If it
  // fails, the path is returned as it was given.
  char* full = realpath(path.c_str(), nullptr);
  if (full == nullptr) return path;
  std::string out = full;
  free(full);
  return out;
}

enum class Kind { Text, Topic, Number, YesNo };

// One key of the file: what its value must be and where it goes.
struct Key {
  // Each row of kKeys sets exactly one of the three member pointers, the one its kind calls for,
  // and leaves the others null. apply trusts the kind and does not test the pointer. low and high
  // count only for Kind::Number.
  const char* name;
  Kind kind;
  std::string MqttSettings::*text;
  int MqttSettings::*number;
  bool MqttSettings::*flag;
  int low, high;
};

constexpr Key text(const char* name, std::string MqttSettings::*field, Kind kind = Kind::Text) {
  return {name, kind, field, nullptr, nullptr, 0, 0};
}
constexpr Key number(const char* name, int MqttSettings::*field, int low, int high) {
  return {name, Kind::Number, nullptr, field, nullptr, low, high};
}

constexpr Key kKeys[] = {
    text("host", &MqttSettings::host),
    number("port", &MqttSettings::port, 1, 65535),
    text("username", &MqttSettings::username),
    text("password-file", &MqttSettings::passwordFile),
    text("client-id", &MqttSettings::clientId),
    text("topic", &MqttSettings::topic, Kind::Topic),
    {"discovery", Kind::YesNo, nullptr, nullptr, &MqttSettings::discovery, 0, 0},
    text("discovery-prefix", &MqttSettings::discoveryPrefix, Kind::Topic),
    text("tls-ca-file", &MqttSettings::caFile),
    text("tls-cert-file", &MqttSettings::certFile),
    text("tls-key-file", &MqttSettings::keyFile),
    number("keepalive", &MqttSettings::keepalive, 5, 65535),
    number("min-temperature-f", &MqttSettings::minF, 0, 130),
    number("max-temperature-f", &MqttSettings::maxF, 0, 130),
    number("min-temperature-c", &MqttSettings::minC, 0, 55),
    number("max-temperature-c", &MqttSettings::maxC, 0, 55),
    number("min-humidity", &MqttSettings::minHumidity, 0, 100),
    number("max-humidity", &MqttSettings::maxHumidity, 0, 100),
};

const Key* findKey(const std::string& name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// Returns false with the field unchanged when the value does not fit, so a default survives a
// refused value. In the text cases the comma expression stores the value only after the checks
// before it have passed. An empty value is refused for every kind; a key is left out to keep its
// default.
bool apply(const Key& key, const std::string& value, MqttSettings* s) {
  switch (key.kind) {
    case Kind::Text:
      return !value.empty() && value.size() <= 255 && (s->*key.text = value, true);
    case Kind::Topic:
      return topicUsable(value) && (s->*key.text = value, true);
    case Kind::Number:
      return wholeNumber(value, key.low, key.high, &(s->*key.number));
    case Kind::YesNo:
      return yesNo(value, &(s->*key.flag));
  }
  return false;
}

std::string where(const char* path, int line, const std::string& key) {
  return std::string(path) + ":" + std::to_string(line) + ": \"" + key + "\": ";
}

bool readPassword(const char* path, int line, MqttSettings* s, std::string* error,
                  std::string* warning) {
  const std::string at = where(path, line, "password-file");
  struct stat info;
  std::ifstream in(s->passwordFile);
  if (!in || stat(s->passwordFile.c_str(), &info) != 0) {
    *error = at + "cannot read " + s->passwordFile;
    return false;
  }
  // Only the first line counts. Unlike values in the settings file it is not trimmed, so blanks at
  // either end belong to the password; just a CRLF file's '\r' is dropped.
  std::getline(in, s->password);
  if (!s->password.empty() && s->password.back() == '\r') s->password.pop_back();
  if (s->password.empty()) {
    *error = at + s->passwordFile + " holds no password";
    return false;
  }
  // Only a warning, and only for the "others" bit: mode 0644 sets it, 0640 does not.
  if (info.st_mode & S_IROTH) *warning = at + s->passwordFile + " is readable by others";
  return true;
}

// What only the whole file can tell: limits in order, files readable, a
// password only with a user.
bool checkWhole(const char* path, const std::map<std::string, int>& lineOf, MqttSettings* s,
                std::string* error, std::string* warning) {
  auto at = [&](const std::string& key) {
    auto found = lineOf.find(key);
    return where(path, found != lineOf.end() ? found->second : 0, key);
  };
  if (!hostUsable(s->host)) {
    *error = at("host") + "must be an address or a name of /etc/hosts";
    return false;
  }
  // Equal limits fail too. Defaults take part, so a file that raises only a minimum can fail
  // against the default maximum.
  if (s->minF >= s->maxF || s->minC >= s->maxC || s->minHumidity >= s->maxHumidity) {
    *error = std::string(path) + ": a minimum set point is not below its maximum";
    return false;
  }
  for (const char* key : {"tls-ca-file", "tls-cert-file", "tls-key-file"}) {
    // findKey is not tested for null here, so these three names must stay in kKeys as text keys.
    // The reference lets the absolute path below replace the stored one.
    std::string& file = s->*findKey(key)->text;
    if (file.empty()) continue;
    if (!readableFile(file)) {
      *error = at(key) + "cannot read " + file;
      return false;
    }
    file = absolute(file);
  }
  if (s->certFile.empty() != s->keyFile.empty()) {
    *error = std::string(path) + ": tls-cert-file and tls-key-file go together";
    return false;
  }
  // A key without a certificate was already refused above, so testing the certificate alone covers
  // the pair.
  if (!s->certFile.empty() && s->caFile.empty()) {
    *error = std::string(path) + ": client certificates need tls-ca-file";
    return false;
  }
  if (!s->passwordFile.empty()) {
    if (s->username.empty()) {
      *error = at("password-file") + "needs a username";
      return false;
    }
    // at() throws for a key not in the file, so this relies on passwordFile being empty by
    // default.
    if (!readPassword(path, lineOf.at("password-file"), s, error, warning)) return false;
  }
  return true;
}

}  // namespace

bool mqttReadSettings(const char* path, MqttSettings* out, std::string* error,
                      std::string* warning) {
  // Everything is gathered in a local copy and moved to *out only at the end, so a failure leaves
  // the caller's settings as they were.
  MqttSettings s;
  std::ifstream in(path);
  if (!in) {
    *error = std::string(path) + ": cannot read the MQTT settings";
    return false;
  }
  std::map<std::string, int> lineOf;
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    // Counted before blank and comment lines are skipped, so the number matches the one an editor
    // shows.
    number++;
    const std::string line = trim(raw);
    // A '#' starts a comment only at the beginning of a line; in "username = a#b" it is part of
    // the value.
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    // The first '=' splits the line, so "client-id = a=b" gives "a=b". Without one, key becomes
    // the whole line, which the error then quotes.
    const std::string key = trim(line.substr(0, equals));
    if (equals == std::string::npos) {
      *error = where(path, number, key) + "expected \"name = value\"";
      return false;
    }
    const std::string value = trim(line.substr(equals + 1));
    const Key* found = findKey(key);
    if (found == nullptr) {
      *error = where(path, number, key) + "unknown key";
      return false;
    }
    if (lineOf.count(key) != 0) {
      *error = where(path, number, key) + "given twice";
      return false;
    }
    lineOf[key] = number;
    if (!apply(*found, value, &s)) {
      // The value of the password file's line is only a path, never a secret.
      *error = where(path, number, key) + "bad value \"" + value + "\"";
      return false;
    }
  }
  if (!checkWhole(path, lineOf, &s, error, warning)) return false;
  *out = std::move(s);
  return true;
}

const MqttSettings& mqttSettings(void) {
  return settings;
}

bool mqttEnabled(void) {
  return enabled;
}

// Takes the option and its value out of argv, so later parsing does not meet them: "prog -d -mqtt
// f -x" becomes "prog -d -x" and *argc drops from 5 to 3. If the option is repeated, the last file
// is the one read.
void mqttTakeOption(int* argc, char** argv) {
  const char* path = nullptr;
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    if (strcmp(argv[i], "-mqtt") != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    if (i + 1 >= *argc) gatewayUsage();
    path = argv[++i];
  }
  // Keeps the list null-terminated at its new, possibly shorter length.
  argv[kept] = nullptr;
  *argc = kept;
  if (path == nullptr) return;
  std::string error, warning;
  if (!mqttReadSettings(path, &settings, &error, &warning)) {
    fprintf(stderr, "razizeded-ive: %s\n", error.c_str());
    exit(1);
  }
  if (!warning.empty()) fprintf(stderr, "razizeded-ive: warning: %s\n", warning.c_str());
  // Set last, so mqttEnabled answers true only once the settings are complete.
  enabled = true;
}
