// Collecting standard error, so tests can assert diagnostic lines:
//  - StderrCapture: what this process writes to stderr (fd 2) while the
//    object lives, kept in an unnamed file;
//  - PipeStderr: the same through a pipe, for code that runs under a
//    file-size limit;
//  - ScratchFile: the unnamed file itself, also given to child processes as
//    their stderr;
//  - StderrRedirect: points fd 2 elsewhere and back again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// A temporary file without a name (gone with its descriptor).
class ScratchFile {
 public:
  ScratchFile() {
    char path[] = "/tmp/raz-scratch-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) unlink(path);
  }
  ~ScratchFile() {
    if (fd_ >= 0) close(fd_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int fd() const { return fd_; }

  // Everything written to it so far, from its start.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Sends this process's stderr to another descriptor from start() until
// restore() or the end of the object.
class StderrRedirect {
 public:
  StderrRedirect() = default;
  ~StderrRedirect() { restore(); }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

  void start(int target) {
    if (saved_ >= 0 || target < 0) return;
    fflush(stderr);
    saved_ = dup(2);
    dup2(target, 2);
  }

  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

class StderrCapture {
 public:
  StderrCapture() { redirect_.start(file_.fd()); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    fflush(stderr);
    return file_.text();
  }

  // The lines written so far, without their line feeds.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The lines with their time stamp ("yy/mm/dd hh:mm:ss ") cut off.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.size() > 18 ? line.substr(18) : line);
    return out;
  }

  bool contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
  }

  void restore() { redirect_.restore(); }

 private:
  ScratchFile file_;
  StderrRedirect redirect_;  // after file_: put back before the file closes
};

// Collects stderr through a pipe rather than a file. Lines beyond the pipe's
// capacity are lost, never waited for.
class PipeStderr {
 public:
  PipeStderr() {
    fflush(stderr);
    if (pipe(fds_) != 0) return;
    fcntl(fds_[0], F_SETPIPE_SZ, 1 << 20);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    redirect_.start(fds_[1]);
  }
  ~PipeStderr() {
    redirect_.restore();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  PipeStderr(const PipeStderr&) = delete;
  PipeStderr& operator=(const PipeStderr&) = delete;

  // Ends the capture; returns everything written.
  std::string finish() {
    redirect_.restore();
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, (size_t)n);
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  StderrRedirect redirect_;
  std::string text_;
};
