// gateway_alloc_bench: heap allocations of the gateway in steady state, per
// handled datagram and per decoded thermostat line, and their throughput.
//
// The gateway's stations run in this process, set up as the daemon's
// start-up does it: attached to the xPL network in hub mode, its
// configurable service (configured from a file in a scratch directory) with
// its listeners, enabled; twenty thermostats present and set up; the link a
// socket pair. A datagram goes from a peer socket over loopback to the
// listening socket and through xPL_receiveMessage (parse, routing, the
// gateway's handler, answer, release); the lines it queued are then written
// and dequeued, a display text is ended as its timer would, and a watched
// command's reply is decoded. A thermostat line goes into the link and
// through aaread (framer, decoder, report). After a warm-up a malloc hook
// counts the allocations of that handling (not the peer's); the target is 0
// for every item. Throughput includes the peer's side of the loopback. An
// item may be a round of several steps (a command and its counterpart); a
// benchmark iteration is one round, and the figures are per step.
//
// It speaks xPL, so it runs only inside the project's network namespace
// (scripts/netns-run) and refuses to start anywhere else.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "gateway.h"
#include "malloc_count.h"
#include "xpl_net.h"
#include "xpl_wire.h"

namespace {

template <typename F>
void counted(F work) {
  malloc_count::counting = true;
  work();
  malloc_count::counting = false;
}

// ---- The items --------------------------------------------------------------

// One handling: a datagram from a controller, then (for a watched command)
// the thermostat's reply; or a thermostat line alone.
struct Step {
  std::string datagram;  // empty: none
  std::string line;      // a thermostat line, without its carriage return; empty: none
  bool endDisplay = false;
};

struct Item {
  std::string name;
  std::vector<Step> steps;  // handled in turn, round after round
};

constexpr const char* kController = "acme-ctl.one";

std::string command(const std::string& schema, const WirePairs& body) {
  return wireText("xpl-cmnd", kController, "*", schema, body);
}

Step basic(const WirePairs& body, const std::string& reply = "") {
  return {command("hvac.basic", body), reply};
}

Step query(const WirePairs& body) {
  return {command("hvac.request", body), ""};
}

Step display(const WirePairs& body, bool endDisplay) {
  return {command("osd.basic", body), "", endDisplay};
}

Step line(const std::string& text) {
  return {"", text};
}

WirePairs confirmed(WirePairs body) {
  body.emplace_back("confirm", "yes");
  return body;
}

const WirePairs kHeat = {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "heat"}};
const WirePairs kCool = {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cool"}};
const WirePairs kFanOn = {{"command", "fan-mode"}, {"zone", "1"}, {"mode", "on"}};
const WirePairs kFanAuto = {{"command", "fan-mode"}, {"zone", "1"}, {"mode", "auto"}};
const WirePairs kHeatAt68 = {
    {"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "68"}};
const WirePairs kHeatAt69 = {
    {"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "69"}};

std::vector<Item> commandItems() {
  return {
      {"hvac.basic mode", {basic(kHeat), basic(kCool)}},
      {"hvac.basic fan", {basic(kFanOn), basic(kFanAuto)}},
      {"hvac.basic set point", {basic(kHeatAt68), basic(kHeatAt69)}},
      {"hvac.basic reset-runtime",
       {basic({{"command", "reset-runtime"}, {"zone", "1"}, {"state", "heat"}})}},
      {"hvac.basic mode, confirm (+reply)",
       {basic(confirmed(kHeat), "SN1 M=HEAT"), basic(confirmed(kCool), "SN1 M=COOL")}},
      {"hvac.basic fan, confirm (+reply)",
       {basic(confirmed(kFanOn), "SN1 F=ON"), basic(confirmed(kFanAuto), "SN1 F=AUTO")}},
      {"hvac.basic set point, confirm (+reply)",
       {basic(confirmed(kHeatAt68), "SN1 SH=68"), basic(confirmed(kHeatAt69), "SN1 SH=69")}},
  };
}

std::vector<Item> queryItems() {
  return {
      {"hvac.request gateinfo", {query({{"request", "gateinfo"}})}},
      {"hvac.request zonelist", {query({{"request", "zonelist"}})}},
      {"hvac.request zoneinfo", {query({{"request", "zoneinfo"}, {"zone", "1"}})}},
      {"hvac.request zone", {query({{"request", "zone"}, {"zone", "1"}})}},
      {"hvac.request zoneinfo, 8 sensors", {query({{"request", "zoneinfo"}, {"zone", "3"}})}},
      {"hvac.request zone, 8 sensors", {query({{"request", "zone"}, {"zone", "3"}})}},
      {"hvac.request setpoint",
       {query({{"request", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}})}},
      {"hvac.request runtime", {query({{"request", "runtime"}, {"zone", "1"}, {"state", "cool"}})}},
      {"hvac.request fantime", {query({{"request", "fantime"}, {"zone", "1"}, {"state", "on"}})}},
      {"hvac.request health", {query({{"request", "health"}})}},
      {"hvac.request health, zone", {query({{"request", "health"}, {"zone", "1"}})}},
  };
}

std::vector<Item> otherItems() {
  const WirePairs write = {{"command", "write"}, {"zone", "1"}, {"text", "Dinner is ready"}};
  return {
      {"osd.basic write (shown, ended)", {display(write, true)}},
      {"osd.basic write, all zones",
       {display({{"command", "write"}, {"text", "Filter change due"}}, true)}},
      {"osd.basic write, then clear",
       {display(write, false), display({{"command", "clear"}}, false)}},
      {"foreign datagram (sensor.basic)",
       {{wireText("xpl-trig", "acme-sensor.porch", "*", "sensor.basic",
                  {{"device", "outside"}, {"type", "temp"}, {"current", "21"}}),
         ""}}},
      {"heartbeat of another app", {{heartbeatText("hbeat.app", "acme-other.app", 50000), ""}}},
  };
}

std::vector<Item> lineItems() {
  return {
      {"line temperature", {line("SN1 T=72"), line("SN1 T=73")}},
      {"line set points",
       {line("SN1 SH=68"), line("SN1 SC=76"), line("SN1 SHUM=40"), line("SN1 SDEH=55")}},
      {"line mode", {line("SN1 M=HEAT"), line("SN1 M=COOL")}},
      {"line fan", {line("SN1 F=ON"), line("SN1 F=AUTO")}},
      {"line stage changes",
       {line("SN1 HVAC=G+,Y+,W-"), line("SN1 HVAC=G+,Y-,W+"), line("SN1 HVAC=G-,Y-,W-")}},
      {"line remote sensors", {line("SN1 R1S1=71"), line("SN1 R1S2=45")}},
      {"line backlight", {line("SN1 BLREADY=1")}},
      {"line ignored (unknown name)", {line("SN1 TIME=12:00")}},
      {"line ignored (no reply)", {line("OK")}},
  };
}

// ---- The gateway and its peers -------------------------------------------------

constexpr int kZonesPresent = 20;
constexpr int kQuietSeconds = 30;  // more than any line's hold-back with 20 zones
constexpr int kWarmRounds = 50;

const char* const kConfigFile =
    "[vellomo-calidrom]\nreconf=newconf\nreconf=interval\noption=group[255]\n"
    "option=filter[255]\nreconf=type\noption=device\noption=net-address\noption=net-port\n"
    "option=rrd\noption=rrddir\nnewconf=bench\ninterval=5\nfilter=\ngroup=\ntype=\n"
    "device=\nrrd=false\nrrddir=\n";

int linkEnds[2] = {-1, -1};  // the gateway's end is aafd
UdpPeer* controller = nullptr;
UdpPeer* sniffer = nullptr;  // on the xPL port: hears what the gateway broadcasts
long broadcastsHeard = 0;

void zonesAsAfterALoad() {
  memset(static_cast<void*>(devices), 0, sizeof devices);
  for (int slot = 0; slot < kZonesPresent; slot++) {
    devtype& zone = devices[slot];
    zone.present = 1;
    zone.online = 1;
    zone.inited = IN_INIT;
    zone.type = slot == 1 ? TYPE_HUMID : TYPE_TEMP;
    zone.lastheard = gw_now();
    zone.temp = 72;
    zone.mode = MODE_HEAT;
    zone.fan = FAN_AUTO;
  }
  devices[0].nsensors = 2;
  devices[0].mod_types[0] = RS_CT;
  devices[0].mod_types[1] = RS_RH;
  devices[0].mod_values[0] = 71;
  devices[0].mod_values[1] = 45;
  // Zone 3: four modules of two sensors each, every position in use.
  constexpr rs_t kKinds[] = {RS_CT, RS_RT, RS_CH, RS_RH};
  devices[2].nsensors = SENSOR_POSITIONS;
  for (int position = 0; position < SENSOR_POSITIONS; position++) {
    devices[2].mod_types[position] = kKinds[position % 4];
    devices[2].mod_values[position] = 60 + position;
  }
  ready = 1;
}

bool startGateway() {
  std::ofstream("razizeded-ive.xml") << kConfigFile;
  if (!xPL_initialize(xcViaHub)) return false;
  createGatewayService();
  parseconfig(aaService);
  registerGatewayListeners();
  xPL_setServiceEnabled(aaService, TRUE);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, linkEnds) != 0) return false;
  aafd = linkEnds[0];
  zonesAsAfterALoad();
  return true;
}

void drainLink() {
  char buffer[4096];
  while (recv(linkEnds[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

void drainBroadcasts() {
  char buffer[2048];
  while (recv(sniffer->fd(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) broadcastsHeard++;
}

// The write queue's ticks, each after a quiet while, until it is empty.
void writeQueue() {
  while (writeqLength() > 0) {
    gw_advance_clock(kQuietSeconds);
    aadowrite(0, nullptr);
  }
}

bool deliver(const std::string& datagram) {
  if (!controller->sendTo(static_cast<uint16_t>(xPL_getPort()), datagram)) return false;
  pollfd readable = {xPL_getFD(), POLLIN, 0};
  return poll(&readable, 1, 1000) == 1;
}

bool feedLink(const std::string& text) {
  const std::string bytes = text + "\r";
  return write(linkEnds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool handleDatagram(const Step& step) {
  if (!deliver(step.datagram)) return false;
  counted([] { xPL_receiveMessage(xPL_getFD(), POLLIN, 0); });
  counted(writeQueue);
  if (step.endDisplay) {
    counted([] {
      displayHandler(0, nullptr);
      writeQueue();
    });
  }
  return true;
}

bool handle(const Step& step) {
  if (!step.datagram.empty() && !handleDatagram(step)) return false;
  if (!step.line.empty()) {
    if (!feedLink(step.line)) return false;
    counted([] { aaread(aafd, POLLIN, 0); });
  }
  drainLink();
  drainBroadcasts();
  return true;
}

// ---- Measuring ---------------------------------------------------------------------

struct Result {
  double allocations = 0, bytes = 0, broadcasts = 0, busLines = 0, rate = 0;
};

std::map<std::string, Result> results;
std::vector<std::string> order;

bool settled() {
  return writeqLength() == 0 && displayQueueLength() == 0;
}

bool handleRound(const Item& item) {
  for (const Step& step : item.steps) {
    if (!handle(step)) return false;
  }
  return true;
}

// One iteration is one round of the item's steps; each step is an item.
void itemBench(benchmark::State& state, const Item* item) {
  for (int round = 0; round < kWarmRounds; round++) {
    if (!handleRound(*item)) return state.SkipWithError("a datagram or line did not arrive");
  }
  malloc_count::count = malloc_count::bytes = broadcastsHeard = 0;
  const unsigned long linesBefore = health.linesWritten;
  for (auto _ : state) {
    if (!handleRound(*item)) return state.SkipWithError("a datagram or line did not arrive");
  }
  if (!settled()) return state.SkipWithError("lines or texts were left queued");
  const double n = static_cast<double>(state.iterations() * item->steps.size());
  Result& result = results[item->name];
  result.allocations = static_cast<double>(malloc_count::count) / n;
  result.bytes = static_cast<double>(malloc_count::bytes) / n;
  result.broadcasts = static_cast<double>(broadcastsHeard) / n;
  result.busLines = static_cast<double>(health.linesWritten - linesBefore) / n;
  if (malloc_count::kCounted) state.counters["allocs_per_item"] = result.allocations;
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// Keeps each item's rate as Google Benchmark measured it.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only for a terminal: the output often goes to a file.
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (run.error_occurred || rate == run.counters.end()) continue;
      results[run.run_name.function_name].rate = rate->second.value;
    }
  }
};

void printTable() {
  printf(
      "\nGateway steady state, per item after a warm-up of %d rounds "
      "(allocations: target 0)\n",
      kWarmRounds);
  printf("%-40s %11s %10s %9s %9s %12s\n", "item", "allocs/item", "bytes/item", "xPL sent",
         "bus lines", "items/s");
  for (const std::string& name : order) {
    auto found = results.find(name);
    if (found == results.end()) {
      printf("%-40s %11s\n", name.c_str(), "not measured");
      continue;
    }
    const Result& r = found->second;
    if (malloc_count::kCounted) {
      printf("%-40s %11.3f %10.1f", name.c_str(), r.allocations, r.bytes);
    } else {
      printf("%-40s %11s %10s", name.c_str(), "n/a", "n/a");
    }
    printf(" %9.2f %9.2f %12.0f\n", r.broadcasts, r.busLines, r.rate);
  }
  if (!malloc_count::kCounted) printf("(sanitizer build: allocations are not counted)\n");
}

void registerAll(const std::vector<Item>& items) {
  for (const Item& item : items) {
    order.push_back(item.name);
    benchmark::RegisterBenchmark(item.name.c_str(), itemBench, &item);
  }
}

// One core for the whole run: the one the process started on.
void stayOnOneCore() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// A scratch directory to run in: the service's configuration file goes there.
std::string enterScratchDirectory() {
  char path[] = "/tmp/raz-alloc-bench-XXXXXX";
  if (mkdtemp(path) == nullptr || chdir(path) != 0) return "";
  return path;
}

void leaveScratchDirectory(const std::string& path) {
  unlink((path + "/razizeded-ive.xml").c_str());
  rmdir(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!inTestNamespace()) {
    fprintf(stderr, "gateway_alloc_bench: speaks xPL; run it through scripts/netns-run\n");
    return 2;
  }
  const std::string scratch = enterScratchDirectory();
  UdpPeer peer, listener(kXplPort, true);
  controller = &peer;
  sniffer = &listener;
  if (scratch.empty() || !peer.ok() || !listener.ok() || !startGateway()) {
    fprintf(stderr, "gateway_alloc_bench: cannot set the gateway up\n");
    return 1;
  }
  stayOnOneCore();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<Item> items[] = {commandItems(), queryItems(), otherItems(), lineItems()};
  for (const auto& group : items) registerAll(group);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printTable();
  leaveScratchDirectory(scratch);
  return 0;
}
