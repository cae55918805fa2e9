// clock: the gateway's wall clock in whole seconds.
//
// One place for "now", so tests can move the gateway forward by minutes
// (silent thermostats, run times) without waiting for them.
#include <ctime>

#include "gateway.h"

namespace {
long clockOffset = 0;
}

long gw_now(void) {
  return static_cast<long>(time(nullptr)) + clockOffset;
}

long long gw_now_ms(void) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<long long>(now.tv_sec) + clockOffset) * 1000 + now.tv_nsec / 1000000;
}

void gw_advance_clock(int theSeconds) {
  if (theSeconds > 0) clockOffset += theSeconds;
}
