// UART0: the character time, THRE, and what the 9600-baud terminal can read.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model_fixture.h"
#include "models/uart0.h"

namespace {

// Offsets from the model's own register table.
const std::uint32_t kThr = *sim::Uart0::registers().offsetOf("U0THR");
const std::uint32_t kDlm = *sim::Uart0::registers().offsetOf("U0DLM");
const std::uint32_t kLcr = *sim::Uart0::registers().offsetOf("U0LCR");
const std::uint32_t kLsr = *sim::Uart0::registers().offsetOf("U0LSR");
const std::uint32_t kFdr = *sim::Uart0::registers().offsetOf("U0FDR");
const std::uint32_t kFcr = *sim::Uart0::registers().offsetOf("U0FCR");

struct UartTest : ::testing::Test {
  simtest::ModelFixture f;
  sim::Uart0 uart{f.timeline, f.clocks, f.pins, f.diagnostics, f.events, {0, 1, 9600.0}};
  void configure(std::uint8_t dll, std::uint8_t dlm, std::uint32_t fdr, std::uint8_t lcr) {
    f.pins.write(0, 4, 0x5);
    uart.write(kLcr, 1, 0x80 | lcr);
    uart.write(kThr, 1, dll);
    uart.write(kDlm, 1, dlm);
    uart.write(kFdr, 4, fdr);
    uart.write(kLcr, 1, lcr);
  }
};

TEST_F(UartTest, ResetValues) {
  EXPECT_EQ(uart.read(kLcr, 1), 0x00U);
  EXPECT_EQ(uart.read(kLsr, 1), 0x60U);
}

// THRE is the holding register, TEMT the shift register too: a write to an
// idle transmitter moves on at once, a second one waits out the frame.
TEST_F(UartTest, ThreComesBackAtOnceAndTemtOneCharacterTimeAfterAWrite) {
  configure(110, 1, 0xF1, 0x03);
  EXPECT_NEAR(uart.baudRate(), 9605.53, 0.01);
  // 10 bits x 16 x 366 x 16/15 PCLK periods at 60 MHz = 1.041066... ms.
  const sim::Picoseconds charTime = sim::cyclesToPs(10ULL * 16 * 366 * 16, 60000000ULL * 15);
  EXPECT_EQ(uart.characterTime(), charTime);
  EXPECT_NEAR(static_cast<double>(charTime), 1.0410667e9, 1e3);

  const sim::Picoseconds t0 = f.timeline.now();
  uart.write(kThr, 1, 'A');
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0x20U) << "'A' is in the shift register";
  f.timeline.advanceTo(t0 + charTime - 1);
  EXPECT_EQ(uart.read(kLsr, 1) & 0x40U, 0U);
  f.timeline.advanceTo(t0 + charTime);
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0x60U);
  EXPECT_EQ(uart.received(), "A");

  const sim::Picoseconds t1 = f.timeline.now();
  uart.write(kThr, 1, 'B');
  uart.write(kThr, 1, 'C');
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0U) << "'C' waits in the holding register";
  f.timeline.advanceTo(t1 + charTime - 1);
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0U);
  EXPECT_EQ(uart.received(), "AB");
  f.timeline.advanceTo(t1 + charTime);
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0x20U) << "'C' moved on as 'B' ended";
  EXPECT_EQ(uart.received(), "ABC");
  f.timeline.advanceTo(t1 + 2 * charTime - 1);
  EXPECT_FALSE(uart.transmitterEmpty());
  f.timeline.advanceTo(t1 + 2 * charTime);
  EXPECT_TRUE(uart.transmitterEmpty());
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0x60U);
  EXPECT_EQ(f.diagnostics.count(), 0U);
}

TEST_F(UartTest, DlabSelectsTheDivisorLatches) {
  uart.write(kLcr, 1, 0x83);
  EXPECT_STREQ(uart.describe(kThr, true).name, "U0DLL");
  EXPECT_STREQ(uart.describe(kDlm, true).name, "U0DLM");
  uart.write(kLcr, 1, 0x03);
  EXPECT_STREQ(uart.describe(kThr, true).name, "U0THR");
  const sim::RegisterLookup ier = uart.describe(kDlm, true);
  EXPECT_STREQ(ier.name, "U0IER");
  EXPECT_EQ(ier.widths, 0) << "the part has U0IER; the model does not serve it";
}

struct TerminalCase {
  const char *what;
  std::uint32_t pinsel;
  std::uint8_t lcr;
  std::uint64_t pclk;
  std::uint8_t dll;
  bool readable;
};

// Test names say what the case is; gtest need not dump its bytes.
void PrintTo(const TerminalCase &c, std::ostream *os) {
  *os << c.what;
}

class TerminalTest : public UartTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalTest, ReadsOnlyRouted8N1NearNinetySixHundred) {
  const TerminalCase &c = GetParam();
  f.clocks.pclk = c.pclk;
  configure(c.dll, 1, 0xF1, c.lcr);
  f.pins.write(0, 4, c.pinsel);
  uart.write(kThr, 1, 'x');
  EXPECT_EQ(uart.received().size(), c.readable ? 1U : 0U) << c.what;
  EXPECT_EQ(uart.garbled(), c.readable ? 0U : 1U) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalTest,
                         ::testing::Values(TerminalCase{"as configured", 0x55, 0x03, 60000000, 110, true},
                                           TerminalCase{"TXD0 not routed", 0x50, 0x03, 60000000, 110, false},
                                           TerminalCase{"7 data bits", 0x05, 0x02, 60000000, 110, false},
                                           TerminalCase{"parity on", 0x05, 0x0B, 60000000, 110, false},
                                           TerminalCase{"PCLK left at CCLK/4", 0x05, 0x03, 15000000, 110, false},
                                           TerminalCase{"divisor 2.5 % off", 0x05, 0x03, 60000000, 119, false},
                                           TerminalCase{"divisor 1.6 % off", 0x05, 0x03, 60000000, 116, true}));

}  // namespace

namespace {

// One frame on TXD0: the start bit, eight data bits LSB first and the stop
// bit, each a tenth of the character time.
TEST_F(UartTest, AFrameOnTheLineHasTheProgrammedBitWidth) {
  configure(110, 1, 0xF1, 0x03);
  std::vector<std::pair<sim::Picoseconds, std::uint32_t>> edges;
  f.events.subscribe(sim::signalBit(sim::Signal::pin), [&edges](const sim::BoardEvent &e) {
    EXPECT_STREQ(e.name, "TXD0");
    edges.emplace_back(e.time, e.value);
  });
  const sim::Picoseconds t0 = f.timeline.now();
  uart.write(kThr, 1, 'A');  // 0x41: bits 1 0 0 0 0 0 1 0, LSB first
  f.timeline.advanceTo(t0 + uart.characterTime());
  const sim::Picoseconds frame = uart.characterTime();
  const std::vector<std::pair<sim::Picoseconds, std::uint32_t>> expected = {{t0, 0},
                                                                            {t0 + frame / 10, 1},
                                                                            {t0 + frame * 2 / 10, 0},
                                                                            {t0 + frame * 7 / 10, 1},
                                                                            {t0 + frame * 8 / 10, 0},
                                                                            {t0 + frame * 9 / 10, 1}};
  EXPECT_EQ(edges, expected);

  edges.clear();
  f.pins.write(0, 4, 0);  // TXD0 not routed to the pin: the line stays idle
  uart.write(kThr, 1, 'B');
  f.timeline.advanceTo(f.timeline.now() + frame);
  EXPECT_TRUE(edges.empty());
}

}  // namespace

namespace {

// What a line analyser reads off TXD0 for each frame format: the level at
// the middle of every bit from the start bit on, and where the next frame
// can begin (one and a half stop bits for 5-bit words).
struct FrameCase {
  const char *what;
  std::uint8_t lcr;
  std::uint8_t byte;
  const char *bits;  // start, data LSB first, parity, stop bits
  double frameBits;
};

void PrintTo(const FrameCase &c, std::ostream *os) {
  *os << c.what;
}

class FrameFormatTest : public UartTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameFormatTest, TheLineCarriesTheProgrammedFormat) {
  const FrameCase &c = GetParam();
  configure(110, 1, 0xF1, c.lcr);
  std::vector<std::pair<sim::Picoseconds, std::uint32_t>> edges;
  f.events.subscribe(sim::signalBit(sim::Signal::pin),
                     [&edges](const sim::BoardEvent &e) { edges.emplace_back(e.time, e.value); });
  // 16 x 366 x 16/15 periods of a 60 MHz PCLK.
  const double bitPs = 16.0 * 366.0 * 16.0 / 15.0 / 60e6 * 1e12;
  const auto levelAt = [&edges](double t) {
    std::uint32_t level = 1;
    for (const auto &[at, value] : edges) {
      if (static_cast<double>(at) <= t) {
        level = value;
      }
    }
    return level;
  };

  uart.write(kThr, 1, c.byte);
  for (int guard = 0; (uart.read(kLsr, 1) & 0x40U) == 0 && guard < 100; ++guard) {
    f.timeline.advanceTo(f.timeline.nextEventTime());
  }
  ASSERT_FALSE(edges.empty());
  const auto start = static_cast<double>(edges.front().first);
  std::string seen;
  for (std::size_t i = 0; c.bits[i] != '\0'; ++i) {
    seen += levelAt(start + (static_cast<double>(i) + 0.5) * bitPs) != 0 ? '1' : '0';
  }
  EXPECT_EQ(seen, c.bits);

  // The next frame's start bit comes right after the last stop bit.
  edges.clear();
  uart.write(kThr, 1, c.byte);
  f.timeline.advanceTo(f.timeline.now() + uart.characterTime());
  ASSERT_FALSE(edges.empty());
  EXPECT_EQ(edges.front().second, 0U);
  EXPECT_NEAR(static_cast<double>(edges.front().first) - start, c.frameBits * bitPs, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameFormatTest,
                         ::testing::Values(FrameCase{"8O1, even count of ones", 0x0B, 0x41, "01000001011", 11},
                                           FrameCase{"8O1, odd count of ones", 0x0B, 0x43, "01100001001", 11},
                                           FrameCase{"8E1, even count of ones", 0x1B, 0x41, "01000001001", 11},
                                           FrameCase{"8E1, odd count of ones", 0x1B, 0x43, "01100001011", 11},
                                           FrameCase{"8, parity forced to 1", 0x2B, 0x00, "00000000011", 11},
                                           FrameCase{"8, parity forced to 0", 0x3B, 0xFF, "01111111101", 11},
                                           FrameCase{"7N2, the top bit not sent", 0x06, 0x81, "0100000011", 10},
                                           FrameCase{"6E2", 0x1D, 0x2A, "0010101111", 10},
                                           FrameCase{"5O1", 0x08, 0x1F, "01111101", 8},
                                           FrameCase{"5N with one and a half stop bits", 0x04, 0x15, "0101011", 7.5}));

}  // namespace

namespace {

// What a logic analyser's UART decoder does with TXD0: wait for a falling
// edge, sample each bit in its middle, check the stop bit. Knows nothing of
// the model but the line format (8N1) and the bit time.
struct DecodedFrame {
  sim::Picoseconds start;
  int byte;  // -1: no stop bit
};

std::vector<DecodedFrame> decode8N1(const std::vector<std::pair<sim::Picoseconds, bool>> &edges,
                                    sim::Picoseconds bitTime) {
  auto levelAt = [&edges](sim::Picoseconds t) {
    bool level = true;
    for (const auto &e : edges) {
      if (e.first > t) {
        break;
      }
      level = e.second;
    }
    return level;
  };
  std::vector<DecodedFrame> frames;
  sim::Picoseconds busyUntil = 0;
  for (const auto &e : edges) {
    if (e.second || e.first < busyUntil) {
      continue;
    }
    int byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
      byte |= levelAt(e.first + bitTime * (bit + 1) + bitTime / 2) ? 1 << bit : 0;
    }
    const bool stop = levelAt(e.first + bitTime * 9 + bitTime / 2);
    frames.push_back({e.first, stop ? byte : -1});
    busyUntil = e.first + bitTime * 9 + bitTime / 2;
  }
  return frames;
}

// The wire, the terminal and THRE tell the same story whatever the program
// does: bursts of writes at random moments, with the FIFO off or on, more
// than fit. Against a plain account of a queue in front of one shifter.
TEST_F(UartTest, WireTerminalAndStatusAgreeWithAQueueInFrontOfOneShifter) {
  std::mt19937 random(18);
  for (int round = 0; round < 40; ++round) {
    simtest::ModelFixture g;
    sim::Uart0 u{g.timeline, g.clocks, g.pins, g.diagnostics, g.events, {0, 1, 9600.0}};
    g.pins.write(0, 4, 0x5);
    u.write(kLcr, 1, 0x83);
    u.write(kThr, 1, 110);
    u.write(kDlm, 1, 1);
    u.write(kFdr, 4, 0xF1);
    u.write(kLcr, 1, 0x03);
    const bool fifo = round % 2 == 1;
    u.write(kFcr, 1, fifo ? 0x01 : 0x00);
    const std::size_t capacity = fifo ? 16 : 1;
    const sim::Picoseconds frame = u.characterTime();
    std::vector<std::pair<sim::Picoseconds, bool>> edges;
    g.events.subscribe(sim::signalBit(sim::Signal::pin),
                       [&edges](const sim::BoardEvent &e) { edges.emplace_back(e.time, e.value != 0); });

    // The account: frame starts, and how many are waiting at a time.
    std::vector<std::pair<sim::Picoseconds, int>> expected;
    std::vector<sim::Picoseconds> waiting;  // when each waiting byte will start
    sim::Picoseconds lineFree = 0;
    std::size_t lost = 0;
    for (int write = 0; write < 30; ++write) {
      const sim::Picoseconds at =
          g.timeline.now() + (random() % 3 == 0 ? 0 : frame * (random() % 2000) / 1000);  // bursts and gaps
      g.timeline.advanceTo(at);
      while (!waiting.empty() && waiting.front() <= at) {
        waiting.erase(waiting.begin());
      }
      const bool thre = (u.read(kLsr, 1) & 0x20U) != 0;
      ASSERT_EQ(thre, waiting.empty()) << "round " << round << " write " << write;
      const int byte = static_cast<int>(random() % 256);
      u.write(kThr, 1, static_cast<std::uint32_t>(byte));
      const bool shifterIdle = lineFree <= at;
      if (shifterIdle) {
        expected.emplace_back(at, byte);
        lineFree = at + frame;
      } else if (waiting.size() < capacity) {
        expected.emplace_back(lineFree, byte);
        waiting.push_back(lineFree);
        lineFree += frame;
      } else {
        ++lost;
      }
    }
    g.timeline.advanceTo(lineFree);
    EXPECT_TRUE(u.transmitterEmpty());
    const std::vector<DecodedFrame> decoded = decode8N1(edges, frame / 10);
    ASSERT_EQ(decoded.size(), expected.size()) << "round " << round;
    std::string bytes;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(decoded[i].byte, expected[i].second) << "round " << round << " frame " << i;
      EXPECT_EQ(decoded[i].start, expected[i].first) << "round " << round << " frame " << i;
      bytes.push_back(static_cast<char>(expected[i].second));
    }
    EXPECT_EQ(u.received(), bytes) << "the terminal reads what the wire carries";
    EXPECT_EQ(g.diagnostics.count(), lost) << "one diagnostic a lost byte";
  }
}

// U0FCR: turning the FIFO on, off, or resetting it drops what waits, never
// the frame already on the line; a write to a full holding register is lost
// and said so.
struct FcrCase {
  const char *name;
  std::uint8_t fcrBefore;
  std::size_t writes;
  std::uint8_t fcrAfter;  // written after the bytes; 0xFF: none
  std::string sent;
  std::size_t lost;
};

void PrintTo(const FcrCase &c, std::ostream *os) {
  *os << c.name;
}

class Fcr : public UartTest, public ::testing::WithParamInterface<FcrCase> {};

TEST_P(Fcr, DecidesWhatWaitsAndWhatIsLost) {
  const FcrCase &c = GetParam();
  configure(110, 1, 0xF1, 0x03);
  uart.write(kFcr, 1, c.fcrBefore);
  for (std::size_t i = 0; i < c.writes; ++i) {
    uart.write(kThr, 1, 'a' + static_cast<std::uint32_t>(i));
  }
  if (c.fcrAfter != 0xFF) {
    uart.write(kFcr, 1, c.fcrAfter);
  }
  f.timeline.advanceTo(f.timeline.now() + 20 * uart.characterTime());
  EXPECT_EQ(uart.received(), c.sent);
  EXPECT_EQ(f.diagnostics.count(), c.lost);
  if (c.lost > 0) {
    EXPECT_NE(f.diagnostics.all().front().text.find("is lost"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Fcr,
                         ::testing::Values(FcrCase{"fifo_off_holds_one", 0x00, 3, 0xFF, "ab", 1},
                                           FcrCase{"fifo_on_holds_sixteen", 0x01, 18, 0xFF, "abcdefghijklmnopq", 1},
                                           FcrCase{"tx_reset_drops_what_waits", 0x01, 5, 0x05, "a", 0},
                                           FcrCase{"turning_the_fifo_off_drops_it", 0x01, 5, 0x00, "a", 0},
                                           FcrCase{"rx_reset_keeps_it", 0x01, 5, 0x03, "abcde", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
