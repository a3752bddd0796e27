// UART0: the character time, THRE, and what the 9600-baud terminal can read.
#include <gtest/gtest.h>

#include <ostream>

#include "model_fixture.h"
#include "models/uart0.h"

namespace {

// Offsets from the model's own register table.
const std::uint32_t kThr = *sim::Uart0::registers().offsetOf("U0THR");
const std::uint32_t kDlm = *sim::Uart0::registers().offsetOf("U0DLM");
const std::uint32_t kLcr = *sim::Uart0::registers().offsetOf("U0LCR");
const std::uint32_t kLsr = *sim::Uart0::registers().offsetOf("U0LSR");
const std::uint32_t kFdr = *sim::Uart0::registers().offsetOf("U0FDR");

struct UartTest : ::testing::Test {
  simtest::ModelFixture f;
  sim::Uart0 uart{f.timeline, f.clocks, f.pins, f.diagnostics, f.events};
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

TEST_F(UartTest, ThreComesBackExactlyOneCharacterTimeAfterAWrite) {
  configure(110, 1, 0xF1, 0x03);
  EXPECT_NEAR(uart.baudRate(), 9605.53, 0.01);
  // 10 bits x 16 x 366 x 16/15 PCLK periods at 60 MHz = 1.041066... ms.
  const sim::Picoseconds charTime = sim::cyclesToPs(10ULL * 16 * 366 * 16, 60000000ULL * 15);
  EXPECT_EQ(uart.characterTime(), charTime);
  EXPECT_NEAR(static_cast<double>(charTime), 1.0410667e9, 1e3);

  const sim::Picoseconds t0 = f.timeline.now();
  uart.write(kThr, 1, 'A');
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0U);
  f.timeline.advanceTo(t0 + charTime - 1);
  EXPECT_EQ(uart.read(kLsr, 1) & 0x20U, 0U);
  f.timeline.advanceTo(t0 + charTime);
  EXPECT_EQ(uart.read(kLsr, 1) & 0x60U, 0x60U);
  EXPECT_EQ(uart.received(), "A");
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
