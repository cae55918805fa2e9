// xpl-logger and xpl-send, run as built, through the real hub: what one
// sends, the other prints; the logger's filters and time stamps; the
// sender's wait mode against a peer application played by a UDP socket;
// the exit statuses and usage texts; and how the tools wait in their loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "hub_process.h"
#include "xpl_pump.h"
#include "xpl_wire.h"

namespace {

// A tool started with its standard output and error in one scratch file.
class ToolProcess : public ChildProcess {
 public:
  // The child is already running when the constructor returns. The first element of args is the
  // program to run, which callers put there themselves or through withProgram.
  explicit ToolProcess(std::vector<std::string> args) { spawn(std::move(args), true); }
};

// args is a copy, so the caller's row stays without the program name. LoggerFilters depends on
// this: it reads c.options[0] and c.options.back() again after its loggers were started from the
// same rows.
std::vector<std::string> withProgram(const char* program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return args;
}

// A logger that the hub relays to.
bool loggerReady(const ToolProcess& logger) {
  // Tests send their messages after this returns true. A message sent earlier could pass before
  // the hub knows the logger, and it would then be missing from the output.
  return logger.waitForOutput("ready\n", 10000);
}

// A peer application: a UDP socket that announces itself to the hub and so
// gets every message relayed to it.
class PeerApp : public UdpPeer {
 public:
  // Construction does not register anything. A peer that has not called announce() can still send,
  // but the hub relays nothing to it.
  explicit PeerApp(std::string source) : source_(std::move(source)) {}
  const std::string& source() const { return source_; }

  // Succeeds when the hub relays the peer's own heartbeat back, which proves that the peer is
  // registered. Messages read while waiting for that echo are dropped and do not show up in
  // heard().
  bool announce() {
    std::string beat = heartbeatText("hbeat.app", source_, port());
    if (!broadcast(beat)) return false;
    // The 2 s apply to each read, not to the whole loop: other traffic is skipped and the wait
    // goes on, and the first 2 s of silence end it with false.
    for (auto echo = receive(2000); echo; echo = receive(2000))
      if (echo->data == beat) return true;
    return false;
  }

  bool send(const std::string& type, const std::string& schema, const WirePairs& body,
            const std::string& target = "*") {
    return broadcast(wireText(type, source_, target, schema, body));
  }

  // The next relayed message that `wanted` accepts, read within the time;
  // everything read is kept in order.
  std::optional<WireMessage> await(const std::function<bool(const WireMessage&)>& wanted,
                                   int waitMs = 5000) {
    // The deadline is checked between reads of at most 50 ms, so a busy network cannot keep the
    // loop going, and a quiet one overruns waitMs by about one read at most.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      auto datagram = receive(50);
      if (!datagram) continue;
      // The message is stored before it is tested, so after a success heard() ends with the
      // accepted message and holds whatever was read ahead of it. The check that a heartbeat came
      // first needs those earlier messages.
      heard_.push_back(readWire(datagram->data));
      if (wanted(heard_.back())) return heard_.back();
    }
    return std::nullopt;
  }
  const std::vector<WireMessage>& heard() const { return heard_; }

 private:
  std::string source_;
  std::vector<WireMessage> heard_;
};

// The lines of a tool's output that report a message: local time with
// milliseconds, then the message.
std::vector<std::string> messageLines(const std::string& output) {
  // regex_match needs the whole line to fit, so usage texts, the "ready" line and error messages
  // are left out. The object is static because building a regex is costly compared with using it.
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} xpl-.*)");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, stamped)) lines.push_back(line);
  return lines;
}

// The local time at the start of a message line, in seconds since the epoch.
time_t stampOf(const std::string& line) {
  struct tm local {};
  // Parsing stops before the milliseconds, so a stamp is cut down to its full second: 12:00:05.900
  // gives the same value as 12:00:05. That makes it comparable with time(nullptr), which also
  // counts whole seconds. A line that does not start with a date gives -1.
  if (strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &local) == nullptr) return -1;
  // With -1, mktime works out for itself whether daylight saving time applies. The zero left by
  // the initialisation would claim standard time and could put summer stamps an hour off.
  local.tm_isdst = -1;
  return mktime(&local);
}

TEST(LoggerAndSender, SentMessagesArePrintedAsReceivedWithTheirLocalTime) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  ToolProcess logger({XPL_LOGGER_BINARY, "-n", "4", "-w", "20"});
  ASSERT_TRUE(loggerReady(logger)) << logger.output();

  // Taken once the logger is ready, and again as after when it has ended, so the stamps of all
  // four messages must lie between the two.
  const time_t before = time(nullptr);
  const std::vector<std::vector<std::string>> sends = {
      {"-m", "cmnd", "-t", "vellomo-calidrom.house", "hvac.basic", "zone=1", "mode=heat"},
      {"-m", "trig", "-s", "acme-sensor.kitchen", "sensor.basic", "current=21.5", "note=a=b"},
      {"-m", "stat", "-t", "XPL-GROUP.upstairs", "osd.confirm"},
      // As a configuration manager configures the daemon: repeated names,
      // an empty value, a value with blanks.
      {"-t", "vellomo-calidrom.default", "config.response", "newconf=house",
       "group=", "filter=a.b.c.d.e.f", "filter=x.y.z.*.*.*", "text=Hello  world ", "rrddir="},
  };
  // Each sender has to exit before the next one starts, which keeps the four messages from
  // overlapping.
  for (const auto& args : sends) {
    ToolProcess send(withProgram(XPL_SEND_BINARY, args));
    EXPECT_EQ(send.waitExit(5000), 0) << send.output();
  }
  EXPECT_EQ(logger.waitExit(10000), 0) << logger.output();  // -n 4: ends after four
  const time_t after = time(nullptr);
  const std::string out = logger.output();
  // Two of these lines start with the type, because that send names its source with -s. The other
  // three begin at the target, since the source the tool picks for itself is checked only by its
  // prefix, further down.
  for (const char* line :
       {" vellomo-calidrom.house hvac.basic zone=1 mode=heat\n",
        " xpl-trig acme-sensor.kitchen * sensor.basic current=21.5 note=a=b\n",
        " XPL-GROUP.upstairs osd.confirm\n",
        " vellomo-calidrom.default config.response newconf=house group= filter=a.b.c.d.e.f "
        "filter=x.y.z.*.*.* text=Hello  world  rrddir=\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find(" xpl-cmnd vellomo-send."), std::string::npos) << out;
  const auto lines = messageLines(out);
  EXPECT_EQ(lines.size(), 4u) << out;
  for (const auto& line : lines) {
    EXPECT_GE(stampOf(line), before) << line;
    EXPECT_LE(stampOf(line), after) << line;
  }
}

TEST(LoggerAndSender, BadArgumentsGiveTheUsageTextAndStatusTwoBeforeAnyTraffic) {
  Sniffer sniffer;  // hears whatever would be broadcast to the xPL port
  ASSERT_TRUE(sniffer.ok());
  // Each row should fail while the arguments are being read. Some miss a part ("class." has no
  // type, "a-b" no instance, "=value" no name), some give an option no value, and some hold
  // characters that have a meaning in the message text, such as the line break in "one\ntwo".
  const std::vector<std::vector<std::string>> sendCases = {
      {},
      {"noschema"},
      {"class."},
      {"-m", "bogus", "a.b"},
      {"-t", "nodash", "a.b"},
      {"-t", "a-b.", "a.b"},
      {"-s", "a-b", "a.b"},
      {"-m"},
      {"-x", "1", "a.b"},
      {"a.b", "novalue"},
      {"a.b", "=value"},
      {"a.b", "bin!ary=00"},
      {"a.b", "line=one\ntwo"},
      {"-w", "0", "a.b"},
      {"-w", "ten", "a.b"},
      {"-n", "1", "a.b"},  // wait options without -w
      {"-from", "a-*", "a.b"},
      {"-w", "1", "-type", "bogus", "a.b"},
      {"-w", "1", "-schema"},
  };
  for (const auto& args : sendCases) {
    ToolProcess send(withProgram(XPL_SEND_BINARY, args));
    EXPECT_EQ(send.waitExit(5000), 2) << testing::PrintToString(args);
    EXPECT_NE(send.output().find("usage: xpl-send"), std::string::npos) << send.output();
  }
  // An empty argument list is not among these cases, because the logger runs without options;
  // IdleLoggerWakesAboutOnceASecond starts it that way. "cmd" is a near miss for the valid "cmnd".
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-bogus"}, {"-n"}, {"-n", "0"}, {"-w", "-1"}, {"-type", "cmd"}, {"-from"}}) {
    ToolProcess logger(withProgram(XPL_LOGGER_BINARY, args));
    EXPECT_EQ(logger.waitExit(5000), 2) << testing::PrintToString(args);
    EXPECT_NE(logger.output().find("usage: xpl-logger"), std::string::npos) << logger.output();
  }
  // One read at the end covers all the runs above: a single message from any of them would fail
  // the test.
  EXPECT_EQ(sniffer.heard(300).size(), 0u);
}

// The sender's wait mode: it registers, sends, and prints the peer's answer.
TEST(SenderWaitMode, PrintsTheReplyOfAPeerAndExitsZero) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  PeerApp peer("acme-thermo.main");
  ASSERT_TRUE(peer.announce()) << hub.log();

  // The fixed source given with -s lets the test recognise the tool's messages and address the
  // answer to it. The -from pattern is written in other case than the peer's name, so the match
  // must ignore case.
  ToolProcess send(
      withProgram(XPL_SEND_BINARY,
                  {"-w", "20", "-n", "1", "-from", "ACME-thermo.*", "-schema", "hvac.*", "-s",
                   "acme-ctl.test", "-t", "acme-thermo.main", "hvac.request", "request=gateinfo"}));
  auto request = peer.await([](const WireMessage& m) { return m.schema == "hvac.request"; });
  ASSERT_TRUE(request) << send.output();
  // No -m was given, so this pins down the default message type.
  EXPECT_EQ(request->type, "xpl-cmnd");
  EXPECT_EQ(request->target(), "acme-thermo.main");
  EXPECT_EQ(request->value("request"), "gateinfo");
  // It was registered before it sent: its heartbeat came first.
  bool heartbeatFirst = false;
  // Only the first message from the tool decides, hence the break. If none was heard, the flag
  // stays false and the test fails.
  for (const auto& m : peer.heard()) {
    if (m.source() != "acme-ctl.test") continue;
    heartbeatFirst = m.schema == "hbeat.app";
    break;
  }
  EXPECT_TRUE(heartbeatFirst);

  // Messages that fail a filter are not printed; the first that passes ends it.
  ASSERT_TRUE(peer.send("xpl-stat", "sensor.basic", {{"n", "1"}}));
  PeerApp other("other-thermo.main");
  ASSERT_TRUE(other.send("xpl-stat", "hvac.gateinfo", {{"n", "2"}}));
  ASSERT_TRUE(
      peer.send("xpl-stat", "hvac.gateinfo", {{"n", "3"}, {"text", "two words"}}, "acme-ctl.test"));
  // The 5 s are well below the 20 s of -w, so the exit must come from -n 1 being reached and not
  // from the time limit.
  EXPECT_EQ(send.waitExit(5000), 0) << send.output();
  const auto lines = messageLines(send.output());
  ASSERT_EQ(lines.size(), 1u) << send.output();
  EXPECT_NE(
      lines[0].find(" xpl-stat acme-thermo.main acme-ctl.test hvac.gateinfo n=3 text=two words"),
      std::string::npos)
      << lines[0];
}

TEST(SenderWaitMode, WithoutFiltersEveryOtherMessageCountsUntilTheTimeOut) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  PeerApp peer("acme-thermo.main");
  ASSERT_TRUE(peer.announce());

  // Taken before the tool starts, so its start-up can only lengthen the measured time and the
  // lower bound of 3 s holds.
  const auto start = std::chrono::steady_clock::now();
  ToolProcess send(withProgram(XPL_SEND_BINARY, {"-w", "3", "-s", "acme-ctl.test", "test.basic"}));
  // Seeing the tool's message first proves that it has registered and sent, so the two answers
  // below cannot arrive too early.
  ASSERT_TRUE(peer.await([](const WireMessage& m) { return m.schema == "test.basic"; }));
  for (const char* n : {"1", "2"}) ASSERT_TRUE(peer.send("xpl-trig", "any.thing", {{"n", n}}));
  EXPECT_EQ(send.waitExit(10000), 0) << send.output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const auto lines = messageLines(send.output());
  // The hub relays the tool's own test.basic back to it as well. That copy must not be printed, or
  // there would be more than two lines.
  ASSERT_EQ(lines.size(), 2u) << send.output();
  EXPECT_NE(lines[1].find("any.thing n=2"), std::string::npos);
}

TEST(SenderWaitMode, NothingMatchingExitsOneAfterTheTimeOut) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  PeerApp peer("acme-thermo.main");
  ASSERT_TRUE(peer.announce());

  const auto start = std::chrono::steady_clock::now();
  ToolProcess send(withProgram(XPL_SEND_BINARY, {"-w", "2", "-type", "trig", "-from", "acme-*",
                                                 "-s", "acme-ctl.test", "hvac.request"}));
  ASSERT_TRUE(peer.await([](const WireMessage& m) { return m.schema == "hvac.request"; }));
  // It passes -from acme-* but fails -type trig, so a single failed filter is enough to reject a
  // message.
  ASSERT_TRUE(peer.send("xpl-stat", "hvac.gateinfo", {}));  // a status, not a trigger
  EXPECT_EQ(send.waitExit(10000), 1) << send.output();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_NE(send.output().find("xpl-send: nothing matched within 2 s"), std::string::npos)
      << send.output();
  EXPECT_TRUE(messageLines(send.output()).empty()) << send.output();
}

TEST(SenderWaitMode, WithoutAHubNothingIsSentAndTheStatusIsOne) {
  Sniffer sniffer;
  ASSERT_TRUE(sniffer.ok());
  ToolProcess send(withProgram(XPL_SEND_BINARY, {"-w", "1", "-s", "acme-ctl.test", "test.basic"}));
  EXPECT_EQ(send.waitExit(10000), 1) << send.output();
  EXPECT_NE(send.output().find("no hub relayed our heartbeat within 1 s; nothing sent"),
            std::string::npos)
      << send.output();
  bool heartbeat = false;
  // Read after the tool has exited, so whatever it broadcast has been sent by now. The heartbeat
  // must be there, which shows that the sniffer works and that the absence of test.basic means
  // something.
  for (const auto& m : sniffer.drain()) {
    EXPECT_NE(m.schema, "test.basic");
    heartbeat = heartbeat || m.schema == "hbeat.app";
  }
  EXPECT_TRUE(heartbeat);
}

TEST(LoggerFilters, OnlyMatchingMessagesAreShown) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  struct Message {
    const char* type;
    const char* source;
    const char* schema;
  };
  const std::vector<Message> messages = {
      {"xpl-trig", "acme-sensor.kitchen", "sensor.basic"},
      {"xpl-stat", "acme-sensor.kitchen", "sensor.basic"},
      {"xpl-trig", "ACME-Lamp.hall", "control.basic"},
      {"xpl-trig", "other-sensor.x", "sensor.basic"},
      {"xpl-cmnd", "acme-sensor.porch", "SENSOR.request"},
      {"xpl-trig", "acme-zz.end", "sensor.request"},  // every case below shows this one
  };
  struct Case {
    std::vector<std::string> options;
    std::vector<int> shown;  // message numbers, from 1
  };
  // Repeating an option widens the choice, while different options narrow it. In the sixth case
  // messages 1, 2, 3, 4 and 6 have an accepted type, but only 1, 2 and 6 also come from *.kitchen
  // or *.end. In the seventh, 1, 2, 5 and 6 match the pattern, and -n 2 stops after 1 and 2.
  // Letter case is ignored: acme-* takes ACME-Lamp.hall, and sensor.* takes SENSOR.request.
  const std::vector<Case> cases = {
      {{"-type", "trig"}, {1, 3, 4, 6}},
      {{"-from", "acme-*"}, {1, 2, 3, 5, 6}},
      {{"-schema", "sensor.*"}, {1, 2, 4, 5, 6}},
      {{"-type", "xpl-trig", "-from", "ACME-*"}, {1, 3, 6}},
      {{"-schema", "control.*", "-schema", "sensor.request"}, {3, 5, 6}},
      {{"-type", "stat", "-type", "trig", "-from", "*.kitchen", "-from", "*.end"}, {1, 2, 6}},
      {{"-from", "?cme-[sz]*.*", "-n", "2"}, {1, 2}},  // ends by itself after two
      {{"-raw", "-from", "other-*", "-from", "*.end"}, {4, 6}},
  };
  // All loggers run side by side and are ready before the first message goes out, so one round of
  // messages serves every case.
  std::vector<std::unique_ptr<ToolProcess>> loggers;
  for (const auto& c : cases) {
    loggers.push_back(std::make_unique<ToolProcess>(withProgram(XPL_LOGGER_BINARY, c.options)));
    ASSERT_TRUE(loggerReady(*loggers.back())) << loggers.back()->output();
  }
  UdpPeer sender;
  std::vector<std::string> texts;
  for (size_t i = 0; i < messages.size(); i++) {
    const Message& m = messages[i];
    texts.push_back(wireText(m.type, m.source, "*", m.schema, {{"n", std::to_string(i + 1)}}));
    ASSERT_TRUE(sender.broadcast(texts.back()));
  }
  for (size_t k = 0; k < cases.size(); k++) {
    const Case& c = cases[k];
    ToolProcess& logger = *loggers[k];
    SCOPED_TRACE(testing::PrintToString(c.options));
    const bool raw = c.options[0] == "-raw";
    // Waiting for the last expected message means the earlier ones are out too, as messages are
    // sent in order. The line break keeps the number from matching just the start of a longer one.
    const std::string last = "n=" + std::to_string(c.shown.back()) + "\n";
    EXPECT_TRUE(logger.waitForOutput(last, 5000)) << logger.output();
    // Only the case with -n 2 has "2" as its last option. That logger must end by itself; the
    // others run until they are stopped.
    if (c.options.back() == "2") {
      EXPECT_EQ(logger.waitExit(5000), 0);
    } else {
      EXPECT_EQ(logger.stop(), 0);
    }
    const std::string out = logger.output();
    for (size_t i = 0; i < messages.size(); i++) {
      const bool expected =
          std::find(c.shown.begin(), c.shown.end(), static_cast<int>(i + 1)) != c.shown.end();
      const std::string shown = raw ? texts[i] + "\n"
                                    : std::string(" ") + messages[i].type + " " +
                                          messages[i].source + " * " + messages[i].schema +
                                          " n=" + std::to_string(i + 1) + "\n";
      // Checks both directions: a listed message must be in the output, and an unlisted one must
      // not.
      EXPECT_EQ(out.find(shown) != std::string::npos, expected) << i + 1 << "\n" << out;
    }
    if (!raw) {
      // The count also catches stamped lines that belong to none of the messages, such as a
      // relayed heartbeat.
      EXPECT_EQ(messageLines(out).size(), c.shown.size()) << out;
    }
  }
}

// The time limit holds on a busy network too, where the loop never has a
// quiet moment.
TEST(LoggerLoop, TimeLimitEndsTheLoggerWhileMessagesKeepComing) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  ToolProcess logger({XPL_LOGGER_BINARY, "-w", "2"});
  ASSERT_TRUE(loggerReady(logger)) << logger.output();
  const auto start = std::chrono::steady_clock::now();
  UdpPeer sender;
  int status = -1;
  for (int i = 0; status < 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8);
       i++) {
    sender.broadcast(
        wireText("xpl-trig", "acme-busy.one", "*", "test.basic", {{"n", std::to_string(i)}}));
    // This wait also paces the loop: about ten messages a second, so the logger's loop sees steady
    // traffic. The status stays negative until the logger has ended.
    status = logger.waitExit(100);
  }
  EXPECT_EQ(status, 0) << "still running after 8 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // About twenty messages fit into the 2 s, so more than five proves that the logger was really
  // handling traffic when its time ran out.
  EXPECT_GT(messageLines(logger.output()).size(), 5u);
}

// An idle logger waits in the library's loop, whose poll wakes once a
// second; it does not poll in short slices.
TEST(LoggerLoop, IdleLoggerWakesAboutOnceASecond) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  ToolProcess logger({XPL_LOGGER_BINARY});
  ASSERT_TRUE(loggerReady(logger)) << logger.output();
  // Counts how often the process gave up the CPU to wait, which an idle poll loop does once per
  // round. Matching at position 0 skips the nonvoluntary line, and 24 is the length of the label
  // with its colon. The result is -1 if the line cannot be read.
  auto wakeUps = [&] {
    std::ifstream status("/proc/" + std::to_string(logger.pid()) + "/status");
    long count = -1;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count = std::stol(line.substr(24));
    return count;
  };
  // Lets the start-up work settle, so that its waits are not counted as idle wake-ups.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long before = wakeUps();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long woke = wakeUps() - before;
  ASSERT_GE(before, 0);
  // One wake-up a second gives about 5 in the 5 s measured; the range from 3 to 10 leaves room for
  // timing and a few extra waits.
  EXPECT_GE(woke, 3);
  EXPECT_LE(woke, 10);  // slices of 200 ms would give about 25
  EXPECT_EQ(logger.stop(), 0);
}

}  // namespace
