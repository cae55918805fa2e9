// Test harness for thermostat-sim: starts the simulator binary, drives its
// control channel on standard input, and talks to its bus as the gateway
// would, over TCP or through its pseudo-terminal.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef THERMOSTAT_SIM
#error "THERMOSTAT_SIM must name the simulator binary"
#endif

extern char** environ;

namespace simtest {

inline int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Cuts what a descriptor delivers into lines ended by one byte.
class LineReader {
 public:
  explicit LineReader(char end) : end_(end) {}

  // The next line without its end byte; nullopt on timeout or end of stream.
  std::optional<std::string> next(int fd, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    while (true) {
      auto at = buffer_.find(end_);
      if (at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      if (eof_ || !fill(fd, deadline)) return std::nullopt;
    }
  }

  // Exactly n bytes, whatever they are; nullopt on timeout or end of stream.
  std::optional<std::string> bytes(int fd, size_t n, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    while (buffer_.size() < n)
      if (eof_ || !fill(fd, deadline)) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // True when the peer ends the stream within the time, discarding data.
  bool waitEof(int fd, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    while (!eof_)
      if (!fill(fd, deadline)) return eof_;
    return true;
  }

 private:
  bool fill(int fd, int64_t deadline) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return true;
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  char end_;
  std::string buffer_;
  bool eof_ = false;
};

// The simulator as a child process; its standard input is the control
// channel and its standard output announces where it listens.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<std::string> all{THERMOSTAT_SIM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, THERMOSTAT_SIM, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    signal(SIGPIPE, SIG_IGN);
    while (auto line = out_reader_.next(out_, 10000)) {
      if (line->rfind("listening tcp 127.0.0.1:", 0) == 0) port_ = std::stoi(line->substr(24));
      if (line->rfind("control tcp 127.0.0.1:", 0) == 0) controlPort_ = std::stoi(line->substr(22));
      if (line->rfind("pty ", 0) == 0) pty_ = line->substr(4);
      if (*line == "ready") {
        ready_ = true;
        break;
      }
    }
  }

  ~SimProcess() { stop(); }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  int controlPort() const { return controlPort_; }
  const std::string& ptyPath() const { return pty_; }

  // One control command; its reply lines, the last one "ok" or "error: ...".
  std::vector<std::string> control(const std::string& command) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return {"error: write"};
    std::vector<std::string> reply;
    while (auto l = out_reader_.next(out_, 5000)) {
      reply.push_back(*l);
      if (*l == "ok" || l->rfind("error: ", 0) == 0) return reply;
    }
    reply.push_back("error: no reply");
    return reply;
  }

  // Ends the simulator with "quit" (killing it if that fails); exit status.
  int stop() {
    if (pid_ <= 0) return -1;
    (void)!write(in_, "quit\n", 5);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (i == 299) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      usleep(10000);
    }
    pid_ = -1;
    close(in_);
    close(out_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  LineReader out_reader_{'\n'};
  bool ready_ = false;
  int port_ = 0, controlPort_ = 0;
  std::string pty_;
};

// One end of the bus, as the gateway holds it: a TCP connection to the
// simulator or an opened pseudo-terminal.
class BusClient {
 public:
  // Connects to 127.0.0.1:port.
  explicit BusClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // Opens a serial device path in raw mode, as the gateway does.
  explicit BusClient(const std::string& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
  }

  ~BusClient() {
    if (fd_ >= 0) close(fd_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // As the gateway writes a command line: a carriage return, the line, a
  // carriage return.
  void sendLine(const std::string& line) { write("\r" + line + "\r"); }

  // The next line the thermostats send, without its carriage return.
  std::optional<std::string> readLine(int timeoutMs = 2000) { return reader_.next(fd_, timeoutMs); }
  std::optional<std::string> readBytes(size_t n, int timeoutMs = 2000) {
    return reader_.bytes(fd_, n, timeoutMs);
  }
  bool closedByPeer(int timeoutMs = 2000) { return reader_.waitEof(fd_, timeoutMs); }

 private:
  int fd_ = -1;
  LineReader reader_{'\r'};
};

}  // namespace simtest
