// HubProcess: runs the real xpl-hub binary (path from the build,
// XPL_HUB_BINARY) as a child of the test, inside the test's own network
// namespace, and stops it again. Its standard error goes to an unnamed file
// the test can read; the hub is ready once it has written its "relaying"
// trace.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.h"

#ifndef XPL_HUB_BINARY
#error "XPL_HUB_BINARY must name the built xpl-hub"
#endif

class HubProcess {
 public:
  HubProcess() = default;
  ~HubProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  // Starts the hub with the given arguments (the program name is added).
  void spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argStore = {XPL_HUB_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(log_.fd(), 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Starts a foreground hub with traces and waits until it relays.
  bool start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-d");
    size_t before = log().size();  // a restarted hub writes after the old lines
    spawn(extra);
    return waitForLog("xpl-hub: relaying port", 5000, before);
  }

  // Waits for the hub to end by itself; its exit status, or -1.
  int waitExit(int waitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Sends a signal and returns the exit status.
  int stop(int theSignal = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, theSignal);
    return waitExit(5000);
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }

  // What the hub wrote to its standard error so far.
  std::string log() const { return log_.text(); }

  bool waitForLog(const std::string& needle, int waitMs, size_t from = 0) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  ScratchFile log_;
};
