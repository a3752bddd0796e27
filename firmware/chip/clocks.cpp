// The start-up code has already run the PLL with the same settings; this
// repeats the whole sequence and sets the peripheral divider, which start-up
// leaves at its reset value (PCLK = CCLK / 4). The PLL is connected when this
// runs, so the first feed disconnects it and the core runs from the crystal
// until the second feed.
#include "chip/clocks.h"

#include <cstdint>

#include "chip/clock_config.h"
#include "chip/registers.h"

namespace {
constexpr std::uint8_t vpbDivideByOne = 0x01;
}  // namespace

void setupPLL0() {
  chip::write(chip::PLL0CON, PLL_CON_ENABLE);
  chip::write(chip::PLL0CFG, PLL_CFG_60MHZ);
}

void feedSeq() {
  chip::write(chip::PLL0FEED, PLL_FEED_FIRST);
  chip::write(chip::PLL0FEED, PLL_FEED_SECOND);
}

void connectPLL0() {
  // No bound: without a locked PLL nothing downstream can work anyway.
  while ((chip::read(chip::PLL0STAT) & PLL_STAT_PLOCK) == 0) {
  }
  chip::write(chip::PLL0CON, PLL_CON_ENABLE | PLL_CON_CONNECT);
}

void initClocks() {
  setupPLL0();
  feedSeq();
  connectPLL0();
  feedSeq();
  chip::write(chip::VPBDIV, vpbDivideByOne);
}
