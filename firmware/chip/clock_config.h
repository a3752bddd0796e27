// PLL0 settings shared by the start-up code and initClocks().
//
// 12 MHz crystal, M = 5 (MSEL = 4), P = 2 (PSEL = 1): CCLK = 60 MHz and the
// current-controlled oscillator at 60 MHz * 2 * 2 = 240 MHz, inside its
// 156-320 MHz window.
#ifndef CHIP_CLOCK_CONFIG_H
#define CHIP_CLOCK_CONFIG_H

#define PLL_CFG_60MHZ 0x24    // PSEL = 1 (bits 6:5), MSEL = 4 (bits 4:0)
#define PLL_CON_ENABLE 0x01   // PLLE
#define PLL_CON_CONNECT 0x02  // PLLC
#define PLL_FEED_FIRST 0xAA
#define PLL_FEED_SECOND 0x55
#define PLL_STAT_PLOCK 0x400

#define MAM_FETCH_CYCLES 4
#define MAM_MODE_FULL 2

#endif
