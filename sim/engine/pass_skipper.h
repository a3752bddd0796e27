// The fast-forward: passes of a polling loop that can be shown to change
// nothing but time (and a counter) are accounted for without running them,
// up to just before the next scheduled event. The last few block starts
// since the last block that is not read-only are kept; when a block starts
// one of them again, the blocks since are a loop's pass, compared with the
// pass before it in the registers the pass uses. What a pass must be is in
// loop_skip.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/timeline.h"
#include "engine/engine_binding.h"
#include "engine/loop_skip.h"

namespace sim {

class BlockFacts;
class DebugControl;
class VirtualClock;

class PassSkipper {
 public:
  PassSkipper(EngineBinding &binding, VirtualClock &clock, const BlockFacts &facts, const DebugControl &debug)
      : binding_(binding), clock_(clock), facts_(facts), debug_(debug) {}

  // See Cpu::setFastForward.
  void set(bool on, std::function<Picoseconds()> horizon, std::function<std::uint64_t()> effects);
  bool on() const { return on_; }

  // At a block start, once the models have caught up with it: `writes` is
  // the count of register writes made so far, and no pass is skipped past
  // `timeLimit`.
  void atBlock(std::uint32_t pc, std::uint32_t size, bool readOnly, bool thumb, std::uint64_t writes,
               Picoseconds timeLimit) {
    if (!readOnly) {
      // No pass through this block can be skipped, so no block before it
      // can start one that can: they are forgotten. Most blocks end here,
      // spared the search for a pass.
      recentCount_ = 0;
      polls_[latest_].valid = false;
      return;
    }
    atReadOnlyBlock(pc, size, thumb, writes, timeLimit);
  }
  // The blocks run so far no longer lead to the next one (the PC was set,
  // or code or hooks changed).
  void forget() {
    polls_[latest_].valid = false;
    recentCount_ = 0;
  }
  // The code changed: what was proved of its loops no longer holds.
  void forgetLoops() { shapes_.clear(); }

 private:
  struct RecentBlock {
    std::uint32_t pc = 0;
    std::uint32_t size = 0;  // every block kept is read-only
    bool thumb = false;
  };
  struct PollPass {
    bool valid = false;
    std::uint32_t pc = 0;
    std::size_t length = 0;
    std::uint64_t signature = 0;  // of the blocks of the pass
    std::uint64_t shape = 0;      // the id of its PassShape
    std::uint64_t instructions = 0;
    std::uint64_t writes = 0;
    std::uint64_t effects = 0;
    std::array<std::uint32_t, 16> regs{};  // r0-r14, CPSR
  };
  static constexpr std::size_t kRecentBlocks = 8;  // the longest pass looked for, in blocks

  const RecentBlock &recent(std::size_t back) const {
    return recent_[(recentNext_ + kRecentBlocks - back) % kRecentBlocks];
  }
  // What is worked out once for a pass: its blocks, the registers its
  // instructions use (registersUsed) and, for each register that came to
  // change from one pass to the next, whether it is a counter. Kept by
  // signature, checked block by block; one that is worked out again for
  // other blocks of the same signature gets a new id, so that two passes
  // are the same pass only with the same id.
  struct PassShape {
    std::uint64_t id = 0;                             // 0: not worked out yet
    std::array<RecentBlock, kRecentBlocks> blocks{};  // oldest last
    std::size_t length = 0;
    std::uint16_t used = 0;
    EngineBinding::RegisterSet usedSet;  // `used`, as the engine reads it
    std::uint16_t counterKnown = 0;      // registers asked about so far
    std::array<std::optional<CounterLoop>, 15> counters{};
  };
  void atReadOnlyBlock(std::uint32_t pc, std::uint32_t size, bool thumb, std::uint64_t writes, Picoseconds timeLimit);
  bool breakpointInPass(std::size_t length) const;
  std::vector<std::uint32_t> passWords(std::size_t length) const;
  PassShape &shapeOfPass(std::size_t length, std::uint64_t signature);

  EngineBinding &binding_;
  VirtualClock &clock_;
  const BlockFacts &facts_;
  const DebugControl &debug_;
  bool on_ = false;
  std::function<Picoseconds()> horizon_;
  std::function<std::uint64_t()> effects_;
  std::array<RecentBlock, kRecentBlocks> recent_{};
  std::size_t recentNext_ = 0;
  std::size_t recentCount_ = 0;
  // The pass at the last loop head and the one before it, in turn: each
  // new pass is written over the older, with no copy of either.
  std::array<PollPass, 2> polls_{};
  std::size_t latest_ = 0;
  std::unordered_map<std::uint64_t, PassShape> shapes_;  // by signature
  std::uint64_t lastShape_ = 0;
};

}  // namespace sim
