#include "engine/pass_skipper.h"

#include <algorithm>

#include "engine/block_facts.h"
#include "engine/debug_control.h"
#include "engine/engine_binding.h"
#include "engine/virtual_clock.h"

namespace sim {

void PassSkipper::set(bool on, std::function<Picoseconds()> horizon, std::function<std::uint64_t()> effects) {
  on_ = on && horizon;
  horizon_ = std::move(horizon);
  effects_ = std::move(effects);
  forget();
}

void PassSkipper::atReadOnlyBlock(std::uint32_t pc, std::uint32_t size, bool thumb, std::uint64_t writes,
                                  Picoseconds timeLimit) {
  std::size_t length = 0;
  for (std::size_t back = 1; back <= recentCount_; ++back) {
    if (recent(back).pc == pc) {
      length = back;
      break;
    }
  }
  // Every block kept is read-only (atBlock forgets them all at one that is
  // not), so any pass found is. It is taken to start at its lowest block,
  // so that each loop has one head.
  bool head = true;
  std::uint64_t signature = pc;
  for (std::size_t back = 1; back < length; ++back) {
    const RecentBlock &b = recent(back);
    head = head && pc < b.pc;
    signature = signature * 1000003U + b.pc;
  }
  recent_[recentNext_] = RecentBlock{pc, size, thumb};
  recentNext_ = (recentNext_ + 1) % kRecentBlocks;
  recentCount_ = std::min(recentCount_ + 1, kRecentBlocks);
  if (length == 0) {
    polls_[latest_].valid = false;
    return;
  }
  if (!head) {
    return;  // inside a pass: its head compares it
  }

  const PollPass &before = polls_[latest_];
  latest_ ^= 1U;
  PollPass &now = polls_[latest_];
  now = PollPass{};
  now.valid = true;
  now.pc = pc;
  now.length = length;
  now.signature = signature;
  PassShape &shape = shapeOfPass(length, signature);
  now.shape = shape.id;
  now.instructions = clock_.instructions();
  now.writes = writes;
  now.effects = effects_ ? effects_() : 0;
  // Only the registers the pass uses: it neither sees nor changes the
  // others, so they tell no two passes apart (and reading all of them is
  // most of the cost of a block start).
  binding_.readRegisters(shape.usedSet, now.regs);

  const bool samePass = before.valid && before.pc == pc && before.length == length && before.signature == signature &&
                        before.shape == now.shape && now.writes == before.writes && now.effects == before.effects &&
                        now.regs[15] == before.regs[15];
  const std::uint64_t perPass = now.instructions - before.instructions;
  if (!samePass || perPass == 0) {
    return;
  }
  // Only the registers the pass uses were read; the others are 0 in both.
  int changed = -1;
  for (unsigned used = shape.used & 0x7FFFU; used != 0; used &= used - 1) {
    const int r = __builtin_ctz(used);
    if (now.regs[static_cast<std::size_t>(r)] != before.regs[static_cast<std::size_t>(r)]) {
      if (changed >= 0 || r == 13 || r == 14) {
        return;  // more than one register, or the stack or link register
      }
      changed = r;
    }
  }

  // Every pass skipped ends before the next event, so each of its reads
  // returns what this pass read.
  const Picoseconds horizon = std::min(horizon_(), timeLimit);
  const Picoseconds pass = clock_.duration(perPass);
  const Picoseconds t = clock_.time();
  if (horizon == kNever || horizon <= t || pass == 0) {
    return;
  }
  std::uint64_t passes = (horizon - t) / pass;
  passes = passes > 0 ? passes - 1 : 0;
  std::uint32_t delta = 0;
  const auto counter = static_cast<std::size_t>(changed);
  if (changed >= 0) {
    const auto known = static_cast<std::uint16_t>(1U << counter);
    if ((shape.counterKnown & known) == 0) {
      shape.counters[counter] = counterLoop(passWords(length), static_cast<unsigned>(changed));
      shape.counterKnown |= known;
    }
    const std::optional<CounterLoop> &loop = shape.counters[counter];
    if (!loop || now.regs[counter] - before.regs[counter] != loop->delta) {
      return;
    }
    delta = loop->delta;
    passes = std::min(passes, passesWithSameFlags(*loop, before.regs[counter], now.regs.data()));
  }
  if (passes == 0 || breakpointInPass(length) || debug_.readsWatched()) {
    return;  // the skipped passes would have stopped there
  }
  clock_.skip(passes * perPass);
  now.instructions = clock_.instructions();
  if (changed >= 0) {
    const std::uint32_t value = now.regs[counter] + static_cast<std::uint32_t>(passes) * delta;
    binding_.writeReg(changed, value);
    now.regs[counter] = value;
  }
}

// Whether a breakpoint lies in the blocks of the pass that ends here.
bool PassSkipper::breakpointInPass(std::size_t length) const {
  for (std::size_t back = 1; back <= length; ++back) {
    const RecentBlock &b = recent(back);
    if (debug_.breakpointIn(b.pc, b.size)) {
      return true;
    }
  }
  return false;
}

PassSkipper::PassShape &PassSkipper::shapeOfPass(std::size_t length, std::uint64_t signature) {
  const auto sameBlock = [](const RecentBlock &a, const RecentBlock &b) {
    return a.pc == b.pc && a.size == b.size && a.thumb == b.thumb;
  };
  PassShape &shape = shapes_[signature];
  bool known = shape.id != 0 && shape.length == length;
  for (std::size_t back = 2; back <= length + 1 && known; ++back) {
    known = sameBlock(shape.blocks[back - 2], recent(back));
  }
  if (!known) {  // a new pass, or another with the same signature
    shape = PassShape{};
    shape.id = ++lastShape_;
    shape.length = length;
    for (std::size_t back = 2; back <= length + 1; ++back) {
      shape.blocks[back - 2] = recent(back);
    }
    shape.used = registersUsed(passWords(length));
    shape.usedSet = EngineBinding::RegisterSet(shape.used);
  }
  return shape;
}

// The instructions of the pass that ends at this block start: the last
// `length` blocks, oldest first.
std::vector<std::uint32_t> PassSkipper::passWords(std::size_t length) const {
  std::vector<std::uint32_t> words;
  for (std::size_t back = length + 1; back >= 2; --back) {
    const RecentBlock &b = recent(back);
    const std::vector<std::uint32_t> block = facts_.words(b.pc, b.size, b.thumb);
    words.insert(words.end(), block.begin(), block.end());
  }
  return words;
}

}  // namespace sim
