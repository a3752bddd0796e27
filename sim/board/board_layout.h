// What the board is, as data: its memories, the peripheral windows the CPU
// maps, where each model sits, the devices on the I2C bus and the crystal.
// The board is built from this one description and checks it when it is
// built: a model outside every window, or two that overlap, is an error
// there, not a data abort later. The models do not know their addresses.
#pragma once

#include <cstdint>
#include <vector>

#include "elf/elf_image.h"
#include "engine/cpu.h"

namespace sim {

struct PeripheralPlacement {
  const char *instance;  // the model the board has by that name
  std::uint32_t base;
  std::uint32_t size;
};

struct I2cPlacement {
  const char *instance;
  std::uint8_t address;  // the write address byte
};

struct BoardLayout {
  std::uint64_t crystalHz;
  CpuMemories memories;
  std::vector<MmioWindow> windows;
  std::vector<PeripheralPlacement> peripherals;
  std::vector<I2cPlacement> i2cDevices;
  std::uint32_t partId;  // what the boot loader's `J` answers
};

// The LPC2148 board: 12 MHz crystal, 512 KiB flash, 32 KiB RAM, the boot
// block, the VPB peripherals and the interrupt controller's page, a 24LC64
// at 0xA0.
const BoardLayout &lpc2148Board();

// Throws std::logic_error naming the first thing wrong.
void checkLayout(const BoardLayout &layout);

}  // namespace sim
