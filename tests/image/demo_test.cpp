// The whole demo on the real image, ARM and Thumb builds alike: the console
// transcript byte for byte in success and failure, acknowledge polling,
// what the EEPROM holds after, and the same bus traffic from both builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/faults.h"
#include "support/firmware.h"

namespace {

using simtest::crlf;
using simtest::visible;

const std::string kPayloadText = "Hello from the I2C0 bus 0-9!!";
// The NUL has to be added as a counted string, because appending the literal "\0" would add
// nothing. With it the 29 characters become the 30 bytes that the tests below count on.
const std::string kPayloadBytes = kPayloadText + std::string(1, '\0');

const std::string kBanner = crlf(
    "I2C EEPROM write and read-back demo\n"
    "Example: Interfacing 24LC64 EEPROM.\n"
    "\n");

// With the I2C0 status codes, report(24, 32) is 0x18 wanted and 0x20 received: the write address
// went out and was not acknowledged. report(64, 72) is the same for the read address, 0x40 and
// 0x48.
std::string report(int expected, int got) {
  return crlf("Failed for status code: " + std::to_string(expected) +
              "(decimal), got status code: " + std::to_string(got) + "(decimal)\n");
}

// The bytes go in raw, so the payload's last entry holds a real NUL between its quotes.
std::string entries(const std::string &bytes) {
  std::string out;
  for (const char c : bytes) {
    out += "Data='";
    out += c;
    out += "' ";
  }
  return out;
}

// Only the heading passes through crlf(); the bytes are joined on afterwards, unconverted.
std::string dump(const std::string &bytes) {
  return crlf("\n\nData bytes recevied are as follows:\n") + "\"" + bytes + "\"";
}

const std::string kDone = crlf("\n\nDone!\n");

// Each test gets its own freshly loaded board, so faults, limits and sinks are set on it before
// run() and do not carry over to the next test.
struct Demo : ::testing::TestWithParam<simtest::Image> {
  std::unique_ptr<sim::Board> board = simtest::loadedBoard(GetParam().elf);
  // A run must end idle even with a fault injected, and without these three kinds of diagnostic.
  // The checks are EXPECTs, so the transcript is still compared after one fails.
  sim::StopInfo run() {
    sim::StopInfo stop = board->run();
    EXPECT_EQ(stop.reason, sim::StopReason::idle) << sim::stopReasonName(stop.reason) << " " << stop.symbol;
    EXPECT_EQ(board->diagnostics().count(sim::DiagKind::protocol), 0U);
    EXPECT_EQ(board->diagnostics().count(sim::DiagKind::unmodelled), 0U);
    EXPECT_EQ(board->diagnostics().count(sim::DiagKind::width), 0U);
    return stop;
  }
  void expectConsole(const std::string &expected) {
    EXPECT_EQ(board->console(), expected) << "got:\n"
                                          << visible(board->console()) << "\nwanted:\n"
                                          << visible(expected);
  }
};

TEST_P(Demo, SuccessTranscriptAndTheEepromHoldsThePayload) {
  std::size_t pollRounds = 0;
  // Counts the transactions in which the write address was refused and nothing followed, which is
  // what one unanswered polling round looks like on the bus.
  board->setI2cTraceSink(
      [&](const std::string &line) { pollRounds += line.find("START A0(W) NACK STOP") != std::string::npos ? 1 : 0; });
  run();
  expectConsole(kBanner + crlf("Writing data to EEPROM... \nWrite finished!\n\nReading data from EEPROM: \n") +
                entries(kPayloadBytes) + dump(kPayloadBytes) + kDone);
  const auto &rom = board->eeprom().contents();
  EXPECT_EQ(std::string(rom.begin(), rom.begin() + 30), kPayloadBytes);
  EXPECT_EQ(rom[30], 0xFF) << "nothing beyond the 30 bytes is written";
  EXPECT_EQ(board->diagnostics().count(), 0U);
  // A 5 ms write cycle is answered well within the 1000 polling rounds.
  EXPECT_GT(pollRounds, 30U);
  // Both bounds are on the total for 30 bytes: more than one refused round a byte on average, and
  // fewer than 100.
  EXPECT_LT(pollRounds, 30U * 100);
  EXPECT_EQ(board->uart().garbled(), 0U);
}

TEST_P(Demo, NoEepromOnTheBus) {
  board->setEepromPresent(false);
  run();
  // The first refused address ends the writing, hence a single report, yet the program still
  // prints "Write finished!" and tries to read. No byte arrives, so the dump shows 30 zeros.
  expectConsole(kBanner + crlf("Writing data to EEPROM... \n") + report(24, 32) +
                crlf("Writing Error!\nWrite finished!\n\nReading data from EEPROM: \n") + report(24, 32) +
                crlf("Reading Error!\n") + dump(std::string(30, '\0')) + kDone);
}

TEST_P(Demo, AReadThatFailsAfterSomeBytes) {
  board->eeprom().options().nackReadControl = 4;  // the fourth byte's 0xA1
  run();
  // Three reads succeed, giving "Hel"; the dump still covers the whole buffer, 3 bytes and 27
  // zeros.
  expectConsole(kBanner + crlf("Writing data to EEPROM... \nWrite finished!\n\nReading data from EEPROM: \n") +
                entries(kPayloadText.substr(0, 3)) + report(64, 72) + crlf("Reading Error!\n") +
                dump(kPayloadText.substr(0, 3) + std::string(27, '\0')) + kDone);
}

TEST_P(Demo, ADeviceThatNeverAcknowledgesItsPollingOnlyWarns) {
  // Only the polling goes unanswered: the bytes are still stored, and the read-back returns the
  // full payload.
  board->eeprom().options().pollNeverAcks = true;
  board->setTimeLimit(60 * sim::kPsPerSecond);
  std::size_t pollRounds = 0;
  std::size_t stopRequests = 0;
  board->setI2cTraceSink(
      [&](const std::string &line) { pollRounds += line.find("START A0(W) NACK STOP") != std::string::npos ? 1 : 0; });
  // Writes only: a watcher of the reads would turn the fast-forward off.
  board->events().subscribe(sim::signalBit(sim::Signal::registerWrite), [&](const sim::BoardEvent &e) {
    // Matches writes to I2C0's set register with the STO bit alone, so it counts what the program
    // asks for, not what the bus shows.
    stopRequests += (e.address == 0xE001C000 && e.value == 0x10) ? 1 : 0;
  });
  run();
  std::string warnings;
  // One warning a byte, the thirtieth ending in a raw NUL.
  for (const char c : kPayloadBytes) {
    warnings += crlf(std::string("Warning: Write Poll Timeout! for data = ") + c + "\n");
  }
  expectConsole(kBanner + crlf("Writing data to EEPROM... \n") + warnings +
                crlf("Write finished!\n\nReading data from EEPROM: \n") + entries(kPayloadBytes) + dump(kPayloadBytes) +
                kDone);
  EXPECT_EQ(pollRounds, 30U * 1000);
  // Per byte: the STOP after the data, one per polling round, one extra;
  // then one per byte read.
  EXPECT_EQ(stopRequests, 30U * (1 + 1000 + 1) + 30U);
}

TEST_P(Demo, AWriteCycleThatNeverEndsFailsTheNextByte) {
  board->eeprom().options().writeCycleNeverEnds = true;
  run();
  // 'H' is accepted and its polling times out with a warning. The device is still busy, so the
  // second byte's address is refused and writing stops; the read is refused for the same reason.
  expectConsole(kBanner + crlf("Writing data to EEPROM... \n") +
                crlf(std::string("Warning: Write Poll Timeout! for data = ") + kPayloadText[0] + "\n") +
                report(24, 32) + crlf("Writing Error!\nWrite finished!\n\nReading data from EEPROM: \n") +
                report(24, 32) + crlf("Reading Error!\n") + dump(std::string(30, '\0')) + kDone);
}

INSTANTIATE_TEST_SUITE_P(Images, Demo, ::testing::ValuesIn(simtest::kImages),
                         [](const auto &info) { return std::string(info.param.name); });

// The two builds differ in code, time and instruction counts, never in what
// goes on the wires: the same console bytes and the same bus transactions
// (the trace without its times), clean and under faults.
TEST(BothImages, SameConsoleAndBusTraffic) {
  const char *const faults[] = {nullptr,
                                "absent",
                                "nack-byte:7",
                                "nack-read-control:4",
                                "si-stuck-after:40",
                                "sto-never-clears",
                                "write-cycle-never-ends",
                                "bus-error-at:9"};
  for (const char *fault : faults) {
    std::string console[2];
    std::vector<std::string> bus[2];
    for (std::size_t i = 0; i < 2; ++i) {
      auto board = simtest::loadedBoard(simtest::kImages[i].elf);
      board->setTimeLimit(60 * sim::kPsPerSecond);
      if (fault != nullptr) {
        sim::applyFault(*board, sim::parseFault(fault));
      }
      // Drops everything up to the first space, which is the time; a line without a space would be
      // kept whole, since npos + 1 is 0.
      board->setI2cTraceSink([&bus, i](const std::string &line) { bus[i].push_back(line.substr(line.find(' ') + 1)); });
      EXPECT_EQ(board->run().reason, sim::StopReason::idle)
          << simtest::kImages[i].name << " " << (fault != nullptr ? fault : "");
      console[i] = board->console();
    }
    const char *name = fault != nullptr ? fault : "no fault";
    // Two empty traces would compare equal, so this keeps the comparison below from passing on
    // nothing.
    EXPECT_FALSE(bus[0].empty()) << name;
    EXPECT_EQ(console[1], console[0]) << name;
    EXPECT_TRUE(bus[1] == bus[0]) << name << ": the Thumb image's bus traffic differs";
  }
}

}  // namespace
