// The fast-forward must change nothing a run shows: the real image (ARM
// and Thumb builds), with every fault kind and without, run with skipping
// on and off, must agree on the console, the virtual time, the instruction
// count, the EEPROM, the diagnostics, and every bus condition, byte, UART
// frame and line edge, each at its time (the passes skipped that used the
// bus are emitted again).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "board/faults.h"
#include "support/firmware.h"

namespace {

// One run to compare: the fault texts go through parseFault in list order, and an empty list is a
// clean run. The name becomes part of the gtest name, so it must be unique and hold only letters,
// digits and underscores.
struct Scenario {
  const char *name;
  std::vector<const char *> faults;
  // Virtual seconds, not host time; 0.5 becomes 500000000000 ps.
  double timeLimitSeconds;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Scenario.
void PrintTo(const Scenario &s, std::ostream *os) {
  *os << s.name;
}

// runScenario fills this by position, so a field added or moved here must be added or moved there
// too.
struct RunRecord {
  sim::StopReason reason;
  std::string console;
  sim::Picoseconds time;
  std::uint64_t instructions;
  std::vector<std::uint8_t> eeprom;
  std::vector<std::string> diagnostics;
  std::uint64_t skipped;
  std::vector<std::string> events;
  std::uint64_t writes = 0;
};

// Builds a new board on each call, so nothing carries over from the slow run to the fast one.
RunRecord runScenario(const Scenario &s, const simtest::Image &image, bool fastForward) {
  auto board = simtest::loadedBoard(image.elf);
  board->setFastForward(fastForward);
  board->setTimeLimit(static_cast<sim::Picoseconds>(s.timeLimitSeconds * 1e12));
  for (const char *f : s.faults) {
    sim::applyFault(*board, sim::parseFault(f));
  }
  // The subscriber below writes to this vector by reference, so it may be moved into the record
  // only once run() has returned.
  std::vector<std::string> events;
  board->events().subscribe(
      sim::kI2cSignals | sim::signalBit(sim::Signal::uartFrame) | sim::signalBit(sim::Signal::pin),
      [&events](const sim::BoardEvent &e) {
        // Flattening an event to one string lets a plain vector comparison check order, time and
        // content together. A null name is written as empty text, because a null C string cannot
        // be formatted.
        events.push_back(fmt::format("{} {} {:X} {} {}", e.time, static_cast<int>(e.signal), e.value, e.ack,
                                     e.name != nullptr ? e.name : ""));
      });
  const sim::StopInfo stop = board->run();
  RunRecord seen{stop.reason,
                 board->console(),
                 stop.time,
                 stop.instructions,
                 {},
                 {},
                 board->cpu().skippedInstructions(),
                 std::move(events),
                 board->cpu().registerWrites()};
  // Copied because the board is destroyed on return while the record lives on.
  seen.eeprom.assign(board->eeprom().contents().begin(), board->eeprom().contents().end());
  for (const sim::Diagnostic &d : board->diagnostics().all()) {
    seen.diagnostics.push_back(sim::formatSeconds(d.time) + " " + d.text);
  }
  return seen;
}

class Skipping : public ::testing::TestWithParam<std::tuple<simtest::Image, Scenario>> {};

TEST_P(Skipping, ChangesNothingARunShows) {
  const auto &[image, scenario] = GetParam();
  const RunRecord slow = runScenario(scenario, image, false);
  const RunRecord fast = runScenario(scenario, image, true);
  EXPECT_EQ(fast.reason, slow.reason);
  EXPECT_EQ(fast.console, slow.console);
  EXPECT_EQ(fast.time, slow.time);
  EXPECT_EQ(fast.instructions, slow.instructions);
  // A plain == inside EXPECT_TRUE keeps a mismatch from printing both whole arrays; the event
  // lists below are compared the same way.
  EXPECT_TRUE(fast.eeprom == slow.eeprom) << "EEPROM contents differ";
  EXPECT_EQ(fast.diagnostics, slow.diagnostics);
  EXPECT_TRUE(fast.events == slow.events)
      << "bus or line events differ: " << fast.events.size() << " with skipping, " << slow.events.size() << " without";
  // This and the next check keep the comparison meaningful: the slow run must skip nothing, and
  // the fast one more than half its instructions. With 1001 instructions, at least 501 must be
  // skipped.
  EXPECT_EQ(slow.skipped, 0U);
  EXPECT_GT(fast.skipped, fast.instructions / 2) << "most of a run is waiting";
  // Matched by name, so renaming the scenario in the list below would silently drop this check. If
  // the slow run makes 1000 register writes, the fast one may make at most 99.
  if (std::string(scenario.name) == "poll_never_acks") {
    EXPECT_LT(fast.writes * 10, slow.writes) << "the polling rounds, which write the controller's registers, were run";
  }
}

// Pairs each image with each scenario, giving names such as thumb_success. The last scenario has
// no fault but a limit of about 12.3 ms, so a skip that overshot the limit would show as a
// different stop time or instruction count.
INSTANTIATE_TEST_SUITE_P(
    Runs, Skipping,
    ::testing::Combine(::testing::ValuesIn(simtest::kImages),
                       ::testing::Values(Scenario{"success", {}, 10}, Scenario{"absent", {"absent"}, 10},
                                         Scenario{"nack_byte", {"nack-byte:7"}, 10},
                                         Scenario{"nack_read_control", {"nack-read-control:3"}, 10},
                                         Scenario{"poll_never_acks", {"poll-never-acks"}, 1},
                                         Scenario{"write_cycle_never_ends", {"write-cycle-never-ends"}, 10},
                                         Scenario{"write_cycle_7ms", {"write-cycle:7"}, 10},
                                         Scenario{"sto_never_clears", {"sto-never-clears"}, 1},
                                         Scenario{"si_stuck_after", {"si-stuck-after:40"}, 0.5},
                                         Scenario{"bus_error_at", {"bus-error-at:9"}, 10},
                                         Scenario{"arbitration_lost_at", {"arbitration-lost-at:14"}, 10},
                                         Scenario{"power_cut_at", {"power-cut-at:0.3"}, 10},
                                         Scenario{"power_cut_after_writes", {"power-cut-after-writes:4"}, 10},
                                         Scenario{"time_limit_in_a_poll", {}, 0.0123456})),
    [](const auto &info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

}  // namespace
