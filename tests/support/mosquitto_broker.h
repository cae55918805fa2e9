// A real mosquitto broker and an independent MQTT client for the tests:
//  - MosquittoBroker: Debian's mosquitto, run as a child on 127.0.0.1 inside
//    the test's own network namespace (a fixed port is safe there: nothing
//    else lives in it), from a configuration written into a scratch
//    directory; it can be stopped and started again on the same port;
//  - MqttPeer: a libmosquitto client with its own network thread that keeps
//    every message it hears, for the test to look through.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace mqtttest {

inline constexpr int kBrokerPort = 18830;

inline bool portOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

class MosquittoBroker {
 public:
  // extra: more lines for its configuration (listener options, auth).
  MosquittoBroker(std::string dir, std::vector<std::string> extra = {"allow_anonymous true"},
                  int port = kBrokerPort)
      : dir_(std::move(dir)), extra_(std::move(extra)), port_(port) {}

  bool start() {
    const std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream out(conf);
    // Run as root it would become the user "mosquitto", who may not enter
    // the test's scratch directory.
    const passwd* me = getpwuid(geteuid());
    out << "listener " << port_ << " 127.0.0.1\npersistence false\n";
    if (me != nullptr) out << "user " << me->pw_name << "\n";
    for (const auto& line : extra_) out << line << "\n";
    out.close();
    process_ = std::make_unique<ChildProcess>();
    process_->spawn({"/usr/sbin/mosquitto", "-c", conf}, true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (portOpen(port_)) return true;
      if (!process_->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (process_) process_->stop(SIGTERM);
    process_.reset();
  }

  int port() const { return port_; }
  std::string log() const { return process_ ? process_->output() : ""; }

 private:
  std::string dir_;
  std::vector<std::string> extra_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

struct Heard {
  std::string topic;
  std::string payload;
  bool retained;
};

// An MQTT client of the test's own; subscribes to "#" unless told otherwise.
class MqttPeer {
 public:
  explicit MqttPeer(const std::string& user = "", const std::string& password = "") {
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<MqttPeer*>(self)->keep(m);
    });
  }
  ~MqttPeer() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  bool connect(int port = kBrokerPort, const std::string& filter = "#") {
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_subscribe(client_, nullptr, filter.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
    return mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
  }

  bool publish(const std::string& topic, const std::string& payload, bool retain = false) {
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
  }

  std::vector<Heard> heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  size_t mark() const { return heard().size(); }

  // The first message from index `from` on that `wanted` accepts, waiting
  // up to waitMs.
  std::optional<Heard> waitFor(const std::function<bool(const Heard&)>& wanted, int waitMs,
                               size_t from = 0) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      const auto all = heard();
      for (size_t i = from; i < all.size(); i++) {
        if (wanted(all[i])) return all[i];
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::optional<Heard> waitTopic(const std::string& topic, const std::string& payload, int waitMs,
                                 size_t from = 0) const {
    return waitFor([&](const Heard& h) { return h.topic == topic && h.payload == payload; }, waitMs,
                   from);
  }

  // The last payload of each topic heard so far.
  std::string last(const std::string& topic) const {
    std::string out;
    for (const auto& h : heard()) {
      if (h.topic == topic) out = h.payload;
    }
    return out;
  }

 private:
  void keep(const mosquitto_message* m) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back({m->topic,
                      std::string(static_cast<const char*>(m->payload),
                                  m->payload != nullptr ? static_cast<size_t>(m->payloadlen) : 0),
                      m->retain});
  }

  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
};

}  // namespace mqtttest
