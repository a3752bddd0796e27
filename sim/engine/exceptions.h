// ARM exception entry, which the engine does not do itself: the mode, the
// banked LR and SPSR, the vector; and the undefined-instruction trap of
// the coprocessor instructions this core has no coprocessor to answer.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/block_facts.h"
#include "engine/cpu_types.h"

namespace sim {

class BlockFacts;
class EngineBinding;
class PassSkipper;

class ExceptionEntry {
 public:
  ExceptionEntry(EngineBinding &binding, const BlockFacts &facts, PassSkipper &skipper)
      : binding_(binding), facts_(facts), skipper_(skipper) {}

  // Called on each exception taken, with its vector and return address.
  void setCallback(std::function<void(std::uint32_t vector, std::uint32_t pc)> callback) {
    onException_ = std::move(callback);
  }

  // At each block start: the block's first coprocessor instruction (or
  // BlockFacts::kNone) and its end.
  void atBlock(std::uint32_t firstCoprocessor, std::uint32_t end) {
    trapAt_ = firstCoprocessor;
    blockEnd_ = end;
  }
  bool trapsAt(std::uint32_t pc) const { return pc == trapAt_; }
  // The coprocessor instruction at `pc` is about to run.
  void coprocessorInstruction(std::uint32_t pc);

  // The instruction at `pc` was a SWI, or one the engine could not decode.
  void swi(std::uint32_t pc);
  void undefined(std::uint32_t pc);
  // Exceptions entered so far.
  std::uint64_t entered() const { return entered_; }

  // The instruction at `pc` made an access outside every memory.
  void dataAbort(std::uint32_t pc);
  // Nothing could be fetched from `pc`.
  void prefetchAbort(std::uint32_t pc);

 private:
  void enter(std::uint32_t vector, Mode mode, std::uint32_t returnAddress, bool maskFiq);
  std::uint32_t instructionWidth() const;

  EngineBinding &binding_;
  const BlockFacts &facts_;
  PassSkipper &skipper_;
  std::function<void(std::uint32_t, std::uint32_t)> onException_;
  std::uint32_t trapAt_ = BlockFacts::kNone;  // next coprocessor instruction of this block
  std::uint32_t blockEnd_ = 0;
  std::uint64_t entered_ = 0;
};

}  // namespace sim
