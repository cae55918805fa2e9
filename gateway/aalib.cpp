// aalib: opens the byte stream to the thermostat bus.
//
// Either a local serial port, set to raw 9600 baud 8N1 without flow control,
// or a TCP connection to a serial server that relays the bus. Both are used
// in blocking mode; the event loop only reads when data is there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "gateway.h"

int aa_open(const char* file) {
  const int fd = open(file, O_RDWR | O_NOCTTY | O_CLOEXEC);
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
  return fd;
}

namespace {

// The server's address: dotted IPv4 text, or a host name to resolve.
bool serverAddress(const char* addr, in_addr* result) {
  if (inet_aton(addr, result) != 0) return true;
  const hostent* host = gethostbyname(addr);
  if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
    return false;
  }
  if (host->h_length > static_cast<int>(sizeof *result)) return false;
  memcpy(result, host->h_addr_list[0], static_cast<size_t>(host->h_length));
  return true;
}

}  // namespace

int aa_tcp_open(const char* addr, const char* nport) {
  sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  if (!serverAddress(addr, &server.sin_addr)) return -1;
  const unsigned short port = static_cast<unsigned short>(atoi(nport) & 0xFFFF);
  if (port == 0) return -1;
  server.sin_port = htons(port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
