// The CPU engine glue: the only code that sees the engine. It maps flash,
// RAM and the peripheral windows, loads the image, counts instructions into
// virtual time, performs ARM exception entry (the engine does not take
// exceptions itself) and stops a run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/timeline.h"
#include "elf/elf_image.h"
#include "engine/loop_skip.h"

namespace sim {

// ARM7TDMI processor modes (CPSR bits 4:0).
enum class Mode : std::uint32_t {
  user = 0x10,
  fiq = 0x11,
  irq = 0x12,
  supervisor = 0x13,
  abort = 0x17,
  undefined = 0x1B,
  system = 0x1F
};

enum class CpuStopKind {
  selfBranch,      // a branch to itself: the program has nothing more to do
  reachedAddress,  // the address asked for
  timeLimit,
  requested,    // by a model (a power cut)
  interrupted,  // the interrupt flag was raised (a signal)
  engineError,
  breakpoint,  // before the instruction at a breakpoint
  watchpoint,  // after the instruction that made a watched access
  stepped,     // one instruction ran
  paused       // the pause flag was raised (a debugger)
};

// What a watchpoint watches for.
enum class WatchKind { write, read, access };

struct CpuStop {
  CpuStopKind kind;
  std::uint32_t pc;
  std::string detail;
  // Watchpoint stops: the watchpoint that was hit.
  std::uint32_t watchAddress = 0;
  WatchKind watchKind = WatchKind::write;
};

struct MmioWindow {
  std::uint32_t base;
  std::uint32_t size;
};

// The memories the core maps: flash (read and execute; the image is
// programmed here), RAM, and the on-chip boot block (read and execute; no
// image is loaded there).
struct CpuMemories {
  MemoryRegion flash;
  MemoryRegion ram;
  MemoryRegion bootBlock;
};

class Cpu {
 public:
  // Every instruction counts as this many CCLK cycles.
  static constexpr unsigned kCyclesPerInstruction = 1;

  using MmioRead = std::function<std::uint32_t(std::uint32_t address, unsigned width)>;
  using MmioWrite = std::function<void(std::uint32_t address, unsigned width, std::uint32_t value)>;

  // The ARM `b .`, which a program that has nothing more to do ends in.
  static constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;

  Cpu(const CpuMemories &memories, const std::vector<MmioWindow> &windows, MmioRead read, MmioWrite write);
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // Power-on state of the core: Supervisor mode, IRQ and FIQ masked, PC 0,
  // running at `clockHz`. RAM is filled with `ramFill` so that code which
  // relies on RAM it never wrote shows up.
  void reset(std::uint8_t ramFill, std::uint64_t clockHz);
  const CpuMemories &memories() const { return memories_; }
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
  void setBreakpoint(std::uint32_t address, bool on);
  bool setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool on);
  void setStepping(bool on) {
    stepping_ = on;
    updateDebugging();
  }
  void setPauseFlag(const std::atomic<int> *flag) { pauseFlag_ = flag; }
  // No breakpoint, watchpoint or stepping left (a debugger has gone).
  void clearDebugging();

  // Virtual time of the instruction stream, and the core clock it runs at.
  Picoseconds time() const;
  // Instructions run (counted one by one, ARM and Thumb alike; a Thumb BL
  // is the two instructions the core runs for its two halves), and of
  // those how many fast-forward accounted for without running them.
  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t skippedInstructions() const { return skipped_; }
  // Peripheral accesses the program made (those in skipped passes are not
  // counted: they were not made).
  std::uint64_t registerReads() const { return mmioReads_; }
  std::uint64_t registerWrites() const { return mmioWrites_; }
  void setCoreClock(std::uint64_t hz);
  std::uint64_t coreClock() const { return coreHz_; }
  // Fast-forward: passes of a polling loop that can be shown to change
  // nothing but time (and a counter) are skipped up to just before
  // `horizon()` (the next scheduled event); `effects()` is a count the board
  // keeps of what could tell two passes apart (diagnostics raised, model
  // events run, reads with side effects). What a pass must be is in
  // loop_skip.h. The program sees the same thing at the same virtual time;
  // only the identical polling reads are not made, so the board turns this
  // off while anything watches every register read.
  void setFastForward(bool on, std::function<Picoseconds()> horizon = {}, std::function<std::uint64_t()> effects = {});
  // Called at the start of every block, after the time has moved.
  void setBlockCallback(std::function<void()> callback) { onBlock_ = std::move(callback); }
  // A branch to itself ends a run only once this says the board has
  // nothing left under way that the program started (a frame still going
  // out on a line); until then the loop runs on. None: at once.
  void setSettledCheck(std::function<bool()> settled) { settled_ = std::move(settled); }
  // Called on each exception the core takes, with its vector.
  void setExceptionCallback(std::function<void(std::uint32_t vector, std::uint32_t pc)> callback) {
    onException_ = std::move(callback);
  }

  std::uint32_t reg(int index) const;  // r0-r15
  void setReg(int index, std::uint32_t value);
  std::uint32_t cpsr() const;
  // Throws std::invalid_argument for a CPSR whose mode bits name none of
  // the core's modes: the engine has no register bank for one, and aborts.
  void setCpsr(std::uint32_t value);
  // Whether the mode bits of `cpsr` name one of the core's modes.
  static bool isMode(std::uint32_t cpsr);
  bool inThumbState() const;
  std::uint32_t spsr() const;
  // Stack pointer of another mode's bank.
  std::uint32_t bankedSp(Mode mode);

  void readMemory(std::uint32_t address, void *out, std::size_t length) const;
  void writeMemory(std::uint32_t address, const void *in, std::size_t length);
  // From now on, the lowest address the program stores to inside
  // [begin, end) is kept (for measuring how deep a stack goes); none yet if
  // it stored nothing there.
  void trackLowestWrite(std::uint32_t begin, std::uint32_t end);
  std::optional<std::uint32_t> lowestWrite() const { return lowestWrite_; }
  bool isMemory(std::uint32_t address, std::size_t length) const;

 private:
  struct Hooks;
  void enterException(std::uint32_t vector, Mode mode, std::uint32_t returnAddress, bool maskFiq);
  std::uint8_t *hostPointer(std::uint32_t address, std::size_t length) const;

  // What the block hook needs to know of a translated block, worked out
  // once per block start, size and state (the same bytes mean another
  // thing in ARM and in Thumb state).
  struct BlockInfo {
    bool selfBranch = false;             // the block is the `b .` of its state
    bool readOnly = false;               // loads and arithmetic only, then at most a plain branch
    std::uint32_t firstCoprocessor = 0;  // a coprocessor instruction in the block, or kNone
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  const BlockInfo &blockInfo(std::uint32_t pc, std::uint32_t size, bool thumb);
  // The block's instructions as ARM words (a Thumb one as its ARM equivalent).
  std::vector<std::uint32_t> blockWords(std::uint32_t pc, std::uint32_t size, bool thumb) const;
  std::uint32_t nextCoprocessor(std::uint32_t from, std::uint32_t end) const;
  void blockStart(std::uint32_t pc, std::uint32_t size);
  void coprocessorInstruction(std::uint32_t pc);
  // Bytes of an instruction in the current state.
  std::uint32_t instructionWidth() const;
  void stopAt(CpuStop stop);
  bool debugStop(std::uint32_t pc);
  void watchStop();
  void saveRegisters();
  void restoreRegisters();
  void watchedAccess(std::uint32_t address, int size, bool isWrite);
  bool breakpointInPass(std::size_t length) const;
  void updateDebugging() { debugging_ = stepping_ || !breakpoints_.empty() || !watchpoints_.empty(); }
  void fail(std::exception_ptr error);
  void fastForward(std::uint32_t pc, std::uint32_t size, bool readOnly, bool thumb);
  void forgetPasses();
  std::vector<std::uint32_t> passWords(std::size_t length) const;

  struct Engine;
  CpuMemories memories_;
  std::unique_ptr<Engine> engine_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;
  std::vector<std::uint8_t> bootBlock_;
  MmioRead mmioRead_;
  MmioWrite mmioWrite_;
  std::function<void()> onBlock_;
  std::function<bool()> settled_;
  std::function<void(std::uint32_t, std::uint32_t)> onException_;

  std::uint32_t currentPc_ = 0;
  std::uint64_t mmioReads_ = 0;
  std::uint64_t mmioWrites_ = 0;
  bool fastForward_ = false;
  std::function<Picoseconds()> horizon_;
  std::function<std::uint64_t()> effects_;
  struct RecentBlock {
    std::uint32_t pc = 0;
    std::uint32_t size = 0;
    bool readOnly = false;
    bool thumb = false;
  };
  static constexpr std::size_t kRecentBlocks = 8;  // the longest pass looked for, in blocks
  std::array<RecentBlock, kRecentBlocks> recent_{};
  std::size_t recentNext_ = 0;
  std::size_t recentCount_ = 0;
  struct PollPass {
    bool valid = false;
    std::uint32_t pc = 0;
    std::size_t length = 0;
    std::uint64_t signature = 0;  // of the blocks of the pass
    std::uint64_t instructions = 0;
    std::uint64_t writes = 0;
    std::uint64_t effects = 0;
    std::uint32_t regs[16] = {};
  } poll_;
  std::unordered_map<std::uint64_t, BlockInfo> blocks_;                         // by start, size and state
  std::unordered_map<std::uint64_t, std::optional<CounterLoop>> counterLoops_;  // by pass and counter
  std::uint32_t trapAt_ = kNone;  // next coprocessor instruction of this block
  std::uint32_t blockEnd_ = 0;
  bool blockThumb_ = false;                 // the state the current block runs in
  std::uint64_t lastInstructionCount_ = 1;  // what the last instruction added to the count
  std::uint64_t instructions_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t baseInstructions_ = 0;
  Picoseconds baseTime_ = 0;
  std::uint64_t coreHz_ = 0;
  // time() without a division: see cpu.cpp.
  struct ClockSplit {
    std::uint64_t quotient = 0;   // 1e12 / coreHz_
    std::uint64_t remainder = 0;  // 1e12 % coreHz_
    std::uint64_t cycles = 0;     // the count these were worked out for
    std::uint64_t carried = 0;    // floor(cycles * remainder / coreHz_)
    std::uint64_t leftover = 0;   // cycles * remainder % coreHz_
  };
  static constexpr std::uint64_t kCarrySteps = 64;
  mutable ClockSplit clock_;

  // Per-run state, read by the hooks.
  Picoseconds timeLimit_ = kNever;
  std::optional<std::uint32_t> until_;
  bool stopPending_ = false;
  CpuStop stop_{CpuStopKind::engineError, 0, {}};
  bool stopped_ = false;
  const std::atomic<int> *interruptFlag_ = nullptr;
  std::exception_ptr hookError_;
  std::optional<std::uint32_t> lowestWrite_;
  bool trackingWrites_ = false;

  // Debugging state, read by the hooks.
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    WatchKind kind;
    std::size_t hook;  // the engine's handle
  };
  bool debugging_ = false;
  bool firstInstruction_ = false;  // of this run: never stops at a breakpoint
  bool inFirstInstruction_ = false;
  std::array<std::uint32_t, 17> beforeInstruction_{};  // r0-r15 and CPSR, while watching
  std::vector<std::uint8_t> watchedBefore_;            // the bytes the watched write went to, before it
  std::uint32_t watchedBeforeAt_ = 0;
  bool stepping_ = false;
  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  std::optional<CpuStop> watchHit_;
  const std::atomic<int> *pauseFlag_ = nullptr;
};

}  // namespace sim
