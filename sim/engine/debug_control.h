// What a debugger sets on the core: breakpoints, watchpoints, stepping and
// a pause flag, and the state they need while a run goes on. Cpu asks it
// before each instruction (only while anything is set) and at each block.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/cpu_types.h"

namespace sim {

class EngineBinding;

class DebugControl {
 public:
  explicit DebugControl(EngineBinding &binding) : binding_(binding) {}

  // See Cpu::setBreakpoint and Cpu::setWatchpoint.
  void setBreakpoint(std::uint32_t address, bool on);
  bool setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool on);
  void setStepping(bool on) {
    stepping_ = on;
    update();
  }
  void setPauseFlag(const std::atomic<int> *flag) { pauseFlag_ = flag; }
  void clear();

  // Whether anything is set that looks at every instruction.
  bool active() const { return active_; }
  bool stepping() const { return stepping_; }
  bool watching() const { return !watchpoints_.empty(); }
  bool paused() const { return pauseFlag_ != nullptr && pauseFlag_->load(std::memory_order_relaxed) != 0; }
  // What a skipped pass of a loop would have missed.
  bool breakpointIn(std::uint32_t pc, std::uint32_t size) const;
  bool readsWatched() const;

  // A run begins: its first instruction neither stops at a breakpoint nor
  // is watched.
  void startRun() {
    firstInstruction_ = true;
    watchHit_.reset();
  }
  // Before each instruction while active(): whether it is the run's first.
  bool enterInstruction() {
    inFirstInstruction_ = firstInstruction_;
    firstInstruction_ = false;
    return inFirstInstruction_;
  }
  // Stepping or a breakpoint: the stop before the instruction at `pc`.
  std::optional<CpuStop> stopBefore(std::uint32_t pc) const;
  // The registers as they were before the instruction, kept while watching
  // so that a watched access can be taken back.
  void saveRegisters();
  const std::array<std::uint32_t, 17> &savedRegisters() const { return before_; }  // r0-r15, CPSR

  // Called before a watched access is made.
  void atAccess(std::uint32_t address, int size, bool isWrite);
  bool watchHit() const { return watchHit_.has_value(); }
  // Puts back the bytes the watched write changed and returns the stop,
  // before the instruction that made it (its count and registers are the
  // caller's to take back).
  CpuStop takeBackWatchedAccess();

 private:
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    WatchKind kind;
    std::size_t hook;  // the engine's handle
  };
  void update() { active_ = stepping_ || !breakpoints_.empty() || !watchpoints_.empty(); }

  EngineBinding &binding_;
  bool active_ = false;
  bool stepping_ = false;
  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  const std::atomic<int> *pauseFlag_ = nullptr;
  bool firstInstruction_ = false;  // of this run: never stops at a breakpoint
  bool inFirstInstruction_ = false;
  std::array<std::uint32_t, 17> before_{};  // r0-r15 and CPSR, while watching
  std::optional<CpuStop> watchHit_;
  std::vector<std::uint8_t> watchedBefore_;  // the bytes the watched write went to, before it
  std::uint32_t watchedBeforeAt_ = 0;
};

}  // namespace sim
