// Byte-at-a-time transfers with the 24LC64 EEPROM on I2C0.
#pragma once

extern unsigned char I2CSlaveAddr;

bool I2C0WriteEEPROM(unsigned int startDataAddress, unsigned char *data, int length);
bool I2C0ReadEEPROM(unsigned int startDataAddress, unsigned char *data, int length);
