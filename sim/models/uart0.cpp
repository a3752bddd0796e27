/*
 * Simulates the transmit side of a UART with a terminal listening to it. A byte written to U0THR
 * enters holding_, and shiftNext() moves it to the line, hands it to the terminal or counts it as
 * garbled, and arms frameEnd_. When that timer fires, the next waiting byte follows, so the queue
 * drains without further register writes. Format and rate are worked out from the registers as
 * each frame starts.
 */
#include "models/uart0.h"

#include <cmath>

#include <fmt/format.h>

namespace sim {

namespace {
const Line kTxd0{"TXD0"};
constexpr std::uint8_t kDlab = 0x80;
constexpr std::uint8_t kThre = 0x20;
constexpr std::uint8_t kTemt = 0x40;
constexpr std::uint8_t kLcr8N1 = 0x03;
constexpr std::uint8_t kLcrFrameBits = 0x7F;  // everything but DLAB
constexpr std::uint8_t kFcrFifoEnable = 0x01;
constexpr std::uint8_t kFcrTxFifoReset = 0x04;

struct Fraction {
  std::uint32_t mul;
  std::uint32_t divAdd;
};

Fraction fraction(std::uint32_t fdr) {
  const std::uint32_t divAdd = fdr & 0xFU;
  const std::uint32_t mul = (fdr >> 4) & 0xFU;
  // Either zero means a factor of 1. A mul of 0 would otherwise give characterTime() a clock rate
  // of 0.
  if (divAdd == 0 || mul == 0) {
    return {1, 0};
  }
  return {mul, divAdd};
}
}  // namespace

const RegisterTable<Uart0> &Uart0::registers() {
  using U = Uart0;
  // Offset 0x00 has three rows: DLAB picks the divisor latch or the data registers, and the access
  // direction separates U0RBR from U0THR.
  static constexpr Reg<U> kRows[] = {
      reg<U>(0x00, "U0RBR", Access::readOnly).when(&U::dlabClear),
      reg<U>(0x00, "U0THR", Access::writeOnly).writes(w8, &U::writeThr).when(&U::dlabClear),
      reg<U>(0x00, "U0DLL", Access::readWrite).writes(w8, &U::writeDll).resets(&U::dll_, 0x01).when(&U::dlabSet),
      reg<U>(0x04, "U0IER", Access::readWrite).when(&U::dlabClear),
      reg<U>(0x04, "U0DLM", Access::readWrite).writes(w8, &U::writeDlm).resets(&U::dlm_, 0x00).when(&U::dlabSet),
      reg<U>(0x08, "U0IIR", Access::readOnly),
      reg<U>(0x08, "U0FCR", Access::writeOnly).writes(w8, &U::writeFcr).resets(&U::fcr_, 0x00),
      reg<U>(0x0C, "U0LCR", Access::readWrite).reads(w8, &U::lcrValue).writes(w8, &U::writeLcr).resets(&U::lcr_, 0x00),
      reg<U>(0x14, "U0LSR", Access::readOnly).reads(w8, &U::lsrValue).resets(&U::lsr_, 0x60),
      reg<U>(0x1C, "U0SCR", Access::readWrite),
      reg<U>(0x20, "U0ACR", Access::readWrite),
      reg<U>(0x28, "U0FDR", Access::readWrite).writes(w32, &U::writeFdr).resets(&U::fdr_, 0x10),
      reg<U>(0x30, "U0TER", Access::readWrite),
  };
  static const RegisterTable<U> kTable(kRows);
  return kTable;
}

void Uart0::reset() {
  // The old frame's end must not fire later and clear shifting_ under a new frame. What the
  // terminal received and its garbled count survive a reset.
  frameEnd_.cancel();
  holding_.clear();
  shifting_ = false;
  resetRegisters();
}

std::uint32_t Uart0::lsrValue() const {
  // The two transmitter bits are derived from the queue, so the stored ones are masked out. One
  // byte sent from idle reads 0x20, a second one waiting 0x00, and 0x60 returns after the last
  // frame.
  std::uint32_t value = lsr_ & ~static_cast<std::uint32_t>(kThre | kTemt);
  if (holding_.empty()) {
    value |= kThre;
  }
  if (transmitterEmpty()) {
    value |= kTemt;
  }
  return value;
}

// Turning the FIFO on or off empties it, as the transmit FIFO reset bit
// does; the frame on the line goes on.
void Uart0::writeFcr(std::uint32_t value) {
  // The XOR finds a change of the enable bit: from 0, writing 0x01 empties the queue, writing 0x01
  // again does not, and 0x05 does.
  if (((value ^ fcr_) & kFcrFifoEnable) != 0 || (value & kFcrTxFifoReset) != 0) {
    holding_.clear();
  }
  // The reset bit acts once and is not kept.
  fcr_ = value & kFcrFifoEnable;
}

bool Uart0::dlabSet() const {
  return (lcr_ & kDlab) != 0;
}

void Uart0::writeFdr(std::uint32_t value) {
  const std::uint32_t divAdd = value & 0xFU;
  const std::uint32_t mul = (value >> 4) & 0xFU;
  if (mul == 0 || (divAdd != 0 && divAdd >= mul)) {
    diag_.report(DiagKind::config, fmt::format("U0FDR 0x{:02X}: MULVAL must be 1-15 and DIVADDVAL below it", value));
  }
  // Stored even when reported; fraction() copes with a mul of 0.
  fdr_ = value & 0xFFU;
}

double Uart0::baudRate() const {
  const unsigned divisor = 256U * dlm_ + dll_;
  if (divisor == 0) {
    return 0.0;
  }
  const Fraction f = fraction(fdr_);
  // With PCLK at 15 MHz, divisor 97 and no fraction this is 15000000 / 1552, about 9665 baud,
  // which is 0.7 % off 9600.
  return static_cast<double>(clocks_.pclkHz()) * f.mul / (16.0 * divisor * (f.mul + f.divAdd));
}

Picoseconds Uart0::characterTime() const {
  unsigned divisor = 256U * dlm_ + dll_;
  if (divisor == 0) {
    // A frame still needs a finite length so that its end arrives. baudRate() gives 0 here, so the
    // terminal cannot read it.
    divisor = 1;
  }
  const Fraction f = fraction(fdr_);
  // halfBits * 8 * divisor * (mul + divAdd) / mul PCLK periods.
  const std::uint64_t pclkPeriodsTimesMul =
      static_cast<std::uint64_t>(frameHalfBits()) * 8U * divisor * (f.mul + f.divAdd);
  // Scaling the clock by mul instead of dividing the count keeps the fraction exact in integers.
  // 8N1 with divisor 97 is 20 x 8 x 97 = 15520 periods, about 1.03 ms at 15 MHz.
  return cyclesToPs(pclkPeriodsTimesMul, clocks_.pclkHz() * f.mul);
}

// Counted in half bits, as a 5-bit word with two stop bits selected has one
// and a half.
unsigned Uart0::frameHalfBits() const {
  const unsigned dataBits = 5U + (lcr_ & 3U);
  const unsigned parityBits = (lcr_ & 0x08U) != 0 ? 1U : 0U;
  unsigned stopHalfBits = 2U;
  if ((lcr_ & 0x04U) != 0) {
    stopHalfBits = dataBits == 5U ? 3U : 4U;
  }
  // 8N1 gives 2 x 9 + 2 = 20; five data bits with the long stop and no parity give 2 x 6 + 3 = 15.
  return 2U * (1U + dataBits + parityBits) + stopHalfBits;
}

bool Uart0::terminalCanRead() const {
  // DLAB is masked out, so a frame sent while the divisor latch is open can still be readable.
  const bool frame8N1 = (lcr_ & kLcrFrameBits) == kLcr8N1;
  const double baud = baudRate();
  const bool rateOk = std::fabs(baud - wiring_.terminalBaud) <= wiring_.terminalBaud * kTerminalTolerance;
  return txdRouted() && frame8N1 && rateOk;
}

void Uart0::transmit(std::uint8_t byte) {
  // The byte being shifted is not counted: from idle without the FIFO, the first byte goes out,
  // the second waits and the third is lost.
  if (holding_.size() >= holdingCapacity()) {
    diag_.report(DiagKind::protocol, fmt::format("U0THR written while the transmit {} is full: 0x{:02X} is lost",
                                                 holdingCapacity() == 1 ? "holding register" : "FIFO", byte));
    return;
  }
  holding_.push_back(byte);
  // While a frame is on the line, its end picks up the waiting byte.
  if (!shifting_) {
    shiftNext();
  }
}

// The next byte in the holding register or FIFO goes into the idle shift
// register and its frame starts now.
void Uart0::shiftNext() {
  // The queue must not be empty here; both callers make sure of it.
  const std::uint8_t byte = holding_.front();
  holding_.pop_front();
  // Set before the event and the sink run, so a byte written from within them waits instead of
  // starting a second frame.
  shifting_ = true;
  const bool readable = terminalCanRead();
  BoardEvent e;
  e.time = timeline_.now();
  e.signal = Signal::uartFrame;
  e.value = byte;
  e.ack = readable;
  events_.emit(e);
  if (readable) {
    received_.push_back(static_cast<char>(byte));
    if (sink_) {
      sink_(static_cast<char>(byte));
    }
  } else {
    ++garbled_;
  }
  // Taken once for both the drawn edges and the timer, so a divisor change during the frame does
  // not alter it.
  const Picoseconds frame = characterTime();
  if (events_.wants(Signal::pin) && txdRouted()) {
    drawFrame(timeline_.now(), frame, frameBits(byte));
  }
  frameEnd_.armIn(frame, [this] {
    shifting_ = false;
    if (!holding_.empty()) {
      shiftNext();
    }
  });
}

// Start bit, data bits LSB first, parity, stop bits, as the line format
// says.
std::vector<bool> Uart0::frameBits(std::uint8_t byte) const {
  const unsigned dataBits = 5U + (lcr_ & 3U);
  std::vector<bool> bits{false};
  unsigned ones = 0;
  for (unsigned i = 0; i < dataBits; ++i) {
    const bool bit = ((byte >> i) & 1U) != 0;
    ones += bit ? 1U : 0U;
    bits.push_back(bit);
  }
  if ((lcr_ & 0x08U) != 0) {
    // With eight data bits, 0x41 has two ones, so odd parity adds a 1 and even parity a 0.
    switch ((lcr_ >> 4) & 3U) {
      case 0:
        bits.push_back(ones % 2 == 0);  // odd: the ones, parity included, are odd
        break;
      case 1:
        bits.push_back(ones % 2 != 0);  // even
        break;
      case 2:
        bits.push_back(true);  // forced 1
        break;
      default:
        bits.push_back(false);  // forced 0
        break;
    }
  }
  // One and a half stop bits are entered as two. Both are high and add no edge, and the frame's
  // length comes from frameHalfBits().
  const unsigned stopBits = (lcr_ & 0x04U) != 0 ? 2U : 1U;
  bits.insert(bits.end(), stopBits, true);
  return bits;
}

std::vector<Line> Uart0::lines() const {
  return {kTxd0};
}

// TXD0's edges for a frame that starts now (see Signal::pin).
void Uart0::drawFrame(Picoseconds start, Picoseconds frame, const std::vector<bool> &bits) {
  bool level = true;  // the line idles high
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Only changes of level become events: 0x00 in 8N1 gives just two, the fall at the start bit
    // and the rise at the stop bit.
    if (bits[i] == level) {
      continue;
    }
    level = bits[i];
    BoardEvent e;
    // Bit i starts 2i half bits into the frame, so the stop bit of 8N1 comes at 18/20 of it.
    // Multiplying first avoids rounding each bit time.
    e.time = start + frame * 2U * i / frameHalfBits();
    e.signal = Signal::pin;
    e.name = kTxd0.name;
    e.value = level ? 1 : 0;
    events_.emit(e);
  }
}

void Uart0::saveState(StateSnapshot &out) {
  for (const std::uint32_t r : {lcr_, lsr_, dll_, dlm_, fdr_, fcr_}) {
    out.value(r);
  }
  out.value(holding_.size());
  for (const std::uint8_t b : holding_) {
    out.value(b);
  }
  out.value(shifting_);
  out.timer(frameEnd_);
  out.value(received_.size());  // what the terminal took: a pass that sends is not skipped
  out.value(garbled_);
}

}  // namespace sim
