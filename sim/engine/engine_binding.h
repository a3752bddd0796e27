// The CPU engine binding: the only code that includes the engine's header.
// It owns the engine and the host memory behind flash, RAM and the boot
// block, maps the peripheral windows, and turns every callback the engine
// makes into a call on the Cpu that owns it. The other parts of the core
// reach the engine through this and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cpu_types.h"

namespace sim {

class Cpu;

class EngineBinding {
 public:
  // Every callback lands on `cpu`, which must outlive this.
  EngineBinding(Cpu &cpu, const CpuMemories &memories, const std::vector<MmioWindow> &windows);
  ~EngineBinding();
  EngineBinding(const EngineBinding &) = delete;
  EngineBinding &operator=(const EngineBinding &) = delete;

  std::uint32_t reg(int index) const;  // r0-r15 of the current mode
  // As the engine takes it: a PC write's bit 0 selects the state.
  void writeReg(int index, std::uint32_t value);
  std::uint32_t cpsr() const;
  void setCpsr(std::uint32_t value);  // switches the register bank with the mode
  // Whether the core is in Thumb state. Reading the CPSR costs more than
  // the rest of a block start, so the state is read again only once it
  // may have changed: after a write of the CPSR or the PC, at the start of
  // a run, or when told that an instruction that ran may have changed it.
  bool thumb() const {
    if (!thumbKnown_) {
      thumb_ = (cpsr() & kCpsrThumb) != 0;
      thumbKnown_ = true;
    }
    return thumb_;
  }
  void stateMayHaveChanged() { thumbKnown_ = false; }
  std::uint32_t spsr() const;
  void setSpsr(std::uint32_t value);
  // Some of r0-r14, then the CPSR, read in one call: the engine's names and
  // where each value goes, worked out once for a set read at many blocks.
  class RegisterSet {
   public:
    RegisterSet() = default;
    // The registers of r0-r14 whose bits are set in `which`.
    explicit RegisterSet(std::uint16_t which);

   private:
    friend class EngineBinding;
    std::array<int, 16> ids_{};
    std::array<std::uint8_t, 16> slots_{};
    int count_ = 0;
  };
  // The registers of `set` into their places in `out` (the CPSR into
  // out[15]); the others in `out` are left as they are.
  void readRegisters(const RegisterSet &set, std::array<std::uint32_t, 16> &out) const;
  // r0-r15 then CPSR, in one call.
  void readRegistersAndPc(std::array<std::uint32_t, 17> &out) const;

  const CpuMemories &memories() const { return memories_; }
  // The host bytes behind [address, address + length) of flash, RAM or the
  // boot block; null where the range is not wholly in one of them.
  std::uint8_t *hostPointer(std::uint32_t address, std::size_t length) const;
  void fillRam(std::uint8_t value);
  void eraseFlash();
  // Drops code the engine translated from these bytes.
  void dropCode(std::uint32_t address, std::uint32_t length);
  void dropCode(const MemoryRegion &region) { dropCode(region.base, region.size); }

  // How a call of `run` ended.
  enum class Exit {
    returned,       // stopped by a hook, at `until`, or by itself
    dataAbort,      // a load or store outside every memory, or to one it may not write
    prefetchAbort,  // a fetch from there
    undefined,      // an instruction the engine does not decode
    failed          // anything else: see `error`
  };
  struct RunExit {
    Exit exit;
    const char *error;  // the engine's words, for `failed`
  };
  // Runs from `begin` (bit 0 set: Thumb state) until a hook stops the
  // engine or the PC reaches `until`.
  RunExit run(std::uint32_t begin, std::uint32_t until);
  // Ends the run at the next point the engine checks; safe from a hook.
  void stop();

  // A hook on loads, stores or both that start in [from, to] (inclusive),
  // calling Cpu::atWatchedAccess; returns its handle.
  std::size_t addWatchHook(WatchKind kind, std::uint32_t from, std::uint32_t to);
  void removeHook(std::size_t handle);
  // A hook on stores that start in [from, to], calling Cpu::atTrackedWrite.
  void addTrackedWriteHook(std::uint32_t from, std::uint32_t to);

 private:
  struct Hooks;
  struct Engine;
  CpuMemories memories_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;
  std::vector<std::uint8_t> bootBlock_;
  Cpu *cpu_;
  mutable bool thumbKnown_ = false;
  mutable bool thumb_ = false;
  std::unique_ptr<Engine> engine_;
};

}  // namespace sim
