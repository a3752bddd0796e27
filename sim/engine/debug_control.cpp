/*
 * Keeps the lists of breakpoints and watchpoints and decides whether a run stops before an
 * instruction. A watched access takes three steps: saveRegisters keeps the state before the
 * instruction, atAccess records the hit and the bytes about to change, and takeBackWatchedAccess
 * puts those bytes back and names the stop. Changes to the lists end in update(), so that active()
 * stays true exactly while something is set.
 */
#include "engine/debug_control.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_binding.h"

namespace sim {

void DebugControl::clear() {
  // Going through setWatchpoint removes the engine's hook along with each entry.
  while (!watchpoints_.empty()) {
    const Watchpoint w = watchpoints_.back();
    setWatchpoint(w.address, w.length, w.kind, false);
  }
  breakpoints_.clear();
  stepping_ = false;
  update();
}

void DebugControl::setBreakpoint(std::uint32_t address, bool on) {
  const auto found = std::find(breakpoints_.begin(), breakpoints_.end(), address);
  if (on && found == breakpoints_.end()) {
    breakpoints_.push_back(address);
  } else if (!on && found != breakpoints_.end()) {
    breakpoints_.erase(found);
  }
  update();
}

// One engine hook for each watchpoint, over the addresses an access that
// touches it can start at.
bool DebugControl::setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool on) {
  const auto found = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint &w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (!on) {
    if (found == watchpoints_.end()) {
      return false;
    }
    binding_.removeHook(found->hook);
    watchpoints_.erase(found);
  } else {
    // Refuses an empty range, one that wraps (0xFFFFFFFE with length 4 ends at 1) and one outside
    // the three memories.
    if (length == 0 || address + (length - 1) < address || binding_.hostPointer(address, length) == nullptr) {
      return false;
    }
    // Setting the same watchpoint twice adds no second hook, so one removal is enough.
    if (found != watchpoints_.end()) {
      return true;
    }
    // A word access starting three bytes lower still touches the first byte: for 0x1002 the hook
    // starts at 0xFFF. Below address 3 it starts at 0 instead of wrapping.
    const std::uint32_t from = address >= 3 ? address - 3 : 0;
    watchpoints_.push_back(
        Watchpoint{address, length, kind, binding_.addWatchHook(kind, from, address + (length - 1))});
  }
  // Code translated before a hook changed would not call it as it is now.
  const CpuMemories &m = binding_.memories();
  binding_.dropCode(m.flash);
  binding_.dropCode(m.ram);
  binding_.dropCode(m.bootBlock);
  update();
  return true;
}

bool DebugControl::breakpointIn(std::uint32_t pc, std::uint32_t size) const {
  // Testing at >= pc first keeps the subtraction from wrapping. With pc 0x100 and size 8, 0x107 is
  // inside and 0x108 is not.
  return std::any_of(breakpoints_.begin(), breakpoints_.end(),
                     [&](std::uint32_t at) { return at >= pc && at - pc < size; });
}

bool DebugControl::readsWatched() const {
  return std::any_of(watchpoints_.begin(), watchpoints_.end(),
                     [](const Watchpoint &w) { return w.kind != WatchKind::write; });
}

std::optional<CpuStop> DebugControl::stopBefore(std::uint32_t pc) const {
  // Stepping is tested first, so a step that lands on a breakpoint is reported as stepped.
  if (stepping_) {
    return CpuStop{CpuStopKind::stepped, pc, "stepped"};
  }
  if (std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end()) {
    return CpuStop{CpuStopKind::breakpoint, pc, "breakpoint"};
  }
  return std::nullopt;
}

void DebugControl::saveRegisters() {
  binding_.readRegistersAndPc(before_);
}

void DebugControl::atAccess(std::uint32_t address, int size, bool isWrite) {
  if (watchHit_ || inFirstInstruction_) {
    return;  // the first access of the instruction is the one reported
  }
  for (const Watchpoint &w : watchpoints_) {
    const bool kindMatches = w.kind == WatchKind::access || (w.kind == WatchKind::write) == isWrite;
    // The hook's range is wider than the watchpoint: a byte access at 0xFFF calls it for 0x1002
    // but does not overlap.
    const bool overlaps = address < w.address + w.length && w.address < address + static_cast<std::uint32_t>(size);
    if (kindMatches && overlaps) {
      // The PC stays 0 until takeBackWatchedAccess fills it in.
      watchHit_ = CpuStop{CpuStopKind::watchpoint, 0, "watchpoint", w.address, w.kind};
      watchedBefore_.clear();
      const std::uint8_t *p = binding_.hostPointer(address, static_cast<std::size_t>(size));
      // A read leaves watchedBefore_ empty, which later means there is nothing to put back.
      if (isWrite && p != nullptr) {
        watchedBefore_.assign(p, p + size);
        watchedBeforeAt_ = address;
      }
      return;
    }
  }
}

// Needs a pending hit, and must run before saveRegisters is called for the next instruction, as
// the stop's PC comes from before_.
CpuStop DebugControl::takeBackWatchedAccess() {
  CpuStop stop = *watchHit_;
  watchHit_.reset();
  if (!watchedBefore_.empty()) {
    std::memcpy(binding_.hostPointer(watchedBeforeAt_, watchedBefore_.size()), watchedBefore_.data(),
                watchedBefore_.size());
  }
  stop.pc = before_[15];
  return stop;
}

}  // namespace sim
