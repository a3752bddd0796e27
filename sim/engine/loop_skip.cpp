#include "engine/loop_skip.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace sim {

namespace {

constexpr std::uint32_t kCondAlways = 0xE;
constexpr std::uint32_t kOpSub = 0x2;
constexpr std::uint32_t kOpAdd = 0x4;
constexpr std::uint32_t kOpCmp = 0xA;
constexpr std::uint32_t kOpCmn = 0xB;
constexpr std::uint32_t kOpMov = 0xD;
constexpr std::uint32_t kOpMvn = 0xF;

unsigned field(std::uint32_t word, unsigned shift) {
  return (word >> shift) & 0xFU;
}

std::uint16_t bit(unsigned reg) {
  return static_cast<std::uint16_t>(1U << reg);
}

bool isDataProcessing(std::uint32_t word) {
  const std::uint32_t cls = (word >> 25) & 7U;
  return cls == 1 || (cls == 0 && (word & 0x90U) != 0x90U && (word & 0x0FFFFFF0U) != 0x012FFF10U);
}

std::uint32_t immediate(std::uint32_t word) {
  const std::uint32_t imm = word & 0xFFU;
  const unsigned rotate = 2 * ((word >> 8) & 0xFU);
  return rotate == 0 ? imm : (imm >> rotate) | (imm << (32 - rotate));
}

// The registers an instruction isReadOnlyInstruction accepts may read.
std::uint16_t reads(std::uint32_t word) {
  switch ((word >> 25) & 7U) {
    case 0:
      if ((word & 0x90U) == 0x90U) {
        if ((word & 0x60U) == 0) {  // multiplies: every register field
          return bit(field(word, 16)) | bit(field(word, 12)) | bit(field(word, 8)) | bit(field(word, 0));
        }
        const bool immediateOffset = (word & (1U << 22)) != 0;
        return static_cast<std::uint16_t>(bit(field(word, 16)) | (immediateOffset ? 0 : bit(field(word, 0))));
      } else {
        const std::uint32_t op = field(word, 21);
        std::uint16_t r = bit(field(word, 0));
        if (op != kOpMov && op != kOpMvn) {
          r |= bit(field(word, 16));
        }
        if ((word & 0x10U) != 0) {
          r |= bit(field(word, 8));
        }
        return r;
      }
    case 1: {
      const std::uint32_t op = field(word, 21);
      return (op != kOpMov && op != kOpMvn) ? bit(field(word, 16)) : 0;
    }
    case 2:
    case 4:
      return bit(field(word, 16));
    case 3:
      return bit(field(word, 16)) | bit(field(word, 0));
    default:
      return 0xFFFF;
  }
}

// The registers it may write.
std::uint16_t writes(std::uint32_t word) {
  const bool load = ((word >> 20) & 1U) != 0;
  const bool writeBack = ((word >> 21) & 1U) != 0 || ((word >> 24) & 1U) == 0;
  switch ((word >> 25) & 7U) {
    case 0:
      if ((word & 0x90U) == 0x90U) {
        if ((word & 0x60U) == 0) {
          return bit(field(word, 16)) | bit(field(word, 12));
        }
        return static_cast<std::uint16_t>(bit(field(word, 12)) | (writeBack ? bit(field(word, 16)) : 0));
      }
      [[fallthrough]];
    case 1: {
      const std::uint32_t op = field(word, 21);
      const bool compare = op >= 0x8 && op <= 0xB;
      return compare ? 0 : bit(field(word, 12));
    }
    case 2:
    case 3:
      return static_cast<std::uint16_t>((load ? bit(field(word, 12)) : 0) | (writeBack ? bit(field(word, 16)) : 0));
    case 4:
      return static_cast<std::uint16_t>((word & 0xFFFFU) | (((word >> 21) & 1U) != 0 ? bit(field(word, 16)) : 0));
    default:
      return 0xFFFF;
  }
}

// Passes before `value`, moving by `delta` a pass, reaches `target`.
std::uint64_t passesBefore(std::uint32_t value, std::uint32_t delta, std::uint32_t target) {
  const bool up = delta < 0x80000000U;
  const std::uint32_t step = up ? delta : static_cast<std::uint32_t>(0U - delta);
  const std::uint32_t distance = up ? target - value : value - target;
  // cppcheck-suppress knownConditionTrueFalse ; a zero step is refused by counterLoop, kept out here too
  if (distance == 0 || step == 0) {
    return 0;
  }
  return (static_cast<std::uint64_t>(distance) - 1) / step;
}

}  // namespace

bool isReadOnlyInstruction(std::uint32_t word) {
  const std::uint32_t rd = field(word, 12);
  const bool load = ((word >> 20) & 1U) != 0;
  if ((word >> 28) == 0xFU) {
    return false;
  }
  switch ((word >> 25) & 7U) {
    case 0:
      if ((word & 0x0FFFFFF0U) == 0x012FFF10U) {
        return false;  // BX
      }
      if ((word & 0x90U) == 0x90U) {
        if ((word & 0x60U) == 0) {
          // Multiplies read and write registers only; SWP stores.
          return (word & 0x0FB00FF0U) != 0x01000090U && field(word, 16) != 15;
        }
        return load && rd != 15;  // halfword and signed transfers
      }
      return rd != 15;
    case 1:
      return rd != 15;
    case 2:
      return load && rd != 15;
    case 3:
      return (word & 0x10U) == 0 && load && rd != 15;  // bit 4 set: undefined
    case 4:
      return load && (word & 0x8000U) == 0;  // LDM without the PC
    default:
      return false;
  }
}

bool isPlainBranch(std::uint32_t word) {
  return (word & 0x0F000000U) == 0x0A000000U && (word >> 28) != 0xFU;
}

std::optional<CounterLoop> counterLoop(const std::vector<std::uint32_t> &words, unsigned counter) {
  if (counter >= 15) {
    return std::nullopt;
  }
  CounterLoop loop;
  bool stepped = false;
  std::uint16_t written = 0;
  for (const std::uint32_t w : words) {
    if (!isPlainBranch(w)) {
      written |= writes(w);
    }
  }
  for (const std::uint32_t w : words) {
    if (isPlainBranch(w)) {
      continue;
    }
    const bool always = (w >> 28) == kCondAlways;
    const bool immediateOperand = ((w >> 25) & 7U) == 1;
    const std::uint32_t op = field(w, 21);
    const bool setsFlags = ((w >> 20) & 1U) != 0;
    const bool onCounter = isDataProcessing(w) && field(w, 16) == counter;
    if (onCounter && always && immediateOperand && field(w, 12) == counter && (op == kOpAdd || op == kOpSub)) {
      if (stepped) {
        return std::nullopt;  // stepped twice
      }
      stepped = true;
      const std::uint32_t imm = immediate(w);
      loop.delta = op == kOpAdd ? imm : 0U - imm;
      if (setsFlags) {
        loop.flagOps.push_back({false, false, 0, op == kOpAdd ? 0U - imm : imm});
      }
      continue;
    }
    if (onCounter && always && setsFlags && (op == kOpCmp || op == kOpCmn)) {
      CounterLoop::FlagOp check{stepped, false, 0, 0};
      if (immediateOperand) {
        check.x = op == kOpCmp ? immediate(w) : 0U - immediate(w);
      } else if ((w & 0xFF0U) == 0 && op == kOpCmp && field(w, 0) != counter && (written & bit(field(w, 0))) == 0) {
        check.againstReg = true;
        check.reg = field(w, 0);
      } else {
        return std::nullopt;
      }
      loop.flagOps.push_back(check);
      continue;
    }
    if ((reads(w) & bit(counter)) != 0 || (writes(w) & bit(counter)) != 0) {
      return std::nullopt;  // the counter used any other way
    }
  }
  if (!stepped || loop.delta == 0) {
    return std::nullopt;
  }
  return loop;
}

std::uint64_t passesWithSameFlags(const CounterLoop &loop, std::uint32_t previous, const std::uint32_t *regs) {
  std::uint64_t passes = std::numeric_limits<std::uint64_t>::max();
  for (const CounterLoop::FlagOp &op : loop.flagOps) {
    const std::uint32_t x = op.againstReg ? regs[op.reg] : op.x;
    // The counter as this op saw it in the pass that just ran.
    const std::uint32_t seen = previous + (op.afterStep ? loop.delta : 0U);
    // Where a flag of counter - x can change: Z and C around x, N around
    // x and x + 2^31, C and V where the counter itself wraps.
    for (const std::uint32_t edge :
         {x - 1, x, x + 1, 0xFFFFFFFFU, 0U, 0x7FFFFFFFU, 0x80000000U, x + 0x7FFFFFFFU, x + 0x80000000U}) {
      passes = std::min(passes, passesBefore(seen, loop.delta, edge));
    }
  }
  return passes;
}

}  // namespace sim
