// The write queue and the display queue against a network that sends more
// than any house needs: commands and texts beyond their room are refused,
// counted and traced with "-d"; what is queued stays, in order; the lines
// the daemon queues itself (polls, the lines of a text whose turn came)
// always fit.
#include <gtest/gtest.h>

#include <string>

#include "stations_fixture.h"
#include "stderr_capture.h"

namespace {

using stations::StationsTest;

class QueueBounds : public StationsTest {
 protected:
  void SetUp() override {
    StationsTest::SetUp();
    health = gatewayhealth_t();
  }
  void TearDown() override {
    while (displayQueueLength() > 0) displayHandler(0, nullptr);
    StationsTest::TearDown();
  }

  static void send(const char* schema, const WirePairs& body,
                   void (*handler)(xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr)) {
    const std::string text =
        wireText("xpl-cmnd", "acme-ctl.one", stations::kSource, schema, body);
    xPL_MessagePtr message = parseMessage(const_cast<char*>(text.c_str()));
    ASSERT_NE(message, nullptr);
    handler(aaService, message, nullptr);
    xPL_releaseMessage(message);
  }

  static void setpoint(int value, const char* confirm = nullptr) {
    WirePairs body = {{"command", "setpoint"},
                      {"zone", "1"},
                      {"setpoint", "heat"},
                      {"temperature", std::to_string(value)}};
    if (confirm != nullptr) body.emplace_back("confirm", confirm);
    send("hvac.basic", body, hvacbasicHandler);
  }

  static void text(const std::string& shown) {
    send("osd.basic", {{"command", "write"}, {"text", shown}, {"delay", "3600"}}, osdbasicHandler);
  }
};

TEST_F(QueueBounds, CommandsBeyondTheRoomAreRefusedAndNothingQueuedIsDropped) {
  knownZone(1);
  for (int i = 0; i < WRITEQ_COMMAND_ROOM; i++) setpoint(i);
  ASSERT_EQ(writeqLength(), WRITEQ_COMMAND_ROOM);
  EXPECT_EQ(health.commandsRefused, 0u);

  debug = 1;
  StderrCapture trace;
  setpoint(9001);
  send("hvac.basic", {{"command", "hvac-mode"}, {"zone", "1"}, {"mode", "cool"}},
       hvacbasicHandler);
  setpoint(9002, "yes");
  debug = 0;
  EXPECT_EQ(trace.text(),
            "hvac.basic refused: write queue full (512 lines)\n"
            "hvac.basic refused: write queue full (512 lines)\n"
            "hvac.basic refused: write queue full (512 lines)\n");
  EXPECT_EQ(health.commandsRefused, 3u);
  EXPECT_EQ(health.commandsRejected, 3u);
  EXPECT_EQ(health.commandsHandled, static_cast<unsigned long>(WRITEQ_COMMAND_ROOM));
  // A refused command that asked for confirmation is answered so, once.
  const auto answers = broadcastsOf([] { setpoint(9004, "yes"); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("\nhvac.confirm\n"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("\nresult=rejected\n"), std::string::npos) << answers[0];
  EXPECT_EQ(health.commandsRefused, 4u);
  // Counter resets need no line: they are never refused.
  send("hvac.basic", {{"command", "reset-runtime"}, {"zone", "1"}, {"state", "heat"}},
       hvacbasicHandler);
  EXPECT_EQ(health.commandsRefused, 4u);

  // The daemon's own lines always fit.
  aawrite("SN C8?\r", 7);
  ASSERT_EQ(writeqLength(), WRITEQ_COMMAND_ROOM + 1);
  EXPECT_STREQ(writeqLine(0), "SN1 SH=0\r");
  EXPECT_STREQ(writeqLine(WRITEQ_COMMAND_ROOM - 1), "SN1 SH=511\r");
  EXPECT_STREQ(writeqLine(WRITEQ_COMMAND_ROOM), "SN C8?\r");

  // Once lines have gone out, commands fit again.
  for (int i = 0; i < 2; i++) {
    gw_advance_clock(1);
    aadowrite(1, nullptr);
  }
  setpoint(9003);
  EXPECT_EQ(writeqLength(), WRITEQ_COMMAND_ROOM);
  EXPECT_STREQ(writeqLine(WRITEQ_COMMAND_ROOM - 1), "SN1 SH=9003\r");
  EXPECT_EQ(health.commandsRefused, 4u);
}

TEST_F(QueueBounds, TextsBeyondTheRoomAreRefusedAndATextWhoseTurnCameAlwaysQueuesItsLines) {
  for (int i = 0; i < DISPLAYQ_ROOM; i++) text("text " + std::to_string(i));
  ASSERT_EQ(displayQueueLength(), DISPLAYQ_ROOM);
  aaflushwriteq();  // the first text's MENU=ON and MSG lines

  debug = 1;
  StderrCapture trace;
  const auto said = broadcastsOf([] {
    text("one too many");
    text(std::string(1400, 'x'));
  });
  debug = 0;
  EXPECT_EQ(trace.text(),
            "osd.basic refused: display queue full (256 texts)\n"
            "osd.basic refused: display queue full (256 texts)\n");
  EXPECT_TRUE(said.empty()) << said.front();
  EXPECT_EQ(displayQueueLength(), DISPLAYQ_ROOM);
  EXPECT_EQ(health.textsRefused, 2u);

  // With the write queue full of commands, the next text still goes on
  // screen when the shown one is cleared: its line is the daemon's own.
  knownZone(1);
  for (int i = 0; i < WRITEQ_COMMAND_ROOM; i++) setpoint(i);
  send("osd.basic", {{"command", "clear"}}, osdbasicHandler);
  EXPECT_EQ(displayQueueLength(), DISPLAYQ_ROOM - 1);
  ASSERT_EQ(writeqLength(), WRITEQ_COMMAND_ROOM + 1);
  EXPECT_STREQ(writeqLine(WRITEQ_COMMAND_ROOM), "SN MSG=text 1\r");
  // And with room again, a text fits.
  text("fits again");
  EXPECT_EQ(displayQueueLength(), DISPLAYQ_ROOM);
  EXPECT_EQ(health.textsRefused, 2u);
}

}  // namespace
