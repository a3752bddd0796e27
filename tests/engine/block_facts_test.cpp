// Block facts are kept by start, size and state: blocks that share a start,
// or whose starts fall in the same slot of the lookup in front of the kept
// facts, each keep their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/block_facts.h"
#include "engine/cpu.h"
#include "engine/engine_binding.h"

namespace {

constexpr std::uint32_t kArmBranchToSelf = sim::Cpu::kBranchToSelf;
constexpr std::uint32_t kArmNop = 0xE1A00000;               // mov r0, r0
constexpr std::uint32_t kThumbBranchesToSelf = 0xE7FEE7FE;  // two Thumb `b .`, one ARM word that is not

struct Block {
  const char *what;
  std::uint32_t pc;
  std::uint32_t size;
  bool thumb;
  bool selfBranch;
};

TEST(BlockFacts, EachBlockKeepsItsOwnFactsWhateverItShares) {
  const sim::CpuMemories memories{{0, 0x10000}, {0x40000000, 0x1000}, {0x7FFFE000, 0x2000}};
  sim::Cpu cpu(
      memories, {}, [](std::uint32_t, unsigned) { return 0U; }, [](std::uint32_t, unsigned, std::uint32_t) {});
  sim::EngineBinding binding(cpu, memories, {});
  const auto put = [&](std::uint32_t address, std::uint32_t word) {
    std::memcpy(binding.hostPointer(address, 4), &word, 4);
  };
  put(0x100, kArmBranchToSelf);
  put(0x104, kArmNop);
  put(0x900, kArmNop);  // starts 2 KiB apart share a slot, and so do these
  put(0x1100, kArmBranchToSelf);
  put(0x2000, kThumbBranchesToSelf);
  const Block blocks[] = {
      {"ARM b .", 0x100, 4, false, true},
      {"the same start, a longer block", 0x100, 8, false, false},
      {"a start 2 KiB further on", 0x900, 4, false, false},
      {"a start 4 KiB further on", 0x1100, 4, false, true},
      {"Thumb b .", 0x2000, 2, true, true},
      {"the same bytes as an ARM word", 0x2000, 4, false, false},
  };
  sim::BlockFacts facts(binding);
  // Each asked first in turn (each evicting the one before from its slot),
  // then again in the other order.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
      const Block &b = blocks[round == 0 ? i : std::size(blocks) - 1 - i];
      EXPECT_EQ(facts.of(b.pc, b.size, b.thumb).selfBranch, b.selfBranch) << b.what << ", round " << round;
      EXPECT_EQ(facts.of(b.pc, b.size, b.thumb).selfBranch, b.selfBranch) << b.what << " asked twice";
    }
  }
  // Code that changed is read afresh.
  put(0x100, kArmNop);
  facts.forget();
  EXPECT_FALSE(facts.of(0x100, 4, false).selfBranch);
}

}  // namespace
