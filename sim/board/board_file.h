// The board as a TOML file: what a user changes on the built-in board (the
// crystal, the devices on I2C0), read over it; and the other way, a layout
// printed in that form, so that a board file printed and read back is the
// same board.
//
//     [board]
//     crystal_hz = 12000000
//
//     [[i2c0.devices]]
//     part = "24LC64"          # as on the package: 24AA02, 24LC256, 24FC1025 ...
//     pins = "000"             # A2 A1 A0 as wired; only for parts with address pins
//     file = "eeprom.bin"      # optional; relative to the board file's folder
//     write_cycle_ms = 5       # optional; the part's maximum by default
//
// Everything wrong is a BoardFileError whose one line names the file and
// the line: a syntax error, an unknown table or key, a value of the wrong
// type or out of range, an unknown part, pins the part does not have, two
// devices that answer the same address.
#pragma once

#include <stdexcept>
#include <string>

#include "board/board_layout.h"

namespace sim {

class BoardFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in board with what `path` says in place of its crystal and its
// I2C devices.
BoardLayout loadBoardFile(const std::string &path);
// What loadBoardFile would read back as this layout.
std::string boardFileText(const BoardLayout &layout);

}  // namespace sim
