// Filter text both ways, item definitions, and the installation of a list of
// configuration pairs on a service that is not on the network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cfg_service.h"
#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

using Values = std::vector<std::string>;

// Keeps a null text apart from an empty one: null becomes "<any>", while "" stays "". A
// std::string must not be built from a null pointer, so the field comparisons go through here.
std::string orStar(const char* text) {
  return text ? text : "<any>";
}

void releaseFilterTexts(xPL_ServiceFilter& filter) {
  // A field that matches anything is held as null, so xPL_FreeStr is also called with null here.
  for (String text : {filter.matchOnVendor, filter.matchOnDeviceID, filter.matchOnInstanceID,
                      filter.matchOnSchemaClass, filter.matchOnSchemaType}) {
    xPL_FreeStr(text);
  }
  // Drops the freed pointers and puts the message type back to its zero value.
  filter = xPL_ServiceFilter{};
}

/* ------------------------------------------------------------------------ */

TEST(FilterText, ParsesAndFormatsBack) {
  // The first five dots split the text and the rest belongs to the last field, so "*.a.b.c.d.e.f"
  // ends in "e.f". The message type is recognised in either case and written back in lower case,
  // while the other fields keep their spelling. An empty field is a text of its own: "*....."
  // gives five empty strings and formats back without stars.
  const struct {
    const char* text;
    xPL_MessageType type;
    const char* fields[5];  // nullptr: any
    const char* formatted;
  } cases[] = {
      {"xpl-cmnd.*.*.*.hvac.basic",
       xPL_MESSAGE_COMMAND,
       {nullptr, nullptr, nullptr, "hvac", "basic"},
       "xpl-cmnd.*.*.*.hvac.basic"},
      {"XPL-CMND.*.*.*.hvac.basic",
       xPL_MESSAGE_COMMAND,
       {nullptr, nullptr, nullptr, "hvac", "basic"},
       "xpl-cmnd.*.*.*.hvac.basic"},
      {"*.a.b.c.d.e.f", xPL_MESSAGE_ANY, {"a", "b", "c", "d", "e.f"}, "*.a.b.c.d.e.f"},
      {"xpl-stat.vellomo.calidrom.inst.hbeat.app",
       xPL_MESSAGE_STATUS,
       {"vellomo", "calidrom", "inst", "hbeat", "app"},
       "xpl-stat.vellomo.calidrom.inst.hbeat.app"},
      {"Xpl-Trig.Acme.*.*.Sensor.*",
       xPL_MESSAGE_TRIGGER,
       {"Acme", nullptr, nullptr, "Sensor", nullptr},
       "xpl-trig.Acme.*.*.Sensor.*"},
      // A field is "any" as soon as it begins with a star.
      {"*x.*y.b.c.d.e", xPL_MESSAGE_ANY, {nullptr, "b", "c", "d", "e"}, "*.*.b.c.d.e"},
      {"*.....", xPL_MESSAGE_ANY, {"", "", "", "", ""}, "*....."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // parseFilter takes a writable buffer, so it gets a copy and not the string literal.
    std::string text = c.text;
    xPL_ServiceFilter filter{};
    ASSERT_TRUE(parseFilter(text.data(), &filter));
    EXPECT_EQ(filter.matchOnMessageType, c.type);
    const char* got[5] = {filter.matchOnVendor, filter.matchOnDeviceID, filter.matchOnInstanceID,
                          filter.matchOnSchemaClass, filter.matchOnSchemaType};
    for (int i = 0; i < 5; i++) EXPECT_EQ(orStar(got[i]), orStar(c.fields[i])) << "field " << i;
    String formatted = formatFilter(&filter);
    EXPECT_STREQ(formatted, c.formatted);
    // The formatted text belongs to the caller and is released separately from the texts inside
    // the filter.
    xPL_FreeStr(formatted);
    releaseFilterTexts(filter);
  }
}

TEST(FilterText, RejectsMissingDotsAndUnknownTypes) {
  const char* rejected[] = {
      "xpl-cmnd.*.*.*.hvac",  // four dots
      "",
      "xpl-cmnd",
      "xpl-blah.*.*.*.*.*",
      "cmnd.*.*.*.*.*",
      "xpl.*.*.*.*.*",
  };
  for (const char* text : rejected) {
    std::string copy = text;
    xPL_ServiceFilter filter{};
    // A type other than the zero value is set beforehand, so the checks below can tell that a
    // failed parse leaves the filter as it was. Starting from zero, an overwritten type could go
    // unnoticed.
    filter.matchOnMessageType = xPL_MESSAGE_TRIGGER;
    EXPECT_FALSE(parseFilter(copy.data(), &filter)) << text;
    EXPECT_EQ(filter.matchOnMessageType, xPL_MESSAGE_TRIGGER) << text;
    EXPECT_EQ(filter.matchOnVendor, nullptr) << text;
  }
  xPL_ServiceFilter filter{};
  EXPECT_FALSE(parseFilter(nullptr, &filter));
}

TEST(FilterText, EmptyFilterFormatsAsAllStars) {
  // A zeroed filter has null in its five text fields, and both these and the zero message type are
  // written as a star. A null filter gives a null text instead.
  xPL_ServiceFilter filter{};
  String text = formatFilter(&filter);
  EXPECT_STREQ(text, "*.*.*.*.*.*");
  xPL_FreeStr(text);
  EXPECT_EQ(formatFilter(nullptr), nullptr);
}

/* ------------------------------------------------------------------------ */

TEST(ConfigDefinition, NamesMaximumsAndBuiltIns) {
  // The number in brackets is the maximum, raised to 1 when it is lower, so "zone[-2]" allows one
  // value. Group, interval, newconf and filter are built in: in any case and with any maximum
  // shown here they succeed but define nothing. The whole name has to match, so "grp" and "inter"
  // are ordinary items. A maximum that is not a number or lacks its closing bracket fails, whereas
  // text after the bracket is dropped.
  const struct {
    const char* value;
    Bool result;
    const char* definedName;  // nullptr: nothing defined
    int maximum;
  } cases[] = {
      {"zone[4]", TRUE, "zone", 4},    {"zone[0]", TRUE, "zone", 1},
      {"zone[-2]", TRUE, "zone", 1},   {"device", TRUE, "device", 1},
      {"grp", TRUE, "grp", 1},         {"inter", TRUE, "inter", 1},
      {"group[10]", TRUE, nullptr, 0}, {"Interval", TRUE, nullptr, 0},
      {"NEWCONF", TRUE, nullptr, 0},   {"filter[255]", TRUE, nullptr, 0},
      {"zone[x]", FALSE, nullptr, 0},  {"zone[4", FALSE, nullptr, 0},
      {"zone[4]x", TRUE, "zone", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    BareService service;
    std::string value = c.value;
    EXPECT_EQ(parseConfigDefinition(service, value.data(), xPL_CONFIG_RECONF), c.result);
    if (!c.definedName) {
      EXPECT_EQ(service->configCount, 0);
      // Nothing was defined, so there is no first item to look at.
      continue;
    }
    ASSERT_EQ(service->configCount, 1);
    EXPECT_STREQ(service->configList[0].itemName, c.definedName);
    EXPECT_EQ(service->configList[0].maxValueCount, c.maximum);
    EXPECT_EQ(service->configList[0].itemType, xPL_CONFIG_RECONF);
  }
}

TEST(ConfigDefinition, ErrorLines) {
  BareService service;
  StderrCapture err;
  std::string bad = "zone[x]";
  EXPECT_FALSE(parseConfigDefinition(service, bad.data(), xPL_CONFIG_OPTIONAL));
  EXPECT_TRUE(
      err.contains("ERROR: CONFIG:: Bad defintion for config=zone[x][x] -- item "
                   "ignored\n"));

  std::string device = "device";
  EXPECT_TRUE(parseConfigDefinition(service, device.data(), xPL_CONFIG_OPTIONAL));
  // The name is already taken, and asking for another item type does not change that.
  EXPECT_FALSE(parseConfigDefinition(service, device.data(), xPL_CONFIG_MANDATORY));
  EXPECT_TRUE(
      err.contains("ERROR: CONFIG:: Unable to define configurable device -- item "
                   "ignored\n"));

  // An enabled service takes no new items, so even a well-formed definition with an unused name
  // fails.
  service->serviceEnabled = TRUE;
  std::string late = "late[2]";
  EXPECT_FALSE(parseConfigDefinition(service, late.data(), xPL_CONFIG_OPTIONAL));
  EXPECT_TRUE(err.contains("CONFIG:: Unable to define configurable late[2] -- item ignored"));
  service->serviceEnabled = FALSE;
  // Of the four definitions tried, just the first "device" was accepted.
  EXPECT_EQ(service->configCount, 1);
}

TEST(ConfigDefinition, NamesLongerThan127AreNotDefined) {
  BareService service;
  // Both sides of the limit: a name of 127 characters is defined in full, and one of 128 is
  // refused rather than shortened. The error line still quotes the refused text whole, with its
  // "[3]".
  std::string longest(127, 'n');
  std::string tooLong = std::string(128, 'm') + "[3]";
  StderrCapture err;
  EXPECT_TRUE(parseConfigDefinition(service, longest.data(), xPL_CONFIG_OPTIONAL));
  EXPECT_FALSE(parseConfigDefinition(service, tooLong.data(), xPL_CONFIG_OPTIONAL));
  ASSERT_EQ(service->configCount, 1);
  EXPECT_EQ(std::string(service->configList[0].itemName), longest);
  EXPECT_TRUE(err.contains("ERROR: CONFIG:: Unable to define configurable " + tooLong +
                           " -- item ignored\n"));
}

/* ------------------------------------------------------------------------ */

TEST(ConfigInstall, DefinitionsOnlyWhenAllowed) {
  BareService service;
  // The definitions come before the values that use them. "zone" has room for four values and gets
  // two.
  PairList config{{"option", "device"}, {"config", "zone[4]"}, {"reconf", "type"},
                  {"zone", "1"},        {"zone", "2"},         {"type", "tcp"}};
  // Without permission to define, the first three pairs create no items, and the values that
  // follow have nowhere to go.
  installNewConfig(service, config, FALSE);
  EXPECT_EQ(service->configCount, 0);

  // The same list now defines its items: "option" makes an optional one, "config" a mandatory one
  // and "reconf" a reconfigurable one. The values are then stored in list order.
  installNewConfig(service, config, TRUE);
  ASSERT_EQ(service->configCount, 3);
  EXPECT_EQ(service->configList[0].itemType, xPL_CONFIG_OPTIONAL);
  EXPECT_EQ(service->configList[1].itemType, xPL_CONFIG_MANDATORY);
  EXPECT_EQ(service->configList[1].maxValueCount, 4);
  EXPECT_EQ(service->configList[2].itemType, xPL_CONFIG_RECONF);
  EXPECT_EQ(valuesOf(service, "zone"), (Values{"1", "2"}));
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
  EXPECT_TRUE(xPL_isServiceConfigured(service));
}

TEST(ConfigInstall, IntervalInMinutes) {
  // Minutes are stored as seconds, so "10" gives 600. The product must fit a 32-bit int: 35791394
  // * 60 = 2147483640 still does, 35791395 * 60 = 2147483700 does not. Values that are out of
  // range or not whole numbers end at 300. A leading blank and a minus sign are accepted, but a
  // trailing blank is not. Zero is a valid interval.
  const struct {
    const char* value;
    int seconds;  // afterwards
  } cases[] = {
      {"5", 300},        {"0", 0},           {"abc", 300},
      {"10", 600},       {" -2", -120},      {"35791394", 2147483640},
      {"35791395", 300}, {"-35791395", 300}, {"99999999999", 300},
      {"1.5", 300},      {"7 ", 300},
  };
  for (const auto& c : cases) {
    // A new service for each value, so that no interval is carried over from the case before.
    BareService service;
    PairList config{{"interval", c.value}};
    installNewConfig(service, config, TRUE);
    EXPECT_EQ(service->heartbeatInterval, c.seconds) << c.value;
  }
}

TEST(ConfigInstall, LastIntervalDecides) {
  BareService service;
  // If the first pair decided, the result would be 10 * 60 = 600.
  PairList config{{"interval", "10"}, {"interval", "5"}};
  installNewConfig(service, config, TRUE);
  EXPECT_EQ(service->heartbeatInterval, 300);
}

TEST(ConfigInstall, InstanceIdComparedExactly) {
  // The service starts out as "default". Unlike item names, instance IDs are compared with regard
  // to case, so "DEFAULT" counts as a new ID and is announced.
  const struct {
    const char* newconf;
    const char* afterwards;
    bool announced;
  } cases[] = {
      {"default", "default", false},
      {"DEFAULT", "DEFAULT", true},
      {"kitchen", "kitchen", true},
  };
  // The lines looked for below are debug output and need this switch, which is not tied to one
  // service.
  xPL_setDebugging(TRUE);
  for (const auto& c : cases) {
    BareService service;
    StderrCapture err;
    PairList config{{"newconf", c.newconf}};
    installNewConfig(service, config, TRUE);
    EXPECT_STREQ(service->serviceInstanceID, c.afterwards);
    // Comparing with the expected flag also proves that the line is absent when the ID stays the
    // same.
    EXPECT_EQ(err.contains(std::string("CONFIG:: Got new instanceID ") + c.newconf +
                           " for service -- will restart service\n\n"),
              c.announced)
        << c.newconf;
    // The restart is logged in each case, even when the instance ID did not change.
    EXPECT_TRUE(err.contains("CONFIG:: Restarted service with new parameters\n"));
  }
}

TEST(ConfigInstall, FiltersAndGroupsAreReplacedOnlyWhenMentioned) {
  BareService service;
  // The text that is no filter is skipped without stopping the installation, and the empty group
  // adds nothing. That leaves two filters and one group.
  PairList first{{"filter", "xpl-cmnd.*.*.*.hvac.basic"},
                 {"filter", "not a filter"},
                 {"filter", "*.acme.*.*.*.*"},
                 {"group", "xpl-group.upstairs"},
                 {"group", ""}};
  installNewConfig(service, first, TRUE);
  EXPECT_EQ(filtersOf(service), (Values{"xpl-cmnd.*.*.*.hvac.basic", "*.acme.*.*.*.*"}));
  EXPECT_EQ(groupsOf(service), Values{"xpl-group.upstairs"});

  // A list that names neither filters nor groups leaves the existing ones alone.
  PairList unrelated{{"interval", "5"}};
  installNewConfig(service, unrelated, TRUE);
  EXPECT_EQ(filtersOf(service).size(), 2u);
  EXPECT_EQ(groupsOf(service).size(), 1u);

  // The old entries go once, not at each mention: the second filter joins the first one although
  // groups stand between them.
  PairList replacing{{"filter", "xpl-trig.*.*.*.*.*"},
                     {"group", "xpl-group.a"},
                     {"group", "xpl-group.b"},
                     {"filter", "xpl-stat.*.*.*.*.*"}};
  installNewConfig(service, replacing, TRUE);
  EXPECT_EQ(filtersOf(service), (Values{"xpl-trig.*.*.*.*.*", "xpl-stat.*.*.*.*.*"}));
  EXPECT_EQ(groupsOf(service), (Values{"xpl-group.a", "xpl-group.b"}));

  // An empty value still counts as a mention, so the old entries are dropped and none take their
  // place.
  PairList clearing{{"filter", ""}, {"group", ""}};
  installNewConfig(service, clearing, TRUE);
  EXPECT_EQ(service->filterCount, 0);
  EXPECT_EQ(service->groupCount, 0);
}

TEST(ConfigInstall, ManyFiltersAndGroupsGrowTheirArrays) {
  BareService service;
  xPL_NameValueListPtr config = xPL_newNamedValueList();
  for (int i = 0; i < 10; i++) {
    std::string n = std::to_string(i);
    // The built strings end with each statement, so the list has to hold its own copies.
    xPL_addNamedValue(config, "filter", ("*.v" + n + ".*.*.*.*").c_str());
    xPL_addNamedValue(config, "group", ("xpl-group.g" + n).c_str());
  }
  installNewConfig(service, config, TRUE);
  // The list is freed before the checks, so the service must not depend on texts inside it.
  xPL_freeNamedValueList(config);
  ASSERT_EQ(service->filterCount, 10);
  ASSERT_EQ(service->groupCount, 10);
  // Ten entries end up in twelve slots, so the allocated count must not be taken for the number in
  // use.
  EXPECT_EQ(service->filterAllocCount, 12);
  EXPECT_EQ(service->groupAllocCount, 12);
  EXPECT_EQ(filtersOf(service)[9], "*.v9.*.*.*.*");
  EXPECT_EQ(groupsOf(service)[9], "xpl-group.g9");
}

TEST(ConfigInstall, RefusedValuesAreLogged) {
  xPL_setDebugging(TRUE);
  BareService service;
  xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
  // The capture starts after the item is defined, because defining it logs a CONFIG:: line that
  // would upset the exact comparison below.
  StderrCapture err;
  // "type" holds one value: "serial" takes the place and "tcp" is refused rather than replacing
  // it. "nosuch" is refused because there is no such item.
  PairList config{{"type", "serial"}, {"type", "tcp"}, {"nosuch", "x"}};
  installNewConfig(service, config, TRUE);
  EXPECT_EQ(valuesOf(service, "type"), Values{"serial"});
  auto messages = err.messages();
  std::vector<std::string> config_lines;
  for (const auto& m : messages) {
    // Other output is left out, but the lines kept must match in number and order.
    if (m.find("CONFIG::") != std::string::npos) config_lines.push_back(m);
  }
  EXPECT_EQ(config_lines,
            (Values{"xPL_DEBUG: CONFIG:: About to update configurable type with value serial",
                    "xPL_DEBUG: CONFIG:: About to update configurable type with value tcp",
                    "xPL_DEBUG: CONFIG::    UNABLE to add/set that configuration value!",
                    "xPL_DEBUG: CONFIG:: About to update configurable nosuch with value x",
                    "xPL_DEBUG: CONFIG::    UNABLE to add/set that configuration value!",
                    "xPL_DEBUG: CONFIG:: Restarted service with new parameters"}));
}

TEST(ConfigInstall, BinaryPairsAreIgnored) {
  BareService service;
  xPL_addServiceConfigurable(service, "dev", xPL_CONFIG_OPTIONAL, 1);
  xPL_NameValueListPtr config = xPL_newNamedValueList();
  // One pair for each kind of handling: an ordinary item, the instance ID, a filter, a group and a
  // definition.
  for (const char* name : {"dev", "newconf", "filter", "group", "option"}) {
    xPL_NameValuePairPtr pair = xPL_newNamedValuePair(config, name);
    pair->isBinary = TRUE;
    pair->binaryLength = 3;
    // Reading these three bytes as a string would run past the end of the block, so the
    // installation has to go by isBinary before it touches the value.
    pair->itemValue = static_cast<String>(malloc(3));  // no terminating NUL
    memcpy(pair->itemValue, "abc", 3);
  }
  installNewConfig(service, config, TRUE);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "dev"), 0);
  EXPECT_STREQ(service->serviceInstanceID, "default");
  // Still just "dev": the binary "option" pair defined nothing, although definitions were allowed.
  EXPECT_EQ(service->configCount, 1);
  for (int i = 0; i < xPL_getNamedValueCount(config); i++) {
    // The test allocated these values, so it frees them itself and clears the pointers before the
    // list is released.
    free(xPL_getNamedValuePairAt(config, i)->itemValue);
    xPL_getNamedValuePairAt(config, i)->itemValue = nullptr;
  }
  xPL_freeNamedValueList(config);
}

TEST(ConfigInstall, NoListStillMarksConfigured) {
  BareService service;
  // An installation without pairs still counts as one. Without a service the call simply has to
  // return.
  installNewConfig(service, nullptr, TRUE);
  EXPECT_TRUE(xPL_isServiceConfigured(service));
  installNewConfig(nullptr, nullptr, TRUE);
}

}  // namespace
