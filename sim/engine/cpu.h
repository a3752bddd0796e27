// The core: the parts of the CPU engine glue composed, and the one place
// that says in which order they look at each block and each instruction.
// It maps flash, RAM and the peripheral windows, loads the image, counts
// instructions into virtual time, performs ARM exception entry (the engine
// does not take exceptions itself) and stops a run. The parts, each with
// its own state:
//   EngineBinding   the engine itself: memory, registers, hooks, a run
//   VirtualClock    the instruction count as time, at a clock that changes
//   BlockFacts      what each translated block is (read once from its bytes)
//   ExceptionEntry  exception entry and the coprocessor trap
//   PassSkipper     the fast-forward over passes of polling loops
//   IoPassSkipper   the same for loops whose passes access the peripherals
//   DebugControl    breakpoints, watchpoints, stepping, the pause flag
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/timeline.h"
#include "elf/elf_image.h"
#include "engine/block_facts.h"
#include "engine/cpu_types.h"
#include "engine/debug_control.h"
#include "engine/engine_binding.h"
#include "engine/exceptions.h"
#include "engine/io_pass_skipper.h"
#include "engine/pass_skipper.h"
#include "engine/virtual_clock.h"

namespace sim {

class Cpu {
 public:
  // Every instruction counts as this many CCLK cycles.
  static constexpr unsigned kCyclesPerInstruction = VirtualClock::kCyclesPerInstruction;

  using MmioRead = std::function<std::uint32_t(std::uint32_t address, unsigned width)>;
  using MmioWrite = std::function<void(std::uint32_t address, unsigned width, std::uint32_t value)>;

  // The ARM `b .`, which a program that has nothing more to do ends in.
  static constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;

  Cpu(const CpuMemories &memories, const std::vector<MmioWindow> &windows, MmioRead read, MmioWrite write);
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // Power-on state of the core: Supervisor mode, IRQ and FIQ masked, PC 0,
  // running at `clockHz`. RAM is filled with `ramFill` so that code which
  // relies on RAM it never wrote shows up.
  void reset(std::uint8_t ramFill, std::uint64_t clockHz);
  const CpuMemories &memories() const { return binding_.memories(); }
  void program(const ElfImage &image);

  // Runs from the current PC until a stop. `until` is an address to stop at
  // (before executing it), or none. Every stop falls on an instruction
  // boundary: the PC is the next instruction to run and the count holds
  // exactly the instructions that ran, so a run can be resumed. An exception
  // thrown by a callback (a model, a sink) ends the run and is rethrown
  // here; it never crosses the engine.
  CpuStop run(std::optional<std::uint32_t> until, Picoseconds timeLimit);
  // Asks the run to end at the next block; safe from inside a model.
  void requestStop(std::string why);
  // A flag that, once non-zero, ends the run at the next block (set from a
  // signal handler). Null for none.
  void setInterruptFlag(const std::atomic<int> *flag) { interruptFlag_ = flag; }

  // Debugging. A breakpoint stops a run before the instruction at its
  // address runs; the first instruction of a run never stops there, so a
  // run resumes from the breakpoint it stopped at. A watchpoint stops a run
  // at the instruction that accessed any byte of [address, address +
  // length) as it was before that instruction: its registers and the
  // watched bytes are put back and it is not counted, so that the debugger
  // steps over it to see the access made (what GDB does for this core).
  // Only flash, RAM and the boot block can be watched, as a register read
  // cannot be taken back; the first instruction of a run is not watched.
  // Stepping makes every run one instruction
  // long. A raised pause flag ends a run at the next block, as the interrupt
  // flag does. While any of these is set, the fast-forward skips no pass a
  // breakpoint lies in, nor any pass at all while reads are watched.
  void setBreakpoint(std::uint32_t address, bool on) { debug_.setBreakpoint(address, on); }
  bool setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool on) {
    return debug_.setWatchpoint(address, length, kind, on);
  }
  void setStepping(bool on) { debug_.setStepping(on); }
  void setPauseFlag(const std::atomic<int> *flag) { debug_.setPauseFlag(flag); }
  // No breakpoint, watchpoint or stepping left (a debugger has gone).
  void clearDebugging() { debug_.clear(); }

  // Virtual time of the instruction stream, and the core clock it runs at.
  Picoseconds time() const { return clock_.time(); }
  // Instructions run (counted one by one, ARM and Thumb alike; a Thumb BL
  // is the two instructions the core runs for its two halves), and of
  // those how many fast-forward accounted for without running them.
  std::uint64_t instructions() const { return clock_.instructions(); }
  std::uint64_t skippedInstructions() const { return clock_.skipped(); }
  // Peripheral accesses the program made (those in skipped passes are not
  // counted: they were not made).
  std::uint64_t registerReads() const { return mmioReads_; }
  std::uint64_t registerWrites() const { return mmioWrites_; }
  void setCoreClock(std::uint64_t hz) {
    clock_.setHz(hz);
    timeLimitCount_ = clock_.countReaching(timeLimit_);
  }
  std::uint64_t coreClock() const { return clock_.hz(); }
  // time() >= t, cheap enough for every block.
  bool reached(Picoseconds t) const { return clock_.reached(t); }
  // Fast-forward: passes of a polling loop that can be shown to change
  // nothing but time (and a counter) are skipped up to just before
  // `horizon()` (the next scheduled event); `effects()` is a count the board
  // keeps of what could tell two passes apart (diagnostics raised, model
  // events run, reads with side effects). What a pass must be is in
  // loop_skip.h. The program sees the same thing at the same virtual time;
  // only the identical polling reads are not made, so the board turns this
  // off while anything watches every register read.
  void setFastForward(bool on, std::function<Picoseconds()> horizon = {}, std::function<std::uint64_t()> effects = {}) {
    skipper_.set(on, std::move(horizon), std::move(effects));
  }
  // The fast-forward of passes that access the peripherals (see
  // io_pass_skipper.h), with what the board does for it; null: off.
  void setPassBoard(PassBoard *board) { ioSkipper_.set(board); }
  // At the start of every block that `timeline`'s next event is due by
  // (after the time has moved), `catchUp` brings the models to the block's
  // time. The other blocks, nearly all, cost one comparison of counts.
  void setEventQueue(const Timeline &timeline, std::function<void()> catchUp) {
    timeline_ = &timeline;
    catchUp_ = std::move(catchUp);
  }
  // A branch to itself ends a run only once this says the board has
  // nothing left under way that the program started (a frame still going
  // out on a line); until then the loop runs on. None: at once.
  void setSettledCheck(std::function<bool()> settled) { settled_ = std::move(settled); }
  // Called on each exception the core takes, with its vector.
  void setExceptionCallback(std::function<void(std::uint32_t vector, std::uint32_t pc)> callback) {
    exceptions_.setCallback(std::move(callback));
  }

  std::uint32_t reg(int index) const { return binding_.reg(index); }  // r0-r15
  void setReg(int index, std::uint32_t value);
  std::uint32_t cpsr() const { return binding_.cpsr(); }
  // Throws std::invalid_argument for a CPSR whose mode bits name none of
  // the core's modes: the engine has no register bank for one, and aborts.
  void setCpsr(std::uint32_t value);
  // Whether the mode bits of `cpsr` name one of the core's modes.
  static bool isMode(std::uint32_t cpsr);
  bool inThumbState() const { return (cpsr() & kCpsrThumb) != 0; }
  std::uint32_t spsr() const { return binding_.spsr(); }
  // Stack pointer of another mode's bank.
  std::uint32_t bankedSp(Mode mode);

  void readMemory(std::uint32_t address, void *out, std::size_t length) const;
  // The same, as a vector: checked before anything is allocated.
  std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) const;
  void writeMemory(std::uint32_t address, const void *in, std::size_t length);
  // From now on, the lowest address the program stores to inside
  // [begin, end) is kept (for measuring how deep a stack goes); none yet if
  // it stored nothing there.
  void trackLowestWrite(std::uint32_t begin, std::uint32_t end);
  std::optional<std::uint32_t> lowestWrite() const { return lowestWrite_; }
  bool isMemory(std::uint32_t address, std::size_t length) const {
    return binding_.hostPointer(address, length) != nullptr;
  }

 private:
  // What the engine binding calls.
  friend class EngineBinding;
  void atBlock(std::uint32_t pc, std::uint32_t size);
  void atInstruction(std::uint32_t pc, std::uint32_t size);
  std::uint32_t atMmioRead(std::uint32_t address, unsigned width) {
    ++mmioReads_;
    return mmioRead_(address, width);
  }
  void atMmioWrite(std::uint32_t address, unsigned width, std::uint32_t value) {
    ++mmioWrites_;
    mmioWrite_(address, width, value);
  }
  void atSwi() { exceptions_.swi(currentPc_); }
  void atUnexpectedInterrupt(std::uint32_t number);
  void atTrackedWrite(std::uint32_t address) {
    if (!lowestWrite_ || address < *lowestWrite_) {
      lowestWrite_ = address;
    }
  }
  void atWatchedAccess(std::uint32_t address, int size, bool isWrite) { debug_.atAccess(address, size, isWrite); }
  void fail(std::exception_ptr error);

  void stopAt(CpuStop stop);
  void takeWatchStop();
  void restoreRegisters();
  bool settled() const { return !settled_ || settled_(); }

  // The parts; each is built from those above it.
  EngineBinding binding_;
  VirtualClock clock_;
  BlockFacts facts_{binding_};
  DebugControl debug_{binding_};
  PassSkipper skipper_{binding_, clock_, facts_, debug_};
  ExceptionEntry exceptions_{binding_, facts_, skipper_};
  IoPassSkipper ioSkipper_{binding_, clock_, facts_, debug_};
  std::uint32_t backTarget_ = BlockFacts::kNone;  // where the last block's backward branch goes
  std::uint64_t otherBankBlocks_ = 0;             // blocks run that may write another mode's registers

  MmioRead mmioRead_;
  MmioWrite mmioWrite_;
  const Timeline *timeline_ = nullptr;
  std::function<void()> catchUp_;
  std::function<bool()> settled_;
  std::uint64_t mmioReads_ = 0;
  std::uint64_t mmioWrites_ = 0;
  std::optional<std::uint32_t> lowestWrite_;
  bool trackingWrites_ = false;

  // The instruction under way.
  std::uint32_t currentPc_ = 0;
  bool blockThumb_ = false;                 // the state the current block runs in
  bool previousMayChangeState_ = true;      // the block before it may have changed the state
  std::uint64_t lastInstructionCount_ = 1;  // what the last instruction added to the count

  // Per-run state.
  Picoseconds timeLimit_ = kNever;
  std::uint64_t timeLimitCount_ = UINT64_MAX;  // the count that reaches it at this clock
  std::optional<std::uint32_t> until_;
  bool stopPending_ = false;
  CpuStop stop_{CpuStopKind::engineError, 0, {}};
  bool stopped_ = false;
  const std::atomic<int> *interruptFlag_ = nullptr;
  std::exception_ptr hookError_;
};

// Before each instruction runs: the debugger's stops (only while anything
// is set), then the count, then the coprocessor trap. Counting each
// instruction as it is about to run keeps the count exact wherever a run
// stops, and keeps the exact PC: the engine reports the PC of a translated
// block, not of the instruction that faulted.
inline void Cpu::atInstruction(std::uint32_t pc, std::uint32_t size) {
  if (debug_.active()) {
    if (!debug_.enterInstruction()) {
      if (stopped_) {
        return;  // the run ends before this instruction
      }
      if (debug_.watchHit()) {
        takeWatchStop();
        return;
      }
      if (std::optional<CpuStop> stop = debug_.stopBefore(pc)) {
        stopAt(std::move(*stop));
        return;
      }
    }
    if (debug_.watching()) {
      debug_.saveRegisters();
    }
  }
  currentPc_ = pc;
  // The engine runs a Thumb BL's two halves as one instruction (unless
  // they straddle a page); the core runs two.
  lastInstructionCount_ = size == 4 && blockThumb_ ? 2 : 1;
  clock_.count(lastInstructionCount_);
  if (exceptions_.trapsAt(pc)) {
    exceptions_.coprocessorInstruction(pc);
  }
}

}  // namespace sim
