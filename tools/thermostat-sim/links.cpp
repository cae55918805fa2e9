// TCP listener and pseudo-terminal links of the thermostat bus simulator.
#include "links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fd.h"
#include "text.h"

namespace tsim {

namespace {

// Output waiting for a slow reader is kept up to this size, then dropped.
constexpr size_t kMaxPending = 1 << 20;

// Reads errno, so it must run before any other call that could change it.
std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Writes as much of `out` as the descriptor takes now. False on a hard error.
bool flushSome(int fd, std::string& out, bool socket) {
  while (!out.empty()) {
    ssize_t n = socket ? ::send(fd, out.data(), out.size(), MSG_NOSIGNAL)
                       : ::write(fd, out.data(), out.size());
    if (n > 0) {
      out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full buffer counts as success: the rest stays in out, and watch() then asks for POLLOUT to
    // send it later.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Serves one client at a time on a loopback port. The listener stays open beside the client;
// refuse() closes only the listener, and timer() opens it again once the time has come. A client
// is ended through disconnect(), which also discards its output and moves the generation on.
class TcpLink final : public Link {
 public:
  TcpLink(int port, LinkEvents& events) : port_(port), events_(events) {}

  bool open(std::string& err) override {
    if (!listenNow(err)) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) < 0) {
      err = sysError("getsockname");
      return false;
    }
    // With port 0 the system picks one. Keeping its choice lets listenNow() bind the same port
    // again after refuse().
    port_ = ntohs(a.sin_port);
    events_.announce("listening tcp 127.0.0.1:" + std::to_string(port_));
    return true;
  }

  void watch(Poller& p) override {
    if (client_) {
      // An earlier callback of the same round may have ended this client; the generation then
      // differs and the stale event is dropped. POLLOUT is asked for only while output waits, as a
      // writable socket would otherwise wake poll at once every time.
      unsigned gen = generation_;
      p.add(client_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)),
            [this, gen](short rev) {
              if (gen == generation_ && client_) clientReady(rev);
            });
    }
    if (listener_) p.add(listener_.get(), POLLIN, [this](short) { accept(); });
  }

  bool connected() const override { return static_cast<bool>(client_); }

  void send(std::string_view bytes) override {
    if (!client_) return;
    // A chunk that does not fit is dropped whole, not in part: with 1048570 bytes waiting, 6 more
    // still fit but 10 are dropped.
    if (out_.size() + bytes.size() > kMaxPending) {
      events_.linkNote("client does not read: output dropped");
      return;
    }
    out_.append(bytes);
    if (!flushSome(client_.get(), out_, true)) disconnect(sysError("send"));
  }

  void drop() override {
    if (client_) disconnect("dropped by control");
  }

  bool refuse(int64_t untilUs, std::string&) override {
    listener_.reset();
    reopenAt_ = untilUs;
    events_.linkNote("refusing new connections");
    return true;
  }

  int64_t nextTimer() const override { return listener_ ? -1 : reopenAt_; }

  void timer(int64_t now) override {
    if (listener_ || now < reopenAt_) return;
    std::string err;
    if (listenNow(err)) {
      events_.linkNote("accepting connections again");
    } else {
      events_.linkNote(err + " (trying again)");
      // The port may be taken by another process for now, so the next attempt comes 100 ms later;
      // nextTimer() reports that time while there is no listener.
      reopenAt_ = now + 100000;
    }
  }

 private:
  bool listenNow(std::string& err) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return fail(err, sysError("socket"));
    // SO_REUSEADDR lets the port be bound again while connections accepted before refuse() still
    // exist or linger.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
      return fail(err, sysError("bind 127.0.0.1:" + std::to_string(port_)));
    if (::listen(s.get(), 8) < 0) return fail(err, sysError("listen"));
    listener_ = std::move(s);
    return true;
  }

  void accept() {
    Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c) return;
    // If stillThere() finds the old client closed, disconnect() has already run, so linkDown() is
    // reported before the linkUp() of the newcomer.
    if (client_ && stillThere()) {
      events_.linkNote("turned away a second client");
      return;  // closed as it goes out of scope
    }
    // Without TCP_NODELAY small chunks could be held back and joined, which would spoil the
    // spacing that Wire gives them.
    int one = 1;
    ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = std::move(c);
    ++generation_;
    events_.linkUp("client connected");
  }

  // Reads what the current client has sent so far, so that a client that
  // has just closed is noticed before a newcomer is turned away.
  bool stillThere() {
    // Ends when nothing is left to read, which means the client is still there, or when
    // disconnect() has emptied client_. EINTR just leads to another read.
    while (client_) {
      char buf[4096];
      ssize_t n = ::read(client_.get(), buf, sizeof buf);
      if (n > 0) {
        events_.linkBytes(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      } else if (!(n < 0 && errno == EINTR)) {
        disconnect(n == 0 ? "client closed the connection" : sysError("read"));
      }
    }
    return false;
  }

  void clientReady(short rev) {
    if (rev & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(client_.get(), buf, sizeof buf);
      if (n > 0) {
        events_.linkBytes(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0) {
        disconnect("client closed the connection");
        return;
      } else if (errno != EAGAIN && errno != EINTR) {
        disconnect(sysError("read"));
        return;
      }
    }
    // client_ is tested again because handling the bytes may have led to send() or drop(), and
    // either can disconnect.
    if (client_ && (rev & POLLOUT) && !flushSome(client_.get(), out_, true))
      disconnect(sysError("send"));
  }

  void disconnect(const std::string& why) {
    // The state is reset before linkDown(), so connected() is already false for whoever handles
    // it, and output left for this client cannot reach the next.
    client_.reset();
    out_.clear();
    ++generation_;
    events_.linkDown(why);
  }

  int port_;
  LinkEvents& events_;
  Fd listener_, client_;
  unsigned generation_ = 0;
  std::string out_;
  int64_t reopenAt_ = -1;
};

// Counts as connected while it holds a master, whether or not a program has the slave open. drop()
// reports the link down, makes a new terminal and, if that works, reports it up again.
class PtyLink final : public Link {
 public:
  PtyLink(std::string symlinkPath, LinkEvents& events)
      : symlink_(std::move(symlinkPath)), events_(events) {}

  ~PtyLink() override {
    if (!symlink_.empty() && !slaveName_.empty()) {
      char target[256];
      ssize_t n = ::readlink(symlink_.c_str(), target, sizeof target - 1);
      // The link is removed only if it still leads to this terminal; another process may have
      // pointed it elsewhere since.
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == slaveName_)
        ::unlink(symlink_.c_str());
    }
  }

  bool open(std::string& err) override {
    if (!make(err)) return false;
    events_.linkUp("pty " + slaveName_);
    return true;
  }

  void watch(Poller& p) override {
    if (!master_) return;
    unsigned gen = generation_;
    p.add(master_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)),
          [this, gen](short rev) {
            if (gen == generation_) ready(rev);
          });
  }

  bool connected() const override { return static_cast<bool>(master_); }

  void send(std::string_view bytes) override {
    if (!master_) return;
    if (out_.size() + bytes.size() > kMaxPending) {
      events_.linkNote("nobody reads the pty: output dropped");
      return;
    }
    out_.append(bytes);
    flushSome(master_.get(), out_, false);
  }

  void drop() override {
    events_.linkDown("dropped by control");
    std::string err;
    if (!make(err)) {
      events_.linkNote(err);
      return;
    }
    events_.linkUp("pty " + slaveName_);
  }

  bool refuse(int64_t, std::string& err) override {
    err = "a pty has no connections to refuse";
    return false;
  }

 private:
  // A fresh pseudo-terminal. Its slave side is held open here as well, so
  // the master never sees a hang-up while the program under test closes
  // and reopens the device. The old one is closed only once the link points
  // at the new one, so a program reopening the link path never finds it
  // dangling.
  bool make(std::string& err) {
    // Output meant for the old terminal must not appear on the new one, and callbacks registered
    // for the old master must no longer act.
    out_.clear();
    ++generation_;
    Fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!m || ::grantpt(m.get()) < 0 || ::unlockpt(m.get()) < 0)
      return fail(err, sysError("posix_openpt"));
    char name[128];
    if (::ptsname_r(m.get(), name, sizeof name) != 0) return fail(err, sysError("ptsname"));
    Fd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s) return fail(err, sysError(name));
    // Raw mode passes bytes unchanged. With usual terminal settings, what the simulator sends
    // would be echoed back to the master as if the program had sent it, and carriage returns would
    // be translated.
    termios tio{};
    ::tcgetattr(s.get(), &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    ::tcsetattr(s.get(), TCSANOW, &tio);
    if (!symlink_.empty() && !pointLink(name, err)) return false;
    // The members change only after the steps that can fail, so a failure leaves the old pair
    // open.
    master_ = std::move(m);
    slave_ = std::move(s);
    slaveName_ = name;
    events_.announce("pty " + slaveName_);
    return true;
  }

  // Points the symlink at the slave; an existing file that is not a
  // symlink is left alone.
  bool pointLink(const std::string& target, std::string& err) {
    // lstat looks at the link itself; stat would follow it to the terminal device, and a link left
    // from an earlier run would be refused.
    struct stat st {};
    if (::lstat(symlink_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
      return fail(err, symlink_ + ": exists and is not a symbolic link");
    // symlink() cannot replace an existing name but rename() can, in one step. The process id
    // keeps two simulators from sharing a temporary name, and a leftover of that name is removed
    // first.
    std::string tmp = symlink_ + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) < 0) return fail(err, sysError(tmp));
    if (::rename(tmp.c_str(), symlink_.c_str()) < 0) {
      // Composed before the unlink, which could overwrite errno.
      err = sysError(symlink_);
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  }

  void ready(short rev) {
    if (rev & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n > 0) events_.linkBytes(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (master_ && (rev & POLLOUT)) flushSome(master_.get(), out_, false);
  }

  std::string symlink_;
  LinkEvents& events_;
  Fd master_, slave_;
  std::string slaveName_, out_;
  unsigned generation_ = 0;
};

}  // namespace

// The link keeps a reference to events, which must therefore outlive it.
std::unique_ptr<Link> makeTcpLink(int port, LinkEvents& events) {
  return std::make_unique<TcpLink>(port, events);
}

std::unique_ptr<Link> makePtyLink(std::string symlinkPath, LinkEvents& events) {
  return std::make_unique<PtyLink>(std::move(symlinkPath), events);
}

// The monotonic clock is not moved when the wall time is set, so deadlines hold; its values are
// only good for comparing with each other.
int64_t nowUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace tsim
