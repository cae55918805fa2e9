// ForeignHost: a second host on the test network. A child process takes a
// network namespace of its own, the test namespace moves the veth end v1
// into it (v0 stays here with 198.18.0.1), and the child gives v1 the
// address 198.18.0.2/24. The test then has it send datagrams from there,
// as any other machine on the network could. When the object goes, v1 comes
// back to the test namespace (up, without address), as scripts/netns-run
// left it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

inline constexpr const char* kForeignAddress = "198.18.0.2";

class ForeignHost {
 public:
  ForeignHost() {
    int control[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) return;
    const pid_t testPid = getpid();
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(control[0]);
      _exit(hostMain(control[1], testPid));
    }
    close(control[1]);
    fd_ = control[0];
    if (pid_ < 0 || !expect('u')) return;
    moved_ = run("ip link set v1 netns " + std::to_string(pid_));
    if (!say(moved_ ? 'm' : 'n')) return;
    ok_ = moved_ && expect('k');
  }

  ~ForeignHost() {
    if (fd_ >= 0) close(fd_);  // the child hands v1 back and ends
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (moved_) run("ip link set v1 up");
  }
  ForeignHost(const ForeignHost&) = delete;
  ForeignHost& operator=(const ForeignHost&) = delete;

  // The host is on the network with its address.
  bool ok() const { return ok_; }

  // Sends one datagram from 198.18.0.2 to address:port; true once it went.
  bool sendTo(const char* address, uint16_t port, const std::string& data) {
    if (!ok_) return false;
    Command command = {};
    command.port = port;
    snprintf(command.address, sizeof command.address, "%s", address);
    std::string packet(reinterpret_cast<const char*>(&command), sizeof command);
    packet += data;
    return send(fd_, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size()) &&
           expect('k');
  }

 private:
  struct Command {
    uint16_t port;
    char address[INET_ADDRSTRLEN];
  };

  static bool run(const std::string& command) {
    return system((command + " 2>/dev/null").c_str()) == 0;
  }
  bool say(char c) { return write(fd_, &c, 1) == 1; }
  bool expect(char wanted) {
    char c = 0;
    return read(fd_, &c, 1) == 1 && c == wanted;
  }

  // The child: its own namespace, v1 with the foreign address, then one
  // send per command until the test closes the control socket.
  static int hostMain(int control, pid_t testPid) {
    if (unshare(CLONE_NEWNET) != 0) return 1;
    char c = 'u';
    if (write(control, &c, 1) != 1 || read(control, &c, 1) != 1 || c != 'm') return 1;
    const std::string setup = std::string("ip link set lo up && ip addr add ") + kForeignAddress +
                              "/24 broadcast + dev v1 && ip link set v1 up";
    c = run(setup) ? 'k' : 'f';
    if (write(control, &c, 1) == 1 && c == 'k') serve(control);
    // v1 goes back whatever happened: without it the pair, v0 included,
    // would end with this namespace.
    run("ip link set v1 netns " + std::to_string(testPid));
    return 0;
  }

  static void serve(int control) {
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    static char packet[65536];
    for (ssize_t n;
         (n = recv(control, packet, sizeof packet, 0)) >= static_cast<ssize_t>(sizeof(Command));) {
      Command command;
      memcpy(&command, packet, sizeof command);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(command.port);
      inet_pton(AF_INET, command.address, &to.sin_addr);
      const size_t length = static_cast<size_t>(n) - sizeof command;
      const bool sent =
          sendto(sender, packet + sizeof command, length, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(length);
      const char c = sent ? 'k' : 'f';
      if (write(control, &c, 1) != 1) break;
    }
    close(sender);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool moved_ = false;
  bool ok_ = false;
};
