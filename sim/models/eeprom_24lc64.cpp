/*
 * Plays the device side of an I2C memory as a phase machine that the bus drives through start,
 * write, read and stop. A write moves from the two address phases to the data phase, which fills a
 * page latch and a mask of the slots touched. stop() then arms a timer, and commit() copies the
 * marked slots into the array when it fires. Until then start() refuses, so latch, mask and page
 * hold still for the commit.
 */
#include "models/eeprom_24lc64.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim {

namespace {
constexpr std::uint16_t kAddressMask = 0x1FFF;
constexpr std::uint16_t kPageMask = kAddressMask & ~static_cast<std::uint16_t>(Eeprom24lc64::kPageSize - 1);
}  // namespace

Eeprom24lc64::Eeprom24lc64(Timeline &timeline, Diagnostics &diagnostics) : timeline_(timeline), diag_(diagnostics) {
  erase();
}

void Eeprom24lc64::load(const std::vector<std::uint8_t> &bytes) {
  erase();
  std::copy_n(bytes.begin(), std::min(bytes.size(), kSize), array_.begin());
}

bool Eeprom24lc64::start(std::uint8_t addressByte) {
  // A repeated START drops the transaction under way: bytes latched but not yet closed by a STOP
  // are never programmed.
  phase_ = Phase::idle;
  if (busy()) {
    if (options_.pollNeverAcks) {
      // The later end wins, so a poll can only lengthen the cycle: with the defaults, a poll 1 ms
      // after the STOP leaves the end at 5 ms, one at 4 ms moves it to 6 ms.
      scheduleCycleEnd(std::max(cycleEnd_, timeline_.now() + options_.quietTime));
    }
    return false;
  }
  if ((addressByte & 1U) != 0) {
    ++readControls_;
    if (options_.nackReadControl && readControls_ == *options_.nackReadControl) {
      return false;
    }
    phase_ = Phase::reading;
    return true;
  }
  phase_ = Phase::addressHigh;
  dataBytes_ = 0;
  latchMask_ = 0;
  return true;
}

bool Eeprom24lc64::nackThisByte() {
  ++bytesReceived_;
  return options_.nackByte && bytesReceived_ == *options_.nackByte;
}

bool Eeprom24lc64::write(std::uint8_t byte) {
  switch (phase_) {
    case Phase::addressHigh:
      if (nackThisByte()) {
        phase_ = Phase::idle;
        return false;
      }
      addressHigh_ = byte;
      phase_ = Phase::addressLow;
      return true;
    case Phase::addressLow:
      if (nackThisByte()) {
        phase_ = Phase::idle;
        return false;
      }
      // Bytes 0xFF and 0xE5 give pointer 0x1FE5 and latch page 0x1FE0.
      pointer_ = static_cast<std::uint16_t>(((addressHigh_ << 8) | byte) & kAddressMask);
      latchPage_ = pointer_ & kPageMask;
      phase_ = Phase::data;
      return true;
    case Phase::data: {
      if (nackThisByte()) {
        phase_ = Phase::idle;  // a NACKed byte aborts the write: nothing is programmed
        dataBytes_ = 0;
        latchMask_ = 0;
        return false;
      }
      const unsigned slot = pointer_ & (kPageSize - 1);
      latch_[slot] = byte;
      latchMask_ |= 1U << slot;
      ++dataBytes_;
      // 0x1FFF is followed by 0x1FE0, so a 33rd data byte replaces the first one in the latch.
      pointer_ = static_cast<std::uint16_t>(latchPage_ | ((pointer_ + 1) & (kPageSize - 1)));
      return true;
    }
    default:
      return false;
  }
}

std::uint8_t Eeprom24lc64::read(bool masterAck) {
  if (phase_ != Phase::reading) {
    return kErased;
  }
  const std::uint8_t byte = array_[pointer_];
  pointer_ = static_cast<std::uint16_t>((pointer_ + 1) & kAddressMask);
  if (!masterAck) {
    phase_ = Phase::idle;
  }
  return byte;
}

void Eeprom24lc64::stop() {
  if (phase_ == Phase::data && dataBytes_ > 0) {
    const Picoseconds end = options_.writeCycleNeverEnds ? kNever : timeline_.now() + options_.writeCycle;
    scheduleCycleEnd(end);
  }
  phase_ = Phase::idle;
}

void Eeprom24lc64::scheduleCycleEnd(Picoseconds at) {
  // A poll can move the end of a cycle already armed; the earlier event must not commit at the old
  // time.
  cycleEvent_.cancel();
  cycleEnd_ = at;
  if (at == kNever) {
    busyForever_ = true;
    return;
  }
  cycleEvent_.armAt(at, [this] { commit(true); });
}

void Eeprom24lc64::commit(bool notify) {
  for (unsigned slot = 0; slot < kPageSize; ++slot) {
    if ((latchMask_ & (1U << slot)) != 0) {
      array_[latchPage_ | slot] = latch_[slot];
    }
  }
  latchMask_ = 0;
  dataBytes_ = 0;
  ++completedCycles_;
  if (notify && listener_) {
    listener_();
  }
}

void Eeprom24lc64::finishWriteCycle() {
  if (cycleEvent_.pending()) {
    cycleEvent_.cancel();
    commit(true);
  }
}

void Eeprom24lc64::reset() {
  if (cycleEvent_.pending()) {
    cycleEvent_.cancel();
    commit(false);
  }
  phase_ = Phase::idle;
  bytesReceived_ = 0;
  readControls_ = 0;
}

std::size_t Eeprom24lc64::powerCut() {
  std::size_t lost = 0;
  if (busy()) {
    cycleEvent_.cancel();
    busyForever_ = false;
    for (unsigned slot = 0; slot < kPageSize; ++slot) {
      if ((latchMask_ & (1U << slot)) != 0) {
        // Counts slots, not bytes sent: 40 data bytes in one write lose 32.
        ++lost;
      }
    }
    diag_.report(DiagKind::power,
                 fmt::format("power cut inside a write cycle: {} byte(s) from 0x{:04X} not written", lost, latchPage_));
    latchMask_ = 0;
    dataBytes_ = 0;
  }
  phase_ = Phase::idle;
  return lost;
}

}  // namespace sim
