// The I2C bus at byte level. The controller drives it; devices attach by
// their (write) address byte, and an address nobody has is not
// acknowledged. Every condition and byte goes to the board's event stream.
#pragma once

#include <cstdint>
#include <map>

#include "core/event_stream.h"
#include "core/state_snapshot.h"
#include "core/timeline.h"

namespace sim {

class I2cDevice {
 public:
  I2cDevice() = default;
  I2cDevice(const I2cDevice &) = delete;
  I2cDevice &operator=(const I2cDevice &) = delete;
  virtual ~I2cDevice() = default;

  // A START or repeated START, then the address byte meant for this device;
  // returns its acknowledge.
  virtual bool start(std::uint8_t addressByte) = 0;
  virtual bool write(std::uint8_t byte) = 0;
  // The device drives a byte; `masterAck` is what the master answers.
  virtual std::uint8_t read(bool masterAck) = 0;
  virtual void stop() = 0;
  // A board reset (the device stays powered).
  virtual void reset() {}
  // See Peripheral::saveState.
  virtual void saveState(StateSnapshot &out) { out.refuse(); }
};

class I2cBus {
 public:
  I2cBus(const Timeline &timeline, const EventStream &events) : timeline_(timeline), events_(events) {}

  void attach(std::uint8_t addressByte, I2cDevice *device) { devices_[addressByte & 0xFEU] = device; }
  void detach(std::uint8_t addressByte) { devices_.erase(addressByte & 0xFEU); }

  void startCondition(bool repeated);
  bool address(std::uint8_t addressByte);
  bool write(std::uint8_t byte);
  std::uint8_t read(bool masterAck);
  void stopCondition();

  void reset();
  void saveState(StateSnapshot &out) const { out.value(reinterpret_cast<std::uintptr_t>(selected_)); }

 private:
  void emit(Signal signal, std::uint32_t value = 0, bool ack = false) const;

  const Timeline &timeline_;
  const EventStream &events_;
  std::map<std::uint8_t, I2cDevice *> devices_;
  I2cDevice *selected_ = nullptr;
};

}  // namespace sim
