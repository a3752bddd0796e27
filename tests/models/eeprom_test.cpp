// The 24xx family: the board's 24LC64 in detail (addressing, the page
// latch, the timed write cycle and what survives a reset or a power cut),
// then one suite run over every part of the family table.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <set>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/timeline.h"
#include "models/eeprom_24xx.h"

namespace {

using sim::Eeprom24xx;

// Looks the board's part up by its marking and checks that the table knows it. The result feeds
// the fixture's model and the checks on the part's own numbers.
const sim::EepromPart &part24lc64() {
  const sim::EepromPart *part = sim::findEepromPart("24LC64");
  EXPECT_NE(part, nullptr);
  return *part;
}

// Member order matters: diagnostics is built from timeline and events, and rom from timeline and
// diagnostics, and C++ initialises members in the order they are declared. Each test gets a fresh
// fixture, so it begins with a new device and its own clock.
struct EepromTest : ::testing::Test {
  sim::Timeline timeline;
  sim::EventStream events;
  sim::Diagnostics diagnostics{timeline, events};
  Eeprom24xx rom{part24lc64(), timeline, diagnostics};

  // Sends one write transaction: control byte 0xA0, address high byte, address low byte, data,
  // stop. False means the control byte was refused, as it is during a write cycle. The stop only
  // starts the cycle, so the array keeps its old bytes until simulated time moves on. With empty
  // data the transaction just sets the pointer.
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
  // A random read: a write transaction sets the pointer, then a second start with 0xA1, with no
  // stop between, turns the bus round to reading.
  std::vector<std::uint8_t> readBytes(std::uint16_t address, std::size_t n) {
    rom.start(0xA0);
    rom.write(static_cast<std::uint8_t>(address >> 8));
    rom.write(static_cast<std::uint8_t>(address));
    EXPECT_TRUE(rom.start(0xA1));
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) {
      // The argument is the master's acknowledge: true for each byte but the last, where false
      // ends the read. For n = 2 the calls are read(true), then read(false).
      out.push_back(rom.read(i + 1 < n));
    }
    rom.stop();
    return out;
  }
  // Counts from the present time, so it lands exactly on the end of a cycle only when called
  // straight after the stop. Bus calls here do not advance the clock themselves.
  void waitWriteCycle() { timeline.advanceTo(timeline.now() + rom.part().writeCycle); }
};

TEST_F(EepromTest, StartsErased) {
  EXPECT_EQ(readBytes(0x0000, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(EepromTest, NacksUntilTheWriteCycleEndsThenHoldsTheByte) {
  ASSERT_TRUE(writeBytes(0x0123, {0x5C}));
  // Taken right after the stop, so it is the moment the cycle began; both sides of its end are
  // measured from here.
  const sim::Picoseconds stopped = timeline.now();
  timeline.advanceTo(stopped + rom.part().writeCycle - 1);
  EXPECT_FALSE(rom.start(0xA0)) << "busy one step before the end of the cycle";
  EXPECT_EQ(rom.contents()[0x0123], 0xFF) << "the array changes only when the cycle ends";
  timeline.advanceTo(stopped + rom.part().writeCycle);
  EXPECT_TRUE(rom.start(0xA0));
  // Closes the accepted start without sending data, so no new write cycle begins and the read
  // below finds the device free.
  rom.stop();
  EXPECT_EQ(readBytes(0x0123, 1), std::vector<std::uint8_t>{0x5C});
}

TEST_F(EepromTest, APageWriteWrapsInsideItsPage) {
  // Pages are 32 bytes, so 0x3E is slot 30 of the page 0x20 to 0x3F. Bytes 1 and 2 fill slots 30
  // and 31; 3 and 4 wrap to slots 0 and 1.
  ASSERT_TRUE(writeBytes(0x003E, {1, 2, 3, 4}));
  waitWriteCycle();
  EXPECT_EQ(rom.contents()[0x3E], 1);
  EXPECT_EQ(rom.contents()[0x3F], 2);
  EXPECT_EQ(rom.contents()[0x20], 3) << "wraps to the start of the same page";
  EXPECT_EQ(rom.contents()[0x21], 4);
  EXPECT_EQ(rom.contents()[0x40], 0xFF) << "the next page is untouched";
}

TEST_F(EepromTest, OnlyThirteenAddressBitsCount) {
  // 8192 bytes need 13 address bits: 0xE005 & 0x1FFF is 0x0005, so the three high bits must drop
  // out.
  ASSERT_TRUE(writeBytes(0xE005, {0x77}));
  waitWriteCycle();
  EXPECT_EQ(rom.contents()[0x0005], 0x77);
}

TEST_F(EepromTest, SequentialReadRollsOverAtTheTop) {
  // The two bytes need separate writes: a single page write from 0x1FFF would wrap to 0x1FE0, the
  // start of the last page, and not to 0. Only reads cross from the top to the bottom of the
  // array.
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
  // The read delivered the byte at 0x0042 and left the pointer one further on.
  EXPECT_EQ(rom.pointer(), 0x0043);
}

TEST_F(EepromTest, ContentsSurviveAResetAndAPowerCutKeepsTheOldByte) {
  ASSERT_TRUE(writeBytes(0x0010, {0x11}));
  waitWriteCycle();
  rom.reset();
  EXPECT_EQ(rom.contents()[0x0010], 0x11);

  ASSERT_TRUE(writeBytes(0x0010, {0x22}));
  // One millisecond into a five-millisecond cycle, so 0x22 is still pending when the supply goes
  // and the cell must keep 0x11.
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
  // The same wait that changed nothing while polls kept coming now lets the cycle finish, because
  // no start falls inside it.
  timeline.advanceTo(timeline.now() + Eeprom24xx::kDefaultQuietTime);
  EXPECT_TRUE(rom.start(0xA0));
  rom.stop();
  EXPECT_EQ(rom.contents()[0], 0x42);
}

TEST_F(EepromTest, CountedNacks) {
  rom.options().nackByte = 2;  // the address low byte of the first write
  ASSERT_TRUE(rom.start(0xA0));
  // The count begins after the control byte: the address high byte is number 1 and is accepted,
  // the low byte is number 2 and is refused. With the address incomplete, the stop starts no write
  // cycle.
  EXPECT_TRUE(rom.write(0x00));
  EXPECT_FALSE(rom.write(0x00));
  rom.stop();
  EXPECT_FALSE(rom.busy());

  // Read control bytes have a count of their own. The first 0xA1 is accepted, the second refused
  // and the third accepted again, so the option refuses a single one and not all that follow.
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
  // The listener holds this counter by reference. It separates cycles that ran their course, which
  // notify, from the one completed by the reset, which shows only in completedWriteCycles().
  unsigned notified = 0;
  rom.setWriteCycleListener([&notified] { ++notified; });
  ASSERT_TRUE(writeBytes(0x0040, {0x11}));
  waitWriteCycle();
  ASSERT_EQ(notified, 1U);
  ASSERT_TRUE(writeBytes(0x0040, {0x5A, 0xA5}));
  timeline.advanceTo(timeline.now() + rom.part().writeCycle - 1);
  ASSERT_TRUE(rom.busy());
  rom.reset();
  EXPECT_FALSE(rom.busy());
  EXPECT_EQ(rom.contents()[0x0040], 0x5A);
  EXPECT_EQ(rom.contents()[0x0041], 0xA5);
  EXPECT_EQ(rom.completedWriteCycles(), 2U);
  EXPECT_EQ(notified, 1U) << "the reset's completion is not the program's";
  EXPECT_TRUE(rom.start(0xA0));
  rom.stop();
  // The interrupted cycle was due one step after the reset. Moving well past that moment shows
  // that its scheduled end no longer has an effect.
  timeline.advanceTo(timeline.now() + rom.part().writeCycle);
  EXPECT_EQ(rom.completedWriteCycles(), 2U) << "the cycle does not end a second time";

  // With no end to the cycle, the reset has nothing to complete: 0x00 is never stored and the cell
  // keeps 0x5A from the cycle before.
  rom.options().writeCycleNeverEnds = true;
  ASSERT_TRUE(writeBytes(0x0040, {0x00}));
  rom.reset();
  EXPECT_TRUE(rom.busy());
  EXPECT_FALSE(rom.start(0xA0));
  EXPECT_EQ(rom.contents()[0x0040], 0x5A);
}

// The tests above have these numbers built in: 13 address bits, 32-byte pages, two address bytes
// and an 11 ms poll that outlasts the cycle.
TEST(EepromPart, TheBoardsPartIsThe24xx64WithFiveMillisecondCycles) {
  const sim::EepromPart &part = part24lc64();
  EXPECT_EQ(part.size, 8192U);
  EXPECT_EQ(part.page, 32U);
  EXPECT_EQ(part.wordAddressBytes, 2U);
  EXPECT_EQ(part.writeCycle, 5 * sim::kPsPerMs);
}

// Package markings: the grade letters and a revision letter do not matter,
// anything else names no part.
TEST(EepromPart, MarkingsNameTheirRow) {
  // The near misses mark the limits of the match: a leading zero in the size, two revision
  // letters, a missing prefix or size, and the family's own name are refused, while lower case is
  // accepted.
  const struct {
    const char *marking;
    const char *family;  // null: no part
  } kCases[] = {
      {"24LC64", "24xx64"},   {"24AA02", "24xx02"},     {"24fc1025", "24xx1025"}, {"24LC16B", "24xx16"},
      {"24LC256", "24xx256"}, {"24AA01", "24xx01"},     {"24LC65", nullptr},      {"24XX64", nullptr},
      {"LC64", nullptr},      {"24LC", nullptr},        {"24LC064", nullptr},     {"", nullptr},
      {"24LC64BB", nullptr},  {"24LC1025", "24xx1025"},
  };
  for (const auto &c : kCases) {
    const sim::EepromPart *part = sim::findEepromPart(c.marking);
    if (c.family == nullptr) {
      EXPECT_EQ(part, nullptr) << c.marking;
    } else {
      // Stops before the pointer is used if nothing was found. The next check compares the text of
      // the names, not their addresses.
      ASSERT_NE(part, nullptr) << c.marking;
      EXPECT_STREQ(part->family, c.family) << c.marking;
    }
  }
}

}  // namespace

namespace sim {
// Test names and failure messages name the part.
void PrintTo(const EepromPart &part, std::ostream *os) {
  *os << part.family;
}
}  // namespace sim

namespace {

// One suite over every row of the family table.
class EepromFamily : public ::testing::TestWithParam<sim::EepromPart> {
 protected:
  // Declared before rom, which is built from it.
  const sim::EepromPart &part = GetParam();
  sim::Timeline timeline;
  sim::EventStream events;
  sim::Diagnostics diagnostics{timeline, events};
  Eeprom24xx rom{part, timeline, diagnostics};

  // The control byte and word-address bytes that reach `address`, worked
  // out from the data sheet's layout (block bits above the word address),
  // not from the model.
  std::uint8_t control(std::uint32_t address, bool read) const {
    // The word address takes the low 8 or 16 bits; what remains above them is the block number.
    const unsigned shift = 8 * part.wordAddressBytes;
    std::uint8_t bits = part.defaultPins();
    unsigned block = address >> shift;
    for (unsigned bit = 0; bit < 3; ++bit) {
      // Block bits go into the positions blockBits marks, lowest first, and the others keep the
      // pin wiring. With one address byte, blockBits 0b111 and address 0x500, the block is 5 and
      // the write control byte 0xAA. With two address bytes, blockBits 0b100 and address 0x10007,
      // block 1 lands in bit 2, since block shifts only when a bit is used.
      if ((part.blockBits & (1U << bit)) != 0) {
        bits = static_cast<std::uint8_t>((bits & ~(1U << bit)) | ((block & 1U) << bit));
        block >>= 1;
      }
    }
    return static_cast<std::uint8_t>(0xA0 | (bits << 1) | (read ? 1 : 0));
  }
  // Leaves the write transaction open: the caller goes on with data, or with a second start to
  // read. The function returns void because the ASSERT macros require it.
  void sendAddress(std::uint32_t address) {
    ASSERT_TRUE(rom.start(control(address, false)));
    if (part.wordAddressBytes == 2) {
      ASSERT_TRUE(rom.write(static_cast<std::uint8_t>(address >> 8)));
    }
    ASSERT_TRUE(rom.write(static_cast<std::uint8_t>(address)));
  }
  void writeBytes(std::uint32_t address, const std::vector<std::uint8_t> &data) {
    sendAddress(address);
    for (const std::uint8_t b : data) {
      EXPECT_TRUE(rom.write(b));
    }
    rom.stop();
    // Waits out the cycle, so callers can check the array or start the next transfer at once.
    timeline.advanceTo(timeline.now() + part.writeCycle);
  }
  std::vector<std::uint8_t> readBytes(std::uint32_t address, std::size_t n) {
    sendAddress(address);
    EXPECT_TRUE(rom.start(control(address, true)));
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(rom.read(i + 1 < n));
    }
    rom.stop();
    return out;
  }
};

TEST_P(EepromFamily, HoldsItsSizeAndEveryAddressIsItsOwn) {
  ASSERT_EQ(rom.contents().size(), part.size);
  EXPECT_TRUE(std::all_of(rom.contents().begin(), rom.contents().end(), [](std::uint8_t b) { return b == 0xFF; }));
  // A distinct byte at a spread of addresses, the top one included: none
  // lands on another's cell.
  std::vector<std::uint32_t> addresses;
  // Gives 1, 4, 13, 40, 121, 364 and so on, which sets varied bit patterns. For 8192 bytes that is
  // eight addresses up to 3280, then 8191 is added.
  for (std::uint32_t a = 1; a < part.size; a = a * 3 + 1) {
    addresses.push_back(a);
  }
  addresses.push_back(part.size - 1);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    writeBytes(addresses[i], {static_cast<std::uint8_t>(0x10 + i)});
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(rom.contents()[addresses[i]], 0x10 + i) << std::hex << addresses[i];
    EXPECT_EQ(readBytes(addresses[i], 1), std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x10 + i)});
  }
  // Catches stray copies: each write may change one cell only. This holds because the addresses
  // differ and none of the values written is 0xFF.
  EXPECT_EQ(static_cast<std::size_t>(std::count(rom.contents().begin(), rom.contents().end(), 0xFF)),
            part.size - addresses.size());
}

TEST_P(EepromFamily, APageWriteWrapsInsideItsPage) {
  const std::uint32_t page = part.size / 2;  // a page boundary in the middle of the array
  // Two bytes more than a page, started two slots before its end. With 32-byte pages, data[0] and
  // data[1] go to slots 30 and 31, data[2] to data[31] fill slots 0 to 29, and data[32] and
  // data[33] replace the first two.
  std::vector<std::uint8_t> data(part.page + 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  writeBytes(page + part.page - 2, data);
  // Bytes past the end come round to the page's start; the last two
  // overwrite the first two.
  EXPECT_EQ(rom.contents()[page + part.page - 2], data[part.page]);
  EXPECT_EQ(rom.contents()[page + part.page - 1], data[part.page + 1]);
  for (std::uint32_t i = 0; i + 2 < part.page; ++i) {
    EXPECT_EQ(rom.contents()[page + i], data[i + 2]) << "slot " << i;
  }
  EXPECT_EQ(rom.contents()[page + part.page], 0xFF) << "the next page is untouched";
  EXPECT_EQ(rom.contents()[page - 1], 0xFF) << "the page before is untouched";
}

TEST_P(EepromFamily, ASequentialReadRollsOverAtTheEndOfItsRange) {
  // Visits each read range of the part. Where readWrap is smaller than the size, a read at a
  // range's last byte must return to that range's own start and not run into the next.
  for (std::uint32_t end = part.readWrap; end <= part.size; end += part.readWrap) {
    const std::uint32_t first = end - part.readWrap;
    writeBytes(end - 1, {0xAB});
    writeBytes(first, {0xCD});
    EXPECT_EQ(readBytes(end - 1, 2), (std::vector<std::uint8_t>{0xAB, 0xCD})) << std::hex << end;
  }
}

TEST_P(EepromFamily, WordAddressBitsAboveTheSizeAreDontCare) {
  if (part.blockBits != 0) {
    GTEST_SKIP() << "the control byte carries the bits above the word address";
  }
  const std::uint32_t word = part.wordAddressBytes == 2 ? 0xFF85 : 0x85;  // every high bit set
  ASSERT_TRUE(rom.start(control(0, false)));
  if (part.wordAddressBytes == 2) {
    rom.write(static_cast<std::uint8_t>(word >> 8));
  }
  rom.write(static_cast<std::uint8_t>(word));
  rom.write(0x77);
  rom.stop();
  timeline.advanceTo(timeline.now() + part.writeCycle);
  // The mask works because sizes are powers of two. For 8192 bytes 0xFF85 becomes 0x1F85; for 128
  // bytes 0x85 becomes 0x05.
  EXPECT_EQ(rom.contents()[word & (part.size - 1)], 0x77);
}

TEST_P(EepromFamily, BlockSelectBitsAreAddressBits) {
  // Each block-select bit doubles the number of blocks: none gives one block, three give eight.
  const unsigned blocks = 1U << std::bitset<3>(part.blockBits).count();
  const std::uint32_t blockSize = part.size / blocks;
  for (unsigned b = 0; b < blocks; ++b) {
    writeBytes(b * blockSize + 7, {static_cast<std::uint8_t>(0x60 + b)});
  }
  for (unsigned b = 0; b < blocks; ++b) {
    EXPECT_EQ(rom.contents()[b * blockSize + 7], 0x60 + b) << "block " << b;
    // A current-address read takes its block from the control byte too.
    EXPECT_TRUE(rom.start(control(b * blockSize, true)));
    rom.read(false);
    rom.stop();
  }
  // The last pass read from the highest block, so the pointer must lie there, even though no word
  // address was sent for that read.
  EXPECT_EQ(rom.pointer() / blockSize, blocks - 1);
}

TEST_P(EepromFamily, TheWriteCycleIsThePartsMaximumAndBusyToItsLastStep) {
  EXPECT_EQ(part.writeCycle, 5 * sim::kPsPerMs);
  sendAddress(3);
  rom.write(0x5A);
  rom.stop();
  const sim::Picoseconds stopped = timeline.now();
  // One step short of the end the byte is still only latched, so the device refuses its address
  // and the cell reads erased.
  timeline.advanceTo(stopped + part.writeCycle - 1);
  EXPECT_FALSE(rom.start(control(3, false))) << "busy one step before the end";
  EXPECT_EQ(rom.contents()[3], 0xFF);
  timeline.advanceTo(stopped + part.writeCycle);
  EXPECT_TRUE(rom.start(control(3, false)));
  rom.stop();
  EXPECT_EQ(rom.contents()[3], 0x5A);
}

// Which address bytes a part answers, worked out from the control byte's
// layout: only the pin bits must match the wiring.
TEST_P(EepromFamily, AnswersTheAddressesItsPinsSelect) {
  // Gathers the addresses of all accepted wirings, to show that they neither overlap nor leave a
  // gap.
  std::set<std::uint8_t> seen;
  for (std::uint8_t pins = 0; pins < 8; ++pins) {
    if (!part.acceptsPins(pins)) {
      continue;
    }
    const std::vector<std::uint8_t> got = part.addressBytes(pins);
    std::vector<std::uint8_t> expected;
    for (unsigned bits = 0; bits < 8; ++bits) {
      // Bits outside pinBits are ignored. With pinBits 0b111 only one value of bits matches; with
      // 0 all eight do, so the part answers every address. Each pin bit halves the count, which is
      // the 8 >> count below.
      const bool pinsMatch = std::bitset<3>(bits & part.pinBits) == std::bitset<3>(pins & part.pinBits);
      if (pinsMatch) {
        expected.push_back(static_cast<std::uint8_t>(0xA0 | (bits << 1)));
      }
    }
    EXPECT_EQ(got, expected) << "pins " << std::bitset<3>(pins);
    EXPECT_EQ(got.size(), 8U >> std::bitset<3>(part.pinBits).count());
    for (const std::uint8_t a : got) {
      EXPECT_TRUE(seen.insert(a).second) << "two wirings answer 0x" << std::hex << int{a};
    }
  }
  EXPECT_EQ(seen.size(), 8U) << "the wirings together cover every address";
  EXPECT_TRUE(part.acceptsPins(part.defaultPins()));
  EXPECT_EQ(part.hasAddressPins(), part.pinBits != 0);
}

INSTANTIATE_TEST_SUITE_P(EveryPart, EepromFamily, ::testing::ValuesIn(sim::eepromParts()),
                         [](const ::testing::TestParamInfo<sim::EepromPart> &info) {
                           // Turns family 24xx64 into the test name suffix part24xx64. GoogleTest
                           // needs these suffixes to be unique and made of letters, digits or
                           // underscores, so a family name with other characters would have to be
                           // converted here.
                           return "part" + std::string(info.param.family);
                         });

}  // namespace
