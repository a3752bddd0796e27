// UART0: transmit-only console, 9600 baud 8N1 from a 60 MHz PCLK.
#pragma once

void initUART0();
void U0Write(char data);
