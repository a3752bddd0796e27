#include "models/uart0.h"

#include <cmath>

#include <fmt/format.h>

namespace sim {

namespace {
constexpr std::uint32_t kThrDll = 0x00;
constexpr std::uint32_t kDlm = 0x04;
constexpr std::uint32_t kLcr = 0x0C;
constexpr std::uint32_t kLsr = 0x14;
constexpr std::uint32_t kFdr = 0x28;

constexpr std::uint8_t kDlab = 0x80;
constexpr std::uint8_t kThre = 0x20;
constexpr std::uint8_t kTemt = 0x40;
constexpr std::uint8_t kLcr8N1 = 0x03;
constexpr std::uint8_t kLcrFrameBits = 0x7F;  // everything but DLAB

constexpr RegisterInfo kThrInfo{"U0THR", w8};
constexpr RegisterInfo kDllInfo{"U0DLL", w8};
constexpr RegisterInfo kDlmInfo{"U0DLM", w8};
constexpr RegisterInfo kLcrInfo{"U0LCR", w8};
constexpr RegisterInfo kLsrInfo{"U0LSR", w8};
constexpr RegisterInfo kFdrInfo{"U0FDR", w32};

struct Fraction {
  std::uint32_t mul;
  std::uint32_t divAdd;
};

Fraction fraction(std::uint32_t fdr) {
  const std::uint32_t divAdd = fdr & 0xFU;
  const std::uint32_t mul = (fdr >> 4) & 0xFU;
  if (divAdd == 0 || mul == 0) {
    return {1, 0};
  }
  return {mul, divAdd};
}
}  // namespace

void Uart0::reset() {
  emptyEvent_.cancel();
  lcr_ = 0;
  lsr_ = 0x60;
  dll_ = 1;
  dlm_ = 0;
  fdr_ = 0x10;
}

const RegisterInfo *Uart0::describe(std::uint32_t offset, bool isWrite) const {
  const bool dlab = (lcr_ & kDlab) != 0;
  switch (offset) {
    case kThrDll:
      return isWrite ? (dlab ? &kDllInfo : &kThrInfo) : nullptr;
    case kDlm:
      return (isWrite && dlab) ? &kDlmInfo : nullptr;
    case kLcr:
      return &kLcrInfo;
    case kLsr:
      return isWrite ? nullptr : &kLsrInfo;
    case kFdr:
      return isWrite ? &kFdrInfo : nullptr;
    default:
      return nullptr;
  }
}

std::uint32_t Uart0::read(std::uint32_t offset, unsigned /*width*/) {
  switch (offset) {
    case kLcr:
      return lcr_;
    case kLsr:
      return lsr_;
    default:
      return 0;
  }
}

void Uart0::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) {
  const bool dlab = (lcr_ & kDlab) != 0;
  const auto byte = static_cast<std::uint8_t>(value);
  switch (offset) {
    case kThrDll:
      if (dlab) {
        dll_ = byte;
      } else {
        transmit(byte);
      }
      break;
    case kDlm:
      if (dlab) {
        dlm_ = byte;
      }
      break;
    case kLcr:
      lcr_ = byte;
      break;
    case kFdr: {
      const std::uint32_t divAdd = value & 0xFU;
      const std::uint32_t mul = (value >> 4) & 0xFU;
      if (mul == 0 || (divAdd != 0 && divAdd >= mul)) {
        diag_.report(DiagKind::config,
                     fmt::format("U0FDR 0x{:02X}: MULVAL must be 1-15 and DIVADDVAL below it", value));
      }
      fdr_ = value & 0xFFU;
      break;
    }
    default:
      break;
  }
}

double Uart0::baudRate() const {
  const unsigned divisor = 256U * dlm_ + dll_;
  if (divisor == 0) {
    return 0.0;
  }
  const Fraction f = fraction(fdr_);
  return static_cast<double>(clocks_.pclkHz()) * f.mul / (16.0 * divisor * (f.mul + f.divAdd));
}

Picoseconds Uart0::characterTime() const {
  unsigned divisor = 256U * dlm_ + dll_;
  if (divisor == 0) {
    divisor = 1;
  }
  const unsigned dataBits = 5U + (lcr_ & 3U);
  const unsigned stopBits = (lcr_ & 0x04U) != 0 ? 2U : 1U;
  const unsigned parityBits = (lcr_ & 0x08U) != 0 ? 1U : 0U;
  const unsigned bits = 1U + dataBits + parityBits + stopBits;
  const Fraction f = fraction(fdr_);
  // bits * 16 * divisor * (mul + divAdd) / mul PCLK periods.
  const std::uint64_t pclkPeriodsTimesMul = static_cast<std::uint64_t>(bits) * 16U * divisor * (f.mul + f.divAdd);
  return cyclesToPs(pclkPeriodsTimesMul, clocks_.pclkHz() * f.mul);
}

bool Uart0::terminalCanRead() const {
  const bool routed = pins_.function(0) == 1;
  const bool frame8N1 = (lcr_ & kLcrFrameBits) == kLcr8N1;
  const double baud = baudRate();
  const bool rateOk = std::fabs(baud - kTerminalBaud) <= kTerminalBaud * kTerminalTolerance;
  return routed && frame8N1 && rateOk;
}

void Uart0::transmit(std::uint8_t byte) {
  if ((lsr_ & kThre) == 0) {
    diag_.report(DiagKind::protocol, "U0THR written while THRE is clear");
  }
  lsr_ = static_cast<std::uint8_t>(lsr_ & ~(kThre | kTemt));
  if (terminalCanRead()) {
    received_.push_back(static_cast<char>(byte));
    if (sink_) {
      sink_(static_cast<char>(byte));
    }
  } else {
    ++garbled_;
  }
  emptyEvent_.cancel();
  emptyEvent_.armIn(characterTime(), [this] { lsr_ = static_cast<std::uint8_t>(lsr_ | kThre | kTemt); });
}

}  // namespace sim
