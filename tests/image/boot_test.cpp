// Start-up, clocks and UART on the real image: the state main() begins in,
// the exact register traffic of Reset_Handler, initClocks and initUART0,
// exceptions ending in their handlers, and a mis-divided PCLK garbling the
// console.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <tuple>
#include <vector>

#include "support/firmware.h"

namespace {

using simtest::loadedBoard;

// (R/W, register, width in bits, value) with runs of identical reads folded
// into one: the order and shape of an access sequence without its polling.
using Access = std::tuple<char, std::string, int, std::uint32_t>;

std::vector<Access> folded(const std::vector<sim::MmioAccess> &trace) {
  std::vector<Access> out;
  for (const sim::MmioAccess &a : trace) {
    Access next{a.isWrite ? 'W' : 'R', a.name != nullptr ? a.name : "?", a.width * 8, a.value};
    if (!a.isWrite && !out.empty() && out.back() == next) {
      continue;
    }
    out.push_back(next);
  }
  return out;
}

TEST(Boot, StateWhenMainBegins) {
  auto board = loadedBoard();
  ASSERT_EQ(board->runTo("main").reason, sim::StopReason::reachedSymbol);
  auto &cpu = board->cpu();
  EXPECT_EQ(cpu.cpsr() & 0xFFU, 0x10U) << "User mode with IRQ and FIQ unmasked";
  const std::uint32_t stackTop = board->symbol("Stack_Top");
  EXPECT_EQ(cpu.reg(13), board->symbol("Stack_Mem") + 1024);
  EXPECT_EQ(cpu.reg(13), stackTop - 136);
  EXPECT_EQ(board->readBytes(board->symbol("I2CSlaveAddr"), 1)[0], 0xA0);

  // RAM came up filled with a pattern: everything after the initialised
  // data, up to Stack_Top, must have been zeroed.
  const std::uint32_t from = board->symbol("__data_end");
  for (const std::uint8_t b : board->readBytes(from, stackTop - from)) {
    ASSERT_EQ(b, 0);
  }

  const std::pair<sim::Mode, std::uint32_t> stacks[] = {{sim::Mode::undefined, stackTop},
                                                        {sim::Mode::abort, stackTop},
                                                        {sim::Mode::fiq, stackTop},
                                                        {sim::Mode::irq, stackTop},
                                                        {sim::Mode::supervisor, stackTop - 128}};
  for (const auto &[mode, sp] : stacks) {
    EXPECT_EQ(cpu.bankedSp(mode), sp) << "mode 0x" << std::hex << static_cast<unsigned>(mode);
  }
  EXPECT_EQ(board->diagnostics().count(), 0U);
}

TEST(Boot, ResetHandlerRegisterTraffic) {
  auto board = loadedBoard();
  board->mmio().setRecording(true);
  ASSERT_EQ(board->runTo("main").reason, sim::StopReason::reachedSymbol);
  const std::vector<Access> expected = {
      {'W', "PLL0CFG", 32, 0x24},  {'W', "PLL0CON", 32, 0x01},   {'W', "PLL0FEED", 32, 0xAA},
      {'W', "PLL0FEED", 32, 0x55}, {'R', "PLL0STAT", 32, 0x124}, {'R', "PLL0STAT", 32, 0x524},
      {'W', "PLL0CON", 32, 0x03},  {'W', "PLL0FEED", 32, 0xAA},  {'W', "PLL0FEED", 32, 0x55},
      {'W', "MAMTIM", 32, 0x04},   {'W', "MAMCR", 32, 0x02}};
  EXPECT_EQ(folded(board->mmio().trace()), expected);
  EXPECT_EQ(board->systemControl().cclkHz(), 60000000U);
  EXPECT_EQ(board->systemControl().pclkHz(), 15000000U) << "start-up leaves VPBDIV at reset";
}

TEST(Boot, InitClocksWaitsForLockBeforeConnecting) {
  // From reset, with the PLL off, so that the lock wait is really exercised.
  auto board = loadedBoard();
  board->cpu().setReg(13, sim::Board::kScratch);
  board->mmio().setRecording(true);
  ASSERT_TRUE(board->call("initClocks").returned());
  const std::vector<Access> expected = {{'W', "PLL0CON", 8, 0x01},    {'W', "PLL0CFG", 8, 0x24},
                                        {'W', "PLL0FEED", 8, 0xAA},   {'W', "PLL0FEED", 8, 0x55},
                                        {'R', "PLL0STAT", 16, 0x124}, {'R', "PLL0STAT", 16, 0x524},
                                        {'W', "PLL0CON", 8, 0x03},    {'W', "PLL0FEED", 8, 0xAA},
                                        {'W', "PLL0FEED", 8, 0x55},   {'W', "VPBDIV", 8, 0x01}};
  EXPECT_EQ(folded(board->mmio().trace()), expected);
  EXPECT_EQ(board->systemControl().cclkHz(), 60000000U);
  EXPECT_EQ(board->systemControl().pclkHz(), 60000000U);
}

TEST(Boot, InitClocksAfterStartUpRepeatsTheWholeSequence) {
  auto board = loadedBoard();
  board->runTo("main");
  board->mmio().setRecording(true);
  ASSERT_TRUE(board->call("initClocks").returned());
  const std::vector<Access> expected = {
      {'W', "PLL0CON", 8, 0x01},  {'W', "PLL0CFG", 8, 0x24},    {'W', "PLL0FEED", 8, 0xAA},
      {'W', "PLL0FEED", 8, 0x55}, {'R', "PLL0STAT", 16, 0x524}, {'W', "PLL0CON", 8, 0x03},
      {'W', "PLL0FEED", 8, 0xAA}, {'W', "PLL0FEED", 8, 0x55},   {'W', "VPBDIV", 8, 0x01}};
  EXPECT_EQ(folded(board->mmio().trace()), expected);
}

TEST(Boot, InitUart0RegisterTrafficAndResult) {
  auto board = loadedBoard();
  board->runTo("main");
  board->call("initClocks");
  board->writeRegister(0xE002C000, 4, 0xFFFFFFFF);  // routing the call must overwrite
  board->mmio().clearTrace();
  board->mmio().setRecording(true);
  ASSERT_TRUE(board->call("initUART0").returned());
  const std::vector<Access> expected = {{'W', "PINSEL0", 32, 0x05}, {'W', "U0LCR", 8, 0x83},  {'W', "U0DLL", 8, 0x6E},
                                        {'W', "U0DLM", 8, 0x01},    {'W', "U0FDR", 32, 0xF1}, {'R', "U0LCR", 8, 0x83},
                                        {'W', "U0LCR", 8, 0x03}};
  EXPECT_EQ(folded(board->mmio().trace()), expected);
  EXPECT_EQ(board->pins().pinsel0(), 0x05U);
  EXPECT_NEAR(board->uart().baudRate(), 9605.5, 0.1);

  ASSERT_TRUE(board->call("I2C0Init").returned());
  EXPECT_EQ(board->pins().pinsel0(), 0x55U) << "I2C0Init adds its routing to the UART's";
}

TEST(Boot, U0WriteSendsEveryByteInOrderIncludingZero) {
  auto board = loadedBoard();
  board->runTo("main");
  board->call("initClocks");
  board->call("initUART0");
  const std::string bytes("a\0\xFF\n", 4);
  for (const char c : bytes) {
    ASSERT_TRUE(board->call("U0Write", {static_cast<unsigned char>(c)}).returned());
  }
  EXPECT_EQ(board->console(), bytes);
  EXPECT_EQ(board->diagnostics().count(), 0U) << "U0THR is never written while THRE is clear";
}

struct ExceptionCase {
  const char *name;
  std::uint32_t instruction;  // placed in RAM and run
  std::uint32_t r1;
  const char *handler;
  sim::Mode mode;
};

// Test names say what the case is; gtest need not dump its bytes.
void PrintTo(const ExceptionCase &c, std::ostream *os) {
  *os << c.name;
}

class Exceptions : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(Exceptions, EndInTheirHandler) {
  const ExceptionCase &c = GetParam();
  auto board = loadedBoard();
  board->runTo("main");
  const std::uint32_t at = sim::Board::kScratch;
  board->writeWord(at, c.instruction);
  board->cpu().setReg(1, c.r1);
  board->cpu().setReg(15, at);
  const sim::StopInfo stop = board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::halted);
  EXPECT_EQ(stop.symbol, c.handler);
  EXPECT_EQ(board->cpu().cpsr() & 0x1FU, static_cast<std::uint32_t>(c.mode));
  EXPECT_EQ(board->cpu().spsr() & 0x1FU, 0x10U) << "SPSR holds the User-mode CPSR";
  EXPECT_EQ(board->console(), "") << "nothing is printed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Exceptions,
    ::testing::Values(ExceptionCase{"undefined", 0xE7F000F0, 0, "Undef_Handler", sim::Mode::undefined},
                      ExceptionCase{"swi", 0xEF000000, 0, "SWI_Handler", sim::Mode::supervisor},
                      ExceptionCase{"data_abort_load", 0xE5910000, 0x80000000, "DAbt_Handler", sim::Mode::abort},
                      ExceptionCase{"data_abort_flash_store", 0xE5810000, 0x00001000, "DAbt_Handler", sim::Mode::abort},
                      ExceptionCase{"prefetch_abort", 0xE1A0F001, 0x30000000, "PAbt_Handler", sim::Mode::abort}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Exceptions, ReturnAddressesFollowTheArmRulesAnywhereInABlock) {
  struct Case {
    std::uint32_t instruction;
    std::uint32_t expectedLrOffset;  // from the instruction; 0 means the fetch target + 4
  };
  const Case cases[] = {{0xE5910000, 8}, {0xE7F000F0, 4}, {0xEF000000, 4}, {0xE1A0F001, 0}};
  auto board = loadedBoard();
  const std::uint32_t at = sim::Board::kScratch;
  for (const Case &c : cases) {
    for (std::uint32_t before = 0; before < 3; ++before) {  // the faulting instruction deeper in its block
      board->reset();
      board->runTo("main");
      for (std::uint32_t i = 0; i < before; ++i) {
        board->writeWord(at + 4 * i, 0xE2822001);  // add r2, r2, #1
      }
      const std::uint32_t faulting = at + 4 * before;
      board->writeWord(faulting, c.instruction);
      board->cpu().setReg(1, 0x80000000);
      board->cpu().setReg(2, 0);
      board->cpu().setReg(15, at);
      board->run();
      const std::uint32_t lr = c.expectedLrOffset != 0 ? faulting + c.expectedLrOffset : 0x80000004;
      EXPECT_EQ(board->cpu().reg(14), lr) << std::hex << c.instruction << " after " << before;
      EXPECT_EQ(board->cpu().reg(2), before) << "the instructions before it ran once";
    }
  }
}

struct PclkCase {
  const char *name;
  bool leaveVpbdivAtReset;
};

// Test names say what the case is; gtest need not dump its bytes.
void PrintTo(const PclkCase &c, std::ostream *os) {
  *os << c.name;
}

class Pclk : public ::testing::TestWithParam<PclkCase> {};

TEST_P(Pclk, AWronglyDividedPeripheralClockGarblesTheConsole) {
  auto board = loadedBoard();
  board->runTo("initUART0");  // initClocks has run
  if (GetParam().leaveVpbdivAtReset) {
    board->writeRegister(0xE01FC100, 1, 0x00);  // as if initClocks never set it
  }
  board->runTo("I2C0Init");
  for (const char c : std::string("ok")) {
    board->call("U0Write", {static_cast<unsigned char>(c)});
  }
  if (GetParam().leaveVpbdivAtReset) {
    EXPECT_EQ(board->console(), "");
    EXPECT_EQ(board->uart().garbled(), 2U);
    EXPECT_NEAR(board->uart().baudRate(), 2401.4, 0.1);
  } else {
    EXPECT_EQ(board->console(), "ok");
    EXPECT_EQ(board->uart().garbled(), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Pclk,
                         ::testing::Values(PclkCase{"pclk_equals_cclk", false}, PclkCase{"vpbdiv_at_reset", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The register list is enforced: an access at a width it does not give, or
// to an address with no register, is a diagnostic naming both.
TEST(RegisterList, WrongWidthsAndUnknownAddressesAreReported) {
  auto board = loadedBoard();
  board->runTo("main");
  board->writeWord(sim::Board::kScratch, 0xE5910000);      // ldr r0, [r1]: a 32-bit read
  board->writeWord(sim::Board::kScratch + 4, 0xE5910000);  // again, at another address
  board->writeWord(sim::Board::kScratch + 8, 0xEAFFFFFE);  // b .
  board->cpu().setReg(15, sim::Board::kScratch);
  board->cpu().setReg(1, 0xE000C014);  // U0LSR is a byte register
  board->run();
  ASSERT_EQ(board->diagnostics().count(sim::DiagKind::width), 2U);
  const std::string &text = board->diagnostics().all().front().text;
  EXPECT_NE(text.find("U0LSR"), std::string::npos) << text;
  EXPECT_NE(text.find("32-bit"), std::string::npos) << text;

  board->diagnostics().clear();
  board->readRegister(0xE0028000, 4);  // GPIO: not a register of this system
  ASSERT_EQ(board->diagnostics().count(sim::DiagKind::unmodelled), 1U);
  EXPECT_NE(board->diagnostics().all().front().text.find("0xE0028000"), std::string::npos);
}

}  // namespace
