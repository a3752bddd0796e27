#include "engine/cpu.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {

constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;  // b .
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

struct Cpu::Hooks {
  static std::uint64_t mmioRead(uc_engine * /*uc*/, std::uint64_t offset, unsigned size, void *user) {
    auto *w = static_cast<Engine::Window *>(user);
    ++w->cpu->mmioReads_;
    return w->cpu->mmioRead_(w->base + static_cast<std::uint32_t>(offset), size);
  }
  static void mmioWrite(uc_engine * /*uc*/, std::uint64_t offset, unsigned size, std::uint64_t value, void *user) {
    auto *w = static_cast<Engine::Window *>(user);
    ++w->cpu->mmioWrites_;
    w->cpu->mmioWrite_(w->base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
  }

  static void block(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->instructions_ += size / 4;
    if (cpu->fastForward_) {
      cpu->fastForward(static_cast<std::uint32_t>(address), size);
    }
    if (cpu->onBlock_) {
      cpu->onBlock_();
    }
    const auto pc = static_cast<std::uint32_t>(address);
    if (cpu->stopPending_) {
      cpu->stop_.pc = pc;
      cpu->stopped_ = true;
      uc_emu_stop(uc);
      return;
    }
    if (cpu->time() >= cpu->timeLimit_) {
      cpu->stop_ = CpuStop{CpuStopKind::timeLimit, pc, "time limit"};
      cpu->stopped_ = true;
      uc_emu_stop(uc);
      return;
    }
    if (size == 4) {
      std::uint32_t word = 0;
      const std::uint8_t *p = cpu->hostPointer(pc, 4);
      if (p != nullptr) {
        std::memcpy(&word, p, 4);
      }
      if (word == kBranchToSelf) {
        cpu->stop_ = CpuStop{CpuStopKind::selfBranch, pc, "branch to itself"};
        cpu->stopped_ = true;
        uc_emu_stop(uc);
      }
    }
  }

  static void code(uc_engine * /*uc*/, std::uint64_t address, std::uint32_t /*size*/, void *user) {
    static_cast<Cpu *>(user)->currentPc_ = static_cast<std::uint32_t>(address);
  }

  static void interrupt(uc_engine *uc, std::uint32_t intno, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    if (intno == kSwiInterrupt) {
      // PC already points past the SWI, which is where the handler returns.
      cpu->enterException(kVectorSwi, Mode::supervisor, cpu->currentPc_ + 4, false);
      return;
    }
    cpu->stop_ = CpuStop{CpuStopKind::engineError, cpu->reg(15), fmt::format("unexpected CPU exception {}", intno)};
    cpu->stopped_ = true;
    uc_emu_stop(uc);
  }
};

Cpu::Cpu(const std::vector<MmioWindow> &windows, MmioRead read, MmioWrite write)
    : engine_(std::make_unique<Engine>()),
      flash_(kFlash.size, 0xFF),
      ram_(kRam.size, 0),
      mmioRead_(std::move(read)),
      mmioWrite_(std::move(write)) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &engine_->uc), "open");
  uc_engine *uc = engine_->uc;
  // The default model is an ARMv7 core; TI925T is the engine's only ARMv4T.
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "select ARMv4T model");
  check(uc_mem_map_ptr(uc, kFlash.base, kFlash.size, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
  check(uc_mem_map_ptr(uc, kRam.base, kRam.size, UC_PROT_ALL, ram_.data()), "map RAM");
  for (const MmioWindow &w : windows) {
    engine_->windows.push_back(std::make_unique<Engine::Window>(Engine::Window{this, w.base}));
    Engine::Window *ud = engine_->windows.back().get();
    check(uc_mmio_map(uc, w.base, w.size, &Hooks::mmioRead, ud, &Hooks::mmioWrite, ud), "map peripherals");
  }
  uc_hook hook = 0;
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Hooks::block), this, 1, 0), "block hook");
  // The engine reports the PC of a translated block, not of the instruction
  // that faulted; this hook keeps the exact one for exception entry.
  check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Hooks::code), this, 1, 0), "code hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&Hooks::interrupt), this, 1, 0),
        "interrupt hook");
}

Cpu::~Cpu() {
  if (engine_ && engine_->uc != nullptr) {
    uc_close(engine_->uc);
  }
}

void Cpu::reset(std::uint8_t ramFill) {
  std::fill(ram_.begin(), ram_.end(), ramFill);
  instructions_ = baseInstructions_ = 0;
  poll_.valid = false;
  baseTime_ = 0;
  coreHz_ = 12000000;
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

void Cpu::program(const ElfImage &image) {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  for (const Segment &seg : image.segments()) {
    if (!seg.bytes.empty()) {
      writeMemory(seg.loadAddress, seg.bytes.data(), seg.bytes.size());
    }
  }
}

std::uint8_t *Cpu::hostPointer(std::uint32_t address, std::size_t length) const {
  if (kFlash.contains(address, length)) {
    return const_cast<std::uint8_t *>(flash_.data()) + (address - kFlash.base);
  }
  if (kRam.contains(address, length)) {
    return const_cast<std::uint8_t *>(ram_.data()) + (address - kRam.base);
  }
  return nullptr;
}

bool Cpu::isMemory(std::uint32_t address, std::size_t length) const {
  return hostPointer(address, length) != nullptr;
}

void Cpu::readMemory(std::uint32_t address, void *out, std::size_t length) const {
  const std::uint8_t *p = hostPointer(address, length);
  if (p == nullptr) {
    throw std::out_of_range(fmt::format("read of {} bytes at 0x{:08X}: not flash or RAM", length, address));
  }
  std::memcpy(out, p, length);
}

void Cpu::writeMemory(std::uint32_t address, const void *in, std::size_t length) {
  std::uint8_t *p = hostPointer(address, length);
  if (p == nullptr) {
    throw std::out_of_range(fmt::format("write of {} bytes at 0x{:08X}: not flash or RAM", length, address));
  }
  std::memcpy(p, in, length);
  selfLoops_.clear();
  poll_.valid = false;
  // Code may have been translated from these bytes before.
  uc_ctl_remove_cache(engine_->uc, address, address + length);
}

std::uint32_t Cpu::reg(int index) const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, kRegIds[index], &value);
  return value;
}

void Cpu::setReg(int index, std::uint32_t value) {
  uc_reg_write(engine_->uc, kRegIds[index], &value);
}

std::uint32_t Cpu::cpsr() const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, UC_ARM_REG_CPSR, &value);
  return value;
}

void Cpu::setCpsr(std::uint32_t value) {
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

void Cpu::setFastForward(bool on, std::function<Picoseconds()> horizon) {
  fastForward_ = on && horizon;
  horizon_ = std::move(horizon);
  poll_.valid = false;
}

bool Cpu::isSelfLoop(std::uint32_t pc, std::uint32_t size) {
  for (const auto &entry : selfLoops_) {
    if (entry.first == pc) {
      return entry.second;
    }
  }
  bool loops = false;
  const std::uint8_t *p = hostPointer(pc + size - 4, 4);
  if (p != nullptr && size >= 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, 4);
    const bool isBranch = (word & 0x0F000000U) == 0x0A000000U && (word >> 28) != 0xFU;  // B<cond>, not BL
    if (isBranch) {
      const auto offset = static_cast<std::int32_t>(word << 8) >> 6;  // imm24 * 4, sign-extended
      loops = pc + size - 4 + 8 + static_cast<std::uint32_t>(offset) == pc;
    }
  }
  selfLoops_.emplace_back(pc, loops);
  return loops;
}

void Cpu::fastForward(std::uint32_t pc, std::uint32_t size) {
  if (!isSelfLoop(pc, size)) {
    poll_.valid = false;
    return;
  }
  PollPass now;
  now.valid = true;
  now.pc = pc;
  now.reads = mmioReads_;
  now.writes = mmioWrites_;
  int ids[16];
  void *values[16];
  for (int i = 0; i < 15; ++i) {
    ids[i] = kRegIds[i];
    values[i] = &now.regs[i];
  }
  ids[15] = UC_ARM_REG_CPSR;
  values[15] = &now.regs[15];
  uc_reg_read_batch(engine_->uc, ids, values, 16);

  const bool purePoll = poll_.valid && poll_.pc == pc && now.reads > poll_.reads && now.writes == poll_.writes &&
                        std::memcmp(now.regs, poll_.regs, sizeof now.regs) == 0;
  poll_ = now;
  if (!purePoll) {
    return;
  }
  const Picoseconds horizon = std::min(horizon_(), timeLimit_);
  const Picoseconds pass = cyclesToPs(static_cast<std::uint64_t>(size / 4) * kCyclesPerInstruction, coreHz_);
  const Picoseconds t = time();
  if (horizon == kNever || horizon <= t || pass == 0) {
    return;
  }
  const std::uint64_t passes = (horizon - t) / pass;
  if (passes > 1) {
    instructions_ += (passes - 1) * (size / 4);
  }
}

Picoseconds Cpu::time() const {
  return baseTime_ + cyclesToPs((instructions_ - baseInstructions_) * kCyclesPerInstruction, coreHz_);
}

void Cpu::setCoreClock(std::uint64_t hz) {
  baseTime_ = time();
  baseInstructions_ = instructions_;
  coreHz_ = hz;
}

void Cpu::requestStop(std::string why) {
  stopPending_ = true;
  stop_ = CpuStop{CpuStopKind::requested, reg(15), std::move(why)};
}

CpuStop Cpu::run(std::optional<std::uint32_t> until, Picoseconds timeLimit) {
  timeLimit_ = timeLimit;
  stopped_ = false;
  if (stopPending_) {
    stopPending_ = false;
    return stop_;
  }
  for (;;) {
    const std::uint32_t pc = reg(15);
    if (until && pc == *until) {
      return CpuStop{CpuStopKind::reachedAddress, pc, {}};
    }
    const uc_err err = uc_emu_start(engine_->uc, pc, until ? *until : kNoUntil, 0, 0);
    if (stopped_) {
      stopPending_ = false;
      return stop_;
    }
    const std::uint32_t at = err == UC_ERR_OK ? reg(15) : currentPc_;
    switch (err) {
      case UC_ERR_OK:
        return CpuStop{CpuStopKind::reachedAddress, at, {}};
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
        enterException(kVectorUndefined, Mode::undefined, at + 4, false);
        break;
      default:
        return CpuStop{CpuStopKind::engineError, at, uc_strerror(err)};
    }
  }
}

}  // namespace sim
