// Stuck controllers, power cuts and the EEPROM file under faults, on the
// real image (ARM and Thumb builds): every wait gives up after its bound,
// the run still reaches "Done!", and bytes written before a cut stay
// written.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "board/faults.h"
#include "support/firmware.h"

namespace {

using simtest::crlf;

using simtest::kPayload;

bool endsWithDone(const std::string &console) {
  const std::string tail = crlf("\n\nDone!\n");
  return console.size() >= tail.size() && console.compare(console.size() - tail.size(), tail.size(), tail) == 0;
}

struct StuckCase {
  const char *name;
  const char *fault;
};

// Test names say what the case is; gtest need not dump its bytes.
void PrintTo(const StuckCase &c, std::ostream *os) {
  *os << c.name;
}

class Stuck : public ::testing::TestWithParam<std::tuple<simtest::Image, StuckCase>> {};

TEST_P(Stuck, EveryWaitGivesUpAndTheRunReachesDone) {
  const auto &[image, stuck] = GetParam();
  auto board = simtest::loadedBoard(image.elf);
  board->setTimeLimit(120 * sim::kPsPerSecond);
  sim::applyFault(*board, sim::parseFault(stuck.fault));
  const sim::StopInfo stop = board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::idle) << sim::stopReasonName(stop.reason) << " " << stop.symbol;
  EXPECT_TRUE(endsWithDone(board->console())) << simtest::visible(board->console().substr(0, 2000));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Stuck,
    ::testing::Combine(::testing::ValuesIn(simtest::kImages),
                       ::testing::Values(StuckCase{"si_stuck_at_the_first_start", "si-stuck-after:0"},
                                         StuckCase{"si_stuck_after_the_control_byte", "si-stuck-after:2"},
                                         StuckCase{"si_stuck_while_polling", "si-stuck-after:8"},
                                         StuckCase{"si_stuck_in_the_read", "si-stuck-after:1400"},
                                         StuckCase{"sto_never_clears", "sto-never-clears"})),
    [](const auto &info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

TEST(Stuck, AStopThatNeverCompletesIsReportedOncePerStop) {
  for (const simtest::Image &image : simtest::kImages) {
    SCOPED_TRACE(image.name);
    auto board = simtest::loadedBoard(image.elf);
    sim::applyFault(*board, sim::parseFault("si-stuck-after:0"));
    board->run();
    const std::string &console = board->console();
    // Write: START times out (no report of its own), its check fails, the
    // failure STOP times out. The read does the same.
    const std::string once = crlf("Failed for status code: 8(decimal), got status code: 248(decimal)\nSTOP timeout!\n");
    EXPECT_NE(console.find(once + crlf("Writing Error!\n")), std::string::npos) << simtest::visible(console);
    EXPECT_NE(console.find(once + crlf("Reading Error!\n")), std::string::npos);
  }
}

// A controller that stops while the last byte is coming in must not have
// whatever I2C0DAT last held stored and reported as the byte read.
TEST(Stuck, AByteThatNeverArrivesIsAReadFailureNotData) {
  for (const simtest::Image &image : simtest::kImages) {
    SCOPED_TRACE(image.name);
    std::vector<std::uint8_t> events;
    {
      auto probe = simtest::loadedBoard(image.elf);
      probe->i2c().setEventListener([&](std::uint64_t, std::uint8_t status) { events.push_back(status); });
      probe->run();
    }
    // The last read control byte (0x40) is the event before the last one.
    ASSERT_GE(events.size(), 2U);
    ASSERT_EQ(events[events.size() - 2], 0x40);
    auto board = simtest::loadedBoard(image.elf);
    sim::applyFault(*board, sim::parseFault("si-stuck-after:" + std::to_string(events.size() - 1)));
    ASSERT_EQ(board->run().reason, sim::StopReason::idle);
    const std::string &console = board->console();
    EXPECT_NE(console.find(crlf("Failed for status code: 88(decimal), got status code: 64(decimal)\n"
                                "STOP timeout!\nReading Error!\n")),
              std::string::npos)
        << simtest::visible(console);
    EXPECT_NE(console.find("\"" + kPayload.substr(0, 29) + std::string(1, '\0') + "\""), std::string::npos)
        << "the byte not received stays zero";
    EXPECT_EQ(console.find('\xA1'), std::string::npos);
  }
}

// Power lost after the N-th completed write cycle: the run stops there and
// a later run, on the same EEPROM, reads the first N bytes back intact.
TEST(PowerCut, AfterTheNthWriteTheFirstNBytesSurvive) {
  for (const simtest::Image &image : simtest::kImages) {
    SCOPED_TRACE(image.name);
    for (const std::uint64_t n : {1U, 7U, 29U}) {
      auto first = simtest::loadedBoard(image.elf);
      sim::applyFault(*first, sim::parseFault("power-cut-after-writes:" + std::to_string(n)));
      const sim::StopInfo stop = first->run();
      ASSERT_EQ(stop.reason, sim::StopReason::powerCut) << n;
      EXPECT_EQ(first->diagnostics().count(sim::DiagKind::power), 0U) << "the cut fell between write cycles";
      const auto &saved = first->eeprom().contents();
      const std::vector<std::uint8_t> rom(saved.begin(), saved.end());

      auto second = simtest::loadedBoard(image.elf);
      second->eeprom().load(rom);
      second->runTo("main");
      for (const char *init : {"initClocks", "initUART0", "I2C0Init"}) {
        ASSERT_TRUE(second->call(init).returned());
      }
      ASSERT_TRUE(second->call("I2C0ReadEEPROM", {0, sim::Board::kScratch, 30}).returned());
      const std::vector<std::uint8_t> read = second->readBytes(sim::Board::kScratch, 30);
      for (std::size_t i = 0; i < 30; ++i) {
        const std::uint8_t want = i < n ? static_cast<std::uint8_t>(kPayload[i]) : 0xFF;
        EXPECT_EQ(read[i], want) << "byte " << i << " after a cut at write " << n;
      }
    }
  }
}

TEST(PowerCut, InsideAWriteCycleTheOldByteStaysAndTheLossIsReported) {
  for (const simtest::Image &image : simtest::kImages) {
    SCOPED_TRACE(image.name);
    // Find when the fourth byte's transaction goes on the bus.
    sim::Picoseconds fourthWrite = 0;
    {
      auto probe = simtest::loadedBoard(image.elf);
      int writes = 0;
      probe->setI2cTraceSink([&](const std::string &line) {
        if (line.find(" ACK 00 ACK 03 ACK ") != std::string::npos && line.find("RESTART") == std::string::npos &&
            writes++ == 0) {
          fourthWrite = static_cast<sim::Picoseconds>(std::stod(line.substr(0, line.find(' '))) * 1e12);
        }
      });
      probe->run();
      ASSERT_GT(fourthWrite, 0U);
    }
    auto board = simtest::loadedBoard(image.elf);
    std::vector<std::uint8_t> old(8192, 0x3C);
    board->eeprom().load(old);
    board->schedulePowerCut(fourthWrite + 2 * sim::kPsPerMs);  // its write cycle started about 0.5 ms in
    ASSERT_EQ(board->run().reason, sim::StopReason::powerCut);
    EXPECT_EQ(board->diagnostics().count(sim::DiagKind::power), 1U);
    const auto &rom = board->eeprom().contents();
    EXPECT_EQ(std::string(rom.begin(), rom.begin() + 3), kPayload.substr(0, 3));
    EXPECT_EQ(rom[3], 0x3C) << "the byte whose write cycle was cut keeps its old value";
    EXPECT_EQ(rom[4], 0x3C);
  }
}

}  // namespace

namespace {

// A power-on reset keeps every fault, its times and counts taken again from
// the new power-up: the run after the reset is the run of a fresh board
// with the same fault and the EEPROM as the reset left it.
TEST(Reset, KeepsEveryFaultCountedFromTheNewPowerUp) {
  for (const sim::FaultRow &row : sim::faultRows()) {
    if (std::string(row.name) == "write-cycle-never-ends") {
      continue;  // the cycle goes on through the reset: the EEPROM is not the controller's to reset
    }
    std::string text = row.name;
    switch (row.arg) {
      case sim::FaultArg::count:
      case sim::FaultArg::countFromZero:
        text += ":3";
        break;
      case sim::FaultArg::milliseconds:
        text += ":7";
        break;
      case sim::FaultArg::seconds:
        text += ":0.3";
        break;
      case sim::FaultArg::none:
        break;
    }
    const sim::Fault fault = sim::parseFault(text);
    constexpr sim::Picoseconds kLimit = 2 * sim::kPsPerSecond;
    auto board = simtest::loadedBoard();
    board->setTimeLimit(kLimit);
    sim::applyFault(*board, fault);
    board->run();
    board->reset();
    const auto &left = board->eeprom().contents();
    const std::vector<std::uint8_t> rom(left.begin(), left.end());
    const sim::StopInfo again = board->run();

    auto fresh = simtest::loadedBoard();
    fresh->setTimeLimit(kLimit);
    fresh->eeprom().load(rom);
    sim::applyFault(*fresh, fault);
    const sim::StopInfo want = fresh->run();
    EXPECT_EQ(again.reason, want.reason) << text;
    EXPECT_EQ(again.time, want.time) << text;
    EXPECT_EQ(again.instructions, want.instructions) << text;
    EXPECT_EQ(again.detail, want.detail) << text;
    EXPECT_EQ(board->console(), fresh->console()) << text;
    EXPECT_EQ(board->diagnostics().count(), fresh->diagnostics().count()) << text;
  }
}

}  // namespace
