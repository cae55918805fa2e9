// The configuration file: its exact text, save and load round trip, every
// way a load fails, saves that fail (read-only directory, full disk, size
// limit, interruption before the rename) without harming the old file, the
// rewrite in place where the directory refuses new files, and the owner and
// group a replaced file keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_service.h"
#include "stderr_capture.h"
#include "xPL-internal.h"
#include "xPL.h"

namespace {

using Values = std::vector<std::string>;

// The gateway's six items as it defines them on an unconfigured service.
void defineGatewayItems(xPL_ServicePtr service) {
  // Order matters here: the saved text lists the definitions in the order they were added, so
  // moving a row changes the expected gateway text.
  const struct {
    const char* name;
    xPL_ConfigurableType type;
    const char* value;
  } items[] = {
      {"type", xPL_CONFIG_RECONF, ""},
      {"device", xPL_CONFIG_OPTIONAL, ""},
      {"net-address", xPL_CONFIG_OPTIONAL, ""},
      {"net-port", xPL_CONFIG_OPTIONAL, ""},
      {"rrd", xPL_CONFIG_OPTIONAL, "false"},
      {"rrddir", xPL_CONFIG_OPTIONAL, "/var/www/html/calidrome"},
  };
  // The item is defined first because the value is stored under an item name that must already
  // exist. The 1 is the maximum number of values, so these items are written without a bracketed
  // count.
  for (const auto& item : items) {
    xPL_addServiceConfigurable(service, item.name, item.type, 1);
    xPL_setServiceConfigValue(service, item.name, item.value);
  }
}

// A service configured the way a configuration manager would leave it.
void configureRichly(xPL_ServicePtr service) {
  // The three types appear in the file as reconf, config and option, in this order. "empty" is
  // defined but never given a value, which shows how an item without values is written and loaded
  // back.
  xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
  xPL_addServiceConfigurable(service, "zone", xPL_CONFIG_MANDATORY, 4);
  xPL_addServiceConfigurable(service, "empty", xPL_CONFIG_OPTIONAL, 1);
  // "zone" receives two of its four permitted values, and the second contains an equals sign
  // itself. It survives a round trip only if loading splits a line at its first equals sign:
  // "zone=two=2" gives the name zone and the value two=2.
  PairList config{{"newconf", "kitchen"},
                  {"interval", "1"},
                  {"type", "tcp"},
                  {"zone", "1"},
                  {"zone", "two=2"},
                  {"group", "xpl-group.upstairs"},
                  {"group", "xpl-group.all"},
                  {"filter", "xpl-cmnd.*.*.*.hvac.basic"},
                  {"filter", "*.acme.*.*.*.*"}};
  installNewConfig(service, config, TRUE);
  // The file holds the interval in minutes and the service holds it in seconds. 90 seconds are
  // written as interval=1, and loading that line gives 60 seconds, not 90.
  service->heartbeatInterval = 90;  // survives only in whole minutes
}

// Definitions come before values, so that a load knows an item by the time it meets its value. A
// maximum is written in brackets only when it is above one, as in zone[4]. Filters precede groups
// although the pairs were installed the other way round, and "empty" has a definition line but no
// value line.
const char* kRichText =
    "[vellomo-calidrom]\n"
    "reconf=newconf\n"
    "reconf=interval\n"
    "option=group[255]\n"
    "option=filter[255]\n"
    "reconf=type\n"
    "config=zone[4]\n"
    "option=empty\n"
    "newconf=kitchen\n"
    "interval=1\n"
    "filter=xpl-cmnd.*.*.*.hvac.basic\n"
    "filter=*.acme.*.*.*.*\n"
    "group=xpl-group.upstairs\n"
    "group=xpl-group.all\n"
    "type=tcp\n"
    "zone=1\n"
    "zone=two=2\n";

// The directory listing is checked as well as the text, so a temporary file left behind by a
// successful save would fail the test.
TEST(ConfigFile, TextOfAConfiguredService) {
  ScratchDir dir;
  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, dir.file("rich.xml").c_str());
  ASSERT_TRUE(xPL_saveServiceConfig(service));
  EXPECT_EQ(readFile(dir.file("rich.xml")), kRichText);
  EXPECT_EQ(dir.entries(), Values{"rich.xml"});
}

TEST(ConfigFile, TextOfTheGatewayAfterItsFirstConfiguration) {
  ScratchDir dir;
  BareService service("vellomo", "calidrom", "C0A8010A0000lfls");
  defineGatewayItems(service);
  // net-address and net-port are missing from these pairs, so the empty values set earlier are
  // dropped and no value line is written for them. rrddir is present with an empty value and
  // therefore keeps the line "rrddir=".
  PairList config{{"newconf", "hall"},      {"interval", "5"}, {"type", "serial"},
                  {"device", "/dev/ttyS0"}, {"rrd", "false"},  {"rrddir", ""}};
  installNewConfig(service, config, TRUE);
  xPL_setServiceConfigFile(service, dir.file("razizeded-ive.xml").c_str());
  ASSERT_TRUE(xPL_saveServiceConfig(service));
  EXPECT_EQ(readFile(dir.file("razizeded-ive.xml")),
            "[vellomo-calidrom]\nreconf=newconf\nreconf=interval\noption=group[255]\n"
            "option=filter[255]\nreconf=type\noption=device\noption=net-address\n"
            "option=net-port\noption=rrd\noption=rrddir\nnewconf=hall\ninterval=5\nfilter=\n"
            "group=\ntype=serial\ndevice=/dev/ttyS0\nrrd=false\nrrddir=\n");
}

// A 300-character name and a five-digit maximum would show up any truncation while a line is put
// together.
TEST(ConfigFile, NullValuesAndLongNamesAreWrittenWhole) {
  ScratchDir dir;
  BareService service;
  std::string longName(300, 'q');
  xPL_addServiceConfigurable(service, longName.c_str(), xPL_CONFIG_OPTIONAL, 12345);
  xPL_addServiceConfigurable(service, "nothing", xPL_CONFIG_OPTIONAL, 1);
  // A null value still counts as a value and is written as "nothing=". An item with no value at
  // all would get no such line.
  xPL_addServiceConfigValue(service, "nothing", nullptr);
  xPL_setServiceConfigFile(service, dir.file("c.xml").c_str());
  ASSERT_TRUE(xPL_saveServiceConfig(service));
  std::string text = readFile(dir.file("c.xml"));
  // The searched text begins and ends with a line feed, so the definition has to match as complete
  // lines and not as part of a longer one.
  EXPECT_NE(text.find("\noption=" + longName + "[12345]\noption=nothing\n"), std::string::npos);
  EXPECT_NE(text.find("\ngroup=\nnothing=\n"), std::string::npos);
}

TEST(ConfigFile, SaveThenLoadGivesTheSameConfiguration) {
  ScratchDir dir;
  std::string path = dir.file("round.xml");
  {
    // The inner block destroys the first service before the second one loads, so the configuration
    // can reach the second only through the file.
    BareService original;
    configureRichly(original);
    xPL_setServiceConfigFile(original, path.c_str());
    ASSERT_TRUE(xPL_saveServiceConfig(original));
  }
  // The vendor and device are spelled in another case than in the saved header, so the load
  // succeeds only when the comparison ignores case. The instance "generated" must give way to the
  // saved "kitchen".
  BareService fresh("VELLOMO", "Calidrom", "generated");
  xPL_setServiceConfigFile(fresh, path.c_str());
  ASSERT_TRUE(xPL_loadServiceConfig(fresh));
  EXPECT_TRUE(xPL_isServiceConfigured(fresh));
  // Only the service's own items are counted. The newconf, interval, group and filter definitions
  // in the file set up built-in settings and add nothing to configList.
  ASSERT_EQ(fresh->configCount, 3);
  const struct {
    const char* name;
    xPL_ConfigurableType type;
    int maximum;
    Values values;
  } expected[] = {
      {"type", xPL_CONFIG_RECONF, 1, {"tcp"}},
      {"zone", xPL_CONFIG_MANDATORY, 4, {"1", "two=2"}},
      {"empty", xPL_CONFIG_OPTIONAL, 1, {}},
  };
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(fresh->configList[i].itemName, expected[i].name);
    EXPECT_EQ(fresh->configList[i].itemType, expected[i].type);
    EXPECT_EQ(fresh->configList[i].maxValueCount, expected[i].maximum);
    EXPECT_EQ(valuesOf(fresh, expected[i].name), expected[i].values);
  }
  EXPECT_STREQ(fresh->serviceInstanceID, "kitchen");
  EXPECT_EQ(fresh->heartbeatInterval, 60);
  EXPECT_EQ(groupsOf(fresh), (Values{"xpl-group.upstairs", "xpl-group.all"}));
  EXPECT_EQ(filtersOf(fresh), (Values{"xpl-cmnd.*.*.*.hvac.basic", "*.acme.*.*.*.*"}));
  // A loaded service is not loaded again.
  EXPECT_FALSE(xPL_loadServiceConfig(fresh));
}

// One file content and the outcome expected from loading it. An "@" in the diagnostic line stands
// for the path, which is known only once the scratch directory exists.
struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  // TRUE does not mean that a configuration was installed: a missing file also gives TRUE, and so
  // does a header with nothing after it. That is why the configured state is a separate field.
  Bool result;
  bool configured;
  const char* line;  // expected diagnostic line (after the time stamp), or nullptr
};

TEST(ConfigFile, LoadOutcomes) {
  // The header checks run in order, and the rows step through them. "[ab]" has four characters and
  // is too short; "[abc]" has five and fails for want of a dash; "[a-b]" also has five, parses,
  // and fails only because it names another device. A carriage return after the bracket becomes
  // the last character of the header, so the end bracket counts as missing.
  const LoadCase cases[] = {
      {"missing", nullptr, TRUE, false,
       "xPL_DEBUG: CONFIG:: File @ does not exist -- no config loaded"},
      {"empty", "", FALSE, false,
       "ERROR: CONFIG:: Error reading config file @ -- config not loaded"},
      {"short", "[ab]\nx=1\n", FALSE, false,
       "ERROR: CONFIG:: Config file header too short -- config not loaded"},
      {"no dash", "[abc]\nx=1\n", FALSE, false,
       "ERROR: CONFIG:: Unable to parse configuration file header (missing dash) for @ -- config "
       "not loaded"},
      {"no bracket", "[a-bc\nx=1\n", FALSE, false,
       "ERROR: CONFIG:: Unable to parse configuration file header (missing end bracket) for @ -- "
       "config not loaded"},
      {"crlf header", "[vellomo-calidrom]\r\nnewconf=x\r\n", FALSE, false,
       "ERROR: CONFIG:: Unable to parse configuration file header (missing end bracket) for @ -- "
       "config not loaded"},
      {"other device", "[vellomo-other]\nnewconf=x\n", FALSE, false,
       "ERROR: CONFIG:: Config file header does not match this device -- config not loaded"},
      {"short match", "[a-b]\nnewconf=x\n", FALSE, false,
       "ERROR: CONFIG:: Config file header does not match this device -- config not loaded"},
      {"header only", "[vellomo-calidrom]\n", TRUE, false,
       "xPL_DEBUG: CONFIG:: Config file successfully read and installed"},
      {"header without lf", "[vellomo-calidrom]", TRUE, false,
       "xPL_DEBUG: CONFIG:: Read header [vellomo-calidrom] from config file, about to parse"},
      {"other case", "[VELLOMO-CALIDROM]\nnewconf=x\n", TRUE, true,
       "xPL_DEBUG: CONFIG:: Config file successfully read and installed"},
      {"no pairs", "[vellomo-calidrom]\n\njunk\n", TRUE, false, nullptr},
  };
  // Several of the expected lines are debug messages, so debugging has to be on before the loads
  // run.
  xPL_setDebugging(TRUE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir.file("cfg.xml");
    // A null content leaves the path absent, while an empty string creates a file of zero bytes.
    // The two have opposite results: TRUE for the absent file, FALSE for the empty one.
    if (c.content) writeFile(path, c.content);
    BareService service;
    xPL_setServiceConfigFile(service, path.c_str());
    StderrCapture err;
    EXPECT_EQ(xPL_loadServiceConfig(service), c.result);
    EXPECT_EQ(bool(xPL_isServiceConfigured(service)), c.configured);
    if (c.line) {
      std::string line = c.line;
      if (size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, path);
      Values messages = err.messages();
      // The line may stand anywhere among the captured messages, so additional diagnostics do not
      // break a case. A null line skips this check.
      EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end())
          << "wanted: " << line << "\ngot:\n"
          << err.text();
    }
    // A load that configures nothing must leave the instance name as it was, whether it returned
    // TRUE or FALSE.
    if (!c.configured) {
      EXPECT_STREQ(service->serviceInstanceID, "default");
    }
  }
}

// Each of the three services breaks one precondition, and the instance name shows that a refused
// load changed nothing. The file itself is valid, so a refusal cannot come from its content.
TEST(ConfigFile, LoadIsOnlyForAnUnconfiguredDisabledServiceWithAFile) {
  ScratchDir dir;
  std::string path = dir.file("cfg.xml");
  writeFile(path, "[vellomo-calidrom]\nnewconf=loaded\n");
  BareService noFile;
  EXPECT_FALSE(xPL_loadServiceConfig(noFile));

  BareService enabled;
  xPL_setServiceConfigFile(enabled, path.c_str());
  // The flag is set directly in the structure, which is enough to reach the check without really
  // enabling the service.
  enabled->serviceEnabled = TRUE;
  EXPECT_FALSE(xPL_loadServiceConfig(enabled));
  enabled->serviceEnabled = FALSE;
  EXPECT_STREQ(enabled->serviceInstanceID, "default");

  BareService configured;
  xPL_setServiceConfigFile(configured, path.c_str());
  configured->serviceConfigured = TRUE;
  EXPECT_FALSE(xPL_loadServiceConfig(configured));
  EXPECT_STREQ(configured->serviceInstanceID, "default");
}

TEST(ConfigFile, LinesAreSplitAtTheFirstEquals) {
  ScratchDir dir;
  std::string path = dir.file("cfg.xml");
  std::string longValue(3000, 'v');
  // "device" is defined twice: the second definition is reported and ignored, and the first still
  // accepts a value. The last line has no line feed and must be read all the same. The blank line
  // and the one without an equals sign are skipped.
  writeFile(path,
            "[vellomo-calidrom]\n"
            "option=rrddir\noption=device\noption=device\noption=crlf\noption=long\n"
            "rrddir=/a=b\n"
            "a line without equals\n"
            "\n"
            "crlf=x\r\n"
            "long=" +
                longValue +
                "\n"
                "device=last");
  BareService service;
  xPL_setServiceConfigFile(service, path.c_str());
  StderrCapture err;
  ASSERT_TRUE(xPL_loadServiceConfig(service));
  EXPECT_TRUE(
      err.contains("ERROR: CONFIG:: Unable to define configurable device -- item "
                   "ignored\n"));
  EXPECT_EQ(valuesOf(service, "rrddir"), Values{"/a=b"});
  // Only the line feed is removed from a line, so the carriage return stays in the value.
  EXPECT_EQ(valuesOf(service, "crlf"), Values{"x\r"});
  EXPECT_EQ(valuesOf(service, "device"), Values{"last"});
  // A line longer than the read buffer is read in pieces; the first piece
  // keeps the name.
  ASSERT_EQ(xPL_getServiceConfigValueCount(service, "long"), 1);
  // The first piece holds 2047 characters, five of them "long=", which leaves 2042 for the value.
  // The other 958 arrive as a piece without an equals sign and are dropped, so the item still has
  // one value.
  EXPECT_EQ(std::string(xPL_getServiceConfigValue(service, "long")), longValue.substr(0, 2047 - 5));
}

TEST(ConfigFile, FileNameIsRecordedOnlyWhileDisabled) {
  BareService service;
  xPL_setServiceConfigFile(service, "a.xml");
  String first = xPL_getServiceConfigFile(service);
  EXPECT_STREQ(first, "a.xml");
  xPL_setServiceConfigFile(service, "a.xml");
  // This compares pointers, not text: setting the same name again must keep the stored string, so
  // that a pointer handed out earlier stays usable.
  EXPECT_EQ(xPL_getServiceConfigFile(service), first);
  service->serviceEnabled = TRUE;
  xPL_setServiceConfigFile(service, "b.xml");
  service->serviceEnabled = FALSE;
  EXPECT_STREQ(xPL_getServiceConfigFile(service), "a.xml");
  // A null name clears the recorded one, and a save without a name then returns FALSE.
  xPL_setServiceConfigFile(service, nullptr);
  EXPECT_EQ(xPL_getServiceConfigFile(service), nullptr);
  EXPECT_FALSE(xPL_saveServiceConfig(service));
}

/* ------------------------------------------------------------------------ */
/* Saving safely                                                            */
/* ------------------------------------------------------------------------ */

const char* kOldText = "[vellomo-calidrom]\nnewconf=old\n";

// The same wording is expected whichever step of the save failed, be it creating, writing or the
// step before the rename; only the errno value tells them apart. On Linux a full disk ends in "No
// space left on device (28)".
std::string failureLine(const std::string& path, int error) {
  return "xPL_DEBUG: CONFIG:: File " + path + " could not be opened/created -- " + strerror(error) +
         " (" + std::to_string(error) + ")";
}

bool hasLine(const StderrCapture& err, const std::string& line) {
  Values messages = err.messages();
  return std::find(messages.begin(), messages.end(), line) != messages.end();
}

// A private mount namespace with a tmpfs on `dir`, so that a read-only or
// full file system can be shown even to root. False when not permitted.
bool mountPrivateTmpfs(const std::string& dir, const char* options) {
  // The order matters. The process first leaves the shared mount namespace, then marks its mounts
  // private so that nothing propagates back to the system, and only then mounts the tmpfs. The
  // process stays in the new namespace afterwards.
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("cfgtest", dir.c_str(), "tmpfs", 0, options) == 0;
}

TEST(ConfigSave, ReadOnlyDirectoryKeepsTheOldFile) {
  xPL_setDebugging(TRUE);
  ScratchDir dir;
  if (!mountPrivateTmpfs(dir.path(), "size=1m")) GTEST_SKIP() << "no private mounts here";
  std::string path = dir.file("cfg.xml");
  writeFile(path, kOldText);
  // The remount comes after the old file is written, because nothing can be written to the
  // directory from here on.
  ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << strerror(errno);

  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, path.c_str());
  StderrCapture err;
  EXPECT_FALSE(xPL_saveServiceConfig(service));
  EXPECT_TRUE(hasLine(err, failureLine(path, EROFS))) << err.text();
  EXPECT_EQ(readFile(path), kOldText);
  EXPECT_EQ(dir.entries(), Values{"cfg.xml"});
}

TEST(ConfigSave, FullDiskKeepsTheOldFile) {
  xPL_setDebugging(TRUE);
  ScratchDir dir;
  if (!mountPrivateTmpfs(dir.path(), "size=64k")) GTEST_SKIP() << "no private mounts here";
  std::string path = dir.file("cfg.xml");
  writeFile(path, kOldText);
  // Fill the file system up.
  std::string filler = dir.file("filler");
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  // Whole blocks are written until one is refused, then single bytes use up whatever room a short
  // write left. After that not even a small temporary file can get its content.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);

  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, path.c_str());
  {
    StderrCapture err;
    EXPECT_FALSE(xPL_saveServiceConfig(service));
    EXPECT_TRUE(hasLine(err, failureLine(path, ENOSPC))) << err.text();
  }
  EXPECT_EQ(readFile(path), kOldText);
  // The two entries are the old file and the filler, so the failed save removed its temporary
  // file.
  EXPECT_EQ(dir.entries().size(), 2u);

  // With the space freed, the same service saves successfully, which shows that a failed save
  // leaves it fit for another attempt.
  unlink(filler.c_str());
  EXPECT_TRUE(xPL_saveServiceConfig(service));
  EXPECT_EQ(readFile(path), kRichText);
  EXPECT_EQ(dir.entries(), Values{"cfg.xml"});
}

TEST(ConfigSave, WriteCutShortBySizeLimitKeepsTheOldFile) {
  xPL_setDebugging(TRUE);
  ScratchDir dir;
  std::string path = dir.file("cfg.xml");
  writeFile(path, kOldText);
  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, path.c_str());

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // The old text is 31 bytes and fits under 40, while the new text does not. Only the soft limit
  // is lowered, so the process may raise it again afterwards.
  limited.rlim_cur = 40;  // the text is longer: the write fails part way
  // By default SIGXFSZ would end the process. With the signal ignored, the write fails with EFBIG
  // and the save can report it.
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The size limit applies to regular files and not to pipes, so the diagnostics can run past 40
  // bytes without being cut off.
  PipeStderr err;
  Bool saved_ok = xPL_saveServiceConfig(service);
  std::string text = err.finish();
  // The limit and the signal handler are put back before the checks, so that the test's own output
  // is not subject to them.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved_ok);
  EXPECT_NE(text.find(failureLine(path, EFBIG) + "\n"), std::string::npos) << text;
  EXPECT_EQ(readFile(path), kOldText);
  EXPECT_EQ(dir.entries(), Values{"cfg.xml"});
}

TEST(ConfigSave, DirectoryThatIsAFileFails) {
  xPL_setDebugging(TRUE);
  ScratchDir dir;
  writeFile(dir.file("plain"), "not a directory");
  std::string path = dir.file("plain/cfg.xml");
  BareService service;
  xPL_setServiceConfigFile(service, path.c_str());
  StderrCapture err;
  EXPECT_FALSE(xPL_saveServiceConfig(service));
  EXPECT_TRUE(hasLine(err, failureLine(path, ENOTDIR))) << err.text();
  EXPECT_EQ(readFile(dir.file("plain")), "not a directory");
}

// The temporary file as the save leaves it just before the rename.
std::string seenTempName;
std::string seenTempText;
// A hook that returns a nonzero errno value makes the save give up with that error. The text has
// to be read here, because the temporary file is gone by the time the save returns.
int seenAndFail(const char* tempName) {
  seenTempName = tempName;
  seenTempText = readFile(tempName);
  return EIO;
}

TEST(ConfigSave, FailureJustBeforeTheRenameKeepsTheOldFile) {
  xPL_setDebugging(TRUE);
  ScratchDir dir;
  std::string path = dir.file("cfg.xml");
  writeFile(path, kOldText);
  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, path.c_str());
  setConfigSaveHook(seenAndFail);
  StderrCapture err;
  Bool result = xPL_saveServiceConfig(service);
  // The hook is shared by all saves in the process, so it is removed before anything else can
  // save.
  setConfigSaveHook(nullptr);

  EXPECT_FALSE(result);
  EXPECT_TRUE(hasLine(err, failureLine(path, EIO))) << err.text();
  EXPECT_EQ(seenTempText, kRichText);
  // The temporary file must lie in the target's own directory, because rename cannot move a file
  // from one file system to another.
  EXPECT_EQ(seenTempName.substr(0, dir.path().size() + 1), dir.path() + "/");
  EXPECT_FALSE(fileExists(seenTempName));
  EXPECT_EQ(readFile(path), kOldText);
  EXPECT_EQ(dir.entries(), Values{"cfg.xml"});
}

int crashNow(const char*) {
  // _exit runs no destructors and flushes no buffers, so the save gets no chance to clean up, much
  // as if the process had been killed.
  _exit(42);
}

TEST(ConfigSave, CrashJustBeforeTheRenameKeepsTheOldFile) {
  ScratchDir dir;
  std::string path = dir.file("cfg.xml");
  writeFile(path, kOldText);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BareService service;
    configureRichly(service);
    xPL_setServiceConfigFile(service, path.c_str());
    setConfigSaveHook(crashNow);
    xPL_saveServiceConfig(service);
    // Reached only if the hook did not run. The parent expects 42, so a 0 here fails the test, and
    // _exit keeps the child from going on with the remaining tests.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(readFile(path), kOldText);

  // A new save after such a crash goes through.
  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, path.c_str());
  EXPECT_TRUE(xPL_saveServiceConfig(service));
  // The directory listing is not compared here, since the child died without removing its
  // temporary file.
  EXPECT_EQ(readFile(path), kRichText);
}

TEST(ConfigSave, KeepsPermissionsAndFollowsSymbolicLinks) {
  ScratchDir dir;
  std::string real = dir.file("real.xml");
  std::string link = dir.file("link.xml");
  writeFile(real, kOldText);
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // The link target is relative and so is resolved from the link's directory. The save has to find
  // the real file first: renaming onto the link's name would turn the link into a regular file and
  // leave real.xml with the old text.
  ASSERT_EQ(symlink("real.xml", link.c_str()), 0);
  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, link.c_str());
  ASSERT_TRUE(xPL_saveServiceConfig(service));
  struct stat info;
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(real), kRichText);

  // A first file gets the permissions of a newly created one.
  mode_t mask = umask(022);
  std::string fresh = dir.file("fresh.xml");
  xPL_setServiceConfigFile(service, fresh.c_str());
  ASSERT_TRUE(xPL_saveServiceConfig(service));
  umask(mask);
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// ---- Saving without root's privileges ---------------------------------------
// Root may make files in any directory, so these cases run in a child that
// has become an ordinary user (uid and gid 65534, nobody, plus the given
// supplementary groups).

constexpr uid_t kService = 65534;
// chown takes plain numbers, so neither this user nor the group below needs an account on the
// machine.
constexpr uid_t kOtherUser = 1234;
constexpr gid_t kSharedGroup = 4321;

// Whether this process may give files to those users and groups: root may,
// but not the root of a user namespace that maps no other user.
bool mayGiveFilesAway() {
  if (geteuid() != 0) return false;
  ScratchDir dir;
  const std::string path = dir.file("probe");
  writeFile(path, "");
  // Both changes are tried because a user namespace may map one of the ids and not the other.
  return chown(path.c_str(), kService, kService) == 0 &&
         chown(path.c_str(), kOtherUser, kSharedGroup) == 0;
}

// Runs `save` in such a child: its result, or -1 when the child could not
// become that user.
template <typename Save>
int savedAsService(const std::vector<gid_t>& groups, Save save) {
  // Buffered output is flushed before the fork, or the child would inherit a copy and might print
  // it a second time.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The user id is changed last: once root is given up, the process may no longer set its groups
    // or group id.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(kService) != 0 ||
        setuid(kService) != 0) {
      _exit(100);
    }
    // _exit skips the destructors of objects inherited from the parent, so the child does not tidy
    // away a scratch directory that the parent still needs.
    _exit(save() ? 1 : 0);
  }
  int status = 0;
  // A child ended by a signal also gives -1, so a crash is not mistaken for a save that merely
  // failed.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

// A configured service saving to `path`, under an optional size limit.
bool saveRichly(const std::string& path, rlim_t sizeLimit = RLIM_INFINITY) {
  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, path.c_str());
  if (sizeLimit != RLIM_INFINITY) {
    signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered too, and an ordinary user cannot raise it again. A limit is
    // therefore passed only for saves that run in a child process.
    struct rlimit limit = {sizeLimit, sizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  }
  return xPL_saveServiceConfig(service) == TRUE;
}

struct FileFacts {
  // The inode tells the two ways of saving apart: a rewrite in place keeps it, a rename brings in
  // a new one.
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

FileFacts factsOf(const std::string& path) {
  // The structure starts zeroed and the result of stat is not checked, so a missing file yields
  // zeros throughout.
  struct stat info = {};
  stat(path.c_str(), &info);
  return {info.st_ino, info.st_uid, info.st_gid, info.st_mode & 07777};
}

TEST(ConfigSave, DirectoryThatRefusesNewFilesGetsTheFileRewrittenInPlace) {
  if (!mayGiveFilesAway()) GTEST_SKIP() << "needs root that may give files to other users";
  const struct {
    const char* name;
    bool fileExists;
    // With mode 0640 the owner may write and others may do nothing. A file owned by 65534 can thus
    // be rewritten by the service, while one owned by root cannot even be opened by it.
    uid_t fileOwner;  // the file is always mode 0640
    rlim_t sizeLimit;
    bool saved;
  } cases[] = {
      {"the file given to the service", true, kService, RLIM_INFINITY, true},
      {"a rewrite cut short puts the old text back", true, kService, 40, false},
      {"a file the service may not write", true, 0, RLIM_INFINITY, false},
      {"no file yet", false, 0, RLIM_INFINITY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;  // root's, 0755: the service may not make files in it
    // Others may search the directory, so the service can reach the file by name, but they may not
    // write to it, so no temporary file can be created there.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("cfg.xml");
    if (c.fileExists) {
      writeFile(path, kOldText);  // shorter than the size limit, the new text longer
      ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
      ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    }
    const FileFacts before = factsOf(path);
    const int result = savedAsService({}, [&] { return saveRichly(path, c.sizeLimit); });
    ASSERT_NE(result, -1) << "could not become an ordinary user";
    EXPECT_EQ(result == 1, c.saved);
    if (!c.fileExists) {
      EXPECT_EQ(dir.entries(), Values{});
      continue;
    }
    EXPECT_EQ(readFile(path), c.saved ? kRichText : kOldText);
    EXPECT_EQ(dir.entries(), Values{"cfg.xml"});
    const FileFacts after = factsOf(path);
    // The same inode, owner, group and mode show that the content was rewritten within the
    // existing file. This also holds for the rows where the save fails.
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.owner, before.owner);
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(after.mode, 0640u);
  }
}

TEST(ConfigSave, ReplacedFileKeepsOwnerAndGroupWherePermitted) {
  if (!mayGiveFilesAway()) GTEST_SKIP() << "needs root that may give files to other users";
  const struct {
    const char* name;
    bool asRoot;
    uid_t owner;  // afterwards
    gid_t group;
  } cases[] = {
      {"root gives the file back to its owner", true, kOtherUser, kSharedGroup},
      {"a member of the file's group keeps the group", false, kService, kSharedGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The directory belongs to the service, so both rows can take the route through a temporary
    // file and a rename.
    ASSERT_EQ(chown(dir.path().c_str(), kService, kService), 0);  // new files allowed
    const std::string path = dir.file("cfg.xml");
    writeFile(path, kOldText);
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kSharedGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    const FileFacts before = factsOf(path);
    if (c.asRoot) {
      ASSERT_TRUE(saveRichly(path));
    } else {
      // The child's primary group is 65534, and 4321 is only a supplementary one. The saved file
      // ends up with 4321 only if the save sets the group itself. The owner becomes the service,
      // because an ordinary user may not give files away.
      ASSERT_EQ(savedAsService({kSharedGroup}, [&] { return saveRichly(path); }), 1);
    }
    EXPECT_EQ(readFile(path), kRichText);
    const FileFacts after = factsOf(path);
    // The old and the new file exist side by side until the rename, so their inode numbers cannot
    // coincide.
    EXPECT_NE(after.inode, before.inode) << "replaced through a new file";
    EXPECT_EQ(after.owner, c.owner);
    EXPECT_EQ(after.group, c.group);
    EXPECT_EQ(after.mode, 0660u);
  }
}

TEST(ConfigSave, RelativeNameIsResolvedAgainstTheWorkingDirectory) {
  ScratchDir dir;
  // With a null buffer getcwd allocates the string itself, so it is freed below. The old directory
  // is restored before the checks, which use the scratch directory's own path.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  BareService service;
  configureRichly(service);
  xPL_setServiceConfigFile(service, "razizeded-ive.xml");
  EXPECT_TRUE(xPL_saveServiceConfig(service));
  EXPECT_EQ(chdir(previous), 0);
  free(previous);
  EXPECT_EQ(readFile(dir.file("razizeded-ive.xml")), kRichText);
  EXPECT_EQ(dir.entries(), Values{"razizeded-ive.xml"});
}

TEST(ConfigSave, FailedSaveStillInstallsTheConfiguration) {
  ScratchDir dir;
  writeFile(dir.file("plain"), "x");
  BareService service;
  xPL_addServiceConfigurable(service, "type", xPL_CONFIG_RECONF, 1);
  // "plain" is a regular file, so no path beneath it can be opened or created, and the instance
  // name and values must take effect in memory regardless.
  xPL_setServiceConfigFile(service, dir.file("plain/cfg.xml").c_str());
  PairList config{{"type", "tcp"}, {"newconf", "new"}};
  installNewConfig(service, config, FALSE);
  EXPECT_TRUE(xPL_isServiceConfigured(service));
  EXPECT_EQ(valuesOf(service, "type"), Values{"tcp"});
  EXPECT_STREQ(service->serviceInstanceID, "new");
}

}  // namespace
