// What the per-block checks need to know of a translated block, read from
// its bytes once per block start, size and state (the same bytes mean
// another thing in ARM and in Thumb state) and kept until code changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace sim {

class EngineBinding;

class BlockFacts {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Info {
    bool selfBranch = false;             // the block is the `b .` of its state
    bool readOnly = false;               // loads and arithmetic only, then at most a plain branch
    std::uint32_t firstCoprocessor = 0;  // a coprocessor instruction in the block, or kNone
    bool mayChangeState = true;          // an instruction in it may leave the core in the other state
    bool otherBanks = true;              // an instruction in it may write another mode's registers or an SPSR
    std::uint32_t backTarget = kNone;    // where the plain branch it ends in goes, if that is back: a loop's head
  };

  explicit BlockFacts(const EngineBinding &binding) : binding_(binding) {}

  const Info &of(std::uint32_t pc, std::uint32_t size, bool thumb) {
    const std::uint64_t key =
        (static_cast<std::uint64_t>(pc) << 32) | (static_cast<std::uint64_t>(size) << 1) | (thumb ? 1U : 0U);
    Recent &recent = recent_[(pc >> 1) % kRecentSlots];
    if (recent.info != nullptr && recent.key == key) {
      return *recent.info;  // inline: this is nearly every block
    }
    return lookUp(key, recent, pc, size, thumb);
  }
  // The block's instructions as ARM words (a Thumb one as its ARM
  // equivalent; with `calls`, BL's halves and BX too, see
  // armEquivalentWithCalls); none where the bytes are not code this can
  // read.
  std::vector<std::uint32_t> words(std::uint32_t pc, std::uint32_t size, bool thumb, bool calls = false) const;
  // The first ARM coprocessor instruction in [from, end), or kNone.
  std::uint32_t nextCoprocessor(std::uint32_t from, std::uint32_t end) const;
  // Code or the hooks on it changed.
  void forget() {
    blocks_.clear();
    recent_.fill(Recent{});
  }

 private:
  const EngineBinding &binding_;
  std::unordered_map<std::uint64_t, Info> blocks_;  // by start, size and state
  // The block last looked up in each slot (by its start), in front of the
  // map: asked at every block, the map's hashing and probing cost more than
  // the rest of a block start.
  struct Recent {
    std::uint64_t key = 0;
    const Info *info = nullptr;  // none yet
  };
  static constexpr std::size_t kRecentSlots = 1024;
  std::array<Recent, kRecentSlots> recent_{};
  // The kept facts of a block not in its slot, or its facts worked out.
  const Info &lookUp(std::uint64_t key, Recent &recent, std::uint32_t pc, std::uint32_t size, bool thumb);
};

}  // namespace sim
