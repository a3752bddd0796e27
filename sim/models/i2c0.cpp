#include "models/i2c0.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/small_sort.h"

namespace sim {

namespace {
constexpr unsigned kByteClocks = 9;
constexpr unsigned kConditionClocks = 1;
constexpr std::uint32_t kMinSclCount = 4;

constexpr int kScl = 0;
constexpr int kSdaMaster = 1;
constexpr int kSdaDevice = 2;  // what the devices on the bus drive, wired together
const Line kLines[] = {{"SCL"}, {"SDA_master", "SDA"}, {"SDA_eeprom", "SDA"}};

// Nine bits, MSB first: a byte and then its acknowledge slot.
std::uint16_t withAck(std::uint8_t byte, bool level) {
  return static_cast<std::uint16_t>((byte << 1) | (level ? 1U : 0U));
}
}  // namespace

const RegisterTable<I2c0> &I2c0::registers() {
  using C = I2c0;
  static constexpr Reg<C> kRows[] = {
      reg<C>(0x00, "I2C0CONSET", Access::readWrite)
          .reads(w8, &C::conset)
          .writes(w8, &C::writeConset)
          .resets(&C::control_, 0x00),
      reg<C>(0x04, "I2C0STAT", Access::readOnly).reads(w8, &C::statValue).resets(&C::status_, kIdle),
      reg<C>(0x08, "I2C0DAT", Access::readWrite).reads(w8, &C::datValue).writes(w8, &C::writeDat).resets(&C::data_, 0),
      reg<C>(0x0C, "I2C0ADR", Access::readWrite),
      reg<C>(0x10, "I2C0SCLH", Access::readWrite).writes(w16, &C::writeSclh).resets(&C::sclh_, kMinSclCount),
      reg<C>(0x14, "I2C0SCLL", Access::readWrite).writes(w16, &C::writeScll).resets(&C::scll_, kMinSclCount),
      reg<C>(0x18, "I2C0CONCLR", Access::writeOnly).writes(w8, &C::writeConclr),
  };
  static const RegisterTable<C> kTable(kRows);
  return kTable;
}

void I2c0::reset() {
  pending_.cancel();
  resetRegisters();
  levels_[kScl] = levels_[kSdaMaster] = levels_[kSdaDevice] = true;
  holdingStart_ = false;
  si_ = false;
  master_ = false;
  busy_ = false;
  events_ = 0;
}

std::uint32_t I2c0::conset() const {
  return control_ | (si_ ? kSI : 0U);
}

void I2c0::writeConset(std::uint32_t value) {
  const auto bits = static_cast<std::uint8_t>(value);
  control_ |= bits & (kAA | kSTO | kSTA | kI2EN);
  if ((bits & (kSTA | kSTO)) != 0 && !si_ && !busy_ && !master_) {
    trigger();  // from idle: a START (or an STO recovery) needs no SI
  }
}

void I2c0::writeConclr(std::uint32_t value) {
  const auto bits = static_cast<std::uint8_t>(value);
  control_ &= ~static_cast<std::uint32_t>(bits & (kAA | kSTA | kI2EN));
  if ((bits & kI2EN) != 0) {
    pending_.cancel();
    releaseBus();
    busy_ = false;
    master_ = false;
    si_ = false;
    status_ = kIdle;
  }
  if ((bits & kSI) != 0 && si_) {
    si_ = false;
    trigger();
  }
}

void I2c0::writeDat(std::uint32_t value) {
  if (busy_) {
    misuse("I2C0DAT written while a bus action is under way");
  }
  data_ = value & 0xFFU;
}

Picoseconds I2c0::sclPeriod() const {
  const unsigned high = sclh_ < kMinSclCount ? kMinSclCount : sclh_;
  const unsigned low = scll_ < kMinSclCount ? kMinSclCount : scll_;
  return cyclesToPs(high + low, clocks_.pclkHz());
}

bool I2c0::pinsRouted() const {
  return pins_.function(wiring_.sclPin) == wiring_.sclFunction && pins_.function(wiring_.sdaPin) == wiring_.sdaFunction;
}

void I2c0::misuse(const char *what) {
  diag_.report(DiagKind::protocol, fmt::format("I2C0 in state 0x{:02X}: {}", status_, what));
}

void I2c0::trigger() {
  if (busy_) {
    return;
  }
  busy_ = true;
  pending_.armIn(sclPeriod() / 4, [this] { decide(); });
}

void I2c0::complete(std::uint8_t status) {
  ++events_;
  if (faults_.busErrorAtEvent && events_ == *faults_.busErrorAtEvent) {
    status = kBusError;
  } else if (faults_.arbitrationLostAtEvent && events_ == *faults_.arbitrationLostAtEvent) {
    status = kArbitrationLost;
    master_ = false;
  }
  status_ = status;
  si_ = true;
  busy_ = false;
  if (eventListener_) {
    eventListener_(events_, status);
  }
}

void I2c0::decide() {
  const bool enabled = (control_ & kI2EN) != 0;
  const bool stuck = faults_.stuckAfterEvent && events_ >= *faults_.stuckAfterEvent;
  if (!enabled || !pinsRouted() || stuck) {
    busy_ = false;  // nothing reaches the bus
    return;
  }
  const bool sta = (control_ & kSTA) != 0;
  const bool sto = (control_ & kSTO) != 0;
  switch (status_) {
    case kIdle:
      if (sta) {
        control_ &= static_cast<std::uint8_t>(~kSTO);
        startCondition(false);
      } else if (sto) {
        // Not master: STO only resets the controller, nothing goes on the bus.
        control_ &= static_cast<std::uint8_t>(~kSTO);
        busy_ = false;
      } else {
        busy_ = false;
      }
      return;
    case kStart:
    case kRepeatedStart:
      if (sta || sto) {
        misuse("STA or STO set after a START; the only listed action is to send an address");
        stopCondition(sta);
        return;
      }
      transmit();
      return;
    case kAddrWriteAck:
    case kAddrWriteNack:
    case kDataSentAck:
    case kDataSentNack:
      if (!restartOrStop(sta, sto)) {
        transmit();
      }
      return;
    case kAddrReadAck:
    case kDataReceivedAck:
      // The device is about to drive SDA: the only listed action is to
      // receive a byte.
      if (sta || sto) {
        misuse(status_ == kAddrReadAck
                   ? "STA or STO set after SLA+R was acknowledged; the listed action is to receive a byte"
                   : "STA or STO set after a byte received with ACK; the only listed action is to "
                     "receive another byte");
        stopCondition(sta);
        return;
      }
      receive();
      return;
    case kAddrReadNack:
    case kDataReceivedNack:
      if (!restartOrStop(sta, sto)) {
        misuse("SI cleared without STA or STO after a NACK; the listed actions are a START or a STOP");
        receive();
      }
      return;
    case kArbitrationLost:
      // No longer master: STO only resets the controller, STA waits for a
      // free bus and starts again.
      master_ = false;
      control_ &= static_cast<std::uint8_t>(~kSTO);
      releaseBus();
      if (sta) {
        startCondition(false);
      } else {
        status_ = kIdle;
        busy_ = false;
      }
      return;
    case kBusError:
      if (!sto) {
        misuse("SI cleared without STO after a bus error; the listed action is STO");
      }
      control_ &= static_cast<std::uint8_t>(~kSTO);
      master_ = false;
      releaseBus();
      status_ = kIdle;
      busy_ = false;
      return;
    default:
      busy_ = false;
      return;
  }
}

bool I2c0::restartOrStop(bool sta, bool sto) {
  if (sta && sto) {
    stopCondition(true);
  } else if (sta) {
    startCondition(true);
  } else if (sto) {
    stopCondition(false);
  } else {
    return false;
  }
  return true;
}

void I2c0::startCondition(bool repeated) {
  const std::uint8_t code = (repeated && master_) ? kRepeatedStart : kStart;
  const Picoseconds period = sclPeriod();
  pending_.armIn(period * kConditionClocks, [this, code, period] {
    drawCondition(true, code == kRepeatedStart, period);
    bus_.startCondition(code == kRepeatedStart);
    master_ = true;
    holdingStart_ = true;
    complete(code);
  });
}

void I2c0::stopCondition(bool thenStart) {
  const Picoseconds period = sclPeriod();
  pending_.armIn(period * kConditionClocks, [this, thenStart, period] {
    drawCondition(false, true, period);
    holdingStart_ = false;
    bus_.stopCondition();
    master_ = false;
    status_ = kIdle;
    if (!faults_.stoNeverClears) {
      control_ &= static_cast<std::uint8_t>(~kSTO);
    }
    if (thenStart) {
      startCondition(false);
    } else {
      busy_ = false;
    }
  });
}

void I2c0::transmit() {
  const bool addressing = status_ == kStart || status_ == kRepeatedStart;
  const auto byte = static_cast<std::uint8_t>(data_);
  const Picoseconds period = sclPeriod();
  pending_.armIn(period * kByteClocks, [this, addressing, byte, period] {
    holdingStart_ = false;
    if (addressing) {
      const bool ack = bus_.address(byte);
      drawByte(withAck(byte, true), withAck(0xFF, !ack), period);
      const bool isRead = (byte & 1U) != 0;
      complete(isRead ? (ack ? kAddrReadAck : kAddrReadNack) : (ack ? kAddrWriteAck : kAddrWriteNack));
    } else {
      const bool ack = bus_.write(byte);
      drawByte(withAck(byte, true), withAck(0xFF, !ack), period);
      complete(ack ? kDataSentAck : kDataSentNack);
    }
  });
}

void I2c0::receive() {
  const bool ack = (control_ & kAA) != 0;
  const Picoseconds period = sclPeriod();
  pending_.armIn(period * kByteClocks, [this, ack, period] {
    holdingStart_ = false;
    data_ = bus_.read(ack);
    drawByte(withAck(0xFF, !ack), withAck(static_cast<std::uint8_t>(data_), true), period);
    complete(ack ? kDataReceivedAck : kDataReceivedNack);
  });
}

// A START from an idle bus: SDA falls in the middle of the period, SCL high.
// A repeated START, or a START on a bus still held (arbitration lost in the
// middle of a transfer): SCL low, SDA released, SCL high, SDA falls. A
// STOP: SCL low, SDA low, SCL high, SDA rises. The device lets go of SDA
// once SCL is low.
void I2c0::drawCondition(bool start, bool repeated, Picoseconds period) {
  if (!stream_.wants(Signal::pin)) {
    return;
  }
  const Picoseconds t0 = timeline_.now() - period * kConditionClocks;
  std::vector<Edge> &edges = edges_;
  edges.clear();
  const bool idle = levels_[kScl] && levels_[kSdaMaster] && levels_[kSdaDevice];
  if (start && !repeated && idle) {
    edges.push_back({t0 + period / 2, kSdaMaster, false});
  } else {
    edges.push_back({t0, kScl, false});
    edges.push_back({t0 + period / 8, kSdaDevice, true});
    edges.push_back({t0 + period / 4, kSdaMaster, start});
    edges.push_back({t0 + period / 2, kScl, true});
    edges.push_back({t0 + 3 * period / 4, kSdaMaster, !start});
  }
  emitEdges();
}

// The controller lets go of the bus (a lost arbitration, a bus error, I2EN
// cleared). Right after a START it holds SDA low with SCL high: letting go
// of SDA then is a STOP for every device on the bus, and the bus sees one.
// Anywhere else SCL first goes low, so that an acknowledge the device still
// drives ends, then both lines are released: a clock, but no condition,
// all within the time the controller takes to start again.
void I2c0::releaseBus() {
  const Picoseconds t0 = timeline_.now();
  if (holdingStart_) {
    holdingStart_ = false;
    if (stream_.wants(Signal::pin)) {
      edges_.assign({{t0, kSdaMaster, true}});
      emitEdges();
    }
    bus_.stopCondition();
    return;
  }
  if (!stream_.wants(Signal::pin) || (levels_[kScl] && levels_[kSdaMaster] && levels_[kSdaDevice])) {
    return;
  }
  const Picoseconds step = sclPeriod() / 8;
  edges_.assign({{t0, kScl, false},
                 {t0 + step, kSdaDevice, true},
                 {t0 + 2 * step, kSdaMaster, true},
                 {t0 + 3 * step, kScl, true}});
  emitEdges();
}

// Nine clocks: each bit's SDA changes in the middle of SCL low, SCL low for
// SCLL and high for SCLH PCLK periods.
void I2c0::drawByte(std::uint16_t masterBits, std::uint16_t deviceBits, Picoseconds period) {
  if (!stream_.wants(Signal::pin)) {
    return;
  }
  const std::uint32_t high = sclh_ < kMinSclCount ? kMinSclCount : sclh_;
  const std::uint32_t low = scll_ < kMinSclCount ? kMinSclCount : scll_;
  const Picoseconds lowTime = period * low / (high + low);
  const Picoseconds t0 = timeline_.now() - period * kByteClocks;
  std::vector<Edge> &edges = edges_;
  edges.clear();
  for (unsigned i = 0; i < kByteClocks; ++i) {
    const Picoseconds bit = t0 + i * period;
    const unsigned shift = kByteClocks - 1 - i;
    edges.push_back({bit, kScl, false});
    edges.push_back({bit + lowTime / 2, kSdaMaster, ((masterBits >> shift) & 1U) != 0});
    edges.push_back({bit + lowTime / 2, kSdaDevice, ((deviceBits >> shift) & 1U) != 0});
    edges.push_back({bit + lowTime, kScl, true});
  }
  emitEdges();
}

void I2c0::emitEdges() {
  stableSortSmall(edges_, [](const Edge &a, const Edge &b) { return a.time < b.time; });
  for (const Edge &e : edges_) {
    if (levels_[e.line] == e.level) {
      continue;
    }
    levels_[e.line] = e.level;
    BoardEvent event;
    event.time = e.time;
    event.signal = Signal::pin;
    event.name = kLines[e.line].name;
    event.value = e.level ? 1 : 0;
    stream_.emit(event);
  }
}

std::vector<Line> I2c0::lines() const {
  return {std::begin(kLines), std::end(kLines)};
}

void I2c0::saveState(StateSnapshot &out) {
  if (eventListener_) {
    out.refuse();  // it would miss the events of the passes skipped
    return;
  }
  out.bytes(levels_, sizeof levels_);
  for (const std::uint32_t r : {control_, status_, data_, sclh_, scll_}) {
    out.value(r);
  }
  for (const bool b : {si_, master_, holdingStart_, busy_, faults_.stoNeverClears}) {
    out.value(b);
  }
  out.timer(pending_);
  // The first count of events at which a fault makes it act otherwise.
  std::uint64_t limit = UINT64_MAX;
  for (const std::optional<std::uint64_t> &at :
       {faults_.stuckAfterEvent, faults_.busErrorAtEvent, faults_.arbitrationLostAtEvent}) {
    if (at && *at > events_) {
      limit = std::min(limit, *at);
    }
  }
  out.counter(events_, limit);
}

}  // namespace sim
