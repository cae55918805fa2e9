// ChildProcess: a program of the build run as a child of the test, inside
// the test's own network namespace. What it writes to standard error (and,
// if asked, standard output) goes to an unnamed file the test can read; it
// is killed when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.h"

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with the given arguments; standard input is /dev/null,
  // standard output goes to the output file too when captureStdout is set.
  void spawn(std::vector<std::string> argStore, bool captureStdout) {
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(output_.fd(), 2);
      dup2(devnull, 0);
      dup2(captureStdout ? output_.fd() : devnull, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Waits for the program to end by itself; its exit status, or -1.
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

  // What the program wrote so far.
  std::string output() const { return output_.text(); }

  bool waitForOutput(const std::string& needle, int waitMs, size_t from = 0) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  ScratchFile output_;
};
