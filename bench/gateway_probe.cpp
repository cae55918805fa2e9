// gateway_probe: measures the real, loaded daemon from outside, over real
// UDP through the real hub, beside the minimal xPL application xpl_echo.
// bench/gateway_bench.sh starts hub, thermostat simulator, echo and daemon
// and then runs this inside the project's network namespace.
//
//   gateway_probe --sim-port PORT --daemon-pid PID [--echo-pid PID]
//                 [--hub-log FILE] [--rounds N] [--seconds S] [--window W]
//                 [--lines N] [--line-gap MS] [--idle S] [--load-wait S]
//
// The probe is an xPL application of its own (vellomo-probe.bench, on a port
// the hub relays to) and stands between daemon and simulator on the bus: the
// daemon is configured for the probe's TCP port, and the probe passes the
// bytes on to the simulator's, so the simulator carries the daemon through
// its load while the probe can write thermostat lines of its own later.
// Once the daemon has announced hvac.gateway "ready" and the bus is quiet:
//  1. hvac.request "zone" round trips, probe -> hub -> daemon -> hub ->
//     probe, one in flight and a window of several (default 4), against the
//     same round trips through xpl_echo: rounds of S seconds (default 1.5)
//     alternating between the two, N rounds (default 5) with the echo before
//     the daemon in the hub's list and N with the daemon first;
//  2. a thermostat line written on the bus (the time taken just before the
//     write) to the hvac.zone datagram it causes, heard first hand beside the
//     hub on the xPL port and as the hub relays it: N lines (default 500)
//     each MS (default 5) after the report of the one before, then N back to
//     back;
//  3. the idle daemon (and the echo) over S seconds (default 60): CPU time
//     and context switches from /proc, with what passed on the bus and on
//     xPL meanwhile.
// It prints a table of the figures and the details behind them on standard
// output, progress on standard error; exit status 0 when every phase gave
// its figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe_net.h"
#include "xpl_wire.h"

namespace {

using probe::nowNs;

constexpr const char* kProbeId = "vellomo-probe.bench";
constexpr int64_t kMs = 1000000;

struct Options {
  int simPort = 0;
  int daemonPid = 0;
  int echoPid = 0;
  int rounds = 5;
  double seconds = 1.5;
  int window = 4;
  int lines = 500;
  int lineGapMs = 5;  // between a report and the next line, in the first series
  int idleSeconds = 60;
  int loadWaitSeconds = 400;
  std::string hubLog;              // the hub's traces, to show the order it relays in
  std::vector<std::string> zones;  // the daemon's, learnt from its zone list
};

void progress(const std::string& text) {
  fprintf(stderr, "gateway_probe: %s\n", text.c_str());
}

// ---- Figures ---------------------------------------------------------------

double percentile(std::vector<int64_t> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return static_cast<double>(values[at]);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- What /proc says of a process --------------------------------------------

struct Usage {
  bool ok = false;
  double cpuSeconds = 0;  // utime + stime
  double runNs = -1;      // schedstat, when the kernel keeps it
  long switches = 0;      // voluntary + nonvoluntary context switches
  long writeCalls = -1;   // write system calls on files and pipes (not sends), /proc/PID/io
  long writtenBytes = -1;
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// utime + stime from /proc/PID/stat, in seconds; false when it is gone.
bool readCpu(const std::string& base, Usage* usage) {
  const std::string stat = readText(base + "/stat");
  const size_t paren = stat.rfind(')');  // the name may hold blanks
  if (paren == std::string::npos) return false;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> field;  // field[0] is the state, field 3 of the file
  for (std::string f; fields >> f;) field.push_back(f);
  if (field.size() < 13) return false;
  usage->cpuSeconds = static_cast<double>(std::stol(field[11]) + std::stol(field[12])) /
                      static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

void readSwitchesAndWrites(const std::string& base, Usage* usage) {
  std::istringstream status(readText(base + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.find("voluntary_ctxt_switches:") == std::string::npos) continue;
    usage->switches += std::stol(line.substr(line.find(':') + 1));
  }
  std::istringstream io(readText(base + "/io"));
  for (std::string name, value; io >> name >> value;) {
    if (name == "syscw:") usage->writeCalls = std::stol(value);
    if (name == "wchar:") usage->writtenBytes = std::stol(value);
  }
}

Usage usageOf(int pid) {
  Usage usage;
  const std::string base = "/proc/" + std::to_string(pid);
  if (!readCpu(base, &usage)) return usage;
  std::istringstream sched(readText(base + "/schedstat"));
  if (double ns = 0; sched >> ns) usage.runNs = ns;
  readSwitchesAndWrites(base, &usage);
  usage.ok = true;
  return usage;
}

// ---- The bus, passed through -----------------------------------------------

// Listens on 127.0.0.1 for the daemon's link and passes the bytes both ways
// to and from the simulator, on a thread of its own; lines of the probe's
// own are written to the daemon between two of the simulator's.
class BusProxy {
 public:
  explicit BusProxy(int simPort) : simPort_(static_cast<uint16_t>(simPort)) {
    listenFd_ = probe::listenLoopback(&port_);
    if (listenFd_ >= 0 && pipe2(stopPipe_, O_CLOEXEC) == 0) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~BusProxy() {
    if (thread_.joinable()) {
      (void)!write(stopPipe_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listenFd_, daemonFd_, simFd_, stopPipe_[0], stopPipe_[1]})
      if (fd >= 0) close(fd);
  }
  BusProxy(const BusProxy&) = delete;
  BusProxy& operator=(const BusProxy&) = delete;

  bool ok() const { return thread_.joinable(); }
  uint16_t port() const { return port_; }
  // Time of the last byte passed either way, and lines passed since start.
  int64_t lastTraffic() const { return lastTraffic_; }
  long linesPassed() const { return linesPassed_; }
  long drops() const { return drops_; }

  // Writes the line to the daemon at the next line boundary; the time just
  // before the write, or -1 when there is no link within a second.
  int64_t inject(const std::string& line) {
    const int64_t giveUp = nowNs() + 1000 * kMs;
    while (nowNs() < giveUp) {
      {
        std::lock_guard<std::mutex> hold(toDaemon_);
        if (daemonFd_ >= 0 && atLineEnd_) {
          const int64_t at = nowNs();
          return probe::writeAll(daemonFd_, line) ? at : -1;
        }
      }
      usleep(200);
    }
    return -1;
  }

 private:
  void run() {
    for (;;) {
      pollfd watch[4] = {{stopPipe_[0], POLLIN, 0},
                         {listenFd_, POLLIN, 0},
                         {daemonFd_, POLLIN, 0},
                         {simFd_, POLLIN, 0}};
      if (poll(watch, 4, -1) < 0 && errno != EINTR) return;
      if (watch[0].revents) return;
      if (watch[1].revents) accept();
      if (watch[2].revents && !pass(daemonFd_, simFd_, false)) hangUp();
      if (watch[3].revents && !pass(simFd_, daemonFd_, true)) hangUp();
    }
  }

  // A new link from the daemon replaces any old one and gets a fresh
  // connection to the simulator.
  void accept() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    hangUp();
    std::lock_guard<std::mutex> hold(toDaemon_);
    daemonFd_ = fd;
    simFd_ = probe::connectLoopback(simPort_);
    probe::sendAtOnce(daemonFd_);
    probe::sendAtOnce(simFd_);
    atLineEnd_ = true;
    if (simFd_ < 0) hangUpLocked();
  }

  bool pass(int from, int to, bool toDaemon) {
    char buffer[4096];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return n < 0 && errno == EINTR;
    const std::string_view bytes(buffer, static_cast<size_t>(n));
    lastTraffic_ = nowNs();
    linesPassed_ += std::count(bytes.begin(), bytes.end(), '\r');
    if (!toDaemon) return probe::writeAll(to, bytes);
    std::lock_guard<std::mutex> hold(toDaemon_);
    atLineEnd_ = bytes.back() == '\r';
    return probe::writeAll(to, bytes);
  }

  void hangUp() {
    std::lock_guard<std::mutex> hold(toDaemon_);
    hangUpLocked();
  }
  void hangUpLocked() {
    if (daemonFd_ >= 0) drops_++;
    for (int* fd : {&daemonFd_, &simFd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  uint16_t simPort_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int daemonFd_ = -1;
  int simFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::mutex toDaemon_;  // the daemon's side of the link and atLineEnd_
  bool atLineEnd_ = true;
  std::atomic<int64_t> lastTraffic_{0};
  std::atomic<long> linesPassed_{0};
  std::atomic<long> drops_{0};
  std::thread thread_;
};

// ---- The probe on xPL --------------------------------------------------------

// The probe's own xPL application: its socket, registered with the hub.
class Network {
 public:
  bool ok() const { return socket_.ok(); }
  probe::UdpSocket& socket() { return socket_; }

  bool send(const std::string& target, const std::string& schema, const WirePairs& body) {
    return socket_.broadcast(wireText("xpl-cmnd", kProbeId, target, schema, body));
  }

  // Heartbeats until the hub relays one back.
  bool registerWithHub() {
    for (int attempt = 0; attempt < 10; attempt++) {
      socket_.broadcast(heartbeat("hbeat.app"));
      if (waitFor([](std::string_view d) { return fromProbe(d); }, 1000)) return true;
    }
    return false;
  }

  // Says goodbye and registers again: the hub lists the probe last.
  bool rejoin() {
    socket_.broadcast(heartbeat("hbeat.end"));
    return registerWithHub();
  }

  // The first datagram within waitMs that `wanted` accepts (others are
  // dropped), as a copy.
  template <typename Match>
  std::optional<std::string> waitFor(Match wanted, int waitMs) {
    const int64_t end = nowNs() + waitMs * kMs;
    for (int64_t left = waitMs * kMs; left > 0; left = end - nowNs()) {
      const std::string_view d =
          socket_.receive(static_cast<int>(std::max<int64_t>(1, left / kMs)));
      if (!d.empty() && wanted(d)) return std::string(d);
    }
    return std::nullopt;
  }

  // Drops whatever is queued or arrives until quietMs pass without any.
  void drain(int quietMs = 50) {
    while (!socket_.receive(quietMs).empty()) {
    }
  }

  static bool fromProbe(std::string_view d) { return probe::lineValue(d, "source") == kProbeId; }

 private:
  std::string heartbeat(const char* schema) const {
    return wireText("xpl-stat", kProbeId, "*", schema,
                    {{"interval", "5"},
                     {"port", std::to_string(socket_.port())},
                     {"remote-ip", kNetnsAddress}});
  }

  probe::UdpSocket socket_;
};

bool sourceStarts(std::string_view d, std::string_view prefix) {
  return probe::lineValue(d, "source").substr(0, prefix.size()) == prefix;
}

// The identity of the first service heard whose source starts with prefix
// (asking everyone to announce themselves now and then).
std::string discover(Network& net, std::string_view prefix) {
  for (int attempt = 0; attempt < 10; attempt++) {
    net.send("*", "hbeat.request", {{"command", "request"}});
    auto beat = net.waitFor([&](std::string_view d) { return sourceStarts(d, prefix); }, 3000);
    if (beat) return std::string(probe::lineValue(*beat, "source"));
  }
  return "";
}

bool isAnswer(std::string_view d, std::string_view from, std::string_view schema) {
  return probe::typeOf(d) == "xpl-stat" && probe::lineValue(d, "source") == from &&
         probe::schemaOf(d) == schema && probe::lineValue(d, "target") == kProbeId;
}

// The zones of the daemon's zonelist answer, in order.
std::vector<std::string> zonesOf(Network& net, const std::string& daemon) {
  net.send(daemon, "hvac.request", {{"request", "zonelist"}});
  auto list =
      net.waitFor([&](std::string_view d) { return isAnswer(d, daemon, "hvac.zonelist"); }, 3000);
  std::vector<std::string> zones;
  if (!list) return zones;
  std::istringstream items{std::string(probe::lineValue(*list, "zone-list"))};
  for (std::string zone; std::getline(items, zone, ',');) zones.push_back(zone);
  return zones;
}

// One zone answer of the target (for its size), or empty.
std::string oneAnswer(Network& net, const std::string& target, const std::string& zone) {
  net.send(target, "hvac.request", {{"request", "zone"}, {"zone", zone}});
  auto answer =
      net.waitFor([&](std::string_view d) { return isAnswer(d, target, "hvac.zone"); }, 3000);
  net.drain();
  return answer.value_or("");
}

// ---- 1. Round trips ----------------------------------------------------------

struct TripRun {
  double rate = 0;  // completed round trips per second
  long completed = 0;
  long lost = 0;
  std::vector<int64_t> rtts;
};

struct InFlight {
  std::string zone;
  std::string request;
  int64_t sentAt = 0;
};

// Counts the slot's answer (tag) or its loss, and sends its next request;
// true for an answer.
bool nextRequest(Network& net, InFlight* slot, std::string_view tag, int64_t at, TripRun* run) {
  constexpr int64_t kLostAfter = 250 * kMs;
  const bool answered = !tag.empty() && tag == slot->zone;
  if (!answered && at - slot->sentAt < kLostAfter) return false;
  if (answered) {
    run->rtts.push_back(at - slot->sentAt);
    run->completed++;
  } else {
    run->lost++;
  }
  slot->sentAt = nowNs();
  net.socket().broadcast(slot->request);
  return answered;
}

// Round trips to target for `seconds`, `tags.size()` requests in flight,
// each request naming its own zone so that its answer can be told apart.
TripRun roundTrips(Network& net, const std::string& target, const std::vector<std::string>& tags,
                   double seconds) {
  std::vector<InFlight> slots;
  for (const auto& zone : tags)
    slots.push_back({zone, wireText("xpl-cmnd", kProbeId, target, "hvac.request",
                                    {{"request", "zone"}, {"zone", zone}})});
  TripRun run;
  const int64_t start = nowNs(), end = start + static_cast<int64_t>(seconds * 1e9);
  for (auto& slot : slots) {
    slot.sentAt = nowNs();
    net.socket().broadcast(slot.request);
  }
  for (int64_t now = start; now < end; now = nowNs()) {
    const std::string_view d = net.socket().receive(50);
    const int64_t at = nowNs();
    const std::string_view tag =
        !d.empty() && isAnswer(d, target, "hvac.zone") ? probe::lineValue(d, "zone") : "";
    for (auto& slot : slots)
      if (nextRequest(net, &slot, tag, at, &run)) break;
  }
  run.rate = static_cast<double>(run.completed) / seconds;
  net.drain(300);  // the answers still in flight
  return run;
}

// The hub relays each datagram to its applications one after another, in
// the order they registered, and the first in its list hears a request
// first, which shows in the figures. So the round trips are measured in two
// orders: echo, daemon, probe (as the bench starts them), then daemon, echo,
// probe (after echo and probe have rejoined), and the daemon is compared
// with the echo at the same place in the list.
enum Order { kEchoFirst = 0, kDaemonFirst = 1 };

struct TripFigures {
  std::vector<double> rates[2][2];  // [order][0: 1 in flight, 1: window], per round
  std::vector<int64_t> rtts[2];     // [order], 1 in flight, all rounds
  long lost = 0;
};

void roundTripPhase(Network& net, const std::string& daemon, const std::string& echo,
                    const std::vector<std::string>& zones, const Options& opt, Order order,
                    TripFigures* daemonFigures, TripFigures* echoFigures) {
  const std::vector<std::string> one(zones.begin(), zones.begin() + 1);
  const std::vector<std::string> window(zones.begin(), zones.begin() + opt.window);
  for (int round = 0; round < opt.rounds; round++) {
    for (int turn = 0; turn < 2; turn++) {
      const bool daemonTurn = (turn == 0) == (round % 2 == 0);  // alternate who goes first
      const std::string& target = daemonTurn ? daemon : echo;
      TripFigures* figures = daemonTurn ? daemonFigures : echoFigures;
      for (int w = 0; w < 2; w++) {
        TripRun run = roundTrips(net, target, w == 0 ? one : window, opt.seconds);
        figures->rates[order][w].push_back(run.rate);
        figures->lost += run.lost;
        auto& rtts = figures->rtts[order];
        if (w == 0) rtts.insert(rtts.end(), run.rtts.begin(), run.rtts.end());
        fprintf(stderr, "gateway_probe: %s, round %d, %s, %zu in flight: %.0f/s (%ld lost)\n",
                order == kEchoFirst ? "echo first" : "daemon first", round + 1,
                daemonTurn ? "daemon" : "echo", w == 0 ? one.size() : window.size(), run.rate,
                run.lost);
      }
    }
  }
}

// Moves the echo and then the probe to the end of the hub's list, so that
// the daemon comes first.
bool putDaemonFirst(Network& net, const std::string& echo) {
  net.send(echo, "echo.rejoin", {{"command", "rejoin"}});
  auto back = net.waitFor(
      [&](std::string_view d) {
        return probe::lineValue(d, "source") == echo && probe::schemaOf(d) == "hbeat.app";
      },
      3000);
  return back && net.rejoin();
}

// The services the hub relays to, in its order, as its traces tell: lines
// "registered application ADDRESS:PORT (SOURCE), ...", "removed application
// ..." and "dropped silent application ..."; an application is listed
// under its address and leaves the list with its last service.
std::vector<std::string> hubOrder(const std::string& logPath) {
  std::vector<std::pair<std::string, std::vector<std::string>>> apps;  // address, services
  std::istringstream log(readText(logPath));
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find("application "), open = line.find(" (", at),
                 close = line.find(')', open);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos)
      continue;
    const bool added = line.find("registered application ") != std::string::npos;
    const bool gone = line.find("removed application ") != std::string::npos ||
                      line.find("dropped silent application ") != std::string::npos;
    const std::string address = line.substr(at + 12, open - at - 12);
    const std::string source = line.substr(open + 2, close - open - 2);
    auto app = std::find_if(apps.begin(), apps.end(), [&](auto& a) { return a.first == address; });
    if (added && app == apps.end()) {
      apps.push_back({address, {source}});
    } else if (added) {
      app->second.push_back(source);
    } else if (gone && app != apps.end()) {
      std::erase(app->second, source);
    }
    std::erase_if(apps, [](auto& a) { return a.second.empty(); });
  }
  std::vector<std::string> order;
  for (const auto& app : apps) order.insert(order.end(), app.second.begin(), app.second.end());
  return order;
}

std::string joinedOrder(const std::vector<std::string>& order) {
  std::string text;
  for (const auto& source : order) text += (text.empty() ? "" : ", ") + source;
  return text.empty() ? "(no hub log)" : text;
}

// ---- 2. Thermostat line to hvac.zone -----------------------------------------

struct LineFigures {
  std::vector<int64_t> direct, viaHub;  // the lines counted, after the warm-up
  std::vector<int64_t> warmUp;          // first hand, the first few lines
  long missed = 0;
  Usage before, after;  // the daemon's, around the counted lines
};

bool isZoneReport(std::string_view d, const std::string& daemon, std::string_view zone) {
  return probe::typeOf(d) == "xpl-trig" && probe::lineValue(d, "source") == daemon &&
         probe::schemaOf(d) == "hvac.zone" && probe::lineValue(d, "zone") == zone;
}

// Writes one line on the bus and waits for its report on both sockets.
void timeOneLine(Network& net, probe::UdpSocket& direct, BusProxy& bus, const std::string& daemon,
                 const std::string& line, LineFigures* figures) {
  const int64_t written = bus.inject(line);
  if (written < 0) {
    figures->missed++;
    return;
  }
  int64_t heardDirect = -1, heardViaHub = -1;
  for (const int64_t giveUp = written + 1000 * kMs; nowNs() < giveUp;) {
    pollfd watch[2] = {{direct.fd(), POLLIN, 0}, {net.socket().fd(), POLLIN, 0}};
    if (poll(watch, 2, 100) <= 0) continue;
    for (std::string_view d; !(d = direct.receive(0)).empty();)
      if (heardDirect < 0 && isZoneReport(d, daemon, "1")) heardDirect = nowNs();
    for (std::string_view d; !(d = net.socket().receive(0)).empty();)
      if (heardViaHub < 0 && isZoneReport(d, daemon, "1")) heardViaHub = nowNs();
    if (heardDirect >= 0 && heardViaHub >= 0) break;
  }
  if (heardDirect < 0 || heardViaHub < 0) figures->missed++;
  if (heardDirect >= 0) figures->direct.push_back(heardDirect - written);
  if (heardViaHub >= 0) figures->viaHub.push_back(heardViaHub - written);
}

// Lines gapMs after the report of the one before (the daemon asleep in
// between, as on a real bus), or back to back. The first few lines of a
// series are left out of its figures and shown apart (the first after the
// load take the report path for the first time).
LineFigures linePhase(Network& net, BusProxy& bus, const std::string& daemon, const Options& opt,
                      int gapMs) {
  constexpr int kWarmUp = 10;
  LineFigures figures, warm;
  probe::UdpSocket direct(kXplPort, true);
  if (!direct.ok()) {
    progress("cannot share the xPL port for the first-hand listener");
    figures.missed = opt.lines;
    return figures;
  }
  for (int i = 0; i < kWarmUp + opt.lines; i++) {
    if (i == kWarmUp) figures.before = usageOf(opt.daemonPid);
    const std::string line = "SN1 T=" + std::to_string(66 + i % 2) + "\r";
    timeOneLine(net, direct, bus, daemon, line, i < kWarmUp ? &warm : &figures);
    if (gapMs > 0) usleep(static_cast<useconds_t>(gapMs) * 1000);
  }
  figures.after = usageOf(opt.daemonPid);
  figures.warmUp = warm.direct;
  figures.missed += warm.missed;
  return figures;
}

// ---- 3. The idle daemon --------------------------------------------------------

struct IdleFigures {
  double seconds = 0;
  Usage daemonBefore, daemonAfter, echoBefore, echoAfter;
  long busLines = 0;
  std::vector<std::string> heard;  // "source schema" of every xPL message
};

IdleFigures idlePhase(Network& net, BusProxy& bus, const Options& opt) {
  IdleFigures idle;
  const long linesBefore = bus.linesPassed();
  const int64_t start = nowNs();
  idle.daemonBefore = usageOf(opt.daemonPid);
  if (opt.echoPid > 0) idle.echoBefore = usageOf(opt.echoPid);
  for (const int64_t end = start + opt.idleSeconds * 1000 * kMs; nowNs() < end;) {
    const std::string_view d = net.socket().receive(200);
    if (!d.empty())
      idle.heard.push_back(std::string(probe::lineValue(d, "source")) + " " +
                           std::string(probe::schemaOf(d)));
  }
  idle.daemonAfter = usageOf(opt.daemonPid);
  if (opt.echoPid > 0) idle.echoAfter = usageOf(opt.echoPid);
  idle.seconds = static_cast<double>(nowNs() - start) / 1e9;
  idle.busLines = bus.linesPassed() - linesBefore;
  return idle;
}

// Waits until the bus has been quiet for quietSeconds (at most maxSeconds).
bool settle(BusProxy& bus, Network& net, int quietSeconds, int maxSeconds) {
  for (const int64_t end = nowNs() + maxSeconds * 1000 * kMs; nowNs() < end;) {
    if (nowNs() - bus.lastTraffic() >= quietSeconds * 1000 * kMs) return true;
    net.drain(200);
  }
  return false;
}

// ---- The table -------------------------------------------------------------------

void row(const std::string& what, const std::string& daemon, const std::string& echo,
         const std::string& ratio = "") {
  printf("| %-58s | %10s | %10s | %6s |\n", what.c_str(), daemon.c_str(), echo.c_str(),
         ratio.c_str());
}

std::string number(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string us(double ns) {
  return number(ns / 1000, 1);
}

const char* placeName(Order place) {
  return place == kEchoFirst ? "2nd" : "1st";
}

// Rates and round trip times with daemon and echo at the same place in the
// hub's list: the daemon of one order beside the echo of the other.
void printTrips(const TripFigures& d, const TripFigures& e, int window) {
  for (int w = 0; w < 2; w++) {
    for (Order daemonOrder : {kEchoFirst, kDaemonFirst}) {
      const Order echoOrder = daemonOrder == kEchoFirst ? kDaemonFirst : kEchoFirst;
      const double dr = median(d.rates[daemonOrder][w]), er = median(e.rates[echoOrder][w]);
      row("round trips/s, " + std::to_string(w == 0 ? 1 : window) + " in flight, each " +
              placeName(daemonOrder) + " in the hub's list",
          number(dr, 0), number(er, 0), er > 0 ? number(dr / er, 2) : "-");
    }
    // Each at both places: the place and the machine's drift between the two
    // orders weigh alike on both sides.
    const double db = std::sqrt(median(d.rates[kEchoFirst][w]) * median(d.rates[kDaemonFirst][w]));
    const double eb = std::sqrt(median(e.rates[kEchoFirst][w]) * median(e.rates[kDaemonFirst][w]));
    row("round trips/s, " + std::to_string(w == 0 ? 1 : window) +
            " in flight, both places (geometric mean)",
        number(db, 0), number(eb, 0), eb > 0 ? number(db / eb, 2) : "-");
  }
  for (Order daemonOrder : {kEchoFirst, kDaemonFirst}) {
    const auto& dt = d.rtts[daemonOrder];
    const auto& et = e.rtts[daemonOrder == kEchoFirst ? kDaemonFirst : kEchoFirst];
    const std::string what = std::string("round trip us, 1 in flight, each ") +
                             placeName(daemonOrder) + " in the list: ";
    row(what + "median", us(percentile(dt, 0.5)), us(percentile(et, 0.5)));
    row(what + "99th pct", us(percentile(dt, 0.99)), us(percentile(et, 0.99)));
  }
}

void printLines(const LineFigures& lines, const std::string& series, bool viaHub) {
  const std::string what = "bus line to hvac.zone us, " + series;
  row(what + ": median", us(percentile(lines.direct, 0.5)), "");
  row(what + ": 99th pct", us(percentile(lines.direct, 0.99)), "");
  if (!viaHub) return;
  row(what + ", via the hub: median", us(percentile(lines.viaHub, 0.5)), "");
  row(what + ", via the hub: 99th pct", us(percentile(lines.viaHub, 0.99)), "");
}

std::string perMinute(const Usage& a, const Usage& b, double seconds, bool sched) {
  if (!a.ok || !b.ok || (sched && a.runNs < 0)) return "-";
  const double spent = sched ? (b.runNs - a.runNs) / 1e9 : b.cpuSeconds - a.cpuSeconds;
  return number(spent * 60 / seconds, sched ? 4 : 2);
}

std::string perSecond(const Usage& a, const Usage& b, double seconds) {
  if (!a.ok || !b.ok) return "-";
  return number(static_cast<double>(b.switches - a.switches) / seconds, 2);
}

void printIdle(const IdleFigures& idle) {
  const std::string heading = "idle " + number(idle.seconds, 0) + " s: ";
  row(heading + "CPU s per minute (utime+stime)",
      perMinute(idle.daemonBefore, idle.daemonAfter, idle.seconds, false),
      perMinute(idle.echoBefore, idle.echoAfter, idle.seconds, false));
  row(heading + "CPU s per minute (schedstat)",
      perMinute(idle.daemonBefore, idle.daemonAfter, idle.seconds, true),
      perMinute(idle.echoBefore, idle.echoAfter, idle.seconds, true));
  row(heading + "wake-ups per second (context switches)",
      perSecond(idle.daemonBefore, idle.daemonAfter, idle.seconds),
      perSecond(idle.echoBefore, idle.echoAfter, idle.seconds));
}

std::string rounds(const std::vector<double>& rates) {
  std::string text;
  for (double r : rates) text.append(" ").append(number(r, 0));
  return text;
}

void printRounds(const char* who, const TripFigures& figures) {
  for (Order order : {kEchoFirst, kDaemonFirst}) {
    printf("  %-6s %-12s 1 in flight:%s; window:%s\n", who,
           order == kEchoFirst ? "echo first" : "daemon first",
           rounds(figures.rates[order][0]).c_str(), rounds(figures.rates[order][1]).c_str());
  }
}

// The warm-up lines, the slowest line counted and what the daemon wrote
// (its "-d" traces) per line.
void printLineDetails(const LineFigures& lines, const char* series) {
  std::string warm;
  for (int64_t ns : lines.warmUp) warm += " " + us(static_cast<double>(ns));
  printf("bus lines %s: %zu counted, slowest %s us; left out first, us:%s\n", series,
         lines.direct.size(), us(percentile(lines.direct, 1.0)).c_str(), warm.c_str());
  const Usage &a = lines.before, &b = lines.after;
  if (!a.ok || !b.ok || a.writeCalls < 0 || lines.direct.empty()) return;
  const double n = static_cast<double>(lines.direct.size());
  printf("  the daemon's writes per line (its -d traces): %.1f calls, %.0f bytes\n",
         static_cast<double>(b.writeCalls - a.writeCalls) / n,
         static_cast<double>(b.writtenBytes - a.writtenBytes) / n);
}

struct Run {
  std::string daemon, echo;
  double loadSeconds = 0;
  size_t zones = 0;
  std::string daemonAnswer, echoAnswer;
  std::vector<std::string> orders[2];
  TripFigures daemonTrips, echoTrips;
  LineFigures lines[2];  // after a gap, back to back
  IdleFigures idle;
  long drops = 0;
};

void printDetails(const Run& run) {
  printf("\nround trips/s per round:\n");
  printRounds("daemon", run.daemonTrips);
  printRounds("echo", run.echoTrips);
  for (Order order : {kEchoFirst, kDaemonFirst})
    printf("hub's list, %s: %s\n", order == kEchoFirst ? "echo first" : "daemon first",
           joinedOrder(run.orders[order]).c_str());
  printf("requests lost: daemon %ld, echo %ld; bus lines without a report: %ld; link drops: %ld\n",
         run.daemonTrips.lost, run.echoTrips.lost, run.lines[0].missed + run.lines[1].missed,
         run.drops);
  printLineDetails(run.lines[0], "after a gap");
  printLineDetails(run.lines[1], "back to back");
  printf("during the idle time: %ld bus lines, %zu xPL messages heard by the probe\n",
         run.idle.busLines, run.idle.heard.size());
  for (const auto& heard : run.idle.heard) printf("  %s\n", heard.c_str());
  printf("\ndaemon's zone answer:\n%s\necho's zone answer:\n%s", run.daemonAnswer.c_str(),
         run.echoAnswer.c_str());
}

void printRun(const Run& run, const Options& opt) {
  printf("daemon %s (pid %d): load %.0f s, %zu zones; %d rounds of %.1f s per order; nproc %ld\n",
         run.daemon.c_str(), opt.daemonPid, run.loadSeconds, run.zones, opt.rounds, opt.seconds,
         sysconf(_SC_NPROCESSORS_ONLN));
  printf("zone answer: daemon %zu bytes, echo %zu bytes\n\n", run.daemonAnswer.size(),
         run.echoAnswer.size());
  row("measurement", "daemon", "echo", "ratio");
  printf("|%s|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(12, '-').c_str(),
         std::string(12, '-').c_str(), std::string(8, '-').c_str());
  printTrips(run.daemonTrips, run.echoTrips, opt.window);
  printLines(run.lines[0], std::to_string(opt.lineGapMs) + " ms apart", true);
  printLines(run.lines[1], "back to back", false);
  printIdle(run.idle);
  printDetails(run);
}

// ---- Start -----------------------------------------------------------------------

bool parseOptions(int argc, char** argv, Options* opt) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    int* whole = name == "--sim-port"     ? &opt->simPort
                 : name == "--daemon-pid" ? &opt->daemonPid
                 : name == "--echo-pid"   ? &opt->echoPid
                 : name == "--rounds"     ? &opt->rounds
                 : name == "--window"     ? &opt->window
                 : name == "--lines"      ? &opt->lines
                 : name == "--line-gap"   ? &opt->lineGapMs
                 : name == "--idle"       ? &opt->idleSeconds
                 : name == "--load-wait"  ? &opt->loadWaitSeconds
                                          : nullptr;
    if (whole != nullptr) {
      *whole = atoi(value);
    } else if (name == "--seconds") {
      opt->seconds = atof(value);
    } else if (name == "--hub-log") {
      opt->hubLog = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && opt->simPort > 0 && opt->daemonPid > 0 && opt->rounds > 0 &&
         opt->seconds > 0 && opt->window > 0 && opt->lines > 0 && opt->idleSeconds > 0;
}

// Configures the daemon for the probe's end of the bus and waits for its load.
bool loadDaemon(Network& net, BusProxy& bus, const std::string& daemon, const Options& opt) {
  net.send(daemon, "config.response",
           {{"type", "net-address"},
            {"net-address", "127.0.0.1"},
            {"net-port", std::to_string(bus.port())}});
  progress("waiting for the load of " + daemon);
  auto ready = net.waitFor(
      [&](std::string_view d) {
        return probe::lineValue(d, "source") == daemon && probe::schemaOf(d) == "hvac.gateway" &&
               probe::lineValue(d, "event") == "ready";
      },
      opt.loadWaitSeconds * 1000);
  return ready.has_value();
}

int fail(const std::string& why) {
  progress(why);
  return 1;
}

bool refuse(const std::string& why) {
  progress(why);
  return false;
}

// Finds daemon and echo, loads the daemon and learns its zones.
bool prepare(Network& net, BusProxy& bus, Options* opt, Run* run) {
  run->daemon = discover(net, "vellomo-calidrom.");
  run->echo = discover(net, "vellomo-echo.");
  if (run->daemon.empty() || run->echo.empty()) return refuse("daemon or echo not heard");
  const int64_t loadStart = nowNs();
  if (!loadDaemon(net, bus, run->daemon, *opt)) return refuse("no hvac.gateway ready");
  run->loadSeconds = static_cast<double>(nowNs() - loadStart) / 1e9;
  if (!settle(bus, net, 3, 60)) progress("the bus did not fall quiet; measuring anyway");
  const std::vector<std::string> zones = zonesOf(net, run->daemon);
  if (zones.empty()) return refuse("no zone list from the daemon");
  run->zones = zones.size();
  opt->window = std::min<int>(opt->window, static_cast<int>(zones.size()));
  opt->zones = zones;
  run->daemonAnswer = oneAnswer(net, run->daemon, zones[0]);
  run->echoAnswer = oneAnswer(net, run->echo, zones[0]);
  return (!run->daemonAnswer.empty() && !run->echoAnswer.empty()) || refuse("no zone answer");
}

// Echo, daemon and probe in the order they started; the probe rejoins
// first, as it may have registered before the daemon did.
bool roundTripsInBothOrders(Network& net, const Options& opt, Run* run) {
  progress("round trips");
  if (!net.rejoin()) return refuse("the probe could not rejoin");
  run->orders[kEchoFirst] = hubOrder(opt.hubLog);
  roundTripPhase(net, run->daemon, run->echo, opt.zones, opt, kEchoFirst, &run->daemonTrips,
                 &run->echoTrips);
  if (!putDaemonFirst(net, run->echo)) return refuse("the echo did not rejoin");
  run->orders[kDaemonFirst] = hubOrder(opt.hubLog);
  roundTripPhase(net, run->daemon, run->echo, opt.zones, opt, kDaemonFirst, &run->daemonTrips,
                 &run->echoTrips);
  return true;
}

int measure(Network& net, BusProxy& bus, Options opt) {
  Run run;
  if (!prepare(net, bus, &opt, &run) || !roundTripsInBothOrders(net, opt, &run)) return 1;
  progress("bus lines to hvac.zone");
  settle(bus, net, 2, 30);
  run.lines[0] = linePhase(net, bus, run.daemon, opt, opt.lineGapMs);
  run.lines[1] = linePhase(net, bus, run.daemon, opt, 0);
  progress("idle daemon");
  if (!net.registerWithHub()) return fail("the hub no longer relays to the probe");
  net.drain(200);
  if (!settle(bus, net, 3, 60)) progress("the bus did not fall quiet; measuring anyway");
  run.idle = idlePhase(net, bus, opt);
  run.drops = bus.drops();
  printRun(run, opt);
  const bool complete = !run.daemonTrips.rtts[0].empty() && !run.echoTrips.rtts[1].empty() &&
                        !run.lines[0].direct.empty() && !run.lines[1].direct.empty() &&
                        run.idle.daemonAfter.ok;
  return complete ? 0 : fail("some figures are missing");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  Options opt;
  if (!parseOptions(argc, argv, &opt)) {
    fprintf(stderr,
            "usage: gateway_probe --sim-port PORT --daemon-pid PID [--echo-pid PID]\n"
            "         [--hub-log FILE] [--rounds N] [--seconds S] [--window W] [--lines N]\n"
            "         [--line-gap MS] [--idle S] [--load-wait S]\n");
    return 2;
  }
  if (!inTestNamespace()) return fail("not inside the project's network namespace (netns-run)");
  Network net;
  BusProxy bus(opt.simPort);
  if (!net.ok() || !bus.ok()) return fail("cannot open its sockets");
  if (!net.registerWithHub()) return fail("the hub did not relay the probe's heartbeat");
  return measure(net, bus, opt);
}
