// Allocation failures, one at a time, in the manner of SQLite's tests:
// around one operation of the gateway (handling one datagram of each kind
// the daemon meets, loading its configuration file, installing a
// config.response), the Nth allocation fails, for N = 1, 2, 3, ... until the
// operation completes without meeting a failure. Either only the Nth fails
// or every one from the Nth on. Each run is a child process of its own,
// running the gateway's stations as its start-up does, so that an exit is
// seen: every run must end in the operation's normal result, or in the
// library's "Out of memory" line and status 1, or in the gateway's own
// fatal exit (its message, status 1); never a crash, a sanitizer report, a
// hang, or a configuration file that is neither the old one nor the new one
// whole, or anything left beside it.
//
// The allocations are those the gateway's and the library's code ask for:
// malloc, calloc, realloc, strdup and strndup (wrapped at link time, see
// tests/CMakeLists.txt) and operator new (replaced here for the whole test
// program). What the C library allocates on its own (stdio buffers, name
// lookup) is not counted. The children skip the leak check at their exit:
// what a process ending for want of memory leaves behind is not a leak.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>

#include "gateway.h"
#include "gateway_harness.h"
#include "robust_support.h"
#include "stderr_capture.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
char* __real_strdup(const char* text);
char* __real_strndup(const char* text, size_t size);
}

namespace {

// Shared between a run and the test: which allocation fails, and what
// happened.
struct Gate {
  int warm;        // the datagram is handled once before, not counted
  int persistent;  // every allocation from the failing one on fails
  long failAt;     // 0: none fails
  long seen;
  int injected;
};

Gate* gate = nullptr;
bool armed = false;  // in this process, allocations are being counted

bool failNow() {
  if (gate == nullptr || !armed) return false;
  const long n = ++gate->seen;
  if (gate->failAt == 0 || n < gate->failAt || (n > gate->failAt && !gate->persistent)) {
    return false;
  }
  gate->injected = 1;
  return true;
}

}  // namespace

extern "C" {
void* __wrap_malloc(size_t size) {
  return failNow() ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  return failNow() ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size) {
  return failNow() ? nullptr : __real_realloc(block, size);
}
char* __wrap_strdup(const char* text) {
  if (!failNow()) return __real_strdup(text);
  errno = ENOMEM;
  return nullptr;
}
char* __wrap_strndup(const char* text, size_t size) {
  if (!failNow()) return __real_strndup(text, size);
  errno = ENOMEM;
  return nullptr;
}
}

// operator new as the standard library's does it, on the counted malloc: a
// failure calls the new-handler if there is one (and tries again),
// otherwise throws.
namespace {
void* counted(size_t size) {
  for (;;) {
    if (!failNow()) {
      if (void* block = __real_malloc(size == 0 ? 1 : size)) return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* countedNoThrow(size_t size) noexcept {
  try {
    return counted(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

void* operator new(size_t size) {
  return counted(size);
}
void* operator new[](size_t size) {
  return counted(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return countedNoThrow(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return countedNoThrow(size);
}
void operator delete(void* block) noexcept {
  free(block);
}
void operator delete[](void* block) noexcept {
  free(block);
}
void operator delete(void* block, size_t) noexcept {
  free(block);
}
void operator delete[](void* block, size_t) noexcept {
  free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  free(block);
}

namespace {

constexpr const char* kFileName = "razizeded-ive.xml";
constexpr int kLinkPort = 24001;  // the serial server of the install runs
constexpr int kRunWaitMs = 20000;

const std::string kOldFile =
    "[vellomo-calidrom]\nreconf=newconf\nreconf=interval\noption=group[255]\n"
    "option=filter[255]\nreconf=type\noption=device\noption=net-address\noption=net-port\n"
    "option=rrd\noption=rrddir\nnewconf=fromfile\ninterval=5\nfilter=\ngroup=\ntype=device\n"
    "device=/nonexistent/ttyS9\nrrd=false\nrrddir=/tmp/rrd-from-file\n";

// ---- The operations ---------------------------------------------------------------

std::string command(const std::string& schema, const WirePairs& body) {
  return wireText("xpl-cmnd", "acme-ctl.one", "vellomo-calidrom.fromfile", schema, body);
}

struct Operation {
  const char* name;
  std::string datagram;  // handled with the service enabled; empty: the file is loaded
  bool (*normal)();      // the operation's normal result, seen in the run
};

bool queried() {
  return health.queriesHandled == 1;
}
bool queuedSetpoint() {
  return writeqLength() == 1 && strcmp(writeqLine(0), "SN1 SH=66\r") == 0;
}
bool queuedConfirmed() {
  return writeqLength() == 1 && strcmp(writeqLine(0), "SN1 MODE=cool\r") == 0 &&
         health.commandsHandled == 1;
}
bool displayed() {
  return displayQueueLength() == 1 && writeqLength() == 2 &&
         strcmp(writeqLine(0), "SN1 MENU=ON\r") == 0 &&
         strcmp(writeqLine(1), "SN1 MSG=Dinner is ready\r") == 0;
}
bool ignored() {
  return health.queriesHandled == 0 && health.commandsHandled == 0 && writeqLength() == 0;
}
bool loaded() {
  const char* device = xPL_getServiceConfigValue(aaService, "device");
  return xPL_isServiceConfigured(aaService) && device != nullptr &&
         strcmp(device, "/nonexistent/ttyS9") == 0;
}
bool installed() {
  aa_tcp_wait(3000);  // the connection is made in the event loop, not in the handler
  const char* type = xPL_getServiceConfigValue(aaService, "type");
  return type != nullptr && strcmp(type, "net-address") == 0 && aafd >= 0 &&
         gwtest::readFile(kFileName).find("net-port=24001\n") != std::string::npos;
}

void PrintTo(const Operation& op, std::ostream* out) {
  *out << op.name;
}

const std::vector<Operation> kOperations = {
    {"LoadingTheConfigurationFile", "", loaded},
    {"ZoneQuery", command("hvac.request", {{"request", "zone"}, {"zone", "1"}}), queried},
    {"ZoneListQuery", command("hvac.request", {{"request", "zonelist"}}), queried},
    {"SetpointCommand",
     command("hvac.basic",
             {{"command", "setpoint"}, {"zone", "1"}, {"setpoint", "heat"}, {"temperature", "66"}}),
     queuedSetpoint},
    {"ConfirmedCommand",
     command("hvac.basic",
             {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cool"}, {"confirm", "yes"}}),
     queuedConfirmed},
    {"DisplayText",
     command("osd.basic", {{"command", "write"}, {"zone", "1"}, {"text", "Dinner is ready"}}),
     displayed},
    {"ForeignTrigger",
     wireText("xpl-trig", "acme-other.x", "*", "sensor.basic",
              {{"device", "outside"}, {"type", "temp"}, {"current", "21"}}),
     ignored},
    {"MalformedDatagram", "xpl-cmnd\n{\nhop=1\nsource=acme-ctl.one\ntarget=*\n}\nhvac.request\n{\n",
     ignored},
    {"ConfigResponse",
     command("config.response", {{"type", "net-address"},
                                 {"net-address", "127.0.0.1"},
                                 {"net-port", std::to_string(kLinkPort)},
                                 {"rrddir", "/tmp/rrd-new"}}),
     installed},
};

// ---- One run --------------------------------------------------------------------------

// Ends the run on the spot with the status exit() was given, before the
// leak check (registered earlier, so run later) looks at a process that
// ran out of memory.
void endAtOnce(int status, void*) {
  _exit(status);
}

// Twenty zones answer, zone 1 set up and usable, as after a load.
void zonesAsAfterALoad() {
  memset(static_cast<void*>(devices), 0, sizeof devices);
  for (int slot = 0; slot < 20; slot++) {
    devices[slot].present = 1;
    devices[slot].online = 1;
    devices[slot].inited = IN_INIT;
    devices[slot].type = TYPE_TEMP;
    devices[slot].lastheard = gw_now();
  }
  ready = 1;
}

int listenOnLinkPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kLinkPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    return -1;
  }
  return fd;
}

// The run itself, in the child: the gateway's start-up as far as the
// operation needs it, then the operation with allocations counted. An
// exception that would leave the daemon's main ends it here the same way.
[[noreturn]] void runOperation(const Operation& op) noexcept {
  on_exit(endAtOnce, nullptr);
  installOutOfMemoryHandler();
  debug = 1;
  if (!xPL_initialize(xcViaHub)) _exit(90);
  if (op.datagram.empty()) {
    armed = true;
    createGatewayService();
    armed = false;
    _exit(op.normal() ? 0 : 3);
  }
  createGatewayService();
  parseconfig(aaService);
  registerGatewayListeners();
  xPL_setServiceEnabled(aaService, TRUE);
  zonesAsAfterALoad();
  if (listenOnLinkPort() < 0) _exit(91);
  UdpPeer sender;
  for (int pass = gate->warm ? 0 : 1; pass < 2; pass++) {
    if (!sender.sendTo(static_cast<uint16_t>(xPL_getPort()), op.datagram)) _exit(92);
    pollfd readable = {xPL_getFD(), POLLIN, 0};
    if (poll(&readable, 1, 5000) != 1) _exit(93);
    armed = pass == 1;
    xPL_receiveMessage(xPL_getFD(), POLLIN, 0);
    armed = false;
  }
  _exit(gate->warm || op.normal() ? 0 : 3);
}

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 for a run that did not end
  std::string log;
  std::string file;                 // the configuration file afterwards ("" if none)
  std::vector<std::string> beside;  // other names in the working directory
  long seen = 0;
  bool injected = false;
};

Outcome run(const Operation& op, long failAt, bool persistent, bool warm = false) {
  gwtest::ScratchDir dir;
  std::ofstream(dir.file(kFileName), std::ios::binary) << kOldFile;
  ScratchFile log;
  *gate = Gate{warm ? 1 : 0, persistent ? 1 : 0, failAt, 0, 0};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(94);
    dup2(log.fd(), 1);
    dup2(log.fd(), 2);
    runOperation(op);
  }
  Outcome out;
  const int64_t end = robust::monotonicMs() + kRunWaitMs;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (robust::monotonicMs() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.log = log.text();
  out.file = gwtest::readFile(dir.file(kFileName));
  if (DIR* listing = opendir(dir.path().c_str())) {
    while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != kFileName) out.beside.push_back(name);
    }
    closedir(listing);
  }
  out.seen = gate->seen;
  out.injected = gate->injected != 0;
  return out;
}

// ---- The loop ----------------------------------------------------------------------------

enum class Ending { kNormal, kLibraryLine, kGatewayExit, kBad };

// The library's line; for a C++ allocation the size is not known.
const std::regex kLibraryLine(
    R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d ERROR: Out of memory -- unable to obtain )"
    R"((\d+ bytes|memory), exiting\n)");

const std::vector<std::string> kGatewayExits = {
    "realloc writeq: out of memory\n", "malloc writeq: out of memory\n",
    "out of memory displayqtype\n",    "out of memory dp->msg\n",
    "malloc setting: out of memory\n", "malloc rrdfile: out of memory\n"};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Ending endingOf(const Outcome& out) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    if (out.log.find(mark) != std::string::npos) return Ending::kBad;
  }
  if (out.status == 0) return Ending::kNormal;
  if (out.status != 1) return Ending::kBad;
  std::smatch found;
  if (std::regex_search(out.log, found, kLibraryLine) &&
      static_cast<size_t>(found.position(0) + found.length(0)) == out.log.size()) {
    return Ending::kLibraryLine;
  }
  for (const auto& message : kGatewayExits) {
    if (endsWith(out.log, message)) return Ending::kGatewayExit;
  }
  return Ending::kBad;
}

std::string tail(const std::string& text) {
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

class AllocationFailures
    : public ::testing::TestWithParam<std::tuple<Operation, bool /* persistent */>> {
 protected:
  static void SetUpTestSuite() {
    void* shared =
        mmap(nullptr, sizeof(Gate), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    gate = static_cast<Gate*>(shared);
  }
};

TEST_P(AllocationFailures, EveryRunEndsNormallyOrInAnOutOfMemoryExit) {
  ASSERT_TRUE(inTestNamespace()) << "run through scripts/netns-run";
  const Operation& op = std::get<0>(GetParam());
  const bool persistent = std::get<1>(GetParam());

  // Without failures: the normal result, and the new file to expect.
  const Outcome reference = run(op, 0, persistent);
  ASSERT_EQ(reference.status, 0) << tail(reference.log);
  ASSERT_FALSE(reference.injected);
  const std::string newFile = reference.file;

  int counts[4] = {0, 0, 0, 0};
  long n = 1;
  for (;; n++) {
    ASSERT_LT(n, 20000) << "no end to the allocations";
    const Outcome out = run(op, n, persistent);
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(reference.seen) +
                 (persistent ? ", and every one after it," : "") + " failing");
    const Ending ending = endingOf(out);
    counts[static_cast<int>(ending)]++;
    EXPECT_NE(ending, Ending::kBad) << "status " << out.status << "\n" << tail(out.log);
    EXPECT_TRUE(out.file == kOldFile || out.file == newFile) << "the file is damaged:\n"
                                                             << out.file;
    EXPECT_TRUE(out.beside.empty()) << "left beside the file: " << out.beside.front();
    if (ending == Ending::kNormal && !out.injected) break;
    if (::testing::Test::HasFailure()) break;
  }
  // For the figures: what the same datagram costs when it comes again.
  const long again = op.datagram.empty() ? 0 : run(op, 0, persistent, true).seen;
  robust::figure(
      std::string("allocation failures ") + op.name + (persistent ? " persistent" : " one-shot") +
      ": allocations=" + std::to_string(reference.seen) + " again=" + std::to_string(again) +
      " runs=" + std::to_string(n) + " normal=" + std::to_string(counts[0]) +
      " library-line=" + std::to_string(counts[1]) + " gateway-exit=" + std::to_string(counts[2]) +
      " bad=" + std::to_string(counts[3]));
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFailures,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Operation, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_FromThenOn" : "_OnlyThatOne");
                         });

}  // namespace
