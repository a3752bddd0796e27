#include "engine/cpu.h"

#include "engine/loop_skip.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {

constexpr std::uint16_t kThumbBranchToSelf = 0xE7FE;  // b . in Thumb state
constexpr std::uint32_t kModeMask = 0x1F;
constexpr std::uint32_t kThumbBit = 0x20;
constexpr std::uint32_t kFiqMask = 0x40;
constexpr std::uint32_t kIrqMask = 0x80;
constexpr std::uint32_t kResetCpsr = 0xD3;      // Supervisor, IRQ and FIQ masked
constexpr std::uint32_t kNoUntil = 0xFFFFFFFF;  // never a word-aligned ARM address
constexpr std::uint32_t kSwiInterrupt = 2;

constexpr std::uint32_t kVectorUndefined = 0x04;
constexpr std::uint32_t kVectorSwi = 0x08;
constexpr std::uint32_t kVectorPrefetchAbort = 0x0C;
constexpr std::uint32_t kVectorDataAbort = 0x10;

const int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
                         UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

// MSR CPSR/SPSR with an immediate and an empty field mask.
bool isEmptyMsr(std::uint32_t word) {
  return (word & 0x0FBFF000U) == 0x0320F000U;
}

// ARM condition field against the flags of `cpsr`.
bool conditionPasses(std::uint32_t word, std::uint32_t cpsr) {
  const bool n = ((cpsr >> 31) & 1U) != 0;
  const bool z = ((cpsr >> 30) & 1U) != 0;
  const bool c = ((cpsr >> 29) & 1U) != 0;
  const bool v = ((cpsr >> 28) & 1U) != 0;
  switch (word >> 28) {
    case 0x0:
      return z;
    case 0x1:
      return !z;
    case 0x2:
      return c;
    case 0x3:
      return !c;
    case 0x4:
      return n;
    case 0x5:
      return !n;
    case 0x6:
      return v;
    case 0x7:
      return !v;
    case 0x8:
      return c && !z;
    case 0x9:
      return !c || z;
    case 0xA:
      return n == v;
    case 0xB:
      return n != v;
    case 0xC:
      return !z && n == v;
    case 0xD:
      return z || n != v;
    default:
      return true;  // AL, and NV, which this core treats as unpredictable
  }
}

// CDP, MCR, MRC, LDC, STC: this core has no coprocessor to answer them.
bool isCoprocessor(std::uint32_t word) {
  const std::uint32_t op = (word >> 24) & 0xFU;
  return op >= 0xC && op <= 0xE;
}

void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(fmt::format("CPU engine: {}: {}", what, uc_strerror(err)));
  }
}

}  // namespace

struct Cpu::Engine {
  uc_engine *uc = nullptr;
  struct Window {
    Cpu *cpu;
    std::uint32_t base;
  };
  std::vector<std::unique_ptr<Window>> windows;
};

// Every callback the engine makes lands here. None lets an exception
// through: the engine is C and cannot unwind, so an error ends the run and
// Cpu::run rethrows it.
struct Cpu::Hooks {
  static std::uint64_t mmioRead(uc_engine * /*uc*/, std::uint64_t offset, unsigned size, void *user) {
    auto *w = static_cast<Engine::Window *>(user);
    ++w->cpu->mmioReads_;
    try {
      return w->cpu->mmioRead_(w->base + static_cast<std::uint32_t>(offset), size);
    } catch (...) {
      w->cpu->fail(std::current_exception());
      return 0;
    }
  }
  static void mmioWrite(uc_engine * /*uc*/, std::uint64_t offset, unsigned size, std::uint64_t value, void *user) {
    auto *w = static_cast<Engine::Window *>(user);
    ++w->cpu->mmioWrites_;
    try {
      w->cpu->mmioWrite_(w->base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
    } catch (...) {
      w->cpu->fail(std::current_exception());
    }
  }

  static void block(uc_engine * /*uc*/, std::uint64_t address, std::uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    try {
      cpu->blockStart(static_cast<std::uint32_t>(address), size);
    } catch (...) {
      cpu->fail(std::current_exception());
    }
  }

  // Counts each instruction as it is about to run, so that a count is exact
  // wherever a run stops, and keeps the exact PC: the engine reports the PC
  // of a translated block, not of the instruction that faulted.
  static void code(uc_engine * /*uc*/, std::uint64_t address, std::uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    const auto pc = static_cast<std::uint32_t>(address);
    if (cpu->debugging_) {
      cpu->inFirstInstruction_ = cpu->firstInstruction_;
      if (cpu->firstInstruction_) {
        cpu->firstInstruction_ = false;
      } else if (cpu->stopped_ || cpu->debugStop(pc)) {
        return;  // the run ends before this instruction
      }
      if (!cpu->watchpoints_.empty()) {
        cpu->saveRegisters();
      }
    }
    cpu->currentPc_ = pc;
    // The engine runs a Thumb BL's two halves as one instruction (unless
    // they straddle a page); the core runs two.
    cpu->lastInstructionCount_ = size == 4 && cpu->blockThumb_ ? 2 : 1;
    cpu->instructions_ += cpu->lastInstructionCount_;
    if (pc == cpu->trapAt_) {
      try {
        cpu->coprocessorInstruction(pc);
      } catch (...) {
        cpu->fail(std::current_exception());
      }
    }
  }

  static void memWrite(uc_engine * /*uc*/, uc_mem_type /*type*/, std::uint64_t address, int /*size*/,
                       std::int64_t /*value*/, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    const auto at = static_cast<std::uint32_t>(address);
    if (!cpu->lowestWrite_ || at < *cpu->lowestWrite_) {
      cpu->lowestWrite_ = at;
    }
  }

  static void watched(uc_engine * /*uc*/, uc_mem_type type, std::uint64_t address, int size, std::int64_t /*value*/,
                      void *user) {
    static_cast<Cpu *>(user)->watchedAccess(static_cast<std::uint32_t>(address), size, type == UC_MEM_WRITE);
  }

  static void interrupt(uc_engine * /*uc*/, std::uint32_t intno, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    try {
      if (intno == kSwiInterrupt) {
        // The handler returns to the instruction after the SWI.
        cpu->enterException(kVectorSwi, Mode::supervisor, cpu->currentPc_ + cpu->instructionWidth(), false);
        return;
      }
      std::uint32_t word = 0;
      const std::uint8_t *p = cpu->hostPointer(cpu->currentPc_, 4);
      if (p != nullptr) {
        std::memcpy(&word, p, 4);
      }
      cpu->stopAt(CpuStop{CpuStopKind::engineError, cpu->currentPc_,
                          fmt::format("unexpected CPU exception {} at instruction 0x{:08X}", intno, word)});
    } catch (...) {
      cpu->fail(std::current_exception());
    }
  }
};

Cpu::Cpu(const CpuMemories &memories, const std::vector<MmioWindow> &windows, MmioRead read, MmioWrite write)
    : memories_(memories),
      engine_(std::make_unique<Engine>()),
      flash_(memories.flash.size, 0xFF),
      ram_(memories.ram.size, 0),
      bootBlock_(memories.bootBlock.size, 0),
      mmioRead_(std::move(read)),
      mmioWrite_(std::move(write)) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &engine_->uc), "open");
  uc_engine *uc = engine_->uc;
  // The default model is an ARMv7 core; TI925T is the engine's only ARMv4T.
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "select ARMv4T model");
  check(uc_mem_map_ptr(uc, memories_.flash.base, memories_.flash.size, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash");
  check(uc_mem_map_ptr(uc, memories_.ram.base, memories_.ram.size, UC_PROT_ALL, ram_.data()), "map RAM");
  check(uc_mem_map_ptr(uc, memories_.bootBlock.base, memories_.bootBlock.size, UC_PROT_READ | UC_PROT_EXEC,
                       bootBlock_.data()),
        "map boot block");
  for (const MmioWindow &w : windows) {
    engine_->windows.push_back(std::make_unique<Engine::Window>(Engine::Window{this, w.base}));
    Engine::Window *ud = engine_->windows.back().get();
    check(uc_mmio_map(uc, w.base, w.size, &Hooks::mmioRead, ud, &Hooks::mmioWrite, ud), "map peripherals");
  }
  uc_hook hook = 0;
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Hooks::block), this, 1, 0), "block hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Hooks::code), this, 1, 0), "code hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&Hooks::interrupt), this, 1, 0),
        "interrupt hook");
}

Cpu::~Cpu() {
  if (engine_ && engine_->uc != nullptr) {
    uc_close(engine_->uc);
  }
}

void Cpu::reset(std::uint8_t ramFill, std::uint64_t clockHz) {
  std::fill(ram_.begin(), ram_.end(), ramFill);
  instructions_ = baseInstructions_ = skipped_ = 0;
  mmioReads_ = mmioWrites_ = 0;
  forgetPasses();
  stopPending_ = false;
  hookError_ = nullptr;
  baseTime_ = 0;
  coreHz_ = clockHz;
  clock_ = ClockSplit{kPsPerSecond / clockHz, kPsPerSecond % clockHz, 0, 0, 0};
  for (const Mode m : {Mode::fiq, Mode::irq, Mode::abort, Mode::undefined, Mode::system, Mode::supervisor}) {
    setCpsr(static_cast<std::uint32_t>(m) | kIrqMask | kFiqMask);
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
  uc_hook hook = 0;
  check(uc_hook_add(engine_->uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Hooks::memWrite), this, begin,
                    end - 1),
        "write hook");
  // Code translated before the hook was added would not call it.
  uc_ctl_remove_cache(engine_->uc, memories_.flash.base, memories_.flash.base + memories_.flash.size);
  uc_ctl_remove_cache(engine_->uc, memories_.ram.base, memories_.ram.base + memories_.ram.size);
  blocks_.clear();
  forgetPasses();
}

void Cpu::program(const ElfImage &image) {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  for (const Segment &seg : image.segments()) {
    if (!seg.bytes.empty()) {
      writeMemory(seg.loadAddress, seg.bytes.data(), seg.bytes.size());
    }
  }
}

std::uint8_t *Cpu::hostPointer(std::uint32_t address, std::size_t length) const {
  if (memories_.flash.contains(address, length)) {
    return const_cast<std::uint8_t *>(flash_.data()) + (address - memories_.flash.base);
  }
  if (memories_.ram.contains(address, length)) {
    return const_cast<std::uint8_t *>(ram_.data()) + (address - memories_.ram.base);
  }
  if (memories_.bootBlock.contains(address, length)) {
    return const_cast<std::uint8_t *>(bootBlock_.data()) + (address - memories_.bootBlock.base);
  }
  return nullptr;
}

bool Cpu::isMemory(std::uint32_t address, std::size_t length) const {
  return hostPointer(address, length) != nullptr;
}

void Cpu::readMemory(std::uint32_t address, void *out, std::size_t length) const {
  if (length == 0) {
    return;  // and `out` may be null
  }
  const std::uint8_t *p = hostPointer(address, length);
  if (p == nullptr) {
    throw std::out_of_range(fmt::format("read of {} bytes at 0x{:08X}: not flash or RAM", length, address));
  }
  std::memcpy(out, p, length);
}

void Cpu::writeMemory(std::uint32_t address, const void *in, std::size_t length) {
  if (length == 0) {
    return;
  }
  std::uint8_t *p = hostPointer(address, length);
  if (p == nullptr) {
    throw std::out_of_range(fmt::format("write of {} bytes at 0x{:08X}: not flash or RAM", length, address));
  }
  std::memcpy(p, in, length);
  blocks_.clear();
  counterLoops_.clear();
  forgetPasses();
  // Code may have been translated from these bytes before.
  uc_ctl_remove_cache(engine_->uc, address, address + length);
}

std::uint32_t Cpu::reg(int index) const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, kRegIds[index], &value);
  return value;
}

void Cpu::setReg(int index, std::uint32_t value) {
  if (index == 15) {
    forgetPasses();  // the blocks run so far no longer lead here
    if ((cpsr() & kThumbBit) != 0) {
      value |= 1U;  // the engine takes the state from bit 0 of a PC write
    }
  }
  uc_reg_write(engine_->uc, kRegIds[index], &value);
}

std::uint32_t Cpu::cpsr() const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, UC_ARM_REG_CPSR, &value);
  return value;
}

bool Cpu::isMode(std::uint32_t cpsr) {
  switch (static_cast<Mode>(cpsr & kModeMask)) {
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

bool Cpu::inThumbState() const {
  return (cpsr() & kThumbBit) != 0;
}

void Cpu::setCpsr(std::uint32_t value) {
  if (!isMode(value)) {
    throw std::invalid_argument(
        fmt::format("CPSR 0x{:08X}: mode 0x{:02X} is none of the core's", value, value & kModeMask));
  }
  uc_reg_write(engine_->uc, UC_ARM_REG_CPSR, &value);
}

std::uint32_t Cpu::spsr() const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, UC_ARM_REG_SPSR, &value);
  return value;
}

std::uint32_t Cpu::bankedSp(Mode mode) {
  const std::uint32_t saved = cpsr();
  setCpsr((saved & ~kModeMask) | static_cast<std::uint32_t>(mode));
  const std::uint32_t sp = reg(13);
  setCpsr(saved);
  return sp;
}

void Cpu::enterException(std::uint32_t vector, Mode mode, std::uint32_t returnAddress, bool maskFiq) {
  const std::uint32_t old = cpsr();
  std::uint32_t next = (old & ~(kModeMask | kThumbBit)) | static_cast<std::uint32_t>(mode) | kIrqMask;
  if (maskFiq) {
    next |= kFiqMask;
  }
  setCpsr(next);  // switches to the new mode's register bank
  uc_reg_write(engine_->uc, UC_ARM_REG_SPSR, &old);
  setReg(14, returnAddress);
  setReg(15, vector);
  if (onException_) {
    onException_(vector, returnAddress);
  }
}

void Cpu::setFastForward(bool on, std::function<Picoseconds()> horizon, std::function<std::uint64_t()> effects) {
  fastForward_ = on && horizon;
  horizon_ = std::move(horizon);
  effects_ = std::move(effects);
  forgetPasses();
}

void Cpu::forgetPasses() {
  poll_.valid = false;
  recentCount_ = 0;
}

std::uint32_t Cpu::nextCoprocessor(std::uint32_t from, std::uint32_t end) const {
  for (std::uint32_t at = from; at + 4 <= end; at += 4) {
    const std::uint8_t *p = hostPointer(at, 4);
    std::uint32_t word = 0;
    if (p != nullptr) {
      std::memcpy(&word, p, 4);
    }
    if (isCoprocessor(word)) {
      return at;
    }
  }
  return kNone;
}

const Cpu::BlockInfo &Cpu::blockInfo(std::uint32_t pc, std::uint32_t size, bool thumb) {
  const std::uint64_t key =
      (static_cast<std::uint64_t>(pc) << 32) | (static_cast<std::uint64_t>(size) << 1) | (thumb ? 1U : 0U);
  const auto found = blocks_.find(key);
  if (found != blocks_.end()) {
    return found->second;
  }
  BlockInfo info;
  const std::uint8_t *p = hostPointer(pc, size);
  if (p != nullptr && size == 2 && thumb) {
    std::uint16_t half = 0;
    std::memcpy(&half, p, 2);
    info.selfBranch = half == kThumbBranchToSelf;
  } else if (p != nullptr && size == 4 && !thumb) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, 4);
    info.selfBranch = word == kBranchToSelf;
  }
  const std::vector<std::uint32_t> words = blockWords(pc, size, thumb);
  bool readOnly = !info.selfBranch && !words.empty();
  for (std::size_t i = 0; i < words.size() && readOnly; ++i) {
    readOnly = isReadOnlyInstruction(words[i]) || (i + 1 == words.size() && isPlainBranch(words[i]));
  }
  info.readOnly = readOnly;
  // Thumb state has no coprocessor instructions (and the two halves of a
  // Thumb BL, read as one word, look like one).
  info.firstCoprocessor = thumb ? kNone : nextCoprocessor(pc, pc + size);
  return blocks_.emplace(key, info).first->second;
}

std::vector<std::uint32_t> Cpu::blockWords(std::uint32_t pc, std::uint32_t size, bool thumb) const {
  std::vector<std::uint32_t> words;
  const std::uint8_t *p = hostPointer(pc, size);
  const std::uint32_t width = thumb ? 2 : 4;
  if (p == nullptr || size % width != 0) {
    return words;  // not code this can read: no block of a pass
  }
  for (std::uint32_t at = 0; at < size; at += width) {
    if (thumb) {
      std::uint16_t half = 0;
      std::memcpy(&half, p + at, 2);
      words.push_back(armEquivalent(half));
    } else {
      std::uint32_t word = 0;
      std::memcpy(&word, p + at, 4);
      words.push_back(word);
    }
  }
  return words;
}

void Cpu::stopAt(CpuStop stop) {
  stop_ = std::move(stop);
  stopped_ = true;
  uc_emu_stop(engine_->uc);
}

// Called before each instruction while debugging.
bool Cpu::debugStop(std::uint32_t pc) {
  if (watchHit_) {
    watchStop();
    return true;
  }
  if (stepping_) {
    stopAt(CpuStop{CpuStopKind::stepped, pc, "stepped"});
    return true;
  }
  if (std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end()) {
    stopAt(CpuStop{CpuStopKind::breakpoint, pc, "breakpoint"});
    return true;
  }
  return false;
}

// Takes back the instruction that made the watched access and stops
// before it.
void Cpu::watchStop() {
  CpuStop stop = *watchHit_;
  watchHit_.reset();
  if (!watchedBefore_.empty()) {
    std::memcpy(hostPointer(watchedBeforeAt_, watchedBefore_.size()), watchedBefore_.data(), watchedBefore_.size());
  }
  // The registers go back once the engine has returned (a PC written
  // inside a hook makes the engine go on there instead of stopping).
  instructions_ -= lastInstructionCount_;
  stop.pc = beforeInstruction_[15];
  stopAt(std::move(stop));
}

void Cpu::restoreRegisters() {
  setCpsr(beforeInstruction_[16]);  // first: it selects the bank the others go back to
  for (int r = 0; r < 16; ++r) {
    setReg(r, beforeInstruction_[static_cast<std::size_t>(r)]);
  }
}

void Cpu::saveRegisters() {
  int ids[17];
  void *values[17];
  for (int i = 0; i < 16; ++i) {
    ids[i] = kRegIds[i];
    values[i] = &beforeInstruction_[static_cast<std::size_t>(i)];
  }
  ids[16] = UC_ARM_REG_CPSR;
  values[16] = &beforeInstruction_[16];
  uc_reg_read_batch(engine_->uc, ids, values, 17);
}

// Called before the access is made.
void Cpu::watchedAccess(std::uint32_t address, int size, bool isWrite) {
  if (watchHit_ || inFirstInstruction_) {
    return;  // the first access of the instruction is the one reported
  }
  for (const Watchpoint &w : watchpoints_) {
    const bool kindMatches = w.kind == WatchKind::access || (w.kind == WatchKind::write) == isWrite;
    const bool overlaps = address < w.address + w.length && w.address < address + static_cast<std::uint32_t>(size);
    if (kindMatches && overlaps) {
      watchHit_ = CpuStop{CpuStopKind::watchpoint, 0, "watchpoint", w.address, w.kind};
      watchedBefore_.clear();
      const std::uint8_t *p = hostPointer(address, static_cast<std::size_t>(size));
      if (isWrite && p != nullptr) {
        watchedBefore_.assign(p, p + size);
        watchedBeforeAt_ = address;
      }
      return;
    }
  }
}

// Whether a breakpoint lies in the blocks of the pass that ends here.
bool Cpu::breakpointInPass(std::size_t length) const {
  for (std::size_t back = 1; back <= length; ++back) {
    const RecentBlock &b = recent_[(recentNext_ + kRecentBlocks - back) % kRecentBlocks];
    for (const std::uint32_t at : breakpoints_) {
      if (at >= b.pc && at - b.pc < b.size) {
        return true;
      }
    }
  }
  return false;
}

void Cpu::clearDebugging() {
  while (!watchpoints_.empty()) {
    const Watchpoint w = watchpoints_.back();
    setWatchpoint(w.address, w.length, w.kind, false);
  }
  breakpoints_.clear();
  stepping_ = false;
  updateDebugging();
}

void Cpu::setBreakpoint(std::uint32_t address, bool on) {
  const auto found = std::find(breakpoints_.begin(), breakpoints_.end(), address);
  if (on && found == breakpoints_.end()) {
    breakpoints_.push_back(address);
  } else if (!on && found != breakpoints_.end()) {
    breakpoints_.erase(found);
  }
  updateDebugging();
}

// One engine hook for each watchpoint, over the addresses an access that
// touches it can start at.
bool Cpu::setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool on) {
  const auto found = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint &w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (!on) {
    if (found == watchpoints_.end()) {
      return false;
    }
    uc_hook_del(engine_->uc, found->hook);
    watchpoints_.erase(found);
  } else {
    if (length == 0 || address + (length - 1) < address || !isMemory(address, length)) {
      return false;
    }
    if (found != watchpoints_.end()) {
      return true;
    }
    const int types = kind == WatchKind::write  ? UC_HOOK_MEM_WRITE
                      : kind == WatchKind::read ? UC_HOOK_MEM_READ
                                                : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook hook = 0;
    const std::uint32_t from = address >= 3 ? address - 3 : 0;
    check(uc_hook_add(engine_->uc, &hook, types, reinterpret_cast<void *>(&Hooks::watched), this, from,
                      address + (length - 1)),
          "watch hook");
    watchpoints_.push_back(Watchpoint{address, length, kind, hook});
  }
  // Code translated before a hook changed would not call it as it is now.
  uc_ctl_remove_cache(engine_->uc, memories_.flash.base, memories_.flash.base + memories_.flash.size);
  uc_ctl_remove_cache(engine_->uc, memories_.ram.base, memories_.ram.base + memories_.ram.size);
  uc_ctl_remove_cache(engine_->uc, memories_.bootBlock.base, memories_.bootBlock.base + memories_.bootBlock.size);
  updateDebugging();
  return true;
}

void Cpu::fail(std::exception_ptr error) {
  if (!hookError_) {
    hookError_ = std::move(error);
  }
  stopped_ = true;
  uc_emu_stop(engine_->uc);
}

// At the start of each block, before any of its instructions ran: the
// stops that fall between blocks, the fast-forward, and the models' catch-up.
void Cpu::blockStart(std::uint32_t pc, std::uint32_t size) {
  blockThumb_ = (cpsr() & kThumbBit) != 0;  // before any of its instructions is counted
  if (stopped_) {
    return;  // a stop is on its way; the engine may still enter a block
  }
  if (watchHit_) {
    watchStop();  // before the models catch up with the instruction taken back
    return;
  }
  const BlockInfo &info = blockInfo(pc, size, blockThumb_);
  trapAt_ = info.firstCoprocessor;
  blockEnd_ = pc + size;
  if (stopPending_) {
    stop_.pc = pc;
    stopAt(stop_);
    return;
  }
  if (interruptFlag_ != nullptr && interruptFlag_->load(std::memory_order_relaxed) != 0) {
    stopAt(CpuStop{CpuStopKind::interrupted, pc, "interrupted"});
    return;
  }
  if (pauseFlag_ != nullptr && pauseFlag_->load(std::memory_order_relaxed) != 0) {
    stopAt(CpuStop{CpuStopKind::paused, pc, "paused"});
    return;
  }
  if (time() >= timeLimit_) {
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
  const bool selfBranch = info.selfBranch;
  if (selfBranch && (!settled_ || settled_())) {
    stopAt(CpuStop{CpuStopKind::selfBranch, pc, "branch to itself"});
    return;
  }
  if (onBlock_) {
    onBlock_();
  }
  if (stopPending_) {  // raised by the models as they caught up
    stop_.pc = pc;
    stopAt(stop_);
    return;
  }
  // The models have caught up with this instruction: the board may have
  // just settled.
  if (selfBranch && settled_()) {
    stopAt(CpuStop{CpuStopKind::selfBranch, pc, "branch to itself"});
    return;
  }
  if (fastForward_ && !stepping_) {
    fastForward(pc, size, info.readOnly, blockThumb_);
  }
}

std::uint32_t Cpu::instructionWidth() const {
  return (cpsr() & kThumbBit) != 0 ? 2 : 4;
}

void Cpu::coprocessorInstruction(std::uint32_t pc) {
  std::uint32_t word = 0;
  readMemory(pc, &word, 4);
  trapAt_ = nextCoprocessor(pc + 4, blockEnd_);
  if (conditionPasses(word, cpsr())) {
    // No coprocessor answers, so the core takes the undefined-instruction
    // trap.
    enterException(kVectorUndefined, Mode::undefined, pc + 4, false);
  }
}

// Called at every block start. The last few block starts are kept; when
// this block started one of them, the blocks since are a loop's pass, and
// the pass is compared with the one before it. See loop_skip.h for what a
// pass must be to be skipped.
void Cpu::fastForward(std::uint32_t pc, std::uint32_t size, bool readOnly, bool thumb) {
  std::size_t length = 0;
  for (std::size_t back = 1; back <= recentCount_; ++back) {
    if (recent_[(recentNext_ + kRecentBlocks - back) % kRecentBlocks].pc == pc) {
      length = back;
      break;
    }
  }
  // Whether every block of the pass is read-only; the pass is taken to
  // start at its lowest block, so that each loop has one head.
  bool passReadOnly = readOnly && length > 0;
  bool head = true;
  std::uint64_t signature = pc;
  for (std::size_t back = 1; back < length && passReadOnly; ++back) {
    const RecentBlock &b = recent_[(recentNext_ + kRecentBlocks - back) % kRecentBlocks];
    passReadOnly = b.readOnly;
    head = head && pc < b.pc;
    signature = signature * 1000003U + b.pc;
  }
  recent_[recentNext_] = RecentBlock{pc, size, readOnly, thumb};
  recentNext_ = (recentNext_ + 1) % kRecentBlocks;
  recentCount_ = std::min(recentCount_ + 1, kRecentBlocks);
  if (!passReadOnly) {
    poll_.valid = false;
    return;
  }
  if (!head) {
    return;  // inside a pass: its head compares it
  }

  PollPass now;
  now.valid = true;
  now.pc = pc;
  now.length = length;
  now.signature = signature;
  now.instructions = instructions_;
  now.writes = mmioWrites_;
  now.effects = effects_ ? effects_() : 0;
  int ids[16];
  void *values[16];
  for (int i = 0; i < 15; ++i) {
    ids[i] = kRegIds[i];
    values[i] = &now.regs[i];
  }
  ids[15] = UC_ARM_REG_CPSR;
  values[15] = &now.regs[15];
  uc_reg_read_batch(engine_->uc, ids, values, 16);

  const PollPass before = poll_;
  poll_ = now;
  const bool samePass = before.valid && before.pc == pc && before.length == length && before.signature == signature &&
                        now.writes == before.writes && now.effects == before.effects && now.regs[15] == before.regs[15];
  const std::uint64_t perPass = now.instructions - before.instructions;
  if (!samePass || perPass == 0) {
    return;
  }
  int changed = -1;
  for (int r = 0; r < 15; ++r) {
    if (now.regs[r] != before.regs[r]) {
      if (changed >= 0 || r == 13 || r == 14) {
        return;  // more than one register, or the stack or link register
      }
      changed = r;
    }
  }

  // Every pass skipped ends before the next event, so each of its reads
  // returns what this pass read.
  const Picoseconds horizon = std::min(horizon_(), timeLimit_);
  const Picoseconds pass = cyclesToPs(perPass * kCyclesPerInstruction, coreHz_);
  const Picoseconds t = time();
  if (horizon == kNever || horizon <= t || pass == 0) {
    return;
  }
  std::uint64_t passes = (horizon - t) / pass;
  passes = passes > 0 ? passes - 1 : 0;
  std::uint32_t delta = 0;
  if (changed >= 0) {
    // Worked out once for each pass and counter.
    const std::uint64_t key = signature * 31U + static_cast<std::uint64_t>(changed);
    auto found = counterLoops_.find(key);
    if (found == counterLoops_.end()) {
      found = counterLoops_.emplace(key, counterLoop(passWords(length), static_cast<unsigned>(changed))).first;
    }
    const std::optional<CounterLoop> &loop = found->second;
    if (!loop || now.regs[changed] - before.regs[changed] != loop->delta) {
      return;
    }
    delta = loop->delta;
    passes = std::min(passes, passesWithSameFlags(*loop, before.regs[changed], now.regs));
  }
  if (passes == 0 || breakpointInPass(length) ||
      std::any_of(watchpoints_.begin(), watchpoints_.end(),
                  [](const Watchpoint &w) { return w.kind != WatchKind::write; })) {
    return;  // the skipped passes would have stopped there
  }
  instructions_ += passes * perPass;
  skipped_ += passes * perPass;
  poll_.instructions = instructions_;
  if (changed >= 0) {
    const std::uint32_t value = now.regs[changed] + static_cast<std::uint32_t>(passes) * delta;
    setReg(changed, value);
    poll_.regs[changed] = value;
  }
}

// The instructions of the pass that ends at this block start: the last
// `length` blocks, oldest first.
std::vector<std::uint32_t> Cpu::passWords(std::size_t length) const {
  std::vector<std::uint32_t> words;
  for (std::size_t back = length + 1; back >= 2; --back) {
    const RecentBlock &b = recent_[(recentNext_ + kRecentBlocks - back) % kRecentBlocks];
    const std::vector<std::uint32_t> block = blockWords(b.pc, b.size, b.thumb);
    words.insert(words.end(), block.begin(), block.end());
  }
  return words;
}

// ceil(n * 1e12 / hz) = n * q + ceil(n * r / hz), with q and r the quotient
// and remainder of 1e12 / hz. The second term is carried from call to call
// (the count only grows between clock changes), so that the usual call is a
// multiply and an add or two, with no division.
Picoseconds Cpu::time() const {
  const std::uint64_t n = (instructions_ - baseInstructions_) * kCyclesPerInstruction;
  if (n < clock_.cycles || n - clock_.cycles > kCarrySteps) {
    const unsigned __int128 product = static_cast<unsigned __int128>(n) * clock_.remainder;
    clock_.carried = static_cast<std::uint64_t>(product / coreHz_);
    clock_.leftover = static_cast<std::uint64_t>(product % coreHz_);
  } else {
    clock_.leftover += (n - clock_.cycles) * clock_.remainder;
    while (clock_.leftover >= coreHz_) {
      clock_.leftover -= coreHz_;
      ++clock_.carried;
    }
  }
  clock_.cycles = n;
  return baseTime_ + n * clock_.quotient + clock_.carried + (clock_.leftover != 0 ? 1 : 0);
}

void Cpu::setCoreClock(std::uint64_t hz) {
  baseTime_ = time();
  baseInstructions_ = instructions_;
  coreHz_ = hz;
  clock_ = ClockSplit{kPsPerSecond / hz, kPsPerSecond % hz, 0, 0, 0};
}

void Cpu::requestStop(std::string why) {
  stopPending_ = true;
  stop_ = CpuStop{CpuStopKind::requested, reg(15), std::move(why)};
}

CpuStop Cpu::run(std::optional<std::uint32_t> until, Picoseconds timeLimit) {
  timeLimit_ = timeLimit;
  until_ = until;
  stopped_ = false;
  firstInstruction_ = true;
  watchHit_.reset();
  if (stopPending_) {
    stopPending_ = false;
    return stop_;
  }
  for (;;) {
    const std::uint32_t pc = reg(15);
    if (until && pc == *until) {
      return CpuStop{CpuStopKind::reachedAddress, pc, {}};
    }
    const uc_err err =
        uc_emu_start(engine_->uc, pc | ((cpsr() & kThumbBit) != 0 ? 1U : 0U), until ? *until : kNoUntil, 0, 0);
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
    const std::uint32_t at = err == UC_ERR_OK ? reg(15) : currentPc_;
    switch (err) {
      case UC_ERR_OK: {
        if (until && at == *until) {
          return CpuStop{CpuStopKind::reachedAddress, at, {}};
        }
        // The engine ends a run by itself on what it decodes as a later
        // core's wait-for-interrupt hint. On this core that word is an MSR
        // with no field selected, which changes nothing: go on after it.
        std::uint32_t word = 0;
        const std::uint8_t *p = hostPointer(currentPc_, 4);
        if (p != nullptr) {
          std::memcpy(&word, p, 4);
        }
        if ((cpsr() & kThumbBit) == 0 && isEmptyMsr(word) && at == currentPc_ + 4) {
          continue;
        }
        return CpuStop{CpuStopKind::engineError, at,
                       fmt::format("the CPU engine stopped by itself after the instruction 0x{:08X} at 0x{:08X}", word,
                                   currentPc_)};
      }
      case UC_ERR_READ_UNMAPPED:
      case UC_ERR_WRITE_UNMAPPED:
      case UC_ERR_READ_PROT:
      case UC_ERR_WRITE_PROT:
        enterException(kVectorDataAbort, Mode::abort, at + 8, false);
        break;
      case UC_ERR_FETCH_UNMAPPED:
      case UC_ERR_FETCH_PROT:
        // Here the engine's PC is the address that could not be fetched.
        enterException(kVectorPrefetchAbort, Mode::abort, reg(15) + 4, false);
        break;
      case UC_ERR_INSN_INVALID:
        enterException(kVectorUndefined, Mode::undefined, at + instructionWidth(), false);
        break;
      default:
        return CpuStop{CpuStopKind::engineError, at, uc_strerror(err)};
    }
  }
}

}  // namespace sim
