// Setters given the very text they are about to replace (a getter's result
// passed straight back) must copy it before releasing the old one: short
// texts would come back empty from the string store, long ones would be
// read after release.
#include <gtest/gtest.h>

#include <string>

#include "xPL.h"

namespace {

const std::string kTexts[] = {"1.1", std::string(300, 'v')};

TEST(SetterAliasing, NamedValueTakesItsOwnValue) {
  for (const auto& text : kTexts) {
    xPL_NameValueListPtr list = xPL_newNamedValueList();
    xPL_addNamedValue(list, "name", text.c_str());
    xPL_setNamedValue(list, "name", xPL_getNamedValue(list, "name"));
    EXPECT_EQ(xPL_getNamedValue(list, "name"), text);
    xPL_freeNamedValueList(list);
  }
}

TEST(SetterAliasing, ServiceVersionAndConfigValueTakeTheirOwnText) {
  for (const auto& text : kTexts) {
    xPL_ServicePtr service = xPL_createConfigurableService("vellomo", "test", nullptr);
    ASSERT_NE(service, nullptr);
    xPL_setServiceVersion(service, text.c_str());
    xPL_setServiceVersion(service, xPL_getServiceVersion(service));
    EXPECT_EQ(std::string(xPL_getServiceVersion(service)), text);

    xPL_addServiceConfigurable(service, "rrddir", xPL_CONFIG_OPTIONAL, 1);
    xPL_setServiceConfigValue(service, "rrddir", text.c_str());
    xPL_setServiceConfigValue(service, "rrddir", xPL_getServiceConfigValue(service, "rrddir"));
    EXPECT_EQ(std::string(xPL_getServiceConfigValue(service, "rrddir")), text);
    xPL_releaseService(service);
  }
}

}  // namespace
