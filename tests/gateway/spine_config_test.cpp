// The gateway's settings over xPL, with the real binary: a first start
// without a configuration file announces the six settings with their types
// and defaults; a configuration is saved to razizeded-ive.xml and opens the
// link; a restart with that file comes up configured and opens the link at
// once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gateway_harness.h"
#include "spine_support.h"

namespace {

using gwtest::Controller;
using gwtest::fromGateway;
using gwtest::GatewayDaemon;

// Sends a request and waits up to five seconds for the reply. The result is empty if the command
// could not be sent, so callers assert on it before reading any field.
std::optional<WireMessage> ask(Controller& controller, const std::string& identity,
                               const std::string& schema) {
  if (!controller.command(identity, schema, {{"command", "request"}})) return std::nullopt;
  return controller.waitFor(
      [&](const WireMessage& m) {
        // The reply carries the same schema as the request, so the type and the source tell the
        // gateway's status message apart from other traffic.
        return m.type == "xpl-stat" && m.schema == schema && m.source() == identity;
      },
      5000);
}

// Any failure of stat counts as absent, not only a missing file.
bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The first thing written on a link that has just opened.
void expectLinkStart(spine::ServerConnection& link) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  auto first = link.nextBurst(5000);
  ASSERT_TRUE(first);
  // Two bytes for one empty line: each line goes out between a leading and a closing carriage
  // return.
  EXPECT_EQ(spine::shown(first->bytes), spine::shown("\r\r"));
}

TEST(Settings, FirstStartAnnouncesTheSixSettingsAndARestartKeepsTheSavedOnes) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  spine::LinkListener listener;
  ASSERT_TRUE(listener.ok());
  gwtest::ScratchDir dir;
  const std::string file = dir.file("razizeded-ive.xml");

  GatewayDaemon first(dir.path());
  first.start();
  auto beat = controller.waitFor(fromGateway("config.app"), 10000);
  ASSERT_TRUE(beat) << first.log();
  const std::string identity = beat->source();
  // Cuts the 17-character prefix, so "vellomo-calidrom.abc" would give "abc". This part comes back
  // below as the value of newconf.
  const std::string instance = identity.substr(std::string("vellomo-calidrom.").size());

  auto list = ask(controller, identity, "config.list");
  ASSERT_TRUE(list) << first.log();
  // The comparison covers order as well as content: four general entries come first, then the six
  // settings from type to rrddir.
  EXPECT_EQ(list->bodyLines(),
            (std::vector<std::string>{"reconf=newconf", "reconf=interval", "option=group[255]",
                                      "option=filter[255]", "reconf=type", "option=device",
                                      "option=net-address", "option=net-port", "option=rrd",
                                      "option=rrddir"}));
  auto current = ask(controller, identity, "config.current");
  ASSERT_TRUE(current) << first.log();
  EXPECT_EQ(current->bodyLines(),
            (std::vector<std::string>{"newconf=" + instance, "interval=5", "group=", "filter=",
                                      "type=", "device=", "net-address=", "net-port=", "rrd=false",
                                      "rrddir=/var/www/html/calidrome"}));
  // This has to run before the config.response below, which creates the file.
  EXPECT_FALSE(exists(file)) << "nothing to save before a configuration arrives";

  const std::string port = std::to_string(listener.port());
  ASSERT_TRUE(controller.command(identity, "config.response", gwtest::tcpConfig(listener.port())));
  auto link = listener.accept(5000);
  ASSERT_TRUE(link) << first.log();
  // Read once, without a retry, as soon as the link is accepted: the test relies on the daemon
  // saving before it connects.
  const std::string saved = gwtest::readFile(file);
  EXPECT_NE(saved.find("net-address"), std::string::npos) << saved;
  EXPECT_NE(saved.find("127.0.0.1"), std::string::npos) << saved;
  EXPECT_NE(saved.find(port), std::string::npos) << saved;
  expectLinkStart(*link);
  // The first daemon must be gone before the second starts, so that the next accepted connection
  // can only come from the second.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_TRUE(link->closedByPeer(2000));
  EXPECT_TRUE(spine::sanitizerClean(first.log()));

  // The restart: configured from the file, link opened before anything else.
  const size_t restartMark = controller.mark();
  GatewayDaemon second(dir.path());
  second.start();
  // No config.response was sent to this daemon, so its address and port can only come from the
  // saved file.
  auto relink = listener.accept(5000);
  ASSERT_TRUE(relink) << second.log();
  expectLinkStart(*relink);
  auto normal = controller.waitFor(fromGateway("hbeat.app"), 10000);
  ASSERT_TRUE(normal) << second.log();
  EXPECT_EQ(normal->source(), identity);
  auto again = ask(controller, identity, "config.current");
  ASSERT_TRUE(again) << second.log();
  EXPECT_EQ(again->value("type"), "net-address");
  EXPECT_EQ(again->value("net-address"), "127.0.0.1");
  EXPECT_EQ(again->value("net-port"), port);
  // The mark was taken before the second start, so an unconfigured heartbeat at any point since
  // then would fail here.
  EXPECT_TRUE(controller.matching(fromGateway("config.app"), restartMark).empty());
  EXPECT_EQ(second.stop(), 0);
  EXPECT_TRUE(spine::sanitizerClean(second.log()));
}

}  // namespace
