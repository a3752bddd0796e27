// The board as a file: --print-board and --board give back the built-in
// board exactly, other parts and wirings behave as that hardware would, and
// every mistake in a board file is refused with one line naming its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/firmware.h"
#include "support/process.h"

namespace {

using simtest::Outcome;
using simtest::readText;
using simtest::runBoardsim;
using simtest::TempDir;

using simtest::kPayload;

using simtest::writeText;

// The cast matters because plain char may be signed: a 0xFF byte would then compare as -1 and
// never equal 0xFF. An empty string counts as erased, so callers check the size first.
bool allErased(const std::string &bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) == 0xFF; });
}

// With both traces on, everything the run shows: console, traces, summary,
// status and the EEPROM file.
Outcome tracedRun(const TempDir &dir, const std::vector<std::string> &extra, std::string &rom) {
  // The EEPROM path is the same on each call with the same folder, so two runs differ only in
  // `extra`.
  std::vector<std::string> args = {"--console", "escaped", "--trace",  "i2c",
                                   "--trace",   "mmio",    "--eeprom", (dir / "rom.bin").string()};
  // The extra options go in ahead of the image, which stays the last argument.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(FIRMWARE_ELF);
  // The previous run left its contents in this file. Without the removal the next run would start
  // from a programmed EEPROM and the two could not be compared. Removing a file that does not
  // exist is no error.
  std::filesystem::remove(dir / "rom.bin");
  Outcome r = runBoardsim(args, dir);
  // Read before returning, since the next call on the same folder deletes the file.
  rom = readText(dir / "rom.bin");
  return r;
}

// A round trip in three steps: print the built-in board, run the firmware with and without that
// text as the board file, then print the board read back from it.
TEST(BoardFile, ThePrintedBoardRunsAsTheBuiltInOne) {
  TempDir dir;
  const Outcome printed = runBoardsim({"--print-board"}, dir);
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(printed.err.empty()) << printed.err;
  EXPECT_NE(printed.out.find("part = \"24LC64\""), std::string::npos) << printed.out;
  writeText(dir / "board.toml", printed.out);

  std::string romBuiltIn;
  std::string romFromFile;
  const Outcome builtIn = tracedRun(dir, {}, romBuiltIn);
  const Outcome fromFile = tracedRun(dir, {"--board", (dir / "board.toml").string()}, romFromFile);
  // Standard error holds both traces here, so a failure shows only the first 2000 characters.
  EXPECT_EQ(builtIn.status, 0) << builtIn.err.substr(0, 2000);
  EXPECT_EQ(fromFile.status, builtIn.status);
  EXPECT_EQ(fromFile.out, builtIn.out);
  // A plain comparison inside EXPECT_TRUE keeps a failure to one line, where EXPECT_EQ would print
  // both traces.
  EXPECT_TRUE(fromFile.err == builtIn.err) << "the traces and the summary differ";
  EXPECT_EQ(romFromFile, romBuiltIn);

  const Outcome again = runBoardsim({"--board", (dir / "board.toml").string(), "--print-board"}, dir);
  EXPECT_EQ(again.out, printed.out) << "printing the board read back gives the same file";
}

// Other boards, each compared with the run it must match.
struct OtherBoard {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char *name;
  const char *toml;
  std::vector<std::string> args;
  // Passed as the value of --fault to the reference run; when it is empty that run gets no fault.
  const char *sameConsoleAs;  // the default board's run with these arguments
  // Each file the board names: its size and whether the payload is in it
  // (if not, it must be erased).
  struct File {
    const char *name;
    std::size_t size;
    bool payload;
  };
  std::vector<File> files;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing parameter is printed as raw bytes.
void PrintTo(const OtherBoard &b, std::ostream *os) {
  *os << b.name;
}

class OtherBoards : public ::testing::TestWithParam<OtherBoard> {};

TEST_P(OtherBoards, BehaveAsThatHardwareWould) {
  const OtherBoard &c = GetParam();
  TempDir dir;
  writeText(dir / "board.toml", c.toml);
  std::vector<std::string> args = {"--console", "escaped", "--board", (dir / "board.toml").string()};
  for (const std::string &a : c.args) {
    // rfind with position 0 matches only at the start of the text. "@chosen.bin" becomes the path
    // of chosen.bin in the folder, while "--eeprom" passes unchanged. The table cannot hold the
    // full path because the folder exists only once the test runs.
    args.push_back(a.rfind('@', 0) == 0 ? (dir / a.substr(1)).string() : a);  // @NAME: a file in the test's folder
  }
  args.push_back(FIRMWARE_ELF);
  const Outcome r = runBoardsim(args, dir);
  // Status 0 is expected even where no EEPROM answers: the firmware still runs to idle.
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> reference = {"--console", "escaped"};
  if (!std::string(c.sameConsoleAs).empty()) {
    reference.insert(reference.end(), {"--fault", c.sameConsoleAs});
  }
  reference.push_back(FIRMWARE_ELF);
  // The reference run has a folder of its own and names no board or EEPROM file, so it shares no
  // state with the run under test.
  TempDir other;
  const Outcome expected = runBoardsim(reference, other);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, expected.err) << "the same summary";

  for (const OtherBoard::File &f : c.files) {
    const std::string bytes = readText(dir / f.name);
    // This must stop the test: substr below throws if the file is shorter than the payload.
    ASSERT_EQ(bytes.size(), f.size) << f.name;
    if (f.payload) {
      EXPECT_EQ(bytes.substr(0, kPayload.size()), kPayload) << f.name;
      EXPECT_TRUE(allErased(bytes.substr(kPayload.size()))) << f.name << ": nothing past the payload";
    } else {
      EXPECT_TRUE(allErased(bytes)) << f.name << " is untouched";
    }
  }
}

// Sizes follow from the part's capacity in Kbit: a 24LC256 holds 256 * 1024 / 8 = 32768 bytes, a
// 24AA02 256. Pins "001" move a 24LC64 from 0xA0 to 0xA2, so the firmware gets no answer, as with
// the fault "absent".
INSTANTIATE_TEST_SUITE_P(
    Cases, OtherBoards,
    ::testing::Values(OtherBoard{"larger_part",
                                 "[[i2c0.devices]]\npart = \"24LC256\"\npins = \"000\"\nfile = \"rom.bin\"\n",
                                 {},
                                 "",
                                 {{"rom.bin", 32768, true}}},
                      OtherBoard{"address_pins_the_firmware_does_not_use",
                                 "[[i2c0.devices]]\npart = \"24LC64\"\npins = \"001\"\nfile = \"rom.bin\"\n",
                                 {},
                                 "absent",
                                 {{"rom.bin", 8192, false}}},
                      OtherBoard{"a_second_device",
                                 "[[i2c0.devices]]\npart = \"24LC64\"\nfile = \"first.bin\"\n\n"
                                 "[[i2c0.devices]]\npart = \"24FC1025\"\npins = \"111\"\nfile = \"second.bin\"\n",
                                 {},
                                 "",
                                 {{"first.bin", 8192, true}, {"second.bin", 131072, false}}},
                      OtherBoard{"no_eeprom_at_all", "[i2c0]\n", {}, "absent", {}},
                      OtherBoard{"a_small_part_left_off_the_bus_is_created_erased",
                                 "[[i2c0.devices]]\npart = \"24AA02\"\nfile = \"small.bin\"\n",
                                 {"--fault", "absent"},
                                 "absent",
                                 {{"small.bin", 256, false}}},
                      OtherBoard{"eeprom_option_names_the_first_devices_file",
                                 "[[i2c0.devices]]\npart = \"24LC128\"\nfile = \"ignored.bin\"\n",
                                 {"--eeprom", "@chosen.bin"},
                                 "",
                                 {{"chosen.bin", 16384, true}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Every mistake: status 2, one line naming the file and line, nothing run,
// no contents file touched.
struct BadBoard {
  const char *name;
  const char *toml;
  // Starts with the line number and may be just the beginning of the message; "3: " checks the
  // place alone.
  const char *says;  // after "board.toml:"
};

void PrintTo(const BadBoard &b, std::ostream *os) {
  *os << b.name;
}

class BadBoards : public ::testing::TestWithParam<BadBoard> {};

TEST_P(BadBoards, AreRefusedWithTheirLine) {
  const BadBoard &c = GetParam();
  TempDir dir;
  // 100 bytes fit no part in the table, while the 8192 of rom.bin are right for a 24LC64 and wrong
  // for a 24LC32, which holds 4096.
  simtest::writeBytes(dir / "short.bin", std::vector<unsigned char>(100, 0x3C));
  simtest::writeBytes(dir / "rom.bin", std::vector<unsigned char>(8192, 0x5A));
  // The time shows a rewrite even if the bytes written were the same.
  const auto before = std::filesystem::last_write_time(dir / "rom.bin");
  writeText(dir / "board.toml", c.toml);
  const Outcome r = runBoardsim({"--board", (dir / "board.toml").string(), FIRMWARE_ELF}, dir);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find((dir / "board.toml").string() + ":" + c.says), std::string::npos) << r.err;
  // No console byte came out, so the firmware did not start.
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(std::filesystem::last_write_time(dir / "rom.bin"), before);
  EXPECT_EQ(readText(dir / "short.bin").size(), 100U);
  // Some rows name new.bin on a valid first device and go wrong only at the second, so creating
  // files while still reading the board would fail here.
  EXPECT_FALSE(std::filesystem::exists(dir / "new.bin")) << "no file created for a run refused";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBoards,
    ::testing::Values(
        BadBoard{"unknown_part", "[[i2c0.devices]]\npart = \"24LC65\"\n", "2: unknown part '24LC65'"},
        BadBoard{"unknown_key", "[[i2c0.devices]]\npart = \"24LC64\"\naddress = 0xA0\n", "3: unknown key 'address'"},
        BadBoard{"unknown_table", "[board]\ncrystal_hz = 12000000\n[uart1]\n", "3: unknown key 'uart1'"},
        BadBoard{"unknown_board_key", "[board]\ncrystal = 12000000\n", "2: unknown key 'crystal'"},
        BadBoard{"pins_on_a_part_without_any", "[[i2c0.devices]]\npart = \"24LC16B\"\npins = \"000\"\n",
                 "3: a 24LC16B has no address pins"},
        BadBoard{"a_pin_the_part_must_have_high", "[[i2c0.devices]]\npart = \"24FC1025\"\npins = \"011\"\n",
                 "3: a 24FC1025 cannot be wired with pins \"011\""},
        BadBoard{"pins_not_three_bits", "[[i2c0.devices]]\npart = \"24LC64\"\npins = \"0002\"\n", "3: pins must be"},
        BadBoard{"two_devices_on_one_address",
                 "[[i2c0.devices]]\npart = \"24LC64\"\nfile = \"new.bin\"\n\n[[i2c0.devices]]\npart = \"24LC256\"\n",
                 "5: this 24LC256 answers 0xA0, as the device at line 1 does"},
        BadBoard{"block_select_overlapping_pins",
                 "[[i2c0.devices]]\npart = \"24LC64\"\npins = \"011\"\n\n[[i2c0.devices]]\npart = \"24LC08\"\n",
                 "5: this 24LC08 answers 0xA6, as the device at line 1 does"},
        BadBoard{"a_file_of_the_wrong_size", "[[i2c0.devices]]\npart = \"24LC64\"\nfile = \"short.bin\"\n", "3: "},
        BadBoard{"a_file_of_another_parts_size", "[[i2c0.devices]]\npart = \"24LC32\"\nfile = \"rom.bin\"\n", "3: "},
        BadBoard{"one_file_for_two_devices",
                 "[[i2c0.devices]]\npart = \"24LC64\"\nfile = \"new.bin\"\n\n"
                 "[[i2c0.devices]]\npart = \"24LC64\"\npins = \"111\"\nfile = \"./new.bin\"\n",
                 "8: "},
        BadBoard{"crystal_out_of_range", "[board]\ncrystal_hz = 0\n", "2: crystal_hz must be"},
        BadBoard{"negative_write_cycle", "[[i2c0.devices]]\npart = \"24LC64\"\nwrite_cycle_ms = -5\n",
                 "3: write_cycle_ms must be"},
        BadBoard{"no_part", "[[i2c0.devices]]\npins = \"000\"\n", "1: an I2C device needs its part"},
        BadBoard{"not_toml", "[board\n", "1: "},
        BadBoard{"a_key_twice", "[board]\ncrystal_hz = 1\ncrystal_hz = 2\n", "3: "}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
