/* Memory image: vectors and code in flash from 0, data and stacks in RAM
 * from 0x40000000. The stack section comes last, so Stack_Top is the end of
 * the RAM in use. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 512K
  RAM   (rwx) : ORIGIN = 0x40000000, LENGTH = 32K
}

ENTRY(Reset_Handler)

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  .data :
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .heap (NOLOAD) : ALIGN(8)
  {
    KEEP(*(.heap))
  } > RAM

  .stack (NOLOAD) : ALIGN(8)
  {
    KEEP(*(.stack))
  } > RAM
  __ram_used_end = .;

  /DISCARD/ :
  {
    *(.ARM.extab*)
    *(.comment)
  }
}
