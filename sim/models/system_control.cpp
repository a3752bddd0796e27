/*
 * Models the clock control registers, chiefly the PLL and the rates derived from it. Register
 * writes arrive through the table, and PLL settings wait in the staged fields until a complete
 * feed copies them to the active ones. That feed may start the lock timer, whose callback sets
 * locked_. cclkHz() and pclkHz() are computed from the active state on request, and
 * notifyIfChanged() tells the listener when CCLK has moved.
 */
#include "models/system_control.h"

#include <fmt/format.h>

namespace sim {

namespace {
constexpr std::uint32_t kPllCon = 0x080;
constexpr std::uint32_t kPllCfg = 0x084;
constexpr std::uint32_t kPllFeed = 0x08C;

constexpr std::uint32_t kPlle = 0x01;
constexpr std::uint32_t kPllc = 0x02;
constexpr std::uint64_t kFccoMinHz = 156000000;
constexpr std::uint64_t kFccoMaxHz = 320000000;
constexpr std::uint64_t kCclkMaxHz = 60000000;
}  // namespace

const RegisterTable<SystemControl> &SystemControl::registers() {
  using S = SystemControl;
  static constexpr Reg<S> kRows[] = {
      reg<S>(0x000, "MAMCR", Access::readWrite).writes(w32, &S::writeMamcr).resets(&S::mamcr_, 0),
      reg<S>(0x004, "MAMTIM", Access::readWrite).writes(w32, &S::writeMamtim).resets(&S::mamtim_, 7),
      reg<S>(0x040, "MEMMAP", Access::readWrite),
      reg<S>(kPllCon, "PLL0CON", Access::readWrite).writes(w8 | w32, &S::writePllCon).resets(&S::stagedCon_, 0),
      reg<S>(kPllCfg, "PLL0CFG", Access::readWrite).writes(w8 | w32, &S::writePllCfg).resets(&S::stagedCfg_, 0),
      // Any access to the PLL between the two feed writes aborts the feed.
      reg<S>(0x088, "PLL0STAT", Access::readOnly).readsWithEffects(w16 | w32, &S::readPllStat, &S::pllStat),
      reg<S>(kPllFeed, "PLL0FEED", Access::writeOnly).writes(w8 | w32, &S::writePllFeed),
      reg<S>(0x0C0, "PCON", Access::readWrite),
      reg<S>(0x0C4, "PCONP", Access::readWrite),
      reg<S>(0x100, "VPBDIV", Access::readWrite).writes(w8, &S::writeVpbdiv).resets(&S::vpbdiv_, 0),
      reg<S>(0x140, "EXTINT", Access::readWrite),
      reg<S>(0x180, "SCS", Access::readWrite),
  };
  // Built on the first call and shared by the instances, since the rows hold member pointers and
  // no object state.
  static const RegisterTable<S> kTable(kRows);
  return kTable;
}

void SystemControl::reset() {
  // A lock still pending from before the reset would otherwise set locked_ on a PLL that is off.
  lockEvent_.cancel();
  resetRegisters();
  activeCon_ = activeCfg_ = 0;
  feedArmed_ = false;
  locked_ = false;
  // With the active registers cleared, cclkHz() gives the crystal rate, and lastCclk_ has to agree
  // with it for the next comparison.
  lastCclk_ = crystalHz_;
}

std::uint32_t SystemControl::pllStat() const {
  const std::uint32_t con = activeCon_ & (kPlle | kPllc);
  // Active values are shown, not staged ones. With M = 5, P = 2 (0x24), enabled, connected and
  // locked, this is 0x24 | 0x300 | 0x400 = 0x724.
  return (activeCfg_ & 0x7FU) | (con << 8) | (locked_ ? 0x400U : 0U);
}

std::uint32_t SystemControl::readPllStat() {
  if (feedArmed_) {
    feedArmed_ = false;
    diag_.report(DiagKind::protocol, "PLL0STAT read between the two PLL0FEED writes: feed aborted");
  }
  return pllStat();
}

// Does nothing unless 0xAA has armed a feed, so the PLL writes can call it unconditionally.
void SystemControl::breakFeed(std::uint32_t offset, std::uint32_t value) {
  if (feedArmed_) {
    feedArmed_ = false;
    diag_.report(DiagKind::protocol,
                 fmt::format("PLL feed broken: 0xAA to PLL0FEED not followed by 0x55 (got 0x{:02X} at offset 0x{:03X})",
                             value, offset));
  }
}

void SystemControl::writeMamtim(std::uint32_t value) {
  if (mamcr_ != 0) {
    diag_.report(DiagKind::config, "MAMTIM written while the memory accelerator is on");
  }
  // The diagnostic does not block the write; the low three bits are stored either way.
  mamtim_ = value & 7U;
}

void SystemControl::writePllCon(std::uint32_t value) {
  breakFeed(kPllCon, value);
  stagedCon_ = value & 3U;
}

void SystemControl::writePllCfg(std::uint32_t value) {
  breakFeed(kPllCfg, value);
  stagedCfg_ = value & 0x7FU;
}

void SystemControl::writePllFeed(std::uint32_t value) {
  // Only the low byte counts. A second 0xAA reports the broken feed here and then arms a new one
  // below.
  if ((value & 0xFFU) != 0x55) {
    breakFeed(kPllFeed, value);
  }
  if ((value & 0xFFU) == 0xAA) {
    feedArmed_ = true;
  } else if ((value & 0xFFU) == 0x55 && feedArmed_) {
    feedArmed_ = false;
    feed();
  } else {
    diag_.report(DiagKind::protocol, fmt::format("PLL0FEED written 0x{:02X} out of sequence", value));
  }
}

void SystemControl::writeVpbdiv(std::uint32_t value) {
  if ((value & 3U) == 3U) {
    diag_.report(DiagKind::config, "VPBDIV 3 is reserved");
  }
  // A reserved 3 is stored too, and pclkHz() then divides by 4. CCLK does not depend on this
  // field, so the listener is not involved.
  vpbdiv_ = value & 3U;
}

void SystemControl::feed() {
  // The old state is taken before the copy, because only enabling the PLL or changing its
  // configuration restarts the lock. A feed that just adds the connect bit keeps it.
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
    const std::uint64_t cclk = crystalHz_ * multiplier();
    // A 12 MHz crystal with 0x24 gives CCLK = 12 x 5 = 60 MHz and an oscillator at 60 x 2 x 2 =
    // 240 MHz, both within limits.
    const std::uint64_t fcco = cclk * 2 * divider();
    if (fcco < kFccoMinHz || fcco > kFccoMaxHz) {
      diag_.report(DiagKind::config, fmt::format("PLL CCO at {} Hz, outside 156-320 MHz", fcco));
    }
    if (cclk > kCclkMaxHz) {
      diag_.report(DiagKind::config, fmt::format("PLL output {} Hz above the 60 MHz maximum", cclk));
    }
  }
  // Connecting early is reported but remembered: cclkHz() stays at the crystal rate until
  // lockReached() raises it.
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
  return (connected && locked_) ? crystalHz_ * multiplier() : crystalHz_;
}

std::uint64_t SystemControl::pclkHz() const {
  switch (vpbdiv_) {
    case 1:
      return cclkHz();
    case 2:
      return cclkHz() / 2;
    // Covers 0, the reset value, as well as 3: 60 MHz CCLK gives 15 MHz PCLK.
    default:
      return cclkHz() / 4;
  }
}

void SystemControl::notifyIfChanged() {
  const std::uint64_t cclk = cclkHz();
  if (cclk != lastCclk_) {
    // Stored before the call, so a listener that leads back here finds no change and is not called
    // again.
    lastCclk_ = cclk;
    if (listener_) {
      listener_(cclk);
    }
  }
}

void SystemControl::saveState(StateSnapshot &out) {
  out.value(lockTime_);
  out.value(crystalHz_);
  // Staged and active values both count, as a later feed acts on the difference between them.
  for (const std::uint32_t r : {mamcr_, mamtim_, stagedCon_, stagedCfg_, activeCon_, activeCfg_, vpbdiv_}) {
    out.value(r);
  }
  out.value(feedArmed_);
  out.value(locked_);
  out.value(lastCclk_);
  out.timer(lockEvent_);
}

}  // namespace sim
