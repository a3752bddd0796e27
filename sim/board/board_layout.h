// What the board is, as data: its memories, the peripheral windows the CPU
// maps, which model sits where (by model type, built from the registry in
// model_registry.h), the devices on the I2C bus, the crystal, and the part's
// facts that models and the boot loader read (pin functions, flash sectors,
// the terminal's rate). The board is built from this one description and
// checks it when it is built: a model outside every window, two that
// overlap, an unknown model type or EEPROM part, or two devices answering
// the same address are errors there, not surprises later. The models do not
// know their addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/timeline.h"
#include "elf/elf_image.h"
#include "engine/cpu.h"

namespace sim {

struct PeripheralPlacement {
  const char *instance;  // the name the board gives it ("uart0")
  const char *type;      // the model type in the registry ("lpc-uart0")
  std::uint32_t base;
  std::uint32_t size;
};

// A device on I2C0.
struct I2cDeviceEntry {
  std::string part;                       // as on the package: "24LC64"
  std::uint8_t pins = 0;                  // A2 A1 A0 as wired, bits 2..0
  std::string file;                       // its contents file; empty: none
  std::optional<Picoseconds> writeCycle;  // none: the part's maximum
  std::string origin;                     // "FILE:LINE" of its `file` where a board file gave one, for messages
};

// Which PINSEL0 function routes a signal to its pin.
struct PinFunction {
  const char *signal;  // "TXD0"
  unsigned pin;        // P0.pin
  unsigned function;   // PINSEL0 bits 2*pin+1..2*pin
};

// The on-chip flash as sectors, from its base up: runs of equal sectors,
// then the boot loader's part, which no command writes.
struct FlashSectors {
  struct Run {
    unsigned count;
    std::uint32_t size;
  };
  std::vector<Run> runs;

  unsigned count() const;
  // Offsets from the flash base.
  std::uint32_t start(unsigned sector) const;
  std::uint32_t size(unsigned sector) const;
  // Where the sectors end: the boot loader's flash begins there.
  std::uint32_t end() const { return start(count()); }
  std::optional<unsigned> sectorAt(std::uint32_t offset) const;
};

struct BoardLayout {
  std::uint64_t crystalHz;
  CpuMemories memories;
  std::vector<MmioWindow> windows;
  std::vector<PeripheralPlacement> peripherals;  // built, reset and mapped in this order
  std::vector<I2cDeviceEntry> i2cDevices;
  std::vector<PinFunction> pinFunctions;
  FlashSectors flashSectors;
  double terminalBaud;   // the terminal on UART0's pins
  std::uint32_t partId;  // what the boot loader's `J` answers

  // The row for `signal` (logic_error if the part has none).
  const PinFunction &pinFunction(const char *signal) const;
};

// The LPC2148 board: 12 MHz crystal, 512 KiB flash, 32 KiB RAM, the boot
// block, the VPB peripherals and the interrupt controller's page, a 24LC64
// with its address pins low, a 9600-baud terminal.
const BoardLayout &lpc2148Board();

// Throws std::logic_error naming the first thing wrong.
void checkLayout(const BoardLayout &layout);

}  // namespace sim
