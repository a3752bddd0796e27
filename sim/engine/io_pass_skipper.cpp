#include "engine/io_pass_skipper.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "engine/block_facts.h"
#include "engine/debug_control.h"
#include "engine/virtual_clock.h"

namespace sim {

void IoPassSkipper::forget() {
  for (Watch &w : watches_) {
    w.last.valid = false;
    w.streak = 0;
  }
}

IoPassSkipper::Watch &IoPassSkipper::watchFor(std::uint32_t pc) {
  Watch *oldest = &watches_[0];
  for (Watch &w : watches_) {
    if (w.head == pc) {
      w.used = ++arrivals_;
      return w;
    }
    if (w.used < oldest->used) {
      oldest = &w;
    }
  }
  oldest->head = pc;
  oldest->used = ++arrivals_;
  oldest->last.valid = false;
  oldest->streak = 0;
  return *oldest;
}

void IoPassSkipper::take(Arrival &a, std::uint64_t writes, std::uint64_t exceptions) {
  a.valid = true;
  a.block = blocks_ - 1;  // the head's own block
  a.event = board_->nextEvent();
  a.instructions = clock_.instructions();
  a.writes = writes;
  a.exceptions = exceptions;
  binding_.readRegistersAndPc(a.regs);
  a.hasRam = false;
}

void IoPassSkipper::takeRam(Arrival &a) {
  const MemoryRegion &ramRegion = binding_.memories().ram;
  const std::uint8_t *ram = binding_.hostPointer(ramRegion.base, ramRegion.size);
  a.hasRam = ram != nullptr;
  if (a.hasRam) {
    a.ram.assign(ram, ram + ramRegion.size);
  }
}

void IoPassSkipper::takeBoard(Arrival &a) {
  a.board.begin(clock_.time());
  board_->saveState(a.board);
}

void IoPassSkipper::failed(Head &head, Watch &watch) {
  head.wait = head.next;
  head.next = std::min(head.next * 2, kLongestWait);
  watch.last.valid = false;
  watch.streak = 0;
}

bool IoPassSkipper::samePass(const Arrival &before, const Arrival &after, int &counter, std::uint32_t &step) const {
  if (blocks_ - before.block > kTraceBlocks || after.exceptions != before.exceptions ||
      after.instructions <= before.instructions || after.regs[15] != before.regs[15] ||
      after.regs[16] != before.regs[16]) {
    return false;
  }
  counter = -1;
  for (int r = 0; r < 15; ++r) {
    const auto i = static_cast<std::size_t>(r);
    if (after.regs[i] != before.regs[i]) {
      if (counter >= 0 || r == 13 || r == 14) {
        return false;  // more than one register, or the stack or link register
      }
      counter = r;
    }
  }
  step =
      counter >= 0 ? after.regs[static_cast<std::size_t>(counter)] - before.regs[static_cast<std::size_t>(counter)] : 0;
  return true;
}

std::vector<std::uint32_t> IoPassSkipper::passWords(std::uint64_t from, std::uint64_t to) const {
  std::vector<std::uint32_t> words;
  for (std::uint64_t i = from; i < to; ++i) {
    const Block &b = trace_[i % kTraceBlocks];
    const std::vector<std::uint32_t> block = facts_.words(b.pc, b.size, b.thumb, true);
    if (block.empty()) {
      return {};
    }
    words.insert(words.end(), block.begin(), block.end());
  }
  return words;
}

const std::optional<CounterLoop> &IoPassSkipper::counterLoopOf(std::uint64_t from, std::uint64_t to, int counter) {
  const auto sameAs = [&](const KnownLoop &k) {
    if (k.counter != counter || k.blocks.size() != to - from) {
      return false;
    }
    std::size_t at = 0;
    for (std::uint64_t i = from; i < to; ++i) {
      const Block &b = trace_[i % kTraceBlocks];
      const Block &kept = k.blocks[i - from];
      const std::uint8_t *code = binding_.hostPointer(b.pc, b.size);
      if (b.pc != kept.pc || b.size != kept.size || b.thumb != kept.thumb || code == nullptr ||
          std::memcmp(code, k.bytes.data() + at, b.size) != 0) {
        return false;
      }
      at += b.size;
    }
    return true;
  };
  for (const KnownLoop &k : known_) {
    if (sameAs(k)) {
      return k.loop;
    }
  }
  KnownLoop &k = known_[nextKnown_++ % kKnownLoops];
  k.counter = -1;
  k.blocks.clear();
  k.bytes.clear();
  bool readable = true;
  for (std::uint64_t i = from; i < to && readable; ++i) {
    const Block &b = trace_[i % kTraceBlocks];
    const std::uint8_t *code = binding_.hostPointer(b.pc, b.size);
    readable = code != nullptr;
    if (readable) {
      k.blocks.push_back(b);
      k.bytes.insert(k.bytes.end(), code, code + b.size);
    }
  }
  k.loop = counterLoop(passWords(from, to), static_cast<unsigned>(counter));
  if (readable) {
    k.counter = counter;
  }
  return k.loop;
}

std::uint64_t IoPassSkipper::phasePasses(std::uint64_t perPass) const {
  // Time after n instructions is ceil(n * 1e12 * cycles / hz) from the
  // clock's last change: whole picoseconds again after k passes where
  // k * perPass * 1e12 * cycles is a multiple of hz.
  const std::uint64_t hz = clock_.hz();
  const auto residue = static_cast<std::uint64_t>(static_cast<unsigned __int128>(perPass) * kPsPerSecond *
                                                  VirtualClock::kCyclesPerInstruction % hz);
  return hz / std::gcd(hz, residue);
}

bool IoPassSkipper::atLoopHead(std::uint32_t pc, std::uint64_t writes, std::uint64_t exceptions,
                               Picoseconds timeLimit) {
  Head &head = heads_[(pc >> 1) % kHeads];
  if (head.pc != pc) {
    head = Head{pc, writes, false, 0, 1};
    return false;
  }
  // A loop is looked at from its second pass in a row that wrote: the
  // first arrival after writes is as often a loop that only waits, entered
  // again.
  const bool wrote = writes != head.writes && head.wrote;
  head.wrote = writes != head.writes;
  head.writes = writes;
  if (!wrote || debug_.active()) {
    for (Watch &w : watches_) {
      if (w.head == pc) {
        w.last.valid = false;  // this pass wrote nothing
      }
    }
    return false;
  }
  if (head.wait > 0) {
    --head.wait;
    return false;
  }
  Watch &watch = watchFor(pc);
  if (!watch.last.valid) {
    take(watch.last, writes, exceptions);
    takeBoard(watch.last);
    takeRam(watch.last);
    watch.streak = 0;
    return false;
  }

  Arrival &now = spare_;
  take(now, writes, exceptions);
  StateSnapshot::Match match;
  int counter = -1;
  std::uint32_t step = 0;
  // The core first: most passes that are not the same differ there, and
  // its registers cost less to compare than the board.
  if (!samePass(watch.last, now, counter, step)) {
    failed(head, watch);
    return false;
  }
  takeBoard(now);
  match = StateSnapshot::compare(watch.last.board, now.board);
  if (!match.same) {
    failed(head, watch);
    return false;
  }
  const MemoryRegion &ramRegion = binding_.memories().ram;
  const std::uint8_t *ram = binding_.hostPointer(ramRegion.base, ramRegion.size);
  if (ram == nullptr || !watch.last.hasRam || std::memcmp(watch.last.ram.data(), ram, ramRegion.size) != 0) {
    failed(head, watch);
    return false;
  }
  std::swap(now.ram, watch.last.ram);  // the same bytes
  now.hasRam = true;
  head.next = 1;

  const std::uint64_t perPass = now.instructions - watch.last.instructions;
  const bool sameAsStreak =
      watch.streak > 0 && perPass == watch.perPass && counter == watch.counter && step == watch.step;
  if (sameAsStreak) {
    ++watch.streak;
  } else {
    watch.streak = 1;
    watch.perPass = perPass;
    watch.counter = counter;
    watch.step = step;
  }
  // Each pass of the streak: where its events start, and what its own
  // instructions show of the counter (the passes of other phases may have
  // gone another way through the code).
  std::rotate(watch.passStarts.begin(), watch.passStarts.begin() + 1, watch.passStarts.end());
  watch.passStarts.back() = watch.last.event;
  std::rotate(watch.loops.begin(), watch.loops.begin() + 1, watch.loops.end());
  if (counter >= 0) {
    watch.loops.back() = counterLoopOf(watch.last.block, now.block, counter);
  } else {
    watch.loops.back().reset();
  }

  const Arrival &before = watch.last;
  const std::uint64_t phase = phasePasses(perPass);
  std::uint64_t passes = 0;
  if (watch.streak >= phase && phase <= kMostPhases) {
    const std::uint64_t firstEvent = watch.passStarts[watch.passStarts.size() - phase];
    if (board_->keptSince(firstEvent)) {
      // Every pass skipped ends before the first fixed event and the time
      // limit: the models would see them at the next loop head.
      const std::uint64_t reaching = clock_.countReaching(std::min(match.horizon, timeLimit));
      passes = reaching > now.instructions ? (reaching - now.instructions - 1) / perPass : 0;
      passes = std::min(passes, StateSnapshot::passesWithinLimits(before.board, now.board));
    }
    // The counter, in every pass of a whole phase: stepped by what it
    // stepped, and no flag it sets changing in the passes skipped.
    for (std::size_t back = 1; counter >= 0 && back <= phase && passes > 0; ++back) {
      const std::optional<CounterLoop> &loop = watch.loops[watch.loops.size() - back];
      passes = loop && loop->delta == step
                   ? std::min(passes, passesWithSameFlags(*loop, before.regs[static_cast<std::size_t>(counter)],
                                                          now.regs.data()))
                   : 0;
    }
    passes -= passes % phase;
  }
  if (passes == 0) {
    std::swap(watch.last, spare_);
    return false;
  }

  const Picoseconds start = clock_.time();
  clock_.skip(passes * perPass);
  const Picoseconds elapsed = clock_.time() - start;
  if (counter >= 0) {
    const auto r = static_cast<std::size_t>(counter);
    binding_.writeReg(counter, now.regs[r] + static_cast<std::uint32_t>(passes) * step);
  }
  StateSnapshot::moveOn(before.board, now.board, passes, elapsed);
  const std::uint64_t groups = passes / phase;
  board_->emitAgain(watch.passStarts[watch.passStarts.size() - phase], now.event, groups, elapsed / groups);
  forget();
  return true;
}

}  // namespace sim
