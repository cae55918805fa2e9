// What the real daemon's configuration save may replace, run as root in a
// mount namespace of the test's own with a private tmpfs (nothing of the
// host is touched; device nodes are made there with mknod, another user's
// files are chowned to 65534):
//  - in place of its file: a link to a device node, a link of another user,
//    a link in a directory others may write to (all refused, with the
//    reason on standard error under "-d"), a link to a file of its own user
//    or to another user's file (followed), a device node or a directory
//    itself (refused);
//    each outcome is checked on the file system afterwards;
//  - temporary files that a killed save left are removed at start, beside
//    the file the save would replace, and only there;
//  - settings that cannot be right: a net-port outside 1 to 65535 opens
//    nothing, a newconf that is no valid instance id leaves the identity.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "gateway_harness.h"
#include "spine_support.h"

namespace {

using gwtest::Controller;
using gwtest::fromGateway;
using gwtest::GatewayDaemon;
using gwtest::schemaIs;

constexpr const char* kFileName = "razizeded-ive.xml";
constexpr uid_t kOther = 65534;

const std::string kGoodFile =
    "[vellomo-calidrom]\n"
    "reconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n"
    "reconf=type\noption=device\noption=net-address\noption=net-port\noption=rrd\n"
    "option=rrddir\n"
    "newconf=fromfile\ninterval=5\nfilter=\ngroup=\ntype=device\n"
    "device=/nonexistent/ttyS9\nrrd=false\nrrddir=/tmp/rrd-from-file\n";

// A tmpfs seen only by this test process and its children:
//   root/work   the daemon's working directory (root's, 0755)
//   root/mine   root's, 0755, with cfg.xml (root's, 0644)
//   root/theirs user 65534's, 0755, with cfg.xml (theirs, 0644)
//   root/devs   root's, 0755, with node, a character device (1,3)
class PrivateTree {
 public:
  PrivateTree() {
    const std::string root = dir_.path();
    ok_ = unshare(CLONE_NEWNS) == 0 &&
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount("raz-save", root.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    if (!ok_) return;
    for (const char* sub : {"work", "mine", "theirs", "devs"}) mkdir(path(sub).c_str(), 0755);
    put(path("mine/cfg.xml"), kGoodFile);
    put(path("theirs/cfg.xml"), kGoodFile);
    ok_ = chown(path("theirs").c_str(), kOther, kOther) == 0 &&
          chown(path("theirs/cfg.xml").c_str(), kOther, kOther) == 0 &&
          mknod(path("devs/node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  }
  ~PrivateTree() { umount2(dir_.path().c_str(), MNT_DETACH); }

  bool ok() const { return ok_; }
  std::string path(const std::string& sub) const { return dir_.path() + "/" + sub; }
  std::string work() const { return path("work"); }
  std::string config() const { return path(std::string("work/") + kFileName); }

  static void put(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  gwtest::ScratchDir dir_;
  bool ok_ = false;
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(listing);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string linkText(const std::string& link) {
  char buffer[4096];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  return length < 0 ? "" : std::string(buffer, static_cast<size_t>(length));
}

struct stat statOf(const std::string& path) {
  struct stat info = {};
  lstat(path.c_str(), &info);
  return info;
}

WirePairs tcpConfigTo(const std::string& port) {
  return {{"type", "net-address"}, {"net-address", "127.0.0.1"}, {"net-port", port}};
}

// ---- What stands where the file goes ---------------------------------------------------

struct InPlace {
  const char* name;
  enum Kind { kLink, kLinkOfOther, kDeviceNode, kDirectory } kind;
  const char* linkTo;     // under the tree's root, for the links
  mode_t workMode;        // of the daemon's working directory
  const char* refusal;    // the reason given ({root}: the tree's), or "" when saved
};

void PrintTo(const InPlace& c, std::ostream* out) {
  *out << c.name;
}

const InPlace kInPlace[] = {
    {"LinkToADeviceNode", InPlace::kLink, "devs/node", 0755,
     "{root}/devs/node is a character device, not a regular file"},
    {"LinkOfAnotherUser", InPlace::kLinkOfOther, "theirs/cfg.xml", 0755,
     "symbolic link razizeded-ive.xml belongs to user 65534, neither this process's user nor root"},
    {"LinkInAWorldWritableDirectory", InPlace::kLink, "mine/cfg.xml", 01777,
     "symbolic link razizeded-ive.xml is in the working directory, which others may write to"},
    {"LinkToAFileOfItsOwnUser", InPlace::kLink, "mine/cfg.xml", 0755, ""},
    {"LinkToAnotherUsersFile", InPlace::kLink, "theirs/cfg.xml", 0755, ""},
    {"DeviceNode", InPlace::kDeviceNode, "", 0755,
     "razizeded-ive.xml is a character device, not a regular file"},
    {"Directory", InPlace::kDirectory, "", 0755, "Is a directory (21)"},
};

class SaveTarget : public ::testing::TestWithParam<InPlace> {};

TEST_P(SaveTarget, OnlyARegularFileBehindATrustedLinkIsReplaced) {
  const InPlace& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for device nodes and other owners";
  PrivateTree tree;
  if (!tree.ok()) GTEST_SKIP() << "no private mount namespace here";
  const std::string file = tree.config();
  const bool link = c.kind == InPlace::kLink || c.kind == InPlace::kLinkOfOther;
  const std::string target = link ? tree.path(c.linkTo) : file;
  if (c.kind == InPlace::kDeviceNode) {
    ASSERT_EQ(mknod(file.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  } else if (c.kind == InPlace::kDirectory) {
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    if (c.kind == InPlace::kLinkOfOther) {
      ASSERT_EQ(lchown(file.c_str(), kOther, kOther), 0);
    }
  }
  ASSERT_EQ(chmod(tree.work().c_str(), c.workMode), 0);
  const struct stat before = statOf(target);
  const std::string targetDir = target.substr(0, target.rfind('/'));

  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  spine::LinkListener server;
  ASSERT_TRUE(server.ok());
  GatewayDaemon daemon(tree.work());
  daemon.start({"-d"});
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  ASSERT_TRUE(controller.command(identity, "config.response",
                                 tcpConfigTo(std::to_string(server.port()))));
  EXPECT_TRUE(server.accept(5000)) << "the configuration was not applied\n" << daemon.log();

  const struct stat after = statOf(target);
  const bool saved = *c.refusal == '\0';
  if (link) {
    EXPECT_TRUE(S_ISLNK(statOf(file).st_mode)) << "the link stays";
    EXPECT_EQ(linkText(file), target);
  }
  const std::string text = gwtest::readFile(target);
  if (saved) {
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_NE(text.find("\nnet-port=" + std::to_string(server.port()) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename";
    EXPECT_EQ(after.st_uid, before.st_uid) << "the file keeps its owner";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(daemon.log().find("configuration not saved"), std::string::npos) << daemon.log();
  } else {
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same " << target;
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(text, kGoodFile);
    }
    std::string why = c.refusal;
    if (why.rfind("{root}/", 0) == 0) why = tree.path(why.substr(7));
    EXPECT_NE(daemon.log().find("configuration not saved to razizeded-ive.xml: " + why + "\n"),
              std::string::npos)
        << daemon.log();
  }
  std::vector<std::string> expected = {"cfg.xml"};
  if (targetDir == tree.work()) expected = {kFileName};
  if (targetDir == tree.path("devs")) expected = {"node"};
  EXPECT_EQ(entries(targetDir), expected) << "nothing left beside the file";
  EXPECT_EQ(entries(tree.work()), std::vector<std::string>{kFileName});
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(InPlaceOfTheFile, SaveTarget, ::testing::ValuesIn(kInPlace),
                         [](const ::testing::TestParamInfo<InPlace>& info) {
                           return std::string(info.param.name);
                         });

// ---- Temporary files of a save that was killed ----------------------------------------

struct Leftovers {
  const char* name;
  enum Kind { kFile, kTrustedLink, kLinkOfOther } kind;
  bool removed;  // the stale ones beside the file that would be replaced
};

void PrintTo(const Leftovers& c, std::ostream* out) {
  *out << c.name;
}

const Leftovers kLeftovers[] = {
    {"BesideTheFile", Leftovers::kFile, true},
    {"BesideTheTargetOfATrustedLink", Leftovers::kTrustedLink, true},
    {"BesideTheTargetOfALinkOfAnotherUser", Leftovers::kLinkOfOther, false},
};

class StaleTemporaryFiles : public ::testing::TestWithParam<Leftovers> {};

TEST_P(StaleTemporaryFiles, AreRemovedAtStartOnlyWhereTheSaveWouldMakeThem) {
  const Leftovers& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for another user's link";
  PrivateTree tree;
  if (!tree.ok()) GTEST_SKIP() << "no private mount namespace here";
  std::string dir = tree.work();
  std::string base = kFileName;
  if (c.kind == Leftovers::kFile) {
    PrivateTree::put(tree.config(), kGoodFile);
  } else {
    dir = tree.path(c.kind == Leftovers::kTrustedLink ? "mine" : "theirs");
    base = "cfg.xml";
    ASSERT_EQ(symlink((dir + "/cfg.xml").c_str(), tree.config().c_str()), 0);
    if (c.kind == Leftovers::kLinkOfOther) {
      ASSERT_EQ(lchown(tree.config().c_str(), kOther, kOther), 0);
    }
  }
  const std::vector<std::string> stale = {"." + base + ".AbC123", "." + base + ".q9Z0a1"};
  for (const auto& name : stale) PrivateTree::put(dir + "/" + name, "[vellomo-calidrom]\nnew");
  // Not of the pattern, or not a regular file: never touched.
  const std::vector<std::string> kept = {
      "." + base + ".AbC12", "." + base + ".AbC1234", "." + base + ".AbC-23", base + ".AbC123",
      ".other.xml.AbC123",   "." + base + ".Dir123", "." + base + ".Lnk123"};
  for (size_t i = 0; i + 2 < kept.size(); i++) PrivateTree::put(dir + "/" + kept[i], "keep");
  ASSERT_EQ(mkdir((dir + "/" + kept[kept.size() - 2]).c_str(), 0755), 0);
  ASSERT_EQ(symlink("cfg.xml", (dir + "/" + kept.back()).c_str()), 0);

  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  GatewayDaemon daemon(tree.work());
  daemon.start({"-d"});
  ASSERT_FALSE(controller.gatewayIdentity().empty()) << daemon.log();

  std::vector<std::string> expected = kept;
  expected.push_back(base);
  if (!c.removed) expected.insert(expected.end(), stale.begin(), stale.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir), expected);
  EXPECT_EQ(gwtest::readFile(dir + "/" + base), kGoodFile);
  EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Start, StaleTemporaryFiles, ::testing::ValuesIn(kLeftovers),
                         [](const ::testing::TestParamInfo<Leftovers>& info) {
                           return std::string(info.param.name);
                         });

// ---- Settings that cannot be right ------------------------------------------------------

TEST(RefusedSettings, NetPortOutsideOneTo65535OpensNothing) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  GatewayDaemon daemon;
  daemon.start({"-d"});
  const std::string identity = controller.gatewayIdentity();
  ASSERT_FALSE(identity.empty()) << daemon.log();
  const struct {
    const char* port;
    uint16_t wrapsTo;  // where the port modulo 65536 would have connected
  } cases[] = {{"99999", 34463}, {"-1", 65535}, {"70000", 4464}, {"65536", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    std::optional<spine::LinkListener> wrong;
    if (c.wrapsTo != 0) wrong.emplace(c.wrapsTo);
    const size_t from = daemon.log().size();
    ASSERT_TRUE(controller.command(identity, "config.response", tcpConfigTo(c.port)));
    EXPECT_TRUE(daemon.waitForLog(std::string("net-port ") + c.port +
                                      " is no TCP port: no link opened\n",
                                  5000, from))
        << daemon.log();
    if (wrong && wrong->ok()) {
      EXPECT_FALSE(wrong->accept(2000)) << "connected to " << c.wrapsTo;
    }
  }
  // Still listening to the configuration that mends it.
  spine::LinkListener server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(controller.command(identity, "config.response",
                                 tcpConfigTo(std::to_string(server.port()))));
  EXPECT_TRUE(server.accept(5000)) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
}

// The newconf the gateway announces, asked for after a configuration.
std::string announcedNewconf(Controller& controller, const std::string& identity) {
  controller.command(identity, "config.current", {{"command", "request"}});
  auto current = controller.waitFor(fromGateway("config.current"), 5000);
  return current ? current->source() + " " + current->value("newconf") : "<no answer>";
}

TEST(RefusedSettings, NewconfThatIsNoInstanceIdLeavesTheIdentity) {
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  gwtest::ScratchDir dir;
  const std::string identity = "vellomo-calidrom.kitchen";
  {
    GatewayDaemon daemon(dir.path());
    daemon.start({"-d"});
    const std::string first = controller.gatewayIdentity();
    ASSERT_FALSE(first.empty()) << daemon.log();
    ASSERT_TRUE(controller.command(first, "config.response", {{"newconf", "kitchen"}}));
    ASSERT_EQ(announcedNewconf(controller, identity), identity + " kitchen") << daemon.log();

    const std::string bad[] = {std::string(1400, 'a'), "abcdefgh-12345678", "kitchen.1",
                               "kit chen", "", "k\xc3\xbc" "che"};
    for (const std::string& newconf : bad) {
      SCOPED_TRACE(newconf.substr(0, 20));
      const size_t mark = controller.mark();
      ASSERT_TRUE(controller.command(identity, "config.response",
                                     {{"newconf", newconf}, {"rrd", "false"}}));
      EXPECT_EQ(announcedNewconf(controller, identity), identity + " kitchen");
      EXPECT_TRUE(controller.matching(schemaIs("config.end"), mark).empty()) << "no goodbye";
      EXPECT_NE(daemon.configFile().find("\nnewconf=kitchen\n"), std::string::npos)
          << daemon.configFile();
    }
    EXPECT_EQ(daemon.stop(), 0);
  }
  {
    // The saved file brings the same identity back.
    GatewayDaemon daemon(dir.path());
    daemon.start({"-d"});
    auto beat = controller.waitFor(fromGateway("hbeat.app"), 10000);
    ASSERT_TRUE(beat) << daemon.log();
    EXPECT_EQ(beat->source(), identity);
    // The longest valid id is taken.
    ASSERT_TRUE(controller.command(identity, "config.response",
                                   {{"newconf", "abcdefgh-1234567"}}));
    const std::string renamed = "vellomo-calidrom.abcdefgh-1234567";
    EXPECT_TRUE(controller.waitFor(
        [&](const WireMessage& m) { return m.schema == "hbeat.app" && m.source() == renamed; },
        5000));
    EXPECT_EQ(daemon.stop(), 0);
  }
}

}  // namespace
