// The control channel: line commands on standard input or on a local TCP
// socket that change the house, inject faults and bytes, and steer time.
// Every command is answered with "ok" or "error: ..." as its last line.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "sim.h"
#include "text.h"

namespace tsim {

namespace {

// Reads commands from standard input and from socket clients, runs them and writes back the
// replies. Bytes collect per client until a newline completes a line; control() then runs it and
// returns the whole reply as text, which is written before the next line is taken. Changes to a
// thermostat's settings go through Bus::set, and the notices it returns are passed to send() for
// the bus. Injected bytes go to send() as well, but without the answer delay.
constexpr size_t kMaxControlLine = 65536;
// Bounds what one command can inject: the COUNT of garbage, and for rawn the length of the text
// times COUNT.
constexpr long kMaxInjected = 65536;

constexpr const char* kHelp =
    "help                        this list\n"
    "show [ADDR]                 state of one or all thermostats, in state-file form\n"
    "                            (all: first a \"# bus: \" line as pacing gives it)\n"
    "set ADDR KEY=VALUE...       change settings now (readings, modes, sensors, ...)\n"
    "add ADDR [KEY=VALUE...]     put a new thermostat on the bus\n"
    "remove ADDR                 take a thermostat off the bus\n"
    "silence ADDR                the thermostat stops answering\n"
    "restore ADDR                it answers again\n"
    "lose-setup ADDR             all its C switches off: C8? answers OFF\n"
    "ignore ADDR [NAME...]       it drops all commands (or those named, e.g. SH SC)\n"
    "                            unapplied and unanswered; queries are still answered\n"
    "heed ADDR                   it takes every command again\n"
    "pacing [reset]              lines=N fast=N shortest-gap=MS: lines received, those\n"
    "                            under 750 ms after the line before, shortest gap\n"
    "raw TEXT                    send bytes (escapes \\r \\n \\t \\0 \\\\ \\xHH)\n"
    "rawn COUNT TEXT             send TEXT COUNT times\n"
    "garbage COUNT               send COUNT bytes of noise (never a carriage return)\n"
    "drop                        end the connection (a new pty for --pty)\n"
    "refuse SECONDS              turn new connections away for a while\n"
    "speed FACTOR                simulated seconds per real second (0 freezes)\n"
    "delay MS                    answer delay of the thermostats\n"
    "quit                        stop the simulator\n";

// Both parts are views into s, so its text must outlive them. Only one blank after the word is cut
// off; further ones stay in the rest until the next call trims them.
std::pair<std::string_view, std::string_view> firstWord(std::string_view s) {
  s = trim(s);
  auto blank = s.find_first_of(" \t");
  if (blank == std::string_view::npos) return {s, {}};
  return {s.substr(0, blank), s.substr(blank + 1)};
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto [w, rest] = firstWord(s);
    if (w.empty()) return out;
    out.push_back(w);
    s = rest;
  }
}

std::string error(const std::string& why) {
  return "error: " + why + "\n";
}

// Loops because one call may take only part of the text. send works on sockets alone, so standard
// output needs write; MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which
// would by default end the process.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = fd == STDOUT_FILENO ? ::write(fd, text.data(), text.size())
                                    : ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

const char* controlHelp() {
  return kHelp;
}

void Sim::watchControl(Poller& p) {
  if (stdinOpen_) p.add(STDIN_FILENO, POLLIN, [this](short) { controlReady(stdin_); });
  if (controlListener_) p.add(controlListener_.get(), POLLIN, [this](short) { acceptControl(); });
  for (auto& c : controlClients_) {
    // The callback keeps the id, not a pointer, because an earlier callback of the same round may
    // have removed the client; an id no longer found does nothing. It returns at the first match,
    // since controlReady may erase from the vector being walked.
    unsigned id = c->id;
    p.add(c->fd.get(), POLLIN, [this, id](short) {
      for (auto& cc : controlClients_)
        if (cc->id == id) return controlReady(*cc);
    });
  }
}

void Sim::acceptControl() {
  int fd = ::accept4(controlListener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto c = std::make_unique<ControlClient>();
  c->fd.reset(fd);
  c->id = nextControlId_++;
  controlClients_.push_back(std::move(c));
}

void Sim::controlReady(ControlClient& c) {
  char buf[4096];
  int fd = c.fd ? c.fd.get() : STDIN_FILENO;
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    controlBytes(c, std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // End of input or a read error. Standard input is just no longer watched, without setting quit_;
  // a socket client is removed.
  if (!c.fd) {
    stdinOpen_ = false;
    return;
  }
  // Copied first because the erase destroys c.
  unsigned id = c.id;
  std::erase_if(controlClients_, [id](const auto& cc) { return cc->id == id; });
}

void Sim::controlBytes(ControlClient& c, std::string_view bytes) {
  c.input.append(bytes);
  size_t nl;
  // One read may bring several lines or part of one; an unfinished rest stays in input for the
  // next read.
  while ((nl = c.input.find('\n')) != std::string::npos) {
    std::string line = c.input.substr(0, nl);
    c.input.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply = control(line);
    writeAll(c.fd ? c.fd.get() : STDOUT_FILENO, reply);
  }
  // Measures only the unfinished rest, as the loop has taken out the complete lines.
  if (c.input.size() > kMaxControlLine) {
    c.input.clear();
    writeAll(c.fd ? c.fd.get() : STDOUT_FILENO, error("control line too long"));
  }
}

// A blank line gives an empty reply, without even "ok", and is not recorded.
std::string Sim::control(std::string_view command) {
  if (trim(command).empty()) return "";
  record("ctl", command);
  auto [verb, rest] = firstWord(command);
  auto args = words(rest);
  auto addressArg = [&](std::string& err) -> std::optional<int> {
    auto n = args.empty() ? std::nullopt : parseLong(args[0], 1, kMaxAddress);
    if (!n) err = "expected a thermostat address 1 to 64";
    return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
  };
  // Shared by the commands that only change settings, so silence does the same as set with
  // silent=yes. On failure no notices are sent and the error becomes the reply.
  auto setOn = [&](int addr, std::vector<std::string_view> settings) {
    std::string err;
    std::vector<std::string> notices;
    if (!bus_.set(addr, settings, err, notices)) return error(err);
    send(notices, true);
    return std::string("ok\n");
  };
  std::string err;

  if (verb == "help") return std::string(kHelp) + "ok\n";
  if (verb == "show") {
    std::optional<int> only;
    if (!args.empty() && !(only = addressArg(err))) return error(err);
    if (only && !bus_.house().count(*only)) return error("no thermostat " + std::to_string(*only));
    std::string out = only ? "" : "# bus: " + pacingSummary() + "\n";
    for (const auto& [addr, t] : bus_.house())
      if (!only || addr == *only)
        for (const auto& l : describe(t)) out += l + "\n";
    return out + "ok\n";
  }
  if (verb == "set" || verb == "silence" || verb == "restore" || verb == "lose-setup" ||
      verb == "ignore" || verb == "heed") {
    auto addr = addressArg(err);
    if (!addr) return error(err);
    if (verb == "silence") return setOn(*addr, {"silent=yes"});
    if (verb == "restore") return setOn(*addr, {"silent=no"});
    if (verb == "lose-setup") return setOn(*addr, {"setup=off"});
    if (verb == "heed")
      return args.size() == 1 ? setOn(*addr, {"ignore=none"}) : error("expected only an address");
    if (verb == "ignore") {
      std::string names;
      for (size_t i = 1; i < args.size(); ++i) names += (i > 1 ? "," : "") + std::string(args[i]);
      // "ignore 3 SH SC" gives "ignore=SH,SC", and "ignore 3" gives "ignore=all". The string needs
      // a name of its own to live through the call, since setOn takes views.
      std::string setting = "ignore=" + (names.empty() ? std::string("all") : names);
      return setOn(*addr, {setting});
    }
    if (args.size() < 2) return error("expected KEY=VALUE settings");
    return setOn(*addr, {args.begin() + 1, args.end()});
  }
  if (verb == "add") {
    if (!addThermostat(bus_.house(), rest, err)) return error(err);
    return "ok\n";
  }
  if (verb == "remove") {
    auto addr = addressArg(err);
    if (!addr) return error(err);
    if (!bus_.house().erase(*addr)) return error("no thermostat " + std::to_string(*addr));
    return "ok\n";
  }
  if (verb == "raw" || verb == "rawn" || verb == "garbage") {
    if (!link_->connected()) return error("nobody connected");
    std::string bytes;
    if (verb == "garbage") {
      auto n = args.size() == 1 ? parseLong(args[0], 1, kMaxInjected) : std::nullopt;
      if (!n) return error("expected a byte count 1 to " + std::to_string(kMaxInjected));
      for (long i = 0; i < *n; ++i) {
        garbageSeed_ = garbageSeed_ * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of a generator of this kind repeat after few steps.
        // The seed is a member, so the next garbage command continues the sequence.
        char b = static_cast<char>((garbageSeed_ >> 16) & 0xff);
        bytes += b == '\r' ? '\0' : b;
      }
    } else {
      // The text is everything after the command word and one blank.
      size_t start = static_cast<size_t>(verb.data() - command.data()) + verb.size() + 1;
      // start is an offset into command, which works because verb is a view into the same text.
      // For "raw" alone it is 4 while the length is 3; without the min, substr would throw. The
      // empty text that results is refused below.
      std::string_view text = command.substr(std::min(command.size(), start));
      long count = 1;
      if (verb == "rawn") {
        auto [c, t] = firstWord(text);
        auto n = parseLong(c, 1, kMaxInjected);
        if (!n) return error("expected a repeat count");
        count = *n;
        text = t;
      }
      auto once = unescape(text);
      if (!once || once->empty())
        return error("expected bytes, with escapes \\r \\n \\t \\0 \\\\ \\xHH");
      // Checked before the bytes are built: "rawn 40000 ab" would make 80000 bytes and is refused.
      if (static_cast<long>(once->size()) * count > kMaxInjected) return error("too many bytes");
      for (long i = 0; i < count; ++i) bytes += *once;
    }
    send({bytes}, false);
    return "ok\n";
  }
  if (verb == "pacing") {
    if (args.empty()) return pacingSummary() + "\nok\n";
    if (args.size() != 1 || args[0] != "reset") return error("expected pacing or pacing reset");
    pacing_ = Pacing{};
    return "ok\n";
  }
  if (verb == "drop") {
    link_->drop();
    return "ok\n";
  }
  if (verb == "refuse") {
    auto s = args.size() == 1 ? parseDouble(args[0]) : std::nullopt;
    if (!s || *s <= 0 || *s > 86400) return error("expected seconds");
    // 0.5 seconds becomes a moment 500000 microseconds ahead on the clock of nowUs(). A pty link
    // declines, and the text it puts in err becomes the reply.
    if (!link_->refuse(nowUs() + static_cast<int64_t>(*s * 1e6), err)) return error(err);
    return "ok\n";
  }
  if (verb == "speed") {
    auto f = args.size() == 1 ? parseDouble(args[0]) : std::nullopt;
    if (!f || *f < 0 || *f > 1e6) return error("expected a factor from 0 to 1000000");
    opt_.speed = *f;
    lastTick_ = nowUs();
    return "ok\n";
  }
  if (verb == "delay") {
    auto ms = args.size() == 1 ? parseLong(args[0], 0, 60000) : std::nullopt;
    if (!ms) return error("expected milliseconds 0 to 60000");
    // Wire counts in microseconds. Lines already queued keep their due times.
    wire_.setDelay(*ms * 1000);
    return "ok\n";
  }
  if (verb == "quit") {
    // Only sets a flag, so the "ok" is still returned and written by controlBytes.
    quit_ = true;
    return "ok\n";
  }
  return error("unknown command (try help)");
}

}  // namespace tsim
