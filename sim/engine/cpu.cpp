#include "engine/cpu.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {

constexpr std::uint32_t kResetCpsr = 0xD3;      // Supervisor, IRQ and FIQ masked
constexpr std::uint32_t kNoUntil = 0xFFFFFFFF;  // never a word-aligned ARM address

// MSR CPSR/SPSR with an immediate and an empty field mask.
bool isEmptyMsr(std::uint32_t word) {
  return (word & 0x0FBFF000U) == 0x0320F000U;
}

}  // namespace

Cpu::Cpu(const CpuMemories &memories, const std::vector<MmioWindow> &windows, MmioRead read, MmioWrite write)
    : binding_(*this, memories, windows), mmioRead_(std::move(read)), mmioWrite_(std::move(write)) {}

void Cpu::reset(std::uint8_t ramFill, std::uint64_t clockHz) {
  binding_.fillRam(ramFill);
  clock_.reset(clockHz);
  mmioReads_ = mmioWrites_ = 0;
  skipper_.forget();
  ioSkipper_.clear();
  backTarget_ = BlockFacts::kNone;
  stopPending_ = false;
  hookError_ = nullptr;
  for (const Mode m : {Mode::fiq, Mode::irq, Mode::abort, Mode::undefined, Mode::system, Mode::supervisor}) {
    setCpsr(static_cast<std::uint32_t>(m) | kCpsrIrqMask | kCpsrFiqMask);
    setReg(13, 0);
    setReg(14, 0);
  }
  setCpsr(kResetCpsr);
  for (int i = 0; i < 16; ++i) {
    setReg(i, 0);
  }
}

void Cpu::trackLowestWrite(std::uint32_t begin, std::uint32_t end) {
  if (trackingWrites_ || end <= begin) {
    return;
  }
  trackingWrites_ = true;
  binding_.addTrackedWriteHook(begin, end - 1);
  // Code translated before the hook was added would not call it.
  binding_.dropCode(memories().flash);
  binding_.dropCode(memories().ram);
  facts_.forget();
  skipper_.forget();
}

void Cpu::program(const ElfImage &image) {
  binding_.eraseFlash();
  for (const Segment &seg : image.segments()) {
    if (!seg.bytes.empty()) {
      writeMemory(seg.loadAddress, seg.bytes.data(), seg.bytes.size());
    }
  }
}

void Cpu::readMemory(std::uint32_t address, void *out, std::size_t length) const {
  if (length == 0) {
    return;  // and `out` may be null
  }
  const std::uint8_t *p = binding_.hostPointer(address, length);
  if (p == nullptr) {
    throw std::out_of_range(fmt::format("read of {} bytes at 0x{:08X}: not flash or RAM", length, address));
  }
  std::memcpy(out, p, length);
}

std::vector<std::uint8_t> Cpu::readMemory(std::uint32_t address, std::size_t length) const {
  if (length == 0) {
    return {};
  }
  const std::uint8_t *p = binding_.hostPointer(address, length);
  if (p == nullptr) {
    throw std::out_of_range(fmt::format("read of {} bytes at 0x{:08X}: not flash or RAM", length, address));
  }
  return {p, p + length};
}

void Cpu::writeMemory(std::uint32_t address, const void *in, std::size_t length) {
  if (length == 0) {
    return;
  }
  std::uint8_t *p = binding_.hostPointer(address, length);
  if (p == nullptr) {
    throw std::out_of_range(fmt::format("write of {} bytes at 0x{:08X}: not flash or RAM", length, address));
  }
  std::memcpy(p, in, length);
  facts_.forget();
  skipper_.forgetLoops();
  skipper_.forget();
  ioSkipper_.forget();
  // Code may have been translated from these bytes before.
  binding_.dropCode(address, static_cast<std::uint32_t>(length));
}

void Cpu::setReg(int index, std::uint32_t value) {
  if (index == 15) {
    skipper_.forget();  // the blocks run so far no longer lead here
    ioSkipper_.forget();
    backTarget_ = BlockFacts::kNone;
    if ((cpsr() & kCpsrThumb) != 0) {
      value |= 1U;  // the engine takes the state from bit 0 of a PC write
    }
  }
  binding_.writeReg(index, value);
}

bool Cpu::isMode(std::uint32_t cpsr) {
  switch (static_cast<Mode>(cpsr & kCpsrModeMask)) {
    case Mode::user:
    case Mode::fiq:
    case Mode::irq:
    case Mode::supervisor:
    case Mode::abort:
    case Mode::undefined:
    case Mode::system:
      return true;
  }
  return false;
}

void Cpu::setCpsr(std::uint32_t value) {
  if (!isMode(value)) {
    throw std::invalid_argument(
        fmt::format("CPSR 0x{:08X}: mode 0x{:02X} is none of the core's", value, value & kCpsrModeMask));
  }
  binding_.setCpsr(value);
}

std::uint32_t Cpu::bankedSp(Mode mode) {
  const std::uint32_t saved = cpsr();
  setCpsr((saved & ~kCpsrModeMask) | static_cast<std::uint32_t>(mode));
  const std::uint32_t sp = reg(13);
  setCpsr(saved);
  return sp;
}

void Cpu::stopAt(CpuStop stop) {
  stop_ = std::move(stop);
  stopped_ = true;
  binding_.stop();
}

void Cpu::fail(std::exception_ptr error) {
  if (!hookError_) {
    hookError_ = std::move(error);
  }
  stopped_ = true;
  binding_.stop();
}

// Takes back the instruction that made the watched access and stops
// before it. The registers go back once the engine has returned (a PC
// written inside a hook makes the engine go on there instead of stopping).
void Cpu::takeWatchStop() {
  CpuStop stop = debug_.takeBackWatchedAccess();
  clock_.uncount(lastInstructionCount_);
  stopAt(std::move(stop));
}

void Cpu::restoreRegisters() {
  const std::array<std::uint32_t, 17> &before = debug_.savedRegisters();
  setCpsr(before[16]);  // first: it selects the bank the others go back to
  for (int r = 0; r < 16; ++r) {
    setReg(r, before[static_cast<std::size_t>(r)]);
  }
}

// At the start of each block, before any of its instructions ran: the
// stops that fall between blocks, the models' catch-up and the
// fast-forward, in this order, which is the contract:
//   1. a stop already on its way: nothing more (the engine may still enter
//      a block after being told to stop);
//   2. a watched access the last instruction made, taken back before the
//      models catch up with it;
//   3. the block's facts, and its coprocessor instructions for the trap;
//   4. a stop a model asked for, the interrupt flag, the pause flag, the
//      time limit, the address asked for: all before the block runs;
//   5. a branch to itself once the board has settled;
//   6. the models catch up with this instruction; a stop they ask for, or
//      the board settling as they did, ends the run here;
//   7. the fast-forward, which sees the models as they are at this block.
void Cpu::atBlock(std::uint32_t pc, std::uint32_t size) {
  if (previousMayChangeState_) {
    binding_.stateMayHaveChanged();
  }
  blockThumb_ = binding_.thumb();  // before any of its instructions is counted
  if (stopped_) {
    return;
  }
  if (ioSkipper_.on()) {
    ioSkipper_.noteBlock(pc, size, blockThumb_);
  }
  if (debug_.watchHit()) {
    takeWatchStop();
    return;
  }
  const BlockFacts::Info &info = facts_.of(pc, size, blockThumb_);
  previousMayChangeState_ = info.mayChangeState;
  const bool loopHead = pc == backTarget_;
  backTarget_ = info.backTarget;
  otherBankBlocks_ += info.otherBanks ? 1 : 0;
  exceptions_.atBlock(info.firstCoprocessor, pc + size);
  if (stopPending_) {
    stop_.pc = pc;
    stopAt(stop_);
    return;
  }
  if (interruptFlag_ != nullptr && interruptFlag_->load(std::memory_order_relaxed) != 0) {
    stopAt(CpuStop{CpuStopKind::interrupted, pc, "interrupted"});
    return;
  }
  if (debug_.paused()) {
    stopAt(CpuStop{CpuStopKind::paused, pc, "paused"});
    return;
  }
  if (clock_.instructions() >= timeLimitCount_) {
    stopAt(CpuStop{CpuStopKind::timeLimit, pc, {}});
    return;
  }
  if (until_ && pc == *until_) {
    // The engine stops at `until` only in blocks it translated for this
    // run; one kept from an earlier run (a branch to itself there, say)
    // would run on.
    stopAt(CpuStop{CpuStopKind::reachedAddress, pc, {}});
    return;
  }
  if (info.selfBranch && settled()) {
    stopAt(CpuStop{CpuStopKind::selfBranch, pc, "branch to itself"});
    return;
  }
  if (timeline_ != nullptr && clock_.reached(timeline_->nextEventTime())) {
    catchUp_();
  }
  if (stopPending_) {
    stop_.pc = pc;
    stopAt(stop_);
    return;
  }
  if (info.selfBranch && settled()) {
    stopAt(CpuStop{CpuStopKind::selfBranch, pc, "branch to itself"});
    return;
  }
  if (skipper_.on() && !debug_.stepping()) {
    skipper_.atBlock(pc, size, info.readOnly, blockThumb_, mmioWrites_, timeLimit_);
  }
  if (loopHead && ioSkipper_.on() &&
      ioSkipper_.atLoopHead(pc, mmioWrites_, exceptions_.entered() + otherBankBlocks_, timeLimit_)) {
    skipper_.forget();  // the passes it saw are of another time now
  }
}

void Cpu::atUnexpectedInterrupt(std::uint32_t number) {
  std::uint32_t word = 0;
  const std::uint8_t *p = binding_.hostPointer(currentPc_, 4);
  if (p != nullptr) {
    std::memcpy(&word, p, 4);
  }
  stopAt(CpuStop{CpuStopKind::engineError, currentPc_,
                 fmt::format("unexpected CPU exception {} at instruction 0x{:08X}", number, word)});
}

void Cpu::requestStop(std::string why) {
  stopPending_ = true;
  stop_ = CpuStop{CpuStopKind::requested, reg(15), std::move(why)};
}

CpuStop Cpu::run(std::optional<std::uint32_t> until, Picoseconds timeLimit) {
  timeLimit_ = timeLimit;
  timeLimitCount_ = clock_.countReaching(timeLimit);
  until_ = until;
  stopped_ = false;
  debug_.startRun();
  ioSkipper_.forget();  // the board may have been changed between runs
  if (stopPending_) {
    stopPending_ = false;
    return stop_;
  }
  for (;;) {
    const std::uint32_t pc = reg(15);
    if (until && pc == *until) {
      return CpuStop{CpuStopKind::reachedAddress, pc, {}};
    }
    const EngineBinding::RunExit result =
        binding_.run(pc | ((cpsr() & kCpsrThumb) != 0 ? 1U : 0U), until ? *until : kNoUntil);
    if (hookError_) {
      std::exception_ptr error = hookError_;
      hookError_ = nullptr;
      stopPending_ = false;
      std::rethrow_exception(error);
    }
    if (stopped_) {
      stopPending_ = false;
      if (stop_.kind == CpuStopKind::watchpoint) {
        restoreRegisters();
      }
      // The engine's PC register may still hold the last branch taken; the
      // run stopped before the instruction at stop_.pc.
      setReg(15, stop_.pc);
      return stop_;
    }
    const std::uint32_t at = result.exit == EngineBinding::Exit::returned ? reg(15) : currentPc_;
    switch (result.exit) {
      case EngineBinding::Exit::returned: {
        if (until && at == *until) {
          return CpuStop{CpuStopKind::reachedAddress, at, {}};
        }
        // The engine ends a run by itself on what it decodes as a later
        // core's wait-for-interrupt hint. On this core that word is an MSR
        // with no field selected, which changes nothing: go on after it.
        std::uint32_t word = 0;
        const std::uint8_t *p = binding_.hostPointer(currentPc_, 4);
        if (p != nullptr) {
          std::memcpy(&word, p, 4);
        }
        if ((cpsr() & kCpsrThumb) == 0 && isEmptyMsr(word) && at == currentPc_ + 4) {
          continue;
        }
        return CpuStop{CpuStopKind::engineError, at,
                       fmt::format("the CPU engine stopped by itself after the instruction 0x{:08X} at 0x{:08X}", word,
                                   currentPc_)};
      }
      case EngineBinding::Exit::dataAbort:
        exceptions_.dataAbort(at);
        break;
      case EngineBinding::Exit::prefetchAbort:
        // Here the engine's PC is the address that could not be fetched.
        exceptions_.prefetchAbort(reg(15));
        break;
      case EngineBinding::Exit::undefined:
        exceptions_.undefined(at);
        break;
      case EngineBinding::Exit::failed:
        return CpuStop{CpuStopKind::engineError, at, result.error};
    }
  }
}

}  // namespace sim
