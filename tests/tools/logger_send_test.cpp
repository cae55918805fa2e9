// xpl-logger and xpl-send, run as built, through the real hub: what one
// sends, the other prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hub_process.h"
#include "stderr_capture.h"

namespace {

// A tool started with its standard output and error in a scratch file.
class ToolProcess {
 public:
  explicit ToolProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_.fd(), 1);
      dup2(out_.fd(), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  std::string output() const { return out_.text(); }

  bool waitForOutput(const std::string& needle, int ms) const {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (output().find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Exit status, or -1 when it did not end within ms.
  int waitExit(int ms) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }

 private:
  ScratchFile out_;
  pid_t pid_ = -1;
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
  for (const char* line :
       {" vellomo-calidrom.house hvac.basic zone=1 mode=heat\n",
        "xpl-trig acme-sensor.kitchen * sensor.basic current=21.5 note=a=b\n",
        " XPL-GROUP.upstairs osd.confirm\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("xpl-cmnd vellomo-send."), std::string::npos) << out;
}

TEST(LoggerAndSender, SenderRefusesBadArguments) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"noschema"}, {"-m", "bogus", "a.b"}, {"-t", "nodash", "a.b"},
        {"a.b", "novalue"}}) {
    args.insert(args.begin(), XPL_SEND_BINARY);
    ToolProcess send(args);
    EXPECT_EQ(send.waitExit(5000), 1) << args.size();
    EXPECT_NE(send.output().find("usage: xpl-send"), std::string::npos) << send.output();
  }
}

}  // namespace
