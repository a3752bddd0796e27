// I2C0 as a bus master.
//
// The controller sets SI and a status code at each bus event (a START sent,
// the ninth clock of a byte) and then holds the bus. Clearing SI releases
// it: a quarter of an SCL period later it looks at STA, STO and AA and takes
// the action the state allows: a (repeated) START, a STOP, the next byte out
// of I2C0DAT, or a byte in. A START or STOP takes one SCL period, a byte
// with its acknowledge nine. STA is never cleared by the controller; STO is,
// once the STOP is on the bus, and then the state is 0xF8 with SI clear.
// With I2EN clear or the pins not routed to SCL0/SDA0 nothing reaches the
// bus and SI is never set.
//
// An action that the state table does not list is a protocol diagnostic;
// the controller still does the closest sensible thing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/diagnostics.h"
#include "core/event_stream.h"
#include "core/timeline.h"
#include "core/timer.h"
#include "models/i2c_bus.h"
#include "models/pin_select.h"
#include "models/tabled_peripheral.h"

namespace sim {

class I2c0 : public TabledPeripheral<I2c0> {
 public:
  static const RegisterTable<I2c0> &registers();

  static constexpr std::uint8_t kStart = 0x08;
  static constexpr std::uint8_t kRepeatedStart = 0x10;
  static constexpr std::uint8_t kAddrWriteAck = 0x18;
  static constexpr std::uint8_t kAddrWriteNack = 0x20;
  static constexpr std::uint8_t kDataSentAck = 0x28;
  static constexpr std::uint8_t kDataSentNack = 0x30;
  static constexpr std::uint8_t kArbitrationLost = 0x38;
  static constexpr std::uint8_t kAddrReadAck = 0x40;
  static constexpr std::uint8_t kAddrReadNack = 0x48;
  static constexpr std::uint8_t kDataReceivedAck = 0x50;
  static constexpr std::uint8_t kDataReceivedNack = 0x58;
  static constexpr std::uint8_t kIdle = 0xF8;
  static constexpr std::uint8_t kBusError = 0x00;

  static constexpr std::uint8_t kAA = 0x04;
  static constexpr std::uint8_t kSI = 0x08;
  static constexpr std::uint8_t kSTO = 0x10;
  static constexpr std::uint8_t kSTA = 0x20;
  static constexpr std::uint8_t kI2EN = 0x40;

  // Bus events are the completions that set SI, counted from 1 over the run.
  struct Faults {
    bool stoNeverClears = false;
    std::optional<std::uint64_t> stuckAfterEvent;  // nothing completes after this event
    std::optional<std::uint64_t> busErrorAtEvent;
    std::optional<std::uint64_t> arbitrationLostAtEvent;
  };

  // Where the part routes SCL0 and SDA0: the pin select functions.
  struct Wiring {
    unsigned sclPin;
    unsigned sclFunction;
    unsigned sdaPin;
    unsigned sdaFunction;
  };

  I2c0(Timeline &timeline, const ClockTree &clocks, const PinSelect &pins, I2cBus &bus, Diagnostics &diagnostics,
       const EventStream &events, const Wiring &wiring)
      : timeline_(timeline),
        clocks_(clocks),
        pins_(pins),
        bus_(bus),
        diag_(diagnostics),
        stream_(events),
        wiring_(wiring) {
    resetRegisters();
  }

  void reset() override;
  void saveState(StateSnapshot &out) override;
  // SCL, and SDA as the controller and as the devices drive it.
  std::vector<Line> lines() const override;

  Faults &faults() { return faults_; }
  // Called at each bus event with its number (from 1) and status code.
  void setEventListener(std::function<void(std::uint64_t, std::uint8_t)> listener) {
    eventListener_ = std::move(listener);
  }
  Picoseconds sclPeriod() const;
  std::uint8_t status() const { return static_cast<std::uint8_t>(status_); }
  bool si() const { return si_; }
  std::uint8_t control() const { return static_cast<std::uint8_t>(control_); }
  std::uint64_t events() const { return events_; }

 private:
  std::uint32_t conset() const;
  std::uint32_t statValue() const { return status_; }
  std::uint32_t datValue() const { return data_; }
  void writeConset(std::uint32_t value);
  void writeConclr(std::uint32_t value);
  void writeDat(std::uint32_t value);
  void writeSclh(std::uint32_t value) { sclh_ = value & 0xFFFFU; }
  void writeScll(std::uint32_t value) { scll_ = value & 0xFFFFU; }
  void trigger();
  void decide();
  void complete(std::uint8_t status);
  // The actions a state that holds the bus allows: STA and STO together
  // (STOP then START), STA (repeated START), STO (STOP). False when neither
  // is set.
  bool restartOrStop(bool sta, bool sto);
  void startCondition(bool repeated);
  void stopCondition(bool thenStart);
  void transmit();
  void receive();
  void misuse(const char *what);
  // The lines as a logic analyser would see them, for an action of
  // `periods` SCL periods that ended now.
  struct Edge {
    Picoseconds time;
    int line;  // kScl, kSdaMaster, kSdaDevice
    bool level;
  };
  void drawCondition(bool start, bool repeated, Picoseconds period);
  void drawByte(std::uint16_t masterBits, std::uint16_t deviceBits, Picoseconds period);
  void releaseBus();
  void emitEdges();  // those in edges_
  bool pinsRouted() const;

  Timeline &timeline_;
  const ClockTree &clocks_;
  const PinSelect &pins_;
  I2cBus &bus_;
  Diagnostics &diag_;
  const EventStream &stream_;
  Wiring wiring_;
  Faults faults_;
  bool levels_[3] = {true, true, true};  // SCL, SDA as the controller and as the device drive it
  std::vector<Edge> edges_;              // the action being drawn, kept for its capacity
  std::function<void(std::uint64_t, std::uint8_t)> eventListener_;

  // Register storage; reset values in the table.
  std::uint32_t control_ = 0;  // AA, STO, STA, I2EN
  std::uint32_t status_ = 0;
  std::uint32_t data_ = 0;
  std::uint32_t sclh_ = 0;
  std::uint32_t scll_ = 0;
  bool si_ = false;
  bool master_ = false;
  bool holdingStart_ = false;  // a START done, nothing clocked since: SDA low, SCL high
  bool busy_ = false;          // an action is decided or under way
  Timer pending_{timeline_};
  std::uint64_t events_ = 0;
};

}  // namespace sim
