// Configurable items and values on a service: definition, lookup, value
// limits and growth, and what is refused while the service is enabled (also
// from inside the installation of a configuration).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg_service.h"
#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

using Values = std::vector<std::string>;

TEST(ConfigItems, NamesAreUniqueIgnoringCaseAndKeepTheirCase) {
  BareService service;
  EXPECT_TRUE(xPL_addServiceConfigurable(service, "device", xPL_CONFIG_OPTIONAL, 1));
  // The refused call must not alter the existing item: type, maximum and spelling stay those of
  // the first definition.
  EXPECT_FALSE(xPL_addServiceConfigurable(service, "Device", xPL_CONFIG_MANDATORY, 3));
  EXPECT_EQ(service->configCount, 1);

  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(service, "DEVICE");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->itemName, "device");
  EXPECT_EQ(item->itemType, xPL_CONFIG_OPTIONAL);
  EXPECT_EQ(item->maxValueCount, 1);
  EXPECT_EQ(item->valueCount, 0);
  // No value array exists until a first value is added.
  EXPECT_EQ(item->valueList, nullptr);
  // The whole name has to match, not just its beginning.
  EXPECT_EQ(xPL_findServiceConfigurable(service, "devic"), nullptr);
}

TEST(ConfigItems, MaximumBelowOneBecomesOneAndIsLogged) {
  xPL_setDebugging(TRUE);
  BareService service;
  StderrCapture err;
  // Maximums of 0 and -3 both become 1, and the log shows the corrected number. TYPE is the
  // numeric value of the item type: 2 for reconfigurable, 1 for mandatory.
  EXPECT_TRUE(xPL_addServiceConfigurable(service, "Zero", xPL_CONFIG_RECONF, 0));
  EXPECT_TRUE(xPL_addServiceConfigurable(service, "neg", xPL_CONFIG_MANDATORY, -3));
  EXPECT_TRUE(
      err.contains("xPL_DEBUG: CONFIG:: Added configurable [Zero] (Zero), TYPE=2, "
                   "MAX_VALUES=1\n"));
  EXPECT_TRUE(err.contains("CONFIG:: Added configurable [neg] (neg), TYPE=1, MAX_VALUES=1\n"));
  EXPECT_EQ(xPL_findServiceConfigurable(service, "neg")->maxValueCount, 1);
}

TEST(ConfigValues, SingleValueItemTakesOneAndSetReplacesIt) {
  BareService service;
  xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
  EXPECT_TRUE(xPL_addServiceConfigValue(service, "type", "serial"));
  // Adding never replaces: with a maximum of 1 the second value is refused. Setting overwrites the
  // value in place, and finds the item whatever the case of the name.
  EXPECT_FALSE(xPL_addServiceConfigValue(service, "type", "tcp"));
  xPL_setServiceConfigValue(service, "TYPE", "tcp");
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
  EXPECT_STREQ(xPL_getServiceConfigValue(service, "type"), "tcp");
}

TEST(ConfigValues, ValueSlotsGrowInSteps) {
  // The step depends on the maximum: with 20 the slots grow by eight, with 6 by three, with 1 or 3
  // by one. Growth happens when the slots are full, so for 20 the ninth value brings 16 and the
  // seventeenth 24.
  const struct {
    int maximum;
    std::vector<int> allocAfterEachValue;
  } cases[] = {
      {20, {8, 8, 8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 24, 24, 24, 24}},
      {6, {3, 3, 3, 6, 6, 6}},
      {1, {1}},
      {3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    BareService service;
    xPL_addServiceConfigurable(service, "zone", xPL_CONFIG_OPTIONAL, c.maximum);
    // No items are defined after this lookup, so the item array does not grow while the pointer is
    // in use.
    xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(service, "zone");
    for (size_t i = 0; i < c.allocAfterEachValue.size(); i++) {
      ASSERT_TRUE(xPL_addServiceConfigValue(service, "zone", std::to_string(i).c_str()));
      EXPECT_EQ(item->valueAllocCount, c.allocAfterEachValue[i])
          << "max " << c.maximum << " value " << i;
    }
    // The maximum is the limit, not the slots: with 20 values there are 24 slots, and the next
    // value is refused all the same.
    EXPECT_FALSE(xPL_addServiceConfigValue(service, "zone", "one too many"));
    EXPECT_EQ(item->valueCount, c.maximum);
  }
}

TEST(ConfigValues, SetAtAnIndexBeyondTheValuesAppends) {
  BareService service;
  xPL_addServiceConfigurable(service, "zone", xPL_CONFIG_OPTIONAL, 4);
  // Index 5 is past the end both times, so "a" lands at 0 and "b" at 1, with no gap left between.
  // Index 0 then exists and is overwritten with "A", while a negative index changes nothing.
  xPL_setServiceConfigValueAt(service, "zone", 5, "a");
  xPL_setServiceConfigValueAt(service, "zone", 5, "b");
  xPL_setServiceConfigValueAt(service, "zone", 0, "A");
  xPL_setServiceConfigValueAt(service, "zone", -1, "ignored");
  EXPECT_EQ(valuesOf(service, "zone"), (Values{"A", "b"}));
  // With two values, index 2 is the first one past the end. Reading there gives null, where
  // setting would append.
  EXPECT_EQ(xPL_getServiceConfigValueAt(service, "zone", 2), nullptr);
  EXPECT_EQ(xPL_getServiceConfigValueAt(service, "zone", -1), nullptr);
}

TEST(ConfigValues, MissingItemsAndEmptyItemsReadAsNothing) {
  BareService service;
  xPL_addServiceConfigurable(service, "empty", xPL_CONFIG_OPTIONAL, 2);
  EXPECT_EQ(xPL_getServiceConfigValue(service, "empty"), nullptr);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "empty"), 0);
  EXPECT_EQ(xPL_getServiceConfigValue(service, "nosuch"), nullptr);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "nosuch"), 0);
  EXPECT_FALSE(xPL_addServiceConfigValue(service, "nosuch", "x"));
  // Setting and clearing return nothing, so the item count below is what shows that they did not
  // create "nosuch".
  xPL_setServiceConfigValue(service, "nosuch", "x");
  xPL_clearServiceConfigValues(service, "nosuch");
  EXPECT_EQ(service->configCount, 1);
}

TEST(ConfigValues, NullValueIsKeptAsNull) {
  BareService service;
  xPL_addServiceConfigurable(service, "dev", xPL_CONFIG_OPTIONAL, 2);
  EXPECT_TRUE(xPL_addServiceConfigValue(service, "dev", nullptr));
  // The null value takes up a place. Reading it looks the same as reading a missing value, so the
  // count is what tells them apart.
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "dev"), 1);
  EXPECT_EQ(xPL_getServiceConfigValue(service, "dev"), nullptr);
}

TEST(ConfigValues, ClearingKeepsTheSlots) {
  BareService service;
  xPL_addServiceConfigurable(service, "a", xPL_CONFIG_OPTIONAL, 4);
  xPL_addServiceConfigurable(service, "b", xPL_CONFIG_OPTIONAL, 1);
  xPL_addServiceConfigValue(service, "a", "1");
  xPL_addServiceConfigValue(service, "a", "2");
  xPL_addServiceConfigValue(service, "b", "3");
  // Clearing one item leaves the others as they are. Its two slots stay allocated for later
  // values.
  xPL_clearServiceConfigValues(service, "A");
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "a"), 0);
  EXPECT_EQ(xPL_findServiceConfigurable(service, "a")->valueAllocCount, 2);
  EXPECT_EQ(valuesOf(service, "b"), Values{"3"});
  xPL_clearAllServiceConfigValues(service);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "b"), 0);
}

TEST(ConfigItems, RemovingKeepsTheOrderOfTheRest) {
  BareService service;
  for (const char* name : {"first", "second", "third"}) {
    xPL_addServiceConfigurable(service, name, xPL_CONFIG_OPTIONAL, 2);
    // Each item carries its own name as its value, so a value that did not move along with its
    // item would show up.
    xPL_addServiceConfigValue(service, name, name);
  }
  EXPECT_TRUE(xPL_removeServiceConfigurable(service, "FIRST"));
  // The first call has already removed the item, so a second one finds nothing.
  EXPECT_FALSE(xPL_removeServiceConfigurable(service, "first"));
  ASSERT_EQ(service->configCount, 2);
  // The later items move down by one: "second" from index 1 to 0 and "third" from 2 to 1.
  EXPECT_STREQ(service->configList[0].itemName, "second");
  EXPECT_STREQ(service->configList[1].itemName, "third");
  EXPECT_EQ(valuesOf(service, "third"), Values{"third"});

  xPL_removeAllServiceConfigurables(service);
  EXPECT_EQ(service->configCount, 0);
  // Removing the items keeps the array of four slots, whereas xPL_releaseServiceConfigurables
  // gives it up as well.
  EXPECT_EQ(service->configAllocCount, 4);
  // A removed name is free to be defined again.
  EXPECT_TRUE(xPL_addServiceConfigurable(service, "second", xPL_CONFIG_OPTIONAL, 1));
}

TEST(ConfigItems, ItemArrayGrowsByFour) {
  BareService service;
  for (int i = 0; i < 9; i++) {
    xPL_addServiceConfigurable(service, ("item" + std::to_string(i)).c_str(), xPL_CONFIG_OPTIONAL,
                               1);
    // Items 0 to 3 fit in four slots, item 4 brings eight and item 8 brings twelve: (8 / 4 + 1) *
    // 4 = 12.
    EXPECT_EQ(service->configAllocCount, (i / 4 + 1) * 4);
  }
  // The last item must still be found and usable after the array has grown twice.
  xPL_addServiceConfigValue(service, "item8", "last");
  EXPECT_STREQ(xPL_getServiceConfigValue(service, "item8"), "last");
}

TEST(ConfigItems, EnabledServiceRefusesChanges) {
  BareService service;
  xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
  xPL_addServiceConfigurable(service, "zone", xPL_CONFIG_OPTIONAL, 4);
  xPL_addServiceConfigValue(service, "type", "serial");
  xPL_addServiceConfigValue(service, "zone", "1");
  // Items and values have to be in place before this, since from here on changes to either are
  // refused.
  service->serviceEnabled = TRUE;

  EXPECT_FALSE(xPL_addServiceConfigurable(service, "new", xPL_CONFIG_OPTIONAL, 1));
  EXPECT_FALSE(xPL_removeServiceConfigurable(service, "type"));
  // These two return nothing, so the unchanged item count is the proof that they were refused.
  xPL_removeAllServiceConfigurables(service);
  xPL_releaseServiceConfigurables(service);
  EXPECT_EQ(service->configCount, 2);
  // The refusal also covers overwriting and clearing, as the original values further down show.
  xPL_setServiceConfigValue(service, "type", "tcp");
  EXPECT_FALSE(xPL_addServiceConfigValue(service, "zone", "2"));
  xPL_clearServiceConfigValues(service, "zone");
  xPL_clearAllServiceConfigValues(service);
  EXPECT_EQ(valuesOf(service, "type"), Values{"serial"});
  EXPECT_EQ(valuesOf(service, "zone"), Values{"1"});
}

TEST(ConfigItems, InstallationOnAnEnabledServiceReplacesTheValues) {
  BareService service;
  xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
  xPL_addServiceConfigurable(service, "zone", xPL_CONFIG_OPTIONAL, 4);
  xPL_addServiceConfigurable(service, "untouched", xPL_CONFIG_OPTIONAL, 1);
  xPL_addServiceConfigValue(service, "type", "serial");
  xPL_addServiceConfigValue(service, "zone", "1");
  // This item is not named in the list below, which shows what happens to values the new
  // configuration leaves out.
  xPL_addServiceConfigValue(service, "untouched", "old");
  service->serviceEnabled = TRUE;

  PairList config{{"type", "tcp"}, {"zone", "2"}, {"zone", "3"}};
  // The old values are cleared before the new ones are added. Otherwise "tcp" would find the
  // single place of "type" still taken by "serial", and "zone" would keep "1". The clearing
  // includes items the list does not name, so "untouched" ends up empty.
  installNewConfig(service, config, FALSE);
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
  EXPECT_EQ(valuesOf(service, "zone"), (Values{"2", "3"}));
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "untouched"), 0);
  EXPECT_TRUE(xPL_isServiceConfigured(service));
  // Once the installation is over, values are fixed again.
  EXPECT_FALSE(xPL_addServiceConfigValue(service, "zone", "4"));
}

// Changes tried from inside an installation.
void changeDuringInstallation(xPL_ServicePtr service) {
  // On an enabled service, setting is refused even here, while clearing and adding are let through
  // because the installation itself is under way.
  xPL_setServiceConfigValue(service, "type", "set");
  xPL_clearServiceConfigValues(service, "zone");
  // On a service that is not enabled this index would append "set". Here it must leave "zone"
  // empty, so that "added" becomes its single value.
  xPL_setServiceConfigValueAt(service, "zone", 5, "set");
  EXPECT_TRUE(xPL_addServiceConfigValue(service, "zone", "added"));
}

TEST(ConfigItems, SettingIsRefusedEvenDuringAnInstallation) {
  BareService service;
  xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
  xPL_addServiceConfigurable(service, "zone", xPL_CONFIG_OPTIONAL, 4);
  service->serviceEnabled = TRUE;

  PairList config{{"type", "tcp"}, {"zone", "2"}};
  // The hook runs once the listed values are in place: it clears the "2" from "zone" and adds
  // "added", while its attempt to set "type" leaves "tcp".
  setConfigInstallHook(changeDuringInstallation);
  installNewConfig(service, config, FALSE);
  // The hook is not tied to a service, so it is taken out again before another installation can
  // call it.
  setConfigInstallHook(nullptr);
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
  EXPECT_EQ(valuesOf(service, "zone"), Values{"added"});
}

TEST(ConfigItems, ReleaseDropsAllConfigurationState) {
  BareService service;
  xPL_addServiceConfigurable(service, "a", xPL_CONFIG_OPTIONAL, 3);
  xPL_addServiceConfigValue(service, "a", "1");
  // The release also gives up the file name, so it has to be an allocated copy and not a literal.
  service->configFileName = xPL_StrDup("some.xml");
  xPL_releaseServiceConfigurables(service);
  EXPECT_EQ(service->configCount, 0);
  // Unlike removing all items, a release returns the slots too and leaves the list pointer null.
  EXPECT_EQ(service->configAllocCount, 0);
  EXPECT_EQ(service->configList, nullptr);
  EXPECT_EQ(service->configFileName, nullptr);
  EXPECT_EQ(service->changedListenerList, nullptr);
}

TEST(ConfigItems, NullArgumentsAreHarmless) {
  // Queries and changes without a service must report failure or null instead of reading through
  // the pointer.
  EXPECT_FALSE(xPL_isConfigurableService(nullptr));
  EXPECT_FALSE(xPL_isServiceConfigured(nullptr));
  EXPECT_EQ(xPL_findServiceConfigurable(nullptr, "a"), nullptr);
  EXPECT_FALSE(xPL_addServiceConfigurable(nullptr, "a", xPL_CONFIG_OPTIONAL, 1));
  EXPECT_FALSE(xPL_addServiceConfigValue(nullptr, "a", "b"));
  EXPECT_EQ(xPL_getServiceConfigValue(nullptr, "a"), nullptr);
  EXPECT_EQ(xPL_getServiceConfigFile(nullptr), nullptr);
  EXPECT_FALSE(xPL_saveServiceConfig(nullptr));
  EXPECT_FALSE(xPL_loadServiceConfig(nullptr));
  // With a real service, a null item name is refused in the same way.
  BareService service;
  EXPECT_FALSE(xPL_addServiceConfigurable(service, nullptr, xPL_CONFIG_OPTIONAL, 1));
  EXPECT_EQ(xPL_findServiceConfigurable(service, nullptr), nullptr);
}

}  // namespace
