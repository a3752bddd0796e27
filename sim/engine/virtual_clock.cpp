#include "engine/virtual_clock.h"

namespace sim {

void VirtualClock::reset(std::uint64_t hz) {
  instructions_ = baseInstructions_ = skipped_ = 0;
  baseTime_ = 0;
  hz_ = hz;
  split_ = ClockSplit{kPsPerSecond / hz, kPsPerSecond % hz, 0, 0, 0};
  reaching_ = Reaching{};
}

void VirtualClock::setHz(std::uint64_t hz) {
  baseTime_ = time();
  baseInstructions_ = instructions_;
  hz_ = hz;
  split_ = ClockSplit{kPsPerSecond / hz, kPsPerSecond % hz, 0, 0, 0};
  reaching_ = Reaching{};
}

// ceil(n * 1e12 / hz) = n * q + ceil(n * r / hz), with q and r the quotient
// and remainder of 1e12 / hz. The second term is carried from call to call
// (the count only grows between clock changes), so that the usual call is a
// multiply and an add or two, with no division.
Picoseconds VirtualClock::time() const {
  const std::uint64_t n = (instructions_ - baseInstructions_) * kCyclesPerInstruction;
  if (n < split_.cycles || n - split_.cycles > kCarrySteps) {
    const unsigned __int128 product = static_cast<unsigned __int128>(n) * split_.remainder;
    split_.carried = static_cast<std::uint64_t>(product / hz_);
    split_.leftover = static_cast<std::uint64_t>(product % hz_);
  } else {
    // Below hz_ * (kCarrySteps + 1): no overflow, and for a clock of tens
    // of MHz one division costs less than carrying a step at a time.
    split_.leftover += (n - split_.cycles) * split_.remainder;
    if (split_.leftover >= hz_) {
      const std::uint64_t carry = split_.leftover / hz_;
      split_.carried += carry;
      split_.leftover -= carry * hz_;
    }
  }
  split_.cycles = n;
  return baseTime_ + n * split_.quotient + split_.carried + (split_.leftover != 0 ? 1 : 0);
}

// time() >= t at n counted since the change, with base the time then and
// P the picoseconds of n * 1e12 cycles: base + ceil(n * P / hz) >= t, that is
// n * P > (t - base - 1) * hz, so n = floor((t - base - 1) * hz / P) + 1.
std::uint64_t VirtualClock::countReaching(Picoseconds t) const {
  if (t == kNever) {
    return UINT64_MAX;
  }
  if (t <= baseTime_) {
    return baseInstructions_;
  }
  constexpr std::uint64_t kPsPerInstructionAtOneHz = kPsPerSecond * kCyclesPerInstruction;
  const unsigned __int128 n = static_cast<unsigned __int128>(t - baseTime_ - 1) * hz_ / kPsPerInstructionAtOneHz + 1;
  const unsigned __int128 count = n + baseInstructions_;
  return count > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(count);
}

}  // namespace sim
