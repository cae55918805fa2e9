// The library's side of a safe configuration save: which links are
// followed along a chain, what stands refused in place of the file (with
// the reason the owner can read back through xPL_getServiceConfigSaveError),
// the temporary file that a save killed before its rename leaves and the
// next load removes, and the newconf values that are no instance id.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_service.h"
#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

using Names = std::vector<std::string>;

constexpr const char* kOldText = "[vellomo-calidrom]\nnewconf=old\n";

Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::string saveError(xPL_ServicePtr service) {
  const char* why = xPL_getServiceConfigSaveError(service);
  return why ? why : "<none>";
}

// A chain of links a -> b -> c.xml in subdirectories of one scratch
// directory; the mode of the directory holding b decides.
TEST(ConfigSaveLinks, EveryLinkOfAChainIsChecked) {
  const struct {
    const char* name;
    mode_t middleDirMode;
    bool saved;
  } cases[] = {
      {"all in directories only their owner may write", 0755, true},
      {"the second link in a group-writable directory", 0775, false},
      {"the second link in a sticky world-writable one", 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("first").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("middle").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("last").c_str(), 0755), 0);
    writeFile(dir.file("last/c.xml"), kOldText);
    ASSERT_EQ(symlink("../middle/b", dir.file("first/a").c_str()), 0);  // relative to its own
    ASSERT_EQ(symlink(dir.file("last/c.xml").c_str(), dir.file("middle/b").c_str()), 0);
    ASSERT_EQ(chmod(dir.file("middle").c_str(), c.middleDirMode), 0);

    BareService service;
    xPL_setServiceConfigFile(service, dir.file("first/a").c_str());
    EXPECT_EQ(xPL_saveServiceConfig(service), c.saved ? TRUE : FALSE);
    const std::string text = readFile(dir.file("last/c.xml"));
    EXPECT_EQ(text == kOldText, !c.saved) << text;
    const std::string middle = dir.file("first/../middle");
    EXPECT_EQ(saveError(service), c.saved ? "<none>"
                                          : "symbolic link " + middle + "/b is in " + middle +
                                                ", which others may write to");
    EXPECT_EQ(sorted(dir.entries()), (Names{"first", "last", "middle"}));
  }
}

// Everything that is no regular file stays as it is; the save says why.
TEST(ConfigSaveLinks, WhatIsNoRegularFileIsNeverReplaced) {
  xPL_setDebugging(TRUE);
  const struct {
    const char* name;
    mode_t kind;
    const char* reason;  // after the file's name
  } cases[] = {
      {"a named pipe", S_IFIFO, " is a named pipe, not a regular file"},
      {"a directory", S_IFDIR, "Is a directory (21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("cfg.xml");
    ASSERT_EQ(c.kind == S_IFDIR ? mkdir(path.c_str(), 0755) : mkfifo(path.c_str(), 0600), 0);
    BareService service;
    xPL_setServiceConfigFile(service, path.c_str());
    StderrCapture err;
    EXPECT_FALSE(xPL_saveServiceConfig(service));  // and it does not wait for a reader
    const std::string why = c.kind == S_IFDIR ? c.reason : path + c.reason;
    EXPECT_EQ(saveError(service), why);
    EXPECT_TRUE(err.contains(c.kind == S_IFDIR
                                 ? "CONFIG:: File " + path + " could not be opened/created -- " + why
                                 : "CONFIG:: File " + path + " was not written -- " + why))
        << err.text();
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(dir.entries(), Names{"cfg.xml"});

    // A later save that goes through forgets the failure.
    xPL_setServiceConfigFile(service, dir.file("fresh.xml").c_str());
    EXPECT_TRUE(xPL_saveServiceConfig(service));
    EXPECT_EQ(saveError(service), "<none>");
  }
}

int crashNow(const char*) {
  _exit(42);
}

TEST(ConfigSaveLeftovers, AKilledSaveLeavesATemporaryFileTheNextLoadRemoves) {
  xPL_setDebugging(TRUE);
  ScratchDir dir;
  const std::string path = dir.file("cfg.xml");
  writeFile(path, kOldText);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BareService service;
    xPL_setServiceConfigFile(service, path.c_str());
    setConfigSaveHook(crashNow);  // killed between the write and the rename
    xPL_saveServiceConfig(service);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
  const Names left = sorted(dir.entries());
  ASSERT_EQ(left.size(), 2u);
  const std::string temp = left[0];
  EXPECT_EQ(temp.rfind(".cfg.xml.", 0), 0u) << temp;
  EXPECT_EQ(temp.size(), std::string(".cfg.xml.XXXXXX").size());

  // A service that is already configured loads nothing and removes nothing.
  {
    BareService configured;
    configured->serviceConfigured = TRUE;
    xPL_setServiceConfigFile(configured, path.c_str());
    EXPECT_FALSE(xPL_loadServiceConfig(configured));
    EXPECT_EQ(dir.entries().size(), 2u);
  }
  BareService service;
  xPL_setServiceConfigFile(service, path.c_str());
  StderrCapture err;
  EXPECT_TRUE(xPL_loadServiceConfig(service));
  EXPECT_EQ(dir.entries(), Names{"cfg.xml"});
  EXPECT_TRUE(err.contains("CONFIG:: Removed " + temp + ", left by a save that did not finish"))
      << err.text();
  EXPECT_STREQ(service->serviceInstanceID, "old");
}

TEST(ConfigNewconf, OnlyAValidInstanceIdIsTaken) {
  const struct {
    std::string newconf;
    bool taken;
  } cases[] = {
      {"a", true},
      {"Kitchen-2", true},
      {"abcdefgh-1234567", true},  // 16
      {"abcdefgh-12345678", false},
      {std::string(1400, 'x'), false},
      {"", false},
      {"kitchen.1", false},
      {"kit chen", false},
      {"kit_chen", false},
      {"k\xc3\xbc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newconf.substr(0, 20));
    // Over the network: the rest of the configuration is still installed.
    BareService service;
    xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
    PairList config{{"newconf", c.newconf.c_str()}, {"type", "tcp"}};
    installNewConfig(service, config, FALSE);
    EXPECT_STREQ(service->serviceInstanceID, c.taken ? c.newconf.c_str() : "default");
    EXPECT_EQ(valuesOf(service, "type"), std::vector<std::string>{"tcp"});
    EXPECT_TRUE(xPL_isServiceConfigured(service));

    // From a file written before such values were refused.
    ScratchDir dir;
    const std::string path = dir.file("cfg.xml");
    writeFile(path, "[vellomo-calidrom]\nreconf=type\nnewconf=" + c.newconf + "\ntype=tcp\n");
    BareService loaded;
    xPL_setServiceConfigFile(loaded, path.c_str());
    EXPECT_TRUE(xPL_loadServiceConfig(loaded));
    EXPECT_STREQ(loaded->serviceInstanceID, c.taken ? c.newconf.c_str() : "default");
    EXPECT_EQ(valuesOf(loaded, "type"), std::vector<std::string>{"tcp"});
  }
}

}  // namespace
