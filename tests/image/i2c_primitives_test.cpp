// The I2C0 primitives and the transfer routines called one at a time on the
// real image, read back from the register trace and the bus trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/firmware.h"

namespace {

// These tests call the firmware's I2C routines one by one on the simulated board and check what
// each leaves behind. The fixture stops the image at main and runs the initialisers itself, so the
// tests start from a configured UART and I2C block. Two traces serve as evidence: register
// accesses, kept only after record(), and finished bus transactions, gathered in bus through a
// sink. Tests of single primitives mostly compare register writes and the I2C status code, while
// those of whole transfers compare bus lines and EEPROM contents.
constexpr std::uint32_t kConset = 0xE001C000;
constexpr std::uint32_t kConclr = 0xE001C018;

struct I2cPrimitives : ::testing::Test {
  std::unique_ptr<sim::Board> board = simtest::loadedBoard();
  std::vector<std::string> bus;

  void SetUp() override {
    board->runTo("main");
    for (const char *init : {"initClocks", "initUART0", "I2C0Init"}) {
      ASSERT_TRUE(board->call(init).returned()) << init;
    }
    // Installed after the initialisers, so bus starts empty; the text up to the first space of
    // each line is cut off so that expectations hold only the transaction.
    board->setI2cTraceSink([this](const std::string &line) { bus.push_back(line.substr(line.find(' ') + 1)); });
  }
  std::uint32_t call(const char *name, const std::vector<std::uint32_t> &args = {}) {
    const sim::CallResult r = board->call(name, args);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the test goes on with r.value.
    EXPECT_TRUE(r.returned()) << name << " did not return: " << r.stop.detail;
    return r.value;
  }
  // Clearing here means each call opens a new window, and later counts cover only what ran since
  // the latest one.
  void record() {
    board->mmio().clearTrace();
    board->mmio().setRecording(true);
  }
  std::size_t count(std::uint32_t address, bool isWrite) const {
    const auto &t = board->mmio().trace();
    return static_cast<std::size_t>(std::count_if(
        t.begin(), t.end(), [&](const sim::MmioAccess &a) { return a.address == address && a.isWrite == isWrite; }));
  }
  // Keeps set and clear writes in one sequence, since their relative order is what the callers
  // check.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> controlWrites() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const sim::MmioAccess &a : board->mmio().trace()) {
      if (a.isWrite && (a.address == kConset || a.address == kConclr)) {
        out.emplace_back(a.address, a.value);
      }
    }
    return out;
  }
};

TEST_F(I2cPrimitives, InitRoutesBothPeripheralsPins) {
  EXPECT_EQ(board->pins().pinsel0(), 0x55U);
}

// Writes of each step in order, with the polling reads left out.
TEST_F(I2cPrimitives, StepsWriteTheirValuesInOrder) {
  auto writes = [this] {
    std::vector<std::string> out;
    for (const sim::MmioAccess &a : board->mmio().trace()) {
      if (a.isWrite) {
        out.push_back(std::string(a.name) + " " + std::to_string(a.width * 8) + " " + std::to_string(a.value));
      }
    }
    return out;
  };
  // Presets the low four bits before recording, so the 85 (0x55) expected below shows that
  // I2C0Init added 0x50 and kept 0x05.
  board->writeRegister(0xE002C000, 4, 0x05);
  record();
  call("I2C0Init");
  EXPECT_EQ(writes(), (std::vector<std::string>{"PINSEL0 32 85", "I2C0SCLL 16 300", "I2C0SCLH 16 300",
                                                "I2C0CONCLR 8 60", "I2C0CONSET 8 64"}));
  EXPECT_FALSE(board->mmio().trace().front().isWrite) << "PINSEL0 is read first and ORed";

  record();
  call("I2C0SendStart");
  call("I2C0TX_Byte", {0xA0});
  // In bits, 60 is 0x3C (STA, STO, SI and AA), 32 is STA and 56 is 0x38 (STA, STO and SI).
  // Clearing SI comes last because that lets the byte already in I2C0DAT go out.
  EXPECT_EQ(writes(),
            (std::vector<std::string>{"I2C0CONCLR 8 60", "I2C0CONSET 8 32", "I2C0DAT 8 160", "I2C0CONCLR 8 56"}));
  EXPECT_EQ(board->i2c().status(), 0x18);
}

TEST_F(I2cPrimitives, WaitForSiWithSiAlreadySetReadsOnce) {
  call("I2C0SendStart");
  ASSERT_TRUE(board->i2c().si());
  record();
  EXPECT_EQ(call("I2C0WaitForSI"), 1U);
  ASSERT_EQ(board->mmio().trace().size(), 1U);
  EXPECT_STREQ(board->mmio().trace()[0].name, "I2C0CONSET");
}

TEST_F(I2cPrimitives, WaitForSiGivesUpAfter10001Reads) {
  // Setting the limit to the current event count means no further event arrives, so SI stays
  // clear.
  board->i2c().faults().stuckAfterEvent = board->i2c().events();
  record();
  EXPECT_EQ(call("I2C0WaitForSI"), 0U);
  EXPECT_EQ(count(kConset, false), 10001U);
  EXPECT_EQ(board->mmio().trace().size(), 10001U);
  EXPECT_EQ(board->console(), "") << "a time-out of the SI wait is not reported by itself";
}

TEST_F(I2cPrimitives, StopWhoseStoNeverClearsGivesUpAndSaysSoOnce) {
  call("I2C0SendStart");
  board->i2c().faults().stoNeverClears = true;
  record();
  call("I2C0SendStop");
  EXPECT_EQ(count(kConset, false), 10001U);
  // STO is set, then SI cleared to let the STOP proceed; after a time-out the closing clear seen
  // in the completed case is absent.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{kConset, 0x10}, {kConclr, 0x08}};
  EXPECT_EQ(controlWrites(), expected);
  EXPECT_EQ(board->console(), "STOP timeout!\r\n");
}

TEST_F(I2cPrimitives, StopThatCompletesMakesThreeControlWrites) {
  call("I2C0SendStart");
  record();
  call("I2C0SendStop");
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {kConset, 0x10}, {kConclr, 0x08}, {kConclr, 0x08}};
  EXPECT_EQ(controlWrites(), expected);
  // Fewer reads than the limit shows that the wait ended because STO cleared, not because the
  // count ran out.
  EXPECT_LT(count(kConset, false), 10001U);
  EXPECT_EQ(board->console(), "");
  EXPECT_EQ(board->i2c().status(), 0xF8);
}

TEST_F(I2cPrimitives, ReceiveAnswersAckOrNackAsAsked) {
  call("I2C0SendStart");
  call("I2C0TX_Byte", {0xA1});
  ASSERT_EQ(board->i2c().status(), 0x40);
  record();
  call("I2C0RX_Byte", {0});
  EXPECT_EQ(board->i2c().status(), 0x50);
  call("I2C0RX_Byte", {1});
  EXPECT_EQ(board->i2c().status(), 0x58);
  // Argument 0 sets AA (0x04) and argument 1 clears it, each before SI (0x08) is cleared, since
  // the answer must be chosen before reception starts.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {kConset, 0x04}, {kConclr, 0x08}, {kConclr, 0x04}, {kConclr, 0x08}};
  EXPECT_EQ(controlWrites(), expected);
  call("I2C0SendStop");
  EXPECT_EQ(board->diagnostics().count(), 0U);
}

TEST_F(I2cPrimitives, NoLengthMeansNoBusActivity) {
  for (const char *routine : {"I2C0WriteEEPROM", "I2C0ReadEEPROM"}) {
    // The last two values are -1 and the lowest 32-bit integer when read as signed, so negative
    // lengths count as nothing to do and still return 1.
    for (const std::uint32_t length : {0U, 0xFFFFFFFFU, 0x80000000U}) {
      record();
      EXPECT_EQ(call(routine, {0, sim::Board::kScratch, length}), 1U) << routine << " " << length;
      EXPECT_TRUE(board->mmio().trace().empty()) << routine << " " << length;
    }
  }
  EXPECT_TRUE(bus.empty());
  EXPECT_EQ(board->console(), "");
}

TEST_F(I2cPrimitives, OnlyTheLowSixteenAddressBitsReachTheBusHighByteFirst) {
  board->writeBytes(sim::Board::kScratch, {0x5A});
  EXPECT_EQ(call("I2C0WriteEEPROM", {0xABC1234, sim::Board::kScratch, 1}), 1U);
  ASSERT_FALSE(bus.empty());
  EXPECT_EQ(bus.front(), "START A0(W) ACK 12 ACK 34 ACK 5A ACK STOP");
  EXPECT_EQ(board->eeprom().contents()[0x1234], 0x5A);

  bus.clear();
  // The upper bits differ from those of the write but the low sixteen are again 0x1234, so the
  // same cell is read; the separate destination proves the byte came over the bus.
  EXPECT_EQ(call("I2C0ReadEEPROM", {0x7651234, sim::Board::kScratch + 16, 1}), 1U);
  ASSERT_EQ(bus.size(), 1U);
  EXPECT_EQ(bus[0], "START A0(W) ACK 12 ACK 34 ACK RESTART A1(R) ACK read 5A NACK STOP")
      << "a single byte is answered with NACK";
  EXPECT_EQ(board->readBytes(sim::Board::kScratch + 16, 1)[0], 0x5A);
}

TEST_F(I2cPrimitives, EachReadByteIsClosedSoTheNextStartFindsAFreeBus) {
  board->writeBytes(sim::Board::kScratch, {'x', 'y'});
  ASSERT_EQ(call("I2C0WriteEEPROM", {0x40, sim::Board::kScratch, 2}), 1U);
  bus.clear();
  ASSERT_EQ(call("I2C0ReadEEPROM", {0x40, sim::Board::kScratch + 8, 2}), 1U);
  // Each transaction reads from its own address to the end of the request: two bytes from 0x40,
  // then one from 0x41. Only the final byte gets NACK, which makes the EEPROM release the data
  // line for the STOP.
  const std::vector<std::string> expected = {
      "START A0(W) ACK 00 ACK 40 ACK RESTART A1(R) ACK read 78 ACK read 79 NACK STOP",
      "START A0(W) ACK 00 ACK 41 ACK RESTART A1(R) ACK read 79 NACK STOP"};
  EXPECT_EQ(bus, expected);
  // Three bytes cross the bus, yet the console shows one entry per requested byte.
  EXPECT_EQ(board->console(), "Data='x' Data='y' ");
  EXPECT_EQ(board->diagnostics().count(), 0U);
}

}  // namespace
