// The fast-forward on generated loops: each program of the seed table runs
// with skipping on and off, and the two runs must end alike (stop, PC,
// registers, flags, RAM, instruction count, virtual time, diagnostics). A
// classifier that skips a pass it could not prove the same shows up here as
// a loop that ends elsewhere or at another time.
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
