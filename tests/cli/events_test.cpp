// The --events file, read back by a second reader (python3's json module,
// tests/cli/event_log_reader.py): what it rebuilds from the events must be
// what the text traces printed from the same run, the console byte for
// byte, and every register access counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "support/process.h"

namespace {

using simtest::quote;
using simtest::readText;
using simtest::TempDir;

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> linesStarting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

std::string hex(const std::string &bytes) {
  std::string out;
  for (const char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

// The run's register counts, from the --stats line.
std::string statsCounts(const std::string &err) {
  const std::vector<std::string> stats = linesStarting(err, "boardsim: stats: ");
  if (stats.empty()) {
    return {};
  }
  unsigned long long run = 0;
  unsigned long long skipped = 0;
  unsigned long long reads = 0;
  unsigned long long writes = 0;
  if (std::sscanf(stats.front().c_str(),
                  "boardsim: stats: %llu instructions run, %llu skipped; %llu register reads, %llu writes", &run,
                  &skipped, &reads, &writes) != 4) {
    return {};
  }
  return "counts " + std::to_string(reads) + " reads " + std::to_string(writes) + " writes";
}

class Events : public ::testing::TestWithParam<const char *> {};

// What the reader rebuilds from `events` against what the run printed.
void expectTheSameRun(const std::string &events, const std::string &err, const std::string &console,
                      const TempDir &dir) {
  const std::string command = "python3 " + quote(std::string(PROJECT_DIR) + "/tests/cli/event_log_reader.py") + " " +
                              quote(events) + " >" + quote((dir / "rebuilt").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string rebuilt = readText(dir / "rebuilt");

  for (const char *prefix : {"mmio ", "i2c ", "diag "}) {
    const std::vector<std::string> traced = linesStarting(err, prefix);
    const std::vector<std::string> fromEvents = linesStarting(rebuilt, prefix);
    ASSERT_EQ(fromEvents.size(), traced.size()) << prefix;
    for (std::size_t i = 0; i < traced.size(); ++i) {
      ASSERT_EQ(fromEvents[i], traced[i]) << prefix << "line " << i;
    }
  }
  EXPECT_FALSE(linesStarting(err, "i2c ").empty());
  const std::vector<std::string> shown = linesStarting(rebuilt, "console ");
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown.front(), "console " + hex(console));
  const std::vector<std::string> counts = linesStarting(rebuilt, "counts ");
  ASSERT_EQ(counts.size(), 1U);
  EXPECT_EQ(counts.front(), statsCounts(err));
}

TEST_P(Events, ReadBackTheyAreWhatTheTracesAndTheConsoleShow) {
  TempDir dir;
  const std::string events = (dir / "events.jsonl").string();
  std::vector<std::string> args = {"--console", "raw",     "--trace",  "mmio", "--trace",
                                   "i2c",       "--stats", "--events", events};
  if (*GetParam() != '\0') {
    args.insert(args.end(), {"--fault", GetParam()});
  }
  args.push_back(FIRMWARE_ELF);
  const simtest::Outcome r = simtest::runBoardsim(args, dir);
  ASSERT_TRUE(r.status == 0 || r.status == 5) << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
  expectTheSameRun(events, r.err, r.out, dir);
}

// Keeps what a session prints, as the command line's stderr would.
class Captured : public sim::SessionOutput {
 public:
  void console(char c) override { console_ += c; }
  void message(std::string_view text) override { messages_ += text; }
  const std::string &consoleBytes() const { return console_; }
  const std::string &messages() const { return messages_; }

 private:
  std::string console_;
  std::string messages_;
};

// A reset in the middle of a transfer (the bus trace's transaction left
// unfinished), then a second power-up run to its end.
TEST(Events, AcrossAResetTheyReadBackAsTheTraces) {
  TempDir dir;
  sim::SessionConfig config;
  config.image = FIRMWARE_ELF;
  config.traceMmio = true;
  config.traceI2c = true;
  config.stats = true;
  config.events = (dir / "events.jsonl").string();
  Captured out;
  {
    sim::Session session(config, &out);
    ASSERT_EQ(session.runTo("I2C0TX_Byte").stop.reason, sim::StopReason::reachedSymbol);
    session.board().reset();
    EXPECT_EQ(session.runToEnd().exitStatus, 0) << out.messages();
  }
  EXPECT_NE(out.messages().find(" RESET (power-on"), std::string::npos);
  EXPECT_NE(out.messages().find("(unfinished)"), std::string::npos);
  expectTheSameRun(config.events, out.messages(), out.consoleBytes(), dir);
}

// The demo; power cuts in the middle of a transfer (a transaction left
// unfinished) and inside a write cycle (a diagnostic too); a fault that
// NACKs.
INSTANTIATE_TEST_SUITE_P(Runs, Events, ::testing::Values("", "power-cut-at:0.1075", "power-cut-at:0.2", "nack-byte:3"),
                         [](const auto &info) {
                           std::string name = *info.param != '\0' ? info.param : "demo";
                           for (char &c : name) {
                             c = (c == '-' || c == ':' || c == '.') ? '_' : c;
                           }
                           return name;
                         });

}  // namespace
