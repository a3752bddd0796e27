// The session as a library: a run step by step ends where the whole run
// ends, a refused configuration says what the command line says, and the
// events it records are the file --events writes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/process.h"

namespace {

using simtest::readText;
using simtest::TempDir;

sim::SessionConfig demo() {
  sim::SessionConfig config;
  config.image = FIRMWARE_ELF;
  return config;
}

// Hunts a session that loses its place between steps (a console watcher
// left armed, a stop that skips instructions, time that restarts).
TEST(Session, StepByStepEndsWhereTheWholeRunEnds) {
  sim::Session whole(demo());
  const sim::RunResult all = whole.runToEnd();
  ASSERT_EQ(all.stop.reason, sim::StopReason::idle);
  ASSERT_EQ(all.exitStatus, 0);

  sim::Session steps(demo());
  const sim::RunResult written = steps.runUntilConsole("Write finished!");
  EXPECT_EQ(written.stop.reason, sim::StopReason::consoleText);
  EXPECT_EQ(written.console, all.console.substr(0, written.console.size()));
  EXPECT_EQ(written.console.substr(written.console.size() - 15), "Write finished!");
  EXPECT_LT(written.stop.time, all.stop.time);

  const sim::RunResult reading = steps.runTo("I2C0ReadEEPROM");
  EXPECT_EQ(reading.stop.reason, sim::StopReason::reachedSymbol);
  EXPECT_EQ(reading.stop.symbol, "I2C0ReadEEPROM");
  EXPECT_EQ(reading.stop.pc, steps.symbol("I2C0ReadEEPROM"));
  EXPECT_GT(reading.stop.instructions, written.stop.instructions);

  // A text already on the console is found without running.
  const sim::RunResult again = steps.runUntilConsole("Reading data");
  EXPECT_EQ(again.stop.reason, sim::StopReason::consoleText);
  EXPECT_EQ(again.stop.instructions, reading.stop.instructions);

  const sim::RunResult rest = steps.run();
  EXPECT_EQ(rest.stop.reason, all.stop.reason);
  EXPECT_EQ(rest.stop.pc, all.stop.pc);
  EXPECT_EQ(rest.stop.time, all.stop.time);
  EXPECT_EQ(rest.stop.instructions, all.stop.instructions);
  EXPECT_EQ(rest.console, all.console);
  EXPECT_EQ(rest.diagnostics, all.diagnostics);
  EXPECT_EQ(steps.eeprom(0), whole.eeprom(0));

  // Once the text is not coming: the run ends as it would, and says so.
  const sim::RunResult never = steps.runUntilConsole("Goodbye");
  EXPECT_EQ(never.stop.reason, sim::StopReason::idle);
}

struct RefusedConfig {
  const char *name;
  std::vector<std::string> args;  // as on the command line ("IMAGE": the demo's)
  void (*set)(sim::SessionConfig &config);
};

void PrintTo(const RefusedConfig &c, std::ostream *os) {
  *os << c.name;
}

class SessionRefuses : public ::testing::TestWithParam<RefusedConfig> {};

// The message is the command line's line, word for word.
TEST_P(SessionRefuses, InTheCommandLinesWords) {
  const RefusedConfig &c = GetParam();
  TempDir dir;
  std::vector<std::string> args = c.args;
  for (std::string &a : args) {
    a = a == "IMAGE" ? FIRMWARE_ELF : a;
  }
  const simtest::Outcome cli = simtest::runBoardsim(args, dir);
  ASSERT_EQ(cli.status, 2);
  sim::SessionConfig config = demo();
  c.set(config);
  try {
    sim::Session session(config);
    FAIL() << "not refused";
  } catch (const sim::ConfigError &e) {
    EXPECT_EQ("boardsim: " + std::string(e.what()) + "\n", cli.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRefuses,
    ::testing::Values(
        RefusedConfig{"no_image", {}, [](auto &c) { c.image.clear(); }},
        RefusedConfig{"time_limit", {"--time-limit", "soon", "IMAGE"}, [](auto &c) { c.timeLimit = "soon"; }},
        RefusedConfig{"fault_twice",
                      {"--fault", "nack-byte:3", "--fault", "nack-byte:4", "IMAGE"},
                      [](auto &c) {
                        c.faults = {"nack-byte:3", "nack-byte:4"};
                      }},
        RefusedConfig{"unknown_fault", {"--fault", "gremlins", "IMAGE"}, [](auto &c) { c.faults = {"gremlins"}; }},
        RefusedConfig{"eeprom_is_a_directory", {"--eeprom", "/tmp", "IMAGE"}, [](auto &c) { c.eeprom = "/tmp"; }},
        RefusedConfig{"image_is_a_device", {"/dev/zero"}, [](auto &c) { c.image = "/dev/zero"; }},
        RefusedConfig{"expect_with_gdb",
                      {"--gdb", "0", "--expect", "Done!", "IMAGE"},
                      [](auto &c) {
                        c.gdbPort = "0";
                        c.expect = {"Done!"};
                      }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Session, RecordedEventsAreTheEventsFile) {
  TempDir dir;
  sim::SessionConfig config = demo();
  config.faults = {"nack-byte:3"};
  config.events = (dir / "events.jsonl").string();
  config.recordEvents = true;
  sim::Session session(config);
  EXPECT_EQ(session.runToEnd().exitStatus, 0);
  std::string recorded;
  for (const std::string &line : session.eventLines()) {
    recorded += line + "\n";
  }
  EXPECT_GT(session.eventLines().size(), 1000U);
  EXPECT_EQ(recorded, readText(dir / "events.jsonl"));
}

TEST(Session, APeekByNameIsTheRegisterWithoutItsSideEffects) {
  sim::Session session(demo());
  session.runTo("I2C0ReadEEPROM");
  const std::uint32_t address = session.board().mmio().addressOf("I2C0STAT").value_or(0);
  EXPECT_EQ(address, 0xE001C004U);
  EXPECT_EQ(session.peek("I2C0STAT"), session.board().peekRegister(address));
  EXPECT_EQ(session.peek("U0LSR"), session.board().peekRegister(0xE000C014U));
  EXPECT_THROW(session.peek("NOSUCHREG"), sim::ConfigError);
}

}  // namespace
