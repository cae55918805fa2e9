// The gateway's settings applied, called directly: parseconfig on a service
// record holding the six settings, with a pseudo-terminal for the serial
// link and a listener on 127.0.0.1 for the TCP link (each TCP attempt
// driven to its end before the checks); a link that cannot open waits for
// its next try; and a TCP attempt on its own for the forms of address and
// port it takes and the reasons it gives when it fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg_service.h"
#include "gateway.h"
#include "spine_support.h"
#include "stderr_capture.h"
#include "xPL-internal.h"

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kNames[] = {"type", "device", "net-address", "net-port", "rrd", "rrddir"};

void forget(char*& setting) {
  free(setting);
  setting = nullptr;
}

std::string text(const char* setting) {
  return setting != nullptr ? setting : "<none>";
}

// Whether the timer runs (looked at by taking it off and putting it back).
bool timerRunning(xPL_TimeoutHandler handler) {
  if (!xPL_removeTimeoutHandler(handler)) return false;
  xPL_addTimeoutHandler(handler, 1, nullptr);
  return true;
}

// A gateway that never had any setting, with the six configurables.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    closeLink();
    for (char** setting : {&conntype, &device, &netaddress, &netport, &rrddir}) forget(*setting);
    dorrd = 0;
    ready = 0;
    for (const char* name : kNames) {
      xPL_addServiceConfigurable(service_, name,
                                 name[0] == 't' ? xPL_CONFIG_RECONF : xPL_CONFIG_OPTIONAL, 1);
    }
    timers_ = timeoutHandlerCount();
    devicesBefore_ = ioDeviceCount();
  }
  void TearDown() override {
    closeLink();
    xPL_removeTimeoutHandler(rrdHandler);
    debug = 0;
  }

  static void closeLink() {
    linkStop();
    if (aafd >= 0) {
      xPL_removeIODevice(aafd);
      close(aafd);
    }
    aafd = -1;
    deviceready = 0;
    addressready = 0;
    stopSequencers();
    aaflushwriteq();
  }

  // A configuration as it is installed: every setting named gets that value
  // (an empty text included), the others none.
  void apply(const Values& values) {
    xPL_clearAllServiceConfigValues(service_);
    for (const auto& [name, value] : values) {
      xPL_setServiceConfigValue(service_, name.c_str(), value.c_str());
    }
    parseconfig(service_);
    aa_tcp_wait(3000);
  }

  void expectNothingOpened() {
    EXPECT_EQ(aafd, -1);
    EXPECT_EQ(deviceready, 0);
    EXPECT_EQ(writeqLength(), 0);
    EXPECT_EQ(timeoutHandlerCount(), timers_) << "no write-queue timer, no load sequence";
    EXPECT_EQ(ioDeviceCount(), devicesBefore_);
  }

  // The link could not open: nothing of a link runs, only the wait for the
  // next try.
  void expectRetrying() {
    EXPECT_EQ(aafd, -1);
    EXPECT_EQ(deviceready, 0);
    EXPECT_EQ(writeqLength(), 0);
    EXPECT_EQ(timeoutHandlerCount(), timers_ + 1) << "only the retry timer";
    EXPECT_EQ(ioDeviceCount(), devicesBefore_);
    EXPECT_EQ(linkState(), LINK_CONNECTING);
  }

  // The link just opened: a lone carriage return queued, the reader
  // registered, the load sequence started.
  void expectOpened() {
    EXPECT_GE(aafd, 0);
    EXPECT_EQ(deviceready, 1);
    ASSERT_EQ(writeqLength(), 1);
    EXPECT_STREQ(writeqLine(0), "\r");
    EXPECT_EQ(ioDeviceCount(), devicesBefore_ + 1);
    EXPECT_TRUE(timerRunning(loadstateHandler));
    EXPECT_TRUE(timerRunning(aadowrite));
  }

  BareService service_;
  int timers_ = 0;
  int devicesBefore_ = 0;
};

// ---- "rrd" --------------------------------------------------------------------

struct RrdCase {
  const char* value;
  int dorrd;
};

void PrintTo(const RrdCase& c, std::ostream* os) {
  *os << '"' << c.value << '"';
}

class RrdValue : public Settings, public ::testing::WithParamInterface<RrdCase> {};

TEST_P(RrdValue, OnlyYesOrTrueInAnyCaseTurnsRecordingOn) {
  dorrd = GetParam().dorrd ? 0 : 1;
  apply({{"rrd", GetParam().value}});
  EXPECT_EQ(dorrd, GetParam().dorrd) << '"' << GetParam().value << '"';
}

INSTANTIATE_TEST_SUITE_P(Cases, RrdValue,
                         ::testing::Values(RrdCase{"yes", 1}, RrdCase{"YES", 1}, RrdCase{"Yes", 1},
                                           RrdCase{"true", 1}, RrdCase{"TRUE", 1},
                                           RrdCase{"True", 1}, RrdCase{"tRuE", 1}, RrdCase{"1", 0},
                                           RrdCase{"on", 0}, RrdCase{"false", 0}, RrdCase{"no", 0},
                                           RrdCase{"y", 0}, RrdCase{"yes ", 0},
                                           RrdCase{"truee", 0}));

TEST_F(Settings, EmptyOrAbsentRrdKeepsThePreviousChoice) {
  for (int before : {0, 1}) {
    dorrd = before;
    apply({{"rrd", ""}});
    EXPECT_EQ(dorrd, before);
    apply({});
    EXPECT_EQ(dorrd, before);
  }
}

// ---- Texts kept until replaced --------------------------------------------------

TEST_F(Settings, EmptyValuesLeaveEverySettingAsItWas) {
  const Values given = {
      {"type", "carrier-pigeon"}, {"device", "/dev/ttyS9"}, {"net-address", "serial-server"},
      {"net-port", "4001"},       {"rrd", "yes"},           {"rrddir", "/srv/rrd"}};
  apply(given);
  const auto now = [] {
    return std::vector<std::string>{text(conntype), text(device), text(netaddress),
                                    text(netport),  text(rrddir), std::to_string(dorrd)};
  };
  const std::vector<std::string> expected = {"carrier-pigeon", "/dev/ttyS9", "serial-server",
                                             "4001",           "/srv/rrd",   "1"};
  EXPECT_EQ(now(), expected);
  Values empty;
  for (const char* name : kNames) empty.emplace_back(name, "");
  apply(empty);
  EXPECT_EQ(now(), expected);
  apply({});
  EXPECT_EQ(now(), expected);
  apply({{"device", "/dev/ttyS1"}});
  EXPECT_EQ(text(device), "/dev/ttyS1");
  EXPECT_EQ(text(conntype), "carrier-pigeon");
  expectNothingOpened();  // a type that names no link
}

// ---- The serial link ---------------------------------------------------------------

TEST_F(Settings, DeviceTypeWithoutAPathOpensNothing) {
  apply({{"type", "device"}, {"device", ""}, {"rrd", "true"}});
  EXPECT_EQ(text(device), "<none>");
  expectNothingOpened();
  EXPECT_FALSE(timerRunning(rrdHandler));
}

TEST_F(Settings, DeviceThatCannotBeOpenedIsReportedWithDashDAndTriedAgain) {
  debug = 1;
  StderrCapture log;
  apply({{"type", "DEVICE"}, {"device", "/nonexistent/ttyS0"}});
  expectRetrying();
  EXPECT_EQ(health.openAttempts, 1u);
  EXPECT_EQ(log.text(),
            "link: /nonexistent/ttyS0: No such file or directory; trying again every 5 s\n");
}

// A pseudo-terminal whose slave side plays the serial port.
class Pty {
 public:
  Pty() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    char name[128];
    if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0 ||
        ptsname_r(master_.get(), name, sizeof name) != 0) {
      return;
    }
    path_ = name;
  }
  const std::string& path() const { return path_; }
  int master() const { return master_.get(); }

 private:
  spine::Fd master_;
  std::string path_;
};

// A device that stays missing: its failure is said once, then once a minute
// with the count of tries, and once it opens and a load has run over it,
// the recovery; a new configuration starts a new count.
TEST_F(Settings, RepeatedFailuresAreSaidOnceThenOnceAMinuteThenTheRecovery) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  debug = 1;
  StderrCapture log;
  apply({{"type", "device"}, {"device", "/nonexistent/ttyS0"}});
  for (int i = 0; i < 3; i++) conntype_open();  // the retry timer's tries
  gw_advance_clock(61);
  conntype_open();
  conntype_open();
  free(device);
  device = strdup(pty.path().c_str());
  conntype_open();
  expectOpened();
  linkLoaded();
  EXPECT_EQ(linkState(), LINK_READY);
  apply({{"type", "device"}, {"device", "/nonexistent/ttyS0"}});
  EXPECT_EQ(log.text(),
            "link: /nonexistent/ttyS0: No such file or directory; trying again every 5 s\n"
            "link: still failing, 5 tries in 61 s: /nonexistent/ttyS0: No such file or directory\n"
            "link: " + pty.path() + " open again after 6 failures in 61 s\n"
            "link: /nonexistent/ttyS0: No such file or directory; trying again every 5 s\n");
  EXPECT_EQ(health.openAttempts, 8u);
}

void expectRawSerial(int fd) {
  termios settings{};
  ASSERT_EQ(tcgetattr(fd, &settings), 0);
  EXPECT_EQ(settings.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
  EXPECT_EQ(settings.c_oflag, 0u);
  EXPECT_EQ(settings.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(settings.c_lflag, static_cast<tcflag_t>(ISIG));
  for (int i = 0; i < NCCS; i++) EXPECT_EQ(settings.c_cc[i], i == VMIN ? 1 : 0) << i;
  EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
}

TEST_F(Settings, DeviceTypeOpensTheSerialPortRawAndStartsOver) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  devices[2].present = 1;
  devices[2].online = 1;
  devices[2].inited = IN_INIT;
  devices[2].nsensors = 2;
  apply({{"type", "Device"}, {"device", pty.path()}, {"rrd", "yes"}});
  expectOpened();
  expectRawSerial(aafd);
  EXPECT_TRUE(timerRunning(rrdHandler));
  EXPECT_EQ(devices[2].inited, IN_STARTUP);
  EXPECT_EQ(devices[2].nsensors, 0);
  EXPECT_EQ(devices[2].present, 1);
  EXPECT_EQ(devices[2].online, 1);

  // The same settings again: the link is closed and opened anew, and
  // nothing runs twice.
  const int descriptors = openDescriptorCount();
  const int timers = timeoutHandlerCount();
  aawrite("SN3 T?\r", 7);
  apply({{"type", "Device"}, {"device", pty.path()}, {"rrd", "yes"}});
  expectOpened();
  EXPECT_EQ(timeoutHandlerCount(), timers);
  EXPECT_EQ(openDescriptorCount(), descriptors) << "the old link is closed";

  // Recording turned off: its timer goes with the next opening.
  apply({{"type", "Device"}, {"device", pty.path()}, {"rrd", "no"}});
  expectOpened();
  EXPECT_FALSE(timerRunning(rrdHandler));
  devices[2] = devtype{};
}

// The load of a link that a new configuration closed must not run on
// without a link: it would write its lines into the closed descriptor and
// end by announcing the gateway ready.
TEST_F(Settings, ConfigurationThatOpensNothingEndsTheLoadOfTheClosedLink) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  apply({{"type", "device"}, {"device", pty.path()}});
  expectOpened();
  apply({{"device", "/nonexistent/ttyS0"}});
  expectRetrying();
  EXPECT_FALSE(timerRunning(loadstateHandler));
}

// ---- The TCP link -------------------------------------------------------------------

// Whether the listener takes a connection within a second.
bool connected(spine::LinkListener& listener) {
  return listener.accept(1000).has_value();
}

TEST_F(Settings, AddressWithoutAPortOpensNothingUntilAPortCompletesIt) {
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  apply({{"type", "net-address"}, {"net-address", "127.0.0.1"}, {"net-port", ""}});
  EXPECT_EQ(addressready, 0);
  expectNothingOpened();
  EXPECT_FALSE(connected(listener));

  apply({{"type", "net-address"}, {"net-port", std::to_string(listener.port())}});
  EXPECT_EQ(addressready, 1);
  expectOpened();
  EXPECT_TRUE(connected(listener));
}

// A port that reads as 0 can never connect; retrying it for ever would leave
// the gateway deaf to xPL, so nothing opens and the service stays reachable.
TEST_F(Settings, PortThatCanNeverConnectOpensNothingInsteadOfRetrying) {
  for (const char* port : {"abc", "0", "65536"}) {
    const auto before = std::chrono::steady_clock::now();
    apply({{"type", "net-address"}, {"net-address", "127.0.0.1"}, {"net-port", port}});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2)) << port;
    expectNothingOpened();
  }
}

TEST_F(Settings, PortWithoutAnAddressOpensNothingUntilAnAddressCompletesIt) {
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  apply({{"type", "net-address"}, {"net-port", std::to_string(listener.port())}});
  EXPECT_EQ(addressready, 0);
  expectNothingOpened();
  apply({{"type", "NET-ADDRESS"}, {"net-address", "127.0.0.1"}});
  expectOpened();
  EXPECT_TRUE(connected(listener));
}

TEST_F(Settings, ConfigurationNamingNeitherAddressNorPortOpensNoTcpLink) {
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(listener.port());
  apply({{"type", "net-address"}, {"net-address", "127.0.0.1"}, {"net-port", port}});
  expectOpened();
  EXPECT_TRUE(connected(listener));
  apply({{"type", "net-address"}});
  EXPECT_EQ(addressready, 0);
  expectNothingOpened();
  EXPECT_EQ(text(netaddress), "127.0.0.1");
  EXPECT_EQ(text(netport), port);
}

struct TcpCase {
  const char* name;
  std::string addr;
  std::string port;
  const char* failure;  // what the failure text says, or nullptr when it connects
};

void PrintTo(const TcpCase& c, std::ostream* os) {
  *os << c.name;
}

class TcpOpen : public ::testing::TestWithParam<TcpCase> {
 protected:
  static void done(int fd, const char* failure) {
    calls_++;
    fd_ = fd;
    failure_ = failure != nullptr ? failure : "";
  }
  static inline int calls_ = 0;
  static inline int fd_ = -1;
  static inline std::string failure_;
};

// A listener on port 3865 (69401 wraps around to it). Each attempt ends
// once, with the socket or with a text naming the address, the port and
// what failed.
TEST_P(TcpOpen, TakesTheAddressAndTheLeadingDigitsOfThePortOrSaysWhatFailed) {
  spine::LinkListener listener(3865);
  ASSERT_TRUE(listener.ok());
  calls_ = 0;
  const int descriptors = ioDeviceCount();
  aa_tcp_start(GetParam().addr.c_str(), GetParam().port.c_str(), done);
  aa_tcp_wait(15000);
  EXPECT_FALSE(aa_tcp_pending());
  ASSERT_EQ(calls_, 1);
  EXPECT_EQ(ioDeviceCount(), descriptors) << "the attempt leaves nothing registered";
  if (GetParam().failure == nullptr) {
    EXPECT_GE(fd_, 0) << failure_;
    EXPECT_TRUE(connected(listener));
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0) << "the link is used in blocking mode";
  } else {
    EXPECT_EQ(fd_, -1);
    EXPECT_FALSE(connected(listener));
    const std::string start = GetParam().addr + " port " + GetParam().port + ": ";
    EXPECT_EQ(failure_.rfind(start, 0), 0u) << failure_;
    EXPECT_NE(failure_.find(GetParam().failure, start.size()), std::string::npos) << failure_;
  }
  if (fd_ >= 0) close(fd_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpOpen,
    ::testing::Values(TcpCase{"Plain", "127.0.0.1", "3865", nullptr},
                      TcpCase{"LettersAfterTheDigits", "127.0.0.1", "3865abc", nullptr},
                      TcpCase{"BlankAfterTheDigits", "127.0.0.1", "3865 x", nullptr},
                      TcpCase{"WrapsAroundAt65536", "127.0.0.1", "69401", nullptr},
                      TcpCase{"HostName", "localhost", "3865", nullptr},
                      TcpCase{"OnlyLetters", "127.0.0.1", "abc", "no TCP port"},
                      TcpCase{"Empty", "127.0.0.1", "", "no TCP port"},
                      TcpCase{"Zero", "127.0.0.1", "0", "no TCP port"},
                      TcpCase{"MultipleOf65536", "127.0.0.1", "65536", "no TCP port"},
                      TcpCase{"NobodyListens", "127.0.0.1", "3866", "Connection refused"},
                      TcpCase{"UnknownHost", "no-such-host.invalid", "3865",
                              "name lookup failed: "}),
    [](const ::testing::TestParamInfo<TcpCase>& info) { return std::string(info.param.name); });

// A server that never answers the connection (its queue of connections
// not yet taken is full, so the system drops further ones): the attempt
// gives up after its 10 seconds instead of waiting for the system's minutes.
TEST(TcpAttempt, AConnectionThatIsNeverAnsweredFailsAfterTenSeconds) {
  spine::Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server.get(), 0), 0);
  ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<spine::Fd> queued;  // fill the queue: these are never taken
  for (int i = 0; i < 2; i++) {
    queued.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(queued.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  usleep(200000);
  static std::string failure;
  static int calls = 0;
  calls = 0;
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const auto started = std::chrono::steady_clock::now();
  aa_tcp_start("127.0.0.1", port.c_str(), [](int fd, const char* why) {
    calls++;
    failure = why != nullptr ? why : "";
    if (fd >= 0) close(fd);
  });
  aa_tcp_wait(20000);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(failure, "127.0.0.1 port " + port + ": no connection within 10 s");
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(13));
}

// A new attempt, or a cancelled one, leaves the one before without an
// answer: only the latest attempt's handler is called.
TEST(TcpAttempt, ANewAttemptOrACancelReplacesTheOneRunning) {
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  static int first = 0, second = 0;
  static int secondFd = -1;
  first = second = 0;
  const int descriptors = ioDeviceCount();
  const std::string port = std::to_string(listener.port());
  aa_tcp_start("127.0.0.1", port.c_str(), [](int fd, const char*) {
    first++;
    if (fd >= 0) close(fd);
  });
  ASSERT_TRUE(aa_tcp_pending()) << "a connect that does not block is still in progress";
  aa_tcp_start("127.0.0.1", port.c_str(), [](int fd, const char*) {
    second++;
    secondFd = fd;
  });
  aa_tcp_wait(3000);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_GE(secondFd, 0);
  if (secondFd >= 0) close(secondFd);

  aa_tcp_start("127.0.0.1", port.c_str(), [](int, const char*) { first++; });
  aa_tcp_cancel();
  aa_tcp_wait(500);
  EXPECT_EQ(first, 0);
  EXPECT_FALSE(aa_tcp_pending());
  EXPECT_EQ(ioDeviceCount(), descriptors);
}

}  // namespace
