// The I2C bus at byte level. The controller drives it; devices attach by
// their (write) address byte, and an address nobody has is not
// acknowledged. Each transaction, START to STOP, can be traced as one line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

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
};

class I2cBus {
 public:
  explicit I2cBus(const Timeline &timeline) : timeline_(timeline) {}

  void attach(std::uint8_t addressByte, I2cDevice *device) { devices_[addressByte & 0xFEU] = device; }
  void detach(std::uint8_t addressByte) { devices_.erase(addressByte & 0xFEU); }

  void startCondition(bool repeated);
  bool address(std::uint8_t addressByte);
  bool write(std::uint8_t byte);
  std::uint8_t read(bool masterAck);
  void stopCondition();

  // Called with each finished transaction line ("START A0(W) ACK ... STOP").
  void setTraceSink(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }
  // At the end of a run: a transaction still open (no STOP yet) goes to the
  // sink, marked "(unfinished)".
  void flushUnfinished();
  void reset();

 private:
  void append(const std::string &text);
  void flushLine();

  const Timeline &timeline_;
  std::map<std::uint8_t, I2cDevice *> devices_;
  I2cDevice *selected_ = nullptr;
  std::function<void(const std::string &)> sink_;
  std::string line_;
};

}  // namespace sim
