// The command line: exit statuses, console modes, the EEPROM file, and a
// table of broken images and arguments that must each be refused with one
// line and status 2, leaving the EEPROM file alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board/faults.h"
#include "support/firmware.h"
#include "support/process.h"

namespace {

using simtest::Outcome;
using simtest::readText;
using simtest::runBoardsim;
using simtest::TempDir;

// Gives each caller its own copy of the built image, so a test can damage the bytes and write them
// under a TempDir without touching the file that the other tests run.
std::vector<unsigned char> firmwareBytes() {
  const std::string text = readText(FIRMWARE_ELF);
  return {text.begin(), text.end()};
}

// Counts newline characters, not pieces of text: "a\nb" gives 1, and an unfinished last line is
// not counted. A check for one line therefore also requires that the line is ended.
std::size_t lines(const std::string &text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Copies with memcpy because a header field need not be aligned for a 32-bit load. The value is
// taken in the host's byte order, which has to be little-endian like the image. Nothing checks the
// range, so `at` + 4 must lie within the image.
std::uint32_t get32(const std::vector<unsigned char> &b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Overwrites four bytes in place. The image keeps its length, so offsets found earlier stay valid
// after a patch.
void put32(std::vector<unsigned char> &b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
void put16(std::vector<unsigned char> &b, std::size_t at, std::uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}

// Offset of the n-th PT_LOAD program header (ELF32 layout).
std::size_t loadHeader(const std::vector<unsigned char> &b, int n) {
  // Fixed places in the ELF32 file header: e_phoff at 28, e_phentsize at 42 and e_phnum at 44. The
  // last two are 16 bits wide, hence the separate copies below.
  const std::uint32_t phoff = get32(b, 28);
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::memcpy(&phentsize, b.data() + 42, 2);
  std::memcpy(&phnum, b.data() + 44, 2);
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t at = phoff + static_cast<std::size_t>(i) * phentsize;
    // Type 1 is PT_LOAD. The order of the two tests matters: `n` goes down only on a loadable
    // entry. With n = 1 the first PT_LOAD compares 1 with 0, fails and leaves n at 0, and the
    // second one matches.
    if (get32(b, at) == 1 && n-- == 0) {
      return at;
    }
  }
  // Offset 0 is where the file header sits, so it can stand for "not found". The callers use the
  // result unchecked, and so rely on the firmware having the segments they ask for: at least two
  // for the overlap case.
  return 0;
}

// Puts the first loadable segment, where it runs and where it is programmed, at `address`.
void moveFirstSegment(std::vector<unsigned char> &elf, std::uint32_t address) {
  const std::size_t ph = loadHeader(elf, 0);
  // In a program header p_vaddr is at +8 and p_paddr at +12. The sizes at +16 and +20 are left
  // alone, so the segment keeps its length at the new address.
  put32(elf, ph + 8, address);
  put32(elf, ph + 12, address);
}

TEST(Cli, RunsTheImageToItsIdleLoop) {
  TempDir dir;
  const Outcome r = runBoardsim({"--console", "raw", "--eeprom", (dir / "rom.bin").string(), FIRMWARE_ELF}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(simtest::crlf("Example: Interfacing 24LC64 EEPROM.\n")), std::string::npos);
  // The explicit length 5 counts 9, two exclamation marks, the zero byte and the quote. Without it
  // the string would end at the zero byte and the check would pass on less than it claims.
  EXPECT_NE(r.out.find(std::string("9!!\0\"", 5)), std::string::npos) << "raw mode sends the zero byte as it is";
  // Seven characters are the five of "Done!" plus CR and LF, so nothing may follow the firmware's
  // last line on the console.
  EXPECT_EQ(r.out.substr(r.out.size() - 7), "Done!\r\n");
  EXPECT_NE(r.err.find("idle in main"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0 diagnostics"), std::string::npos) << r.err;
  EXPECT_EQ(lines(r.err), 2U) << "a blank line and the summary, nothing else: " << r.err;

  const std::string rom = readText(dir / "rom.bin");
  ASSERT_EQ(rom.size(), 8192U);
  // 29 visible characters and the terminating zero make 30; the firmware stores the zero too.
  EXPECT_EQ(rom.substr(0, 30), std::string("Hello from the I2C0 bus 0-9!!\0", 30));
  EXPECT_FALSE(std::filesystem::exists(dir / "rom.bin.tmp")) << "no temporary file is left behind";
}

// Without a symbol table the idle loop is still idle: a branch to itself in
// User mode, not in an exception handler's.
TEST(Cli, AStrippedImageStillEndsIdle) {
  TempDir dir;
  std::vector<unsigned char> elf = firmwareBytes();
  // Only the section header fields are cleared. The program headers, which say what to load, stay
  // as they were, so the image still runs.
  put32(elf, 32, 0);  // e_shoff: no section headers, so no symbols
  put16(elf, 46, 0);  // e_shentsize
  put16(elf, 48, 0);  // e_shnum
  put16(elf, 50, 0);  // e_shstrndx
  simtest::writeBytes(dir / "stripped.elf", elf);
  const Outcome r = runBoardsim({(dir / "stripped.elf").string()}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // With no symbol to name, the summary gives the address of the loop where the full image gives
  // "idle in main".
  EXPECT_NE(r.err.find("boardsim: idle in 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Done!"), std::string::npos);
}

// A transaction still open when the run ends, or given up with no STOP
// before the next START, is traced, marked as such.
TEST(Cli, TheBusTraceShowsATransactionCutShort) {
  struct Case {
    const char *fault;
    int status;
    const char *line;
  };
  // Counting the START as one, bus-error-at:5 leaves five items in the trace (START, A0, 00, 00,
  // 48) and arbitration-lost-at:2 leaves two. 48 is 'H', the first byte of the text. After either
  // bus fault the firmware still reaches its idle loop, hence status 0, while the power cut ends
  // the run with 5.
  for (const Case &c : {Case{"power-cut-at:0.10645", 5, " START A0(W) ACK (unfinished)\n"},
                        Case{"bus-error-at:5", 0, " START A0(W) ACK 00 ACK 00 ACK 48 ACK (no STOP)\n"},
                        Case{"arbitration-lost-at:2", 0, " START A0(W) ACK (no STOP)\n"}}) {
    TempDir dir;
    const Outcome r = runBoardsim({"--trace", "i2c", "--fault", c.fault, FIRMWARE_ELF}, dir);
    EXPECT_EQ(r.status, c.status) << c.fault << "\n" << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.fault << "\n" << r.err;
    // A transaction that did end in a STOP must not also carry the mark.
    EXPECT_EQ(r.err.find(" STOP (no STOP)"), std::string::npos) << c.fault << "\n" << r.err;
  }
}

// The README's table of fault kinds is the table the simulator has.
TEST(Cli, TheReadmeListsEveryFaultKind) {
  const std::string readme = readText(README_MD);
  const std::size_t begin = readme.find("<!-- fault-kinds -->\n");
  const std::size_t end = readme.find("<!-- /fault-kinds -->");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string table = "| kind | meaning |\n|---|---|\n";
  for (const sim::FaultRow &row : sim::faultRows()) {
    // A kind without an argument, such as `absent`, is shown by its bare name; the others get a
    // colon and the argument's name.
    const std::string arg = row.arg == sim::FaultArg::none ? "" : std::string(":") + sim::faultArgName(row.arg);
    table += std::string("| `") + row.name + arg + "` | " + row.meaning + " |\n";
  }
  // The comparison starts after the marker's own newline and is exact, so row order, spacing and
  // the final newline in the README all count.
  const std::size_t from = begin + std::string("<!-- fault-kinds -->\n").size();
  EXPECT_EQ(readme.substr(from, end - from), table);
}

// The README shows the whole output of a run; it must be what a run prints.
TEST(Cli, TheReadmeSampleIsWhatARunPrints) {
  const std::string readme = readText(README_MD);
  // The marker holds the command line as well as the opening fence. If the README's command
  // changes, this string and the arguments passed below have to change with it.
  const std::string open = "<!-- sample-run: boardsim --console escaped build/firmware/firmware.elf -->\n```\n";
  const std::size_t begin = readme.find(open);
  ASSERT_NE(begin, std::string::npos) << "the README has no sample run";
  // Searching from `begin` skips fences of earlier code blocks. The match starts at the closing
  // fence, so the sample keeps its last newline, as the printed text does.
  const std::size_t end = readme.find("```\n<!-- /sample-run -->", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string sample = readme.substr(begin + open.size(), end - begin - open.size());

  TempDir dir;
  const Outcome r = runBoardsim({"--console", "escaped", FIRMWARE_ELF}, dir);
  EXPECT_EQ(r.status, 0);
  std::string printed;
  // All of stdout comes first and then stderr, which puts the summary after the console text. CRs
  // are dropped because the README's lines end in LF alone.
  for (const char c : r.out + r.err) {
    if (c != '\r') {
      printed += c;
    }
  }
  EXPECT_EQ(printed, sample);
}

TEST(Cli, EscapedConsoleShowsControlBytes) {
  TempDir dir;
  const Outcome r = runBoardsim({"--console", "escaped", FIRMWARE_ELF}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Data='\\x00' "), std::string::npos);
  // The char overload looks for a real zero byte; the line above looks for the four characters
  // that replace it.
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  EXPECT_NE(r.out.find("\r\n"), std::string::npos) << "CR LF stay as they are";
}

TEST(Cli, TracesAndExitStatuses) {
  TempDir dir;
  const Outcome traced = runBoardsim({"--trace", "i2c", "--trace", "mmio", "--time-limit", "0.05", FIRMWARE_ELF}, dir);
  EXPECT_EQ(traced.status, 4) << "time limit";
  EXPECT_NE(traced.err.find("mmio 0.000000"), std::string::npos);
  EXPECT_NE(traced.err.find(" W PLL0CFG 32 0x00000024"), std::string::npos) << traced.err.substr(0, 400);
  EXPECT_NE(traced.err.find("same read"), std::string::npos) << "polling loops are folded";
  EXPECT_NE(traced.err.find("time limit"), std::string::npos);

  // An image whose reset vector is an undefined instruction halts in its handler.
  std::vector<unsigned char> elf = firmwareBytes();
  const std::size_t text = loadHeader(elf, 0);
  // p_offset is at +4 of the program header, so this replaces the first word of the segment's
  // contents in the file. It relies on the first segment beginning with the reset vector.
  put32(elf, get32(elf, text + 4), 0xE7F000F0);
  simtest::writeBytes(dir / "undef.elf", elf);
  const Outcome halted = runBoardsim({(dir / "undef.elf").string()}, dir);
  // A handler that loops forever is reported as halted, with a status of its own, so it cannot
  // pass for the normal idle end with status 0.
  EXPECT_EQ(halted.status, 3) << halted.err;
  EXPECT_NE(halted.err.find("halted in Undef_Handler"), std::string::npos) << halted.err;
}

TEST(Cli, APowerCutStopsTheRunAndKeepsTheCompletedWrites) {
  TempDir dir;
  const auto rom = (dir / "rom.bin").string();
  const Outcome r = runBoardsim({"--fault", "power-cut-after-writes:5", "--eeprom", rom, FIRMWARE_ELF}, dir);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("power cut after write cycle 5"), std::string::npos) << r.err;
  const std::string saved = readText(rom);
  ASSERT_EQ(saved.size(), 8192U);
  // Each byte has its own write cycle, so five cycles store "Hello". The sixth byte is still 0xFF,
  // the erased value of a new EEPROM file.
  EXPECT_EQ(saved.substr(0, 6), std::string("Hello\xFF", 6));
}

// A process killed half way through saving leaves the old file whole: the
// new contents go to a temporary file that is renamed over it only when
// complete.
TEST(Cli, DyingWhileSavingLeavesTheOldFile) {
  TempDir dir;
  const auto rom = dir / "rom.bin";
  // 0x42 differs from the erased 0xFF, so old contents that were kept can be told from a file
  // started afresh.
  const std::vector<unsigned char> old(8192, 0x42);
  simtest::writeBytes(rom, old);
  const Outcome killed = runBoardsim({"--eeprom", rom.string(), FIRMWARE_ELF}, dir, "BOARDSIM_TEST_DIE_DURING_SAVE=1");
  EXPECT_EQ(killed.status, 9) << "the test hook stops the process dead half way through the save";
  EXPECT_EQ(readText(rom), std::string(old.begin(), old.end()));

  const Outcome again = runBoardsim({"--eeprom", rom.string(), FIRMWARE_ELF}, dir);
  EXPECT_EQ(again.status, 0);
  const std::string saved = readText(rom);
  ASSERT_EQ(saved.size(), 8192U);
  EXPECT_EQ(saved.substr(0, 5), "Hello");
  // Offset 100 lies well past the 30 bytes that the firmware writes.
  EXPECT_EQ(saved[100], 0x42) << "bytes the run did not write keep their old value";
}

// One row of the table. `name` becomes part of the gtest name, so it must be unique and use only
// letters, digits and underscores.
struct BadInput {
  const char *name;
  std::function<void(std::vector<unsigned char> &elf)> breakImage;  // null: the image stays good
  // The table is built before any TempDir exists, so paths are written as the words DIR, DIR/...,
  // FIFO and SHORT, which the test body replaces.
  std::vector<std::string> args;                                    // before the image
  const char *says;                                                 // part of the one line
};

// Test names say what the case is; gtest need not dump its bytes.
void PrintTo(const BadInput &c, std::ostream *os) {
  *os << c.name;
}

class Refused : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refused, WithOneLineAndStatusTwoAndTheEepromFileUntouched) {
  const BadInput &c = GetParam();
  TempDir dir;
  std::vector<unsigned char> rom(8192);
  for (std::size_t i = 0; i < rom.size(); ++i) {
    // The conversion keeps the low eight bits: byte 36 is 252 and byte 37 is 259 - 256 = 3.
    // Neighbouring bytes differ, so shifted or partly replaced contents would show.
    rom[i] = static_cast<unsigned char>(i * 7);
  }
  const auto romPath = dir / "rom.bin";
  simtest::writeBytes(romPath, rom);
  // The time catches a save that rewrites the same bytes, which comparing contents would miss.
  const auto romBefore = std::filesystem::last_write_time(romPath);

  std::vector<unsigned char> elf = firmwareBytes();
  std::string image = FIRMWARE_ELF;
  if (c.breakImage) {
    c.breakImage(elf);
    image = (dir / "broken.elf").string();
    simtest::writeBytes(image, elf);
  }
  std::vector<std::string> args = c.args;
  for (std::string &a : args) {
    if (a == "DIR") {
      a = dir.path().string();
    } else if (a.rfind("DIR/", 0) == 0) {
      // Drops the four characters "DIR/", so "DIR/same" becomes the file `same` in the TempDir.
      a = (dir / a.substr(4)).string();
    } else if (a == "FIFO") {
      // Nobody writes to this FIFO, so an ordinary open for reading would wait forever. The
      // refusal has to come without that wait.
      mkfifo((dir / "fifo.elf").c_str(), 0600);
      a = (dir / "fifo.elf").string();
    } else if (a == "SHORT") {
      simtest::writeBytes(dir / "short.bin", std::vector<unsigned char>(100, 1));
      a = (dir / "short.bin").string();
    }
  }
  // A case with an --eeprom of its own keeps it. The checks on rom.bin still run there, though
  // boardsim was never given that file.
  if (std::find(args.begin(), args.end(), "--eeprom") == args.end()) {
    args.insert(args.end(), {"--eeprom", romPath.string()});
  }
  const std::string name = c.name;
  // These three cases have no image or already carry it in `args`. They are matched by name, so
  // renaming their rows means changing this line too.
  if (name != "no_image" && name != "image_is_a_fifo" && name != "image_is_a_device") {
    args.push_back(image);
  }

  const Outcome r = runBoardsim(args, dir);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(lines(r.err), 1U) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  // An empty stdout shows that the firmware printed nothing before the refusal.
  EXPECT_TRUE(r.out.empty());
  const std::string after = readText(romPath);
  EXPECT_EQ(after, std::string(rom.begin(), rom.end()));
  EXPECT_EQ(std::filesystem::last_write_time(romPath), romBefore);
}

// Rows with a function get a damaged copy of the image; rows with nullptr keep the good one, so
// the arguments alone must cause the refusal. The missing_file row clears the bytes, which makes
// an image that exists but is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        BadInput{"missing_file", [](auto &e) { e.clear(); }, {}, "not an ELF file"},
        BadInput{"not_elf",
                 [](auto &e) {
                   e.assign({'h', 'e', 'l', 'l', 'o', '\n'});
                 },
                 {},
                 "not an ELF file"},
        BadInput{"truncated_header", [](auto &e) { e.resize(30); }, {}, "truncated ELF header"},
        BadInput{"truncated_segments", [](auto &e) { e.resize(400); }, {}, "truncated"},
        BadInput{"class_64", [](auto &e) { e[4] = 2; }, {}, "not a 32-bit ELF"},
        BadInput{"big_endian", [](auto &e) { e[5] = 2; }, {}, "not a little-endian ELF"},
        BadInput{"x86", [](auto &e) { put16(e, 18, 3); }, {}, "not an ARM executable"},
        BadInput{"relocatable", [](auto &e) { put16(e, 16, 1); }, {}, "not an executable"},
        BadInput{
            "segment_outside_memories", [](auto &e) { moveFirstSegment(e, 0x20000000); }, {}, "outside flash and RAM"},
        BadInput{
            "segment_past_flash_end", [](auto &e) { moveFirstSegment(e, 0x0007FF00); }, {}, "outside flash and RAM"},
        BadInput{"overlapping_segments",
                 [](auto &e) {
                   const std::size_t first = loadHeader(e, 0);
                   const std::size_t second = loadHeader(e, 1);
                   // Only p_paddr at +12 is copied, so the two segments collide where they are
                   // programmed while their run addresses stay as they were.
                   put32(e, second + 12, get32(e, first + 12));
                 },
                 {},
                 "overlaps"},
        BadInput{"huge_size_field",
                 [](auto &e) {
                   const std::size_t ph = loadHeader(e, 0);
                   // p_filesz is at +16 and p_memsz at +20; both get the same value, so neither
                   // exceeds the other. Added to a file offset in 32 bits the size would wrap:
                   // 0x1000 + 0xFFFFFFF0 gives 0xFF0, which could seem to fit. The expected answer
                   // is still "truncated".
                   put32(e, ph + 16, 0xFFFFFFF0);
                   put32(e, ph + 20, 0xFFFFFFF0);
                 },
                 {},
                 "truncated"},
        BadInput{"no_image", nullptr, {}, "image is required"},
        BadInput{"unknown_option", nullptr, {"--frobnicate"}, "frobnicate"},
        BadInput{"bad_console_mode", nullptr, {"--console", "fancy"}, "fancy"},
        BadInput{"bad_trace", nullptr, {"--trace", "usb"}, "usb"},
        BadInput{"negative_time_limit", nullptr, {"--time-limit", "-1"}, "time-limit"},
        BadInput{"word_time_limit", nullptr, {"--time-limit", "soon"}, "time-limit"},
        BadInput{"nan_time_limit", nullptr, {"--time-limit", "nan"}, "'nan' is not a number of seconds"},
        BadInput{"hexadecimal_time_limit", nullptr, {"--time-limit", "0x10"}, "'0x10' is not a number of seconds"},
        BadInput{"zero_time_limit", nullptr, {"--time-limit", "0"}, "must be more than 0"},
        BadInput{"huge_time_limit", nullptr, {"--time-limit", "1000001"}, "at most 1000000 s"},
        BadInput{"two_points_time_limit", nullptr, {"--time-limit", "1.2.3"}, "'1.2.3' is not a number of seconds"},
        BadInput{"point_only_time_limit", nullptr, {"--time-limit", "."}, "'.' is not a number of seconds"},
        BadInput{"fault_kind_twice", nullptr, {"--fault", "nack-byte:3", "--fault", "nack-byte:40"}, "given twice"},
        BadInput{"image_is_a_fifo", nullptr, {"FIFO"}, "not a regular file"},
        BadInput{"image_is_a_device", nullptr, {"/dev/zero"}, "not a regular file"},
        BadInput{
            "segment_programmed_into_ram", [](auto &e) { moveFirstSegment(e, 0x40000000); }, {}, "programmed into RAM"},
        BadInput{"unknown_fault", nullptr, {"--fault", "gremlins"}, "unknown kind"},
        BadInput{"fault_missing_count", nullptr, {"--fault", "nack-byte"}, "needs :N"},
        BadInput{"fault_bad_count", nullptr, {"--fault", "nack-byte:x1"}, "whole number"},
        BadInput{"fault_zero_count", nullptr, {"--fault", "bus-error-at:0"}, "whole number"},
        BadInput{"fault_unwanted_argument", nullptr, {"--fault", "absent:3"}, "takes no argument"},
        BadInput{"fault_bad_duration", nullptr, {"--fault", "write-cycle:5ms"}, "non-negative number"},
        BadInput{"fault_two_points_duration", nullptr, {"--fault", "power-cut-at:1.2.3"}, "non-negative number"},
        BadInput{"fault_point_only_duration", nullptr, {"--fault", "write-cycle:."}, "non-negative number"},
        BadInput{"eeprom_wrong_size", nullptr, {"--eeprom", "SHORT"}, "must be 8192 bytes"},
        BadInput{"eeprom_is_a_directory", nullptr, {"--eeprom", "DIR"}, "not a regular file"},
        BadInput{"events_in_no_directory", nullptr, {"--events", "/nonexistent/events.jsonl"}, "cannot create"},
        BadInput{"events_file_is_the_vcd_file", nullptr, {"--vcd", "DIR/same", "--events", "DIR/same"}, "--vcd file"},
        BadInput{"empty_expected_text", nullptr, {"--expect", ""}, "--expect: an empty text"},
        BadInput{"expected_text_with_gdb", nullptr, {"--expect", "Done!", "--gdb", "0"}, "cannot be used with --gdb"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
