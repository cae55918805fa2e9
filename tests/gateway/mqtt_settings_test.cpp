// The "-mqtt FILE" settings: the file's keys and defaults, each kind of
// mistake told with the file, line and key, the password taken only from
// its own file and never shown; the real daemon refusing a bad file at
// start-up with status 1 before it says anything on xPL; and the file that
// keeps the gateway id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gateway_harness.h"
#include "mqtt.h"

namespace {

using gwtest::ScratchDir;

// Writes a file into the scratch directory and returns its path. An existing file of that name is
// replaced, which lets a test reuse one name for case after case. The default mode, 0600, keeps a
// password file clear of the warning about readable files, so only a test that wants that warning
// passes another mode.
std::string write(const ScratchDir& dir, const std::string& name, const std::string& text,
                  mode_t mode = 0600) {
  const std::string path = dir.file(name);
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the whole
  // text is in the file before the path is handed on.
  std::ofstream(path) << text;
  // The umask limits the mode a new file gets but not chmod, so the file ends up with the mode
  // asked for, whatever umask the tests run under.
  chmod(path.c_str(), mode);
  return path;
}

// One settings object goes through all three reads, so the test also shows that each read starts
// again from the defaults instead of adding to what the last one left.
TEST(MqttSettings, DefaultsAndEveryKey) {
  ScratchDir dir;
  MqttSettings s;
  std::string error, warning;
  ASSERT_TRUE(
      mqttReadSettings(write(dir, "empty.conf", "# nothing\n\n").c_str(), &s, &error, &warning))
      << error;
  EXPECT_EQ(s.host, "localhost");
  EXPECT_EQ(s.effectivePort(), 1883);
  EXPECT_EQ(s.topic, "razizeded-ive");
  EXPECT_TRUE(s.discovery);
  EXPECT_EQ(s.discoveryPrefix, "homeassistant");
  EXPECT_EQ(s.keepalive, 60);
  EXPECT_EQ(std::vector<int>({s.minF, s.maxF, s.minC, s.maxC, s.minHumidity, s.maxHumidity}),
            std::vector<int>({40, 99, 5, 37, 10, 90}));

  // The file ends in a newline but the password expected below does not: the line end is not part
  // of the password.
  const std::string pw = write(dir, "pw", "s3cret-word\n");
  // One letter is no certificate. Reading the settings accepts it all the same, so this file only
  // has to be there and readable.
  const std::string ca = write(dir, "ca.pem", "x");
  // The spacing varies on purpose: blanks around the equals sign, none at all, and blanks before
  // and after a whole line. The user name must still come out as "house".
  const std::string all =
      "host = 127.0.0.1\n  username = house  \nport=1999\npassword-file = " + pw +
      "\nclient-id = me\ntopic = home/gw\ndiscovery = no\n"
      "discovery-prefix = ha\ntls-ca-file = " +
      ca +
      "\nkeepalive = 30\nmin-temperature-f = 50\nmax-temperature-f = 85\n"
      "min-temperature-c = 10\nmax-temperature-c = 30\nmin-humidity = 20\n"
      "max-humidity = 60\n";
  ASSERT_TRUE(mqttReadSettings(write(dir, "all.conf", all).c_str(), &s, &error, &warning)) << error;
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.username, "house");
  EXPECT_EQ(s.password, "s3cret-word");
  EXPECT_EQ(s.effectivePort(), 1999);
  EXPECT_EQ(s.clientId, "me");
  EXPECT_EQ(s.topic, "home/gw");
  EXPECT_FALSE(s.discovery);
  EXPECT_EQ(s.discoveryPrefix, "ha");
  EXPECT_TRUE(s.tls());
  EXPECT_EQ(s.keepalive, 30);
  EXPECT_EQ(std::vector<int>({s.minF, s.maxF, s.minC, s.maxC, s.minHumidity, s.maxHumidity}),
            std::vector<int>({50, 85, 10, 30, 20, 60}));
  EXPECT_TRUE(warning.empty()) << warning;

  // TLS alone moves the default port.
  ASSERT_TRUE(mqttReadSettings(write(dir, "tls.conf", "tls-ca-file = " + ca + "\n").c_str(), &s,
                               &error, &warning));
  // The read before this one set port 1999. Getting 8883 here needs both the reset to defaults and
  // the CA file.
  EXPECT_EQ(s.effectivePort(), 8883);
}

TEST(MqttSettings, MistakesNameFileLineAndKey) {
  ScratchDir dir;
  const std::string pw = write(dir, "pw", "s3cret-word\n");
  write(dir, "empty-pw", "");
  struct Case {
    const char* text;
    // Looked for anywhere in the error, so an entry may stop short of the full text, or leave out
    // the line number.
    const char* message;  // after "FILE:"
  };
  const Case cases[] = {
      {"host = 127.0.0.1\ncolour = blue\n", "2: \"colour\": unknown key"},
      {"port = 0\n", "1: \"port\": bad value \"0\""},
      {"port = 70000\n", "1: \"port\": bad value"},
      {"port = 18x\n", "1: \"port\": bad value"},
      {"discovery = maybe\n", "1: \"discovery\": bad value"},
      {"topic = a/+/b\n", "1: \"topic\": bad value"},
      {"topic = /lead\n", "1: \"topic\": bad value"},
      {"keepalive = 2\n", "1: \"keepalive\": bad value"},
      {"max-humidity = 101\n", "1: \"max-humidity\": bad value"},
      {"just words\n", "1: \"just words\": expected \"name = value\""},
      {"port = 1\nport = 2\n", "2: \"port\": given twice"},
      {"host = no-such-host.invalid\n", "\"host\": must be an address or a name of /etc/hosts"},
      {"min-temperature-f = 90\nmax-temperature-f = 80\n", "a minimum set point is not below"},
      {"username = u\npassword-file = /nonexistent/pw\n", "2: \"password-file\": cannot read"},
      {"username = u\npassword-file = EMPTY\n", "\"password-file\": EMPTY holds no password"},
      {"password-file = PW\n", "1: \"password-file\": needs a username"},
      {"tls-ca-file = /nonexistent/ca\n", "1: \"tls-ca-file\": cannot read"},
      {"tls-ca-file = PW\ntls-cert-file = PW\n", "tls-cert-file and tls-key-file go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // EMPTY and PW stand for paths known only at run time. "password-file = PW" is read as the
    // path of the file holding the password.
    for (auto [mark, path] : {std::pair{"EMPTY", dir.file("empty-pw")}, std::pair{"PW", pw}}) {
      // The search starts from the beginning after each replacement, so it ends only if the
      // inserted path does not contain the mark itself. The file names are in lower case for that
      // reason to hold.
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, strlen(mark), path);
    }
    std::string message = c.message;
    for (size_t at; (at = message.find("EMPTY")) != std::string::npos;)
      message.replace(at, 5, dir.file("empty-pw"));
    const std::string file = write(dir, "bad.conf", text);
    MqttSettings s;
    std::string error, warning;
    EXPECT_FALSE(mqttReadSettings(file.c_str(), &s, &error, &warning));
    // rfind with position 0 can match only at the start, so this asks that the error begin with
    // the file's path and a colon.
    EXPECT_EQ(error.rfind(file + ":", 0), 0u) << error;
    EXPECT_NE(error.find(message), std::string::npos) << error;
    // Matters most for the cases that name the password file: its contents must not leak into the
    // message, even when it is given as a certificate.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

TEST(MqttSettings, PasswordFileOthersCanReadIsAWarning) {
  ScratchDir dir;
  const std::string pw = write(dir, "pw", "s3cret-word\n", 0644);
  MqttSettings s;
  std::string error, warning;
  // The loose mode does not stop the read: it succeeds, and the remark comes back in the warning
  // string, not in the error.
  ASSERT_TRUE(
      mqttReadSettings(write(dir, "a.conf", "username = u\npassword-file = " + pw + "\n").c_str(),
                       &s, &error, &warning));
  EXPECT_NE(warning.find("is readable by others"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("s3cret"), std::string::npos);
}

// The real daemon: a bad file or a missing file name ends it at once with
// status 1 and the message, before its first heartbeat.
TEST(MqttStartup, BadSettingsEndTheDaemonBeforeAnyXpl) {
  ScratchDir dir;
  const std::string bad = write(dir, "bad.conf", "host = 127.0.0.1\nbogus = 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-d", "-mqtt", bad}, bad + ":2: \"bogus\": unknown key"},
      {{"-d", "-mqtt", dir.file("missing.conf")}, "cannot read the MQTT settings"},
      {{"-d", "-mqtt"}, "usage: razizeded-ive [-d] [-f] [-mqtt FILE]\n"},
  };
  gwtest::Controller controller;
  ASSERT_TRUE(controller.ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    gwtest::GatewayDaemon daemon;
    // Taken before the daemon starts, so that everything it might send falls within the range
    // checked below, and nothing from an earlier case does.
    const size_t from = controller.mark();
    daemon.start(c.args);
    EXPECT_EQ(daemon.waitExit(10000), 1);
    EXPECT_NE(daemon.log().find(c.message), std::string::npos) << daemon.log();
    // Listening goes on after the exit, so a message sent just before it would still be heard.
    controller.listen(500);
    EXPECT_TRUE(controller.matching(gwtest::fromGateway("hbeat.app"), from).empty());
    // An xPL device waiting for its configuration announces itself with config.app instead of
    // hbeat.app, so both have to be absent.
    EXPECT_TRUE(controller.matching(gwtest::fromGateway("config.app"), from).empty());
  }
}

}  // namespace

namespace {

// The example installed beside the real settings reads as it is shipped.
TEST(MqttSettings, TheShippedExampleReads) {
  MqttSettings s;
  std::string error, warning;
  // RAZ_SOURCE_DIR is joined to the path by the compiler, so it must be defined as a quoted
  // string.
  EXPECT_TRUE(mqttReadSettings(RAZ_SOURCE_DIR "/packaging/mqtt.conf.example", &s, &error, &warning))
      << error;
  EXPECT_EQ(s.topic, "razizeded-ive");
}

}  // namespace

namespace {

// The gateway id is made once and kept; the file it is kept in is only
// ever a regular file of its own: a symbolic link or a pipe put there
// under its name is neither written through nor waited on.
TEST(MqttGatewayId, KeptInARegularFileOnly) {
  ScratchDir dir;
  const std::string plain = dir.file("plain.id");
  const std::string id = mqttGatewayId(plain.c_str());
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(gwtest::readFile(plain), id + "\n");
  // The second call finds the file the first one made and must return the same id.
  EXPECT_EQ(mqttGatewayId(plain.c_str()), id);
  // Contents that are not an id are replaced: the fresh id is returned and also written to the
  // file.
  write(dir, "garbled.id", "not an id!\n");
  const std::string fresh = mqttGatewayId(dir.file("garbled.id").c_str());
  EXPECT_EQ(gwtest::readFile(dir.file("garbled.id")), fresh + "\n");

  const std::string victim = write(dir, "victim", "precious\n", 0644);
  const std::string usable = write(dir, "usable", "abc123\n", 0644);
  // Nothing holds the other end of this pipe, so an ordinary blocking open of it for reading would
  // hang the test.
  ASSERT_EQ(mkfifo(dir.file("pipe.id").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string target;  // a symbolic link to it, or "" for the pipe
  };
  const Case cases[] = {{"to-victim.id", victim}, {"to-usable.id", usable}, {"pipe.id", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    if (!c.target.empty()) {
      ASSERT_EQ(symlink(c.target.c_str(), path.c_str()), 0);
    }
    const std::string made = mqttGatewayId(path.c_str());
    EXPECT_EQ(made.size(), 12u);
    // "abc123" is what the "usable" file holds; getting it back would mean the link had been
    // followed for reading.
    EXPECT_NE(made, "abc123");
    struct stat info;
    // lstat describes the link itself, where stat would follow it and report the regular file
    // behind it. The link or pipe must still be there, not replaced by a new file.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(c.target.empty() ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode));
  }
  // Both targets keep their contents, so nothing was written through the links either.
  EXPECT_EQ(gwtest::readFile(victim), "precious\n");
  EXPECT_EQ(gwtest::readFile(usable), "abc123\n");
}

}  // namespace
