// What a debugger may do to the target: the GDB server's handlers call
// this and nothing else, so that the packets know registers, memory and
// runs, and not the board that holds them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/board.h"

namespace sim {

class DebugTarget {
 public:
  // r0-r15 of the current mode, then CPSR: the registers a debugger sees.
  static constexpr unsigned kPc = 15;
  static constexpr unsigned kCpsr = 16;
  static constexpr std::size_t kRegisterCount = 17;
  using Registers = std::array<std::uint32_t, kRegisterCount>;

  DebugTarget() = default;
  virtual ~DebugTarget() = default;
  DebugTarget(const DebugTarget &) = delete;
  DebugTarget &operator=(const DebugTarget &) = delete;

  // `index` below kRegisterCount.
  virtual std::uint32_t readRegister(unsigned index) const = 0;
  // False when the core cannot hold the value (nothing is written then).
  virtual bool writeRegister(unsigned index, std::uint32_t value) = 0;
  // All of them, as one change; false (and nothing written) when any is
  // refused.
  virtual bool writeRegisters(const Registers &values) = 0;

  // The bytes from `address` up to `length`, or fewer where what can be
  // read ends.
  virtual std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) = 0;
  // False when the bytes cannot be written as one change.
  virtual bool writeMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes) = 0;

  virtual void setBreakpoint(std::uint32_t address, bool insert) = 0;
  virtual bool setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool insert) = 0;
  // Takes out every breakpoint, watchpoint and step the debugger left.
  virtual void clearDebugging() = 0;

  // Runs until the target stops (after one instruction with `step`); the
  // flag, once raised, stops it as `paused`.
  virtual StopInfo run(bool step) = 0;
  virtual void setPauseFlag(const std::atomic<int> *flag) = 0;
  // Where the target stands, as a stop that is not one of a run.
  virtual StopInfo position() const = 0;
  // A power-on reset.
  virtual void reset() = 0;

  // The (first) EEPROM's contents, for the monitor: its size (none when
  // the target has no EEPROM), and bytes with `address + length` within it.
  virtual std::optional<std::size_t> eepromSize() const = 0;
  virtual std::vector<std::uint8_t> readEeprom(std::size_t address, std::size_t length) const = 0;
};

}  // namespace sim
