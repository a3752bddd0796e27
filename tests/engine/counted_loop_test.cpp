// The fast-forward on generated loops: each program of the seed table runs
// with skipping on and off, and the two runs must end alike (stop, PC,
// registers, flags, RAM, instruction count, virtual time, diagnostics). A
// classifier that skips a pass it could not prove the same shows up here as
// a loop that ends elsewhere or at another time.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/counted_loops.h"

namespace {

// The seed table: programs 1 to kLastSeed. Between them they cover every
// shape in mustCover(), which the test checks, so that a change to the
// generator that loses a shape does not go unseen.
constexpr std::uint32_t kLastSeed = 6000;

std::vector<std::string> mustCover() {
  std::vector<std::string> all = {"device:uart", "device:i2c",       "device:unmodelled", "device:pll",
                                  "rot:nonzero", "step:conditional", "store:bump",        "thumb-store:bump",
                                  "poke:same",   "poke:counter",     "thumb-poke:same",   "thumb-poke:counter"};
  for (unsigned cond = 0; cond < 15; ++cond) {
    all.push_back("cond:" + std::to_string(cond));
    all.push_back("thumb-cond:" + std::to_string(cond));
  }
  for (const char *op : {"cmp", "cmn", "tst", "teq"}) {
    for (const char *operand : {"imm", "reg"}) {
      all.push_back(std::string("compare:") + op + ":" + operand);
      all.push_back(std::string("poll:") + op + ":" + operand);
    }
  }
  for (const char *c :
       {"thumb-compare:cmp:imm", "thumb-compare:cmp:reg", "thumb-compare:cmn:reg", "thumb-compare:tst:reg"}) {
    all.emplace_back(c);
  }
  for (const char *way : {"up", "down"}) {
    for (const char *by : {"imm", "reg"}) {
      all.push_back(std::string("step:") + way + ":" + by);
    }
    for (const char *by : {"imm3", "imm8", "reg"}) {
      all.push_back(std::string("thumb-step:") + way + ":" + by);
    }
  }
  for (const char *edge : {"0", "1", "-1", "0x7FFFFFFF", "0x80000000", "x", "x-1", "x+1", "x+2^31", "step", "index"}) {
    for (const char *beside : {"", "+1", "-1"}) {
      all.push_back(std::string("start:") + edge + beside);
    }
  }
  for (const char *indexing : {"pre", "pre!", "post"}) {
    const std::string x = indexing;
    all.push_back("load:imm:" + x);
    all.push_back("load:reg:plain:" + x);
    all.push_back("load:reg:shifted:" + x);
    for (const char *half : {"ldrh", "ldrsb", "ldrsh"}) {
      all.push_back(std::string("load:") + half + ":imm:" + x);
      all.push_back(std::string("load:") + half + ":reg:" + x);
    }
  }
  for (const char *load : {"ldr", "ldrh", "ldrb", "ldrsb", "ldrsh"}) {
    all.push_back(std::string("thumb-load:") + load + ":reg");
  }
  for (const char *load : {"ldr", "ldrb", "ldrh"}) {
    all.push_back(std::string("thumb-load:") + load + ":imm");
  }
  return all;
}

loopgen::Program program(std::uint32_t seed) {
  loopgen::Choices choices = loopgen::Choices::fromSeed(seed);
  return loopgen::generate(choices);
}

TEST(GeneratedLoops, TheTableCoversEveryShape) {
  std::set<std::string> covered;
  for (std::uint32_t seed = 1; seed <= kLastSeed; ++seed) {
    const loopgen::Program p = program(seed);
    covered.insert(p.covers.begin(), p.covers.end());
  }
  for (const std::string &shape : mustCover()) {
    EXPECT_EQ(covered.count(shape), 1U) << "no program of the table has " << shape;
  }
}

// The table in shards, so that CTest runs them side by side.
constexpr std::uint32_t kShards = 6;
class GeneratedLoopShard : public testing::TestWithParam<std::uint32_t> {};

TEST_P(GeneratedLoopShard, EndsAlikeWithSkippingOnAndOff) {
  sim::Board board;
  std::uint64_t skippedArm = 0;
  std::uint64_t skippedThumb = 0;
  std::size_t skippedWriting = 0;  // loops whose passes write a register, skipped
  for (std::uint32_t seed = 1 + GetParam(); seed <= kLastSeed; seed += kShards) {
    const loopgen::Program p = program(seed);
    const loopgen::Outcome on = loopgen::run(board, p, true);
    const loopgen::Outcome off = loopgen::run(board, p, false);
    EXPECT_EQ(loopgen::differences(on, off), "") << "seed " << seed << ": " << p.listing;
    EXPECT_EQ(off.skipped, 0U) << "seed " << seed;
    // Passes that only read are skipped on what they read, which cannot
    // show a read's side effect; passes that also write are compared with
    // the whole board, which can.
    if (p.readsWithEffects && !p.pokes) {
      EXPECT_EQ(on.skipped, 0U) << "seed " << seed << ": a pass whose read has side effects was skipped\n" << p.listing;
    }
    (p.thumb ? skippedThumb : skippedArm) += on.skipped;
    skippedWriting += p.pokes && on.writes < off.writes ? 1 : 0;
  }
  EXPECT_GT(skippedArm, 0U) << "no ARM loop was skipped: the shard proves nothing";
  EXPECT_GT(skippedThumb, 0U) << "no Thumb loop was skipped: the shard proves nothing for Thumb";
  EXPECT_GT(skippedWriting, 0U) << "no loop that writes a register was skipped: nothing proved of those";
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedLoopShard, testing::Range(0U, kShards));

// Hand-written loops whose passes write a peripheral register and keep
// what changes where the comparison of registers, RAM and models has to
// look for it. Each must end alike with skipping on and off.
TEST(WritingLoops, EndAlikeWithSkippingOnAndOff) {
  namespace ac = armcode;
  struct Case {
    const char *name;
    std::function<void(loopgen::Code &)> body;  // after the set-up, from the loop head on
  };
  // r10: PINSEL0; r0: what each pass writes to it; the FIQ mode's r8
  // cleared (a reset leaves the banked registers as they were).
  const auto prologue = [](loopgen::Code &code) {
    code.constant(10, loopgen::kPinsel0);
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 0, 0, 0, 0), "mov r0, #0");
    code.arm(ac::msrControl(0xD1), "msr cpsr_c, #0xD1: FIQ mode");
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 8, 0, 0, 0), "mov r8, #0");
    code.arm(ac::msrControl(0xD3), "msr cpsr_c, #0xD3: Supervisor mode");
  };
  const Case kCases[] = {
      {"a count in the FIQ mode's own r8",
       [](loopgen::Code &code) {
         const std::uint32_t head = code.here();
         code.arm(ac::transferImm(false, false, 0, 10, 0), "loop: str r0, [r10]: PINSEL0");
         code.arm(ac::msrControl(0xD1), "msr cpsr_c, #0xD1: FIQ mode");
         code.arm(ac::dpImm(ac::al, ac::opAdd, false, 8, 8, 1, 0), "add r8, r8, #1: FIQ's r8");
         code.arm(ac::dpImm(ac::al, ac::opCmp, true, 0, 8, 1, 10), "cmp r8, #0x1000");
         code.arm(ac::msrControl(0xD3), "msr cpsr_c, #0xD3: back to Supervisor mode, the flags kept");
         code.arm(ac::branch(ac::ne, code.here(), head), "bne loop");
       }},
      {"a count in the SPSR's flags",
       [](loopgen::Code &code) {
         code.arm(0xE168F000U, "msr spsr_f, r0: the SPSR's flags cleared");
         const std::uint32_t head = code.here();
         code.arm(ac::transferImm(false, false, 0, 10, 0), "loop: str r0, [r10]: PINSEL0");
         code.arm(0xE14F1000U, "mrs r1, spsr");
         code.arm(ac::dpImm(ac::al, ac::opAdd, false, 1, 1, 0x10, 4), "add r1, r1, #0x10000000");
         code.arm(0xE168F001U, "msr spsr_f, r1");
         code.arm(ac::dpImm(ac::al, ac::opTst, true, 0, 1, 0xF0, 4), "tst r1, #0xF0000000");
         code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, 0, 0), "mov r1, #0: the pass leaves r1 as it found it");
         code.arm(ac::branch(ac::ne, code.here(), head), "bne loop");
       }},
      {"a loop in RAM whose compare is rewritten before it runs again",
       [](loopgen::Code &code) {
         // The same blocks at the same addresses both times: only the
         // instruction bytes tell the second loop's end from the first's.
         constexpr std::uint32_t kLoop = loopgen::kRamBase + 0x1000;
         const std::uint32_t loop[] = {
             ac::transferImm(false, false, 0, 10, 0),          // loop: str r0, [r10]: PINSEL0
             ac::dpImm(ac::al, ac::opAdd, false, 1, 1, 1, 0),  // add r1, r1, #1
             ac::dpImm(ac::al, ac::opCmp, true, 0, 1, 1, 12),  // cmp r1, #0x100
             ac::branch(ac::ne, 12, 0),                        // bne loop
             ac::dpReg(ac::al, ac::opMov, false, 15, 0, 14),   // mov pc, lr
         };
         code.constant(5, kLoop);
         for (std::uint32_t i = 0; i < std::size(loop); ++i) {
           code.constant(2, loop[i]);
           code.arm(ac::transferImm(false, false, 2, 5, 4 * i), "str r2, [r5, #4i]: the loop into RAM");
         }
         for (const std::uint32_t compare : {0U, ac::dpImm(ac::al, ac::opCmp, true, 0, 1, 1, 10)}) {
           if (compare != 0) {
             code.constant(2, compare);
             code.arm(ac::transferImm(false, false, 2, 5, 8), "str r2, [r5, #8]: now cmp r1, #0x1000");
           }
           code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, 0, 0), "mov r1, #0");
           code.arm(ac::dpReg(ac::al, ac::opMov, false, 14, 0, 15), "mov lr, pc");
           code.arm(ac::dpReg(ac::al, ac::opMov, false, 15, 0, 5), "mov pc, r5: the loop");
         }
       }},
  };
  sim::Board board;
  for (const Case &c : kCases) {
    loopgen::Code code;
    prologue(code);
    c.body(code);
    code.arm(ac::branch(ac::al, code.here(), code.here()), "b .");
    loopgen::Program p;
    p.code = code.bytes();
    p.timeLimit = sim::kPsPerSecond / 10;
    const loopgen::Outcome on = loopgen::run(board, p, true);
    const loopgen::Outcome off = loopgen::run(board, p, false);
    EXPECT_EQ(off.stop.reason, sim::StopReason::halted) << c.name;
    EXPECT_EQ(loopgen::differences(on, off), "") << c.name << "\n" << code.listing();
  }
}

}  // namespace
