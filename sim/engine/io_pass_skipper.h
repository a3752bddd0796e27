// The fast-forward over passes of a loop that accesses the peripherals
// (acknowledge polling: START, the address, NACK, STOP, again): such a pass
// can be skipped when it leaves the whole board as it found it, time and
// counters apart. At each arrival at a loop head by its backward branch,
// after a pass that wrote a peripheral register, the core's registers, RAM
// and the board's state (StateSnapshot) are compared with the previous
// arrival's. Once enough passes in a row were the same, as many more as
// can be are accounted for at once, up to just before the first event that
// was there before the passes (a write cycle's end, a power cut), the time
// limit, or a count a fault waits for: the time and the instruction count
// move on, as do the loop's counter register, the times the models keep
// and their counters, and the events the passes emitted are emitted again
// for each pass skipped.
//
// Time is exact only for whole periods of the core clock's phase against
// the picosecond: at 60 MHz an instruction is 16666 2/3 ps, so a pass of
// N instructions returns the clock to the same phase after 3 / gcd(3, N)
// passes. That many passes in a row must have been seen the same (each
// phase once), and passes are skipped in whole such groups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/state_snapshot.h"
#include "core/timeline.h"
#include "engine/engine_binding.h"
#include "engine/loop_skip.h"

namespace sim {

class BlockFacts;
class DebugControl;
class VirtualClock;

// What the board does for it.
class PassBoard {
 public:
  PassBoard() = default;
  PassBoard(const PassBoard &) = delete;
  PassBoard &operator=(const PassBoard &) = delete;
  virtual ~PassBoard() = default;
  // Everything of the board but the core and its memory.
  virtual void saveState(StateSnapshot &out) = 0;
  // While on, what the board emits is kept (up to a bound), each event
  // numbered in turn from the board's first.
  virtual void keepEvents(bool on) = 0;
  // The number the next event will have.
  virtual std::uint64_t nextEvent() = 0;
  // Whether every event from number `from` on is still kept.
  virtual bool keptSince(std::uint64_t from) const = 0;
  // Emits the events [from, to) again, `groups` times, each group `period`
  // later than the one before (the first one `period` later than they
  // were).
  virtual void emitAgain(std::uint64_t from, std::uint64_t to, std::uint64_t groups, Picoseconds period) = 0;
};

class IoPassSkipper {
 public:
  IoPassSkipper(EngineBinding &binding, VirtualClock &clock, const BlockFacts &facts, const DebugControl &debug)
      : binding_(binding), clock_(clock), facts_(facts), debug_(debug) {}

  // Null: off.
  void set(PassBoard *board) {
    if (board_ != nullptr && board_ != board) {
      board_->keepEvents(false);
    }
    board_ = board;
    if (board_ != nullptr) {
      board_->keepEvents(true);
    }
    forget();
  }
  bool on() const { return board_ != nullptr; }

  // Every block start.
  void noteBlock(std::uint32_t pc, std::uint32_t size, bool thumb) {
    trace_[blocks_ % kTraceBlocks] = Block{pc, size, thumb};
    ++blocks_;
  }
  // A block reached by the backward branch that ends the block before it,
  // once the models have caught up: `writes` counts the register writes
  // made so far, `exceptions` the exceptions taken and the blocks run that
  // may write another mode's registers or an SPSR (those are not compared:
  // a pass with either is not skipped). Returns whether passes were
  // skipped.
  bool atLoopHead(std::uint32_t pc, std::uint64_t writes, std::uint64_t exceptions, Picoseconds timeLimit);
  // The blocks run so far no longer lead to the next one, or code changed.
  void forget();
  // The core was reset: the heads' counts of writes start again too.
  void clear() {
    heads_.fill(Head{});
    forget();
  }

 private:
  struct Block {
    std::uint32_t pc = 0;
    std::uint32_t size = 0;
    bool thumb = false;
  };
  static constexpr std::size_t kTraceBlocks = 4096;  // the longest pass looked at, in blocks
  static constexpr std::size_t kMostPhases = 8;
  struct Arrival {
    bool valid = false;
    std::uint64_t block = 0;  // blocks_ then
    std::uint64_t event = 0;  // the board's next event then
    std::uint64_t instructions = 0;
    std::uint64_t writes = 0;
    std::uint64_t exceptions = 0;
    std::array<std::uint32_t, 17> regs{};  // r0-r15, CPSR
    StateSnapshot board;
    bool hasRam = false;
    std::vector<std::uint8_t> ram;
  };
  // A loop being watched: a head reached after a pass that wrote a
  // register. A few at a time, for the loops inside a pass (and the tail
  // calls, which are backward branches too).
  struct Watch {
    std::uint32_t head = 0xFFFFFFFF;
    std::uint64_t used = 0;  // when it was last looked at
    Arrival last;
    std::array<std::uint64_t, kMostPhases + 1> passStarts{};        // the board's next event at recent arrivals
    std::array<std::optional<CounterLoop>, kMostPhases + 1> loops;  // the counter in each recent pass
    std::size_t streak = 0;                                         // passes in a row the same as the one before
    std::uint64_t perPass = 0;
    int counter = -1;  // the one register that changes, if any
    std::uint32_t step = 0;
  };
  // What is kept of each loop head, by its address (a table, not a map:
  // every arrival at every head looks here): the register writes counted
  // at its last arrival, and after passes that were not the same, how many
  // arrivals to pass over before looking again (doubling each time, so
  // that a loop whose passes never repeat, writing out text, costs little).
  struct Head {
    std::uint32_t pc = 0xFFFFFFFF;
    std::uint64_t writes = 0;
    bool wrote = false;  // the pass before the last arrival wrote
    std::uint32_t wait = 0;
    std::uint32_t next = 1;
  };
  static constexpr std::size_t kHeads = 256;
  static constexpr std::uint32_t kLongestWait = 64;

  // The core's part of an arrival, then the board's.
  void take(Arrival &a, std::uint64_t writes, std::uint64_t exceptions);
  void takeBoard(Arrival &a);
  void takeRam(Arrival &a);
  // Whether the core came round the same, but for at most one register.
  bool samePass(const Arrival &before, const Arrival &after, int &counter, std::uint32_t &step) const;
  std::vector<std::uint32_t> passWords(std::uint64_t from, std::uint64_t to) const;
  // What the instructions of the pass of blocks [from, to) show of register
  // `counter` (counterLoop).
  const std::optional<CounterLoop> &counterLoopOf(std::uint64_t from, std::uint64_t to, int counter);
  // Passes of `perPass` instructions that bring the clock back to its
  // phase against the picosecond.
  std::uint64_t phasePasses(std::uint64_t perPass) const;
  void failed(Head &head, Watch &watch);
  Watch &watchFor(std::uint32_t pc);

  EngineBinding &binding_;
  VirtualClock &clock_;
  const BlockFacts &facts_;
  const DebugControl &debug_;
  PassBoard *board_ = nullptr;
  std::array<Block, kTraceBlocks> trace_{};
  std::uint64_t blocks_ = 0;
  static constexpr std::size_t kWatches = 4;
  std::array<Watch, kWatches> watches_{};
  std::uint64_t arrivals_ = 0;
  Arrival spare_;  // the next arrival is taken into this
  // The counter loops last worked out, each with the blocks and the bytes
  // of the pass it was worked out from: a watched loop comes round the same
  // way pass after pass, and decoding its instructions again at each
  // arrival cost more than the rest of the arrival.
  struct KnownLoop {
    int counter = -1;  // none kept here
    std::vector<Block> blocks;
    std::vector<std::uint8_t> bytes;
    std::optional<CounterLoop> loop;
  };
  static constexpr std::size_t kKnownLoops = kMostPhases + 1;
  std::array<KnownLoop, kKnownLoops> known_{};
  std::size_t nextKnown_ = 0;
  std::array<Head, kHeads> heads_{};
};

}  // namespace sim
