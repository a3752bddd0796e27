#include "engine/exceptions.h"

#include <cstring>

#include "engine/block_facts.h"
#include "engine/engine_binding.h"
#include "engine/pass_skipper.h"

namespace sim {

namespace {

constexpr std::uint32_t kVectorUndefined = 0x04;
constexpr std::uint32_t kVectorSwi = 0x08;
constexpr std::uint32_t kVectorPrefetchAbort = 0x0C;
constexpr std::uint32_t kVectorDataAbort = 0x10;

// ARM condition field against the flags of `cpsr`.
bool conditionPasses(std::uint32_t word, std::uint32_t cpsr) {
  const bool n = ((cpsr >> 31) & 1U) != 0;
  const bool z = ((cpsr >> 30) & 1U) != 0;
  const bool c = ((cpsr >> 29) & 1U) != 0;
  const bool v = ((cpsr >> 28) & 1U) != 0;
  switch (word >> 28) {
    case 0x0:
      return z;
    case 0x1:
      return !z;
    case 0x2:
      return c;
    case 0x3:
      return !c;
    case 0x4:
      return n;
    case 0x5:
      return !n;
    case 0x6:
      return v;
    case 0x7:
      return !v;
    case 0x8:
      return c && !z;
    case 0x9:
      return !c || z;
    case 0xA:
      return n == v;
    case 0xB:
      return n != v;
    case 0xC:
      return !z && n == v;
    case 0xD:
      return z || n != v;
    default:
      return true;  // AL, and NV, which this core treats as unpredictable
  }
}

}  // namespace

void ExceptionEntry::coprocessorInstruction(std::uint32_t pc) {
  std::uint32_t word = 0;
  const std::uint8_t *p = binding_.hostPointer(pc, 4);
  if (p != nullptr) {
    std::memcpy(&word, p, 4);
  }
  trapAt_ = facts_.nextCoprocessor(pc + 4, blockEnd_);
  if (conditionPasses(word, binding_.cpsr())) {
    // No coprocessor answers, so the core takes the undefined-instruction
    // trap.
    enter(kVectorUndefined, Mode::undefined, pc + 4, false);
  }
}

// The handler returns to the instruction after the SWI.
void ExceptionEntry::swi(std::uint32_t pc) {
  enter(kVectorSwi, Mode::supervisor, pc + instructionWidth(), false);
}

void ExceptionEntry::undefined(std::uint32_t pc) {
  enter(kVectorUndefined, Mode::undefined, pc + instructionWidth(), false);
}

void ExceptionEntry::dataAbort(std::uint32_t pc) {
  enter(kVectorDataAbort, Mode::abort, pc + 8, false);
}

void ExceptionEntry::prefetchAbort(std::uint32_t pc) {
  enter(kVectorPrefetchAbort, Mode::abort, pc + 4, false);
}

std::uint32_t ExceptionEntry::instructionWidth() const {
  return (binding_.cpsr() & kCpsrThumb) != 0 ? 2 : 4;
}

void ExceptionEntry::enter(std::uint32_t vector, Mode mode, std::uint32_t returnAddress, bool maskFiq) {
  ++entered_;
  const std::uint32_t old = binding_.cpsr();
  std::uint32_t next = (old & ~(kCpsrModeMask | kCpsrThumb)) | static_cast<std::uint32_t>(mode) | kCpsrIrqMask;
  if (maskFiq) {
    next |= kCpsrFiqMask;
  }
  binding_.setCpsr(next);  // switches to the new mode's register bank
  binding_.setSpsr(old);
  binding_.writeReg(14, returnAddress);
  skipper_.forget();              // the blocks run so far do not lead to the vector
  binding_.writeReg(15, vector);  // ARM state: the T bit is clear
  if (onException_) {
    onException_(vector, returnAddress);
  }
}

}  // namespace sim
