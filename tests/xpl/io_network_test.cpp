// Network attachment in the test namespace (lo and v0 = 198.18.0.1/24):
// interface search, hub / standalone / automatic modes, broadcast address,
// raw broadcasts, detaching, and instance identifiers.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"
#include "xpl_net.h"

namespace {

// The port is read back from the kernel with getsockname, so a test can check the number the
// library reports against the socket it really bound. A failed call gives -1, which equals no
// valid port.
int boundPort(int theFD) {
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (getsockname(theFD, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// regex_match must cover the whole message, not just a part of it, so a pattern that stops early
// counts nothing. Each true result adds 1 to the count.
int countMatching(const StderrCapture& err, const std::string& pattern) {
  const std::regex re(pattern);
  int count = 0;
  for (const std::string& message : err.messages()) count += std::regex_match(message, re);
  return count;
}

// The attachment is state of the whole process, not of the fixture, so every test has to leave the
// library detached for the next one.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so nothing is attached or broadcast on
    // a network outside the test namespace.
    ASSERT_TRUE(inTestNamespace()) << "must run inside the test network namespace";
    // Many tests check xPL_DEBUG lines, which depend on debugging being on.
    xPL_setDebugging(TRUE);
  }
  // This also runs after a failed ASSERT has cut a test short. The result is ignored because
  // shutdown returns false when a test has already detached.
  void TearDown() override { xPL_shutdown(); }
};

TEST_F(NetworkTest, HubModeChoosesV0AndAnAssignedPort) {
  StderrCapture err;
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  EXPECT_EQ(xPL_getConnectType(), xcViaHub);
  EXPECT_STREQ(xPL_getBroadcastInterface(), "v0");
  EXPECT_STREQ(xPL_getListenerIPAddr(), "198.18.0.1");
  EXPECT_STREQ(xPL_getBroadcastIPAddr(), "198.18.0.255");
  const int port = xPL_getPort();
  EXPECT_NE(port, 3865);
  EXPECT_GT(port, 0);
  EXPECT_EQ(boundPort(xPL_getFD()), port);
  // With O_NONBLOCK set, a read on an empty socket returns at once instead of stalling the caller.
  EXPECT_NE(fcntl(xPL_getFD(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(ioDeviceCount(), 1);

  // One check line for each interface looked at, up to the one chosen.
  EXPECT_EQ(countMatching(err, "xPL_DEBUG: Checking if interface lo is valid w/flags -?[0-9]+"), 1);
  EXPECT_EQ(countMatching(err, "xPL_DEBUG: Checking if interface v0 is valid w/flags -?[0-9]+"), 1);
  // The two named lines above account for both matches, so the search went no further than v0.
  EXPECT_EQ(countMatching(err, "xPL_DEBUG: Checking if interface .*"), 2);
  for (const char* line :
       {"Choose interface v0 as default interface\n", "Auto-assigning IP address of 198.18.0.1\n",
        "Assigned xPL Broadcast address of 198.18.0.255, port 3865\n",
        "Attempting hub based xPL\n"}) {
    EXPECT_TRUE(err.contains(std::string("xPL_DEBUG: ") + line)) << line;
  }
  EXPECT_TRUE(
      err.contains("xPL_DEBUG: xPL Starting in Hub mode on port " + std::to_string(port) + "\n"));
  // Only the form of the number is checked, since the buffer size depends on the kernel's
  // settings.
  EXPECT_EQ(countMatching(err, "xPL_DEBUG: Initial receive socket buffer size is [0-9]+ bytes"), 1);
  EXPECT_EQ(countMatching(err, "xPL_DEBUG: Actual receive socket buffer size is [0-9]+ bytes"), 1);
}

TEST_F(NetworkTest, StandaloneModeListensOnTheXplPort) {
  StderrCapture err;
  ASSERT_TRUE(xPL_initialize(xcStandAlone));
  EXPECT_EQ(xPL_getConnectType(), xcStandAlone);
  EXPECT_EQ(xPL_getPort(), 3865);
  EXPECT_EQ(boundPort(xPL_getFD()), 3865);
  EXPECT_TRUE(err.contains("xPL_DEBUG: Attemping standalone xPL\n"));
  EXPECT_TRUE(err.contains("xPL_DEBUG: xPL Started in standalone mode\n"));
  EXPECT_FALSE(err.contains("Attempting hub based xPL"));

  UdpPeer peer;
  ASSERT_TRUE(peer.sendTo(3865, "ping"));
  // The datagram may not be queued yet when sendTo returns, so poll waits up to 1000 ms before
  // recv. The expected length is 4 because "ping" travels without its terminating null.
  pollfd wait = {xPL_getFD(), POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 1000), 1);
  char buffer[16];
  EXPECT_EQ(recv(xPL_getFD(), buffer, sizeof buffer, 0), 4);
}

TEST_F(NetworkTest, StandaloneWithThePortTakenFailsWithoutTryingTheHub) {
  // On Linux two UDP sockets share a port only if both ask for it. This holder does not, so the
  // library's bind to 3865 must fail whatever options it sets.
  UdpPeer holder(3865);  // no address reuse
  ASSERT_TRUE(holder.ok());
  StderrCapture err;
  // The baseline is taken after the holder and the capture exist, so their own descriptors are in
  // both counts and only a socket left open by the failed attachment would differ.
  const int descriptors = openDescriptorCount();
  EXPECT_FALSE(xPL_initialize(xcStandAlone));
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_TRUE(err.contains("xPL_DEBUG: Standalong connect failed - 0 0\n"));
  EXPECT_FALSE(err.contains("Attempting hub based xPL"));
  EXPECT_EQ(ioDeviceCount(), 0);
  // Neither the listening nor the sending socket stays open.
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Both halves ask for xcAuto and differ only in whether 3865 is held. The connect type then
// reports the mode that was reached, not the one requested.
TEST_F(NetworkTest, AutomaticModeFallsBackToTheHubWhenThePortIsTaken) {
  {
    SCOPED_TRACE("port free");
    ASSERT_TRUE(xPL_initialize(xcAuto));
    EXPECT_EQ(xPL_getConnectType(), xcStandAlone);
    EXPECT_EQ(boundPort(xPL_getFD()), 3865);
    // Without this detach the second half would be refused as a second attachment.
    ASSERT_TRUE(xPL_shutdown());
  }
  {
    SCOPED_TRACE("port taken");
    UdpPeer holder(3865);
    ASSERT_TRUE(holder.ok());
    StderrCapture err;
    ASSERT_TRUE(xPL_initialize(xcAuto));
    EXPECT_EQ(xPL_getConnectType(), xcViaHub);
    EXPECT_NE(xPL_getPort(), 3865);
    EXPECT_EQ(boundPort(xPL_getFD()), xPL_getPort());
    EXPECT_TRUE(err.contains("xPL_DEBUG: Standalong connect failed - 2 0\n"));
    EXPECT_TRUE(err.contains("xPL_DEBUG: Attempting hub based xPL\n"));
  }
}

TEST_F(NetworkTest, SecondAttachmentIsRefusedAndChangesNothing) {
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  const int port = xPL_getPort();
  const int fd = xPL_getFD();
  // A different mode is requested on purpose: had the refused call touched any state, the port,
  // descriptor or connect type would show it.
  EXPECT_FALSE(xPL_initialize(xcStandAlone));
  EXPECT_EQ(xPL_getPort(), port);
  EXPECT_EQ(xPL_getFD(), fd);
  EXPECT_EQ(xPL_getConnectType(), xcViaHub);
  EXPECT_EQ(ioDeviceCount(), 1);
}

TEST_F(NetworkTest, DetachingTwiceAndAttachingAgain) {
  const int descriptors = openDescriptorCount();
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  EXPECT_TRUE(xPL_shutdown());
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(ioDeviceCount(), 0);
  EXPECT_EQ(openDescriptorCount(), descriptors);
  // Nothing is attached any more, so the second call reports false. The attachment that follows
  // shows that detaching left the library ready for use.
  EXPECT_FALSE(xPL_shutdown());
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  EXPECT_EQ(ioDeviceCount(), 1);
  EXPECT_EQ(boundPort(xPL_getFD()), xPL_getPort());
}

TEST_F(NetworkTest, InterfaceNameIsKeptOnlyWhileDetachedAndWithinTheLimit) {
  StderrCapture err;
  // The two names straddle the limit. IFNAMSIZ is 16 including the terminating null, which leaves
  // 15 characters for a name.
  xPL_setBroadcastInterface("abcdefghijklmnop");  // 16 characters: too long
  EXPECT_STREQ(xPL_getBroadcastInterface(), "");
  EXPECT_TRUE(err.contains("ERROR: Interface name abcdefghijklmnop is longer than 15 characters"));
  xPL_setBroadcastInterface("abcdefghijklmno");  // 15 characters
  EXPECT_STREQ(xPL_getBroadcastInterface(), "abcdefghijklmno");

  // The 15-character name only tested storage and belongs to no interface, so it must be replaced
  // before attaching.
  xPL_setBroadcastInterface("v0");
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  EXPECT_FALSE(err.contains("Checking if interface"));  // named, so no search
  // While attached the call has no effect, so the reported name keeps agreeing with the interface
  // in use.
  xPL_setBroadcastInterface("lo");
  EXPECT_STREQ(xPL_getBroadcastInterface(), "v0");
}

TEST_F(NetworkTest, UnknownInterfaceFailsTheAttachment) {
  xPL_setBroadcastInterface("nosuch0");
  StderrCapture err;
  const int descriptors = openDescriptorCount();
  EXPECT_FALSE(xPL_initialize(xcViaHub));
  EXPECT_TRUE(err.contains("ERROR: Unable to get IP addr for interface nosuch0\n"));
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(NetworkTest, BroadcastAddressIsTheInterfaceAddressOrTheInvertedMask) {
  // A second interface with an 8-bit mask, private to this test's namespace.
  ASSERT_EQ(std::system("ip link add t0 type veth peer name t1 && ip addr add 10.1.2.3/8 dev t0 "
                        "&& ip link set t0 up && ip link set t1 up"),
            0);
  const struct {
    const char* interface;
    const char* address;
    const char* broadcast;
  } cases[] = {{"t0", "10.1.2.3", "10.255.255.255"}, {"lo", "127.0.0.1", "127.255.255.255"}};
  for (const auto& c : cases) {
    xPL_setBroadcastInterface(c.interface);
    ASSERT_TRUE(xPL_initialize(xcViaHub)) << c.interface;
    EXPECT_STREQ(xPL_getListenerIPAddr(), c.address);
    EXPECT_STREQ(xPL_getBroadcastIPAddr(), c.broadcast);
    // The next round needs this, because an interface name is accepted only while detached.
    xPL_shutdown();
  }
}

TEST_F(NetworkTest, RawMessagesAreBroadcastToTheXplPortFromAnotherSocket) {
  // Hub mode leaves 3865 free for this listener, which must be bound before the send or the
  // datagram would be lost.
  UdpPeer listener(3865, true);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  StderrCapture err;
  // The explicit length keeps the embedded null. Sending 11 of the 12 bytes shows that the given
  // length decides: stopping at the null would send 5 bytes, and the whole buffer would include
  // the "!".
  const std::string data("hello\0world!", 12);
  EXPECT_TRUE(xPL_sendRawMessage(data.data(), 11));
  EXPECT_TRUE(err.contains("xPL_DEBUG: Broadcasted 11 bytes (of 11 attempted)\n"));
  auto datagram = listener.receive(2000);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->data, data.substr(0, 11));
  EXPECT_EQ(datagram->fromAddress, "198.18.0.1");
  EXPECT_NE(datagram->fromPort, xPL_getPort());  // never through the listening socket
}

TEST_F(NetworkTest, RawSendWhileDetachedFails) {
  StderrCapture err;
  EXPECT_FALSE(xPL_sendRawMessage("x", 1));
  EXPECT_TRUE(err.contains("xPL_DEBUG: Unable to broadcast message, "));
}

// In a namespace of its own with nothing but loopback, no interface
// qualifies. Runs in a child process; returns what it wrote to stderr.
std::string attachWithOnlyLoopback(int* childStatus) {
  int out[2];
  if (pipe(out) != 0) return "";
  // unshare changes the network namespace of the calling process, so it is done in a child and the
  // test process keeps v0.
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    dup2(out[1], 2);
    // A new network namespace holds only lo, and lo starts down. Each failing step has its own
    // exit code from 10 to 14, and _exit keeps the child from running gtest's exit handling.
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) _exit(11);
    // The current flags are read first and IFF_UP is added to them. With lo up, its rejection can
    // only come from its being loopback.
    request.ifr_flags |= IFF_UP;
    if (ioctl(sock, SIOCSIFFLAGS, &request) != 0) _exit(12);
    close(sock);
    const int descriptors = openDescriptorCount();
    if (xPL_initialize(xcViaHub)) _exit(13);
    if (openDescriptorCount() != descriptors) _exit(14);  // sending socket closed again
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read loop would never see end of file.
  close(out[1]);
  std::string text;
  char buffer[512];
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  waitpid(child, childStatus, 0);
  return text;
}

TEST_F(NetworkTest, OnlyLoopbackMeansNoUsableInterface) {
  // If the pipe cannot be made, the status stays -1, which WIFEXITED rejects.
  int status = -1;
  const std::string text = attachWithOnlyLoopback(&status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("ERROR: Could not find a working, non-loopback network interface\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("xPL_DEBUG: Checking if interface lo is valid"), std::string::npos) << text;
}

TEST(InstanceIdentifier, TimePartInBase36) {
  // The count is padded with zeros to eight digits. For 1000000 the digits are 21, 15, 21 and 28,
  // written lfls.
  const struct {
    unsigned long count;
    const char* expected;
  } cases[] = {{1000000, "C0A8010A0000lfls"},
               {0, "C0A8010A00000000"},
               {35, "C0A8010A0000000z"},
               {36, "C0A8010A00000010"},
               {4294967295UL, "C0A8010A01z141z3"}};
  for (const auto& c : cases) {
    // longToBase32 appends to the text already in the buffer, so the address part goes in first.
    char buffer[32] = "C0A8010A";
    longToBase32(c.count, buffer);
    EXPECT_STREQ(buffer, c.expected) << c.count;
  }
}

// This reverses the padded form: "10" gives 1 * 36 + 0 = 36. It is meaningful only for digits from
// this alphabet.
unsigned long fromBase36(const std::string& digits) {
  unsigned long value = 0;
  for (char digit : digits) {
    value = value * 36 + static_cast<unsigned long>(
                             std::string("0123456789abcdefghijklmnopqrstuvwxyz").find(digit));
  }
  return value;
}

TEST_F(NetworkTest, InstanceIdentifiersCarryTheAddressAndTheMillisecondCount) {
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  String first = xPL_getFairlyUniqueIdent();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The pause moves the millisecond count on, so the two identifiers must differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  String second = xPL_getFairlyUniqueIdent();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::string a(first), b(second);
  xPL_FreeStr(first);
  xPL_FreeStr(second);

  // The address is written as hex bytes: 198 is C6, 18 is 12, 0 is 00 and 1 is 01.
  const std::regex shape("C6120001[0-9a-z]{8}");  // 198.18.0.1
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
  // A 32-bit count needs at most seven base-36 digits, so the first of the eight is 0.
  EXPECT_EQ(a[8], '0');
  const unsigned long expected = static_cast<unsigned long>(now) & 0xFFFFFFFFUL;
  const unsigned long got = fromBase36(a.substr(8));
  // The masked unsigned difference stays right when the count wraps: 5 - 4294967290 gives 11. An
  // identifier ahead of the clock reading would give a huge value and fail.
  EXPECT_LE((expected - got) & 0xFFFFFFFFUL, 1000UL) << a;
}

}  // namespace
