// The flashing path end to end: `make flash` (lpc21isp) against the
// simulated board's boot loader on a pseudo-terminal, the board then
// running what was flashed; and a part with no valid user code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "support/process.h"

namespace {

using simtest::Background;
using simtest::lastLine;
using simtest::quote;
using simtest::readText;
using simtest::TempDir;

constexpr const char *kIspLine = "boardsim: ISP boot loader on ";

// `make flash` as a user runs it, on the build this test belongs to (the
// image is not rebuilt).
simtest::Outcome makeFlash(const std::string &arguments, const TempDir &dir) {
  const std::filesystem::path build = std::filesystem::path(FIRMWARE_HEX).parent_path().parent_path();
  const std::string command = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C " + quote(PROJECT_DIR) +
                              " -o image -o bootstrap-flash flash BUILD=" + quote(build.string()) + " " + arguments +
                              " >" + quote((dir / "make.out").string()) + " 2>" + quote((dir / "make.err").string());
  const int raw = std::system(command.c_str());
  return simtest::Outcome{simtest::statusOf(raw), readText(dir / "make.out"), readText(dir / "make.err")};
}

TEST(Flash, MakeFlashProgramsTheSimulatedBoardWhichThenRunsIt) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  TempDir plainDir;
  const simtest::Outcome plain = simtest::runBoardsim({"--console", "raw", FIRMWARE_ELF}, plainDir);
  ASSERT_EQ(plain.status, 0);
  // lpc21isp starts the code with `G` at the image's entry, or leaves it
  // to a reset (-donotstart); a reset starts at the vector, one
  // instruction before the entry.
  const struct {
    const char *flags;
    bool sameSummary;
    const char *sessionEnd;  // how the session line ends
  } cases[] = {{"", false, "; started the code at 0x"},
               {"-verify -donotstart", true, "; closed the port; reset: the flashed code runs\n"}};
  for (const auto &c : cases) {
    TempDir dir;
    Background sim({"--isp", "--console", "raw"}, dir);
    const std::string port = sim.errAfter(kIspLine);
    ASSERT_FALSE(port.empty()) << readText(dir / "stderr");
    const simtest::Outcome flashed = makeFlash("PORT=" + port + " FLASH_FLAGS=" + quote(c.flags), dir);
    EXPECT_EQ(flashed.status, 0) << flashed.out << flashed.err;
    EXPECT_NE(flashed.out.find("LPC2148"), std::string::npos) << flashed.out;
    const simtest::Outcome ran = sim.wait();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, plain.out) << "the demo's transcript, byte for byte, after lpc21isp " << c.flags;
    const std::string session =
        std::string("\nboardsim: ISP host 1: erased sector 0, wrote 4096 bytes to sector 0") + c.sessionEnd;
    EXPECT_NE(ran.err.find(session), std::string::npos) << session << "\nin:\n" << ran.err;
    if (c.sameSummary) {
      // The same time and count; without an image there are no symbols to
      // name the idle loop by.
      std::string expected = lastLine(plain.err);
      const std::string named = "idle in main (";
      const std::size_t at = expected.find(named);
      ASSERT_NE(at, std::string::npos) << expected;
      expected.replace(at, named.size(), "idle in ");
      expected.erase(expected.find(')', at), 1);
      EXPECT_EQ(lastLine(ran.err), expected);
    }
  }
}

TEST(Flash, MakeFlashSaysWhatItWouldRunAndRefusesAMissingPort) {
  TempDir dir;
  const simtest::Outcome dry = makeFlash("DRY_RUN=1 PORT=/dev/ttyUSB7 BAUD=19200", dir);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("lpc21isp -control -hex "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("firmware.hex /dev/ttyUSB7 19200 12000\n"), std::string::npos) << dry.out;
  const simtest::Outcome missing = makeFlash("PORT=/dev/no-such-port", dir);
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("make flash: /dev/no-such-port is not a serial port"), std::string::npos) << missing.err;
}

// A host that talks to the pseudo-terminal by hand.
class PtyHost {
 public:
  explicit PtyHost(const std::string &port) : fd_(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    EXPECT_GE(fd_, 0) << port;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~PtyHost() { ::close(fd_); }
  PtyHost(const PtyHost &) = delete;
  PtyHost &operator=(const PtyHost &) = delete;

  // Sends `sent`; what comes back, once `answerLength` bytes have come (or
  // nothing more comes for 5 s).
  std::string ask(const std::string &sent, std::size_t answerLength) const {
    EXPECT_TRUE(send(sent));
    std::string got;
    while (got.size() < answerLength) {
      pollfd p{fd_, POLLIN, 0};
      char buffer[256];
      if (::poll(&p, 1, 5000) <= 0) {
        break;
      }
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether all of `bytes` went out without waiting.
  bool send(const std::string &bytes) const {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Sends commands without reading a byte until the board no longer reads
  // either (the host's writes wait); false if that never comes. Every `J`
  // is answered with more than it takes.
  bool flood() const {
    std::string commands;
    for (int i = 0; i < 100; ++i) {
      commands += "J\r\n";
    }
    int waits = 0;
    for (int sent = 0; waits < 20 && sent < 100'000; ++sent) {
      if (send(commands)) {
        waits = 0;
      } else {
        ++waits;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return waits == 20;
  }
  void synchronise() const {
    EXPECT_EQ(ask("?", 14), "Synchronized\r\n");
    EXPECT_EQ(ask("Synchronized\r\n", 18), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(ask("12000\r\n", 11), "12000\r\nOK\r\n");
  }

 private:
  int fd_;
};

// with --isp and an image, the flash already holds it, and `G` starts it.
TEST(Flash, TheBootLoaderStartsAnImageAlreadyInFlash) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  TempDir dir;
  Background sim({"--isp", "--console", "raw", FIRMWARE_ELF}, dir);
  const std::string port = sim.errAfter(kIspLine);
  ASSERT_FALSE(port.empty()) << readText(dir / "stderr");
  simtest::Outcome ran;
  {
    const PtyHost host(port);
    host.synchronise();
    EXPECT_EQ(host.ask("U 23130\r\n", 12), "U 23130\r\n0\r\n");
    EXPECT_EQ(host.ask("G 0 A\r\n", 10), "G 0 A\r\n0\r\n");
    ran = sim.wait();
  }
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("Done!"), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("idle in main"), std::string::npos) << "the image's symbols: " << ran.err;
}

int lpc21isp(const std::string &flags, const std::string &port, const std::filesystem::path &output) {
  const std::string command = "timeout 60 lpc21isp " + flags + " -hex " + quote(FIRMWARE_HEX) + " " + port +
                              " 38400 12000 >" + quote(output.string()) + " 2>&1 </dev/null";
  return simtest::statusOf(std::system(command.c_str()));
}

// One host after another on a part that stays in its boot loader: a look
// at the part, a host that leaves its answers unread, a flash that fails
// (flash programmed, the vectors not valid, the port closed), then a flash
// that works; the board waits through the first three and runs what the
// last flashed. Nothing of one host's reaches the next; each session is one
// line.
TEST(Flash, HostAfterHostUntilValidCodeRuns) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  TempDir plainDir;
  const simtest::Outcome plain = simtest::runBoardsim({"--console", "raw", FIRMWARE_ELF}, plainDir);
  ASSERT_EQ(plain.status, 0);
  TempDir dir;
  Background sim({"--isp", "--console", "raw"}, dir);
  const std::string port = sim.errAfter(kIspLine);
  ASSERT_FALSE(port.empty()) << readText(dir / "stderr");

  EXPECT_EQ(lpc21isp("-detectonly", port, dir / "detect"), 0) << readText(dir / "detect");
  EXPECT_NE(readText(dir / "detect").find("LPC2148"), std::string::npos) << readText(dir / "detect");
  ASSERT_TRUE(sim.waitForErrLines("ISP host 1:", 1)) << readText(dir / "stderr");
  {
    const PtyHost host(port);
    host.synchronise();
    EXPECT_TRUE(host.flood());
  }
  ASSERT_TRUE(sim.waitForErrLines("ISP host 2:", 1)) << readText(dir / "stderr");
  {
    // 256 zero bytes into sector 1; sector 0 stays erased.
    const PtyHost host(port);
    host.synchronise();
    EXPECT_EQ(host.ask("U 23130\r\n", 12), "U 23130\r\n0\r\n");
    EXPECT_EQ(host.ask("W 1073742336 256\r\n", 21), "W 1073742336 256\r\n0\r\n");
    std::string lines;
    for (int i = 0; i < 5; ++i) {
      lines += "M" + std::string(60, '`') + "\r\n";
    }
    lines += "?" + std::string(44, '`') + "\r\n";
    EXPECT_EQ(host.ask(lines + "0\r\n", lines.size() + 7), lines + "0\r\nOK\r\n");
    for (const char *command : {"P 1 1", "E 1 1", "P 1 1", "C 4096 1073742336 256"}) {
      const std::string sent = std::string(command) + "\r\n";
      EXPECT_EQ(host.ask(sent, sent.size() + 3), sent + "0\r\n");
    }
  }
  ASSERT_TRUE(sim.waitForErrLines("ISP host 3:", 1)) << readText(dir / "stderr");
  EXPECT_EQ(lpc21isp("", port, dir / "flash"), 0) << readText(dir / "flash");

  const simtest::Outcome ran = sim.wait();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, plain.out) << "the demo's transcript, byte for byte";
  const std::string sessions[] = {
      "boardsim: ISP host 1: programmed nothing; closed the port; waiting for the next host\n",
      "boardsim: ISP host 2: programmed nothing; closed the port; waiting for the next host\n",
      "boardsim: ISP host 3: erased sector 1, wrote 256 bytes to sector 1; closed the port; no valid user code (the "
      "vectors sum to 0xFFFFFFF8): waiting for the next host\n",
      "boardsim: ISP host 4: erased sector 0, wrote 4096 bytes to sector 0; started the code at 0x",
  };
  for (const std::string &line : sessions) {
    EXPECT_NE(ran.err.find(line), std::string::npos) << line << "\nin:\n" << ran.err;
  }
}

// However soon the started code ends the run, the host reads `G`'s answer:
// the port stays open until it has. Every other try runs the board and the
// tool on one CPU, where the board would otherwise close the port before
// the tool is scheduled to read.
TEST(Flash, TheAnswerToGoReachesTheHostHoweverSoonTheRunEnds) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  cpu_set_t free;
  ASSERT_EQ(::sched_getaffinity(0, sizeof free, &free), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &free)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  constexpr int kTries = 40;
  int failed = 0;
  std::string lastFailure;
  for (int i = 0; i < kTries; ++i) {
    ASSERT_EQ(::sched_setaffinity(0, sizeof free, i % 2 == 0 ? &one : &free), 0);  // the children's
    TempDir dir;
    Background sim({"--isp", "--time-limit", "0.000001"}, dir);
    const std::string port = sim.errAfter(kIspLine);
    ASSERT_FALSE(port.empty()) << readText(dir / "stderr");
    const int status = lpc21isp("", port, dir / "flash");
    const simtest::Outcome ran = sim.wait();
    EXPECT_EQ(ran.status, 4) << "the time limit\n" << ran.err;
    if (status != 0 || readText(dir / "flash").find("Failed to run") != std::string::npos) {
      ++failed;
      lastFailure = readText(dir / "flash");
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof free, &free), 0);
  EXPECT_EQ(failed, 0) << "of " << kTries << " tries; the last:\n" << lastFailure;
}

// A host that floods the port and reads nothing holds off neither the
// first signal nor the EEPROM's save.
TEST(Flash, AHostThatStopsReadingDoesNotHoldOffASignal) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  TempDir dir;
  const std::filesystem::path eeprom = dir / "eeprom.bin";
  Background sim({"--isp", "--eeprom", eeprom.string()}, dir);
  const std::string port = sim.errAfter(kIspLine);
  ASSERT_FALSE(port.empty()) << readText(dir / "stderr");
  const PtyHost host(port);
  host.synchronise();
  ASSERT_TRUE(host.flood()) << "the port never filled";
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.endsWithin(20'000)) << "still running after SIGTERM\n" << readText(dir / "stderr");
  const simtest::Outcome ran = sim.wait();
  EXPECT_EQ(ran.status, 128 + SIGTERM) << ran.err;
  EXPECT_EQ(std::filesystem::file_size(eeprom), 8192U) << "the EEPROM is saved";
  EXPECT_NE(ran.err.find("boardsim: ISP host 1: programmed nothing; still connected\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("interrupted in the boot loader"), std::string::npos) << ran.err;
}

// An image programmed byte for byte keeps the no-operation at 0x14, so the
// vectors do not sum to 0: the part stays in its boot loader.
TEST(Flash, AnImageProgrammedAsIsIsNoValidUserCode) {
  TempDir dir;
  const simtest::Outcome run = simtest::runBoardsim({"--program-as-is", FIRMWARE_ELF}, dir);
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  EXPECT_NE(run.err.find("no valid user code: the exception vectors sum to 0x"), std::string::npos) << run.err;
}

}  // namespace

namespace {

// A debugger that comes while the board is in its boot loader is refused
// (there is nothing to debug yet), not held and then taken for one that
// left; once the flashed code starts, the board waits for one, and the run
// goes as the debugger says.
TEST(Flash, ADebuggerBeforeTheCodeStartsDoesNotEndTheRun) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  const int free = simtest::freeLoopbackPort();
  ASSERT_GT(free, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(free));
  const auto connectTo = [&address] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    return std::make_pair(fd, connected);
  };
  const std::string gdbPort = std::to_string(free);
  TempDir dir;
  Background sim({"--isp", "--gdb", gdbPort, "--console", "raw", FIRMWARE_ELF}, dir);
  const std::string port = sim.errAfter(kIspLine);
  ASSERT_FALSE(port.empty()) << readText(dir / "stderr");
  const auto early = connectTo();
  EXPECT_FALSE(early.second) << "a debugger in the boot loader";
  ::close(early.first);
  const PtyHost host(port);
  host.synchronise();
  EXPECT_EQ(host.ask("U 23130\r\n", 12), "U 23130\r\n0\r\n");
  EXPECT_EQ(host.ask("G 0 A\r\n", 10), "G 0 A\r\n0\r\n");
  ASSERT_EQ(sim.errAfter("boardsim: waiting for GDB on 127.0.0.1:"), gdbPort) << readText(dir / "stderr");
  const auto debugger = connectTo();
  ASSERT_TRUE(debugger.second);
  const std::string detach = "$D#44";
  EXPECT_EQ(::send(debugger.first, detach.data(), detach.size(), MSG_NOSIGNAL), 5);
  const simtest::Outcome ran = sim.wait();
  ::close(debugger.first);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("Done!"), std::string::npos) << ran.out;
}

}  // namespace
