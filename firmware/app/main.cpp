// The whole job: bring up clocks, console and bus, write the payload into the
// EEPROM byte by byte, read it back byte by byte, show what came back, idle.
#include "chip/clocks.h"
#include "console/format.h"
#include "console/uart0.h"
#include "i2c/eeprom.h"
#include "i2c/i2c0.h"

namespace {
constexpr unsigned int eepromBase = 0;
constexpr int transferLength = 30;  // the 29 payload characters and the terminator
}  // namespace

int main() {
  // Order matters: initUART0() overwrites PINSEL0 and I2C0Init() adds to it.
  initClocks();
  initUART0();
  I2C0Init();

  console::printf(
      "I2C EEPROM write and read-back demo\n"
      "Example: Interfacing 24LC64 EEPROM.\n"
      "\n");

  unsigned char bufferWrite[transferLength] = "Hello from the I2C0 bus 0-9!!";
  unsigned char bufferRead[transferLength] = {0};

  console::printf("Writing data to EEPROM... \n");
  if (!I2C0WriteEEPROM(eepromBase, bufferWrite, transferLength)) {
    console::printf("Writing Error!\n");
  }
  console::printf("Write finished!\n\n");

  console::printf("Reading data from EEPROM: \n");
  if (!I2C0ReadEEPROM(eepromBase, bufferRead, transferLength)) {
    console::printf("Reading Error!\n");
  }

  console::printf("\n\nData bytes recevied are as follows:\n");
  console::printf("\"");
  for (const unsigned char byte : bufferRead) {
    console::printf("%c", byte);
  }
  console::printf("\"");
  console::printf("\n\nDone!\n");

  while (true) {
  }
}
