// Addresses of the LPC2148 registers this firmware touches.
//
// Plain macros so that the start-up assembly and the C++ register list
// (registers.h) read the same numbers. Nothing else in the firmware spells
// an address.
#ifndef CHIP_REGISTER_MAP_H
#define CHIP_REGISTER_MAP_H

// System control block: memory accelerator, PLL0, peripheral clock divider.
#define MAMCR_ADDR 0xE01FC000
#define MAMTIM_ADDR 0xE01FC004
#define PLL0CON_ADDR 0xE01FC080
#define PLL0CFG_ADDR 0xE01FC084
#define PLL0STAT_ADDR 0xE01FC088
#define PLL0FEED_ADDR 0xE01FC08C
#define VPBDIV_ADDR 0xE01FC100

// Pin connect block.
#define PINSEL0_ADDR 0xE002C000

// UART0.
#define U0THR_ADDR 0xE000C000
#define U0DLL_ADDR 0xE000C000
#define U0DLM_ADDR 0xE000C004
#define U0LCR_ADDR 0xE000C00C
#define U0LSR_ADDR 0xE000C014
#define U0FDR_ADDR 0xE000C028

// I2C0.
#define I2C0CONSET_ADDR 0xE001C000
#define I2C0STAT_ADDR 0xE001C004
#define I2C0DAT_ADDR 0xE001C008
#define I2C0SCLH_ADDR 0xE001C010
#define I2C0SCLL_ADDR 0xE001C014
#define I2C0CONCLR_ADDR 0xE001C018

// Vectored interrupt controller.
#define VICVectAddr_ADDR 0xFFFFF030

#endif
