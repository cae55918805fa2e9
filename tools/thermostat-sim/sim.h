// The simulator proper: one poll loop over the bus link, the control
// channel and standard input, the wire timing of every line the
// thermostats send, the simulated time of the house, and the log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus.h"
#include "fd.h"
#include "links.h"

namespace tsim {

struct Options {
  enum class Transport { None, Tcp, Pty };
  Transport transport = Transport::None;
  int tcpPort = 0;
  std::string symlinkPath;
  double speed = 1.0;    // simulated seconds per real second; 0 freezes the house
  int delayMs = 30;      // answer delay of a thermostat
  int baud = 9600;       // bus speed for the time bytes take; 0: none
  std::string logPath;   // "-" for standard output
  int controlPort = -1;  // -1: no control socket
  bool controlStdin = true;
};

// Where a control command came from and where its answer goes.
struct ControlClient {
  Fd fd;  // empty: standard input, answered on standard output
  std::string input;
  unsigned id = 0;
};

// The list of control commands, one line each.
const char* controlHelp();

// What the simulator measures of the lines it receives. A gateway must
// leave the bus quiet between its lines; one that writes a line less than
// kMinLineGapUs after the line before breaks that rule.
inline constexpr int64_t kMinLineGapUs = 750000;
struct Pacing {
  long lines = 0;           // lines received
  long fast = 0;            // of them, lines that came too soon
  int64_t shortestUs = -1;  // shortest gap between two lines; -1: none yet
};

class Sim final : private LinkEvents {
 public:
  Sim(Options options, House house);
  ~Sim();
  // Runs until "quit", SIGINT or SIGTERM. Returns the exit status.
  int run();

 private:
  void linkUp(const std::string& who) override;
  void linkDown(const std::string& why) override;
  void linkBytes(std::string_view bytes) override;
  void linkNote(const std::string& text) override;
  void announce(const std::string& line) override;

  bool start();
  void turn();
  void lineReceived(std::string_view line);
  void send(const std::vector<std::string>& lines, bool delayed);
  void deliver(int64_t now);
  void tick(int64_t now);
  void record(const char* kind, std::string_view text, const std::string& fields = "",
              int64_t atUs = -1);
  std::string pacingSummary() const;

  // Control channel (control.cpp).
  void watchControl(Poller& poller);
  void acceptControl();
  void controlReady(ControlClient& c);
  void controlBytes(ControlClient& c, std::string_view bytes);
  std::string control(std::string_view command);

  Options opt_;
  Bus bus_;
  Wire wire_;
  std::unique_ptr<Link> link_;
  FILE* log_ = nullptr;
  std::string rx_;
  bool rxOverlong_ = false;
  int64_t lastRxUs_ = -1;  // when the last line of this connection came; -1: none
  Pacing pacing_;
  int64_t lastTick_ = 0;
  bool quit_ = false;
  Fd controlListener_;
  std::vector<std::unique_ptr<ControlClient>> controlClients_;
  ControlClient stdin_;
  bool stdinOpen_ = false;
  unsigned nextControlId_ = 1;
  uint32_t garbageSeed_ = 12345;
};

}  // namespace tsim
