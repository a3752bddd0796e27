#include "debug/board_target.h"

#include <cstring>

namespace sim {

namespace {

// Whether [address, address + length) lies in one of the windows the
// peripherals sit in.
bool inPeripheralWindow(const BoardLayout &layout, std::uint32_t address, std::size_t length) {
  for (const MmioWindow &w : layout.windows) {
    if (address >= w.base && address - w.base < w.size && length <= w.size - (address - w.base)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint32_t BoardTarget::readRegister(unsigned index) const {
  return index == kCpsr ? board_.cpu().cpsr() : board_.cpu().reg(static_cast<int>(index));
}

// Only what the core can hold: a PC on an instruction boundary of the
// current state (a PC write does not change the state here; CPSR's T bit
// does), a CPSR in one of the core's modes (any other is refused, as the
// core has no register bank for it).
bool BoardTarget::writeRegister(unsigned index, std::uint32_t value) {
  Cpu &cpu = board_.cpu();
  if (index == kPc) {
    cpu.setReg(kPc, value & (cpu.inThumbState() ? ~1U : ~3U));
    return true;
  }
  if (index < kPc) {
    cpu.setReg(static_cast<int>(index), value);
    return true;
  }
  if (index == kCpsr && Cpu::isMode(value)) {
    cpu.setCpsr(value);
    return true;
  }
  return false;
}

bool BoardTarget::writeRegisters(const Registers &values) {
  if (!writeRegister(kCpsr, values[kCpsr])) {  // first: it selects the bank the others go to
    return false;
  }
  for (unsigned r = 0; r < kCpsr; ++r) {
    writeRegister(r, values[r]);
  }
  return true;
}

// Flash, RAM and the boot block as they are; peripheral registers as a
// peek; a range that leaves all of those ends there.
std::vector<std::uint8_t> BoardTarget::readMemory(std::uint32_t address, std::size_t length) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < length && address + i >= address; ++i) {
    const std::uint32_t at = address + i;
    if (board_.cpu().isMemory(at, 1)) {
      bytes.push_back(board_.readBytes(at, 1)[0]);
      continue;
    }
    if (!inPeripheralWindow(board_.layout(), at, 1)) {
      break;
    }
    const std::uint32_t word = board_.peekRegister(at & ~3U).value_or(0);
    bytes.push_back(static_cast<std::uint8_t>(word >> (8 * (at & 3U))));
  }
  return bytes;
}

// To memory as it is (flash included, as a programmer would); to a
// peripheral register as one access of the length written.
bool BoardTarget::writeMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes) {
  if (bytes.empty()) {
    return true;
  }
  if (board_.cpu().isMemory(address, bytes.size())) {
    board_.writeBytes(address, bytes);
    return true;
  }
  const std::size_t n = bytes.size();
  if (!inPeripheralWindow(board_.layout(), address, n) || (n != 1 && n != 2 && n != 4) || address % n != 0) {
    return false;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), n);
  board_.debuggerWriteRegister(address, static_cast<unsigned>(n), value);
  return true;
}

void BoardTarget::setBreakpoint(std::uint32_t address, bool insert) {
  board_.cpu().setBreakpoint(address, insert);
}

bool BoardTarget::setWatchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool insert) {
  return board_.cpu().setWatchpoint(address, length, kind, insert);
}

void BoardTarget::clearDebugging() {
  board_.cpu().clearDebugging();
}

StopInfo BoardTarget::run(bool step) {
  board_.cpu().setStepping(step);
  try {
    StopInfo stop = board_.run();
    board_.cpu().setStepping(false);
    return stop;
  } catch (...) {
    board_.cpu().setStepping(false);
    throw;
  }
}

void BoardTarget::setPauseFlag(const std::atomic<int> *flag) {
  board_.setPauseFlag(flag);
}

StopInfo BoardTarget::position() const {
  return StopInfo{StopReason::stepped, board_.cpu().reg(kPc), {}, board_.now(), board_.cpu().instructions(), {}};
}

void BoardTarget::reset() {
  board_.reset();
}

std::optional<std::size_t> BoardTarget::eepromSize() const {
  if (board_.eeproms().empty()) {
    return std::nullopt;
  }
  return board_.eeprom().contents().size();
}

std::vector<std::uint8_t> BoardTarget::readEeprom(std::size_t address, std::size_t length) const {
  const auto &contents = board_.eeprom().contents();
  return {contents.begin() + static_cast<std::ptrdiff_t>(address),
          contents.begin() + static_cast<std::ptrdiff_t>(address + length)};
}

}  // namespace sim
