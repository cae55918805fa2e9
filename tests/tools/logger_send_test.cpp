// xpl-logger and xpl-send, run as built, through the real hub: what one
// sends, the other prints.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "hub_process.h"

namespace {

// A tool started with its standard output and error in one scratch file.
class ToolProcess : public ChildProcess {
 public:
  explicit ToolProcess(std::vector<std::string> args) { spawn(std::move(args), true); }
};

TEST(LoggerAndSender, SentMessagesArePrintedAsReceived) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  ToolProcess logger({XPL_LOGGER_BINARY, "-n", "3", "-w", "20"});
  ASSERT_TRUE(logger.waitForOutput("ready\n", 10000)) << logger.output();

  const std::vector<std::vector<std::string>> sends = {
      {"-m", "cmnd", "-t", "vellomo-calidrom.house", "hvac.basic", "zone=1", "mode=heat"},
      {"-m", "trig", "-s", "acme-sensor.kitchen", "sensor.basic", "current=21.5", "note=a=b"},
      {"-m", "stat", "-t", "XPL-GROUP.upstairs", "osd.confirm"},
  };
  for (auto args : sends) {
    args.insert(args.begin(), XPL_SEND_BINARY);
    ToolProcess send(args);
    EXPECT_EQ(send.waitExit(5000), 0) << send.output();
  }
  EXPECT_EQ(logger.waitExit(10000), 0) << logger.output();  // -n 3: ends after three
  const std::string out = logger.output();
  for (const char* line : {" vellomo-calidrom.house hvac.basic zone=1 mode=heat\n",
                           "xpl-trig acme-sensor.kitchen * sensor.basic current=21.5 note=a=b\n",
                           " XPL-GROUP.upstairs osd.confirm\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("xpl-cmnd vellomo-send."), std::string::npos) << out;
}

TEST(LoggerAndSender, SenderRefusesBadArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"noschema"},
                                        {"-m", "bogus", "a.b"},
                                        {"-t", "nodash", "a.b"},
                                        {"a.b", "novalue"}}) {
    args.insert(args.begin(), XPL_SEND_BINARY);
    ToolProcess send(args);
    EXPECT_EQ(send.waitExit(5000), 1) << args.size();
    EXPECT_NE(send.output().find("usage: xpl-send"), std::string::npos) << send.output();
  }
}

}  // namespace
