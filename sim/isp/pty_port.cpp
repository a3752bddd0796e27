#include "isp/pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {
constexpr int kPollMs = 100;  // how soon a signal is seen
}  // namespace

PtyPort::PtyPort() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error(fmt::format("--isp: cannot open a pseudo-terminal: {}", std::strerror(errno)));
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
  slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    throw std::runtime_error(fmt::format("--isp: cannot open {}: {}", name_, std::strerror(errno)));
  }
  termios t{};
  if (::tcgetattr(slave_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
}

void PtyPort::send(const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the host has gone; its hang-up is seen next
    }
    done += static_cast<std::size_t>(n);
  }
}

std::optional<PtyPort::End> PtyPort::serve(IspBootLoader &loader, const std::atomic<int> *interrupt) {
  char buffer[4096];
  for (;;) {
    if (interrupt != nullptr && interrupt->load() != 0) {
      return std::nullopt;
    }
    pollfd p{master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error(fmt::format("--isp: {}: {}", name_, std::strerror(errno)));
    }
    if (ready <= 0) {
      continue;
    }
    ssize_t n = 0;
    if ((p.revents & POLLIN) != 0) {
      n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
    }
    if (n > 0) {
      if (slave_ >= 0) {
        // A host has the port: from now on its close is a hang-up here.
        ::close(slave_);
        slave_ = -1;
      }
      send(loader.receive(std::string_view(buffer, static_cast<std::size_t>(n))));
      if (loader.go()) {
        return End::go;
      }
      continue;
    }
    // The host closed the port.
    if (loader.programmed()) {
      return End::closedAfterProgramming;
    }
    if (slave_ < 0) {
      openSlave();  // and wait for the next one
    }
  }
}

}  // namespace sim
