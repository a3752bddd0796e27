/*
 * Models a whole family of I2C EEPROMs from one table row per part, with masks and shifts taken
 * from the row instead of code per part. A START picks the phase, write() steps through the
 * address bytes into a page latch, and STOP arms a timer whose callback, commit(), moves the latch
 * into the array. While that cycle runs, start() refuses every control byte, which also keeps the
 * latch and its page unchanged until they are stored. reset(), finishWriteCycle() and powerCut()
 * are the other ways out of a cycle: the first two store the latch early, the last drops it.
 */
#include "models/eeprom_24xx.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace sim {

namespace {

constexpr Picoseconds kFamilyWriteCycle = 5 * kPsPerMs;  // the data sheets' maximum, every part

// The family table: the only place a part's facts are written down.
const std::vector<EepromPart> kParts = {
    //  family      bytes   page addr pins   block  tied   read wrap
    {"24xx01", 128, 8, 1, 0b000, 0b000, 0b000, 128, kFamilyWriteCycle},
    {"24xx02", 256, 8, 1, 0b000, 0b000, 0b000, 256, kFamilyWriteCycle},
    {"24xx04", 512, 16, 1, 0b000, 0b001, 0b000, 512, kFamilyWriteCycle},
    {"24xx08", 1024, 16, 1, 0b000, 0b011, 0b000, 1024, kFamilyWriteCycle},
    {"24xx16", 2048, 16, 1, 0b000, 0b111, 0b000, 2048, kFamilyWriteCycle},
    {"24xx32", 4096, 32, 2, 0b111, 0b000, 0b000, 4096, kFamilyWriteCycle},
    {"24xx64", 8192, 32, 2, 0b111, 0b000, 0b000, 8192, kFamilyWriteCycle},
    {"24xx128", 16384, 64, 2, 0b111, 0b000, 0b000, 16384, kFamilyWriteCycle},
    {"24xx256", 32768, 64, 2, 0b111, 0b000, 0b000, 32768, kFamilyWriteCycle},
    {"24xx512", 65536, 128, 2, 0b111, 0b000, 0b000, 65536, kFamilyWriteCycle},
    // b3 selects the 64 KiB block; A2 is not an address pin and must be
    // tied high.
    {"24xx1025", 131072, 128, 2, 0b011, 0b100, 0b100, 65536, kFamilyWriteCycle},
};

constexpr unsigned kControlBits = 3;
constexpr std::uint8_t kAllPins = (1U << kControlBits) - 1;
constexpr std::uint8_t kControlBase = 0xA0;

// Returns 0 for an empty mask, so block() can shift by it on parts without block bits.
unsigned lowestSetBit(std::uint8_t mask) {
  unsigned bit = 0;
  while (mask != 0 && (mask & 1U) == 0) {
    mask = static_cast<std::uint8_t>(mask >> 1);
    ++bit;
  }
  return bit;
}

}  // namespace

std::vector<std::uint8_t> EepromPart::addressBytes(std::uint8_t pins) const {
  std::vector<std::uint8_t> out;
  for (std::uint8_t bits = 0; bits <= kAllPins; ++bits) {
    // Only bits in pinBits must match the wiring. With pinBits 0b011 and pins 0b100, bits 000 and
    // 100 both pass, giving 0xA0 and 0xA8.
    if (((bits ^ pins) & pinBits) == 0) {
      out.push_back(static_cast<std::uint8_t>(kControlBase | (bits << 1)));
    }
  }
  return out;
}

bool EepromPart::acceptsPins(std::uint8_t pins) const {
  // Pins outside pinBits must equal pinsTiedHigh exactly: a row with pinBits 0b011 and
  // pinsTiedHigh 0b100 takes 4 to 7, one with both zero takes only 0.
  return pins <= kAllPins && (pins & ~pinBits & kAllPins) == pinsTiedHigh;
}

const std::vector<EepromPart> &eepromParts() {
  return kParts;
}

const EepromPart *findEepromPart(const std::string &marking) {
  std::string upper;
  for (const char c : marking) {
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const char *grade : {"24AA", "24LC", "24FC"}) {
    // A prefix test. The family spelling itself, "24xx64", matches no grade and gives null.
    if (upper.rfind(grade, 0) != 0) {
      continue;
    }
    std::string number = upper.substr(4);
    // Drops a single trailing letter: "24LC16B" leaves "16B", then "16", which equals "24xx16"
    // without its first four characters. The empty check must come before back().
    if (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back())) != 0) {
      number.pop_back();  // the die revision
    }
    for (const EepromPart &part : kParts) {
      if (number == std::string(part.family).substr(4)) {
        return &part;
      }
    }
  }
  return nullptr;
}

// The part is held by reference and must outlive the device. The latch is sized to one page.
Eeprom24xx::Eeprom24xx(const EepromPart &part, Timeline &timeline, Diagnostics &diagnostics)
    : part_(part),
      timeline_(timeline),
      diag_(diagnostics),
      array_(part.size, kErased),
      latch_(part.page, kErased),
      latched_(part.page, false) {
  options_.writeCycle = part.writeCycle;
}

void Eeprom24xx::load(const std::vector<std::uint8_t> &bytes) {
  erase();
  std::copy_n(bytes.begin(), std::min(bytes.size(), array_.size()), array_.begin());
}

std::uint32_t Eeprom24xx::block(std::uint8_t addressByte) const {
  // Moves the block bits down to bit 0, then above the word address. With blockBits 0b111 and one
  // address byte, 0xA6 gives 3 and so 0x300; with 0b100 and two, 0xA8 gives 1 and so 0x10000.
  const unsigned bits = (addressByte >> 1U) & part_.blockBits;
  return static_cast<std::uint32_t>(bits >> lowestSetBit(part_.blockBits)) << (8U * part_.wordAddressBytes);
}

void Eeprom24xx::clearLatch() {
  std::fill(latched_.begin(), latched_.end(), false);
  dataBytes_ = 0;
}

bool Eeprom24xx::start(std::uint8_t addressByte) {
  phase_ = Phase::idle;
  if (busy()) {
    if (options_.pollNeverAcks) {
      // The maximum keeps an early START from shortening the cycle. With the end at 5 ms and a
      // quiet time of 2 ms, a START at 1 ms changes nothing, while one at 4 ms moves the end to 6
      // ms.
      scheduleCycleEnd(std::max(cycleEnd_, timeline_.now() + options_.quietTime));
    }
    return false;
  }
  const std::uint32_t wordMask = (1U << (8U * part_.wordAddressBytes)) - 1;
  blockBase_ = block(addressByte);
  if ((addressByte & 1U) != 0) {
    ++readControls_;
    if (options_.nackReadControl && readControls_ == *options_.nackReadControl) {
      return false;
    }
    // Keeps the word address from an earlier write, so address bytes followed by a repeated START
    // read from that address; only the block is replaced.
    pointer_ = ((pointer_ & wordMask) | blockBase_) & (part_.size - 1);
    phase_ = Phase::reading;
    return true;
  }
  phase_ = part_.wordAddressBytes == 2 ? Phase::addressHigh : Phase::addressLow;
  addressHigh_ = 0;
  // Also drops bytes left by a write that never reached its STOP.
  clearLatch();
  return true;
}

bool Eeprom24xx::nackThisByte() {
  // Address bytes count too: on a part with two of them, nackByte 3 refuses the first data byte of
  // the first write.
  ++bytesReceived_;
  return options_.nackByte && bytesReceived_ == *options_.nackByte;
}

bool Eeprom24xx::write(std::uint8_t byte) {
  switch (phase_) {
    case Phase::addressHigh:
      if (nackThisByte()) {
        phase_ = Phase::idle;
        return false;
      }
      addressHigh_ = byte;
      phase_ = Phase::addressLow;
      return true;
    case Phase::addressLow: {
      if (nackThisByte()) {
        phase_ = Phase::idle;
        return false;
      }
      const std::uint32_t word = (static_cast<std::uint32_t>(addressHigh_) << 8U) | byte;
      // The masks here and below work only because size, page and readWrap are powers of two.
      pointer_ = (blockBase_ | word) & (part_.size - 1);
      latchPage_ = pointer_ & ~(part_.page - 1);
      phase_ = Phase::data;
      return true;
    }
    case Phase::data: {
      if (nackThisByte()) {
        phase_ = Phase::idle;  // a NACKed byte aborts the write: nothing is programmed
        clearLatch();
        return false;
      }
      const std::uint32_t slot = pointer_ & (part_.page - 1);
      latch_[slot] = byte;
      latched_[slot] = true;
      ++dataBytes_;
      // With 32-byte pages, a byte at 0x5F goes to slot 31 and the pointer returns to 0x40.
      // Further bytes overwrite earlier slots.
      pointer_ = latchPage_ | ((pointer_ + 1) & (part_.page - 1));
      return true;
    }
    default:
      return false;
  }
}

std::uint8_t Eeprom24xx::read(bool masterAck) {
  if (phase_ != Phase::reading) {
    return kErased;
  }
  const std::uint8_t byte = array_[pointer_];
  // Bits above readWrap stay put: with a 64 KiB wrap, 0x1FFFF is followed by 0x10000. The pointer
  // advances even on the final NACK, so a later read continues at the next byte.
  pointer_ = (pointer_ & ~(part_.readWrap - 1)) | ((pointer_ + 1) & (part_.readWrap - 1));
  if (!masterAck) {
    phase_ = Phase::idle;
  }
  return byte;
}

void Eeprom24xx::stop() {
  if (phase_ == Phase::data && dataBytes_ > 0) {
    const Picoseconds end = options_.writeCycleNeverEnds ? kNever : timeline_.now() + options_.writeCycle;
    scheduleCycleEnd(end);
  }
  phase_ = Phase::idle;
}

void Eeprom24xx::scheduleCycleEnd(Picoseconds at) {
  // Cancelled first because start() may be moving an end already armed.
  cycleEvent_.cancel();
  cycleEnd_ = at;
  if (at == kNever) {
    // No timer is armed here, so finishWriteCycle() and reset(), which test pending(), leave this
    // cycle alone; powerCut() ends it.
    busyForever_ = true;
    return;
  }
  cycleEvent_.armAt(at, [this] { commit(true); });
}

void Eeprom24xx::commit(bool notify) {
  for (std::uint32_t slot = 0; slot < part_.page; ++slot) {
    // Slots not written keep their old array bytes, so a partial page write leaves its neighbours
    // intact.
    if (latched_[slot]) {
      array_[latchPage_ | slot] = latch_[slot];
    }
  }
  clearLatch();
  ++completedCycles_;
  // Called last, so the listener finds the array and the count already updated.
  if (notify && listener_) {
    listener_();
  }
}

void Eeprom24xx::finishWriteCycle() {
  if (cycleEvent_.pending()) {
    cycleEvent_.cancel();
    commit(true);
  }
}

void Eeprom24xx::reset() {
  if (cycleEvent_.pending()) {
    cycleEvent_.cancel();
    commit(false);
  }
  phase_ = Phase::idle;
  // Both fault counts restart, so nackByte and nackReadControl count afresh after a reset.
  bytesReceived_ = 0;
  readControls_ = 0;
}

std::size_t Eeprom24xx::powerCut() {
  std::size_t lost = 0;
  if (busy()) {
    cycleEvent_.cancel();
    busyForever_ = false;
    // Counts distinct slots, not bytes received, and must run before clearLatch().
    lost = static_cast<std::size_t>(std::count(latched_.begin(), latched_.end(), true));
    diag_.report(DiagKind::power,
                 fmt::format("power cut inside a write cycle: {} byte(s) from 0x{:04X} not written", lost, latchPage_));
    clearLatch();
  }
  phase_ = Phase::idle;
  return lost;
}

void Eeprom24xx::saveState(StateSnapshot &out) {
  out.value(phase_);
  out.value(blockBase_);
  out.value(addressHigh_);
  out.value(pointer_);
  out.bytes(latch_.data(), latch_.size());
  std::uint64_t bits = 0;  // which latch bytes were written, 64 at a time
  for (std::size_t i = 0; i < latched_.size(); ++i) {
    bits |= static_cast<std::uint64_t>(latched_[i]) << (i % 64);
    if (i % 64 == 63 || i + 1 == latched_.size()) {
      out.value(bits);
      bits = 0;
    }
  }
  out.value(latchPage_);
  out.value(dataBytes_);
  out.timer(cycleEvent_);
  out.time(cycleEnd_);
  out.value(busyForever_);
  if (options_.pollNeverAcks && cycleEvent_.pending() && cycleEnd_ > options_.quietTime) {
    out.until(cycleEnd_ - options_.quietTime);  // a START from then on puts the end off
  }
  // The array changes only as a write cycle completes (an event, never
  // inside a pass that is skipped), so its count stands for its contents.
  out.value(completedCycles_);
  out.value(options_.writeCycle);
  out.value(options_.writeCycleNeverEnds);
  out.value(options_.pollNeverAcks);
  out.value(options_.quietTime);
  const auto limitOf = [](const std::optional<std::uint64_t> &at, std::uint64_t count) {
    // A fault still ahead is the limit; one already reached can no longer fire and gives
    // UINT64_MAX. With nackByte 10, a count of 4 gives 10 and a count of 10 gives the maximum.
    return at && *at > count ? *at : UINT64_MAX;
  };
  out.counter(bytesReceived_, limitOf(options_.nackByte, bytesReceived_));
  out.counter(readControls_, limitOf(options_.nackReadControl, readControls_));
}

}  // namespace sim
