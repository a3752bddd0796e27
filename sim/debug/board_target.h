// The debug target over the simulated board: the core's registers, the
// board's memory and peripheral registers, its runs.
#pragma once

#include "board/board.h"
#include "debug/debug_target.h"

namespace sim {

class BoardTarget final : public DebugTarget {
 public:
  // The board is held by reference and must outlive this target.
  explicit BoardTarget(Board &board) : board_(board) {}

  std::uint32_t readRegister(unsigned index) const override;
  bool writeRegister(unsigned index, std::uint32_t value) override;
  // Relies on CPSR being the one register that can be refused: it is written first, so a refusal
  // leaves the others untouched.
  bool writeRegisters(const Registers &values) override;
  std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) override;
  bool writeMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes) override;
  void setBreakpoint(std::uint32_t address, bool insert) override;
  bool setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool insert) override;
  void clearDebugging() override;
  // Stepping is switched off again on return and on a throw, so it cannot leak into the next run.
  StopInfo run(bool step) override;
  void setPauseFlag(const std::atomic<int> *flag) override;
  StopInfo position() const override;
  void reset() override;
  std::optional<std::size_t> eepromSize() const override;
  // Checks nothing: the caller must first have eepromSize() and a range inside it.
  std::vector<std::uint8_t> readEeprom(std::size_t address, std::size_t length) const override;

 private:
  Board &board_;
};

}  // namespace sim
