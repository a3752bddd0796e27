// The register list: every memory-mapped register the firmware uses, with
// its access width and direction carried in its type.
//
// read() and write() are the only way to touch a register. A register that
// is write-only has no read() and the other way round, and the value type is
// the register's width, so an access at the wrong width or in the wrong
// direction does not compile.
#pragma once

#include <cstdint>

#include "chip/register_map.h"

namespace chip {

enum class Access { read, write, readWrite };

template <typename Width, Access Dir>
struct Register {
  std::uintptr_t address;
};

template <typename T>
struct NonDeduced {
  using type = T;
};

template <typename Width, Access Dir>
inline Width read(Register<Width, Dir> reg) {
  static_assert(Dir != Access::write, "register is write-only");
  // NOLINTNEXTLINE(performance-no-int-to-ptr): fixed hardware address
  return *reinterpret_cast<volatile Width *>(reg.address);
}

template <typename Width, Access Dir>
inline void write(Register<Width, Dir> reg, typename NonDeduced<Width>::type value) {
  static_assert(Dir != Access::read, "register is read-only");
  // NOLINTNEXTLINE(performance-no-int-to-ptr): fixed hardware address
  *reinterpret_cast<volatile Width *>(reg.address) = value;
}

using R8 = Register<std::uint8_t, Access::read>;
using W8 = Register<std::uint8_t, Access::write>;
using RW8 = Register<std::uint8_t, Access::readWrite>;
using R16 = Register<std::uint16_t, Access::read>;
using W16 = Register<std::uint16_t, Access::write>;
using W32 = Register<std::uint32_t, Access::write>;
using RW32 = Register<std::uint32_t, Access::readWrite>;
using R32 = Register<std::uint32_t, Access::read>;

// System control block. The start-up assembly drives the PLL with 32-bit
// accesses; from C++ the PLL registers are byte-written and PLL0STAT is read
// as a half-word.
inline constexpr W32 MAMCR{MAMCR_ADDR};
inline constexpr W32 MAMTIM{MAMTIM_ADDR};
inline constexpr W8 PLL0CON{PLL0CON_ADDR};
inline constexpr W8 PLL0CFG{PLL0CFG_ADDR};
inline constexpr R16 PLL0STAT{PLL0STAT_ADDR};
inline constexpr W8 PLL0FEED{PLL0FEED_ADDR};
inline constexpr W8 VPBDIV{VPBDIV_ADDR};

// Pin connect block.
inline constexpr RW32 PINSEL0{PINSEL0_ADDR};

// UART0. U0THR and U0DLL share an address; U0LCR's DLAB bit selects which
// one a write reaches.
inline constexpr W8 U0THR{U0THR_ADDR};
inline constexpr W8 U0DLL{U0DLL_ADDR};
inline constexpr W8 U0DLM{U0DLM_ADDR};
inline constexpr RW8 U0LCR{U0LCR_ADDR};
inline constexpr R8 U0LSR{U0LSR_ADDR};
inline constexpr W32 U0FDR{U0FDR_ADDR};

// I2C0.
inline constexpr RW8 I2C0CONSET{I2C0CONSET_ADDR};
inline constexpr R8 I2C0STAT{I2C0STAT_ADDR};
inline constexpr RW8 I2C0DAT{I2C0DAT_ADDR};
inline constexpr W16 I2C0SCLH{I2C0SCLH_ADDR};
inline constexpr W16 I2C0SCLL{I2C0SCLL_ADDR};
inline constexpr W8 I2C0CONCLR{I2C0CONCLR_ADDR};

// Vectored interrupt controller: read only by the IRQ vector itself.
inline constexpr R32 VICVectAddr{VICVectAddr_ADDR};

}  // namespace chip
