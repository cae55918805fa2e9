// The gateway's own code run as a child process of the test, for the cases
// that must move the gateway's clock: a thermostat silent for 15 minutes, a
// day of run time. The child is the whole daemon (gatewayMain with its
// command line, in a working directory of its own) plus one control pipe on
// its event loop; advance() moves both the gateway's wall clock and the event
// loop's timer clock forward, and returns once the child has done so.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "gateway_harness.h"
#include "stderr_capture.h"
#include "xPL-internal.h"

namespace gwtest {

namespace inprocess {
inline int controlRead = -1;
inline int answerWrite = -1;

inline void controlHandler(int fd, int, int) {
  int seconds = 0;
  if (read(fd, &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) return;
  gw_advance_clock(seconds);
  advanceLoopClock(seconds);
  (void)!write(answerWrite, "", 1);
}

inline void installControl() {
  xPL_addIODevice(controlHandler, 0, controlRead, TRUE, FALSE, FALSE);
}
}  // namespace inprocess

class GatewayInProcess {
 public:
  GatewayInProcess() = default;
  ~GatewayInProcess() {
    if (pid_ > 0 && stop(SIGTERM, 5000) < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    expectNoSanitizerReport(log());
    for (int fd : {controlWrite_, answerRead_}) {
      if (fd >= 0) close(fd);
    }
  }
  GatewayInProcess(const GatewayInProcess&) = delete;
  GatewayInProcess& operator=(const GatewayInProcess&) = delete;

  // The directory it runs in, its own.
  const std::string& workDir() const { return dir_.path(); }

  // Runs the daemon's main with these arguments in its working directory.
  void start(std::vector<std::string> args = {"-d"}) {
    const std::string workDir = dir_.path();
    int control[2], answer[2];
    if (pipe(control) != 0 || pipe(answer) != 0) return;
    args.insert(args.begin(), "razizeded-ive");
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(control[1]);
      close(answer[0]);
      inprocess::controlRead = control[0];
      inprocess::answerWrite = answer[1];
      if (chdir(workDir.c_str()) != 0) _exit(126);
      dup2(log_.fd(), 1);
      dup2(log_.fd(), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      setGatewayLoopHook(inprocess::installControl);
      _exit(gatewayMain(static_cast<int>(args.size()), argv.data()));
    }
    close(control[0]);
    close(answer[1]);
    controlWrite_ = control[1];
    answerRead_ = answer[0];
  }

  // Moves the daemon's clocks forward; true once it has.
  bool advance(int seconds, int waitMs = 5000) {
    if (write(controlWrite_, &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) {
      return false;
    }
    pollfd answer = {answerRead_, POLLIN, 0};
    if (poll(&answer, 1, waitMs) != 1) return false;
    char byte;
    return read(answerRead_, &byte, 1) == 1;
  }

  std::string log() const { return log_.text(); }

  bool waitForLog(const std::string& needle, int waitMs, size_t from = 0) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  int stop(int signalNumber = SIGTERM, int waitMs = 8000) {
    if (pid_ <= 0) return -1;
    kill(pid_, signalNumber);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  int controlWrite_ = -1;
  int answerRead_ = -1;
  ScratchFile log_;
};

// A house whose gateway's clock the test moves.
using ClockHouse = BasicHouse<GatewayInProcess>;

}  // namespace gwtest
