// What the fast-forward proves about a loop before it skips passes of it:
// facts about ARM instructions, from their encodings alone. A Thumb
// instruction is judged as the ARM instruction it stands for
// (`armEquivalent`), so both states share one classifier.
//
// A pass (the blocks from the loop's head back to it) can be skipped when
// it can only read and compute: no store, no branch out, nothing that could
// change memory. If no register changes from one pass to the next, every
// pass is the same until a model changes what the reads return. If exactly
// one register changes, it must be a counter: stepped once a pass by
// `add`/`sub` of an immediate, read by nothing but that step and `cmp`/`cmn`
// against an immediate or a register the pass leaves alone. Then every flag
// the pass sets is the same from pass to pass for as long as the counter
// stays clear of the few values where a flag of its step or compare could
// change, and the number of passes before that is worked out here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// Data processing, multiplies and loads, none writing the PC.
bool isReadOnlyInstruction(std::uint32_t word);
// B<cond> (not BL): how a block of a loop's pass ends.
bool isPlainBranch(std::uint32_t word);

// The ARM instruction that does what the 16-bit Thumb instruction `half`
// does to registers, flags and memory (branch offsets aside), or
// kNoArmEquivalent for one the classifier must not accept (BL, SWI, BX,
// undefined encodings).
std::uint32_t armEquivalent(std::uint16_t half);
constexpr std::uint32_t kNoArmEquivalent = 0xFFFFFFFF;
// The same for the registers of a pass that may call and return (see
// io_pass_skipper.h): BL's halves as a BL, BX as a BX.
std::uint32_t armEquivalentWithCalls(std::uint16_t half);

// Whether the ARM instruction `word` may write a register the mode it runs
// in does not show: MSR of the CPSR's control field (a change of mode, and
// the registers of the mode changed to) or of the SPSR, a data-processing
// instruction with S that writes the PC (the SPSR into the CPSR), LDM with
// ^ (the User registers, or the SPSR into the CPSR).
bool mayWriteOtherBanks(std::uint32_t word);

struct CounterLoop {
  std::uint32_t delta = 0;  // added to the counter each pass (mod 2^32)
  struct FlagOp {
    bool afterStep;   // sees the counter already stepped in this pass
    bool againstReg;  // compares with register `reg`, else with `x`
    unsigned reg = 0;
    std::uint32_t x = 0;  // flags are those of counter - x
  };
  std::vector<FlagOp> flagOps;
};

// The registers (r0-r15 as bits) the instructions `words` of a pass may
// read or write, its plain branches aside. A register outside them is
// neither seen nor changed by the pass.
std::uint16_t registersUsed(const std::vector<std::uint32_t> &words);

// `counter` as the one register the pass `words` changes; none where that
// cannot be shown from the instructions.
std::optional<CounterLoop> counterLoop(const std::vector<std::uint32_t> &words, unsigned counter);

// Passes that can be skipped after one just ran, with the counter at
// `previous` at that pass's start and `regs` (r0-r15) as they are now,
// without any flag of the step or the compares changing.
std::uint64_t passesWithSameFlags(const CounterLoop &loop, std::uint32_t previous, const std::uint32_t *regs);

}  // namespace sim
