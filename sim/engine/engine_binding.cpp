#include "engine/engine_binding.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/cpu.h"

// The core has no coprocessor: the CPU traps every coprocessor instruction
// before the engine sees it and takes the undefined-instruction exception
// (ExceptionEntry::coprocessorInstruction), and an access the engine found
// no register for would be undefined to it too. The coprocessor registers
// of the model the engine emulates are therefore never read, and building
// their table (thousands of wildcard entries, each allocated and hashed)
// is half of the engine's start-up. Linked from the engine's archive, the
// engine calls this instead (the linker's --wrap, see sim/CMakeLists.txt);
// with its shared library it builds the table as before.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void __wrap_register_cp_regs_for_features_arm(void * /*cpu*/) {}

// The engine's table of translated blocks starts with room for 32768 of
// them, every bucket cleared at start (a fifth of a short run's page
// faults), where a run of a small firmware translates a few hundred.
// Linked from the archive, a table that grows by itself as it fills (the
// engine's own resizing) starts with room for 1024 instead.
#if defined(BOARDSIM_ENGINE_ARCHIVE)
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void __real_qht_init(void *ht, bool (*cmp)(const void *, const void *), std::size_t elems, unsigned mode);
extern "C" void __wrap_qht_init(void *ht, bool (*cmp)(const void *, const void *), std::size_t elems, unsigned mode) {
  constexpr unsigned kAutoResize = 0x1;
  constexpr std::size_t kFirstBlocks = 1024;
  __real_qht_init(ht, cmp, (mode & kAutoResize) != 0 && elems > kFirstBlocks ? kFirstBlocks : elems, mode);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
#endif

namespace sim {

namespace {

constexpr std::uint32_t kSwiInterrupt = 2;  // the engine's number for a SWI

// Indexed by register number, so that r0-r15 need no switch; 13, 14 and 15 are SP, LR and PC.
const int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
                         UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

// Used while setting up and adding hooks, where a failure leaves nothing to run with. Failures
// during a run are sorted by run() instead.
void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(fmt::format("CPU engine: {}: {}", what, uc_strerror(err)));
  }
}

}  // namespace

struct EngineBinding::Engine {
  uc_engine *uc = nullptr;
  struct Window {
    Cpu *cpu;
    std::uint32_t base;
  };
  // Held by pointer because the engine keeps each Window's address as user data; it must not move
  // when the vector grows.
  std::vector<std::unique_ptr<Window>> windows;
};

// Every callback the engine makes lands here and goes on to the Cpu. None
// lets an exception through: the engine is C and cannot unwind, so an error
// ends the run and Cpu::run rethrows it.
struct EngineBinding::Hooks {
  static std::uint64_t mmioRead(uc_engine * /*uc*/, std::uint64_t offset, unsigned size, void *user) {
    auto *w = static_cast<Engine::Window *>(user);
    try {
      // The engine passes the offset into the window, while the Cpu expects the full address:
      // offset 0x14 in a window at 0x40000000 becomes 0x40000014.
      return w->cpu->atMmioRead(w->base + static_cast<std::uint32_t>(offset), size);
    } catch (...) {
      w->cpu->fail(std::current_exception());
      // The engine needs some value to finish the read with; the run is already ending.
      return 0;
    }
  }
  static void mmioWrite(uc_engine * /*uc*/, std::uint64_t offset, unsigned size, std::uint64_t value, void *user) {
    auto *w = static_cast<Engine::Window *>(user);
    try {
      w->cpu->atMmioWrite(w->base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
    } catch (...) {
      w->cpu->fail(std::current_exception());
    }
  }

  static void block(uc_engine * /*uc*/, std::uint64_t address, std::uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    try {
      cpu->atBlock(static_cast<std::uint32_t>(address), size);
    } catch (...) {
      cpu->fail(std::current_exception());
    }
  }

  static void code(uc_engine * /*uc*/, std::uint64_t address, std::uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    try {
      cpu->atInstruction(static_cast<std::uint32_t>(address), size);
    } catch (...) {
      cpu->fail(std::current_exception());
    }
  }

  static void trackedWrite(uc_engine * /*uc*/, uc_mem_type /*type*/, std::uint64_t address, int /*size*/,
                           std::int64_t /*value*/, void *user) {
    // No try block here: atTrackedWrite only compares and stores a number, so it has nothing to
    // throw.
    static_cast<Cpu *>(user)->atTrackedWrite(static_cast<std::uint32_t>(address));
  }

  static void watched(uc_engine * /*uc*/, uc_mem_type type, std::uint64_t address, int size, std::int64_t /*value*/,
                      void *user) {
    static_cast<Cpu *>(user)->atWatchedAccess(static_cast<std::uint32_t>(address), size, type == UC_MEM_WRITE);
  }

  static void interrupt(uc_engine * /*uc*/, std::uint32_t intno, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    try {
      if (intno == kSwiInterrupt) {
        cpu->atSwi();
      } else {
        cpu->atUnexpectedInterrupt(intno);
      }
    } catch (...) {
      cpu->fail(std::current_exception());
    }
  }
};

// Flash starts as 0xFF, the same value eraseFlash writes, while RAM and boot block start as zeros.
// A failing step of the setup throws through check().
EngineBinding::EngineBinding(Cpu &cpu, const CpuMemories &memories, const std::vector<MmioWindow> &windows)
    : memories_(memories),
      flash_(memories.flash.size, 0xFF),
      ram_(memories.ram.size, 0),
      bootBlock_(memories.bootBlock.size, 0),
      cpu_(&cpu),
      engine_(std::make_unique<Engine>()) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &engine_->uc), "open");
  uc_engine *uc = engine_->uc;
  // The default model is an ARMv7 core; TI925T is the engine's only ARMv4T.
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "select ARMv4T model");
  // The engine works directly on these vectors, so they must not be resized while it is open.
  // Flash is mapped without write permission, so a program's store to it ends the run with a
  // protection error.
  check(uc_mem_map_ptr(uc, memories_.flash.base, memories_.flash.size, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash");
  check(uc_mem_map_ptr(uc, memories_.ram.base, memories_.ram.size, UC_PROT_ALL, ram_.data()), "map RAM");
  check(uc_mem_map_ptr(uc, memories_.bootBlock.base, memories_.bootBlock.size, UC_PROT_READ | UC_PROT_EXEC,
                       bootBlock_.data()),
        "map boot block");
  for (const MmioWindow &w : windows) {
    // All windows share the same two callbacks; the Window passed as user data tells them which
    // base to add.
    engine_->windows.push_back(std::make_unique<Engine::Window>(Engine::Window{&cpu, w.base}));
    Engine::Window *ud = engine_->windows.back().get();
    check(uc_mmio_map(uc, w.base, w.size, &Hooks::mmioRead, ud, &Hooks::mmioWrite, ud), "map peripherals");
  }
  uc_hook hook = 0;
  // A range whose begin (1) lies above its end (0) makes the engine call the hook for every
  // address. The handles are not kept, as these hooks stay until the engine closes.
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Hooks::block), &cpu, 1, 0), "block hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Hooks::code), &cpu, 1, 0), "code hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&Hooks::interrupt), &cpu, 1, 0),
        "interrupt hook");
}

EngineBinding::~EngineBinding() {
  // The destructor's body runs before the members are destroyed, so the engine closes while the
  // memory it maps still exists.
  if (engine_ && engine_->uc != nullptr) {
    uc_close(engine_->uc);
  }
}

std::uint32_t EngineBinding::reg(int index) const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, kRegIds[index], &value);
  return value;
}

void EngineBinding::writeReg(int index, std::uint32_t value) {
  if (index == 15) {
    thumbKnown_ = false;  // bit 0 of a PC write selects the state
  }
  uc_reg_write(engine_->uc, kRegIds[index], &value);
}

std::uint32_t EngineBinding::cpsr() const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, UC_ARM_REG_CPSR, &value);
  return value;
}

void EngineBinding::setCpsr(std::uint32_t value) {
  // The new value may change the Thumb bit, so what was known about the state no longer holds.
  thumbKnown_ = false;
  uc_reg_write(engine_->uc, UC_ARM_REG_CPSR, &value);
}

std::uint32_t EngineBinding::spsr() const {
  std::uint32_t value = 0;
  uc_reg_read(engine_->uc, UC_ARM_REG_SPSR, &value);
  return value;
}

void EngineBinding::setSpsr(std::uint32_t value) {
  uc_reg_write(engine_->uc, UC_ARM_REG_SPSR, &value);
}

// Bit i of the mask selects ri. Bit 15 is ignored, since slot 15 carries the CPSR, which is always
// added: the mask 0x0005 gives r0, r2 and CPSR in slots 0, 2 and 15, with a count of 3.
EngineBinding::RegisterSet::RegisterSet(std::uint16_t which) {
  for (int i = 0; i < 15; ++i) {
    if ((which & (1U << i)) != 0) {
      ids_[static_cast<std::size_t>(count_)] = kRegIds[i];
      slots_[static_cast<std::size_t>(count_)] = static_cast<std::uint8_t>(i);
      ++count_;
    }
  }
  ids_[static_cast<std::size_t>(count_)] = UC_ARM_REG_CPSR;
  slots_[static_cast<std::size_t>(count_)] = 15;
  ++count_;
}

// Fetches the whole set in one engine call. Only the slots in the set are written; the other
// elements of out keep their old values.
void EngineBinding::readRegisters(const RegisterSet &set, std::array<std::uint32_t, 16> &out) const {
  void *values[16];
  for (int i = 0; i < set.count_; ++i) {
    values[i] = &out[set.slots_[static_cast<std::size_t>(i)]];
  }
  // The engine takes the names as a mutable array, and only reads them.
  uc_reg_read_batch(engine_->uc, const_cast<int *>(set.ids_.data()), values, set.count_);
}

// Unlike readRegisters, this puts the PC in element 15 and the CPSR in element 16.
void EngineBinding::readRegistersAndPc(std::array<std::uint32_t, 17> &out) const {
  int ids[17];
  void *values[17];
  for (int i = 0; i < 16; ++i) {
    ids[i] = kRegIds[i];
    values[i] = &out[static_cast<std::size_t>(i)];
  }
  ids[16] = UC_ARM_REG_CPSR;
  values[16] = &out[16];
  uc_reg_read_batch(engine_->uc, ids, values, 17);
}

// Null means that none of the three memories contains the range, as for a peripheral address. The
// pointer leads to the bytes the engine itself maps, so a write through it changes what the
// program reads.
std::uint8_t *EngineBinding::hostPointer(std::uint32_t address, std::size_t length) const {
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

void EngineBinding::fillRam(std::uint8_t value) {
  std::fill(ram_.begin(), ram_.end(), value);
}

void EngineBinding::eraseFlash() {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
}

void EngineBinding::dropCode(std::uint32_t address, std::uint32_t length) {
  // The end is computed in 64 bits so that a region reaching the top of the address space does not
  // wrap: 0xFFFF0000 plus 0x10000 gives 0x100000000, not 0.
  uc_ctl_remove_cache(engine_->uc, address, static_cast<std::uint64_t>(address) + length);
}

EngineBinding::RunExit EngineBinding::run(std::uint32_t begin, std::uint32_t until) {
  thumbKnown_ = false;
  // The two zeros mean no timeout and no instruction limit, so a run ends at `until`, through
  // stop() or on an error.
  const uc_err err = uc_emu_start(engine_->uc, begin, until, 0, 0);
  switch (err) {
    case UC_ERR_OK:
      // Both reaching `until` and a call of stop() end here, so the caller has to know itself
      // which it was.
      return {Exit::returned, nullptr};
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
      // Unmapped and forbidden accesses count alike: a store to flash and a load from an address
      // with nothing mapped are both data aborts.
      return {Exit::dataAbort, nullptr};
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      return {Exit::prefetchAbort, nullptr};
    case UC_ERR_INSN_INVALID:
      return {Exit::undefined, nullptr};
    default:
      return {Exit::failed, uc_strerror(err)};
  }
}

void EngineBinding::stop() {
  uc_emu_stop(engine_->uc);
}

std::size_t EngineBinding::addWatchHook(WatchKind kind, std::uint32_t from, std::uint32_t to) {
  const int types = kind == WatchKind::write  ? UC_HOOK_MEM_WRITE
                    : kind == WatchKind::read ? UC_HOOK_MEM_READ
                                              : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  uc_hook hook = 0;
  // Both ends of the range are inclusive, which is why setWatchpoint passes the last watched byte.
  // The returned handle is what removeHook needs.
  check(uc_hook_add(engine_->uc, &hook, types, reinterpret_cast<void *>(&Hooks::watched), cpu_, from, to),
        "watch hook");
  return hook;
}

void EngineBinding::removeHook(std::size_t handle) {
  uc_hook_del(engine_->uc, handle);
}

// The handle is dropped, so a hook added here cannot be removed through removeHook.
void EngineBinding::addTrackedWriteHook(std::uint32_t from, std::uint32_t to) {
  uc_hook hook = 0;
  check(uc_hook_add(engine_->uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Hooks::trackedWrite), cpu_, from,
                    to),
        "write hook");
}

}  // namespace sim
