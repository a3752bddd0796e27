/*
 * Holds the built-in board as data and answers questions about such a description: where a flash
 * sector lies, which pin carries a signal, whether the parts fit together. Flash is a list of runs
 * of equal sectors, and the sector methods walk it in order, taking off what each run covers.
 * checkLayout tests peripherals first, then I2C devices, and throws logic_error at the first
 * conflict.
 */
#include "board/board_layout.h"

#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "board/model_registry.h"
#include "models/eeprom_24xx.h"

namespace sim {

unsigned FlashSectors::count() const {
  unsigned n = 0;
  for (const Run &r : runs) {
    n += r.count;
  }
  return n;
}

// The number becomes relative to each run in turn. On the built-in board sector 10 skips the 8
// small ones, leaving 2 at 0x8000, so it starts at 0x8000 + 2 * 0x8000 = 0x18000. A number past
// the last sector gives the end of the sectors, 0x7D000 there.
std::uint32_t FlashSectors::start(unsigned sector) const {
  std::uint32_t at = 0;
  for (const Run &r : runs) {
    if (sector < r.count) {
      return at + sector * r.size;
    }
    at += r.count * r.size;
    sector -= r.count;
  }
  return at;
}

// A sector past the last has size 0.
std::uint32_t FlashSectors::size(unsigned sector) const {
  for (const Run &r : runs) {
    if (sector < r.count) {
      return r.size;
    }
    sector -= r.count;
  }
  return 0;
}

std::optional<unsigned> FlashSectors::sectorAt(std::uint32_t offset) const {
  unsigned first = 0;
  std::uint32_t at = 0;
  for (const Run &r : runs) {
    // The subtraction is unsigned and would wrap for an offset below the run, hence the second
    // test. Offset 0x9000 is 0x1000 into the second run, which begins with sector 8, so it is in
    // sector 8.
    if (offset - at < r.count * r.size && offset >= at) {
      return first + (offset - at) / r.size;
    }
    at += r.count * r.size;
    first += r.count;
  }
  return std::nullopt;
}

const PinFunction &BoardLayout::pinFunction(const char *signal) const {
  for (const PinFunction &p : pinFunctions) {
    // The std::string makes this compare characters; two plain pointers would compare addresses.
    if (std::string(signal) == p.signal) {
      return p;
    }
  }
  throw std::logic_error(fmt::format("board: the part has no pin function {}", signal));
}

const BoardLayout &lpc2148Board() {
  // Built on the first call and kept to the end of the program, so the reference stays valid.
  static const BoardLayout kBoard{
      12000000,
      CpuMemories{{0x00000000, 512 * 1024}, {0x40000000, 32 * 1024}, {0x7FFFD000, 12 * 1024}},
      {{0xE0000000, 0x00200000}, {0xFFFFF000, 0x1000}},
      {
          // The clocks and the pin select first: the models after them
          // run from and route through them.
          {"scb", "lpc-system-control", 0xE01FC000, 0x1000},
          {"pinsel", "lpc-pin-select", 0xE002C000, 0x1000},
          {"i2c0", "lpc-i2c0", 0xE001C000, 0x1000},
          {"uart0", "lpc-uart0", 0xE000C000, 0x1000},
          {"vic", "lpc-vic", 0xFFFFF000, 0x1000},
      },
      {I2cDeviceEntry{"24LC64", 0b000, {}, std::nullopt, {}}},
      {{"TXD0", 0, 1}, {"RXD0", 1, 1}, {"SCL0", 2, 1}, {"SDA0", 3, 1}},
      // 0-7 and 22-26 are 4 KiB, 8-21 are 32 KiB; the top 12 KiB are the
      // boot loader's.
      FlashSectors{{{8, 4 * 1024}, {14, 32 * 1024}, {5, 4 * 1024}}},
      9600.0,
      0x0402FF25,  // LPC2148
  };
  return kBoard;
}

void checkLayout(const BoardLayout &layout) {
  for (std::size_t i = 0; i < layout.peripherals.size(); ++i) {
    const PeripheralPlacement &p = layout.peripherals[i];
    if (findModelType(p.type) == nullptr) {
      throw std::logic_error(fmt::format("board: {} is of model type '{}', which no model has", p.instance, p.type));
    }
    bool inside = false;
    for (const MmioWindow &w : layout.windows) {
      // Compares sizes and distances, not end addresses: the window at 0xFFFFF000 with 0x1000
      // bytes ends at 2^32, which is 0 in 32 bits. The size test must come before the last one, or
      // w.size - p.size could wrap.
      inside = inside || (p.base >= w.base && p.size <= w.size && p.base - w.base <= w.size - p.size);
    }
    if (!inside) {
      throw std::logic_error(
          fmt::format("board: {} at 0x{:08X} lies outside every peripheral window", p.instance, p.base));
    }
    // Looking only at earlier entries tests each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      const PeripheralPlacement &q = layout.peripherals[j];
      if (p.base < q.base + q.size && q.base < p.base + p.size) {
        throw std::logic_error(fmt::format("board: {} at 0x{:08X} overlaps {}", p.instance, p.base, q.instance));
      }
    }
  }
  // The same rule loadBoardFile applies, here for layouts made in code too; it maps each address
  // to the index of the first device that answers it.
  std::map<std::uint8_t, std::size_t> answeredBy;
  for (std::size_t i = 0; i < layout.i2cDevices.size(); ++i) {
    const I2cDeviceEntry &d = layout.i2cDevices[i];
    const EepromPart *part = findEepromPart(d.part);
    if (part == nullptr) {
      throw std::logic_error(fmt::format("board: I2C device {}: no such part '{}'", i + 1, d.part));
    }
    if (!part->acceptsPins(d.pins)) {
      throw std::logic_error(
          fmt::format("board: I2C device {}: a {} cannot be wired with pins {:03b}", i + 1, d.part, d.pins));
    }
    for (const std::uint8_t address : part->addressBytes(d.pins)) {
      const auto [it, fresh] = answeredBy.emplace(address, i);
      if (!fresh) {
        throw std::logic_error(
            fmt::format("board: I2C devices {} and {} both answer 0x{:02X}", it->second + 1, i + 1, address));
      }
    }
  }
}

}  // namespace sim
