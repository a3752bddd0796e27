#include "engine/block_facts.h"

#include <cstring>

#include "engine/cpu.h"
#include "engine/engine_binding.h"
#include "engine/loop_skip.h"

namespace sim {

namespace {

constexpr std::uint16_t kThumbBranchToSelf = 0xE7FE;  // b . in Thumb state

// CDP, MCR, MRC, LDC, STC: this core has no coprocessor to answer them.
bool isCoprocessor(std::uint32_t word) {
  const std::uint32_t op = (word >> 24) & 0xFU;
  return op >= 0xC && op <= 0xE;
}

// Whether an ARM instruction may leave the core in the other state: BX, a
// write of the CPSR, an exception return, any other write of the PC but a
// branch, or an exception. Erring on the side of yes costs one read of
// the CPSR at the next block.
bool armMayChangeState(std::uint32_t word) {
  if ((word >> 28) == 0xFU) {
    return true;
  }
  const std::uint32_t rd = (word >> 12) & 0xFU;
  const std::uint32_t rn = (word >> 16) & 0xFU;
  switch ((word >> 25) & 7U) {
    case 0:
    case 1:
      if ((word & 0x01900000U) == 0x01000000U) {
        return true;  // TST to CMN without S: MRS, MSR, BX, SWP
      }
      if (((word >> 25) & 7U) == 0 && (word & 0x90U) == 0x90U) {
        return rd == 15 || rn == 15;  // multiplies and halfword transfers
      }
      return rd == 15;
    case 2:
    case 3:
      return ((word >> 20) & 1U) != 0 && rd == 15;
    case 4:  // LDM ^ restores the CPSR, and a load of the PC
      return (word & (1U << 22)) != 0 || ((word & (1U << 20)) != 0 && (word & (1U << 15)) != 0);
    case 5:
      return false;  // B and BL
    default:
      return true;  // coprocessor instructions and SWI
  }
}

// The same for a Thumb instruction: BX, a high-register operation on the
// PC, POP with the PC, SWI and the undefined space beside it.
bool thumbMayChangeState(std::uint16_t half) {
  const std::uint32_t top = half & 0xFF00U;
  return top == 0x4700U || ((half & 0xFC00U) == 0x4400U && (half & 0x87U) == 0x87U) || top == 0xBD00U ||
         top == 0xDE00U || top == 0xDF00U;
}

}  // namespace

std::uint32_t BlockFacts::nextCoprocessor(std::uint32_t from, std::uint32_t end) const {
  for (std::uint32_t at = from; at + 4 <= end; at += 4) {
    const std::uint8_t *p = binding_.hostPointer(at, 4);
    std::uint32_t word = 0;
    if (p != nullptr) {
      std::memcpy(&word, p, 4);
    }
    if (isCoprocessor(word)) {
      return at;
    }
  }
  return kNone;
}

const BlockFacts::Info &BlockFacts::lookUp(std::uint64_t key, Recent &recent, std::uint32_t pc, std::uint32_t size,
                                           bool thumb) {
  const auto found = blocks_.find(key);
  if (found != blocks_.end()) {
    recent = Recent{key, &found->second};
    return found->second;
  }
  Info info;
  const std::uint8_t *p = binding_.hostPointer(pc, size);
  if (p != nullptr && size == 2 && thumb) {
    std::uint16_t half = 0;
    std::memcpy(&half, p, 2);
    info.selfBranch = half == kThumbBranchToSelf;
  } else if (p != nullptr && size == 4 && !thumb) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, 4);
    info.selfBranch = word == Cpu::kBranchToSelf;
  }
  // A branch to itself is a read-only pass like any other: while the board
  // has not settled (a frame still going out), its passes up to the next
  // event are skipped, and the stop comes at the block it would have.
  const std::vector<std::uint32_t> all = words(pc, size, thumb);
  bool readOnly = !all.empty();
  for (std::size_t i = 0; i < all.size() && readOnly; ++i) {
    readOnly = isReadOnlyInstruction(all[i]) || (i + 1 == all.size() && isPlainBranch(all[i]));
  }
  info.readOnly = readOnly;
  // Thumb state has no coprocessor instructions (and the two halves of a
  // Thumb BL, read as one word, look like one).
  info.firstCoprocessor = thumb ? kNone : nextCoprocessor(pc, pc + size);
  const std::uint32_t width = thumb ? 2 : 4;
  if (p != nullptr && size % width == 0) {
    info.mayChangeState = false;
    info.otherBanks = false;  // Thumb state reaches them only through an exception
    for (std::uint32_t at = 0; at < size; at += width) {
      if (thumb) {
        std::uint16_t half = 0;
        std::memcpy(&half, p + at, 2);
        info.mayChangeState = info.mayChangeState || thumbMayChangeState(half);
      } else {
        std::uint32_t word = 0;
        std::memcpy(&word, p + at, 4);
        info.mayChangeState = info.mayChangeState || armMayChangeState(word);
        info.otherBanks = info.otherBanks || mayWriteOtherBanks(word);
      }
    }
  }
  if (p != nullptr && size >= width && size % width == 0) {
    const std::uint32_t at = pc + size - width;  // the last instruction
    std::uint32_t target = kNone;
    if (thumb) {
      std::uint16_t half = 0;
      std::memcpy(&half, p + size - 2, 2);
      if ((half & 0xF000U) == 0xD000U && ((half >> 8) & 0xFU) < 0xEU) {  // B<cond>
        target = at + 4 + static_cast<std::uint32_t>(static_cast<std::int8_t>(half & 0xFFU)) * 2;
      } else if ((half & 0xF800U) == 0xE000U) {  // B
        const std::uint32_t imm = half & 0x7FFU;
        target = at + 4 + ((imm & 0x400U) != 0 ? (imm | 0xFFFFF800U) : imm) * 2;
      }
    } else {
      std::uint32_t word = 0;
      std::memcpy(&word, p + size - 4, 4);
      if (isPlainBranch(word)) {
        const std::uint32_t imm = word & 0xFFFFFFU;
        target = at + 8 + ((imm & 0x800000U) != 0 ? (imm | 0xFF000000U) : imm) * 4;
      }
    }
    if (target != kNone && target <= at) {
      info.backTarget = target;
    }
  }
  const Info &kept = blocks_.emplace(key, info).first->second;
  recent = Recent{key, &kept};
  return kept;
}

std::vector<std::uint32_t> BlockFacts::words(std::uint32_t pc, std::uint32_t size, bool thumb, bool calls) const {
  std::vector<std::uint32_t> words;
  const std::uint8_t *p = binding_.hostPointer(pc, size);
  const std::uint32_t width = thumb ? 2 : 4;
  if (p == nullptr || size % width != 0) {
    return words;  // not code this can read: no block of a pass
  }
  for (std::uint32_t at = 0; at < size; at += width) {
    if (thumb) {
      std::uint16_t half = 0;
      std::memcpy(&half, p + at, 2);
      words.push_back(calls ? armEquivalentWithCalls(half) : armEquivalent(half));
    } else {
      std::uint32_t word = 0;
      std::memcpy(&word, p + at, 4);
      words.push_back(word);
    }
  }
  return words;
}

}  // namespace sim
