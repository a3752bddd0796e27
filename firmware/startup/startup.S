@ Start-up: exception vectors, handlers, Reset_Handler and the memory layout
@ of stacks and heap.
@
@ Reset_Handler runs the PLL to 60 MHz, turns the memory accelerator on, gives
@ every processor mode its stack and branches to __main, which plays the
@ language runtime's part: copy initialised data, zero the rest of the RAM in
@ use, run static constructors and call main(). main() never returns; were it
@ to, the CPU halts in Main_Returned.

#include "chip/clock_config.h"
#include "chip/register_map.h"

        .equ    Mode_USR, 0x10
        .equ    Mode_FIQ, 0x11
        .equ    Mode_IRQ, 0x12
        .equ    Mode_SVC, 0x13
        .equ    Mode_ABT, 0x17
        .equ    Mode_UND, 0x1B
        .equ    I_Bit, 0x80
        .equ    F_Bit, 0x40

        .equ    UND_Stack_Size, 0
        .equ    ABT_Stack_Size, 0
        .equ    FIQ_Stack_Size, 0
        .equ    IRQ_Stack_Size, 128
        .equ    SVC_Stack_Size, 8
        .equ    USR_Stack_Size, 1024
        .equ    ISR_Stack_Size, UND_Stack_Size + ABT_Stack_Size + FIQ_Stack_Size + IRQ_Stack_Size + SVC_Stack_Size
        .equ    Heap_Size, 0

        .global UND_Stack_Size, ABT_Stack_Size, FIQ_Stack_Size
        .global IRQ_Stack_Size, SVC_Stack_Size, USR_Stack_Size, Heap_Size

@ ---------------------------------------------------------------- memory ---

        .section .stack, "aw", %nobits
        .align  3
        .global Stack_Mem
Stack_Mem:
        .space  USR_Stack_Size
        .space  ISR_Stack_Size
        .global Stack_Top
Stack_Top:

        .section .heap, "aw", %nobits
        .align  3
        .global Heap_Mem
Heap_Mem:
        .if     Heap_Size
        .space  Heap_Size
        .endif

@ --------------------------------------------------------------- vectors ---

        .section .vectors, "ax", %progbits
        .arm
        .global Vectors
Vectors:
        ldr     pc, Reset_Addr
        ldr     pc, Undef_Addr
        ldr     pc, SWI_Addr
        ldr     pc, PAbt_Addr
        ldr     pc, DAbt_Addr
        nop                             @ reserved: the boot loader's checksum slot
        ldr     pc, [pc, #-0x0FF0]      @ IRQ: jump to VICVectAddr
        ldr     pc, FIQ_Addr

Reset_Addr:     .word   Reset_Handler
Undef_Addr:     .word   Undef_Handler
SWI_Addr:       .word   SWI_Handler
PAbt_Addr:      .word   PAbt_Handler
DAbt_Addr:      .word   DAbt_Handler
                .word   0
IRQ_Addr:       .word   IRQ_Handler
FIQ_Addr:       .word   FIQ_Handler

@ An exception stops the system where it is.
        .macro  HALT_HANDLER name
        .global \name
        .type   \name, %function
\name:
        b       \name
        .size   \name, . - \name
        .endm

        HALT_HANDLER Undef_Handler
        HALT_HANDLER SWI_Handler
        HALT_HANDLER PAbt_Handler
        HALT_HANDLER DAbt_Handler
        HALT_HANDLER IRQ_Handler
        HALT_HANDLER FIQ_Handler

@ ----------------------------------------------------------------- reset ---

        .global Reset_Handler
        .type   Reset_Handler, %function
Reset_Handler:
        @ PLL0 to 60 MHz. All accesses are whole words.
        ldr     r0, =PLL0CFG_ADDR
        mov     r1, #PLL_CFG_60MHZ
        str     r1, [r0]
        ldr     r0, =PLL0CON_ADDR
        mov     r1, #PLL_CON_ENABLE
        str     r1, [r0]
        bl      pll_feed
        ldr     r0, =PLL0STAT_ADDR
        @ No bound: without a locked PLL nothing downstream can work anyway.
1:      ldr     r1, [r0]
        tst     r1, #PLL_STAT_PLOCK
        beq     1b
        ldr     r0, =PLL0CON_ADDR
        mov     r1, #(PLL_CON_ENABLE | PLL_CON_CONNECT)
        str     r1, [r0]
        bl      pll_feed

        @ Memory accelerator: four-clock flash fetch, fully enabled.
        ldr     r0, =MAMTIM_ADDR
        mov     r1, #MAM_FETCH_CYCLES
        str     r1, [r0]
        ldr     r0, =MAMCR_ADDR
        mov     r1, #MAM_MODE_FULL
        str     r1, [r0]

        @ One stack a mode, carved downward from Stack_Top; User mode last.
        ldr     r0, =Stack_Top
        msr     cpsr_c, #(Mode_UND | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #UND_Stack_Size
        msr     cpsr_c, #(Mode_ABT | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #ABT_Stack_Size
        msr     cpsr_c, #(Mode_FIQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #FIQ_Stack_Size
        msr     cpsr_c, #(Mode_IRQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #IRQ_Stack_Size
        msr     cpsr_c, #(Mode_SVC | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #SVC_Stack_Size
        msr     cpsr_c, #Mode_USR
        mov     sp, r0

        b       __main
        .size   Reset_Handler, . - Reset_Handler

        .type   pll_feed, %function
pll_feed:
        ldr     r2, =PLL0FEED_ADDR
        mov     r3, #PLL_FEED_FIRST
        str     r3, [r2]
        mov     r3, #PLL_FEED_SECOND
        str     r3, [r2]
        bx      lr
        .size   pll_feed, . - pll_feed

@ --------------------------------------------------------------- runtime ---

        .global __main
        .type   __main, %function
__main:
        @ Initialised data from its load image in flash.
        ldr     r1, =__data_load
        ldr     r2, =__data_start
        ldr     r3, =__data_end
1:      cmp     r2, r3
        ldrlo   r4, [r1], #4
        strlo   r4, [r2], #4
        blo     1b

        @ Zero everything after it up to Stack_Top: zero-initialised data,
        @ heap and all stacks. Nothing has been pushed yet.
        ldr     r3, =Stack_Top
        mov     r4, #0
2:      cmp     r2, r3
        strlo   r4, [r2], #4
        blo     2b

        @ Static constructors.
        ldr     r5, =__init_array_start
        ldr     r6, =__init_array_end
3:      cmp     r5, r6
        bhs     4f
        ldr     r3, [r5], #4
        mov     lr, pc
        bx      r3
        b       3b

4:      bl      main
        .global Main_Returned
Main_Returned:
        b       Main_Returned
        .size   __main, . - __main

        .ltorg

@ The compiler turns main's initialised buffers into calls of these two.
@ Byte loops are all that needs: the C library's general versions cost some
@ 500 bytes of flash for two 30-byte buffers. Neither touches the stack.

        .global memcpy
        .type   memcpy, %function
memcpy:
        mov     r3, r0
1:      subs    r2, r2, #1
        ldrhsb  r12, [r1], #1
        strhsb  r12, [r3], #1
        bhs     1b
        bx      lr
        .size   memcpy, . - memcpy

        .global memset
        .type   memset, %function
memset:
        mov     r3, r0
1:      subs    r2, r2, #1
        strhsb  r1, [r3], #1
        bhs     1b
        bx      lr
        .size   memset, . - memset
