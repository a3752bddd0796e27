// The virtual clock of the instruction stream: instructions counted (run
// or skipped) at a core clock that can change, read as time since reset.
#pragma once

#include <cstdint>

#include "core/timeline.h"

namespace sim {

class VirtualClock {
 public:
  // Every instruction counts as this many CCLK cycles.
  static constexpr unsigned kCyclesPerInstruction = 1;

  // Time and count back to zero, at `hz`.
  void reset(std::uint64_t hz);
  // From now on the count moves time at `hz`; time so far stays.
  void setHz(std::uint64_t hz);
  std::uint64_t hz() const { return hz_; }

  void count(std::uint64_t instructions) { instructions_ += instructions; }
  // Takes back instructions counted that did not happen after all.
  void uncount(std::uint64_t instructions) { instructions_ -= instructions; }
  // Counts instructions accounted for without running them.
  void skip(std::uint64_t instructions) {
    instructions_ += instructions;
    skipped_ += instructions;
  }
  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t skipped() const { return skipped_; }

  Picoseconds time() const;
  // The lowest count since the clock last changed at which time() is at
  // least `t` (UINT64_MAX for kNever): a time compared as a count, which
  // stays right until the clock changes.
  std::uint64_t countReaching(Picoseconds t) const;
  // time() >= t, as a comparison of counts: the count reaching `t` is
  // worked out again only when `t` or the clock changes, so that asking at
  // every block about the same next event costs no division.
  bool reached(Picoseconds t) const {
    if (!reaching_.known || reaching_.time != t) {
      reaching_ = Reaching{true, t, countReaching(t)};
    }
    return instructions_ >= reaching_.count;
  }
  // How long `instructions` take at the current clock.
  Picoseconds duration(std::uint64_t instructions) const {
    return cyclesToPs(instructions * kCyclesPerInstruction, hz_);
  }

 private:
  std::uint64_t instructions_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t baseInstructions_ = 0;  // the count when the clock last changed
  Picoseconds baseTime_ = 0;            // the time then
  std::uint64_t hz_ = 0;
  // time() without a division: see virtual_clock.cpp.
  struct ClockSplit {
    std::uint64_t quotient = 0;   // 1e12 / hz_
    std::uint64_t remainder = 0;  // 1e12 % hz_
    std::uint64_t cycles = 0;     // the count these were worked out for
    std::uint64_t carried = 0;    // floor(cycles * remainder / hz_)
    std::uint64_t leftover = 0;   // cycles * remainder % hz_
  };
  static constexpr std::uint64_t kCarrySteps = 64;
  mutable ClockSplit split_;
  // The time reached() was last asked about, and the count that reaches it
  // at this clock.
  struct Reaching {
    bool known = false;
    Picoseconds time = 0;
    std::uint64_t count = 0;
  };
  mutable Reaching reaching_;
};

}  // namespace sim
