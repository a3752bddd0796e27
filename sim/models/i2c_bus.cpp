#include "models/i2c_bus.h"

#include <fmt/format.h>

namespace sim {

void I2cBus::append(const std::string &text) {
  if (!sink_) {
    return;
  }
  if (line_.empty()) {
    line_ = formatSeconds(timeline_.now());
  }
  line_ += ' ';
  line_ += text;
}

void I2cBus::flushLine() {
  if (sink_ && !line_.empty()) {
    sink_(line_);
  }
  line_.clear();
}

void I2cBus::startCondition(bool repeated) {
  if (!repeated) {
    flushLine();
  }
  append(repeated ? "RESTART" : "START");
  selected_ = nullptr;
}

bool I2cBus::address(std::uint8_t addressByte) {
  const auto it = devices_.find(addressByte & 0xFEU);
  selected_ = it == devices_.end() ? nullptr : it->second;
  const bool ack = selected_ != nullptr && selected_->start(addressByte);
  if (!ack) {
    selected_ = nullptr;
  }
  append(fmt::format("{:02X}({}) {}", addressByte, (addressByte & 1U) != 0 ? 'R' : 'W', ack ? "ACK" : "NACK"));
  return ack;
}

bool I2cBus::write(std::uint8_t byte) {
  const bool ack = selected_ != nullptr && selected_->write(byte);
  append(fmt::format("{:02X} {}", byte, ack ? "ACK" : "NACK"));
  return ack;
}

std::uint8_t I2cBus::read(bool masterAck) {
  // With nobody driving SDA the line stays high.
  const std::uint8_t byte = selected_ != nullptr ? selected_->read(masterAck) : 0xFF;
  append(fmt::format("read {:02X} {}", byte, masterAck ? "ACK" : "NACK"));
  return byte;
}

void I2cBus::stopCondition() {
  for (auto &entry : devices_) {
    entry.second->stop();
  }
  selected_ = nullptr;
  append("STOP");
  flushLine();
}

void I2cBus::flushUnfinished() {
  if (!line_.empty()) {
    line_ += " (unfinished)";
    flushLine();
  }
}

void I2cBus::reset() {
  selected_ = nullptr;
  line_.clear();
}

}  // namespace sim
