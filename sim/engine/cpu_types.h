// What the parts of the core and its users share: processor modes, the
// CPSR bits the glue looks at, why a run stopped, and the memory map.
#pragma once

#include <cstdint>
#include <string>

#include "elf/elf_image.h"

namespace sim {

// ARM7TDMI processor modes (CPSR bits 4:0).
enum class Mode : std::uint32_t {
  user = 0x10,
  fiq = 0x11,
  irq = 0x12,
  supervisor = 0x13,
  abort = 0x17,
  undefined = 0x1B,
  system = 0x1F
};

constexpr std::uint32_t kCpsrModeMask = 0x1F;
constexpr std::uint32_t kCpsrThumb = 0x20;
constexpr std::uint32_t kCpsrFiqMask = 0x40;
constexpr std::uint32_t kCpsrIrqMask = 0x80;

enum class CpuStopKind {
  selfBranch,      // a branch to itself: the program has nothing more to do
  reachedAddress,  // the address asked for
  timeLimit,
  requested,    // by a model (a power cut)
  interrupted,  // the interrupt flag was raised (a signal)
  engineError,
  breakpoint,  // before the instruction at a breakpoint
  watchpoint,  // after the instruction that made a watched access
  stepped,     // one instruction ran
  paused       // the pause flag was raised (a debugger)
};

// What a watchpoint watches for.
enum class WatchKind { write, read, access };

struct CpuStop {
  CpuStopKind kind;
  std::uint32_t pc;
  std::string detail;
  // Watchpoint stops: the watchpoint that was hit.
  std::uint32_t watchAddress = 0;
  WatchKind watchKind = WatchKind::write;
};

struct MmioWindow {
  std::uint32_t base;
  std::uint32_t size;
};

// The memories the core maps: flash (read and execute; the image is
// programmed here), RAM, and the on-chip boot block (read and execute; no
// image is loaded there).
struct CpuMemories {
  MemoryRegion flash;
  MemoryRegion ram;
  MemoryRegion bootBlock;
};

}  // namespace sim
