// The listener registries (raw, message, service, configuration-changed)
// and the clearing of a service's filters and groups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "xPL-internal.h"
#include "xPL.h"

namespace {

// The listeners are plain functions without access to the fixture, so they log their tags here.
// The order of the entries is the order of the calls.
std::vector<std::string> called;

const char* tag(xPL_ObjectPtr userValue) {
  return static_cast<const char*>(userValue);
}
// The user value is a non-const pointer, so the const is cast away here and restored in tag(). The
// texts are literals and must not be written through it.
xPL_ObjectPtr as(const char* text) {
  return const_cast<char*>(text);
}

// Adding the length to the tag shows that the dispatcher passes it on: tag a1 with 3 bytes is
// logged as "a1:3".
void rawA(String, int length, xPL_ObjectPtr u) {
  called.push_back(std::string(tag(u)) + ":" + std::to_string(length));
}
void rawB(String, int, xPL_ObjectPtr u) {
  called.push_back(tag(u));
}
void messageA(xPL_MessagePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
}
// The body equals that of messageA, but it has to be a separate function because removal finds an
// entry by its function pointer.
void messageB(xPL_MessagePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
}

// The fixture owns one service record outside any registry. TearDown releases only the lists that
// hang on that record, while raw and message listeners are registered without a service.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { called.clear(); }
  void TearDown() override {
    // Releasing must also work on an empty list, since some tests add no service listener and one
    // has already released them itself.
    releaseServiceListeners(&service_);
    releaseServiceConfigChangedListeners(&service_);
  }
  xPL_MessagePtr message(xPL_MessageType type, const char* schemaClass, const char* schemaType) {
    // The caller owns the returned message and has to release it. Null schema parts are allowed
    // and give a message without a schema.
    xPL_MessagePtr msg = createReceivedMessage(type);
    xPL_setSchema(msg, schemaClass, schemaType);
    return msg;
  }
  // Zero initialization gives the record empty lists: null pointers and zero counts.
  _xPL_Service service_ = {};
};

TEST_F(ListenerTest, RawListenersNewestFirstDuplicatesAndFirstMatchRemoval) {
  char data[] = "abc";
  // The result tells whether a listener was called, so an empty registry gives false.
  EXPECT_FALSE(xPL_dispatchRawEvent(data, 3));
  xPL_addRawListener(rawA, as("a1"));
  xPL_addRawListener(rawB, as("b"));
  xPL_addRawListener(rawA, as("a2"));
  EXPECT_TRUE(xPL_dispatchRawEvent(data, 3));
  EXPECT_EQ(called, (std::vector<std::string>{"a2:3", "b", "a1:3"}));
  // Calls run from newest to oldest, but removal takes the oldest match. Of a1, b and a2 it drops
  // a1, and a2 is still called first.
  EXPECT_TRUE(xPL_removeRawListener(rawA));
  called.clear();
  xPL_dispatchRawEvent(data, 2);
  EXPECT_EQ(called, (std::vector<std::string>{"a2:2", "b"}));
  EXPECT_TRUE(xPL_removeRawListener(rawB));
  EXPECT_FALSE(xPL_removeRawListener(rawB));
}

TEST_F(ListenerTest, MessageListenersNewestFirstAndFirstMatchRemoval) {
  xPL_MessagePtr msg = message(xPL_MESSAGE_STATUS, "x", "y");
  EXPECT_FALSE(xPL_dispatchMessageEvent(msg));
  xPL_addMessageListener(messageA, as("a1"));
  xPL_addMessageListener(messageB, as("b"));
  xPL_addMessageListener(messageA, as("a2"));
  EXPECT_TRUE(xPL_dispatchMessageEvent(msg));
  EXPECT_EQ(called, (std::vector<std::string>{"a2", "b", "a1"}));
  // messageA was added twice and each call removes one entry, so the third call finds none.
  EXPECT_TRUE(xPL_removeMessageListener(messageA));
  EXPECT_TRUE(xPL_removeMessageListener(messageA));
  EXPECT_FALSE(xPL_removeMessageListener(messageA));
  called.clear();
  xPL_dispatchMessageEvent(msg);
  EXPECT_EQ(called, (std::vector<std::string>{"b"}));
  xPL_releaseMessage(msg);
}

void removesOlder(xPL_MessagePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
  // Dispatch runs from newest to oldest, so this removes an entry that the running dispatch has
  // not reached yet.
  xPL_removeMessageListener(messageA);
}
void removesItselfAndAdds(xPL_MessagePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
  // The running entry is removed and a new one goes to the end of the list, the two changes that
  // could make a dispatcher skip or repeat a listener.
  xPL_removeMessageListener(removesItselfAndAdds);
  xPL_addMessageListener(messageB, as("added"));
}

// The list starts as oldest, middle, self, remover and is walked from the end. The remover drops
// oldest, then self drops itself and appends added, then middle is called. That leaves middle,
// remover, added, which the second dispatch walks from the end again.
TEST_F(ListenerTest, ListenersMayChangeTheListTheyAreCalledFrom) {
  xPL_MessagePtr msg = message(xPL_MESSAGE_STATUS, "x", "y");
  xPL_addMessageListener(messageA, as("oldest"));
  xPL_addMessageListener(messageB, as("middle"));
  xPL_addMessageListener(removesItselfAndAdds, as("self"));
  xPL_addMessageListener(removesOlder, as("remover"));
  xPL_dispatchMessageEvent(msg);
  // The removed oldest one is not called, nobody twice, the added one later.
  EXPECT_EQ(called, (std::vector<std::string>{"remover", "self", "middle"}));
  called.clear();
  xPL_dispatchMessageEvent(msg);
  EXPECT_EQ(called, (std::vector<std::string>{"added", "remover", "middle"}));
  // messageB is registered twice by now, as middle and as added. The loop runs until removal
  // reports false, so neither entry reaches a later test.
  while (xPL_removeMessageListener(messageB)) {
  }
  xPL_removeMessageListener(removesOlder);
  xPL_releaseMessage(msg);
}

void serviceListener(xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
}
void otherServiceListener(xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
}

TEST_F(ListenerTest, ServiceListenersMatchTypeClassAndSchemaType) {
  xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_ANY, "config", nullptr,
                         as("config"));
  xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_COMMAND, "hvac", "basic",
                         as("hvac.basic"));
  xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_COMMAND, "hvac", "request",
                         as("hvac.request"));
  xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_COMMAND, "osd", "basic",
                         as("osd.basic"));
  xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_TRIGGER, "", "", as("any trig"));
  // Entries are stored in the order they were added, so index 4 is the fifth listener, although
  // dispatch walks the list backwards.
  EXPECT_EQ(service_.serviceListenerList[4].matchSchemaClass, nullptr);  // "" is stored as any

  // A listener is called when its message type is equal or xPL_MESSAGE_ANY and each schema part is
  // equal or unset. Letter case in the schema is ignored, so HVAC.Basic reaches hvac.basic. A
  // message without a schema reaches only listeners that name no schema part.
  const struct {
    xPL_MessageType type;
    const char* schemaClass;
    const char* schemaType;
    std::vector<std::string> expected;
  } cases[] = {
      {xPL_MESSAGE_COMMAND, "HVAC", "Basic", {"hvac.basic"}},
      {xPL_MESSAGE_STATUS, "hvac", "basic", {}},
      {xPL_MESSAGE_COMMAND, "hvac", "request", {"hvac.request"}},
      {xPL_MESSAGE_COMMAND, "osd", "basic", {"osd.basic"}},
      {xPL_MESSAGE_STATUS, "config", "list", {"config"}},
      {xPL_MESSAGE_TRIGGER, "config", "current", {"any trig", "config"}},
      {xPL_MESSAGE_TRIGGER, nullptr, nullptr, {"any trig"}},  // no schema
      {xPL_MESSAGE_COMMAND, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    xPL_MessagePtr msg = message(c.type, c.schemaClass, c.schemaType);
    called.clear();
    // The dispatch result has to be true exactly when the expected list is not empty.
    EXPECT_EQ(xPL_dispatchServiceEvent(&service_, msg), c.expected.empty() ? FALSE : TRUE);
    EXPECT_EQ(called, c.expected) << (c.schemaClass ? c.schemaClass : "(none)");
    xPL_releaseMessage(msg);
  }
}

TEST_F(ListenerTest, ServiceListenerRemovalTakesTheFirstAndKeepsOrder) {
  xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_ANY, "a", nullptr, as("first"));
  xPL_addServiceListener(&service_, otherServiceListener, xPL_MESSAGE_ANY, nullptr, nullptr,
                         as("other"));
  xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_ANY, nullptr, "b", as("second"));
  EXPECT_TRUE(xPL_removeServiceListener(&service_, serviceListener));
  ASSERT_EQ(service_.listenerCount, 2);
  EXPECT_STREQ(tag(service_.serviceListenerList[0].userValue), "other");
  EXPECT_STREQ(service_.serviceListenerList[1].matchSchemaType, "b");
  xPL_MessagePtr msg = message(xPL_MESSAGE_STATUS, "a", "b");
  xPL_dispatchServiceEvent(&service_, msg);
  EXPECT_EQ(called, (std::vector<std::string>{"second", "other"}));
  xPL_releaseMessage(msg);
  EXPECT_TRUE(xPL_removeServiceListener(&service_, serviceListener));
  EXPECT_FALSE(xPL_removeServiceListener(&service_, serviceListener));
  // A null service is answered with false.
  EXPECT_FALSE(xPL_removeServiceListener(nullptr, serviceListener));
}

TEST_F(ListenerTest, ServiceListenerListGrowsBySixteen) {
  // The first 16 entries fill the first block and the 17th makes the list grow by another 16, to
  // 32 slots.
  for (int i = 0; i < 17; i++) {
    xPL_addServiceListener(&service_, serviceListener, xPL_MESSAGE_ANY, "c", "t", as("x"));
  }
  EXPECT_EQ(service_.listenerCount, 17);
  EXPECT_EQ(service_.listenerAllocCount, 32);
  releaseServiceListeners(&service_);
  EXPECT_EQ(service_.listenerCount, 0);
  EXPECT_EQ(service_.serviceListenerList, nullptr);
}

void changed(xPL_ServicePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
}
void changedOther(xPL_ServicePtr, xPL_ObjectPtr u) {
  called.push_back(tag(u));
}

TEST_F(ListenerTest, ConfigChangedListeners) {
  EXPECT_FALSE(xPL_dispatchServiceConfigChangedEvent(&service_));
  xPL_addServiceConfigChangedListener(&service_, changed, as("one"));
  xPL_addServiceConfigChangedListener(&service_, changedOther, as("two"));
  xPL_addServiceConfigChangedListener(&service_, changed, as("three"));
  EXPECT_TRUE(xPL_dispatchServiceConfigChangedEvent(&service_));
  EXPECT_EQ(called, (std::vector<std::string>{"three", "two", "one"}));
  // The oldest entry for this function goes, so "one" is dropped and "three" stays.
  EXPECT_TRUE(xPL_removeServiceConfigChangedListener(&service_, changed));
  called.clear();
  xPL_dispatchServiceConfigChangedEvent(&service_);
  EXPECT_EQ(called, (std::vector<std::string>{"three", "two"}));
  // Three additions take one block of 16 slots, and the removal does not shrink it.
  EXPECT_EQ(service_.configChangedAllocCount, 16);
  EXPECT_FALSE(xPL_removeServiceConfigChangedListener(nullptr, changed));
}

TEST_F(ListenerTest, ClearingFiltersAndGroupsKeepsTheSlots) {
  // The lists are built by hand with more slots than entries, 4 against 2 and 1, so a changed slot
  // count would be noticed.
  service_.filterAllocCount = 4;
  service_.messageFilterList =
      static_cast<xPL_ServiceFilterPtr>(std::calloc(4, sizeof(xPL_ServiceFilter)));
  // The strings come from xPL_StrDup because clearing hands them back to the library. Between them
  // the two filters set each of the five text fields once, so every field's clearing is tested.
  service_.messageFilterList[0] = {xPL_MESSAGE_COMMAND, xPL_StrDup("acme"), nullptr, nullptr,
                                   xPL_StrDup("hvac"),  xPL_StrDup("basic")};
  service_.messageFilterList[1] = {xPL_MESSAGE_TRIGGER, nullptr, xPL_StrDup("lamp"),
                                   xPL_StrDup("hall"),  nullptr, nullptr};
  service_.filterCount = 2;
  service_.groupAllocCount = 4;
  service_.groupList = static_cast<String*>(std::calloc(4, sizeof(String)));
  service_.groupList[0] = xPL_StrDup("XPL-GROUP.upstairs");
  service_.groupCount = 1;

  EXPECT_TRUE(xPL_isServiceFiltered(&service_));
  EXPECT_TRUE(xPL_doesServiceHaveGroups(&service_));
  xPL_clearServiceFilters(&service_);
  xPL_clearServiceGroups(&service_);
  EXPECT_FALSE(xPL_isServiceFiltered(&service_));
  EXPECT_FALSE(xPL_doesServiceHaveGroups(&service_));
  EXPECT_EQ(service_.filterAllocCount, 4);
  EXPECT_EQ(service_.groupAllocCount, 4);
  // Cleared slots must hold no old pointers, or a later use of the slot could release a string a
  // second time.
  for (int i = 0; i < 2; i++) {
    const xPL_ServiceFilter& f = service_.messageFilterList[i];
    EXPECT_EQ(f.matchOnMessageType, xPL_MESSAGE_ANY);
    EXPECT_EQ(f.matchOnVendor, nullptr);
    EXPECT_EQ(f.matchOnDeviceID, nullptr);
    EXPECT_EQ(f.matchOnInstanceID, nullptr);
    EXPECT_EQ(f.matchOnSchemaClass, nullptr);
    EXPECT_EQ(f.matchOnSchemaType, nullptr);
  }
  EXPECT_EQ(service_.groupList[0], nullptr);
  // The arrays came from calloc in this test and TearDown handles only the listener lists, so they
  // are freed here.
  std::free(service_.messageFilterList);
  std::free(service_.groupList);
}

}  // namespace
