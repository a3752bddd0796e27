#include "board/board_layout.h"

#include <stdexcept>

#include <fmt/format.h>

namespace sim {

const BoardLayout &lpc2148Board() {
  static const BoardLayout kBoard{
      12000000,
      CpuMemories{{0x00000000, 512 * 1024}, {0x40000000, 32 * 1024}, {0x7FFFD000, 12 * 1024}},
      {{0xE0000000, 0x00200000}, {0xFFFFF000, 0x1000}},
      {
          {"scb", 0xE01FC000, 0x1000},
          {"pinsel", 0xE002C000, 0x1000},
          {"uart0", 0xE000C000, 0x1000},
          {"i2c0", 0xE001C000, 0x1000},
          {"vic", 0xFFFFF000, 0x1000},
      },
      {{"eeprom", 0xA0}},
      0x0402FF25,  // LPC2148
  };
  return kBoard;
}

void checkLayout(const BoardLayout &layout) {
  for (std::size_t i = 0; i < layout.peripherals.size(); ++i) {
    const PeripheralPlacement &p = layout.peripherals[i];
    bool inside = false;
    for (const MmioWindow &w : layout.windows) {
      inside = inside || (p.base >= w.base && p.size <= w.size && p.base - w.base <= w.size - p.size);
    }
    if (!inside) {
      throw std::logic_error(
          fmt::format("board: {} at 0x{:08X} lies outside every peripheral window", p.instance, p.base));
    }
    for (std::size_t j = 0; j < i; ++j) {
      const PeripheralPlacement &q = layout.peripherals[j];
      if (p.base < q.base + q.size && q.base < p.base + p.size) {
        throw std::logic_error(fmt::format("board: {} at 0x{:08X} overlaps {}", p.instance, p.base, q.instance));
      }
    }
  }
}

}  // namespace sim
