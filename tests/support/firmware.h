// Shared helpers for the tests that run the real image on the simulated board.
#pragma once

#include <memory>
#include <string>

#include "board/board.h"

namespace simtest {

inline std::unique_ptr<sim::Board> loadedBoard() {
  auto board = std::make_unique<sim::Board>();
  board->load(FIRMWARE_ELF);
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
