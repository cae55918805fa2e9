// A long-running receiver in steady state: once the pools and the string
// store have warmed up, thousands more datagrams of the same few kinds,
// read from the real listening socket, parsed, dispatched to a message
// listener and a service listener (which sends an answer) and released,
// take no more heap, and the store's string classes neither grow nor hoard
// blocks.
#include <malloc.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xPL-internal.h"
#include "xPL.h"
#include "xpl_net.h"
#include "xpl_wire.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its interface header comes with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Bytes the program holds on the heap right now, by the allocator's own
// count (the sanitizer's when it owns the heap).
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

struct StoreShape {
  long blocks = 0;  // blocks held by all string classes
  long slots = 0;   // slots of their arrays
  bool operator==(const StoreShape&) const = default;
};

StoreShape storeShape() {
  StoreShape shape;
  for (int length = 0; length < 256; length++) {
    int blocks = 0, slots = 0;
    stringClassSize(length, &blocks, &slots);
    if (blocks < 0) continue;
    shape.blocks += blocks;
    shape.slots += slots;
  }
  return shape;
}

int messagesHeard = 0;
int hvacHeard = 0;

void countMessages(xPL_MessagePtr, xPL_ObjectPtr) {
  messagesHeard++;
}

// The service answers each hvac message, as the gateway does.
void answerHvac(xPL_ServicePtr theService, xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  hvacHeard++;
  xPL_MessagePtr reply = xPL_createBroadcastMessage(theService, xPL_MESSAGE_STATUS);
  xPL_setSchema(reply, "hvac", "zone");
  xPL_addMessageNamedValue(reply, "zone", xPL_getMessageNamedValue(theMessage, "zone"));
  xPL_addMessageNamedValue(reply, "hvac-mode", "cool");
  xPL_sendServiceMessage(theService, reply);
  xPL_releaseMessage(reply);
}

// The few kinds of message a busy house sends over and over.
std::vector<std::string> traffic() {
  return {
      wireText("xpl-trig", "vellomo-calidrom.C0A8010A0000lfls", "*", "hvac.zone",
               {{"zone", "3"},
                {"hvac-mode", "heat"},
                {"fan-mode", "auto"},
                {"timer-mode", ""},
                {"hvac-state", "heat"},
                {"fan-state", "on"},
                {"temperature", "71"},
                {"humidity", "38"}}),
      heartbeatText("hbeat.app", "acme-lamp.hall", 50123),
      wireText("xpl-cmnd", "acme-panel.hall", "acme-steady.one", "hvac.basic",
               {{"command", "set-mode"}, {"zone", "3"}, {"mode", "cool"}}),
      wireText("xpl-cmnd", "acme-config.manager", "xpl-group.upstairs", "config.current",
               {{"command", "request"}}),
      "xpl-trig\n{\nhop=2\nsource=acme-sensor.den\ntarget=*\n}\nsensor.basic\n{\n"
      "device=den\ndata!0A1B2C\n}\n",
  };
}

class SteadyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inTestNamespace()) << "must run inside the test network namespace";
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    xPL_addMessageListener(countMessages, nullptr);
    service_ = xPL_createService("acme", "steady", "one");
    xPL_addServiceListener(service_, answerHvac, xPL_MESSAGE_ANY, "hvac", nullptr, nullptr);
    port_ = static_cast<uint16_t>(xPL_getPort());
  }
  void TearDown() override {
    xPL_removeMessageListener(countMessages);
    xPL_releaseService(service_);
    xPL_shutdown();
  }

  // Sends every kind once and handles them as the event loop would.
  bool round() {
    const int expected = messagesHeard + static_cast<int>(kinds_.size());
    for (const std::string& text : kinds_) {
      if (!peer_.sendTo(port_, text)) return false;
    }
    while (messagesHeard < expected) {
      pollfd ready = {xPL_getFD(), POLLIN, 0};
      if (poll(&ready, 1, 2000) != 1) return false;
      xPL_receiveMessage(xPL_getFD(), POLLIN, -1);
    }
    return messagesHeard == expected;
  }

  const std::vector<std::string> kinds_ = traffic();
  xPL_ServicePtr service_ = nullptr;
  UdpPeer peer_;
  uint16_t port_ = 0;
};

TEST_F(SteadyStateTest, ThousandsOfMessagesTakeNoMoreMemory) {
  constexpr int kWarmUp = 100;
  constexpr int kRounds = 1000;  // five messages each
  for (int i = 0; i < kWarmUp; i++) ASSERT_TRUE(round());
  const size_t heapBefore = heapInUse();
  const StoreShape storeBefore = storeShape();
  const int hvacBefore = hvacHeard;
  bool delivered = true;
  for (int i = 0; i < kRounds && delivered; i++) delivered = round();
  const size_t heapAfter = heapInUse();
  const StoreShape storeAfter = storeShape();

  ASSERT_TRUE(delivered);
  // The zone report and the command reach the service's listener (and are
  // answered); the others only the message listener.
  EXPECT_EQ(hvacHeard - hvacBefore, 2 * kRounds);
  EXPECT_EQ(heapAfter, heapBefore) << "the heap grew by " << heapAfter - heapBefore
                                   << " bytes over " << 5 * kRounds << " messages";
  EXPECT_EQ(storeAfter.slots, storeBefore.slots);
  EXPECT_EQ(storeAfter.blocks, storeBefore.blocks);
}

}  // namespace
