#include "console/uart0.h"

#include <cstdint>

#include "chip/registers.h"

namespace {
constexpr std::uint32_t pinselTxd0Rxd0 = 0x00000005;  // P0.0 TXD0, P0.1 RXD0, rest GPIO
constexpr std::uint8_t lcr8N1 = 0x03;
constexpr std::uint8_t lcrDLAB = 0x80;
constexpr std::uint8_t lcrFormatMask = 0x0F;
constexpr std::uint8_t lsrTHRE = 0x20;

// 60 MHz / (16 * 366 * (1 + 1/15)) = 9605.5 baud, 0.06 % fast.
constexpr unsigned baudDivisor = 366;
constexpr std::uint32_t fdrMul15Add1 = 0xF1;  // MULVAL 15 (bits 7:4), DIVADDVAL 1 (bits 3:0)
}  // namespace

void initUART0() {
  // A whole-register write: any earlier routing is dropped on purpose, which
  // is why I2C0Init() must run after this.
  chip::write(chip::PINSEL0, pinselTxd0Rxd0);
  chip::write(chip::U0LCR, lcr8N1 | lcrDLAB);
  chip::write(chip::U0DLL, baudDivisor & 0xFFU);
  chip::write(chip::U0DLM, baudDivisor >> 8U);
  chip::write(chip::U0FDR, fdrMul15Add1);
  chip::write(chip::U0LCR, chip::read(chip::U0LCR) & lcrFormatMask);
}

void U0Write(char data) {
  // No bound: the transmitter always drains at the line rate.
  while ((chip::read(chip::U0LSR) & lsrTHRE) == 0) {
  }
  chip::write(chip::U0THR, static_cast<std::uint8_t>(data));
}
