// The 24LC64 serial EEPROM: 8 KiB, 32-byte pages, erased to 0xFF.
//
// Write: control byte 0xA0, address high, address low (13 bits count), then
// data bytes into the page latch, where only the low five address bits
// advance, so a page wraps onto itself. The STOP after at least one data
// byte starts the timed write cycle; the latch reaches the array when the
// cycle ends, and until then the device acknowledges nothing. A STOP right
// after the address bytes writes nothing and leaves the pointer set.
// Read: control byte 0xA1, then the byte at the pointer, the pointer
// advancing and rolling over from 0x1FFF to 0; a NACK from the master ends
// the read.
//
// The array survives a reset of the board. Faults are options of the model.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/diagnostics.h"
#include "core/timeline.h"
#include "core/timer.h"
#include "models/i2c_bus.h"

namespace sim {

class Eeprom24lc64 : public I2cDevice {
 public:
  static constexpr std::size_t kSize = 8192;
  static constexpr std::size_t kPageSize = 32;
  static constexpr std::uint8_t kErased = 0xFF;
  static constexpr Picoseconds kDefaultWriteCycle = 5 * kPsPerMs;  // the datasheet maximum
  // With pollNeverAcks, how long the bus must leave the device alone
  // before it finishes its write cycle.
  static constexpr Picoseconds kDefaultQuietTime = 2 * kPsPerMs;

  struct Options {
    Picoseconds writeCycle = kDefaultWriteCycle;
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

  Eeprom24lc64(Timeline &timeline, Diagnostics &diagnostics);
  ~Eeprom24lc64() override = default;
  Eeprom24lc64(const Eeprom24lc64 &) = delete;
  Eeprom24lc64 &operator=(const Eeprom24lc64 &) = delete;

  Options &options() { return options_; }

  bool start(std::uint8_t addressByte) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read(bool masterAck) override;
  void stop() override;

  bool busy() const { return cycleEvent_.pending() || busyForever_; }
  std::uint16_t pointer() const { return pointer_; }
  std::uint64_t completedWriteCycles() const { return completedCycles_; }

  const std::array<std::uint8_t, kSize> &contents() const { return array_; }
  void load(const std::vector<std::uint8_t> &bytes);
  void erase() { array_.fill(kErased); }

  // A board reset: the transaction state goes, the array stays, a write
  // cycle in progress completes (the device stays powered) without telling
  // the listener; one that never ends goes on.
  void reset();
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

  Timeline &timeline_;
  Diagnostics &diag_;
  Options options_;
  std::function<void()> listener_;

  std::array<std::uint8_t, kSize> array_{};
  Phase phase_ = Phase::idle;
  std::uint8_t addressHigh_ = 0;
  std::uint16_t pointer_ = 0;
  std::array<std::uint8_t, kPageSize> latch_{};
  std::uint32_t latchMask_ = 0;
  std::uint16_t latchPage_ = 0;
  std::size_t dataBytes_ = 0;
  Timer cycleEvent_{timeline_};
  bool busyForever_ = false;  // a write cycle that never ends
  Picoseconds cycleEnd_ = 0;
  std::uint64_t bytesReceived_ = 0;
  std::uint64_t readControls_ = 0;
  std::uint64_t completedCycles_ = 0;
};

}  // namespace sim
