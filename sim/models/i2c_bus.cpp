/*
 * Passes bytes between the controller and the one device that acknowledged its address, emitting
 * an event for each step. address() sets the selection that write() and read() rely on; a START, a
 * refused address or a STOP clears it. With nothing selected, writes are not acknowledged.
 */
#include "models/i2c_bus.h"

#include <algorithm>
#include <vector>

namespace sim {

void I2cBus::emit(Signal signal, std::uint32_t value, bool ack) const {
  BoardEvent e;
  e.time = timeline_.now();
  e.signal = signal;
  e.value = value;
  e.ack = ack;
  events_.emit(e);
}

void I2cBus::startCondition(bool repeated) {
  emit(repeated ? Signal::i2cRestart : Signal::i2cStart);
  selected_ = nullptr;
}

bool I2cBus::address(std::uint8_t addressByte) {
  // Bit 0 is the R/W flag: 0xA1 finds the device attached at 0xA0, which still receives the whole
  // byte.
  const auto it = devices_.find(addressByte & 0xFEU);
  selected_ = it == devices_.end() ? nullptr : it->second;
  const bool ack = selected_ != nullptr && selected_->start(addressByte);
  if (!ack) {
    selected_ = nullptr;
  }
  emit(Signal::i2cAddress, addressByte, ack);
  return ack;
}

bool I2cBus::write(std::uint8_t byte) {
  const bool ack = selected_ != nullptr && selected_->write(byte);
  emit(Signal::i2cWrite, byte, ack);
  return ack;
}

std::uint8_t I2cBus::read(bool masterAck) {
  // With nobody driving SDA the line stays high.
  const std::uint8_t byte = selected_ != nullptr ? selected_->read(masterAck) : 0xFF;
  emit(Signal::i2cRead, byte, masterAck);
  return byte;
}

void I2cBus::stopCondition() {
  // A device that answers several addresses hears the STOP once.
  std::vector<I2cDevice *> told;
  // Devices not selected are told too, so stop() must tolerate an idle device.
  for (auto &entry : devices_) {
    if (std::find(told.begin(), told.end(), entry.second) == told.end()) {
      told.push_back(entry.second);
      entry.second->stop();
    }
  }
  selected_ = nullptr;
  emit(Signal::i2cStop);
}

void I2cBus::reset() {
  selected_ = nullptr;
}

}  // namespace sim
