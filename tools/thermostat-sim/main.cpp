// thermostat-sim: a simulated bus of communicating thermostats behind a
// serial server (TCP on 127.0.0.1) or a serial port (a pseudo-terminal),
// for running and testing the gateway without the hardware.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "settings.h"
#include "sim.h"
#include "text.h"

namespace {

// Turns the command line into an Options value and a House of thermostats, then hands both to a
// Sim, whose run() supplies the exit status. Options are handled in the order given, and a bad one
// ends the program through usageError() before a socket, pseudo-terminal or log is opened.
// Thermostats are added to the house while the options are read, whereas rules that span several
// options are checked once the loop is done. The help text is in two parts: this string ends with
// the heading for the control commands, and controlHelp() supplies the list under it.
constexpr const char* kUsage =
    "usage: thermostat-sim (--tcp PORT | --pty [--link PATH]) [options]\n"
    "\n"
    "Simulates a bus of up to 64 thermostats.\n"
    "\n"
    "Transport (one of):\n"
    "  --tcp PORT            serve one client at a time on 127.0.0.1:PORT (0: any free port)\n"
    "  --pty                 make a pseudo-terminal in raw mode playing the serial port\n"
    "  --link PATH           with --pty: a symbolic link PATH to its slave side\n"
    "\n"
    "Thermostats:\n"
    "  -t, --thermostat \"ADDR [KEY=VALUE ...]\"  one thermostat, e.g. \"3 type=humid "
    "humidity=45\"\n"
    "  --state FILE          thermostats from a state file (see README.md)\n"
    "\n"
    "Behaviour:\n"
    "  --speed FACTOR        simulated seconds per real second (default 1; 0 freezes the house)\n"
    "  --delay MS            answer delay per line (default 30)\n"
    "  --baud N              bus speed for the time bytes take (default 9600; 0: none)\n"
    "  --log FILE            log every line received and sent, with monotonic milliseconds\n"
    "                        (\"-\": standard output); a received line as\n"
    "                        \"MS rx GAP PACE TEXT\": GAP the milliseconds since the line\n"
    "                        before (\"-\" for the first), PACE first, ok, or fast when\n"
    "                        under 750 ms\n"
    "  --control PORT        control commands on 127.0.0.1:PORT too (0: any free port)\n"
    "  --no-stdin            do not read control commands on standard input\n"
    "  -h, --help            this text\n"
    "\n"
    "Standard output says, one line each and flushed: \"control tcp 127.0.0.1:PORT\",\n"
    "\"listening tcp 127.0.0.1:PORT\" or \"pty /dev/pts/N\", then \"ready\".\n"
    "\n"
    "State file: \"thermostat ADDR\" starts a thermostat, \"KEY = VALUE\" lines describe it,\n"
    "lines starting with \"#\" are comments. Keys (also for -t and the set command):\n"
    "  type temp|humid   scale F|C   temperature N   humidity N   outdoor N\n"
    "  outdoor-humidity N   heat N   cool N   humidify N   dehumidify N\n"
    "  mode heat|cool|emht|auto|off|humid|dehum   fan auto|on\n"
    "  running idle|heat|cool|humid|dehum   fan-running yes|no\n"
    "  fanlock 0-2   modelock 0-2   netlock 0-1   updnlock 0-3   locktime N   locklimit N\n"
    "  backlight N   id TEXT   module1..module4 none|KIND[:N],KIND[:N] (CT RT CH RH none)\n"
    "  setup on|off|C1,C2,...   silent yes|no   ignore none|all|NAME,NAME,...\n"
    "  hold on|off   menu on|off\n"
    "  message TEXT   time HHMM   date MMDDYY\n"
    "\n"
    "Control commands, on standard input or the control socket, each answered\n"
    "by \"ok\" or \"error: ...\":\n";

// Writes to standard error, because standard output carries the address and "ready" lines that
// another program may be reading. Status 2 marks a wrong command line, while a simulator that
// fails to start ends with 1.
int usageError(const std::string& why) {
  std::fprintf(stderr, "thermostat-sim: %s\nTry thermostat-sim --help.\n", why.c_str());
  return 2;
}

}  // namespace
int main(int argc, char** argv) {
  // Values start at 256, above any character code, so a long-only option cannot be confused with
  // 't' or 'h' in the switch.
  enum { kTcp = 256, kPty, kLink, kState, kSpeed, kDelay, kBaud, kLog, kControl, kNoStdin };
  static const option kOptions[] = {{"tcp", required_argument, nullptr, kTcp},
                                    {"pty", no_argument, nullptr, kPty},
                                    {"link", required_argument, nullptr, kLink},
                                    {"thermostat", required_argument, nullptr, 't'},
                                    {"state", required_argument, nullptr, kState},
                                    {"speed", required_argument, nullptr, kSpeed},
                                    {"delay", required_argument, nullptr, kDelay},
                                    {"baud", required_argument, nullptr, kBaud},
                                    {"log", required_argument, nullptr, kLog},
                                    {"control", required_argument, nullptr, kControl},
                                    {"no-stdin", no_argument, nullptr, kNoStdin},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};

  tsim::Options opt;
  tsim::House house;
  std::string err;
  int c;
  // In "t:h" the colon gives -t an argument; -h has none. The long forms of both return the same
  // letters and share their cases.
  while ((c = getopt_long(argc, argv, "t:h", kOptions, nullptr)) != -1) {
    // optarg is null for options without an argument, and a string_view must not be built from a
    // null pointer. The view points into argv, which outlives the loop.
    std::string_view arg = optarg ? optarg : "";
    switch (c) {
      case kTcp: {
        // Port 0 is valid: the system then picks a free port, and the announced line tells which.
        // parseLong() yields no value for input it rejects, so 65536 ends here.
        auto port = tsim::parseLong(arg, 0, 65535);
        if (!port) return usageError("--tcp: expected a port 0 to 65535");
        // The transport can be chosen once only, so a repeated --tcp is refused just like --tcp
        // together with --pty.
        if (opt.transport != tsim::Options::Transport::None)
          return usageError("give one of --tcp and --pty");
        opt.transport = tsim::Options::Transport::Tcp;
        opt.tcpPort = static_cast<int>(*port);
        break;
      }
      case kPty:
        if (opt.transport != tsim::Options::Transport::None)
          return usageError("give one of --tcp and --pty");
        opt.transport = tsim::Options::Transport::Pty;
        break;
      case kLink:
        opt.symlinkPath = arg;
        break;
      case 't':
        // May be repeated, and mixes with --state: both fill the same house, so an address that
        // appears in the two is reported as given twice.
        if (!tsim::addThermostat(house, arg, err)) return usageError("--thermostat: " + err);
        break;
      case kState:
        if (!tsim::loadStateFile(house, std::string(arg), err)) return usageError(err);
        break;
      case kSpeed: {
        auto f = tsim::parseDouble(arg);
        // Zero is accepted and stops simulated time; a negative factor would make it run
        // backwards.
        if (!f || *f < 0 || *f > 1e6)
          return usageError("--speed: expected a factor from 0 to 1000000");
        opt.speed = *f;
        break;
      }
      case kDelay: {
        auto ms = tsim::parseLong(arg, 0, 60000);
        if (!ms) return usageError("--delay: expected milliseconds 0 to 60000");
        opt.delayMs = static_cast<int>(*ms);
        break;
      }
      case kBaud: {
        auto b = tsim::parseLong(arg, 0, 10000000);
        if (!b) return usageError("--baud: expected a bit rate");
        opt.baud = static_cast<int>(*b);
        break;
      }
      case kLog:
        opt.logPath = arg;
        break;
      case kControl: {
        auto port = tsim::parseLong(arg, 0, 65535);
        if (!port) return usageError("--control: expected a port 0 to 65535");
        opt.controlPort = static_cast<int>(*port);
        break;
      }
      case kNoStdin:
        opt.controlStdin = false;
        break;
      case 'h':
        // Help ends the program at once with status 0, but options to its left have already been
        // handled, so an error in one of them is reported instead.
        std::fputs(kUsage, stdout);
        std::fputs(tsim::controlHelp(), stdout);
        return 0;
      default:
        return usageError("unknown option");
    }
  }
  // getopt_long leaves optind at the first argument that is not an option. A thermostat
  // description without quotes ends up here: in -t 3 type=humid, the word type=humid is left over.
  if (optind < argc) return usageError(std::string("unexpected argument ") + argv[optind]);
  if (opt.transport == tsim::Options::Transport::None)
    return usageError("give one of --tcp and --pty");
  // Checked after the loop so that --link may stand before or after --pty.
  if (!opt.symlinkPath.empty() && opt.transport != tsim::Options::Transport::Pty)
    return usageError("--link goes with --pty");

  // Both are moved, so opt and house must not be used after this line.
  tsim::Sim sim(std::move(opt), std::move(house));
  return sim.run();
}
