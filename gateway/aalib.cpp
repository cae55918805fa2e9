// aalib: opens the byte stream to the thermostat bus.
//
// Either a local serial port, set to raw 9600 baud 8N1 without flow control,
// or a TCP connection to a serial server that relays the bus. Once open,
// both are used in blocking mode; the event loop only reads when data is
// there. Opening never holds the loop: the serial device is opened without
// waiting for a carrier, and a TCP attempt (name lookup through c-ares on
// the loop's own descriptors, then a connect that does not block) runs in
// the event loop and reports its end through a callback, with a time-out.
#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway.h"

int aa_open(const char* file) {
  // Without O_NONBLOCK a serial port may wait for its carrier in open.
  const int fd = open(file, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fd;
  termios settings;
  memset(&settings, 0, sizeof settings);
  (void)tcgetattr(fd, &settings);
  settings.c_iflag = IGNBRK | IGNPAR;
  settings.c_oflag = 0;
  settings.c_cflag = CS8 | CREAD | CLOCAL;
  settings.c_lflag = ISIG;
  memset(settings.c_cc, 0, sizeof settings.c_cc);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetspeed(&settings, B9600);
  (void)tcsetattr(fd, TCSANOW, &settings);
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int aa_tcp_port(const char* nport) {
  return atoi(nport) & 0xFFFF;
}

namespace {

constexpr int kConnectTimeoutSeconds = 10;
constexpr int kLookupTimeoutMs = 2000;

// The one TCP attempt in progress.
struct Attempt {
  bool pending = false;
  unsigned generation = 0;  // tells a late resolver answer from a current one
  aa_tcp_handler done = nullptr;
  char addr[256] = "";
  char port[32] = "";
  sockaddr_in server = {};
  int fd = -1;  // the socket while its connect is in progress
  std::chrono::steady_clock::time_point deadline;
};

Attempt attempt;
ares_channel resolver = nullptr;
int resolverDepth = 0;  // inside a call into c-ares: its channel must stay
bool resolverDone = false;

long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void dropResolver() {
  if (resolver == nullptr || resolverDepth > 0) {
    resolverDone = resolver != nullptr;
    return;
  }
  ares_channel old = resolver;
  resolver = nullptr;
  resolverDone = false;
  ares_destroy(old);  // its late answers find no pending attempt
}

void tcpTickHandler(int, xPL_ObjectPtr);

// Ends the attempt: the callback gets the connected socket or the reason.
void finish(int fd, const char* failure) {
  if (attempt.fd >= 0) {
    xPL_removeIODevice(attempt.fd);
    close(attempt.fd);
    attempt.fd = -1;
  }
  attempt.pending = false;
  xPL_removeTimeoutHandler(tcpTickHandler);
  dropResolver();
  if (attempt.done != nullptr) attempt.done(fd, failure);
}

void failWith(const char* what, const char* why) {
  char text[512];
  snprintf(text, sizeof text, "%s port %s: %s%s", attempt.addr, attempt.port, what, why);
  finish(-1, text);
}

// The socket is connected: blocking from now on, as the link is used.
void connected(int fd) {
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (attempt.fd == fd) xPL_removeIODevice(fd);
  attempt.fd = -1;  // handed over, not closed by finish
  finish(fd, nullptr);
}

void connectHandler(int fd, int, int) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error == EINPROGRESS || error == EALREADY) return;
  if (error != 0) {
    failWith("", strerror(error));
    return;
  }
  connected(fd);
}

void startConnect() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failWith("", strerror(errno));
    return;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&attempt.server), sizeof attempt.server) == 0) {
    connected(fd);
    return;
  }
  if (errno != EINPROGRESS) {
    const int error = errno;
    close(fd);
    failWith("", strerror(error));
    return;
  }
  attempt.fd = fd;
  xPL_addIODevice(connectHandler, 0, fd, FALSE, TRUE, TRUE);
}

// ---- Name lookup -------------------------------------------------------------

void lookupAnswer(void* arg, int status, int, ares_addrinfo* result) {
  const unsigned generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  const bool current = attempt.pending && generation == attempt.generation && attempt.fd < 0;
  const ares_addrinfo_node* node = result != nullptr ? result->nodes : nullptr;
  const bool found = status == ARES_SUCCESS && node != nullptr && node->ai_family == AF_INET;
  if (current && found) {
    attempt.server.sin_addr = reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr;
  }
  if (result != nullptr) ares_freeaddrinfo(result);
  if (!current) return;
  if (status != ARES_SUCCESS) {
    failWith("name lookup failed: ", ares_strerror(status));
  } else if (!found) {
    failWith("name lookup failed: ", "no IPv4 address");
  } else {
    startConnect();
  }
}

void resolverIoHandler(int fd, int revents, int) {
  if (resolver == nullptr) return;
  const bool in = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  const bool out = (revents & POLLOUT) != 0;
  resolverDepth++;
  ares_process_fd(resolver, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
  resolverDepth--;
  if (resolverDone) dropResolver();
}

// c-ares opens, watches and closes its sockets through this.
void resolverSocketState(void*, ares_socket_t fd, int readable, int writable) {
  xPL_removeIODevice(fd);
  if (readable || writable) {
    xPL_addIODevice(resolverIoHandler, 0, fd, readable ? TRUE : FALSE, writable ? TRUE : FALSE,
                    TRUE);
  }
}

bool openResolver() {
  ares_options options = {};
  options.sock_state_cb = resolverSocketState;
  options.timeout = kLookupTimeoutMs;
  options.tries = 2;
  const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  return ares_init_options(&resolver, &options, mask) == ARES_SUCCESS;
}

void startLookup() {
  static bool libraryReady = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  if (!libraryReady || (resolver == nullptr && !openResolver())) {
    resolver = nullptr;
    failWith("name lookup failed: ", "resolver not available");
    return;
  }
  ares_addrinfo_hints hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  resolverDepth++;
  ares_getaddrinfo(resolver, attempt.addr, nullptr, &hints, lookupAnswer,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(attempt.generation)));
  resolverDepth--;
  if (resolverDone) dropResolver();
}

// Once a second while an attempt runs: the resolver's own time-outs, and
// the attempt's.
void tcpTickHandler(int, xPL_ObjectPtr) {
  if (resolver != nullptr) {
    resolverDepth++;
    ares_process_fd(resolver, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    resolverDepth--;
    if (resolverDone) dropResolver();
  }
  if (attempt.pending && std::chrono::steady_clock::now() >= attempt.deadline) {
    char why[64];
    snprintf(why, sizeof why, "no connection within %d s", kConnectTimeoutSeconds);
    failWith("", why);
  }
}

void copyText(char* target, size_t size, const char* text) {
  snprintf(target, size, "%s", text);
}

}  // namespace

void aa_tcp_start(const char* addr, const char* nport, aa_tcp_handler done) {
  aa_tcp_cancel();
  attempt.pending = true;
  attempt.generation++;
  attempt.done = done;
  copyText(attempt.addr, sizeof attempt.addr, addr);
  copyText(attempt.port, sizeof attempt.port, nport);
  attempt.server = {};
  attempt.server.sin_family = AF_INET;
  attempt.server.sin_port = htons(static_cast<unsigned short>(aa_tcp_port(nport)));
  attempt.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
  xPL_addTimeoutHandler(tcpTickHandler, 1, nullptr);
  if (aa_tcp_port(nport) == 0) {
    failWith("", "no TCP port");
  } else if (inet_aton(addr, &attempt.server.sin_addr) != 0) {
    startConnect();
  } else {
    startLookup();
  }
}

void aa_tcp_cancel(void) {
  if (!attempt.pending) return;
  attempt.done = nullptr;
  finish(-1, nullptr);
}

Bool aa_tcp_pending(void) {
  return attempt.pending ? TRUE : FALSE;
}

void aa_tcp_wait(int waitMs) {
  const long end = steadyMs() + waitMs;
  while (attempt.pending) {
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    int count = 0;
    if (attempt.fd >= 0) fds[count++] = {attempt.fd, POLLOUT, 0};
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = resolver != nullptr ? ares_getsock(resolver, socks, ARES_GETSOCK_MAXNUM) : 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (events != 0) fds[count++] = {socks[i], events, 0};
    }
    (void)poll(fds, static_cast<nfds_t>(count), 100);
    for (int i = 0; i < count && attempt.pending; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == attempt.fd) {
        connectHandler(fds[i].fd, fds[i].revents, 0);
      } else {
        resolverIoHandler(fds[i].fd, fds[i].revents, 0);
      }
    }
    if (attempt.pending) tcpTickHandler(0, nullptr);
    if (steadyMs() >= end) break;
  }
}
