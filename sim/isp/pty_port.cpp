#include "isp/pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {
constexpr int kSignalPollMs = 100;  // how soon a signal is seen, were it not to interrupt the poll
// A host that has this much unread is not read from until it takes some:
// its own writes then wait, and nothing here does.
constexpr std::size_t kMaxUnsent = std::size_t{64} * 1024;
// How long the last answers wait for a host that neither reads them nor
// closes the port.
constexpr auto kDrainLimit = std::chrono::seconds(3);
constexpr int kDrainPollMs = 10;
constexpr int kStaleLooks = 20;
}  // namespace

PtyPort::PtyPort() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error(fmt::format("--isp: cannot open a pseudo-terminal: {}", std::strerror(errno)));
  }
  const int flags = ::fcntl(master_, F_GETFL);
  if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::runtime_error(fmt::format("--isp: cannot set up the pseudo-terminal: {}", std::strerror(errno)));
  }
  const char *path = ::ptsname(master_);
  if (path == nullptr) {
    throw std::runtime_error(fmt::format("--isp: no name for the pseudo-terminal: {}", std::strerror(errno)));
  }
  name_ = path;
  openSlave();
}

PtyPort::~PtyPort() {
  if (slave_ >= 0) {
    ::close(slave_);
  }
  if (master_ >= 0) {
    ::close(master_);
  }
}

void PtyPort::openSlave() {
  slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) {
    throw std::runtime_error(fmt::format("--isp: cannot open {}: {}", name_, std::strerror(errno)));
  }
  termios t{};
  if (::tcgetattr(slave_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
}

// What the last host left, either way, is not the next one's: the answers
// it did not read and the bytes it sent that were not read here. The kernel
// hands both on in pieces, so this looks until two looks a poll apart find
// nothing.
void PtyPort::discardStale() {
  char buffer[4096];
  int quiet = 0;
  for (int look = 0; look < kStaleLooks && quiet < 2; ++look) {
    ::tcflush(slave_, TCIFLUSH);
    bool any = false;
    for (const int fd : {master_, slave_}) {
      while (::read(fd, buffer, sizeof buffer) > 0) {
        any = true;
      }
    }
    quiet = any ? 0 : quiet + 1;
    ::poll(nullptr, 0, kDrainPollMs);
  }
}

bool PtyPort::flush() {
  while (!unsent_.empty()) {
    const ssize_t n = ::write(master_, unsent_.data(), unsent_.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;  // the host is not reading; sent when it does
    }
    if (n <= 0) {
      unsent_.clear();
      return false;
    }
    unsent_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<PtyPort::End> PtyPort::serve(IspBootLoader &loader, const std::atomic<int> *interrupt) {
  char buffer[4096];
  for (;;) {
    if (interrupt != nullptr && interrupt->load() != 0) {
      return std::nullopt;
    }
    flush();
    const short events =
        static_cast<short>((unsent_.size() < kMaxUnsent ? POLLIN : 0) | (unsent_.empty() ? 0 : POLLOUT));
    pollfd p{master_, events, 0};
    const int ready = ::poll(&p, 1, kSignalPollMs);
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error(fmt::format("--isp: {}: {}", name_, std::strerror(errno)));
    }
    if (ready <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    ssize_t n = 0;
    if ((p.revents & POLLIN) != 0) {
      n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        continue;
      }
    }
    if (n > 0) {
      if (slave_ >= 0) {
        // A host has the port: from now on its close is a hang-up here.
        ::close(slave_);
        slave_ = -1;
      }
      unsent_ += loader.receive(std::string_view(buffer, static_cast<std::size_t>(n)));
      flush();
      if (loader.go()) {
        return End::go;
      }
      continue;
    }
    // The host closed the port; what it did not read is lost with it.
    unsent_.clear();
    if (slave_ < 0) {
      openSlave();  // and wait for the next one
      discardStale();
    }
    return End::closed;
  }
}

// Whether the slave side holds nothing the host has not read. Opened for
// the question only, so that the host's close is still a hang-up.
bool PtyPort::hostHasRead() const {
  const int fd = ::open(name_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;  // the host holds it alone: wait for its close
  }
  int waiting = 0;
  const bool read = ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
  ::close(fd);
  return read;
}

void PtyPort::drain(const std::atomic<int> *interrupt) {
  const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
  // Two looks a poll apart: bytes just written may not have reached the
  // slave's queue at the first.
  int emptyLooks = 0;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < limit && emptyLooks < 2) {
    if (interrupt != nullptr && interrupt->load() != 0) {
      return;
    }
    if (!flush()) {
      return;
    }
    if (slave_ >= 0) {
      return;  // no host has the port
    }
    pollfd p{master_, static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, kDrainPollMs) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // What the host sends now has nobody to read it; its close ends the wait.
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return;
      }
    }
    emptyLooks = unsent_.empty() && hostHasRead() ? emptyLooks + 1 : 0;
  }
}

}  // namespace sim
