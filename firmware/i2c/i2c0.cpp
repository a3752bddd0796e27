// I2C0 bus steps. Clearing SI releases the controller to take its next
// action, chosen from STA/STO/AA as they stand a moment later; every step
// therefore sets up those bits, clears SI and waits for SI to come back.
#include "i2c/i2c0.h"

#include <cstdint>

#include "chip/registers.h"
#include "console/format.h"

using namespace i2c;

namespace {
constexpr std::uint32_t pinselScl0Sda0 = 0x50;  // P0.2 SCL0, P0.3 SDA0
// 60 MHz / (300 + 300) = 100 kHz with equal high and low times.
constexpr std::uint16_t sclLowClocks = 300;
constexpr std::uint16_t sclHighClocks = 300;
}  // namespace

void I2C0Init() {
  // OR in, so the UART0 routing made before stays.
  chip::write(chip::PINSEL0, chip::read(chip::PINSEL0) | pinselScl0Sda0);
  chip::write(chip::I2C0SCLL, sclLowClocks);
  chip::write(chip::I2C0SCLH, sclHighClocks);
  chip::write(chip::I2C0CONCLR, clearStaStoSiAa);
  chip::write(chip::I2C0CONSET, ctrlI2EN);
}

bool I2C0WaitForSI() {
  unsigned int timeout = 0;
  while ((chip::read(chip::I2C0CONSET) & ctrlSI) == 0) {
    ++timeout;
    if (timeout > pollLimit) {
      return false;
    }
  }
  return true;
}

void I2C0SendStart() {
  chip::write(chip::I2C0CONCLR, clearStaStoSiAa);
  chip::write(chip::I2C0CONSET, ctrlSTA);
  I2C0WaitForSI();
}

void I2C0SendStop() {
  unsigned int timeout = 0;
  chip::write(chip::I2C0CONSET, ctrlSTO);
  chip::write(chip::I2C0CONCLR, ctrlSI);
  while ((chip::read(chip::I2C0CONSET) & ctrlSTO) != 0) {
    ++timeout;
    if (timeout > pollLimit) {
      console::printf("STOP timeout!\n");
      return;
    }
  }
  chip::write(chip::I2C0CONCLR, ctrlSI);
}

void I2C0TX_Byte(unsigned char data) {
  chip::write(chip::I2C0DAT, data);
  chip::write(chip::I2C0CONCLR, clearStaStoSi);
  I2C0WaitForSI();
}

unsigned char I2C0RX_Byte(bool isLast) {
  if (isLast) {
    chip::write(chip::I2C0CONCLR, ctrlAA);  // answer with NACK
  } else {
    chip::write(chip::I2C0CONSET, ctrlAA);  // answer with ACK
  }
  chip::write(chip::I2C0CONCLR, ctrlSI);
  I2C0WaitForSI();
  return chip::read(chip::I2C0DAT);
}
