// System control block: memory accelerator, PLL0 and the peripheral clock
// divider. It is the board's clock tree.
//
// PLL0CON and PLL0CFG writes are staged and take effect only on a feed
// (0xAA then 0x55 to PLL0FEED with no other PLL access in between). PLOCK
// comes up a lock time after the feed that enables the PLL (or changes its
// multiplier); CCLK is M x Fosc while the PLL is enabled, connected and
// locked, Fosc otherwise.
#pragma once

#include <functional>

#include "core/diagnostics.h"
#include "core/timeline.h"
#include "core/timer.h"
#include "models/tabled_peripheral.h"

namespace sim {

class SystemControl : public TabledPeripheral<SystemControl>, public ClockTree {
 public:
  static const RegisterTable<SystemControl> &registers();
  // Not in our notes for this part; a typical figure for this PLL.
  static constexpr Picoseconds kDefaultLockTime = 100 * kPsPerUs;

  // `crystalHz`: the oscillator the board has, which CCLK runs from until
  // the PLL is connected.
  SystemControl(Timeline &timeline, Diagnostics &diagnostics, std::uint64_t crystalHz)
      : timeline_(timeline), diag_(diagnostics), crystalHz_(crystalHz), lastCclk_(crystalHz) {
    resetRegisters();
  }

  void reset() override;
  void saveState(StateSnapshot &out) override;
  std::uint64_t crystalHz() const { return crystalHz_; }

  std::uint64_t cclkHz() const override;
  std::uint64_t pclkHz() const override;

  void setLockTime(Picoseconds t) { lockTime_ = t; }
  // Called whenever CCLK changes, with the new rate.
  void setCoreClockListener(std::function<void(std::uint64_t)> listener) { listener_ = std::move(listener); }

  bool pllLocked() const { return locked_; }
  std::uint32_t mamcr() const { return mamcr_; }
  std::uint32_t mamtim() const { return mamtim_; }
  std::uint32_t vpbdiv() const { return vpbdiv_; }
  // Forces the divider, as if VPBDIV had been written (tests use it).
  void setVpbdiv(std::uint32_t value) { vpbdiv_ = value & 3U; }

 private:
  std::uint32_t pllStat() const;
  std::uint32_t readPllStat();
  void breakFeed(std::uint32_t offset, std::uint32_t value);
  void writeMamcr(std::uint32_t value) { mamcr_ = value & 3U; }
  void writeMamtim(std::uint32_t value);
  void writePllCon(std::uint32_t value);
  void writePllCfg(std::uint32_t value);
  void writePllFeed(std::uint32_t value);
  void writeVpbdiv(std::uint32_t value);
  void feed();
  void lockReached();
  void notifyIfChanged();
  unsigned multiplier() const { return (activeCfg_ & 0x1FU) + 1; }
  unsigned divider() const { return 1U << ((activeCfg_ >> 5) & 3U); }

  Timeline &timeline_;
  Diagnostics &diag_;
  std::function<void(std::uint64_t)> listener_;
  Picoseconds lockTime_ = kDefaultLockTime;
  std::uint64_t crystalHz_;

  // Register storage; reset values in the table.
  std::uint32_t mamcr_ = 0;
  std::uint32_t mamtim_ = 0;
  std::uint32_t stagedCon_ = 0;
  std::uint32_t stagedCfg_ = 0;
  std::uint32_t activeCon_ = 0;
  std::uint32_t activeCfg_ = 0;
  bool feedArmed_ = false;
  bool locked_ = false;
  Timer lockEvent_{timeline_};
  std::uint32_t vpbdiv_ = 0;
  std::uint64_t lastCclk_;
};

}  // namespace sim
