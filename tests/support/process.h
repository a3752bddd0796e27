// Runs the simulator's command line and captures what it says.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

inline std::string readText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::filesystem::path &path, const std::string &text) {
  writeBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// Whether this machine hands out pseudo-terminals (a chroot without
// /dev/pts mounted does not).
inline bool pseudoTerminals() {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// The last line that is not empty (a run's summary line on stderr).
inline std::string lastLine(const std::string &text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) {
    return {};
  }
  const std::size_t start = text.rfind('\n', end);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, end + 1 - from);
}

inline std::string quote(const std::string &arg) {
  std::string out = "'";
  for (const char c : arg) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// A loopback port nothing listens on now (the kernel's pick), for a test
// that must name the port itself; 0 if none could be had.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/boardsim-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string boardsimCommand(const std::vector<std::string> &args) {
  std::string command = quote(BOARDSIM);
  for (const std::string &a : args) {
    command += " " + quote(a);
  }
  return command;
}

// A shell's exit status: the code, or 128 + the signal that ended it.
inline int statusOf(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

inline Outcome runBoardsim(const std::vector<std::string> &args, const TempDir &dir,
                           const std::string &environment = "") {
  const auto out = dir / "stdout";
  const auto err = dir / "stderr";
  const std::string command = environment + " " + boardsimCommand(args) + " >" + quote(out.string()) + " 2>" +
                              quote(err.string()) + " </dev/null";
  const int raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(out), readText(err)};
}

// boardsim started in the background, its output going to files in `dir`.
class Background {
 public:
  // With `stdoutFd` and `stderrFd`, those streams go there instead.
  Background(const std::vector<std::string> &args, const TempDir &dir, int stdoutFd = -1, int stderrFd = -1)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> argv = {BOARDSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(stdoutFd >= 0 ? stdoutFd : out, 1);
      ::dup2(stderrFd >= 0 ? stderrFd : err, 2);
      std::vector<char *> raw;
      raw.reserve(argv.size() + 1);
      for (std::string &a : argv) {
        raw.push_back(a.data());
      }
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  // Waits (up to a minute of wall time) until stderr holds `count` lines
  // containing `text`.
  bool waitForErrLines(const std::string &text, std::size_t count) const {
    for (int i = 0; i < 6000; ++i) {
      const std::string err = readText(err_);
      std::size_t found = 0;
      for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
        ++found;
      }
      if (found >= count) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // What follows `text` on its line of stderr, once it is there (empty if
  // it never comes).
  std::string errAfter(const std::string &text) const {
    if (!waitForErrLines(text, 1)) {
      return {};
    }
    const std::string err = readText(err_);
    const std::size_t at = err.find(text) + text.size();
    return err.substr(at, err.find('\n', at) - at);
  }
  void signal(int signo) const { ::kill(pid_, signo); }
  pid_t pid() const { return pid_; }
  // Whether it ended within about `ms` milliseconds of wall time (it stays
  // to be waited for).
  bool endsWithin(int ms) const {
    for (int i = 0; i < ms / 10; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Outcome wait() {
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    return Outcome{statusOf(raw), readText(out_), readText(err_)};
  }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
};

}  // namespace simtest
