// The 24xx serial EEPROM family, one model for every part: the part is a
// row of the family table (size, page, word-address bytes, which control
// byte bits are address pins and which select a block, write-cycle time),
// not a type.
//
// Write: the control byte 1010 b3 b2 b1 0, one or two word-address bytes
// (high byte first; bits above the part's size are don't-care), then data
// bytes into the page latch, where only the address bits inside the page
// advance, so a page wraps onto itself. The STOP after at least one data
// byte starts the timed write cycle; the latch reaches the array when the
// cycle ends, and until then the device acknowledges nothing. A STOP right
// after the address bytes writes nothing and leaves the pointer set.
// Read: control byte with R/W set, then the byte at the pointer, the pointer
// advancing and rolling over at the end of the array (or of its block, where
// the part says so); a NACK from the master ends the read.
// On a part with block-select bits every control byte, read or write, sets
// the pointer's block: the bits are address bits above the word address.
//
// The array survives a reset of the board. Faults are options of the model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/timeline.h"
#include "core/timer.h"
#include "models/i2c_bus.h"

namespace sim {

// One part of the family. Control-byte bits b3 b2 b1 are numbered as the
// address pins A2 A1 A0 they stand for on the parts that have pins: bit 2 of
// a mask is b3 (A2), bit 0 is b1 (A0).
struct EepromPart {
  const char *family;  // "24xx64": the package says 24AA64, 24LC64 or 24FC64
  std::uint32_t size;
  std::uint32_t page;
  unsigned wordAddressBytes;  // 1 or 2
  std::uint8_t pinBits;       // compared with the address pins as wired
  std::uint8_t blockBits;     // address bits above the word address
  std::uint8_t pinsTiedHigh;  // pins the part needs tied high (inside pinBits' complement)
  std::uint32_t readWrap;     // a sequential read rolls over inside this many bytes
  Picoseconds writeCycle;     // the data sheet's maximum

  bool hasAddressPins() const { return pinBits != 0; }
  // The write address bytes (0xA0 to 0xAE) the part answers with its pins
  // wired as `pins` (A2 A1 A0 as bits 2..0): don't-care and block bits
  // answer both ways.
  std::vector<std::uint8_t> addressBytes(std::uint8_t pins) const;
  // Whether `pins` is a wiring the part takes: only its address pins may be
  // low or high, tied pins high, the others low.
  bool acceptsPins(std::uint8_t pins) const;
  std::uint8_t defaultPins() const { return pinsTiedHigh; }
};

// The whole family, smallest first.
const std::vector<EepromPart> &eepromParts();
// The part a package marking names ("24LC256", "24AA02", "24FC1025"; a
// trailing revision letter as in "24LC16B" is taken), or null.
const EepromPart *findEepromPart(const std::string &marking);

class Eeprom24xx : public I2cDevice {
 public:
  static constexpr std::uint8_t kErased = 0xFF;
  // With pollNeverAcks, how long the bus must leave the device alone
  // before it finishes its write cycle.
  static constexpr Picoseconds kDefaultQuietTime = 2 * kPsPerMs;

  struct Options {
    Picoseconds writeCycle = 0;  // the part's own by default
    bool writeCycleNeverEnds = false;
    // Busy through every polling round: each START addressed to it while
    // busy pushes the end of the write cycle to quietTime after it.
    bool pollNeverAcks = false;
    Picoseconds quietTime = kDefaultQuietTime;
    // NACK the N-th (1-based) word-address or data byte received, counted
    // over the run; and the N-th read control byte.
    std::optional<std::uint64_t> nackByte;
    std::optional<std::uint64_t> nackReadControl;
  };

  Eeprom24xx(const EepromPart &part, Timeline &timeline, Diagnostics &diagnostics);
  ~Eeprom24xx() override = default;
  Eeprom24xx(const Eeprom24xx &) = delete;
  Eeprom24xx &operator=(const Eeprom24xx &) = delete;

  const EepromPart &part() const { return part_; }
  Options &options() { return options_; }

  bool start(std::uint8_t addressByte) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read(bool masterAck) override;
  void stop() override;

  bool busy() const { return cycleEvent_.pending() || busyForever_; }
  // When the write cycle in progress ends (while busy(), unless it never
  // ends).
  Picoseconds writeCycleEnd() const { return cycleEnd_; }
  std::uint32_t pointer() const { return pointer_; }
  std::uint64_t completedWriteCycles() const { return completedCycles_; }

  const std::vector<std::uint8_t> &contents() const { return array_; }
  // The first size() bytes of `bytes`; the rest of the array erased.
  void load(const std::vector<std::uint8_t> &bytes);
  void erase() { std::fill(array_.begin(), array_.end(), kErased); }

  // A board reset: the transaction state goes, the array stays, a write
  // cycle in progress completes (the device stays powered) without telling
  // the listener; one that never ends goes on.
  void reset() override;
  void saveState(StateSnapshot &out) override;
  // Power lost now: a write cycle in progress is lost and the old bytes stay.
  // Returns how many latched bytes were lost.
  std::size_t powerCut();
  // Completes a write cycle in progress at once (the device kept power). A
  // cycle that never ends stores nothing.
  void finishWriteCycle();

  // Called after each completed write cycle.
  void setWriteCycleListener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  enum class Phase { idle, addressHigh, addressLow, data, reading };

  void scheduleCycleEnd(Picoseconds at);
  void commit(bool notify);
  bool nackThisByte();
  void clearLatch();
  std::uint32_t block(std::uint8_t addressByte) const;

  const EepromPart &part_;
  Timeline &timeline_;
  Diagnostics &diag_;
  Options options_;
  std::function<void()> listener_;

  std::vector<std::uint8_t> array_;
  Phase phase_ = Phase::idle;
  std::uint32_t blockBase_ = 0;  // the address bits the control byte gave
  std::uint8_t addressHigh_ = 0;
  std::uint32_t pointer_ = 0;
  std::vector<std::uint8_t> latch_;
  std::vector<bool> latched_;
  std::uint32_t latchPage_ = 0;
  std::size_t dataBytes_ = 0;
  Timer cycleEvent_{timeline_};
  bool busyForever_ = false;  // a write cycle that never ends
  Picoseconds cycleEnd_ = 0;
  std::uint64_t bytesReceived_ = 0;
  std::uint64_t readControls_ = 0;
  std::uint64_t completedCycles_ = 0;
};

}  // namespace sim
