// The engine glue on small programs put into RAM beside the real image:
// exact instruction counts wherever a run stops, in ARM and Thumb state;
// fast-forward that changes nothing the program or the summary can see;
// and instructions this core does not have.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/loop_skip.h"
#include "support/firmware.h"

namespace {

constexpr std::uint32_t kCode = sim::Board::kScratch;
constexpr std::uint32_t kCounter = 0x40007000;

void put(sim::Board &board, std::uint32_t at, const std::vector<std::uint32_t> &words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    board.writeWord(at + static_cast<std::uint32_t>(4 * i), words[i]);
  }
}

// The image's own start-up and UART0 set-up, so that a write to U0THR
// clears TEMT for one character time.
std::unique_ptr<sim::Board> boardWithUart() {
  auto board = simtest::loadedBoard();
  board->runTo("main");
  EXPECT_TRUE(board->call("initClocks").returned());
  EXPECT_TRUE(board->call("initUART0").returned());
  return board;
}

// r0 = UART0's base, r4 = the RAM counter (zeroed), then 'A' into U0THR.
const std::vector<std::uint32_t> kPrologue = {
    0xE3A0020E,  // mov r0, #0xE0000000
    0xE3800903,  // orr r0, r0, #0xC000
    0xE3A04101,  // mov r4, #0x40000000
    0xE3844A07,  // orr r4, r4, #0x7000
    0xE3A01041,  // mov r1, #'A'
    0xE5C01000,  // strb r1, [r0]: U0THR
    0xE3A05000,  // mov r5, #0
    0xE5845000,  // str r5, [r4]
};
constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;

// Loops that wait for TEMT (U0LSR bit 6): the frame of the write has left.
struct LoopShape {
  const char *name;
  std::vector<std::uint32_t> loop;  // ends in `beq` back to its first word
  bool skippable;                   // whether fast-forward may jump it
};

void PrintTo(const LoopShape &shape, std::ostream *os) {
  *os << shape.name;
}

const LoopShape kShapes[] = {
    {"pure_poll", {0xE5D02014, 0xE3120040, 0x0AFFFFFC}, true},  // ldrb r2,[r0,#0x14]; tst r2,#0x40; beq
    // ldr r3,[r4]; add r3,r3,#1; str r3,[r4]; ldrb r3,[r0,#0x14]; tst r3,#0x40; beq: the registers
    // come round the same, only RAM tells the passes apart
    {"poll_storing_a_count_in_ram", {0xE5943000, 0xE2833001, 0xE5843000, 0xE5D03014, 0xE3130040, 0x0AFFFFF9}, false},
    {"poll_counting_in_a_register", {0xE5D02014, 0xE2855001, 0xE3120040, 0x0AFFFFFB}, true},  // add r5,r5,#1
    {"poll_of_two_registers", {0xE5D02014, 0xE5D0600C, 0xE3120040, 0x0AFFFFFB}, true},        // and U0LCR
    {"poll_reading_an_unmodelled_register",
     {0xE5D02014, 0xE5906004, 0xE3120040, 0x0AFFFFFB},
     false},  // and U0IER: a diagnostic a pass
};

struct Seen {
  std::string console;
  std::uint32_t counter;
  std::uint32_t r5;
  sim::Picoseconds time;
  std::uint64_t instructions;
  std::size_t diagnostics;
  std::uint64_t skipped;
};

Seen runShape(const LoopShape &shape, bool fastForward) {
  auto board = boardWithUart();
  board->setFastForward(fastForward);
  std::vector<std::uint32_t> code = kPrologue;
  code.insert(code.end(), shape.loop.begin(), shape.loop.end());
  code.push_back(kBranchToSelf);
  put(*board, kCode, code);
  board->cpu().setReg(15, kCode);
  const std::uint64_t skippedBefore = board->cpu().skippedInstructions();
  board->setTimeLimit(board->now() + 50 * sim::kPsPerMs);
  const sim::StopInfo stop = board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::halted) << stop.detail;
  EXPECT_EQ(stop.pc, kCode + 4 * (code.size() - 1));
  return Seen{board->console(),
              board->readWord(kCounter),
              board->cpu().reg(5),
              board->now(),
              board->cpu().instructions(),
              board->diagnostics().count(),
              board->cpu().skippedInstructions() - skippedBefore};
}

class FastForward : public ::testing::TestWithParam<LoopShape> {};

TEST_P(FastForward, ChangesNothingTheProgramSees) {
  const LoopShape &shape = GetParam();
  const Seen slow = runShape(shape, false);
  const Seen fast = runShape(shape, true);
  EXPECT_EQ(fast.console, "A");
  EXPECT_EQ(fast.console, slow.console);
  EXPECT_EQ(fast.counter, slow.counter);
  EXPECT_EQ(fast.r5, slow.r5);
  EXPECT_EQ(fast.time, slow.time);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.diagnostics, slow.diagnostics);
  EXPECT_EQ(slow.skipped, 0U);
  EXPECT_EQ(fast.skipped > 0, shape.skippable) << fast.skipped << " instructions skipped";
}

INSTANTIATE_TEST_SUITE_P(Shapes, FastForward, ::testing::ValuesIn(kShapes),
                         [](const auto &info) { return std::string(info.param.name); });

// A program that writes two bytes and idles: the run goes on in its idle
// loop until the second frame has left the line, fast-forward or not, and
// the fast-forward skips the waiting there.
TEST(Idle, ARunEndsOnlyOnceTheLastFrameHasLeft) {
  std::vector<Seen> seen;
  for (const bool fastForward : {false, true}) {
    auto board = boardWithUart();
    board->setFastForward(fastForward);
    std::vector<std::uint32_t> code = kPrologue;  // 'A' into U0THR
    code.push_back(0xE3A01042);                   // mov r1, #'B'
    code.push_back(0xE5C01000);                   // strb r1, [r0]: waits in the holding register
    code.push_back(kBranchToSelf);
    put(*board, kCode, code);
    board->cpu().setReg(15, kCode);
    const sim::Picoseconds t0 = board->now();
    const std::uint64_t skippedBefore = board->cpu().skippedInstructions();
    const sim::StopInfo stop = board->run();
    EXPECT_EQ(stop.reason, sim::StopReason::halted) << stop.detail;
    EXPECT_EQ(stop.pc, kCode + 4 * (code.size() - 1));
    EXPECT_TRUE(board->uart().transmitterEmpty());
    const sim::Picoseconds twoFrames = 2 * board->uart().characterTime();
    EXPECT_GE(stop.time - t0, twoFrames);
    EXPECT_LT(stop.time - t0, twoFrames + sim::kPsPerUs);
    seen.push_back(Seen{board->console(), 0, 0, stop.time, stop.instructions, board->diagnostics().count(),
                        board->cpu().skippedInstructions() - skippedBefore});
  }
  EXPECT_EQ(seen[0].console, "AB");
  // The wait in the idle loop is passes like any polling loop's.
  EXPECT_EQ(seen[0].skipped, 0U);
  EXPECT_GT(seen[1].skipped, 0U) << "the idle loop ran pass by pass";
  EXPECT_EQ(seen[1].console, seen[0].console);
  EXPECT_EQ(seen[1].time, seen[0].time);
  EXPECT_EQ(seen[1].instructions, seen[0].instructions);
  EXPECT_EQ(seen[0].diagnostics, 0U);
}

// A loop that counts its passes in RAM, stopped by the time limit at two
// moments: the instruction count is exactly four a pass, and the second
// run goes on where the first stopped.
struct CountedLoop {
  const char *name;
  bool thumb;
  std::vector<std::uint32_t> words;
};

void PrintTo(const CountedLoop &loop, std::ostream *os) {
  *os << loop.name;
}

class Counting : public ::testing::TestWithParam<CountedLoop> {};

TEST_P(Counting, EveryStopCountsExactlyWhatRan) {
  const CountedLoop &loop = GetParam();
  auto board = simtest::loadedBoard();
  board->runTo("main");
  put(*board, kCode, loop.words);
  board->writeWord(kCounter, 0);
  board->cpu().setReg(0, kCounter);
  if (loop.thumb) {
    board->cpu().setCpsr(board->cpu().cpsr() | sim::kCpsrThumb);
  }
  board->cpu().setReg(15, kCode);
  const std::uint64_t before = board->cpu().instructions();
  for (const sim::Picoseconds slice : {1234567 * sim::kPsPerNs / 1000, 2 * sim::kPsPerMs + 777}) {
    board->setTimeLimit(board->now() + slice);
    const sim::StopInfo stop = board->run();
    ASSERT_EQ(stop.reason, sim::StopReason::timeLimit) << stop.detail;
    EXPECT_GE(stop.time, board->timeLimit());
    EXPECT_EQ(board->cpu().reg(15), kCode) << "a stop falls on the loop's head, before it runs again";
    EXPECT_EQ(board->cpu().instructions() - before, 4ULL * board->readWord(kCounter));
    EXPECT_EQ((board->cpu().cpsr() & sim::kCpsrThumb) != 0, loop.thumb);
  }
  EXPECT_GT(board->readWord(kCounter), 1000U);
}

INSTANTIATE_TEST_SUITE_P(States, Counting,
                         ::testing::Values(CountedLoop{"arm", false, {0xE5901000, 0xE2811001, 0xE5801000, 0xEAFFFFFB}},
                                           // ldr r1,[r0]; adds r1,#1; str r1,[r0]; b loop
                                           CountedLoop{"thumb", true, {0x31016801, 0xE7FB6001}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Instructions, ThumbBranchToItselfIsAHalt) {
  auto board = simtest::loadedBoard();
  board->runTo("main");
  board->writeWord(kCode, 0xE7FEE7FE);
  board->cpu().setCpsr(board->cpu().cpsr() | sim::kCpsrThumb);
  board->cpu().setReg(15, kCode);
  const sim::StopInfo stop = board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::halted) << stop.detail;
  EXPECT_EQ(stop.pc, kCode);
}

// This core has no coprocessor: every coprocessor instruction whose
// condition passes takes the undefined-instruction trap, in a privileged
// mode too (where the engine's core would run CP15 instructions). An MSR
// that selects no field changes nothing.
TEST(Instructions, WhatThisCoreDoesNotHave) {
  struct Case {
    std::uint32_t word;
    std::uint32_t flags;  // NZCV into the CPSR first
    const char *haltsIn;
  };
  const Case cases[] = {
      {0xEE110F10, 0, "Undef_Handler"},           // mrc p15, 0, r0, c1, c0, 0
      {0xEE010F10, 0, "Undef_Handler"},           // mcr p15, 0, r0, c1, c0, 0
      {0x0E010F10, 0, ""},                        // mcreq: condition fails, nothing happens
      {0x0E010F10, 0x40000000, "Undef_Handler"},  // mcreq with Z set
      {0xED900100, 0, "Undef_Handler"},           // ldc p1, c0, [r0]
      {0xE320F003, 0, ""},                        // msr with no field: goes on
  };
  for (const Case &c : cases) {
    auto board = simtest::loadedBoard();
    board->runTo("main");
    put(*board, kCode, {0xE3A00000, c.word, kBranchToSelf});  // mov r0, #0; WORD; b .
    board->cpu().setCpsr((board->cpu().cpsr() & 0x0FFFFFE0U) | c.flags |
                         static_cast<std::uint32_t>(sim::Mode::supervisor));
    board->cpu().setReg(15, kCode);
    const sim::StopInfo stop = board->run();
    if (*c.haltsIn != '\0') {
      EXPECT_EQ(stop.reason, sim::StopReason::halted) << std::hex << c.word << " " << stop.detail;
      EXPECT_EQ(stop.symbol, c.haltsIn) << std::hex << c.word;
      EXPECT_EQ(board->cpu().reg(14), kCode + 8) << "LR of the undefined trap: the instruction after";
    } else {
      EXPECT_EQ(stop.reason, sim::StopReason::halted) << std::hex << c.word << " " << stop.detail;
      EXPECT_EQ(stop.pc, kCode + 8) << std::hex << c.word;
    }
  }
}

}  // namespace

namespace {

// A reset in the middle of a write cycle completes the cycle without
// telling the power-cut listener, so the next run starts clean.
TEST(Reset, LeavesNoStopPending) {
  auto board = simtest::loadedBoard();
  board->setTimeLimit(110 * sim::kPsPerMs);  // inside the first byte's write cycle
  ASSERT_EQ(board->run().reason, sim::StopReason::timeLimit);
  ASSERT_TRUE(board->eeprom().busy());
  board->powerCutAfterWriteCycles(1);
  board->reset();
  board->setTimeLimit(sim::Board::kDefaultTimeLimit);
  const sim::StopInfo stop = board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::powerCut)
      << "the cut comes after the next run's first write: " << stop.detail;
  EXPECT_GT(stop.instructions, 1000000U);
}

// A program that reads a register nobody models, in a loop: every read is
// counted, a few are kept and shown.
TEST(Diagnostics, AFloodIsFoldedIntoACount) {
  auto board = simtest::loadedBoard();
  board->runTo("main");
  put(*board, kCode, {0xE3A0020E, 0xE3800903, 0xE5906004, 0xEAFFFFFD});  // r0 = UART0; ldr r6,[r0,#4]; b
  board->cpu().setReg(15, kCode);
  std::size_t shown = 0;
  board->events().subscribe(sim::signalBit(sim::Signal::diagnostic), [&shown](const sim::BoardEvent &) { ++shown; });
  board->setTimeLimit(board->now() + 20 * sim::kPsPerMs);
  ASSERT_EQ(board->run().reason, sim::StopReason::timeLimit);
  const sim::Diagnostics &d = board->diagnostics();
  EXPECT_GT(d.count(), 50000U);
  EXPECT_EQ(d.count(sim::DiagKind::unmodelled), d.count());
  EXPECT_EQ(d.all().size(), sim::Diagnostics::kShownEach);
  EXPECT_EQ(shown, sim::Diagnostics::kShownEach);
  EXPECT_EQ(d.folded(), d.count() - sim::Diagnostics::kShownEach);
}

// call() returns through a trap in the boot block, where no image can be:
// the image's own flash is left as programmed.
TEST(Call, ReturnsThroughTheBootBlock) {
  auto board = simtest::loadedBoard();
  EXPECT_EQ(board->readWord(0x0007FFF8), 0xFFFFFFFFU) << "erased flash, not a trap";
  board->runTo("main");
  EXPECT_TRUE(board->call("initClocks").returned());
}

}  // namespace

namespace {

// A debugger's read of a register: the value, and nothing else happens.
// A program's read of PLL0STAT between the two feed writes aborts the feed;
// a peek does not.
TEST(Registers, APeekHasNoSideEffects) {
  auto board = simtest::loadedBoard();
  board->mmio().setRecording(true);
  board->writeRegister(0xE01FC08C, 1, 0xAA);  // PLL0FEED, first half
  EXPECT_EQ(board->peekRegister(0xE01FC088), 0U) << "PLL0STAT at reset";
  EXPECT_EQ(board->peekRegister(0xE000C014), 0x60U) << "U0LSR at reset";
  EXPECT_FALSE(board->peekRegister(0xE000C000)) << "U0RBR is not modelled";
  EXPECT_FALSE(board->peekRegister(0xE0028000)) << "no register there";
  EXPECT_EQ(board->diagnostics().count(), 0U);
  EXPECT_EQ(board->mmio().trace().size(), 1U) << "only the program-style write is traced";
  board->readRegister(0xE01FC088, 2);
  EXPECT_EQ(board->diagnostics().count(sim::DiagKind::protocol), 1U) << "a program's read aborts the feed";
}

// The part has registers the model does not serve: saying so is not the
// same as saying there is no register.
TEST(Registers, NotModelledIsNotNoRegister) {
  auto board = simtest::loadedBoard();
  board->readRegister(0xE000C004, 1);      // U0IER
  board->writeRegister(0xE000C014, 1, 0);  // U0LSR is read-only
  board->readRegister(0xE0028000, 4);      // GPIO: nothing this board models
  const auto &all = board->diagnostics().all();
  ASSERT_EQ(all.size(), 3U);
  EXPECT_NE(all[0].text.find("U0IER is not modelled"), std::string::npos) << all[0].text;
  EXPECT_NE(all[1].text.find("no register there (U0LSR is read-only)"), std::string::npos) << all[1].text;
  EXPECT_NE(all[2].text.find("0xE0028000: no register there"), std::string::npos) << all[2].text;
}

// The bus keeps what it decoded of a register for the next access, but a
// register that shares its offset with another is decoded by the bank
// selected at each access, and a wrong access is reported each time.
TEST(Registers, EachAccessIsDecodedAsTheRegisterIsThen) {
  auto board = simtest::loadedBoard();
  constexpr std::uint32_t kU0Thr = 0xE000C000;  // U0DLL while DLAB is set
  constexpr std::uint32_t kU0Lcr = 0xE000C00C;
  constexpr std::uint32_t kI2c0Conset = 0xE001C000;
  board->mmio().setRecording(true);
  std::vector<double> rateTimesDll;
  for (const std::uint32_t dll : {0x6EU, 0x21U}) {
    board->writeRegister(kU0Lcr, 1, 0x83);
    board->writeRegister(kU0Thr, 1, dll);
    board->writeRegister(kU0Lcr, 1, 0x03);
    board->writeRegister(kU0Thr, 1, 'x');
    rateTimesDll.push_back(board->uart().baudRate() * dll);
  }
  EXPECT_DOUBLE_EQ(rateTimesDll[0], rateTimesDll[1]) << "each divisor reached U0DLL, and only it";
  std::vector<std::string> names;
  for (const sim::MmioAccess &a : board->mmio().trace()) {
    names.emplace_back(a.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"U0LCR", "U0DLL", "U0LCR", "U0THR", "U0LCR", "U0DLL", "U0LCR", "U0THR"}));
  EXPECT_EQ(board->diagnostics().count(), 0U);
  board->readRegister(kI2c0Conset, 1);
  board->readRegister(kI2c0Conset, 4);
  board->readRegister(kI2c0Conset, 4);
  EXPECT_EQ(board->diagnostics().count(sim::DiagKind::width), 2U);
}

// The board checks its own description when it is built.
TEST(BoardLayout, AModelOutsideEveryWindowIsRefused) {
  sim::BoardLayout layout = sim::lpc2148Board();
  for (const std::uint32_t base : {0xD0000000U, 0xF0000000U}) {  // below, and between the windows
    layout.peripherals[2].base = base;                           // i2c0
    EXPECT_THROW(sim::Board{layout}, std::logic_error) << std::hex << base;
  }
  layout = sim::lpc2148Board();
  layout.peripherals[2].base = layout.peripherals[3].base;  // on top of uart0
  EXPECT_THROW(sim::Board{layout}, std::logic_error);
  EXPECT_NO_THROW(sim::Board{sim::lpc2148Board()});
}

}  // namespace

namespace {

// One stream carries what the board does: the terminal's bytes are the
// console, each bus transaction ends in a STOP the text trace shows, and a
// subscriber to writes alone leaves the fast-forward on.
TEST(EventStream, CarriesTheRunToEverySubscriber) {
  auto board = simtest::loadedBoard();
  std::string frames;
  std::size_t stops = 0;
  std::size_t writes = 0;
  board->events().subscribe(sim::signalBit(sim::Signal::uartFrame) | sim::signalBit(sim::Signal::i2cStop) |
                                sim::signalBit(sim::Signal::registerWrite),
                            [&](const sim::BoardEvent &e) {
                              if (e.signal == sim::Signal::uartFrame) {
                                frames += static_cast<char>(e.value);
                              } else if (e.signal == sim::Signal::i2cStop) {
                                ++stops;
                              } else {
                                ++writes;
                              }
                            });
  std::size_t lines = 0;
  board->setI2cTraceSink([&lines](const std::string &) { ++lines; });
  ASSERT_EQ(board->run().reason, sim::StopReason::idle);
  EXPECT_EQ(frames, board->console());
  EXPECT_EQ(stops, lines);
  EXPECT_GT(writes, 1000U);
  EXPECT_GT(board->cpu().skippedInstructions(), 0U) << "nobody watches the reads";
}

}  // namespace

namespace {

// What the fast-forward may conclude about a counted loop from its
// instructions alone, and how far it may skip one.
TEST(CountedLoops, ProvenFromTheInstructions) {
  constexpr std::uint32_t kSubs = 0xE2500001;   // subs r0, r0, #1
  constexpr std::uint32_t kAdd4 = 0xE2855004;   // add r5, r5, #4
  constexpr std::uint32_t kCmp = 0xE1550006;    // cmp r5, r6
  constexpr std::uint32_t kLoad = 0xE5901000;   // ldr r1, [r0]
  constexpr std::uint32_t kSubne = 0x12400001;  // subne r0, r0, #1
  constexpr std::uint32_t kAdd1 = 0xE2855001;   // add r5, r5, #1
  constexpr std::uint32_t kBne = 0x1AFFFFFE;
  std::uint32_t regs[16] = {};
  regs[6] = 100;

  // Down to the exit: the passes skipped see 9 down to 3, the last ones run.
  const auto down = sim::counterLoop({kSubs, kBne}, 0);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->delta, 0xFFFFFFFFU);
  EXPECT_EQ(sim::passesWithSameFlags(*down, 10, regs), 7U);
  EXPECT_EQ(sim::passesWithSameFlags(*down, 2, regs), 0U);

  // Up to a register the pass leaves alone: the compare sees 88, 92, 96.
  const auto up = sim::counterLoop({kAdd4, kCmp, kBne}, 5);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->delta, 4U);
  EXPECT_EQ(sim::passesWithSameFlags(*up, 80, regs), 3U);

  // A counter no flag depends on: only the next event bounds the skip.
  const auto unbounded = sim::counterLoop({kAdd1, kBne}, 5);
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(sim::passesWithSameFlags(*unbounded, 7, regs), UINT64_MAX);

  EXPECT_FALSE(sim::counterLoop({kLoad, kSubs, kBne}, 0)) << "the counter is also an address";
  EXPECT_FALSE(sim::counterLoop({kSubs, kSubs, kBne}, 0)) << "stepped twice";
  EXPECT_FALSE(sim::counterLoop({kSubne, kBne}, 0)) << "stepped only on a condition";
  EXPECT_FALSE(sim::counterLoop({kAdd4, kCmp, kBne}, 6)) << "r6 is not stepped";
}

}  // namespace

namespace {

// The debugger's stops: a breakpoint in the middle of a translated block
// stops before its instruction with exactly the instructions before it
// counted; a watchpoint stops at the instruction that made the access, as
// it was before it (GDB steps over it to see the access); a step runs one
// instruction.
struct DebugFixture {
  std::unique_ptr<sim::Board> board = simtest::loadedBoard();
  DebugFixture() {
    board->runTo("main");
    put(*board, kCode,
        {
            0xE3A00001,  // mov r0, #1
            0xE3A01002,  // mov r1, #2
            0xE3A04101,  // mov r4, #0x40000000
            0xE3844A07,  // orr r4, r4, #0x7000
            0xE5840000,  // str r0, [r4]: the watched word
            0xE3A02003,  // mov r2, #3
            0xE5943000,  // ldr r3, [r4]
            0xE3A05005,  // mov r5, #5
            kBranchToSelf,
        });
    board->writeWord(kCounter, 0);
    for (int r = 0; r < 6; ++r) {
      board->cpu().setReg(r, 0);
    }
    board->cpu().setReg(15, kCode);
  }
  std::uint64_t ran(std::uint64_t before) const { return board->cpu().instructions() - before; }
};

TEST(Debug, ABreakpointInsideABlockStopsBeforeItsInstruction) {
  DebugFixture f;
  sim::Cpu &cpu = f.board->cpu();
  const std::uint64_t start = cpu.instructions();
  cpu.setBreakpoint(kCode + 8, true);
  sim::StopInfo stop = f.board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::breakpoint);
  EXPECT_EQ(stop.pc, kCode + 8);
  EXPECT_EQ(cpu.reg(15), kCode + 8);
  EXPECT_EQ(cpu.reg(1), 2U) << "the instruction before ran";
  EXPECT_EQ(cpu.reg(4), 0U) << "the one at the breakpoint did not";
  EXPECT_EQ(f.ran(start), 2U);
  // Resuming runs on from the breakpoint, to the idle loop.
  stop = f.board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::halted);
  EXPECT_EQ(cpu.reg(5), 5U);
  EXPECT_EQ(f.ran(start), 9U) << "and the branch to itself once";
}

TEST(Debug, WatchpointsStopAfterTheAccess) {
  const struct {
    sim::WatchKind kind;
    std::uint32_t stopsAt;  // the instruction after the access
    std::uint64_t ran;
  } cases[] = {
      {sim::WatchKind::write, kCode + 16, 4},
      {sim::WatchKind::read, kCode + 24, 6},
      {sim::WatchKind::access, kCode + 16, 4},
  };
  for (const auto &c : cases) {
    DebugFixture f;
    sim::Cpu &cpu = f.board->cpu();
    const std::uint64_t start = cpu.instructions();
    ASSERT_TRUE(cpu.setWatchpoint(kCounter + 2, 1, c.kind, true)) << "one byte inside the word";
    const sim::StopInfo stop = f.board->run();
    EXPECT_EQ(stop.reason, sim::StopReason::watchpoint) << static_cast<int>(c.kind);
    EXPECT_EQ(stop.watchAddress, kCounter + 2);
    EXPECT_EQ(stop.pc, c.stopsAt) << static_cast<int>(c.kind);
    EXPECT_EQ(f.ran(start), c.ran) << static_cast<int>(c.kind);
    EXPECT_EQ(cpu.reg(15), c.stopsAt);
    EXPECT_EQ(f.board->readWord(kCounter), c.kind == sim::WatchKind::read ? 1U : 0U) << "not written yet";
    EXPECT_EQ(cpu.reg(3), 0U) << "not loaded yet";
    // Resumed with the watchpoint still set, the access is made and the run
    // goes on (the first instruction of a run is not watched).
    const sim::StopInfo next = f.board->run();
    EXPECT_EQ(next.reason, c.kind == sim::WatchKind::access ? sim::StopReason::watchpoint : sim::StopReason::halted);
    EXPECT_EQ(f.board->readWord(kCounter), 1U);
    ASSERT_TRUE(cpu.setWatchpoint(kCounter + 2, 1, c.kind, false));
    EXPECT_EQ(f.board->run().reason, sim::StopReason::halted);
    EXPECT_EQ(f.ran(start), 9U) << "and the branch to itself once";
  }
}

TEST(Debug, AStepRunsOneInstruction) {
  DebugFixture f;
  sim::Cpu &cpu = f.board->cpu();
  const std::uint64_t start = cpu.instructions();
  cpu.setStepping(true);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    const sim::StopInfo stop = f.board->run();
    EXPECT_EQ(stop.reason, sim::StopReason::stepped);
    EXPECT_EQ(stop.pc, kCode + 4 * i);
    EXPECT_EQ(f.ran(start), i);
  }
  EXPECT_EQ(cpu.reg(1), 2U);
  EXPECT_EQ(cpu.reg(4), 0x40000000U);
}

}  // namespace

namespace {

// A breakpoint inside a polling loop stops at every pass, fast-forward or
// not: the passes it would skip are passes the debugger must see.
TEST(Debug, ABreakpointInAPollingLoopStopsEveryPass) {
  for (const bool fastForward : {true, false}) {
    auto board = boardWithUart();
    std::vector<std::uint32_t> program = kPrologue;
    const std::vector<std::uint32_t> &loop = kShapes[0].loop;
    program.insert(program.end(), loop.begin(), loop.end());
    program.push_back(kBranchToSelf);
    put(*board, kCode, program);
    board->cpu().setReg(15, kCode);
    board->setFastForward(fastForward);
    const std::uint32_t head = kCode + static_cast<std::uint32_t>(4 * kPrologue.size());
    board->cpu().setBreakpoint(head, true);
    ASSERT_EQ(board->run().reason, sim::StopReason::breakpoint);
    for (int pass = 0; pass < 20; ++pass) {
      const std::uint64_t before = board->cpu().instructions();
      const sim::StopInfo stop = board->run();
      ASSERT_EQ(stop.reason, sim::StopReason::breakpoint) << fastForward;
      ASSERT_EQ(stop.pc, head);
      ASSERT_EQ(board->cpu().instructions() - before, loop.size())
          << "pass " << pass << ", fast-forward " << fastForward;
    }
  }
}

// Every device of the description is on the bus where its part and pins put
// it, and nowhere else; a description the hardware could not be is refused.
TEST(BoardLayout, EachDeviceAnswersWhereItsPinsPutIt) {
  sim::BoardLayout layout = sim::lpc2148Board();
  layout.i2cDevices = {{"24LC64", 0b000, {}, std::nullopt, {}},
                       {"24LC256", 0b101, {}, std::nullopt, {}},
                       {"24FC1025", 0b110, {}, std::nullopt, {}}};
  sim::Board board{layout};
  ASSERT_EQ(board.eeproms().size(), 3U);
  const std::set<std::uint8_t> expected = {0xA0, 0xAA, 0xA4, 0xAC};  // the 1025's block bit answers both ways
  for (unsigned address = 0xA0; address <= 0xAE; address += 2) {
    board.i2cBus().startCondition(false);
    EXPECT_EQ(board.i2cBus().address(static_cast<std::uint8_t>(address)), expected.count(address) == 1)
        << std::hex << address;
    board.i2cBus().stopCondition();
  }
  EXPECT_EQ(board.eeproms()[1]->contents().size(), 32768U);

  const struct {
    const char *why;
    sim::I2cDeviceEntry second;
  } kRefused[] = {
      {"same address", {"24LC256", 0b000, {}, std::nullopt, {}}},
      {"a block-select part over the first", {"24LC04", 0b000, {}, std::nullopt, {}}},
      {"no such part", {"24LC65", 0b001, {}, std::nullopt, {}}},
      {"A2 of a 1025 low", {"24FC1025", 0b010, {}, std::nullopt, {}}},
  };
  for (const auto &c : kRefused) {
    layout.i2cDevices = {{"24LC64", 0b000, {}, std::nullopt, {}}, c.second};
    EXPECT_THROW(sim::Board{layout}, std::logic_error) << c.why;
  }
  layout = sim::lpc2148Board();
  layout.peripherals[0].type = "lpc-frobnicator";
  EXPECT_THROW(sim::Board{layout}, std::logic_error) << "a model type nobody registered";
}

}  // namespace

namespace {

// Raw code replaces the image in flash: the rest of flash erased, no
// symbols left to name a stop; code that does not fit is refused whole.
TEST(RawCode, ReplacesTheImageInFlash) {
  auto board = simtest::loadedBoard();
  const std::vector<std::uint8_t> code = {0xFE, 0xFF, 0xFF, 0xEA};  // b .
  board->loadCode(code);
  EXPECT_FALSE(board->hasImage());
  EXPECT_EQ(board->readWord(0), 0xEAFFFFFEU);
  EXPECT_EQ(board->readWord(0x100), 0xFFFFFFFFU) << "the image's code is erased";
  const sim::StopInfo stop = board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::halted) << "a branch to itself in Supervisor mode, no main to be idle in";
  EXPECT_EQ(stop.symbol, "");
  const std::uint32_t flashSize = board->layout().memories.flash.size;
  EXPECT_THROW(board->loadCode(std::vector<std::uint8_t>(flashSize + 1, 0)), sim::LoadError);
  EXPECT_EQ(board->readWord(0), 0xEAFFFFFEU) << "a refused load leaves flash alone";
  board->loadCode(code, sim::Board::Programming::withChecksum);
  EXPECT_EQ(board->vectorSum(), 0U);
}

}  // namespace

namespace {

// Stops name what is in flash: once a debugger or a boot-loader host has
// put other code there, the image's symbols would name code that is gone,
// and a branch to itself in User mode is the end of a program, not a halt
// in whichever of the image's routines used to sit there.
TEST(Symbols, FollowTheFlash) {
  constexpr std::uint32_t kUserMode = 0xE321F010;  // msr cpsr_c, #0x10
  const struct {
    const char *what;
    std::uint32_t at;
    std::vector<std::uint32_t> words;
    sim::StopReason reason;
    const char *symbol;
  } cases[] = {
      {"other code at the vectors", 0, {kUserMode, sim::Cpu::kBranchToSelf}, sim::StopReason::idle, ""},
      {"the checksum word rewritten", sim::Board::kChecksumWord, {0x12345678}, sim::StopReason::idle, "main"},
      {"nothing changed", 0, {}, sim::StopReason::idle, "main"},
  };
  for (const auto &c : cases) {
    auto board = simtest::loadedBoard();
    if (c.words.empty()) {
      board->writeBytes(0, board->readBytes(0, 64));  // the same bytes again
    } else {
      put(*board, c.at, c.words);
    }
    if (c.at == 0 && !c.words.empty()) {
      board->cpu().setReg(15, 0);
    }
    const sim::StopInfo stop = board->run();
    EXPECT_EQ(stop.reason, c.reason) << c.what;
    EXPECT_EQ(stop.symbol, c.symbol) << c.what;
    // Programmed again, the image names its code again.
    board->load(FIRMWARE_ELF);
    EXPECT_EQ(board->run().symbol, "main") << c.what;
  }
}

}  // namespace
