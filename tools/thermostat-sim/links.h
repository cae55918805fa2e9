// The two ways the simulated bus is reached: a TCP listener on 127.0.0.1
// playing the serial server (one client at a time), or a pseudo-terminal
// playing the serial port. Both are watched by the simulator's poll loop.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tsim {

// The descriptors of one loop turn and who handles each.
struct Poller {
  std::vector<pollfd> fds;
  std::vector<std::function<void(short)>> handlers;
  void add(int fd, short events, std::function<void(short)> handler) {
    fds.push_back({fd, events, 0});
    handlers.push_back(std::move(handler));
  }
};

// What a link tells the simulator.
class LinkEvents {
 public:
  virtual void linkUp(const std::string& who) = 0;
  virtual void linkDown(const std::string& why) = 0;
  virtual void linkBytes(std::string_view bytes) = 0;
  virtual void linkNote(const std::string& text) = 0;
  // A line for standard output: the link's address, printed and flushed.
  virtual void announce(const std::string& line) = 0;

 protected:
  ~LinkEvents() = default;
};

class Link {
 public:
  virtual ~Link() = default;
  // Starts listening (or makes the pty) and announces where.
  virtual bool open(std::string& err) = 0;
  virtual void watch(Poller& poller) = 0;
  virtual bool connected() const = 0;
  virtual void send(std::string_view bytes) = 0;
  // Ends the current connection (a new pty for the pty link).
  virtual void drop() = 0;
  // Turns new connections away until `untilUs`.
  virtual bool refuse(int64_t untilUs, std::string& err) = 0;
  // Next time the link wants timer(), or -1.
  virtual int64_t nextTimer() const { return -1; }
  virtual void timer(int64_t /*nowUs*/) {}
};

std::unique_ptr<Link> makeTcpLink(int port, LinkEvents& events);
std::unique_ptr<Link> makePtyLink(std::string symlinkPath, LinkEvents& events);

int64_t nowUs();  // monotonic clock

}  // namespace tsim
