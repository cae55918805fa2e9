// The message object: constructors and ownership, setters and their case
// rule, targets, the body operations and the release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cfg_service.h"
#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

// A service record not registered anywhere: messages built for it borrow
// its strings.
class MessageTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each gets its own record. Messages must be
  // released before the test ends, while the strings they borrow still exist.
  BareService service_{"vellomo", "calidrom", "instance1"};
};

TEST_F(MessageTest, BroadcastMessageBorrowsTheServiceIdentity) {
  xPL_MessagePtr msg = xPL_createBroadcastMessage(service_.get(), xPL_MESSAGE_TRIGGER);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(xPL_getMessageType(msg), xPL_MESSAGE_TRIGGER);
  // A message built for sending starts with hop count 1, while one made by createReceivedMessage
  // starts with 0.
  EXPECT_EQ(xPL_getHopCount(msg), 1);
  EXPECT_FALSE(xPL_isReceivedMessage(msg));
  EXPECT_TRUE(xPL_isBroadcastMessage(msg));
  EXPECT_FALSE(xPL_isGroupMessage(msg));
  // EXPECT_EQ on two Strings compares pointers, so equality means that the message borrows the
  // service's string and holds no copy.
  EXPECT_EQ(xPL_getSourceVendor(msg), service_->serviceVendor);
  EXPECT_EQ(xPL_getSourceDeviceID(msg), service_->serviceDeviceID);
  EXPECT_EQ(xPL_getSourceInstanceID(msg), service_->serviceInstanceID);

  // The source of a message built for sending cannot be changed.
  xPL_setSourceVendor(msg, "other");
  xPL_setSource(msg, "a", "b", "c");
  EXPECT_EQ(xPL_getSourceVendor(msg), service_->serviceVendor);
  EXPECT_STREQ(xPL_getSourceDeviceID(msg), "calidrom");

  xPL_releaseMessage(msg);
  // The service's strings were not handed back to the store.
  EXPECT_STREQ(service_->serviceVendor, "vellomo");
  // The store hands released strings out again by length. "vellomo" has 7 characters, so had the
  // release given it back, this request could return the same pointer.
  String sameLength = xPL_StrAlloc(7);
  EXPECT_NE(sameLength, service_->serviceVendor);
  xPL_FreeStr(sameLength);
}

TEST_F(MessageTest, TargetedAndGroupConstructorsCopyTheirTexts) {
  // Local arrays give each text a known address, so a different pointer from the getter proves
  // that a copy was made.
  char vendor[] = "acme", device[] = "lamp", instance[] = "hall";
  xPL_MessagePtr msg =
      xPL_createTargetedMessage(service_.get(), xPL_MESSAGE_COMMAND, vendor, device, instance);
  EXPECT_STREQ(xPL_getTargetVendor(msg), "acme");
  EXPECT_NE(xPL_getTargetVendor(msg), vendor);
  EXPECT_STREQ(xPL_getTargetDeviceID(msg), "lamp");
  EXPECT_STREQ(xPL_getTargetInstanceID(msg), "hall");
  EXPECT_FALSE(xPL_isBroadcastMessage(msg));
  EXPECT_FALSE(xPL_isGroupMessage(msg));
  xPL_releaseMessage(msg);

  msg = xPL_createGroupTargetedMessage(service_.get(), xPL_MESSAGE_COMMAND, "kitchen");
  EXPECT_TRUE(xPL_isGroupMessage(msg));
  EXPECT_STREQ(xPL_getTargetGroup(msg), "kitchen");
  // A group message carries only the group name, and its vendor part stays null.
  EXPECT_EQ(xPL_getTargetVendor(msg), nullptr);
  xPL_releaseMessage(msg);
}

// Every string setter: a change of letter case alone is not applied, another
// text replaces the copy, NULL clears the field.
TEST_F(MessageTest, StringSettersIgnoreCaseOnlyChangesAndClearOnNull) {
  using Setter = void (*)(xPL_MessagePtr, const char*);
  using Getter = String (*)(xPL_MessagePtr);
  // Each row pairs a setter with its getter, so one loop applies the same checks to all eight text
  // fields.
  const struct {
    const char* name;
    Setter set;
    Getter get;
  } fields[] = {
      {"schema class", xPL_setSchemaClass, xPL_getSchemaClass},
      {"schema type", xPL_setSchemaType, xPL_getSchemaType},
      {"target vendor", xPL_setTargetVendor, xPL_getTargetVendor},
      {"target device", xPL_setTargetDeviceID, xPL_getTargetDeviceID},
      {"target instance", xPL_setTargetInstanceID, xPL_getTargetInstanceID},
      {"source vendor", xPL_setSourceVendor, xPL_getSourceVendor},
      {"source device", xPL_setSourceDeviceID, xPL_getSourceDeviceID},
      {"source instance", xPL_setSourceInstanceID, xPL_getSourceInstanceID},
  };
  for (const auto& field : fields) {
    // The message has to be a received one, because source setters have no effect on a message
    // built for sending.
    xPL_MessagePtr msg = createReceivedMessage(xPL_MESSAGE_STATUS);
    char text[] = "hvac";
    field.set(msg, text);
    const String stored = field.get(msg);
    ASSERT_STREQ(stored, "hvac") << field.name;
    EXPECT_NE(stored, text) << field.name;
    field.set(msg, "HVAC");
    // The same pointer with the old lower-case text shows that "HVAC" was taken as equal to "hvac"
    // and nothing was stored.
    EXPECT_EQ(field.get(msg), stored) << field.name;
    EXPECT_STREQ(field.get(msg), "hvac") << field.name;
    field.set(msg, "osd");
    EXPECT_STREQ(field.get(msg), "osd") << field.name;
    field.set(msg, nullptr);
    EXPECT_EQ(field.get(msg), nullptr) << field.name;
    xPL_releaseMessage(msg);
  }
}

TEST_F(MessageTest, GroupAndTargetPartsExcludeEachOther) {
  xPL_MessagePtr msg =
      xPL_createTargetedMessage(service_.get(), xPL_MESSAGE_COMMAND, "a", "b", "c");
  // The broadcast flag is set first to show that switching between group and target parts does not
  // touch it.
  xPL_setBroadcastMessage(msg, TRUE);
  xPL_setTargetGroup(msg, "upstairs");
  EXPECT_TRUE(xPL_isGroupMessage(msg));
  EXPECT_STREQ(xPL_getTargetGroup(msg), "upstairs");
  EXPECT_EQ(xPL_getTargetVendor(msg), nullptr);
  EXPECT_EQ(xPL_getTargetDeviceID(msg), nullptr);
  EXPECT_EQ(xPL_getTargetInstanceID(msg), nullptr);
  EXPECT_TRUE(xPL_isBroadcastMessage(msg));  // left alone

  const String group = xPL_getTargetGroup(msg);
  xPL_setTargetGroup(msg, "UPSTAIRS");
  EXPECT_EQ(xPL_getTargetGroup(msg), group);

  // Setting a single target part ends group addressing. The device and instance stay null because
  // setting the group had already cleared "b" and "c", and they do not come back.
  xPL_setTargetVendor(msg, "v");
  EXPECT_FALSE(xPL_isGroupMessage(msg));
  EXPECT_EQ(xPL_getTargetGroup(msg), nullptr);
  EXPECT_STREQ(xPL_getTargetVendor(msg), "v");
  EXPECT_EQ(xPL_getTargetDeviceID(msg), nullptr);
  EXPECT_EQ(xPL_getTargetInstanceID(msg), nullptr);

  xPL_setTargetGroup(msg, "downstairs");
  // A null group ends group addressing without bringing back the vendor "v" that the group
  // replaced.
  xPL_setTargetGroup(msg, nullptr);
  EXPECT_FALSE(xPL_isGroupMessage(msg));
  EXPECT_EQ(xPL_getTargetGroup(msg), nullptr);
  EXPECT_EQ(xPL_getTargetVendor(msg), nullptr);
  xPL_setBroadcastMessage(msg, FALSE);
  EXPECT_FALSE(xPL_isBroadcastMessage(msg));
  xPL_releaseMessage(msg);
}

TEST_F(MessageTest, BodyOperations) {
  xPL_MessagePtr msg = xPL_createBroadcastMessage(service_.get(), xPL_MESSAGE_STATUS);
  EXPECT_FALSE(xPL_doesMessageNamedValueExist(msg, "zone"));
  EXPECT_EQ(xPL_getMessageNamedValue(msg, "zone"), nullptr);

  xPL_addMessageNamedValue(msg, "zone", "1");
  // Adding appends even when the name exists, so the body holds two zones. Lookup ignores letter
  // case and returns the first match, "1".
  xPL_addMessageNamedValue(msg, "zone", "2");
  xPL_NameValueListPtr body = xPL_getMessageBody(msg);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(xPL_getNamedValueCount(body), 2);
  EXPECT_STREQ(xPL_getMessageNamedValue(msg, "Zone"), "1");
  EXPECT_TRUE(xPL_doesMessageNamedValueExist(msg, "ZONE"));

  xPL_clearMessageNamedValues(msg);
  // Clearing empties the list but keeps the list object, so the body pointer taken earlier stays
  // usable for the rest of the test.
  EXPECT_EQ(xPL_getMessageBody(msg), body);
  EXPECT_EQ(xPL_getNamedValueCount(body), 0);

  xPL_setMessageNamedValue(msg, "mode", "heat");
  // Setting replaces the value of an existing name, compared without regard to case, so the count
  // stays at 1.
  xPL_setMessageNamedValue(msg, "MODE", "cool");
  EXPECT_EQ(xPL_getNamedValueCount(body), 1);
  EXPECT_STREQ(xPL_getMessageNamedValue(msg, "mode"), "cool");

  // The arguments are name and value pairs ended by a null name. The first null is the value of
  // "b" and does not end the list; the second one does. "mode" keeps its place at index 0 with the
  // new value, and "a" and "b" are appended, which gives three entries.
  xPL_setMessageNamedValues(msg, "a", "1", "mode", "off", "b", nullptr, nullptr);
  EXPECT_EQ(xPL_getNamedValueCount(body), 3);
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 0)->itemValue, "off");
  EXPECT_STREQ(xPL_getNamedValuePairAt(body, 1)->itemName, "a");
  // A name stored with a null value exists although its value reads as null. The value getter
  // alone therefore cannot tell such a name from a missing one.
  EXPECT_TRUE(xPL_doesMessageNamedValueExist(msg, "b"));
  EXPECT_EQ(xPL_getMessageNamedValue(msg, "b"), nullptr);
  xPL_releaseMessage(msg);
}

TEST_F(MessageTest, SetValueWithoutBodyAddsOne) {
  xPL_MessagePtr msg = xPL_createBroadcastMessage(service_.get(), xPL_MESSAGE_STATUS);
  // This needs a record that was never used with a body, because a record handed back by the pool
  // keeps its emptied list.
  ASSERT_EQ(xPL_getMessageBody(msg), nullptr);  // a new record has no body yet
  xPL_setMessageNamedValue(msg, "x", "1");
  EXPECT_STREQ(xPL_getMessageNamedValue(msg, "x"), "1");
  xPL_releaseMessage(msg);
}

TEST_F(MessageTest, ReceivedMessageOwnsCopiesAndReleasesThem) {
  xPL_MessagePtr msg = createReceivedMessage(xPL_MESSAGE_COMMAND);
  ASSERT_NE(msg, nullptr);
  EXPECT_TRUE(xPL_isReceivedMessage(msg));
  // A received message has an empty body from the start, unlike a new message built for sending.
  EXPECT_NE(xPL_getMessageBody(msg), nullptr);
  EXPECT_EQ(xPL_getNamedValueCount(xPL_getMessageBody(msg)), 0);
  char vendor[] = "vendor12";  // 8 characters, a length of its own here
  xPL_setSource(msg, vendor, "dev", "inst");
  const String copy = xPL_getSourceVendor(msg);
  EXPECT_NE(copy, vendor);
  EXPECT_STREQ(copy, "vendor12");
  xPL_releaseMessage(msg);
  // The copy went back to the store, which hands it out again.
  String reused = xPL_StrAlloc(8);
  // Getting the same pointer back proves the release. It works because no other string of 8
  // characters was released in between that the store could hand out instead.
  EXPECT_EQ(reused, copy);
  xPL_FreeStr(reused);
}

// One record passes through three uses: targeted, group and received. The first fills the target,
// schema, flag and body, so anything left over would show in the next use.
TEST_F(MessageTest, ReusedRecordStartsCleared) {
  xPL_MessagePtr first =
      xPL_createTargetedMessage(service_.get(), xPL_MESSAGE_COMMAND, "a", "b", "c");
  xPL_setSchema(first, "hvac", "basic");
  xPL_setBroadcastMessage(first, TRUE);
  xPL_addMessageNamedValue(first, "zone", "1");
  xPL_NameValueListPtr body = xPL_getMessageBody(first);
  xPL_releaseMessage(first);

  xPL_MessagePtr again = xPL_createGroupTargetedMessage(service_.get(), xPL_MESSAGE_STATUS, "g");
  ASSERT_EQ(again, first);  // the pool hands the record back
  // The pool keeps the list object with the record and only empties it, so the pointer is the same
  // while the count is 0.
  EXPECT_EQ(xPL_getMessageBody(again), body);
  EXPECT_EQ(xPL_getNamedValueCount(body), 0);
  EXPECT_FALSE(xPL_isBroadcastMessage(again));
  EXPECT_EQ(xPL_getSchemaClass(again), nullptr);
  EXPECT_EQ(xPL_getSchemaType(again), nullptr);
  EXPECT_EQ(xPL_getTargetVendor(again), nullptr);
  EXPECT_EQ(xPL_getMessageType(again), xPL_MESSAGE_STATUS);
  EXPECT_EQ(xPL_getHopCount(again), 1);
  xPL_releaseMessage(again);

  // The previous use left a group target and a source borrowed from the service. Both must be
  // gone, since a received message owns its source strings and releases them.
  xPL_MessagePtr received = createReceivedMessage(xPL_MESSAGE_ANY);
  ASSERT_EQ(received, first);
  EXPECT_EQ(xPL_getMessageBody(received), body);
  EXPECT_FALSE(xPL_isGroupMessage(received));
  EXPECT_EQ(xPL_getTargetGroup(received), nullptr);
  EXPECT_EQ(xPL_getSourceVendor(received), nullptr);
  EXPECT_EQ(xPL_getHopCount(received), 0);
  xPL_releaseMessage(received);
}

TEST_F(MessageTest, ReleaseSaysWhoseSourceItWas) {
  // The release lines are debug output, so debugging must be on before the messages are released.
  xPL_setDebugging(TRUE);
  StderrCapture err;
  xPL_releaseMessage(xPL_createBroadcastMessage(service_.get(), xPL_MESSAGE_STATUS));
  // TYPE is the number of the message type, 2 for status here and 3 for trigger below.
  EXPECT_TRUE(err.contains("xPL_DEBUG: Releasing message, TYPE=2, RECEIVED=0\n"));
  EXPECT_TRUE(err.contains("xPL_DEBUG: NULLing out transmitted messages SOURCE parameters\n"));
  xPL_releaseMessage(createReceivedMessage(xPL_MESSAGE_TRIGGER));
  EXPECT_TRUE(err.contains("xPL_DEBUG: Releasing message, TYPE=3, RECEIVED=1\n"));
  // A received message owns its source strings, so they are released. In a sent message they
  // belong to the service, so the pointers are only set to null.
  EXPECT_TRUE(err.contains("xPL_DEBUG: Releasing received messages SOURCE parameters\n"));
}

TEST(MessageWithoutService, HasNoSourceAndDoesNotFormat) {
  xPL_MessagePtr msg = xPL_createBroadcastMessage(nullptr, xPL_MESSAGE_STATUS);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(xPL_getSourceVendor(msg), nullptr);
  // The schema is set so that its absence cannot be why formatting returns null.
  xPL_setSchema(msg, "hbeat", "app");
  EXPECT_EQ(xPL_formatMessage(msg), nullptr);
  xPL_releaseMessage(msg);
}

// No fixture and no attachment are used here, so the test reads the state the process starts with.
TEST(HubState, NotConfirmedAtStart) {
  EXPECT_FALSE(xPL_isHubConfirmed());
}

}  // namespace
