// gateway_fixture: the gateway daemon inside a fuzz target (see the header).
#include "gateway_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway.h"
#include "xPL-internal.h"

namespace fuzzgw {
namespace {

// The demo's configuration (scripts/demo.sh), without history recording: a
// serial server on this host. filter= and group= clear what a fuzzed
// configuration left.
constexpr const char* kBaseline[][2] = {
    {"newconf", "demo"},  {"interval", "5"},       {"filter", ""},
    {"group", ""},        {"type", "net-address"}, {"net-address", "127.0.0.1"},
    {"net-port", "4001"}, {"rrd", "false"},        {"rrddir", "/var/www/html/calidrome"},
};

// What the demo's house answered during its load, as the simulator sent it.
constexpr const char kDemoReplies[] =
    "SN1 CT=0\rSN2 CT=0\rSN3 CT=1\rSN1 SCALE=F\rSN2 SCALE=F\rSN3 SCALE=F\r"
    "SN1 RSM=M1:RT,RH;\rSN2 RSM=\rSN3 RSM=\rSN1 M=HEAT\rSN2 M=AUTO\rSN3 M=DEHUM\r"
    "SN1 F=AUTO\rSN2 F=AUTO\rSN3 F=AUTO\rSN1 HVAC=G-,Y-,W-\rSN2 HVAC=G-,Y-,W-\r"
    "SN3 HVAC=G+,D+,H-\rSN1 FANLK=0\rSN2 FANLK=0\rSN3 FANLK=0\rSN1 MODELK=0\r"
    "SN2 MODELK=0\rSN3 MODELK=0\rSN1 NETLK=1\rSN2 NETLK=1\rSN3 NETLK=1\rSN1 LKTIME=0\r"
    "SN2 LKTIME=0\rSN3 LKTIME=0\rSN1 LKLIMIT=0\rSN2 LKLIMIT=0\rSN3 LKLIMIT=0\r"
    "SN1 BLREADY=1\rSN2 BLREADY=1\rSN3 BLREADY=1\rSN1 MODEL#TSIM-100 T LIVING\r"
    "SN2 MODEL#TSIM-100 T BEDROOM\rSN3 MODEL#TSIM-100 H BASEMENT\rSN1 T=68\rSN2 T=63\r"
    "SN3 HUM=55\rSN1 SH=68\rSN2 SH=64\rSN3 SHUM=30\rSN1 SC=76\rSN2 SC=74\rSN3 SDEH=50\r"
    "SN1 R1S1=66\rSN1 R1S2=42\r";

constexpr int kLoadTicks = 600;
constexpr int kSilence = 601;  // seconds: past the offline check's limit

xPL_NameValueListPtr baseline = nullptr;
devtype baselineZones[ZONE_COUNT];
gatewayhealth_t baselineHealth;
int sender = -1;

[[noreturn]] void fail(const std::string& why) {
  // The sanitizers' report channel stays open when libFuzzer silences the
  // target's standard error.
  __sanitizer_report_error_summary(("fuzz fixture: " + why).c_str());
  abort();
}

// Everything the gateway would broadcast must be a datagram its own parser
// takes back; nothing is sent.
Bool parseBack(const char* theData, int dataLen) {
  std::string text(theData, static_cast<size_t>(dataLen));
  if (text.find('\0') != std::string::npos) fail("a datagram with a NUL byte:\n" + text);
  xPL_MessagePtr message = parseMessage(text.data());
  if (message == nullptr) fail("the gateway sent a datagram it cannot parse:\n" + text);
  xPL_releaseMessage(message);
  return TRUE;
}

void noWait(int) {}

// The service starts as on a first start: in a directory without its file.
// It then keeps no file name, so no configuration is ever saved.
void createServiceWithoutFile() {
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string scratch =
      std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/fuzzgw.XXXXXX";
  if (here < 0 || mkdtemp(scratch.data()) == nullptr || chdir(scratch.c_str()) != 0) {
    fail("no scratch directory: " + std::string(strerror(errno)));
  }
  createGatewayService();
  if (fchdir(here) != 0) fail("cannot go back: " + std::string(strerror(errno)));
  close(here);
  rmdir(scratch.c_str());
  xPL_setServiceConfigFile(aaService, nullptr);
  if (xPL_isServiceConfigured(aaService)) fail("the service came up configured");
}

std::string configDatagram() {
  std::string text = "xpl-cmnd\n{\nhop=1\nsource=vellomo-send.fuzzer\ntarget=vellomo-calidrom.";
  text += xPL_getServiceInstanceID(aaService);
  text += "\n}\nconfig.response\n{\n";
  for (const auto& pair : kBaseline) text += std::string(pair[0]) + "=" + pair[1] + "\n";
  return text + "}\n";
}

void writeLink(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(linkPeer(), data, size);
    if (n <= 0) fail("cannot write to the link: " + std::string(strerror(errno)));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void load(const Options& options) {
  writeLink(kDemoReplies, sizeof kDemoReplies - 1);
  for (int i = 0; i < kLoadTicks && !ready; i++) tick();
  if (!ready) fail("the demo house did not load");
  settle(kLoadTicks);
  if (options.zoneThreeOffline) {
    gw_advance_clock(kSilence);
    writeLink("SN1 T=68\rSN2 T=63\r", 18);
    tick();
    offlineHandler(0, nullptr);
    settle(kLoadTicks);
    if (devices[2].online) fail("thermostat 3 is still online");
  }
  for (const devtype& zone : devices) {
    if (zone.rrdfile != nullptr) fail("a zone has a history file");
  }
  memcpy(baselineZones, devices, sizeof devices);
  baselineHealth = health;
}

void forgetSettings() {
  for (char** setting : {&conntype, &device, &netaddress, &netport, &rrddir}) {
    free(*setting);
    *setting = nullptr;
  }
  dorrd = 0;
}

}  // namespace

void start(const Options& options) {
  signal(SIGPIPE, SIG_IGN);  // as the daemon
  // The daemon's traces on, as the demo runs it (-d): they print what
  // arrived. The library's (-xpldebug) halve the speed, so only replays
  // (fuzz/run.sh --replay) ask for them. Standard error is buffered, as the
  // fuzzer does not read it.
  setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  debug = 1;
  if (getenv("RAZ_FUZZ_XPLDEBUG") != nullptr) xPL_setDebugging(TRUE);
  setRawSendHook(parseBack);
  setDiscoveryWaitHook(noWait);
  // Loopback only; the hook above keeps even that unused for sending.
  xPL_setBroadcastInterface("lo");
  if (!xPL_initialize(xcViaHub)) fail("xPL cannot be attached (run inside scripts/netns-run)");
  health.started = gw_now();
  createServiceWithoutFile();
  parseconfig(aaService);
  registerGatewayListeners();
  // SIGTERM and SIGINT stay libFuzzer's, so a run can be stopped.
  xPL_setServiceEnabled(aaService, TRUE);
  // The daemon's clock and offline timers are left out: as the clocks move
  // on they would fire at arbitrary inputs.
  baseline = xPL_newNamedValueList();
  for (const auto& pair : kBaseline) xPL_addNamedValue(baseline, pair[0], pair[1]);
  const std::string config = configDatagram();
  deliverDatagram(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  if (linkPeer() < 0) fail("the configuration opened no link");
  load(options);
  reset();
  if (timeoutHandlerCount() != 0) fail("timers left after the start");
}

void reset() {
  while (displayQueueLength() > 0) displayHandler(0, nullptr);
  aaflushwriteq();
  stopSequencers();
  forgetSettings();
  installNewConfig(aaService, baseline, FALSE);  // as a config.response does
  stopSequencers();
  aaflushwriteq();
  memcpy(devices, baselineZones, sizeof devices);
  health = baselineHealth;
  memset(zonehealth, 0, sizeof zonehealth);
  ready = 1;
  aaresetbuffer();
  drainLink();
}

void tick() {
  xPL_removeTimeoutHandler(rrdHandler);
  gw_advance_clock(1);
  advanceLoopClock(1);
  xPL_processMessages(0);
  drainLink();
}

void settle(int maxTicks) {
  while (displayQueueLength() > 0) displayHandler(0, nullptr);
  xPL_removeTimeoutHandler(rrdHandler);  // history writes where the settings say
  for (int i = 0; i < maxTicks && timeoutHandlerCount() > 0; i++) tick();
}

void deliverDatagram(const uint8_t* data, size_t size) {
  if (sender < 0) {
    sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) fail("no sending socket: " + std::string(strerror(errno)));
  }
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(xPL_getPort()));
  if (sendto(sender, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(size)) {
    fail("cannot send to the listening socket: " + std::string(strerror(errno)));
  }
  pollfd listener = {xPL_getFD(), POLLIN, 0};
  if (poll(&listener, 1, 1000) != 1) fail("the datagram did not arrive");
  xPL_receiveMessage(xPL_getFD(), POLLIN, -1);
}

void drainLink() {
  char buffer[4096];
  while (linkPeer() >= 0 && read(linkPeer(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace fuzzgw
