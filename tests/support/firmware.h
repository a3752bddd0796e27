// Shared helpers for the tests that run the real image on the simulated board.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "board/board.h"

namespace simtest {

// The 30 bytes the firmware writes to the EEPROM from address 0: its text
// and the NUL that ends it.
inline const std::string kPayload("Hello from the I2C0 bus 0-9!!\0", 30);

// The two builds of the same sources: all ARM, and the C++ code in Thumb
// state (start-up and vectors ARM in both). A run shows the same console
// and bus traffic on either; times and counts differ.
struct Image {
  const char *name;
  const char *elf;
  const char *bin;
  const char *map;
};
inline const Image kImages[] = {
    {"arm", FIRMWARE_ELF, FIRMWARE_BIN, FIRMWARE_MAP},
    {"thumb", FIRMWARE_THUMB_ELF, FIRMWARE_THUMB_BIN, FIRMWARE_THUMB_MAP},
};
inline const Image &kThumbImage = kImages[1];

inline void PrintTo(const Image &image, std::ostream *os) {
  *os << image.name;
}

inline std::unique_ptr<sim::Board> loadedBoard(const char *elf = FIRMWARE_ELF) {
  auto board = std::make_unique<sim::Board>();
  board->load(elf);
  return board;
}

// The bytes a format string leaves the chip as: every "\n" becomes CR LF.
inline std::string crlf(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Shows a transcript with its control bytes visible, for failure messages.
inline std::string visible(const std::string &bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      out += "\\n\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace simtest
