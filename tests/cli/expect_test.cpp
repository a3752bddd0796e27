// --expect: the run ends as soon as the last expected text has arrived
// (status 0), or, when the run ends before, status 9 and one line naming
// the first text not seen.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using simtest::lastLine;
using simtest::Outcome;
using simtest::runBoardsim;
using simtest::TempDir;

std::string withoutNewlineEnd(const std::string &text) {
  return text.substr(0, text.find_last_not_of('\n') + 1);
}

struct ExpectCase {
  const char *name;
  std::vector<std::string> args;  // --expect texts and the rest, before the image
  int status;
  const char *consoleEnd;  // status 0: the console ends right there
  const char *says;        // status 9: in the last line
};

void PrintTo(const ExpectCase &c, std::ostream *os) {
  *os << c.name;
}

class Expect : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(Expect, EndsAtTheLastTextOrSaysWhichWasNotSeen) {
  const ExpectCase &c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"--console", "raw"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(FIRMWARE_ELF);
  const Outcome r = runBoardsim(args, dir);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.status == 0) {
    const std::string end = c.consoleEnd;
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << "the run ends once the text has arrived";
    EXPECT_NE(lastLine(r.err).find("boardsim: console text seen at "), std::string::npos) << r.err;
  } else {
    const std::string last = lastLine(r.err);
    EXPECT_EQ(last.rfind("boardsim: --expect ", 0), 0U) << r.err;
    EXPECT_NE(last.find(c.says), std::string::npos) << last;
    // The summary line comes before it, as in any run.
    const std::string before = lastLine(withoutNewlineEnd(r.err).substr(0, r.err.rfind(last)));
    EXPECT_EQ(before.rfind("boardsim: ", 0), 0U) << r.err;
    EXPECT_NE(before.find("; virtual time "), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Expect,
    ::testing::Values(
        ExpectCase{"one_text", {"--expect", "Write finished!"}, 0, "Writing data to EEPROM... \r\nWrite finished!", ""},
        ExpectCase{"texts_in_order",
                   {"--expect", "Writing", "--expect", "Write finished!", "--expect", "Done!"},
                   0,
                   "\r\nDone!",
                   ""},
        // The second text must come after the first: the same text twice
        // needs two of it.
        ExpectCase{"the_same_text_twice", {"--expect", "Data='l'", "--expect", "Data='l'"}, 0, "Data='l' Data='l'", ""},
        ExpectCase{"a_text_only_once_on_the_console",
                   {"--expect", "Done!", "--expect", "Done!"},
                   9,
                   "",
                   R"(--expect "Done!" not seen; it was expected after byte )"},
        // The next text starts after the last one found ends.
        ExpectCase{"overlapping_texts",
                   {"--expect", "Data='H'", "--expect", "'H' Data='e'"},
                   9,
                   "",
                   R"("'H' Data='e'" not seen)"},
        ExpectCase{"texts_out_of_order",
                   {"--expect", "Done!", "--expect", "Write finished!"},
                   9,
                   "",
                   R"("Write finished!" not seen; it was expected after byte )"},
        ExpectCase{"never_printed",
                   {"--expect", "Goodbye"},
                   9,
                   "",
                   R"("Goodbye" not seen; it was expected from the start of the console's )"},
        ExpectCase{"cut_short_by_a_power_cut",
                   {"--fault", "power-cut-at:0.1", "--expect", "Write finished!"},
                   9,
                   "",
                   R"(where it held "I2C EEPROM write and read-back demo\r\n)"},
        ExpectCase{"cut_short_by_the_time_limit",
                   {"--time-limit", "0.3", "--expect", "Write finished!", "--expect", "Done!"},
                   9,
                   "",
                   R"("Done!" not seen; it was expected after byte 119 of the console's )"}),
    [](const auto &info) { return std::string(info.param.name); });

// The stop comes at the block after the text's last byte arrived, whether
// or not the polling loops are skipped: the summary is the same both ways.
TEST(Expect, TheStopIsTheSameWithoutTheFastForward) {
  TempDir dir;
  const std::vector<std::string> args = {"--expect", "Write finished!", FIRMWARE_ELF};
  const Outcome fast = runBoardsim(args, dir);
  std::vector<std::string> slowArgs = {"--no-fast-forward"};
  slowArgs.insert(slowArgs.end(), args.begin(), args.end());
  const Outcome slow = runBoardsim(slowArgs, dir);
  EXPECT_EQ(fast.status, 0);
  EXPECT_EQ(lastLine(fast.err), lastLine(slow.err));
  EXPECT_EQ(fast.out, slow.out);
}

}  // namespace
