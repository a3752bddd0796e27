// I2C0 as a polled single bus master at 100 kHz.
//
// The primitives drive one bus step each and never look at the status code;
// the caller reads I2C0STAT after each step and compares it with the code it
// expects (the status names below).
#pragma once

#include <cstdint>

namespace i2c {

// Master-mode status codes read from I2C0STAT.
constexpr std::uint8_t statusStartSent = 0x08;
constexpr std::uint8_t statusRepeatedStartSent = 0x10;
constexpr std::uint8_t statusAddrWriteAck = 0x18;
constexpr std::uint8_t statusDataSentAck = 0x28;
constexpr std::uint8_t statusAddrReadAck = 0x40;
constexpr std::uint8_t statusDataReceivedAck = 0x50;
constexpr std::uint8_t statusDataReceivedNack = 0x58;

// Control bits of I2C0CONSET / I2C0CONCLR.
constexpr std::uint8_t ctrlAA = 0x04;
constexpr std::uint8_t ctrlSI = 0x08;
constexpr std::uint8_t ctrlSTO = 0x10;
constexpr std::uint8_t ctrlSTA = 0x20;
constexpr std::uint8_t ctrlI2EN = 0x40;

// Written to I2C0CONCLR as they stand: bit 4 (STO) clears nothing there.
constexpr std::uint8_t clearStaStoSiAa = ctrlSTA | ctrlSTO | ctrlSI | ctrlAA;  // 0x3C
constexpr std::uint8_t clearStaStoSi = ctrlSTA | ctrlSTO | ctrlSI;             // 0x38

// Every wait on the controller gives up once its counter, starting at 0 and
// grown by each unsuccessful poll, exceeds this: at most 10001 polls. It
// counts loop passes, not time, so that the firmware needs no timer; at
// 60 MHz it is far longer than any bus step at 100 kHz.
constexpr unsigned int pollLimit = 10000;

}  // namespace i2c

void I2C0Init();
bool I2C0WaitForSI();
void I2C0SendStart();
void I2C0SendStop();
void I2C0TX_Byte(unsigned char data);
unsigned char I2C0RX_Byte(bool isLast);
