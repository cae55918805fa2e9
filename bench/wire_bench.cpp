// xpl_wire_bench: the cost of the xPL wire format on one core.
//
//  - parse/...:   parsing a datagram's text into a message and releasing it;
//  - format/...:  formatting a built message into its wire text;
//  - receive/...: system allocations per datagram read from the real
//                 listening socket, parsed, dispatched (a message listener
//                 and a service listener) and released, in steady state
//                 (counted by the malloc hook below; the target is 0).
//
// Each library build is a module (wire_ops.cpp) loaded side by side, so the
// current sources and the baseline commit's (bench/compare.sh builds both)
// run interleaved in one process and one run; a summary of medians and
// ratios follows the usual output. The receive case attaches to the xPL
// network and so runs only inside the project's network namespace
// (scripts/netns-run); elsewhere it is skipped.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "malloc_count.h"
#include "wire_ops.h"
#include "wire_samples.h"

namespace {

// ---- The builds under test --------------------------------------------------

struct Build {
  std::string name;
  const WireOps* ops;
  int port = -1;  // listening port once attached
};

std::vector<Build> builds;

bool loadBuild(const std::string& name, const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "xpl_wire_bench: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  auto entry = reinterpret_cast<const WireOps* (*)()>(dlsym(module, "xplWireOps"));
  if (entry == nullptr) {
    fprintf(stderr, "xpl_wire_bench: %s has no xplWireOps\n", path.c_str());
    return false;
  }
  builds.push_back({name, entry()});
  builds.back().ops->setDebugging(false);
  return true;
}

// ---- Parse and format -------------------------------------------------------

void parseBench(benchmark::State& state, const Build* build, const char* sample) {
  std::vector<char> text(sample, sample + strlen(sample) + 1);
  const WireOps* ops = build->ops;
  void* probe = ops->parse(text.data());
  if (probe == nullptr) {
    state.SkipWithError("the sample does not parse");
    return;
  }
  ops->release(probe);
  for (auto _ : state) {
    void* message = ops->parse(text.data());
    benchmark::DoNotOptimize(message);
    ops->release(message);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void formatBench(benchmark::State& state, const Build* build, wire_corpus::MessagePlan plan) {
  const WireOps* ops = build->ops;
  void* message = ops->build(plan);
  if (ops->format(message) == nullptr) {
    state.SkipWithError("the sample does not format");
    ops->release(message);
    return;
  }
  for (auto _ : state) {
    const char* text = ops->format(message);
    benchmark::DoNotOptimize(text);
  }
  ops->release(message);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- Receive, dispatch, release ---------------------------------------------

// True only where v0 carries 198.18.0.1: the project's network namespace.
bool inTestNamespace() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request = {};
  strncpy(request.ifr_name, "v0", IFNAMSIZ - 1);
  request.ifr_addr.sa_family = AF_INET;
  const bool found = ioctl(fd, SIOCGIFADDR, &request) == 0;
  close(fd);
  if (!found) return false;
  sockaddr_in address;
  memcpy(&address, &request.ifr_addr, sizeof address);
  return address.sin_addr.s_addr == inet_addr("198.18.0.1");
}

const char* const kMixedTraffic[] = {wire_samples::kZoneReportText, wire_samples::kHeartbeatText,
                                     wire_samples::kCommandText, wire_samples::kGroupRequestText};
constexpr int kMixCount = 4;

class Sender {
 public:
  explicit Sender(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() {
    if (fd_ >= 0) close(fd_);
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool sendMix() {
    for (const char* text : kMixedTraffic) {
      const size_t length = strlen(text);
      if (sendto(fd_, text, length, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) !=
          static_cast<ssize_t>(length)) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  sockaddr_in to_ = {};
};

bool waitReadable(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 1000) == 1;
}

void receiveBench(benchmark::State& state, Build* build) {
  if (!inTestNamespace()) {
    state.SkipWithError("only inside the network namespace (scripts/netns-run)");
    return;
  }
  const WireOps* ops = build->ops;
  if (build->port < 0) build->port = ops->attach();
  if (build->port < 0) {
    state.SkipWithError("cannot attach to the xPL network");
    return;
  }
  Sender sender(build->port);
  const int fd = ops->listeningSocket();
  // Warm-up: the pools and the store take what this traffic needs.
  for (int round = 0; round < 200; round++) {
    if (!sender.sendMix() || !waitReadable(fd)) {
      state.SkipWithError("datagrams did not arrive");
      return;
    }
    ops->receiveQueued();
  }
  const int heardBefore = ops->messagesHeard();
  malloc_count::count = malloc_count::bytes = 0;
  for (auto _ : state) {
    if (!sender.sendMix() || !waitReadable(fd)) {
      state.SkipWithError("datagrams did not arrive");
      return;
    }
    malloc_count::counting = true;
    ops->receiveQueued();
    malloc_count::counting = false;
  }
  const double messages = static_cast<double>(state.iterations()) * kMixCount;
  if (malloc_count::kCounted) {
    state.counters["allocs_per_msg"] = static_cast<double>(malloc_count::count) / messages;
    state.counters["bytes_per_msg"] = static_cast<double>(malloc_count::bytes) / messages;
  }
  state.counters["dispatched_per_msg"] =
      static_cast<double>(ops->messagesHeard() - heardBefore) / messages;
  state.SetItemsProcessed(static_cast<int64_t>(messages));
}

// ---- Registration and summary ------------------------------------------------

void registerAll() {
  for (Build& build : builds) {
    const std::string suffix = "/" + build.name;
    benchmark::RegisterBenchmark(("parse/zone_report" + suffix).c_str(), parseBench, &build,
                                 wire_samples::kZoneReportText);
    benchmark::RegisterBenchmark(("parse/heartbeat" + suffix).c_str(), parseBench, &build,
                                 wire_samples::kHeartbeatText);
    benchmark::RegisterBenchmark(("format/zone_report" + suffix).c_str(), formatBench, &build,
                                 wire_samples::zoneReport());
    benchmark::RegisterBenchmark(("format/heartbeat" + suffix).c_str(), formatBench, &build,
                                 wire_samples::heartbeat());
    benchmark::RegisterBenchmark(("receive/mixed" + suffix).c_str(), receiveBench, &build)
        ->Iterations(5000);
  }
}

// Collects every repetition's rate, then prints medians and ratios of the
// current build against the baseline.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      Series& series = series_[name.substr(0, slash)][name.substr(slash + 1)];
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) series.rates.push_back(rate->second.value);
      auto allocs = run.counters.find("allocs_per_msg");
      if (allocs != run.counters.end()) series.allocs = allocs->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nSummary: messages per second on one core, median (and best) of the repetitions\n");
    for (auto& [family, byBuild] : series_) {
      printf("  %-19s", family.c_str());
      for (auto& [build, series] : byBuild) {
        printf("  %-8s %10.0f (%10.0f)", build.c_str(), median(series.rates), best(series.rates));
        if (series.allocs >= 0) printf(" %.3f allocs/msg", series.allocs);
      }
      auto current = byBuild.find("current");
      auto baseline = byBuild.find("baseline");
      if (current != byBuild.end() && baseline != byBuild.end()) {
        printf("  ratio %.2f (%.2f)",
               median(current->second.rates) / median(baseline->second.rates),
               best(current->second.rates) / best(baseline->second.rates));
      }
      printf("\n");
    }
  }

 private:
  struct Series {
    std::vector<double> rates;
    double allocs = -1;
  };
  static double best(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }
  std::map<std::string, std::map<std::string, Series>> series_;
};

// Takes --current=PATH and --baseline=PATH off the command line.
void takeBuildOptions(int* argc, char** argv, std::string* current, std::string* baseline) {
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--current=", 0) == 0) {
      *current = arg.substr(10);
    } else if (arg.rfind("--baseline=", 0) == 0) {
      *baseline = arg.substr(11);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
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

}  // namespace

int main(int argc, char** argv) {
  std::string current = WIRE_OPS_CURRENT;
  std::string baseline;
#ifdef WIRE_OPS_BASELINE
  baseline = WIRE_OPS_BASELINE;
#endif
  takeBuildOptions(&argc, argv, &current, &baseline);
  if (!loadBuild("current", current)) return 1;
  if (!baseline.empty() && !loadBuild("baseline", baseline)) return 1;
  stayOnOneCore();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
