// The boot loader: programmed by the flashing tool users have (lpc21isp, on
// the pseudo-terminal, from the erased part), and its answers to misuse, as
// the part's status codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "board/board.h"
#include "isp/boot_loader.h"
#include "isp/pty_port.h"
#include "support/process.h"

namespace {

std::vector<std::uint8_t> fileBytes(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Flashed {
  int status;
  std::string tool;
  std::optional<sim::PtyPort::End> end;
  unsigned resent;
};

// lpc21isp against the board's boot loader, on a pseudo-terminal.
Flashed flashWithTool(sim::Board &board, const std::string &flags, unsigned resendAt) {
  simtest::TempDir dir;
  sim::PtyPort port;
  sim::IspBootLoader loader(board);
  loader.resendChecksum(resendAt);
  int status = -1;
  const std::string command = "timeout 60 lpc21isp " + flags + " -hex " + simtest::quote(FIRMWARE_HEX) + " " +
                              port.name() + " 38400 12000 >" + simtest::quote((dir / "tool").string()) + " 2>&1";
  std::thread tool([&] { status = simtest::statusOf(std::system(command.c_str())); });
  const std::optional<sim::PtyPort::End> end = port.serve(loader, nullptr);
  tool.join();
  return Flashed{status, simtest::readText(dir / "tool"), end, loader.resent()};
}

TEST(Isp, TheFlashingToolProgramsAnErasedPart) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals on this machine (is /dev/pts mounted?)";
  }
  const std::vector<std::uint8_t> bin = fileBytes(FIRMWARE_BIN);
  ASSERT_GT(bin.size(), 0x20U);
  const struct {
    const char *flags;
    unsigned resendAt;  // a checksum answered RESEND once
    sim::PtyPort::End end;
  } cases[] = {
      {"", 0, sim::PtyPort::End::go},
      {"-verify", 0, sim::PtyPort::End::go},
      {"", 3, sim::PtyPort::End::go},
      {"-donotstart", 0, sim::PtyPort::End::closed},
  };
  for (const auto &c : cases) {
    sim::Board board;
    board.eraseFlash();
    const Flashed f = flashWithTool(board, c.flags, c.resendAt);
    const std::string label = fmt::format("lpc21isp {} (RESEND at {})\n{}", c.flags, c.resendAt, f.tool);
    EXPECT_EQ(f.status, 0) << label;
    EXPECT_NE(f.tool.find("LPC2148"), std::string::npos) << label;
    ASSERT_TRUE(f.end.has_value()) << label;
    EXPECT_EQ(*f.end, c.end) << label;
    EXPECT_EQ(f.resent, c.resendAt > 0 ? 1U : 0U) << label;
    // The flash is the image, but for the word the tool stores at 0x14 to
    // make the vectors sum to 0; past the image it is erased.
    const std::vector<std::uint8_t> flash = board.readBytes(0, bin.size());
    for (std::size_t i = 0; i < bin.size(); ++i) {
      if (i < sim::Board::kChecksumWord || i >= sim::Board::kChecksumWord + 4) {
        ASSERT_EQ(flash[i], bin[i]) << "flash byte " << i << "\n" << label;
      }
    }
    const std::vector<std::uint8_t> next =
        board.readBytes(board.layout().flashSectors.start(1), board.layout().flashSectors.size(1));
    EXPECT_EQ(next, std::vector<std::uint8_t>(next.size(), 0xFF)) << "the sector after the image\n" << label;
    EXPECT_EQ(board.vectorSum(), 0U) << label;
  }
}

// Loading an image is a programming step like the tool's: the word at 0x14
// makes the vectors sum to 0, while the file keeps its no-operation there.
// --program-as-is leaves the bytes as they are.
TEST(Isp, LoadingStoresTheChecksumUnlessAsIs) {
  const std::vector<std::uint8_t> bin = fileBytes(FIRMWARE_BIN);
  ASSERT_GT(bin.size(), 0x18U);
  const std::uint32_t inFile = static_cast<std::uint32_t>(bin[0x14]) | static_cast<std::uint32_t>(bin[0x15]) << 8 |
                               static_cast<std::uint32_t>(bin[0x16]) << 16 |
                               static_cast<std::uint32_t>(bin[0x17]) << 24;
  EXPECT_EQ(inFile, 0xE1A00000U) << "the image keeps a no-operation at 0x14";
  sim::Board board;
  board.load(FIRMWARE_ELF);
  EXPECT_EQ(board.vectorSum(), 0U);
  EXPECT_NE(board.readWord(0x14), inFile);
  board.load(FIRMWARE_ELF, sim::Board::Programming::asIs);
  EXPECT_EQ(board.readWord(0x14), inFile);
  EXPECT_NE(board.vectorSum(), 0U);
}

// A host that speaks the protocol by hand.
class Host {
 public:
  explicit Host(bool synchronise = true) {
    board.eraseFlash();
    if (synchronise) {
      sync();
    }
  }
  void sync() {
    EXPECT_EQ(loader.receive("?"), "Synchronized\r\n");
    EXPECT_EQ(loader.receive("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(loader.receive("12000\r\n"), "12000\r\nOK\r\n");
  }
  // A command's answer, without the echo of the command.
  std::string ask(const std::string &command) {
    const std::string sent = command + "\r\n";
    const std::string got = loader.receive(sent);
    EXPECT_EQ(got.substr(0, sent.size()), sent) << "the echo of " << command;
    return got.substr(std::min(sent.size(), got.size()));
  }

  // A whole `W` of `bytes` at `address` (one block): uuencoded lines,
  // then their checksum; with `badSumFirst`, a wrong checksum first, and
  // the lines again. The answers to the checksums.
  std::string write(std::uint32_t address, const std::vector<std::uint8_t> &bytes, bool badSumFirst = false) {
    EXPECT_EQ(ask(fmt::format("W {} {}", address, bytes.size())), "0\r\n");
    std::string answers;
    if (badSumFirst) {
      answers = ask(std::to_string(sendLines(bytes) + 1));
    }
    return answers + ask(std::to_string(sendLines(bytes)));
  }

  unsigned sendLines(const std::vector<std::uint8_t> &bytes) {
    unsigned sum = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 45) {
      const std::size_t n = std::min<std::size_t>(45, bytes.size() - at);
      std::string line(1, static_cast<char>(0x20 + n));
      for (std::size_t i = at; i < at + n; i += 3) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const std::uint8_t b = i + k < at + n ? bytes[i + k] : 0;
          sum += i + k < at + n ? b : 0;
          group = group << 8 | b;
        }
        for (int shift = 18; shift >= 0; shift -= 6) {
          const auto six = static_cast<char>((group >> shift) & 0x3F);
          line += six == 0 ? '`' : static_cast<char>(0x20 + six);
        }
      }
      loader.receive(line + "\r\n");
    }
    return sum;
  }

  sim::Board board;
  sim::IspBootLoader loader{board};
};

// Misuse of each command, answered with the part's status code.
TEST(Isp, MisuseIsAnsweredWithThePartsStatusCode) {
  const struct {
    const char *what;
    std::vector<std::string> before;  // commands that set the scene
    std::string command;
    std::string answer;
  } cases[] = {
      {"write before unlock", {}, "W 1073742336 4", "15\r\n"},
      {"erase before unlock", {"P 0 0"}, "E 0 0", "15\r\n"},
      {"go before unlock", {}, "G 0 A", "15\r\n"},
      {"wrong unlock code", {}, "U 12345", "16\r\n"},
      {"write to the boot loader's RAM", {"U 23130"}, "W 1073741824 4", "14\r\n"},
      {"write past the end of RAM", {"U 23130"}, "W 1073774588 8", "14\r\n"},
      {"write of an odd count", {"U 23130"}, "W 1073742336 3", "6\r\n"},
      {"write to an unaligned address", {"U 23130"}, "W 1073742337 4", "13\r\n"},
      {"prepare of a sector that is not there", {"U 23130"}, "P 0 27", "7\r\n"},
      {"erase of a sector not prepared", {"U 23130"}, "E 1 1", "9\r\n"},
      {"copy to a sector not prepared", {"U 23130"}, "C 0 1073742336 256", "9\r\n"},
      {"copy to an unaligned flash address", {"U 23130", "P 0 0"}, "C 4 1073742336 256", "3\r\n"},
      {"copy of a count the part does not take", {"U 23130", "P 0 0"}, "C 0 1073742336 100", "6\r\n"},
      {"copy into the boot loader's flash", {"U 23130", "P 26 26"}, "C 512000 1073742336 256", "5\r\n"},
      {"copy from past the end of RAM", {"U 23130", "P 0 0"}, "C 0 1073774592 256", "4\r\n"},
      {"copy from RAM running off its end", {"U 23130", "P 0 0"}, "C 0 1073774336 512", "4\r\n"},
      {"copy from where nothing is", {"U 23130", "P 0 0"}, "C 0 536870912 256", "4\r\n"},
      {"compare of unmapped memory", {"U 23130"}, "M 0 536870912 4", "4\r\n"},
      {"a command with a letter for a number", {}, "P a 0", "12\r\n"},
      {"an unknown command", {}, "X 1 2", "1\r\n"},
      {"read at an unaligned address", {}, "R 2 4", "13\r\n"},
      {"read of a count not a multiple of 4", {}, "R 0 6", "6\r\n"},
      {"read past the end of RAM", {}, "R 1073774588 8", "14\r\n"},
      {"read between flash and RAM", {}, "R 536870912 4", "14\r\n"},
      {"read with no count", {}, "R 0", "12\r\n"},
      {"a baud rate the part cannot take", {}, "B 14400 1", "17\r\n"},
      {"a stop bit the part cannot take", {}, "B 9600 3", "18\r\n"},
      {"both wrong: the baud rate is named", {}, "B 0 0", "17\r\n"},
      {"the fastest baud rate, two stop bits", {}, "B 230400 2", "0\r\n"},
  };
  for (const auto &c : cases) {
    Host host;
    for (const std::string &b : c.before) {
      EXPECT_EQ(host.ask(b), "0\r\n") << c.what << ": " << b;
    }
    EXPECT_EQ(host.ask(c.command), c.answer) << c.what;
  }
}

// A block with a wrong checksum is asked for again; a copy over flash that
// is not blank programs only the bits it can clear, and says so.
TEST(Isp, ChecksumsAndProgrammingKeepToWhatThePartCanDo) {
  Host host;
  EXPECT_EQ(host.ask("U 23130"), "0\r\n");
  std::vector<std::uint8_t> page(256);
  for (std::size_t i = 0; i < page.size(); ++i) {
    page[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(host.write(0x40000200, page, true), "RESEND\r\nOK\r\n");
  EXPECT_EQ(host.loader.resent(), 1U);
  EXPECT_EQ(host.board.readBytes(0x40000200, 256), page);
  EXPECT_EQ(host.ask("P 0 0"), "0\r\n");
  EXPECT_EQ(host.ask("E 0 0"), "0\r\n");
  EXPECT_EQ(host.ask("E 0 0"), "9\r\n") << "a prepare is used up by the erase";
  EXPECT_EQ(host.ask("I 0 0"), "0\r\n") << "blank";
  EXPECT_EQ(host.ask("P 0 0"), "0\r\n");
  EXPECT_EQ(host.ask("C 0 1073742336 256"), "0\r\n");
  EXPECT_EQ(host.ask("M 0 1073742336 256"), "0\r\n");
  EXPECT_EQ(host.ask("I 0 0"), "8\r\n0\r\n50462976\r\n") << "the first word not blank: offset and value";

  // The same sector again, without an erase: 0x00..0xFF AND 0xFF..0x00.
  std::vector<std::uint8_t> reversed(page.rbegin(), page.rend());
  EXPECT_EQ(host.write(0x40000200, reversed), "OK\r\n");
  EXPECT_EQ(host.ask("P 0 0"), "0\r\n");
  EXPECT_EQ(host.ask("C 0 1073742336 256"), "8\r\n");
  const std::vector<std::uint8_t> cells = host.board.readBytes(0, 256);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(cells[i], page[i] & reversed[i]) << i;
  }
  EXPECT_EQ(host.ask("M 0 1073742336 256"), "10\r\n0\r\n") << "compare: the first offset that differs";
  EXPECT_FALSE(host.loader.go());
  EXPECT_EQ(host.ask("G 0 A"), "0\r\n");
  ASSERT_TRUE(host.loader.go());
  EXPECT_EQ(host.loader.go()->address, 0U);
}

// The sectors as the part's manual lists them: eight of 4 KiB, fourteen of
// 32 KiB, five of 4 KiB, then the boot loader's own flash.
struct SectorRun {
  unsigned first;
  unsigned count;
  std::uint32_t start;
  std::uint32_t size;
};
constexpr SectorRun kSectorRuns[] = {{0, 8, 0x00000, 0x1000}, {8, 14, 0x08000, 0x8000}, {22, 5, 0x78000, 0x1000}};

std::optional<unsigned> listedSector(std::uint32_t address) {
  for (const SectorRun &run : kSectorRuns) {
    if (address >= run.start && address < run.start + run.count * run.size) {
      return run.first + (address - run.start) / run.size;
    }
  }
  return std::nullopt;
}

TEST(Isp, EveryFlashAddressLiesInTheSectorTheManualLists) {
  const sim::FlashSectors &sectors = sim::lpc2148Board().flashSectors;
  for (std::uint32_t address = 0; address < 0x80000; ++address) {
    ASSERT_EQ(sectors.sectorAt(address), listedSector(address)) << fmt::format("0x{:05X}", address);
  }
  for (const SectorRun &run : kSectorRuns) {
    for (unsigned s = run.first; s < run.first + run.count; ++s) {
      EXPECT_EQ(sectors.start(s), run.start + (s - run.first) * run.size) << "sector " << s;
      EXPECT_EQ(sectors.size(s), run.size) << "sector " << s;
    }
  }
}

// Seen from the host: an erase of each sector clears exactly its bytes, and
// a copy across the line between sectors 21 and 22 needs both prepared and
// uses up both prepares.
TEST(Isp, EachSectorsEraseStopsAtItsBounds) {
  Host host;
  const std::uint32_t userFlashEnd = host.board.layout().flashSectors.end();  // where the sectors end
  EXPECT_EQ(host.ask("U 23130"), "0\r\n");
  for (const SectorRun &run : kSectorRuns) {
    for (unsigned s = run.first; s < run.first + run.count; ++s) {
      const std::uint32_t start = run.start + (s - run.first) * run.size;
      const std::uint32_t end = start + run.size;
      host.board.writeBytes(0, std::vector<std::uint8_t>(userFlashEnd, 0x00));
      EXPECT_EQ(host.ask(fmt::format("P {} {}", s, s)), "0\r\n");
      EXPECT_EQ(host.ask(fmt::format("E {} {}", s, s)), "0\r\n");
      EXPECT_EQ(host.ask(fmt::format("I {} {}", s, s)), "0\r\n") << "sector " << s;
      const std::vector<std::uint8_t> flash = host.board.readBytes(0, userFlashEnd);
      for (std::uint32_t at = 0; at < userFlashEnd; ++at) {
        const bool inside = at >= start && at < end;
        ASSERT_EQ(flash[at], inside ? 0xFF : 0x00) << fmt::format("sector {}: byte 0x{:05X}", s, at);
      }
    }
  }

  host.board.eraseFlash();
  EXPECT_EQ(host.write(0x40000200, std::vector<std::uint8_t>(512, 0x3C)), "OK\r\n");
  const std::string across = fmt::format("C {} 1073742336 512", 0x78000 - 256);
  EXPECT_EQ(host.ask("P 22 22"), "0\r\n");
  EXPECT_EQ(host.ask(across), "9\r\n") << "sector 21 not prepared";
  EXPECT_EQ(host.ask("P 21 21"), "0\r\n");
  EXPECT_EQ(host.ask(across), "0\r\n");
  EXPECT_EQ(host.board.readBytes(0x78000 - 256, 512), std::vector<std::uint8_t>(512, 0x3C));
  EXPECT_EQ(host.ask("C 491520 1073742336 256"), "9\r\n") << "sector 22's prepare was used up";
  EXPECT_EQ(host.ask("C 487168 1073742336 256"), "9\r\n") << "sector 21's prepare was used up";
}

// A copy uses up the prepare of the sectors it programs; a copy refused for
// its arguments programs nothing and leaves the prepare.
TEST(Isp, ACopyUsesUpItsPrepare) {
  Host host;
  EXPECT_EQ(host.ask("U 23130"), "0\r\n");
  EXPECT_EQ(host.write(0x40000200, std::vector<std::uint8_t>(256, 0x5A)), "OK\r\n");
  EXPECT_EQ(host.ask("P 3 3"), "0\r\n");
  EXPECT_EQ(host.ask("C 12288 1073742336 100"), "6\r\n");
  EXPECT_EQ(host.ask("C 12288 1073742336 256"), "0\r\n") << "the refused copy left the prepare";
  EXPECT_EQ(host.ask("C 12544 1073742336 256"), "9\r\n") << "the same sector again needs a new prepare";
  EXPECT_EQ(host.board.readBytes(12544, 4), std::vector<std::uint8_t>(4, 0xFF));
  EXPECT_EQ(host.ask("P 3 3"), "0\r\n");
  EXPECT_EQ(host.ask("C 12544 1073742336 256"), "0\r\n");
  EXPECT_EQ(host.board.readBytes(12288, 512), std::vector<std::uint8_t>(512, 0x5A));
}

// The host's side of `R`: blocks of at most 20 uuencoded lines, each
// followed by the decimal sum of its bytes and answered OK, or RESEND for
// the `resendAt`-th block (from 1), once. Decoded here independently of
// the boot loader's encoder.
std::vector<std::uint8_t> readBack(Host &host, std::uint32_t address, std::uint32_t n, unsigned resendAt = 0) {
  std::string text = host.ask(fmt::format("R {} {}", address, n));
  EXPECT_EQ(text.substr(0, 3), "0\r\n");
  text.erase(0, 3);
  std::vector<std::uint8_t> out;
  for (unsigned block = 1; out.size() < n; ++block) {
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    std::vector<std::string> lines;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      lines.push_back(text.substr(at, end - at));
    }
    if (lines.size() < 2 || lines.size() > 21) {
      ADD_FAILURE() << "block " << block << " of R " << address << " " << n << ": " << lines.size() << " lines";
      return out;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string &line = lines[i];
      const auto six = [](char c) { return static_cast<unsigned>(c - 0x20) & 0x3F; };
      const std::size_t length = six(line[0]);
      EXPECT_EQ(line.size(), 1 + (length + 2) / 3 * 4) << line;
      EXPECT_TRUE(length == 45 || i + 2 == lines.size()) << "a short line before the block's last: " << line;
      EXPECT_EQ(line.find(' '), std::string::npos) << "a zero six-bit group is a backtick: " << line;
      for (std::size_t k = 0; k < length && 1 + k / 3 * 4 + 3 < line.size(); ++k) {
        const std::size_t g = 1 + k / 3 * 4;
        const unsigned group = six(line[g]) << 18 | six(line[g + 1]) << 12 | six(line[g + 2]) << 6 | six(line[g + 3]);
        const auto b = static_cast<std::uint8_t>(group >> (16 - 8 * (k % 3)));
        bytes.push_back(b);
        sum += b;
      }
    }
    EXPECT_EQ(lines.back(), std::to_string(sum)) << "the sum of block " << block;
    if (block == resendAt) {
      EXPECT_EQ(host.ask("RESEND"), text) << "the same block again";
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    text = host.ask("OK");
  }
  EXPECT_EQ(text, "") << "nothing after the last block";
  return out;
}

// `R` gives back what flash and RAM hold, whatever the bytes, in blocks of
// 20 lines with their sums; a block asked for again comes again; any other
// line ends the read and is a command. A `W` read back is what was written.
TEST(Isp, ReadMemoryGivesBackWhatIsThere) {
  Host host;
  std::srand(2148);
  std::vector<std::uint8_t> pattern(3 * 900 + 100);
  for (std::uint8_t &b : pattern) {
    b = static_cast<std::uint8_t>(std::rand() % 4 == 0 ? 0 : std::rand());  // zeros too: backticks
  }
  host.board.writeBytes(0x1000, pattern);
  host.board.writeBytes(0x40000000, pattern);
  const struct {
    std::uint32_t address;
    std::uint32_t n;
    unsigned resendAt;
  } cases[] = {
      {0x1000, 4, 0},    {0x1000, 44, 0},   {0x1000, 48, 1},       {0x1000, 900, 0}, {0x1000, 904, 2},
      {0x1004, 1800, 0}, {0x1000, 2796, 3}, {0x40000000, 2800, 0}, {0x7FFFC, 4, 0},  {0x40007FFC, 4, 0},
  };
  for (const auto &c : cases) {
    const std::vector<std::uint8_t> got = readBack(host, c.address, c.n, c.resendAt);
    EXPECT_EQ(got, host.board.readBytes(c.address, c.n)) << "R " << c.address << " " << c.n;
  }
  EXPECT_EQ(host.ask("R 4096 0"), "0\r\n") << "nothing to read, nothing sent";

  const std::string firstBlock = host.ask("R 4096 1000").substr(3);
  EXPECT_EQ(host.ask("J"), "0\r\n67305253\r\n") << "a command in place of OK ends the read";

  EXPECT_EQ(host.ask("U 23130"), "0\r\n");
  const std::vector<std::uint8_t> written(pattern.begin(), pattern.begin() + 512);
  EXPECT_EQ(host.write(0x40000200, written), "OK\r\n");
  EXPECT_EQ(readBack(host, 0x40000200, 512), written);
}

// Each host's session ends with one line: what it erased, wrote and
// started, or why it gave up; the next host then synchronises afresh, on a
// boot loader that echoes and is locked again.
TEST(Isp, EachSessionSaysWhatTheHostDid) {
  const std::vector<std::uint8_t> page(256, 0x5A);
  // 256 zero bytes with a wrong sum.
  std::vector<std::string> resent = {"U 23130", "W 1073742336 256"};
  resent.insert(resent.end(), 5, "M" + std::string(60, '`'));
  resent.push_back("?" + std::string(44, '`'));
  resent.push_back("1");
  const struct {
    const char *what;
    bool synchronise;
    std::vector<std::string> commands;
    std::vector<std::uint8_t> ram;  // written to RAM at 0x40000200 first
    bool closed;
    const char *report;
  } cases[] = {
      {"a port probe", false, {"hello"}, {}, true, "programmed nothing; closed the port before synchronising"},
      {"a look at the part", true, {"A 0", "K", "J"}, {}, true, "programmed nothing; closed the port"},
      {"a refused copy",
       true,
       {"U 23130", "P 0 0", "C 0 1073742336 100"},
       {},
       true,
       "programmed nothing; gave up after `C 0 1073742336 100` was answered 6 (COUNT_ERROR)"},
      {"a refused copy, then a good command",
       true,
       {"U 23130", "C 0 1073742336 100", "J"},
       {},
       true,
       "programmed nothing; closed the port"},
      {"a write cut short",
       true,
       {"U 23130", "W 1073742336 256", "M"},
       {},
       true,
       "programmed nothing; closed the port in the middle of `W 1073742336 256`"},
      {"a write cut short after a wrong sum",
       true,
       resent,
       {},
       true,
       "programmed nothing; closed the port in the middle of `W 1073742336 256` (1 block answered RESEND)"},
      {"erased, programmed, started",
       true,
       {"P 0 2", "E 0 2", "P 5 5", "E 5 5", "P 1 1", "C 4096 1073742336 256", "P 1 1", "C 4352 1073742336 256", "P 5 5",
        "C 20480 1073742336 256", "G 4096 A"},
       page,
       true,
       "erased sectors 0-2, 5, wrote 768 bytes to sectors 1, 5; started the code at 0x00001000 (ARM)"},
      {"still there when the run ended", true, {"U 23130"}, {}, false, "programmed nothing; still connected"},
  };
  for (const auto &c : cases) {
    Host host(c.synchronise);
    if (!c.ram.empty()) {
      EXPECT_EQ(host.ask("U 23130"), "0\r\n");
      EXPECT_EQ(host.write(0x40000200, c.ram), "OK\r\n") << c.what;
    }
    for (const std::string &command : c.commands) {
      host.loader.receive(command + "\r\n");
    }
    EXPECT_TRUE(host.loader.heard()) << c.what;
    EXPECT_EQ(host.loader.endSession(c.closed), std::string("ISP host 1: ") + c.report) << c.what;
    if (host.loader.go()) {
      continue;  // the code has the UART
    }
    EXPECT_FALSE(host.loader.heard()) << c.what;
    host.sync();
    EXPECT_EQ(host.ask("W 1073742336 4"), "15\r\n") << c.what << ": locked again";
    EXPECT_EQ(host.loader.endSession(true),
              "ISP host 2: programmed nothing; gave up after `W 1073742336 4` was answered 15 (CMD_LOCKED)")
        << c.what;
  }

  // A host that comes before the last one's close was seen finds a boot
  // loader past the synchronisation; its `?` starts afresh all the same.
  Host host;
  EXPECT_EQ(host.ask("U 23130"), "0\r\n");
  EXPECT_EQ(host.ask("A 0"), "0\r\n");
  host.sync();
  EXPECT_EQ(host.ask("W 1073742336 4"), "15\r\n");
}

}  // namespace
