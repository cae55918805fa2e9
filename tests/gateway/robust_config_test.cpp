// The configuration file under faults, on the real daemon:
//  - damaged at start (empty, another device's, a broken header, noise, a
//    directory or a dangling link in its place, cut short, a NUL or an
//    over-long line inside): the daemon comes up unconfigured with the
//    defaults when the header does not match or the file cannot be read,
//    and with what the file holds otherwise (settings whose definitions it
//    lost get their defaults); a configuration received then is applied and
//    saved whole;
//  - impossible to write when a configuration arrives (a read-only file
//    system, a full one): the configuration is applied all the same and the
//    old file stays as it was, with nothing left beside it;
//  - in a directory that refuses new files while the file itself may be
//    written (the daemon runs as an unprivileged user): the file is
//    rewritten in place, same file, same owner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "gateway_harness.h"
#include "robust_support.h"
#include "spine_support.h"

namespace {

using gwtest::Controller;
using gwtest::fromGateway;
using gwtest::GatewayDaemon;

constexpr const char* kFileName = "razizeded-ive.xml";
constexpr const char* kHeader = "[vellomo-calidrom]\n";
constexpr const char* kDefinitions =
    "reconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n"
    "reconf=type\noption=device\noption=net-address\noption=net-port\noption=rrd\n"
    "option=rrddir\n";
constexpr const char* kValues =
    "newconf=fromfile\ninterval=5\nfilter=\ngroup=\ntype=device\n"
    "device=/nonexistent/ttyS9\nrrd=false\nrrddir=/tmp/rrd-from-file\n";

std::string goodFile() {
  return std::string(kHeader) + kDefinitions + kValues;
}

// The settings a service that was never configured gets.
const WirePairs kDefaults = {{"type", ""},        {"device", ""},
                             {"net-address", ""}, {"net-port", ""},
                             {"rrd", "false"},    {"rrddir", "/var/www/html/calidrome"}};

const WirePairs kFromFile = {{"type", "device"},
                             {"device", "/nonexistent/ttyS9"},
                             {"rrd", "false"},
                             {"rrddir", "/tmp/rrd-from-file"}};

// The gateway's first heartbeat (of either kind) and its config.current
// answer; empty messages when it did not say them.
struct Announced {
  WireMessage heartbeat;
  WireMessage current;
};

Announced announced(Controller& controller) {
  Announced out;
  auto beat = controller.waitFor(
      [](const WireMessage& m) {
        return (m.schema == "hbeat.app" || m.schema == "config.app") &&
               m.source().rfind("vellomo-calidrom.", 0) == 0;
      },
      10000);
  if (!beat) return out;
  out.heartbeat = *beat;
  controller.command(beat->source(), "config.current", {{"command", "request"}});
  auto current = controller.waitFor(fromGateway("config.current"), 5000);
  if (current) out.current = *current;
  return out;
}

::testing::AssertionResult holds(const WireMessage& m, const WirePairs& values) {
  if (!m.valid) return ::testing::AssertionFailure() << "no message";
  for (const auto& [name, value] : values) {
    if (m.value(name) != value) {
      return ::testing::AssertionFailure()
             << name << " is \"" << m.value(name) << "\", not \"" << value << "\" in\n"
             << m.raw;
    }
  }
  return ::testing::AssertionSuccess();
}

// The names in a directory other than `keep`.
std::vector<std::string> otherEntries(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != keep) out.push_back(name);
    }
    closedir(listing);
  }
  return out;
}

// ---- Damaged at start ------------------------------------------------------------------

struct DamagedFile {
  const char* name;
  enum Kind { kText, kDirectory, kDanglingLink } kind;
  std::string text;
  bool configured;    // comes up configured from what the file holds
  WirePairs current;  // config.current values then
};

void PrintTo(const DamagedFile& c, std::ostream* out) {
  *out << c.name;
}

std::string cutAfter(const std::string& marker) {
  const std::string good = goodFile();
  return good.substr(0, good.find(marker) + marker.size());
}

std::string withCrLf(std::string text) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) {
    text.replace(at, 1, "\r\n");
  }
  return text;
}

std::string noise() {
  std::string text;
  for (int i = 0; i < 600; i++) text += static_cast<char>((i * 131 + 7) & 0xff);
  return text;
}

const std::vector<DamagedFile> kDamaged = {
    {"good", DamagedFile::kText, goodFile(), true, kFromFile},
    {"empty", DamagedFile::kText, "", false, kDefaults},
    {"header only", DamagedFile::kText, kHeader, false, kDefaults},
    {"header of four characters", DamagedFile::kText,
     std::string("[ab]\n") + kDefinitions + kValues, false, kDefaults},
    {"header of another device", DamagedFile::kText,
     std::string("[acme-other]\n") + kDefinitions + kValues, false, kDefaults},
    {"header without a dash", DamagedFile::kText,
     std::string("[vellomocalidrom]\n") + kDefinitions + kValues, false, kDefaults},
    {"header without its end bracket", DamagedFile::kText,
     std::string("[vellomo-calidrom\n") + kDefinitions + kValues, false, kDefaults},
    {"lines ended by CR LF", DamagedFile::kText, withCrLf(goodFile()), false, kDefaults},
    {"noise", DamagedFile::kText, noise(), false, kDefaults},
    {"a directory in its place", DamagedFile::kDirectory, "", false, kDefaults},
    {"a link to nowhere in its place", DamagedFile::kDanglingLink, "", false, kDefaults},
    {"cut inside the definitions",
     DamagedFile::kText,
     cutAfter("option=device\nopt"),
     true,
     {{"type", ""},
      {"device", ""},
      {"net-address", ""},
      {"rrd", "false"},
      {"rrddir", "/var/www/html/calidrome"}}},
    {"cut inside a value",
     DamagedFile::kText,
     cutAfter("device=/nonexist"),
     true,
     {{"type", "device"}, {"device", "/nonexist"}, {"rrd", ""}, {"rrddir", ""}}},
    {"a NUL inside a value",
     DamagedFile::kText,
     std::string(kHeader) + kDefinitions +
         "newconf=fromfile\ninterval=5\ntype=device\ndevice=/nonexistent/tt" +
         std::string(1, '\0') + "yS9\nrrd=false\nrrddir=/tmp/rrd-from-file\n",
     true,
     {{"type", "device"}, {"device", "/nonexistent/tt"}, {"rrddir", "/tmp/rrd-from-file"}}},
    {"a line longer than the read buffer", DamagedFile::kText,
     std::string(kHeader) + kDefinitions + std::string(3000, 'x') + "=y\n" + kValues, true,
     kFromFile},
};

class DamagedAtStart : public ::testing::TestWithParam<DamagedFile> {};

TEST_P(DamagedAtStart, ComesUpAsTheFileAllowsAndTakesAConfigurationWhole) {
  const DamagedFile& c = GetParam();
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  GatewayDaemon daemon;
  const std::string path = daemon.workDir() + "/" + kFileName;
  if (c.kind == DamagedFile::kDirectory) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  } else if (c.kind == DamagedFile::kDanglingLink) {
    ASSERT_EQ(symlink("/nonexistent/razizeded-ive.xml", path.c_str()), 0);
  } else {
    std::ofstream(path, std::ios::binary) << c.text;
  }
  daemon.start();

  const Announced first = announced(controller);
  ASSERT_TRUE(first.heartbeat.valid) << daemon.log();
  EXPECT_EQ(first.heartbeat.schema, c.configured ? "hbeat.app" : "config.app");
  EXPECT_TRUE(holds(first.current, c.current));
  if (c.name == std::string("good")) {
    EXPECT_EQ(first.heartbeat.source(), "vellomo-calidrom.fromfile");
  }

  // A configuration now is applied, and saved whole where a file can be.
  const WirePairs config = {{"type", "device"},
                            {"device", "/nonexistent/ttyM"},
                            {"net-address", "127.0.0.1"},
                            {"net-port", "2001"},
                            {"rrd", "false"},
                            {"rrddir", "/tmp/rrd-mended"}};
  ASSERT_TRUE(controller.command(first.heartbeat.source(), "config.response", config));
  controller.listen(1000);
  controller.command(first.heartbeat.source(), "config.current", {{"command", "request"}});
  auto current = controller.waitFor(fromGateway("config.current"), 5000);
  ASSERT_TRUE(current) << daemon.log();
  EXPECT_TRUE(holds(*current, config));
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  if (c.kind == DamagedFile::kDirectory) {
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << "the directory stays";
  } else {
    const std::string file = gwtest::readFile(path);
    EXPECT_EQ(file.rfind(kHeader, 0), 0u) << file;
    EXPECT_NE(file.find(kDefinitions), std::string::npos) << file;
    for (const auto& [name, value] : config) {
      EXPECT_NE(file.find("\n" + name + "=" + value + "\n"), std::string::npos) << name << "\n"
                                                                                << file;
    }
  }
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedAtStart, ::testing::ValuesIn(kDamaged),
                         [](const ::testing::TestParamInfo<DamagedFile>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; p++) {
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// ---- A file that cannot be written ------------------------------------------------------

// Where the daemon's working directory is, how it may be written, and what
// becomes of the file when a configuration arrives.
struct Unwritable {
  const char* name;
  enum Kind { kReadOnly, kFull, kDirectoryRefuses } kind;
  const char* failure;  // why the save failed, or "" for a rewrite in place
};

void PrintTo(const Unwritable& c, std::ostream* out) {
  *out << c.name;
}

const Unwritable kUnwritable[] = {
    {"ReadOnlyFileSystem", Unwritable::kReadOnly, "Read-only file system (30)"},
    {"FullFileSystem", Unwritable::kFull, "No space left on device (28)"},
    {"DirectoryRefusesNewFiles", Unwritable::kDirectoryRefuses, ""},
};

// In the daemon's child, before it starts: a mount namespace of its own
// (nothing mounted there is seen outside it) with the working directory
// mounted read-only over itself.
bool readOnlyDirectory(const std::string& dir) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// The same with a small file system of its own there, holding the file and
// filled up to the last block.
bool fullDirectory(const std::string& dir, const std::string& file) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("raz-full", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    return false;
  }
  std::ofstream(dir + "/" + kFileName, std::ios::binary) << file;
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  return true;
}

// Copies the file at `from` to `to` with the given permissions.
bool copyFile(const char* from, const std::string& to, mode_t mode) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

// As an unprivileged user, in a directory of root's that it may not add
// files to, with the file its own. The build tree may lie where that user
// cannot go (a clone under a mode-700 home), so the child runs a copy of
// the daemon from a small file system of its own at `binDir`, which every
// user may enter and which nobody outside the child sees.
bool asNobodyFromCopy(const std::string& binDir) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("raz-bin", binDir.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0 &&
         copyFile(RAZ_GATEWAY_BINARY, binDir + "/razizeded-ive", 0755) &&
         setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

class UnwritableFile : public ::testing::TestWithParam<Unwritable> {};

TEST_P(UnwritableFile, TheConfigurationIsAppliedAndTheFileStaysWholeOrIsRewrittenInPlace) {
  const Unwritable& c = GetParam();
  HubProcess hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  Controller controller;
  ASSERT_TRUE(controller.ready());
  spine::LinkListener server;
  ASSERT_TRUE(server.ok());
  gwtest::ScratchDir binDir;
  GatewayDaemon daemon;
  const std::string dir = daemon.workDir();
  const std::string path = dir + "/" + kFileName;
  std::ofstream(path, std::ios::binary) << goodFile();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  if (c.kind == Unwritable::kReadOnly) {
    daemon.setBeforeExec([dir] { return readOnlyDirectory(dir); });
  } else if (c.kind == Unwritable::kFull) {
    daemon.setBeforeExec([dir] { return fullDirectory(dir, goodFile()); });
  } else {
    if (chown(path.c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "the file cannot be given to user 65534 here: " << strerror(errno);
    }
    const std::string bin = binDir.path();
    daemon.setBeforeExec([bin] { return asNobodyFromCopy(bin); });
    daemon.setProgram(bin + "/razizeded-ive");
  }
  daemon.start({"-d", "-xpldebug"});
  const Announced first = announced(controller);
  if (!first.heartbeat.valid && daemon.waitExit(100) == 125) {
    GTEST_SKIP() << "no mount namespace or user switch here";
  }
  ASSERT_TRUE(first.heartbeat.valid) << daemon.log();
  ASSERT_TRUE(holds(first.current, kFromFile)) << "the file was read";
  // The file as the daemon sees it (its own mount namespace, if any).
  const std::string seen = "/proc/" + std::to_string(daemon.pid()) + "/root" + path;
  struct stat before;
  ASSERT_EQ(stat(seen.c_str(), &before), 0);

  ASSERT_TRUE(controller.command(first.heartbeat.source(), "config.response",
                                 gwtest::tcpConfig(server.port(), {{"rrddir", "/tmp/rrd-new"}})));
  EXPECT_TRUE(server.accept(5000)) << "the new link was not opened\n" << daemon.log();
  controller.command(first.heartbeat.source(), "config.current", {{"command", "request"}});
  auto current = controller.waitFor(fromGateway("config.current"), 5000);
  ASSERT_TRUE(current);
  EXPECT_TRUE(holds(*current, {{"type", "net-address"},
                               {"net-port", std::to_string(server.port())},
                               {"rrddir", "/tmp/rrd-new"}}));

  const std::string file = gwtest::readFile(seen);
  struct stat after;
  ASSERT_EQ(stat(seen.c_str(), &after), 0);
  if (*c.failure == '\0') {
    EXPECT_NE(file.find("\nnet-port=" + std::to_string(server.port()) + "\n"), std::string::npos)
        << file;
    EXPECT_EQ(file.rfind(std::string(kHeader) + kDefinitions, 0), 0u) << file;
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  } else {
    EXPECT_EQ(file, goodFile()) << "the old file is no longer whole";
    EXPECT_NE(daemon.log().find(std::string("CONFIG:: File razizeded-ive.xml could not be "
                                            "opened/created -- ") +
                                c.failure),
              std::string::npos)
        << daemon.log();
  }
  const std::string seenDir = "/proc/" + std::to_string(daemon.pid()) + "/root" + dir;
  std::vector<std::string> left = otherEntries(seenDir, kFileName);
  std::erase(left, "filler");
  EXPECT_TRUE(left.empty()) << "left beside the file: " << left.front();
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Directories, UnwritableFile, ::testing::ValuesIn(kUnwritable),
                         [](const ::testing::TestParamInfo<Unwritable>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
