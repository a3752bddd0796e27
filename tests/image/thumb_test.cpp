// Thumb state in the engine glue: every Thumb instruction the fast-forward
// classifies does what its ARM equivalent does (checked against the engine
// on generated states), the instructions that leave the block (BL, SWI, an
// undefined one) count and return as the core's do, the Thumb image's own
// polling and counted loops are skipped exactly, and breakpoints and steps
// fall on Thumb instructions.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/loop_skip.h"
#include "support/firmware.h"

namespace {

constexpr std::uint32_t kThumbCode = sim::Board::kScratch;
constexpr std::uint32_t kArmCode = kThumbCode + 0x100;
constexpr std::uint32_t kData = 0x40007000;         // loads and stores land around here
constexpr std::uint32_t kCompared = kData - 0x800;  // from here, the stack included
constexpr std::size_t kComparedBytes = 0x1000;
constexpr std::uint32_t kStack = 0x40006C00;
constexpr std::uint32_t kFlags = 0xF0000000;
constexpr std::uint16_t kThumbBranchToSelf = 0xE7FE;

void putHalves(sim::Board &board, std::uint32_t at, const std::vector<std::uint16_t> &halves) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint16_t h : halves) {
    bytes.push_back(static_cast<std::uint8_t>(h));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  board.writeBytes(at, bytes);
}

void enter(sim::Board &board, std::uint32_t pc, bool thumb, std::uint32_t flags = 0) {
  const std::uint32_t cpsr = board.cpu().cpsr();
  board.cpu().setCpsr((cpsr & ~(sim::kCpsrThumb | kFlags)) | (thumb ? sim::kCpsrThumb : 0U) | flags);
  board.cpu().setReg(15, pc);
}

// Whether the Thumb instruction uses the PC or branches: its ARM form then
// differs by design (the PC reads 4 ahead in Thumb state, 8 in ARM state;
// branch offsets are scaled differently).
bool usesPcOrBranches(std::uint16_t h) {
  const bool hiRegister = (h & 0xFC00U) == 0x4400U;
  const unsigned rd = (h & 7U) | ((h >> 4) & 8U);
  const unsigned rs = (h >> 3) & 0xFU;
  return (h & 0xF800U) == 0x4800U ||                            // LDR rd, [pc, #imm]
         (h & 0xF800U) == 0xA000U ||                            // ADD rd, pc, #imm
         (hiRegister && (rd == 15 || rs == 15)) ||              // hi-register ops on the PC
         (h & 0xFF00U) == 0xBD00U ||                            // POP {..., pc}
         (h & 0xF000U) == 0xD000U || (h & 0xF800U) == 0xE000U;  // branches
}

struct State {
  std::array<std::uint32_t, 15> regs;
  std::uint32_t flags;
};

// Registers at and beside the flag edges, or anything; the registers an
// instruction addresses memory with point into the data area.
State generate(std::uint16_t h, std::mt19937 &random) {
  static const std::uint32_t kEdges[] = {0, 1, 2, 31, 32, 33, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
  State s{};
  for (std::uint32_t &r : s.regs) {
    r = random() % 2 == 0 ? kEdges[random() % std::size(kEdges)] : static_cast<std::uint32_t>(random());
  }
  s.regs[13] = kStack;
  s.flags = static_cast<std::uint32_t>(random()) & kFlags;
  auto base = [&](unsigned reg) { s.regs[reg] = kData + 4 * (random() % 64); };
  const unsigned low3 = (h >> 3) & 7U;
  const unsigned low6 = (h >> 6) & 7U;
  const unsigned low8 = (h >> 8) & 7U;
  if ((h & 0xF000U) == 0x5000U) {  // register offset: base, and a small offset in another register
    base(low3);
    s.regs[low6] = 2 * (random() % 64);
  } else if ((h & 0xE000U) == 0x6000U || (h & 0xF000U) == 0x8000U) {
    base(low3);
  } else if ((h & 0xF000U) == 0xC000U) {
    base(low8);
  }
  return s;
}

struct Outcome {
  std::array<std::uint32_t, 15> regs;
  std::uint32_t cpsr;
  std::vector<std::uint8_t> data;
  sim::StopReason reason;
};

Outcome runOne(sim::Board &board, const State &s, std::uint32_t pc, bool thumb) {
  std::vector<std::uint8_t> pattern(kComparedBytes);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  board.writeBytes(kCompared, pattern);
  for (int r = 0; r < 15; ++r) {
    board.cpu().setReg(r, s.regs[static_cast<std::size_t>(r)]);
  }
  enter(board, pc, thumb, s.flags);
  const sim::StopInfo stop = board.run();
  Outcome o{};
  for (int r = 0; r < 15; ++r) {
    o.regs[static_cast<std::size_t>(r)] = board.cpu().reg(r);
  }
  o.cpsr = board.cpu().cpsr() & ~sim::kCpsrThumb;
  o.data = board.readBytes(kCompared, kComparedBytes);
  o.reason = stop.reason;
  return o;
}

// The fast-forward judges a Thumb instruction by its ARM equivalent; if the
// two did different things (another register written, a store taken for a
// load, a flag not set), it would skip a pass that is not the same as the
// one before. Every Thumb encoding with an equivalent, each from a
// generated state, is run both ways on the engine.
TEST(ThumbEquivalents, DoWhatTheThumbInstructionDoes) {
  auto board = simtest::loadedBoard();
  board->runTo("main");
  std::mt19937 random(20261224);
  std::size_t compared = 0;
  std::size_t differing = 0;
  for (std::uint32_t h32 = 0; h32 <= 0xFFFF; ++h32) {
    const auto h = static_cast<std::uint16_t>(h32);
    const std::uint32_t arm = sim::armEquivalent(h);
    if (arm == sim::kNoArmEquivalent || usesPcOrBranches(h)) {
      continue;
    }
    const unsigned rb = (h >> 3) & 7U;
    const unsigned ro = (h >> 6) & 7U;
    if ((h & 0xF000U) == 0x5000U && rb == ro) {
      continue;  // base and offset in one register: no address in RAM to give it
    }
    if ((h & 0xF000U) == 0xC000U && ((h & 0xFFU) == 0 || (h & (1U << ((h >> 8) & 7U))) != 0)) {
      continue;  // LDMIA/STMIA with no register, or with its base, is unpredictable
    }
    if ((h & 0xF6FFU) == 0xB400U) {
      continue;  // PUSH/POP of nothing: unpredictable too
    }
    const State s = generate(h, random);
    putHalves(*board, kThumbCode, {h, kThumbBranchToSelf});
    const Outcome thumb = runOne(*board, s, kThumbCode, true);
    board->writeWord(kArmCode, arm);
    board->writeWord(kArmCode + 4, sim::Cpu::kBranchToSelf);
    const Outcome armRun = runOne(*board, s, kArmCode, false);
    ++compared;
    const bool same = thumb.regs == armRun.regs && thumb.cpsr == armRun.cpsr && thumb.data == armRun.data &&
                      thumb.reason == armRun.reason;
    if (!same && ++differing <= 10) {
      std::string regs;
      for (std::size_t r = 0; r < 15; ++r) {
        if (thumb.regs[r] != armRun.regs[r]) {
          regs += " r" + std::to_string(r);
        }
      }
      ADD_FAILURE() << std::hex << "Thumb 0x" << h << " against ARM 0x" << arm << ": registers" << regs
                    << (thumb.cpsr != armRun.cpsr ? ", CPSR" : "") << (thumb.data != armRun.data ? ", memory" : "")
                    << (thumb.reason != armRun.reason ? ", how it stopped" : "");
    }
  }
  EXPECT_GT(compared, 40000U) << "the formats with an ARM equivalent";
  EXPECT_EQ(differing, 0U);
}

// What the classifier must refuse in Thumb state, whatever it decodes as.
TEST(ThumbEquivalents, NoneForWhatLeavesThePass) {
  for (const std::uint16_t h : {0xF000, 0xF800, 0xFFFF, 0x4770, 0x4718, 0xDF00, 0xDE00, 0xE800}) {
    EXPECT_EQ(sim::armEquivalent(h), sim::kNoArmEquivalent) << std::hex << h;  // BL, BX, SWI, undefined
  }
  EXPECT_FALSE(sim::isReadOnlyInstruction(sim::armEquivalent(0x6001))) << "str r1, [r0]";
  EXPECT_FALSE(sim::isReadOnlyInstruction(sim::armEquivalent(0xB510))) << "push {r4, lr}";
  EXPECT_TRUE(sim::isPlainBranch(sim::armEquivalent(0xD1FC))) << "bne";
  EXPECT_TRUE(sim::isPlainBranch(sim::armEquivalent(0xE7FB))) << "b";
}

// Instructions that take the core out of the block, in Thumb state: a BL is
// the two instructions it is on the core (and no coprocessor instruction,
// which its halves read as one ARM word look like), a SWI and an undefined
// instruction return to the next Thumb instruction.
TEST(ThumbState, BranchesAndTrapsCountAndReturnAsTheCoreDoes) {
  struct Case {
    const char *name;
    std::vector<std::uint16_t> code;
    const char *haltsIn;  // "" for the code's own branch to itself
    std::uint32_t pc;     // where it halts, for ""
    std::uint32_t lr;
    std::uint64_t instructions;
  };
  const Case cases[] = {
      // bl to 0xC00 on: its halves read as one word are an ARM coprocessor instruction
      {"bl", {0xF000, 0xFE00}, "", kThumbCode + 4 + 0xC00, (kThumbCode + 4) | 1U, 2},
      {"bl_back", {kThumbBranchToSelf, 0xF7FF, 0xFFFD}, "", kThumbCode, (kThumbCode + 6) | 1U, 2},  // bl to kThumbCode,
                                                                                                    // from +2
      {"swi", {0xDF12, kThumbBranchToSelf}, "SWI_Handler", 0, kThumbCode + 2, 2},                   // and the vector
      {"undefined", {0xDE00, kThumbBranchToSelf}, "Undef_Handler", 0, kThumbCode + 2, 2},
  };
  for (const Case &c : cases) {
    auto board = simtest::loadedBoard();
    board->runTo("main");
    putHalves(*board, kThumbCode, c.code);
    if (*c.haltsIn == '\0') {
      putHalves(*board, c.pc, {kThumbBranchToSelf});
    }
    const std::uint32_t start = c.code.front() == kThumbBranchToSelf ? kThumbCode + 2 : kThumbCode;
    enter(*board, start, true);
    const std::uint64_t before = board->cpu().instructions();
    const sim::StopInfo stop = board->run();
    EXPECT_EQ(stop.reason, sim::StopReason::halted) << c.name << ": " << stop.detail;
    EXPECT_EQ(stop.symbol, *c.haltsIn != '\0' ? std::string(c.haltsIn) : std::string()) << c.name;
    if (*c.haltsIn == '\0') {
      EXPECT_EQ(stop.pc, c.pc) << c.name;
      EXPECT_NE(board->cpu().cpsr() & sim::kCpsrThumb, 0U) << c.name << " stays in Thumb state";
    } else {
      EXPECT_EQ(board->cpu().cpsr() & sim::kCpsrThumb, 0U) << c.name << ": exceptions are taken in ARM state";
      EXPECT_NE(board->cpu().spsr() & sim::kCpsrThumb, 0U) << c.name << ": and return to Thumb state";
    }
    EXPECT_EQ(board->cpu().reg(14), c.lr) << c.name;
    EXPECT_EQ(board->cpu().instructions() - before, c.instructions) << c.name;
  }
}

// Each way into the other state, seen at the block after it: the core
// reads the state again only after an instruction that may change it. Read
// in the wrong state, a Thumb BL (two instructions) would count as one and
// an ARM branch to itself would not halt.
TEST(ThumbState, EachWayIntoTheOtherStateIsSeenAtTheNextBlock) {
  constexpr std::uint32_t kThumbHalt = kThumbCode + 8;  // where the BL at kThumbCode goes
  constexpr std::uint32_t kArmHalt = kArmCode + 0x40;
  constexpr std::uint32_t kMrsR1 = 0xE10F1000;      // mrs r1, cpsr
  constexpr std::uint32_t kSetT = 0xE3811020;       // orr r1, r1, #0x20
  constexpr std::uint32_t kMsrSpsrR1 = 0xE16FF001;  // msr spsr_fsxc, r1
  struct Case {
    const char *name;
    bool fromThumb;
    std::vector<std::uint32_t> code;  // words, or halves from Thumb
    std::uint32_t r0;
    std::uint32_t haltsAt;
    std::uint64_t instructions;  // the BL included
  };
  const Case cases[] = {
      {"arm bx", false, {0xE12FFF10}, kThumbCode | 1U, kThumbHalt, 1 + 2},
      {"thumb bx", true, {0x4700}, kArmHalt, kArmHalt, 1},
      {"movs pc from the spsr", false, {kMrsR1, kSetT, kMsrSpsrR1, 0xE1B0F000}, kThumbCode, kThumbHalt, 4 + 2},
      {"ldm with the spsr", false, {kMrsR1, kSetT, kMsrSpsrR1, 0xE52D0004, 0xE8FD8000}, kThumbCode, kThumbHalt, 5 + 2},
  };
  for (const Case &c : cases) {
    auto board = simtest::loadedBoard();
    board->runTo("main");
    board->setTimeLimit(board->now() + sim::kPsPerMs);
    putHalves(*board, kThumbCode, {0xF000, 0xF802, 0, 0, kThumbBranchToSelf});  // bl kThumbHalt
    board->writeWord(kArmHalt, sim::Cpu::kBranchToSelf);
    const std::uint32_t start = c.fromThumb ? kThumbCode + 0x20 : kArmCode;
    if (c.fromThumb) {
      std::vector<std::uint16_t> halves;
      for (const std::uint32_t h : c.code) {
        halves.push_back(static_cast<std::uint16_t>(h));
      }
      putHalves(*board, start, halves);
    } else {
      for (std::size_t i = 0; i < c.code.size(); ++i) {
        board->writeWord(start + 4 * static_cast<std::uint32_t>(i), c.code[i]);
      }
    }
    board->cpu().setCpsr(0xD3);  // Supervisor, which has an SPSR
    board->cpu().setReg(13, kStack);
    board->cpu().setReg(0, c.r0);
    enter(*board, start, c.fromThumb);
    const std::uint64_t before = board->cpu().instructions();
    const sim::StopInfo stop = board->run();
    EXPECT_EQ(stop.reason, sim::StopReason::halted) << c.name << ": " << stop.detail;
    EXPECT_EQ(stop.pc, c.haltsAt) << c.name;
    EXPECT_EQ((board->cpu().cpsr() & sim::kCpsrThumb) != 0, !c.fromThumb) << c.name;
    EXPECT_EQ(board->cpu().instructions() - before, c.instructions) << c.name;
  }
}

// The Thumb image's own loops: UART0's THRE poll (a string of several
// characters, so that the transmit registers fill) and I2C0WaitForSI's
// bounded count (SI never comes: nothing was started). With skipping on and
// off, the same value, time and count; on, passes were skipped.
constexpr std::uint32_t kText = kData;

void putText(sim::Board &board) {
  const std::string text = "ABCDEFGH";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  board.writeBytes(kText, bytes);
}

TEST(ThumbState, TheThumbImagesLoopsAreSkippedExactly) {
  struct Case {
    const char *function;
    std::uint32_t arg;
  };
  const Case cases[] = {{"console::SWString", kText}, {"I2C0WaitForSI", 0}};
  for (const Case &c : cases) {
    struct Seen {
      std::uint32_t value;
      sim::Picoseconds time;
      std::uint64_t instructions;
      std::uint64_t skipped;
      std::string console;
    };
    Seen seen[2];
    for (const bool fastForward : {false, true}) {
      auto board = simtest::loadedBoard(simtest::kThumbImage.elf);
      board->setFastForward(fastForward);
      board->runTo("main");
      for (const char *init : {"initClocks", "initUART0", "I2C0Init"}) {
        ASSERT_TRUE(board->call(init).returned()) << init;
      }
      putText(*board);
      const std::uint64_t skipped = board->cpu().skippedInstructions();
      const sim::CallResult result = board->call(c.function, {c.arg});
      ASSERT_TRUE(result.returned()) << c.function;
      seen[fastForward ? 1 : 0] = Seen{result.value, board->now(), board->cpu().instructions(),
                                       board->cpu().skippedInstructions() - skipped, board->console()};
    }
    EXPECT_EQ(seen[1].value, seen[0].value) << c.function;
    EXPECT_EQ(seen[1].time, seen[0].time) << c.function;
    EXPECT_EQ(seen[1].instructions, seen[0].instructions) << c.function;
    EXPECT_EQ(seen[1].console, seen[0].console) << c.function;
    EXPECT_EQ(seen[0].skipped, 0U) << c.function;
    EXPECT_GT(seen[1].skipped, 1000U) << c.function << ": the Thumb loop was run pass by pass";
  }
}

// Breakpoints and steps on Thumb code: before the instruction, two bytes a
// step, exactly the instructions before counted; in the Thumb image's
// polling loop, a breakpoint stops at every pass with skipping on.
TEST(ThumbState, BreakpointsAndStepsFallOnThumbInstructions) {
  auto board = simtest::loadedBoard();
  board->runTo("main");
  // movs r0, #1; movs r1, #2; movs r2, #3; movs r3, #4; b .
  putHalves(*board, kThumbCode, {0x2001, 0x2102, 0x2203, 0x2304, kThumbBranchToSelf});
  for (int r = 0; r < 4; ++r) {
    board->cpu().setReg(r, 0);
  }
  enter(*board, kThumbCode, true);
  sim::Cpu &cpu = board->cpu();
  const std::uint64_t start = cpu.instructions();
  cpu.setBreakpoint(kThumbCode + 4, true);
  sim::StopInfo stop = board->run();
  EXPECT_EQ(stop.reason, sim::StopReason::breakpoint);
  EXPECT_EQ(stop.pc, kThumbCode + 4);
  EXPECT_EQ(cpu.reg(1), 2U);
  EXPECT_EQ(cpu.reg(2), 0U) << "the instruction at the breakpoint has not run";
  EXPECT_EQ(cpu.instructions() - start, 2U);
  cpu.setBreakpoint(kThumbCode + 4, false);
  cpu.setStepping(true);
  for (std::uint32_t i = 3; i <= 4; ++i) {
    stop = board->run();
    EXPECT_EQ(stop.reason, sim::StopReason::stepped);
    EXPECT_EQ(stop.pc, kThumbCode + 2 * i);
    EXPECT_EQ(cpu.instructions() - start, i);
    EXPECT_NE(cpu.cpsr() & sim::kCpsrThumb, 0U);
  }
  EXPECT_EQ(cpu.reg(3), 4U);
  cpu.setStepping(false);

  auto thumb = simtest::loadedBoard(simtest::kThumbImage.elf);
  thumb->runTo("main");
  for (const char *init : {"initClocks", "initUART0"}) {
    ASSERT_TRUE(thumb->call(init).returned());
  }
  putText(*thumb);
  // The poll: ldrb r2, [r1]; tst r2, r3; beq back, four bytes into U0Write.
  const std::uint32_t poll = *thumb->image().address("U0Write") + 4;
  thumb->cpu().setBreakpoint(poll, true);
  ASSERT_EQ(thumb->call("console::SWString", {kText}).stop.reason, sim::StopReason::breakpoint);
  // Once the transmit registers are full, every pass of the wait stops.
  std::size_t passes = 0;
  for (int stops = 0; stops < 200 && passes < 20; ++stops) {
    const std::uint64_t before = thumb->cpu().instructions();
    stop = thumb->run();
    ASSERT_EQ(stop.reason, sim::StopReason::breakpoint);
    ASSERT_EQ(stop.pc, poll);
    passes = thumb->cpu().instructions() - before == 3 ? passes + 1 : 0;
  }
  EXPECT_EQ(passes, 20U) << "twenty passes of three instructions in a row";
}

}  // namespace
