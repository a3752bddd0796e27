#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace sim {

namespace {

constexpr std::size_t kMaxPendingWhileRunning = 4 * rsp::kMaxPayload;
// How soon a signal is seen while the server waits on the debugger (a
// signal that lands just before a blocking call would not interrupt it).
constexpr int kPollMs = 100;

}  // namespace

GdbServer::GdbServer(DebugTarget &target, std::function<int(const StopInfo &)> exitStatus)
    : target_(target), exitStatus_(std::move(exitStatus)), last_(target_.position()) {
  target_.setPauseFlag(&pause_);
}

GdbServer::~GdbServer() {
  // What the debugger left set goes with it: a detached board runs free.
  target_.clearDebugging();
  target_.setPauseFlag(nullptr);
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
}

std::uint16_t GdbServer::bind(std::uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    throw std::runtime_error(fmt::format("--gdb: cannot open a socket: {}", std::strerror(errno)));
  }
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  address.sin_port = htons(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    throw std::runtime_error(fmt::format("--gdb: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  socklen_t size = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &size);
  port_ = ntohs(address.sin_port);
  return port_;
}

void GdbServer::listen() {
  if (::listen(listenFd_, 1) != 0) {
    throw std::runtime_error(fmt::format("--gdb: cannot listen on 127.0.0.1:{}: {}", port_, std::strerror(errno)));
  }
}

void GdbServer::setInterruptFlag(const std::atomic<int> *flag) {
  interruptFlag_ = flag;
}

bool GdbServer::interrupted() const {
  return interruptFlag_ != nullptr && interruptFlag_->load() != 0;
}

// Whether `fd` is ready for `events`; false once the interrupt flag is
// raised.
bool GdbServer::waitFor(int fd, short events) const {
  for (;;) {
    if (interrupted()) {
      return false;
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool GdbServer::accept() {
  for (;;) {
    if (!waitFor(listenFd_, POLLIN)) {
      return false;
    }
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ >= 0) {
      // The `+` and the answer go out as two small writes; held back for
      // the peer's acknowledgement, each exchange would wait out its delay.
      const int yes = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return true;
    }
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
      return false;
    }
  }
}

GdbServer::Outcome GdbServer::serve() {
  for (;;) {
    if (!accept()) {
      return Outcome{interrupted() ? End::interrupted : End::disconnected, last_};
    }
    last_ = target_.position();
    for (;;) {
      while (auto item = reader_.next()) {
        using Kind = rsp::Reader::Item::Kind;
        switch (item->kind) {
          case Kind::packet: {
            if (!session_) {
              // One debugger at a time: a second is refused rather than
              // left waiting.
              session_ = true;
              ::close(listenFd_);
              listenFd_ = -1;
            }
            if (!noAck_) {
              sendRaw("+");
            }
            const std::optional<std::string> reply = handle(item->payload);
            if (reply) {
              send(*reply);
            }
            if (startNoAck_) {
              noAck_ = true;
              startNoAck_ = false;
            }
            break;
          }
          case Kind::badChecksum:
          case Kind::malformed:
            // Asked again; without acknowledgements there is no asking
            // again, so it is an error.
            if (noAck_) {
              send("E01");
            } else {
              sendRaw("-");
            }
            break;
          case Kind::oversized:
            if (!noAck_) {
              sendRaw("+");
            }
            send("E01");
            break;
          case Kind::nak:
            if (!noAck_ && !lastSent_.empty()) {
              sendRaw(lastSent_);
            }
            break;
          case Kind::interrupt:  // the target is already stopped
          case Kind::ack:
            break;
        }
        if (end_) {
          return Outcome{*end_, last_};
        }
        if (interrupted()) {
          return Outcome{End::interrupted, last_};
        }
      }
      if (!receive()) {
        break;
      }
    }
    if (interrupted()) {
      return Outcome{End::interrupted, last_};
    }
    if (session_) {
      return Outcome{End::disconnected, last_};
    }
    // Not a debugger (a port probe): what it sent goes with it.
    ::close(fd_);
    fd_ = -1;
    reader_ = rsp::Reader{};
    noAck_ = startNoAck_ = false;
    lastSent_.clear();
  }
}

bool GdbServer::receive() {
  char buffer[4096];
  for (;;) {
    if (!waitFor(fd_, POLLIN)) {
      return false;
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    return false;
  }
}

// A debugger that sends without reading fills the socket; the wait for
// room gives way to a signal (what fits still goes: the exit status, say).
void GdbServer::sendRaw(const std::string &bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT)) {
      continue;
    }
    return;  // the connection is gone (the next receive sees it), or a signal came
  }
}

void GdbServer::send(const std::string &payload) {
  lastSent_ = rsp::frame(payload);
  sendRaw(lastSent_);
}

bool GdbServer::endsRun(const StopInfo &stop) const {
  switch (stop.reason) {
    case StopReason::timeLimit:
    case StopReason::powerCut:
    case StopReason::interrupted:
    case StopReason::engineError:
      return true;
    default:
      return false;
  }
}

namespace {
void wakeWatcher(int fd) {
  // The watcher polls the other end; a pipe with room never fails to take
  // one byte.
  while (::write(fd, "x", 1) < 0 && errno == EINTR) {
  }
}
}  // namespace

// Runs the board until it stops; meanwhile a second thread reads what
// the debugger sends, so that its interrupt byte pauses the run.
std::string GdbServer::resume(bool step) {
  pause_.store(reader_.takeInterrupt() ? 1 : 0);
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return "E01";
  }
  bool lost = false;
  std::thread watcher([this, &wake, &lost] {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        lost = true;
        pause_.store(1);
        return;
      }
      const std::lock_guard<std::mutex> lock(pendingMutex_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\x03') {
          pause_.store(1);
        } else if (pending_.size() < kMaxPendingWhileRunning) {
          pending_ += buffer[i];  // a debugger waits for the stop; more than this is not one
        }
      }
    }
  });
  try {
    last_ = target_.run(step);
  } catch (...) {
    wakeWatcher(wake[1]);
    watcher.join();
    ::close(wake[0]);
    ::close(wake[1]);
    throw;
  }
  wakeWatcher(wake[1]);
  watcher.join();
  ::close(wake[0]);
  ::close(wake[1]);
  {
    const std::lock_guard<std::mutex> lock(pendingMutex_);
    reader_.feed(pending_);
    pending_.clear();
  }
  if (lost) {
    end_ = End::disconnected;
    return {};
  }
  if (endsRun(last_)) {
    end_ = End::runEnded;
    return fmt::format("W{:02x}", exitStatus_(last_) & 0xFF);
  }
  return stopReply(last_);
}

}  // namespace sim
