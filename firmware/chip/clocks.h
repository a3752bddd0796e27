// Clock set-up: PLL0 at 5 x the 12 MHz crystal, peripheral clock = core clock.
#pragma once

void initClocks();
void setupPLL0();
void feedSeq();
void connectPLL0();
