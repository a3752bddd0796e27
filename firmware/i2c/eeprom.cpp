// EEPROM transfers, one bus transaction per byte.
//
// Write, for each byte:
//   START, 0xA0, address high, address low, data, STOP
//   then acknowledge polling: START, 0xA0, STOP until the device acknowledges
//   (its write cycle is over), at most retryTimeout rounds.
// Read, for each byte (a random read):
//   START, 0xA0, address high, address low, repeated START, 0xA1, one byte
//   answered with NACK if it is the call's last, else with ACK; then the
//   transaction is closed so that the next byte's START finds a free bus.
//
// The status code is checked after every START, every byte sent and every
// byte received; the first mismatch is reported once, the bus is stopped and the call returns
// false. A polling time-out is only a warning.
#include "i2c/eeprom.h"

#include <cstdint>

#include "chip/registers.h"
#include "console/format.h"
#include "i2c/i2c0.h"

using namespace i2c;

unsigned char I2CSlaveAddr = 0xA0;

namespace {

constexpr unsigned char readBit = 0x01;
// Acknowledge-polling rounds after each written byte. Like the controller
// waits it counts attempts, not time: each round is a START, the address
// and a STOP, about 110 us at 100 kHz, so 1000 rounds outlast the device's
// 5 ms write cycle many times over.
constexpr int retryTimeout = 1000;

unsigned char writeAddress() {
  return I2CSlaveAddr & static_cast<unsigned char>(~readBit);
}
unsigned char readAddress() {
  return I2CSlaveAddr | readBit;
}
unsigned char addressHigh(unsigned int address) {
  return (address & 0xFF00U) >> 8U;
}
unsigned char addressLow(unsigned int address) {
  return address & 0xFFU;
}

// Compares I2C0STAT with the code the step should have produced. On a
// mismatch, reports both codes (the second read afresh), stops the bus and
// returns false.
bool statusIs(std::uint8_t expected) {
  if (chip::read(chip::I2C0STAT) == expected) {
    return true;
  }
  console::printf("Failed for status code: %i(decimal), got status code: %i(decimal)\n", expected,
                  chip::read(chip::I2C0STAT));
  I2C0SendStop();
  return false;
}

// Sends START, the write address and both word-address bytes, checking each.
bool addressPhase(unsigned int address) {
  I2C0SendStart();
  if (!statusIs(statusStartSent)) {
    return false;
  }
  I2C0TX_Byte(writeAddress());
  if (!statusIs(statusAddrWriteAck)) {
    return false;
  }
  I2C0TX_Byte(addressHigh(address));
  if (!statusIs(statusDataSentAck)) {
    return false;
  }
  I2C0TX_Byte(addressLow(address));
  return statusIs(statusDataSentAck);
}

}  // namespace

bool I2C0WriteEEPROM(unsigned int startDataAddress, unsigned char *data, int length) {
  for (int count = 0; count < length; ++count) {
    if (!addressPhase(startDataAddress)) {
      return false;
    }
    I2C0TX_Byte(data[count]);
    if (!statusIs(statusDataSentAck)) {
      return false;
    }
    ++startDataAddress;
    I2C0SendStop();  // the device starts its write cycle here

    bool answered = false;
    for (int i = 0; i < retryTimeout; ++i) {
      I2C0SendStart();
      if (!statusIs(statusStartSent)) {
        return false;
      }
      I2C0TX_Byte(writeAddress());
      answered = chip::read(chip::I2C0STAT) == statusAddrWriteAck;
      I2C0SendStop();
      if (answered) {
        break;
      }
    }
    if (!answered) {
      I2C0SendStop();
      console::printf("Warning: Write Poll Timeout! for data = %c\n", data[count]);
    }
  }
  return true;
}

bool I2C0ReadEEPROM(unsigned int startDataAddress, unsigned char *data, int length) {
  unsigned int count = 0;
  for (int i = 0; i < length; ++i) {
    if (!addressPhase(startDataAddress)) {
      return false;
    }
    ++startDataAddress;
    I2C0SendStart();  // repeated START: the bus is still held
    if (!statusIs(statusRepeatedStartSent)) {
      return false;
    }
    I2C0TX_Byte(readAddress());
    if (!statusIs(statusAddrReadAck)) {
      return false;
    }
    const bool isLast = i == length - 1;
    const unsigned int RXData = I2C0RX_Byte(isLast);
    // Without this check a controller that never delivered the byte would
    // hand back whatever I2C0DAT last held, stored and reported as read.
    if (!statusIs(isLast ? statusDataReceivedNack : statusDataReceivedAck)) {
      return false;
    }
    data[count] = static_cast<unsigned char>(RXData);
    ++count;
    console::printf("Data='%c' ", RXData);

    // Close the transaction. After an ACKed byte the controller can only
    // clock in another one, so take it with NACK and drop it; after a NACKed
    // byte a STOP is allowed at once.
    if (!isLast) {
      I2C0RX_Byte(true);
    }
    I2C0SendStop();
  }
  return true;
}
