// The simulator's poll loop, line framing, wire delivery, simulated time
// and log.
#include "sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "text.h"

namespace tsim {

namespace {

constexpr size_t kMaxLine = 1024;    // longer received lines are discarded
constexpr int64_t kTickUs = 500000;  // simulated time advances this often

// Set from the signal handler and read by the loop in run(), so it has the one type the language
// lets a handler write at any moment; volatile keeps the loop from reusing an old value.
volatile sig_atomic_t g_stop = 0;
// Holds the mask as it was before run() blocked SIGINT and SIGTERM, so ppoll lets them in only
// while it waits.
sigset_t g_waitMask;  // signal mask while waiting in ppoll

void onSignal(int) {
  g_stop = 1;
}

}  // namespace

Sim::Sim(Options options, House house) : opt_(std::move(options)), bus_(std::move(house)) {
  wire_.setDelay(static_cast<int64_t>(opt_.delayMs) * 1000);
  wire_.setBaud(opt_.baud);
}

Sim::~Sim() {
  // The link calls back into this object, so it is destroyed while the log is open and the other
  // members still exist.
  link_.reset();
  if (log_ && log_ != stdout) std::fclose(log_);
}

int Sim::run() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A signal that lands after the g_stop test stays pending until ppoll swaps in the old mask, and
  // then interrupts the wait at once. Unblocked, it could arrive just before the wait and leave
  // the loop asleep with its stop request unseen.
  sigprocmask(SIG_BLOCK, &block, &g_waitMask);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a peer that has gone then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  if (!start()) return 1;
  while (!quit_ && !g_stop) turn();
  record("note", "stopping");
  return 0;
}

bool Sim::start() {
  if (!opt_.logPath.empty()) {
    log_ = opt_.logPath == "-" ? stdout : std::fopen(opt_.logPath.c_str(), "w");
    if (!log_) {
      std::fprintf(stderr, "thermostat-sim: %s: %s\n", opt_.logPath.c_str(), std::strerror(errno));
      return false;
    }
  }
  std::string err;
  // Port 0 lets the system choose a port, which is why getsockname reads the address back before
  // it is announced.
  if (opt_.controlPort >= 0) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(opt_.controlPort));
    socklen_t len = sizeof a;
    if (!s || ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(s.get(), 4) < 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) < 0) {
      std::fprintf(stderr, "thermostat-sim: control socket: %s\n", std::strerror(errno));
      return false;
    }
    controlListener_ = std::move(s);
    announce("control tcp 127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }
  link_ = opt_.transport == Options::Transport::Pty ? makePtyLink(opt_.symlinkPath, *this)
                                                    : makeTcpLink(opt_.tcpPort, *this);
  if (!link_->open(err)) {
    std::fprintf(stderr, "thermostat-sim: %s\n", err.c_str());
    return false;
  }
  stdinOpen_ = opt_.controlStdin;
  lastTick_ = nowUs();
  record("note", "started with " + std::to_string(bus_.house().size()) + " thermostats");
  // Printed last, when the control and link addresses are already out and both accept use, so a
  // script can wait for this line.
  announce("ready");
  return true;
}

// Due work comes first, because delivering and ticking can change the deadlines that the wait
// below is computed from. The poll set is rebuilt each turn from the descriptors open now.
void Sim::turn() {
  int64_t now = nowUs();
  deliver(now);
  if (int64_t t = link_->nextTimer(); t >= 0 && now >= t) link_->timer(now);
  tick(now);

  Poller p;
  link_->watch(p);
  watchControl(p);

  // The earliest deadline wins and -1 means none: with a chunk due at 5200000, no link timer and a
  // tick at 5500000, wake is 5200000. With no deadline at all ppoll waits for a descriptor or a
  // signal.
  int64_t wake = -1;
  for (int64_t t : {wire_.nextDue(), link_->nextTimer(), opt_.speed > 0 ? lastTick_ + kTickUs : -1})
    if (t >= 0 && (wake < 0 || t < wake)) wake = t;
  timespec ts{};
  if (wake >= 0) {
    // The deadline may have passed since `now` was taken, and ppoll rejects a negative timeout.
    int64_t wait = std::max<int64_t>(0, wake - nowUs());
    ts.tv_sec = static_cast<time_t>(wait / 1000000);
    ts.tv_nsec = static_cast<long>(wait % 1000000) * 1000;
  }
  int r = ::ppoll(p.fds.data(), p.fds.size(), wake >= 0 ? &ts : nullptr, &g_waitMask);
  // Zero is a deadline reached and negative includes a wait cut short by a signal; in both cases
  // run() tests its stop flags and starts the next turn.
  if (r <= 0) return;
  for (size_t i = 0; i < p.fds.size(); ++i)
    if (p.fds[i].revents) p.handlers[i](p.fds[i].revents);
}

void Sim::linkUp(const std::string& who) {
  // Half a line from an earlier connection must not join the first line of this one, and that line
  // has no gap to measure. The pacing totals carry on across connections.
  rx_.clear();
  rxOverlong_ = false;
  lastRxUs_ = -1;
  record("note", who);
}

void Sim::linkDown(const std::string& why) {
  // Answers still waiting belong to the client that left and must not reach the next one.
  wire_.clear();
  rx_.clear();
  rxOverlong_ = false;
  lastRxUs_ = -1;
  record("note", why);
}

void Sim::linkNote(const std::string& text) {
  record("note", text);
}

void Sim::announce(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Cuts received bytes into lines at carriage returns; empty lines are
// skipped, over-long ones discarded whole.
void Sim::linkBytes(std::string_view bytes) {
  // The partial line lives in rx_ between calls, so a line may arrive in any number of pieces. A
  // line feed is an ordinary byte here.
  for (char c : bytes) {
    if (c == '\r') {
      if (rxOverlong_) {
        record("note",
               "discarded a received line longer than " + std::to_string(kMaxLine) + " bytes");
      } else if (!rx_.empty()) {
        std::string line;
        line.swap(rx_);
        lineReceived(line);
      }
      rx_.clear();
      rxOverlong_ = false;
    } else if (rx_.size() < kMaxLine) {
      rx_ += c;
    } else {
      // Byte 1025 sets the flag and is dropped, so rx_ never outgrows kMaxLine however long the
      // sender goes without a carriage return.
      rxOverlong_ = true;
    }
  }
}

// Each received line is logged with the time since the line before it on
// this connection, and flagged when that was too short.
void Sim::lineReceived(std::string_view line) {
  const int64_t now = nowUs();
  std::string fields = "- first";
  ++pacing_.lines;
  if (lastRxUs_ >= 0) {
    const int64_t gap = now - lastRxUs_;
    // A gap of 749999 us is logged as "749 fast", one of exactly 750000 as "750 ok".
    const bool fast = gap < kMinLineGapUs;
    if (fast) ++pacing_.fast;
    if (pacing_.shortestUs < 0 || gap < pacing_.shortestUs) pacing_.shortestUs = gap;
    fields = std::to_string(gap / 1000) + (fast ? " fast" : " ok");
  }
  lastRxUs_ = now;
  record("rx", line, fields, now);  // stamped when it came, as its gap is
  std::vector<std::string> ignored;
  // Answers are only queued here and logged as "tx" when deliver() sends them. A frozen house
  // passes false, so its stages stay as they are set.
  send(bus_.receive(line, opt_.speed > 0, ignored), true);
  for (const auto& command : ignored) record("note", "ignored " + command);
}

std::string Sim::pacingSummary() const {
  return "lines=" + std::to_string(pacing_.lines) + " fast=" + std::to_string(pacing_.fast) +
         " shortest-gap=" +
         (pacing_.shortestUs < 0 ? std::string("-") : std::to_string(pacing_.shortestUs / 1000));
}

void Sim::send(const std::vector<std::string>& lines, bool delayed) {
  // Without a client the lines are dropped, not kept for the next one.
  if (!link_->connected() || lines.empty()) return;
  std::vector<std::string> chunks;
  for (const auto& l : lines) chunks.push_back(delayed ? l + "\r" : l);
  wire_.queue(chunks, nowUs(), delayed);
}

void Sim::deliver(int64_t now) {
  for (auto& chunk : wire_.take(now)) {
    std::string_view shown = chunk;
    if (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
    record("tx", shown);
    link_->send(chunk);
  }
}

void Sim::tick(int64_t now) {
  if (opt_.speed <= 0) {
    // Moving the mark along keeps frozen time from being counted once the speed is raised above 0.
    lastTick_ = now;
    return;
  }
  if (now - lastTick_ < kTickUs) return;
  // Uses the time really elapsed, so a late turn loses nothing: 500000 us at speed 60 gives 0.5
  // simulated minutes.
  double minutes = static_cast<double>(now - lastTick_) / 1e6 * opt_.speed / 60.0;
  lastTick_ = now;
  send(bus_.advance(minutes), true);
}

// One log record: monotonic milliseconds (of `atUs` when given, else now),
// kind, the record's own fields (if any), and the text in its escaped form.
void Sim::record(const char* kind, std::string_view text, const std::string& fields, int64_t atUs) {
  if (!log_) return;
  std::fprintf(log_, "%lld %s %s%s%s\n", static_cast<long long>((atUs < 0 ? nowUs() : atUs) / 1000),
               kind, fields.c_str(), fields.empty() ? "" : " ", escape(text).c_str());
  std::fflush(log_);
}

}  // namespace tsim
