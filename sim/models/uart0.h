// UART0 transmitter and the 9600-baud 8N1 terminal on its TXD0 pin.
//
// A write to U0THR clears THRE and TEMT; both come back one character time
// later (start bit, data bits, parity and stop bits at the rate set by the
// divisors, the fractional divider and PCLK). The terminal takes the byte
// only if TXD0 is routed, the frame is 8N1 and the rate is within 2 % of
// 9600 baud; anything else it counts as garbled.
#pragma once

#include <functional>
#include <string>

#include "core/diagnostics.h"
#include "core/timeline.h"
#include "core/timer.h"
#include "models/peripheral.h"
#include "models/pin_select.h"

namespace sim {

class Uart0 : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xE000C000;
  static constexpr std::uint32_t kSize = 0x1000;
  static constexpr double kTerminalBaud = 9600.0;
  static constexpr double kTerminalTolerance = 0.02;

  Uart0(Timeline &timeline, const ClockTree &clocks, const PinSelect &pins, Diagnostics &diagnostics)
      : timeline_(timeline), clocks_(clocks), pins_(pins), diag_(diagnostics) {}

  void reset() override;
  const RegisterInfo *describe(std::uint32_t offset, bool isWrite) const override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Line rate for the current divisors and PCLK (0 when the divisor is 0).
  double baudRate() const;
  // One frame (start, data, parity, stop bits) at the current settings.
  Picoseconds characterTime() const;

  // What the terminal has received, and how many frames it could not read.
  const std::string &received() const { return received_; }
  std::size_t garbled() const { return garbled_; }
  void clearReceived() {
    received_.clear();
    garbled_ = 0;
  }
  // Called with each byte the terminal receives.
  void setTerminalSink(std::function<void(char)> sink) { sink_ = std::move(sink); }

  std::uint8_t lcr() const { return lcr_; }
  std::uint8_t lsr() const { return lsr_; }

 private:
  void transmit(std::uint8_t byte);
  bool terminalCanRead() const;

  Timeline &timeline_;
  const ClockTree &clocks_;
  const PinSelect &pins_;
  Diagnostics &diag_;
  std::function<void(char)> sink_;

  std::uint8_t lcr_ = 0;
  std::uint8_t lsr_ = 0x60;
  std::uint8_t dll_ = 1;
  std::uint8_t dlm_ = 0;
  std::uint32_t fdr_ = 0x10;
  Timer emptyEvent_{timeline_};
  std::string received_;
  std::size_t garbled_ = 0;
};

}  // namespace sim
