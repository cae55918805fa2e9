// mqtt_bench: from a thermostat line to its MQTT state message through a
// real mosquitto broker, beside the xPL report of the same line, and the
// heap allocations of the handling in steady state.
//
// The gateway's stations run in this process as the daemon sets them up,
// with "-mqtt" pointing at a mosquitto broker this program starts on
// 127.0.0.1; the link is a socket pair; twenty thermostats are present and
// set up. Each round writes "SN1 T=n" (n changing every time) into the
// link and has aaread handle it: the decoder updates the zone, xPL gets the
// hvac.zone report, MQTT the new temperature. A client thread subscribed to
// the broker and a listener on the xPL port stamp the arrivals; the figures
// are the times from the write to each arrival, p50 and p99. A malloc hook
// counts the allocations inside aaread after a warm-up, for a line that
// changes the MQTT state and for one that repeats it (xPL report only); the
// difference is what a published state costs.
//
// It speaks xPL and MQTT, so it runs only inside the project's network
// namespace (scripts/netns-run) and refuses to start anywhere else.
//
//   scripts/netns-run build/bench/mqtt_bench [ROUNDS]
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "malloc_count.h"
#include "mosquitto_broker.h"
#include "mqtt.h"
#include "xpl_net.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 18830;
constexpr int kZonesPresent = 20;

int linkEnds[2] = {-1, -1};
std::atomic<long> mqttArrivals{0};
std::atomic<long> xplArrivals{0};
std::atomic<long long> mqttAtNs{0};
std::atomic<long long> xplAtNs{0};
std::atomic<bool> stopping{false};

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

pid_t startBroker(const std::string& dir) {
  const std::string conf = dir + "/mosquitto.conf";
  std::ofstream(conf) << "listener " << kPort << " 127.0.0.1\nallow_anonymous true\n"
                      << "persistence false\nuser root\n";
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200 && !mqtttest::portOpen(kPort); i++) usleep(20000);
  return pid;
}

void zonesAsAfterALoad() {
  for (int slot = 0; slot < kZonesPresent; slot++) {
    devtype& zone = devices[slot];
    zone.present = 1;
    zone.online = 1;
    zone.inited = IN_INIT;
    zone.type = TYPE_TEMP;
    zone.scale = SCALE_F;
    zone.lastheard = gw_now();
    zone.temp = 72;
    zone.heatsp = 68;
    zone.coolsp = 76;
    zone.mode = MODE_HEAT;
    zone.fan = FAN_AUTO;
  }
  ready = 1;
}

// The subscriber: stamps every temperature of zone 1.
mosquitto* startSubscriber() {
  mosquitto* sub = mosquitto_new("bench-sub", true, nullptr);
  mosquitto_message_callback_set(sub, [](mosquitto*, void*, const mosquitto_message* m) {
    if (strcmp(m->topic, "razizeded-ive/zone/1/temperature") != 0) return;
    mqttAtNs = nowNs();
    mqttArrivals++;
  });
  if (mosquitto_connect(sub, "127.0.0.1", kPort, 30) != MOSQ_ERR_SUCCESS) return nullptr;
  mosquitto_subscribe(sub, nullptr, "razizeded-ive/#", 0);
  mosquitto_loop_start(sub);
  return sub;
}

// The xPL listener: stamps every hvac.zone report.
void sniff(UdpPeer* listener) {
  char buffer[2048];
  while (!stopping) {
    pollfd p = {listener->fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = recv(listener->fd(), buffer, sizeof buffer - 1, 0);
    if (got <= 0) continue;
    buffer[got] = '\0';
    if (strstr(buffer, "hvac.zone") == nullptr) continue;
    xplAtNs = nowNs();
    xplArrivals++;
  }
}

// Lets the loop serve the broker's socket for a while (its answers, pings).
void serve(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) xPL_processMessages(0);
}

bool waitCount(const std::atomic<long>& counter, long want, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (counter < want && Clock::now() < end) {
    xPL_processMessages(0);
    std::this_thread::yield();
  }
  return counter >= want;
}

struct Round {
  long long mqttNs, xplNs;
  long allocations;
};

// One line through aaread; the arrivals' delays, the allocations inside.
bool oneRound(int value, bool expectMqtt, Round* out) {
  const long mqttBefore = mqttArrivals, xplBefore = xplArrivals;
  char line[32];
  const int length = snprintf(line, sizeof line, "SN1 T=%d\r", value);
  const long long start = nowNs();
  if (write(linkEnds[1], line, static_cast<size_t>(length)) != length) return false;
  const long counted = malloc_count::count;
  malloc_count::counting = true;
  aaread(aafd, POLLIN, 0);
  malloc_count::counting = false;
  out->allocations = malloc_count::count - counted;
  if (!waitCount(xplArrivals, xplBefore + 1, 2000)) return false;
  if (expectMqtt && !waitCount(mqttArrivals, mqttBefore + 1, 2000)) return false;
  out->xplNs = xplAtNs - start;
  out->mqttNs = expectMqtt ? mqttAtNs - start : 0;
  return true;
}

double percentile(std::vector<long long> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!inTestNamespace()) {
    fprintf(stderr, "mqtt_bench: speaks xPL and MQTT; run it through scripts/netns-run\n");
    return 2;
  }
  const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
  char dir[] = "/tmp/raz-mqtt-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  const pid_t broker = startBroker(dir);
  std::ofstream("mqtt.conf") << "host = 127.0.0.1\nport = " << kPort << "\ndiscovery = yes\n";
  char* args[] = {const_cast<char*>("mqtt_bench"), const_cast<char*>("-mqtt"),
                  const_cast<char*>("mqtt.conf"), nullptr};
  int count = 3;
  mqttTakeOption(&count, args);
  UdpPeer listener(kXplPort, true);
  mosquitto_lib_init();
  mosquitto* sub = startSubscriber();
  if (!listener.ok() || sub == nullptr || !xPL_initialize(xcViaHub)) {
    fprintf(stderr, "mqtt_bench: cannot set up (broker, listener or xPL)\n");
    return 1;
  }
  createGatewayService();
  registerGatewayListeners();
  xPL_setServiceEnabled(aaService, TRUE);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, linkEnds) != 0) return 1;
  aafd = linkEnds[0];
  deviceready = 1;
  zonesAsAfterALoad();
  mqttStart();
  std::thread sniffer(sniff, &listener);
  serve(3000);  // connected, everything published once

  std::vector<long long> mqttNs, xplNs;
  long changedAllocs = 0, sameAllocs = 0, measured = 0;
  const int warmup = 200;
  bool ok = true;
  for (int i = 0; ok && i < warmup + rounds; i++) {
    Round changed{}, same{};
    const int value = 60 + i % 30;
    ok = oneRound(value, true, &changed) && oneRound(value, false, &same);
    if (i < warmup) continue;
    mqttNs.push_back(changed.mqttNs);
    xplNs.push_back(changed.xplNs);
    changedAllocs += changed.allocations;
    sameAllocs += same.allocations;
    measured++;
    if (i % 100 == 0) serve(5);
  }
  stopping = true;
  sniffer.join();
  if (!ok) fprintf(stderr, "mqtt_bench: an arrival did not come\n");
  printf("mqtt_bench: %ld lines, each published on xPL and on MQTT through mosquitto\n", measured);
  printf("  line to xPL hvac.zone:      p50 %8.1f us  p99 %8.1f us\n", percentile(xplNs, 0.5),
         percentile(xplNs, 0.99));
  printf("  line to MQTT state message: p50 %8.1f us  p99 %8.1f us\n", percentile(mqttNs, 0.5),
         percentile(mqttNs, 0.99));
  if (malloc_count::kCounted && measured > 0) {
    printf("  allocations per line, state changed (xPL + MQTT): %.2f\n",
           static_cast<double>(changedAllocs) / static_cast<double>(measured));
    printf("  allocations per line, state repeated (xPL only):  %.2f\n",
           static_cast<double>(sameAllocs) / static_cast<double>(measured));
    printf("  allocations per published MQTT state:             %.2f\n",
           static_cast<double>(changedAllocs - sameAllocs) / static_cast<double>(measured));
  } else {
    printf("  allocations: not counted in this build (sanitizers own malloc)\n");
  }
  mqttStop();
  mosquitto_disconnect(sub);
  mosquitto_loop_stop(sub, true);
  mosquitto_destroy(sub);
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  for (const char* file : {"mqtt.conf", "mosquitto.conf", "razizeded-ive.xml", "razizeded-ive.id"})
    unlink(file);
  rmdir(dir);
  return ok ? 0 : 1;
}
