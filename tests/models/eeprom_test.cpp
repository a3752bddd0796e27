// The 24LC64: addressing, the page latch, the timed write cycle and what
// survives a reset or a power cut.
#include <gtest/gtest.h>

#include <vector>

#include "core/diagnostics.h"
#include "core/timeline.h"
#include "models/eeprom_24lc64.h"

namespace {

using sim::Eeprom24lc64;

struct EepromTest : ::testing::Test {
  sim::Timeline timeline;
  sim::EventStream events;
  sim::Diagnostics diagnostics{timeline, events};
  Eeprom24lc64 rom{timeline, diagnostics};

  bool writeBytes(std::uint16_t address, const std::vector<std::uint8_t> &data) {
    if (!rom.start(0xA0)) {
      return false;
    }
    rom.write(static_cast<std::uint8_t>(address >> 8));
    rom.write(static_cast<std::uint8_t>(address));
    for (const std::uint8_t b : data) {
      rom.write(b);
    }
    rom.stop();
    return true;
  }
  std::vector<std::uint8_t> readBytes(std::uint16_t address, std::size_t n) {
    rom.start(0xA0);
    rom.write(static_cast<std::uint8_t>(address >> 8));
    rom.write(static_cast<std::uint8_t>(address));
    EXPECT_TRUE(rom.start(0xA1));
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(rom.read(i + 1 < n));
    }
    rom.stop();
    return out;
  }
  void waitWriteCycle() { timeline.advanceTo(timeline.now() + Eeprom24lc64::kDefaultWriteCycle); }
};

TEST_F(EepromTest, StartsErased) {
  EXPECT_EQ(readBytes(0x0000, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(EepromTest, NacksUntilTheWriteCycleEndsThenHoldsTheByte) {
  ASSERT_TRUE(writeBytes(0x0123, {0x5C}));
  const sim::Picoseconds stopped = timeline.now();
  timeline.advanceTo(stopped + Eeprom24lc64::kDefaultWriteCycle - 1);
  EXPECT_FALSE(rom.start(0xA0)) << "busy one step before the end of the cycle";
  EXPECT_EQ(rom.contents()[0x0123], 0xFF) << "the array changes only when the cycle ends";
  timeline.advanceTo(stopped + Eeprom24lc64::kDefaultWriteCycle);
  EXPECT_TRUE(rom.start(0xA0));
  rom.stop();
  EXPECT_EQ(readBytes(0x0123, 1), std::vector<std::uint8_t>{0x5C});
}

TEST_F(EepromTest, APageWriteWrapsInsideItsPage) {
  ASSERT_TRUE(writeBytes(0x003E, {1, 2, 3, 4}));
  waitWriteCycle();
  EXPECT_EQ(rom.contents()[0x3E], 1);
  EXPECT_EQ(rom.contents()[0x3F], 2);
  EXPECT_EQ(rom.contents()[0x20], 3) << "wraps to the start of the same page";
  EXPECT_EQ(rom.contents()[0x21], 4);
  EXPECT_EQ(rom.contents()[0x40], 0xFF) << "the next page is untouched";
}

TEST_F(EepromTest, OnlyThirteenAddressBitsCount) {
  ASSERT_TRUE(writeBytes(0xE005, {0x77}));
  waitWriteCycle();
  EXPECT_EQ(rom.contents()[0x0005], 0x77);
}

TEST_F(EepromTest, SequentialReadRollsOverAtTheTop) {
  ASSERT_TRUE(writeBytes(0x1FFF, {0xAB}));
  waitWriteCycle();
  ASSERT_TRUE(writeBytes(0x0000, {0xCD}));
  waitWriteCycle();
  EXPECT_EQ(readBytes(0x1FFF, 2), (std::vector<std::uint8_t>{0xAB, 0xCD}));
}

TEST_F(EepromTest, AStopRightAfterTheAddressWritesNothingButSetsThePointer) {
  ASSERT_TRUE(writeBytes(0x0042, {}));
  EXPECT_FALSE(rom.busy());
  EXPECT_EQ(rom.pointer(), 0x0042);
  EXPECT_TRUE(rom.start(0xA1)) << "acknowledges at once: no write cycle";
  rom.read(false);
  rom.stop();
  EXPECT_EQ(rom.pointer(), 0x0043);
}

TEST_F(EepromTest, ContentsSurviveAResetAndAPowerCutKeepsTheOldByte) {
  ASSERT_TRUE(writeBytes(0x0010, {0x11}));
  waitWriteCycle();
  rom.reset();
  EXPECT_EQ(rom.contents()[0x0010], 0x11);

  ASSERT_TRUE(writeBytes(0x0010, {0x22}));
  timeline.advanceTo(timeline.now() + sim::kPsPerMs);
  EXPECT_EQ(rom.powerCut(), 1U);
  EXPECT_EQ(rom.contents()[0x0010], 0x11);
  EXPECT_EQ(diagnostics.count(sim::DiagKind::power), 1U);
}

TEST_F(EepromTest, PollNeverAcksStaysBusyWhilePolledAndFinishesOnAQuietBus) {
  rom.options().pollNeverAcks = true;
  ASSERT_TRUE(writeBytes(0x0000, {0x42}));
  for (int round = 0; round < 100; ++round) {  // 100 rounds 110 us apart: 11 ms, beyond the 5 ms cycle
    timeline.advanceTo(timeline.now() + 110 * sim::kPsPerUs);
    ASSERT_FALSE(rom.start(0xA0)) << "round " << round;
    rom.stop();
  }
  timeline.advanceTo(timeline.now() + Eeprom24lc64::kDefaultQuietTime);
  EXPECT_TRUE(rom.start(0xA0));
  rom.stop();
  EXPECT_EQ(rom.contents()[0], 0x42);
}

TEST_F(EepromTest, CountedNacks) {
  rom.options().nackByte = 2;  // the address low byte of the first write
  ASSERT_TRUE(rom.start(0xA0));
  EXPECT_TRUE(rom.write(0x00));
  EXPECT_FALSE(rom.write(0x00));
  rom.stop();
  EXPECT_FALSE(rom.busy());

  rom.options().nackReadControl = 2;
  EXPECT_TRUE(rom.start(0xA1));
  rom.stop();
  EXPECT_FALSE(rom.start(0xA1));
  EXPECT_TRUE(rom.start(0xA1));
}

// The board's reset does not reach the EEPROM's supply: a write cycle in
// progress finishes (its bytes stored, the device free at once, as the
// board's clock starts again at zero) without being counted as the
// program's; a cycle that never ends stays busy through the reset.
TEST_F(EepromTest, AResetInsideTheWriteCycle) {
  unsigned notified = 0;
  rom.setWriteCycleListener([&notified] { ++notified; });
  ASSERT_TRUE(writeBytes(0x0040, {0x11}));
  waitWriteCycle();
  ASSERT_EQ(notified, 1U);
  ASSERT_TRUE(writeBytes(0x0040, {0x5A, 0xA5}));
  timeline.advanceTo(timeline.now() + Eeprom24lc64::kDefaultWriteCycle - 1);
  ASSERT_TRUE(rom.busy());
  rom.reset();
  EXPECT_FALSE(rom.busy());
  EXPECT_EQ(rom.contents()[0x0040], 0x5A);
  EXPECT_EQ(rom.contents()[0x0041], 0xA5);
  EXPECT_EQ(rom.completedWriteCycles(), 2U);
  EXPECT_EQ(notified, 1U) << "the reset's completion is not the program's";
  EXPECT_TRUE(rom.start(0xA0));
  rom.stop();
  timeline.advanceTo(timeline.now() + Eeprom24lc64::kDefaultWriteCycle);
  EXPECT_EQ(rom.completedWriteCycles(), 2U) << "the cycle does not end a second time";

  rom.options().writeCycleNeverEnds = true;
  ASSERT_TRUE(writeBytes(0x0040, {0x00}));
  rom.reset();
  EXPECT_TRUE(rom.busy());
  EXPECT_FALSE(rom.start(0xA0));
  EXPECT_EQ(rom.contents()[0x0040], 0x5A);
}

}  // namespace
