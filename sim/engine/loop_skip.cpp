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

// The registers an instruction may read (a store reads the registers it
// stores; every register for the classes not told apart).
std::uint16_t reads(std::uint32_t word) {
  const bool store = ((word >> 20) & 1U) == 0;
  switch ((word >> 25) & 7U) {
    case 0:
      if ((word & 0x90U) == 0x90U) {
        if ((word & 0x60U) == 0) {  // multiplies: every register field
          return bit(field(word, 16)) | bit(field(word, 12)) | bit(field(word, 8)) | bit(field(word, 0));
        }
        const bool immediateOffset = (word & (1U << 22)) != 0;
        return static_cast<std::uint16_t>(bit(field(word, 16)) | (immediateOffset ? 0 : bit(field(word, 0))) |
                                          (store ? bit(field(word, 12)) : 0));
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
      return bit(field(word, 16)) | (store ? bit(field(word, 12)) : 0);
    case 3:
      return bit(field(word, 16)) | bit(field(word, 0)) | (store ? bit(field(word, 12)) : 0);
    case 4:
      return static_cast<std::uint16_t>(bit(field(word, 16)) | (store ? (word & 0xFFFFU) : 0));
    case 5:
      return 0;  // B, BL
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
      if ((word & 0x0FBF0FFFU) == 0x010F0000U) {
        return bit(field(word, 12));  // MRS
      }
      const std::uint32_t op = field(word, 21);
      const bool compare = op >= 0x8 && op <= 0xB;
      return compare ? 0 : bit(field(word, 12));
    }
    case 2:
    case 3:
      return static_cast<std::uint16_t>((load ? bit(field(word, 12)) : 0) | (writeBack ? bit(field(word, 16)) : 0));
    case 4:
      return static_cast<std::uint16_t>((load ? (word & 0xFFFFU) : 0) |
                                        (((word >> 21) & 1U) != 0 ? bit(field(word, 16)) : 0));
    case 5:
      return ((word >> 24) & 1U) != 0 ? bit(14) : 0;  // BL writes the link register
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

std::uint16_t registersUsed(const std::vector<std::uint32_t> &words) {
  std::uint16_t used = 0;
  for (const std::uint32_t w : words) {
    if (!isPlainBranch(w)) {
      // Rd as well, whatever the instruction: MRS writes it.
      used |= reads(w) | writes(w) | bit(field(w, 12));
    }
  }
  return used;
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

// Thumb instructions by format, each as the ARM instruction the core runs
// for it. Every Thumb data-processing instruction on low registers sets the
// flags, so its ARM form has S set; the hi-register ADD, MOV and the
// address arithmetic do not.
namespace {

constexpr std::uint32_t kArmAlways = 0xE0000000U;
constexpr std::uint32_t kSetFlags = 1U << 20;
constexpr std::uint32_t kImmediateOperand = 1U << 25;
constexpr unsigned kRegPc = 15;
constexpr unsigned kRegSp = 13;

std::uint32_t low3(std::uint16_t half, unsigned shift) {
  return (static_cast<std::uint32_t>(half) >> shift) & 7U;
}

// Data processing: op, Rn, Rd and operand 2 (bits 11:0, with bit 25 for an
// immediate).
std::uint32_t armDp(std::uint32_t op, bool setFlags, std::uint32_t rn, std::uint32_t rd, std::uint32_t operand) {
  return kArmAlways | (op << 21) | (setFlags ? kSetFlags : 0U) | (rn << 16) | (rd << 12) | operand;
}

// A register shifted by a register: `rm` shifted (type 0-3) by `rs`.
std::uint32_t byRegister(std::uint32_t rm, std::uint32_t type, std::uint32_t rs) {
  return (rs << 8) | (type << 5) | 0x10U | rm;
}

// The format-4 ALU operations, in their Thumb order.
std::uint32_t thumbAlu(std::uint16_t half) {
  constexpr std::uint32_t kAnd = 0x0, kEor = 0x1, kAdc = 0x5, kSbc = 0x6, kTst = 0x8, kRsb = 0x3, kCmpOp = 0xA,
                          kCmnOp = 0xB, kOrr = 0xC, kBic = 0xE;
  const std::uint32_t rd = low3(half, 0);
  const std::uint32_t rs = low3(half, 3);
  switch ((half >> 6) & 0xFU) {
    case 0x0:
      return armDp(kAnd, true, rd, rd, rs);
    case 0x1:
      return armDp(kEor, true, rd, rd, rs);
    case 0x2:  // LSL, LSR, ASR, ROR by a register
      return armDp(kOpMov, true, 0, rd, byRegister(rd, 0, rs));
    case 0x3:
      return armDp(kOpMov, true, 0, rd, byRegister(rd, 1, rs));
    case 0x4:
      return armDp(kOpMov, true, 0, rd, byRegister(rd, 2, rs));
    case 0x5:
      return armDp(kAdc, true, rd, rd, rs);
    case 0x6:
      return armDp(kSbc, true, rd, rd, rs);
    case 0x7:
      return armDp(kOpMov, true, 0, rd, byRegister(rd, 3, rs));
    case 0x8:
      return armDp(kTst, true, rd, 0, rs);
    case 0x9:  // NEG: RSBS rd, rs, #0
      return armDp(kRsb, true, rs, rd, kImmediateOperand);
    case 0xA:
      return armDp(kCmpOp, true, rd, 0, rs);
    case 0xB:
      return armDp(kCmnOp, true, rd, 0, rs);
    case 0xC:
      return armDp(kOrr, true, rd, rd, rs);
    case 0xD:  // MULS rd, rs, rd
      return kArmAlways | kSetFlags | (rd << 16) | (rd << 8) | 0x90U | rs;
    case 0xE:
      return armDp(kBic, true, rd, rd, rs);
    default:
      return armDp(kOpMvn, true, 0, rd, rs);
  }
}

// Format 5: ADD, CMP, MOV on any register, and BX.
std::uint32_t thumbHiRegister(std::uint16_t half) {
  const std::uint32_t rd = low3(half, 0) | ((half >> 4) & 8U);
  const std::uint32_t rs = low3(half, 3) | ((half >> 3) & 8U);
  switch ((half >> 8) & 3U) {
    case 0:
      return armDp(kOpAdd, false, rd, rd, rs);
    case 1:
      return armDp(kOpCmp, true, rd, 0, rs);
    case 2:
      return armDp(kOpMov, false, 0, rd, rs);
    default:
      return kNoArmEquivalent;  // BX: leaves the pass, and maybe the state
  }
}

// Formats 7 to 11: loads and stores.
std::uint32_t thumbTransfer(std::uint16_t half) {
  const std::uint32_t rd = low3(half, 0);
  const std::uint32_t rb = low3(half, 3);
  const std::uint32_t ro = low3(half, 6);
  const std::uint32_t imm5 = (half >> 6) & 0x1FU;
  constexpr std::uint32_t kLoadBit = 1U << 20;
  const std::uint32_t load = ((half >> 11) & 1U) != 0 ? kLoadBit : 0U;
  constexpr std::uint32_t kWordOffset = 0xE5800000U;    // LDR/STR rd, [rn, #imm]
  constexpr std::uint32_t kWordRegister = 0xE7800000U;  // LDR/STR rd, [rn, rm]
  constexpr std::uint32_t kHalfRegister = 0xE1800090U;  // LDRH/STRH/LDRSB/LDRSH rd, [rn, rm], by bits 6:5
  constexpr std::uint32_t kHalfOffset = 0xE1C000B0U;    // LDRH/STRH rd, [rn, #imm]
  constexpr std::uint32_t kByte = 1U << 22;
  if ((half & 0xF200U) == 0x5000U) {  // format 7: word or byte, register offset
    return kWordRegister | load | (((half >> 10) & 1U) != 0 ? kByte : 0U) | (rb << 16) | (rd << 12) | ro;
  }
  if ((half & 0xF200U) == 0x5200U) {  // format 8: halfword and signed, register offset
    const bool h = ((half >> 11) & 1U) != 0;
    const bool sign = ((half >> 10) & 1U) != 0;
    const std::uint32_t isLoad = (h || sign) ? kLoadBit : 0U;  // only STRH stores
    const std::uint32_t sh = sign ? (h ? 3U : 2U) : 1U;
    return kHalfRegister | isLoad | (rb << 16) | (rd << 12) | (sh << 5) | ro;
  }
  if ((half & 0xE000U) == 0x6000U) {  // format 9: word or byte, immediate offset
    const bool byte = ((half >> 12) & 1U) != 0;
    return kWordOffset | load | (byte ? kByte : 0U) | (rb << 16) | (rd << 12) | (byte ? imm5 : imm5 * 4);
  }
  if ((half & 0xF000U) == 0x8000U) {  // format 10: halfword, immediate offset
    const std::uint32_t offset = imm5 * 2;
    return kHalfOffset | load | (rb << 16) | (rd << 12) | ((offset >> 4) << 8) | (offset & 0xFU);
  }
  // Format 11: SP-relative word.
  return kWordOffset | load | (kRegSp << 16) | (low3(half, 8) << 12) | ((half & 0xFFU) * 4);
}

}  // namespace

std::uint32_t armEquivalent(std::uint16_t half) {
  constexpr std::uint32_t kRotateBy30 = 0xF00U;  // an 8-bit immediate times 4
  const unsigned top = half >> 13;
  if (top == 0) {
    if ((half & 0x1800U) != 0x1800U) {  // format 1: shift by an immediate
      const std::uint32_t type = (half >> 11) & 3U;
      return armDp(kOpMov, true, 0, low3(half, 0), (((half >> 6) & 0x1FU) << 7) | (type << 5) | low3(half, 3));
    }
    // Format 2: ADD/SUB of a register or a 3-bit immediate.
    const bool immediate = ((half >> 10) & 1U) != 0;
    const std::uint32_t op = ((half >> 9) & 1U) != 0 ? kOpSub : kOpAdd;
    return armDp(op, true, low3(half, 3), low3(half, 0), (immediate ? kImmediateOperand : 0U) | low3(half, 6));
  }
  if (top == 1) {  // format 3: MOV, CMP, ADD, SUB with an 8-bit immediate
    const std::uint32_t rd = low3(half, 8);
    const std::uint32_t imm = kImmediateOperand | (half & 0xFFU);
    switch ((half >> 11) & 3U) {
      case 0:
        return armDp(kOpMov, true, 0, rd, imm);
      case 1:
        return armDp(kOpCmp, true, rd, 0, imm);
      case 2:
        return armDp(kOpAdd, true, rd, rd, imm);
      default:
        return armDp(kOpSub, true, rd, rd, imm);
    }
  }
  if ((half & 0xFC00U) == 0x4000U) {
    return thumbAlu(half);
  }
  if ((half & 0xFC00U) == 0x4400U) {
    return thumbHiRegister(half);
  }
  if ((half & 0xF800U) == 0x4800U) {  // format 6: PC-relative load
    return 0xE59F0000U | (low3(half, 8) << 12) | ((half & 0xFFU) * 4);
  }
  if ((half & 0xF000U) == 0x5000U || (half & 0xE000U) == 0x6000U || (half & 0xE000U) == 0x8000U) {
    return thumbTransfer(half);
  }
  if ((half & 0xF000U) == 0xA000U) {  // format 12: address from PC or SP
    const std::uint32_t rn = ((half >> 11) & 1U) != 0 ? kRegSp : kRegPc;
    return armDp(kOpAdd, false, rn, low3(half, 8), kImmediateOperand | kRotateBy30 | (half & 0xFFU));
  }
  if ((half & 0xFF00U) == 0xB000U) {  // format 13: SP up or down
    const std::uint32_t op = ((half >> 7) & 1U) != 0 ? kOpSub : kOpAdd;
    return armDp(op, false, kRegSp, kRegSp, kImmediateOperand | kRotateBy30 | (half & 0x7FU));
  }
  if ((half & 0xF600U) == 0xB400U) {  // format 14: PUSH {..., LR}, POP {..., PC}
    const bool pop = ((half >> 11) & 1U) != 0;
    const std::uint32_t extra = ((half >> 8) & 1U) != 0 ? (pop ? 1U << kRegPc : 1U << 14) : 0U;
    return (pop ? 0xE8BD0000U : 0xE92D0000U) | extra | (half & 0xFFU);
  }
  if ((half & 0xF000U) == 0xC000U) {  // format 15: LDMIA/STMIA with write-back
    const bool load = ((half >> 11) & 1U) != 0;
    return (load ? 0xE8B00000U : 0xE8A00000U) | (low3(half, 8) << 16) | (half & 0xFFU);
  }
  if ((half & 0xF000U) == 0xD000U) {  // format 16: B<cond>; 0xE is undefined, 0xF is SWI
    const std::uint32_t cond = (half >> 8) & 0xFU;
    return cond >= kCondAlways ? kNoArmEquivalent : (cond << 28) | 0x0A000000U | (half & 0xFFU);
  }
  if ((half & 0xF800U) == 0xE000U) {  // format 18: B
    return kArmAlways | 0x0A000000U | (half & 0x7FFU);
  }
  return kNoArmEquivalent;  // BL's halves and the undefined space
}

bool mayWriteOtherBanks(std::uint32_t word) {
  if ((word & 0x0FB0F000U) == 0x0320F000U || (word & 0x0FB0FFF0U) == 0x0120F000U) {  // MSR
    const bool spsr = (word & (1U << 22)) != 0;
    const bool control = (word & (1U << 16)) != 0;
    return spsr || control;
  }
  switch ((word >> 25) & 7U) {
    case 0:
    case 1:
      // Data processing with S into the PC (multiplies and halfword
      // transfers with those bits too: taken as the same, to be safe).
      return (word & (1U << 20)) != 0 && ((word >> 12) & 0xFU) == 15;
    case 4:
      return (word & (1U << 22)) != 0;  // LDM or STM with ^
    default:
      return false;
  }
}

std::uint32_t armEquivalentWithCalls(std::uint16_t half) {
  if ((half & 0xF000U) == 0xF000U) {
    return 0xEB000000U;  // each half of BL writes the link register
  }
  if ((half & 0xFF87U) == 0x4700U) {
    return 0xE12FFF10U | ((half >> 3) & 0xFU);  // BX
  }
  return armEquivalent(half);
}

}  // namespace sim
