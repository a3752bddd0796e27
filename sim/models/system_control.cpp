#include "models/system_control.h"

#include <fmt/format.h>

namespace sim {

namespace {
constexpr std::uint32_t kMamcr = 0x000;
constexpr std::uint32_t kMamtim = 0x004;
constexpr std::uint32_t kPllCon = 0x080;
constexpr std::uint32_t kPllCfg = 0x084;
constexpr std::uint32_t kPllStat = 0x088;
constexpr std::uint32_t kPllFeed = 0x08C;
constexpr std::uint32_t kVpbdiv = 0x100;

constexpr std::uint32_t kPlle = 0x01;
constexpr std::uint32_t kPllc = 0x02;
constexpr std::uint64_t kFccoMinHz = 156000000;
constexpr std::uint64_t kFccoMaxHz = 320000000;
constexpr std::uint64_t kCclkMaxHz = 60000000;

constexpr RegisterInfo kMamcrInfo{"MAMCR", w32};
constexpr RegisterInfo kMamtimInfo{"MAMTIM", w32};
constexpr RegisterInfo kPllConInfo{"PLL0CON", w8 | w32};
constexpr RegisterInfo kPllCfgInfo{"PLL0CFG", w8 | w32};
constexpr RegisterInfo kPllStatInfo{"PLL0STAT", w16 | w32};
constexpr RegisterInfo kPllFeedInfo{"PLL0FEED", w8 | w32};
constexpr RegisterInfo kVpbdivInfo{"VPBDIV", w8};
}  // namespace

void SystemControl::reset() {
  lockEvent_.cancel();
  mamcr_ = 0;
  mamtim_ = 7;
  stagedCon_ = stagedCfg_ = activeCon_ = activeCfg_ = 0;
  feedArmed_ = false;
  locked_ = false;
  vpbdiv_ = 0;
  lastCclk_ = kCrystalHz;
}

const RegisterInfo *SystemControl::describe(std::uint32_t offset, bool isWrite) const {
  if (isWrite) {
    switch (offset) {
      case kMamcr:
        return &kMamcrInfo;
      case kMamtim:
        return &kMamtimInfo;
      case kPllCon:
        return &kPllConInfo;
      case kPllCfg:
        return &kPllCfgInfo;
      case kPllFeed:
        return &kPllFeedInfo;
      case kVpbdiv:
        return &kVpbdivInfo;
      default:
        return nullptr;
    }
  }
  return offset == kPllStat ? &kPllStatInfo : nullptr;
}

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned /*width*/) {
  if (offset != kPllStat) {
    return 0;
  }
  if (feedArmed_) {
    feedArmed_ = false;
    diag_.report(DiagKind::protocol, "PLL0STAT read between the two PLL0FEED writes: feed aborted");
  }
  const std::uint32_t con = activeCon_ & (kPlle | kPllc);
  return (activeCfg_ & 0x7FU) | (con << 8) | (locked_ ? 0x400U : 0U);
}

void SystemControl::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) {
  const bool pllRegister = offset >= kPllCon && offset <= kPllFeed;
  if (pllRegister && feedArmed_ && !(offset == kPllFeed && (value & 0xFFU) == 0x55)) {
    feedArmed_ = false;
    diag_.report(DiagKind::protocol,
                 fmt::format("PLL feed broken: 0xAA to PLL0FEED not followed by 0x55 (got 0x{:02X} at offset 0x{:03X})",
                             value, offset));
  }
  switch (offset) {
    case kMamcr:
      mamcr_ = value & 3U;
      break;
    case kMamtim:
      if (mamcr_ != 0) {
        diag_.report(DiagKind::config, "MAMTIM written while the memory accelerator is on");
      }
      mamtim_ = value & 7U;
      break;
    case kPllCon:
      stagedCon_ = value & 3U;
      break;
    case kPllCfg:
      stagedCfg_ = value & 0x7FU;
      break;
    case kPllFeed:
      if ((value & 0xFFU) == 0xAA) {
        feedArmed_ = true;
      } else if ((value & 0xFFU) == 0x55 && feedArmed_) {
        feedArmed_ = false;
        feed();
      } else {
        diag_.report(DiagKind::protocol, fmt::format("PLL0FEED written 0x{:02X} out of sequence", value));
      }
      break;
    case kVpbdiv:
      if ((value & 3U) == 3U) {
        diag_.report(DiagKind::config, "VPBDIV 3 is reserved");
      }
      vpbdiv_ = value & 3U;
      break;
    default:
      break;
  }
}

void SystemControl::feed() {
  const bool wasEnabled = (activeCon_ & kPlle) != 0;
  const std::uint32_t oldCfg = activeCfg_;
  activeCon_ = stagedCon_;
  activeCfg_ = stagedCfg_;
  const bool enabled = (activeCon_ & kPlle) != 0;

  if (!enabled) {
    lockEvent_.cancel();
    locked_ = false;
  } else if (!wasEnabled || oldCfg != activeCfg_) {
    lockEvent_.cancel();
    locked_ = false;
    lockEvent_.armIn(lockTime_, [this] { lockReached(); });
    const std::uint64_t cclk = kCrystalHz * multiplier();
    const std::uint64_t fcco = cclk * 2 * divider();
    if (fcco < kFccoMinHz || fcco > kFccoMaxHz) {
      diag_.report(DiagKind::config, fmt::format("PLL CCO at {} Hz, outside 156-320 MHz", fcco));
    }
    if (cclk > kCclkMaxHz) {
      diag_.report(DiagKind::config, fmt::format("PLL output {} Hz above the 60 MHz maximum", cclk));
    }
  }
  if ((activeCon_ & kPllc) != 0 && enabled && !locked_) {
    diag_.report(DiagKind::protocol, "PLL connected before PLOCK was set");
  }
  notifyIfChanged();
}

void SystemControl::lockReached() {
  locked_ = true;
  notifyIfChanged();
}

std::uint64_t SystemControl::cclkHz() const {
  const bool connected = (activeCon_ & (kPlle | kPllc)) == (kPlle | kPllc);
  return (connected && locked_) ? kCrystalHz * multiplier() : kCrystalHz;
}

std::uint64_t SystemControl::pclkHz() const {
  switch (vpbdiv_) {
    case 1:
      return cclkHz();
    case 2:
      return cclkHz() / 2;
    default:
      return cclkHz() / 4;
  }
}

void SystemControl::notifyIfChanged() {
  const std::uint64_t cclk = cclkHz();
  if (cclk != lastCclk_) {
    lastCclk_ = cclk;
    if (listener_) {
      listener_(cclk);
    }
  }
}

}  // namespace sim
