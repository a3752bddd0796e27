// UART0 transmitter and the 8N1 terminal on its TXD0 pin.
//
// As on a 16550: U0THR is a holding register (one byte while U0FCR leaves
// the FIFO off, the top of a 16-byte FIFO once it turns it on) in front of
// the shift register. A byte moves on into the shift register as soon as
// that is idle, so THRE (holding register empty) comes back at once after a
// write to an idle transmitter, and TEMT (both empty) once the last frame
// has left: start bit, data bits, parity and stop bits at the rate set by
// the divisors, the fractional divider and PCLK. Frames of bytes that
// waited go out back to back. A byte written to a full holding register or
// FIFO is lost, with a diagnostic. The terminal takes a byte as its frame
// starts, only if TXD0 is routed, the frame is 8N1 and the rate is within
// 2 % of the terminal's rate; anything else it counts as garbled.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/event_stream.h"
#include "core/timeline.h"
#include "core/timer.h"
#include "models/pin_select.h"
#include "models/tabled_peripheral.h"

namespace sim {

class Uart0 : public TabledPeripheral<Uart0> {
 public:
  static constexpr double kTerminalTolerance = 0.02;
  static constexpr std::size_t kFifoDepth = 16;
  static const RegisterTable<Uart0> &registers();

  // Where the part routes TXD0, and the rate of the terminal on it.
  struct Wiring {
    unsigned txdPin;
    unsigned txdFunction;
    double terminalBaud;
  };

  Uart0(Timeline &timeline, const ClockTree &clocks, const PinSelect &pins, Diagnostics &diagnostics,
        const EventStream &events, const Wiring &wiring)
      : timeline_(timeline), clocks_(clocks), pins_(pins), diag_(diagnostics), events_(events), wiring_(wiring) {
    resetRegisters();
  }

  void reset() override;
  void saveState(StateSnapshot &out) override;
  std::vector<Line> lines() const override;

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

  std::uint8_t lcr() const { return static_cast<std::uint8_t>(lcr_); }
  std::uint8_t lsr() const { return static_cast<std::uint8_t>(lsrValue()); }
  // Nothing waiting and nothing on the line (TEMT).
  bool transmitterEmpty() const { return holding_.empty() && !shifting_; }

 private:
  bool dlabSet() const;
  bool dlabClear() const { return !dlabSet(); }
  std::uint32_t lcrValue() const { return lcr_; }
  std::uint32_t lsrValue() const;
  void writeThr(std::uint32_t value) { transmit(static_cast<std::uint8_t>(value)); }
  void writeDll(std::uint32_t value) { dll_ = value & 0xFFU; }
  void writeDlm(std::uint32_t value) { dlm_ = value & 0xFFU; }
  void writeLcr(std::uint32_t value) { lcr_ = value & 0xFFU; }
  void writeFdr(std::uint32_t value);
  void writeFcr(std::uint32_t value);
  std::size_t holdingCapacity() const { return (fcr_ & 1U) != 0 ? kFifoDepth : 1; }
  void transmit(std::uint8_t byte);
  unsigned frameHalfBits() const;
  void shiftNext();
  std::vector<bool> frameBits(std::uint8_t byte) const;
  void drawFrame(Picoseconds start, Picoseconds frame, const std::vector<bool> &bits);
  bool terminalCanRead() const;
  bool txdRouted() const { return pins_.function(wiring_.txdPin) == wiring_.txdFunction; }

  Timeline &timeline_;
  const ClockTree &clocks_;
  const PinSelect &pins_;
  Diagnostics &diag_;
  const EventStream &events_;
  Wiring wiring_;
  std::function<void(char)> sink_;

  // Register storage; reset values in the table.
  std::uint32_t lcr_ = 0;
  std::uint32_t lsr_ = 0;
  std::uint32_t dll_ = 0;
  std::uint32_t dlm_ = 0;
  std::uint32_t fdr_ = 0;
  std::uint32_t fcr_ = 0;
  std::deque<std::uint8_t> holding_;
  bool shifting_ = false;
  Timer frameEnd_{timeline_};
  std::string received_;
  std::size_t garbled_ = 0;
};

}  // namespace sim
