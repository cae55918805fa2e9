// link_stub: the thermostat link openers of the fuzz build, in place of
// gateway/aalib.cpp.
//
// A fuzzed configuration may name any serial device or serial server. Here
// every opening succeeds at once with one end of a fresh socket pair; the
// fuzzer holds the other end, reads what the gateway writes and writes what
// the thermostats would say. So nothing is opened, resolved or connected,
// and nothing waits: every TCP attempt ends, connected, before it returns.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "gateway.h"
#include "gateway_fixture.h"

namespace {

int peer = -1;

int openPair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    perror("link stub: socketpair");
    abort();
  }
  if (peer >= 0) close(peer);
  peer = ends[1];
  fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
  return ends[0];  // blocking, as the real link
}

}  // namespace

int aa_open(const char*) {
  return openPair();
}

int aa_tcp_port(const char* nport) {
  return atoi(nport) & 0xFFFF;
}

void aa_tcp_start(const char*, const char*, aa_tcp_handler done) {
  done(openPair(), nullptr);
}

void aa_tcp_cancel(void) {}

Bool aa_tcp_pending(void) {
  return FALSE;
}

void aa_tcp_wait(int) {}

int fuzzgw::linkPeer() {
  return peer;
}

void fuzzgw::closeLinkPeer() {
  if (peer < 0) return;
  close(peer);
  peer = -1;
}
