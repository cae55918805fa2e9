// The debug lines of services, routing and configuration installation, as a
// person reading "-xpldebug" output sees them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

// Checks the wording and order of the library's debug output by capturing stderr while services
// send heartbeats, route messages and install configuration. The fixture attaches the library and
// turns debugging on before each test. The test then runs its calls under a capture, ends it, and
// passes it to tagged, which strips the prefix and keeps the lines that start with given tags.
// Filtering by tag lets other debug lines come and go without breaking a test.
class ServiceLines : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xPL_initialize(xcViaHub));
    xPL_setDebugging(TRUE);
  }
  void TearDown() override { xPL_shutdown(); }

  // Debug lines (without time stamp and prefix) that start with one of the
  // given tags, in order.
  static std::vector<std::string> tagged(const StderrCapture& capture,
                                         const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& line : capture.messages()) {
      // Searching backwards from position 0 can match just at the start, so this is a prefix test.
      // The prefix is 11 characters long, which is what the next line cuts off.
      if (line.rfind("xPL_DEBUG: ", 0) != 0) continue;
      std::string text = line.substr(11);
      for (const auto& tag : tags) {
        if (text.rfind(tag, 0) == 0) {
          out.push_back(text);
          // A line that fits several tags is still taken once.
          break;
        }
      }
    }
    return out;
  }

  static xPL_MessagePtr received(const std::string& text) {
    // The parser needs a writable buffer, so it works on a copy.
    std::string copy = text;
    return parseMessage(copy.data());
  }
};

TEST_F(ServiceLines, HeartbeatAndGoodbye) {
  StderrCapture capture;
  xPL_ServicePtr service = xPL_createService("vellomo", "test", "one");
  // The first heartbeat creates the service's message. The explicit send below finds it in place,
  // so the allocation line appears once for two sends.
  xPL_setServiceEnabled(service, TRUE);
  xPL_sendHeartbeat(service);  // reuses the kept message
  xPL_setServiceEnabled(service, FALSE);
  capture.restore();
  // The texts are compared letter for letter, spelling included.
  EXPECT_EQ(tagged(capture, {"SERVICE::", "Sent "}),
            (std::vector<std::string>{
                "SERVICE:: Just allocated a new Heartbeat message for the service",
                "Sent Heatbeat message", "Sent Heatbeat message", "Sent Goodbye Heatbeat"}));
  xPL_releaseService(service);
}

TEST_F(ServiceLines, OwnMessageAndDiscovery) {
  xPL_ServicePtr service = xPL_createService("vellomo", "test", "one");
  StderrCapture capture;
  // The source equals the identity of the service above and own messages are not reported by
  // default, so routing skips it.
  xPL_MessagePtr own =
      received("xpl-trig\n{\nhop=1\nsource=vellomo-test.one\ntarget=*\n}\nhvac.zone\n{\n}\n");
  ASSERT_NE(own, nullptr);
  xPL_handleServiceMessage(own, nullptr);
  xPL_releaseMessage(own);
  xPL_MessagePtr request = received(
      "xpl-cmnd\n{\nhop=1\nsource=acme-mgr.x\ntarget=*\n}\nhbeat.request\n{\ncommand=request\n}\n");
  ASSERT_NE(request, nullptr);
  // Blocks for the delay that the debug line reports.
  xPL_handleServiceMessage(request, nullptr);
  xPL_releaseMessage(request);
  capture.restore();
  auto lines = tagged(capture, {"Skipping", "Sending heartbeat"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Skipping message from self");
  std::smatch delay;
  // The pattern has to cover the whole line, and its one group captures the delay in milliseconds.
  ASSERT_TRUE(std::regex_match(
      lines[1], delay,
      std::regex(
          R"(Sending heartbeat in response to discovery request after a (\d+) millisecond delay)")));
  int ms = std::stoi(delay[1]);
  EXPECT_GE(ms, 500);
  EXPECT_LE(ms, 2500);
  xPL_releaseService(service);
}

TEST_F(ServiceLines, InstallationWithRestart) {
  xPL_ServicePtr service = xPL_createConfigurableService("vellomo", "test", nullptr);
  xPL_setServiceEnabled(service, TRUE);
  xPL_NameValueListPtr config = xPL_newNamedValueList();
  // The interval is given in minutes and kept in seconds, so 10 is reported as 600. The final null
  // ends the pairs.
  xPL_setNamedValues(config, "newconf", "house", "interval", "10", "filter",
                     "xpl-cmnd.*.*.*.hvac.basic", "group", "xpl-group.upstairs", nullptr);
  StderrCapture capture;
  installNewConfig(service, config, FALSE);
  capture.restore();
  // Filters and groups are added before the stop and restart, so the service comes back with the
  // complete configuration in place.
  EXPECT_EQ(tagged(capture, {"CONFIG::"}),
            (std::vector<std::string>{
                "CONFIG:: Got new instanceID house for service -- will restart service",
                "CONFIG:: Got new interval of 600 for service -- will restart service",
                "CONFIG:: Added new filter xpl-cmnd.*.*.*.hvac.basic to service",
                "CONFIG:: Added new group xpl-group.upstairs to service",
                "CONFIG:: Stopping service to restart later for new instance/interval change",
                "CONFIG:: Restarted service with new parameters"}));
  // These messages end in their own line feed, so an empty line follows each.
  EXPECT_NE(capture.text().find("CONFIG:: Got new interval of 600 for service -- will restart "
                                "service\n\n"),
            std::string::npos);
  xPL_freeNamedValueList(config);
  xPL_releaseService(service);
}

TEST_F(ServiceLines, DefinitionFromFileList) {
  xPL_ServicePtr service = xPL_createConfigurableService("vellomo", "test", nullptr);
  StderrCapture capture;
  std::string definition = "zone[4]";
  // The definition is passed as a writable buffer, which is why it sits in a string object and not
  // in a literal.
  EXPECT_TRUE(parseConfigDefinition(service, definition.data(), xPL_CONFIG_MANDATORY));
  capture.restore();
  // The longer tag picks out the line about the new item and passes over other CONFIG lines.
  EXPECT_EQ(tagged(capture, {"CONFIG:: Added new"}),
            std::vector<std::string>{"CONFIG:: Added new configurable item zone[4]"});
  xPL_releaseService(service);
}

}  // namespace
