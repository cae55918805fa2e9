// Name-value lists: order, lookup, replacement, removal, growth, binary values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "xPL.h"

namespace {

// Exercises the library's name-value list through its public calls, with a fixture that hands each
// test a fresh list and frees it afterwards. Lookups ignore letter case and find the first match,
// and insertion order survives growth and removal. A few tests read the list's slot and entry
// counts directly to pin down how storage grows and what stays allocated. The last test does
// without the fixture, because it follows one list through release and reuse.
class NameValueList : public ::testing::Test {
 protected:
  void SetUp() override { list = xPL_newNamedValueList(); }
  void TearDown() override { xPL_freeNamedValueList(list); }
  xPL_NameValueListPtr list = nullptr;

  // Makes the pair at index a binary one holding the given bytes, as the
  // wire parser does.
  void makeBinary(const char* name, const char* bytes, int len) {
    xPL_NameValuePairPtr pair = xPL_newNamedValuePair(list, name);
    pair->isBinary = TRUE;
    pair->binaryLength = len;
    // The block comes from malloc because the list frees it later. It has no terminating zero, so
    // binaryLength is the record of its size.
    pair->itemValue = static_cast<String>(malloc(len));
    memcpy(pair->itemValue, bytes, len);
  }
};

TEST_F(NameValueList, FirstMatchIgnoringCaseAndRepeatedNames) {
  xPL_addNamedValue(list, "Zone", "1");
  xPL_addNamedValue(list, "ZONE", "2");
  EXPECT_EQ(xPL_getNamedValueCount(list), 2);
  EXPECT_STREQ(xPL_getNamedValue(list, "zone"), "1");
  EXPECT_EQ(xPL_getNamedValueIndex(list, "zOnE"), 0);
  xPL_setNamedValue(list, "zone", "9");
  EXPECT_STREQ(xPL_getNamedValuePairAt(list, 0)->itemValue, "9");
  EXPECT_STREQ(xPL_getNamedValuePairAt(list, 1)->itemValue, "2");
  EXPECT_STREQ(xPL_getNamedValuePairAt(list, 0)->itemName, "Zone");  // name kept as given
  // Setting changed just the first match, but clearing by name takes out both Zone and ZONE, so
  // the count drops from 2 to 0.
  xPL_clearNamedValue(list, "zone");
  EXPECT_EQ(xPL_getNamedValueCount(list), 0);
}

TEST_F(NameValueList, CopiesWhatItIsGiven) {
  char name[] = "mode";
  char value[] = "heat";
  xPL_addNamedValue(list, name, value);
  // Overwriting the caller's buffers shows that the list holds its own copies of name and value.
  name[0] = 'x';
  value[0] = 'x';
  EXPECT_STREQ(xPL_getNamedValue(list, "mode"), "heat");
}

TEST_F(NameValueList, NullValueExistsButReadsNull) {
  xPL_addNamedValue(list, "flag", nullptr);
  EXPECT_TRUE(xPL_doesNamedValueExist(list, "FLAG"));
  EXPECT_EQ(xPL_getNamedValue(list, "flag"), nullptr);
  EXPECT_FALSE(xPL_doesNamedValueExist(list, "other"));
  EXPECT_EQ(xPL_getNamedValuePair(list, "other"), nullptr);
}

TEST_F(NameValueList, SetAppendsWhenMissingAndSetNamedValuesTakesPairs) {
  // The null pointer ends the argument list. The third pair finds the existing a and replaces its
  // 1 with 3, so three pairs leave two entries.
  xPL_setNamedValues(list, "a", "1", "b", "2", "a", "3", nullptr);
  ASSERT_EQ(xPL_getNamedValueCount(list), 2);
  EXPECT_STREQ(xPL_getNamedValue(list, "a"), "3");
  EXPECT_STREQ(xPL_getNamedValue(list, "b"), "2");
}

TEST_F(NameValueList, GrowsByEightSlots) {
  for (int i = 0; i < 8; i++) xPL_addNamedValue(list, "n", "v");
  EXPECT_EQ(list->namedValueAlloc, 8);
  xPL_addNamedValue(list, "ninth", "v");
  EXPECT_EQ(list->namedValueAlloc, 16);
  // Eight more make 17 entries, one past the 16 slots, so another block of eight is added.
  for (int i = 0; i < 8; i++) xPL_addNamedValue(list, "n", "v");
  EXPECT_EQ(list->namedValueCount, 17);
  EXPECT_EQ(list->namedValueAlloc, 24);
  EXPECT_STREQ(xPL_getNamedValuePairAt(list, 8)->itemName, "ninth");
}

TEST_F(NameValueList, RemovalClosesTheGapInOrder) {
  xPL_setNamedValues(list, "a", "1", "b", "2", "c", "3", nullptr);
  xPL_clearNamedValueAt(list, 0);
  ASSERT_EQ(xPL_getNamedValueCount(list), 2);
  EXPECT_STREQ(xPL_getNamedValuePairAt(list, 0)->itemName, "b");
  EXPECT_STREQ(xPL_getNamedValuePairAt(list, 1)->itemName, "c");
  // Two entries are left, so -1 and 2 lie just outside the valid indexes 0 and 1, and both calls
  // do nothing.
  xPL_clearNamedValueAt(list, -1);
  xPL_clearNamedValueAt(list, 2);
  EXPECT_EQ(xPL_getNamedValueCount(list), 2);
  EXPECT_EQ(xPL_getNamedValuePairAt(list, 2), nullptr);
  EXPECT_EQ(xPL_getNamedValuePairAt(list, -1), nullptr);
  xPL_clearAllNamedValues(list);
  EXPECT_EQ(xPL_getNamedValueCount(list), 0);
  EXPECT_EQ(list->namedValueAlloc, 8);  // the slot array stays
}

TEST_F(NameValueList, BinaryPairReadsNullAndBecomesTextWhenSet) {
  makeBinary("data", "\x0a\xff", 2);
  EXPECT_TRUE(xPL_doesNamedValueExist(list, "data"));
  EXPECT_EQ(xPL_getNamedValue(list, "data"), nullptr);
  xPL_setNamedValue(list, "data", "text");  // the binary block is freed (ASan checks)
  xPL_NameValuePairPtr pair = xPL_getNamedValuePair(list, "data");
  EXPECT_FALSE(pair->isBinary);
  EXPECT_STREQ(xPL_getNamedValue(list, "data"), "text");
  makeBinary("more", "\x01", 1);  // freed with the list in TearDown
}

TEST_F(NameValueList, NullListIsHarmless) {
  // 0 is a valid index, so -1 reports that nothing was found.
  EXPECT_EQ(xPL_getNamedValueIndex(nullptr, "a"), -1);
  EXPECT_EQ(xPL_getNamedValue(nullptr, "a"), nullptr);
  EXPECT_FALSE(xPL_doesNamedValueExist(nullptr, "a"));
  EXPECT_EQ(xPL_getNamedValueCount(nullptr), 0);
  EXPECT_EQ(xPL_getNamedValuePairAt(nullptr, 0), nullptr);
  xPL_clearNamedValueAt(nullptr, 0);
  xPL_clearNamedValue(nullptr, "a");
  xPL_clearAllNamedValues(nullptr);
  xPL_freeNamedValueList(nullptr);
}

TEST(NameValueListPool, FreedListComesBackEmptyWithItsSlots) {
  xPL_NameValueListPtr list = xPL_newNamedValueList();
  for (int i = 0; i < 10; i++) xPL_addNamedValue(list, "n", "v");
  xPL_freeNamedValueList(list);
  xPL_NameValueListPtr again = xPL_newNamedValueList();
  EXPECT_EQ(again, list);
  EXPECT_EQ(xPL_getNamedValueCount(again), 0);
  // Ten entries had grown the list from 8 to 16 slots. Release drops the entries, but the slot
  // array comes back with the list.
  EXPECT_EQ(again->namedValueAlloc, 16);
  xPL_freeNamedValueList(again);
}

}  // namespace
