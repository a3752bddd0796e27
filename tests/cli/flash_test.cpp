// The flashing path end to end: `make flash` (lpc21isp) against the
// simulated board's boot loader on a pseudo-terminal, the board then
// running what was flashed; and a part with no valid user code.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  } cases[] = {{"", false}, {"-verify -donotstart", true}};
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

// A host that talks to the pseudo-terminal by hand: with --isp and an
// image, the flash already holds it, and `G` starts it.
TEST(Flash, TheBootLoaderStartsAnImageAlreadyInFlash) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  TempDir dir;
  Background sim({"--isp", "--console", "raw", FIRMWARE_ELF}, dir);
  const std::string port = sim.errAfter(kIspLine);
  ASSERT_FALSE(port.empty()) << readText(dir / "stderr");
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  const auto ask = [fd](const std::string &sent, std::size_t answerLength) {
    EXPECT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string got;
    while (got.size() < answerLength) {
      pollfd p{fd, POLLIN, 0};
      char buffer[256];
      if (::poll(&p, 1, 5000) <= 0) {
        break;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(ask("?", 14), "Synchronized\r\n");
  EXPECT_EQ(ask("Synchronized\r\n", 18), "Synchronized\r\nOK\r\n");
  EXPECT_EQ(ask("12000\r\n", 11), "12000\r\nOK\r\n");
  EXPECT_EQ(ask("U 23130\r\n", 12), "U 23130\r\n0\r\n");
  EXPECT_EQ(ask("G 0 A\r\n", 10), "G 0 A\r\n0\r\n");
  const simtest::Outcome ran = sim.wait();
  ::close(fd);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("Done!"), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("idle in main"), std::string::npos) << "the image's symbols: " << ran.err;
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
