/* Runs from SRAM only, loaded there by a boot ROM. */
OUTPUT_FORMAT("elf64-little")
ENTRY(_start)

MEMORY
{
  SRAM (rwx) : ORIGIN = 0x10000000, LENGTH = 0x40000
}

STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x1000;

SECTIONS
{
  . = ORIGIN(SRAM);
  .text : { KEEP(*(.vectors)) *(.text .text.*) } > SRAM
  .rodata : ALIGN(8) { *(.rodata .rodata.*) } > SRAM
  .data : { *(.data .data.*) *(.sdata .sdata.*) } > SRAM
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; } > SRAM
  .stack (NOLOAD) : ALIGN(16)
  {
    . += STACK_SIZE;
    __stack_top = .;
  } > SRAM
  ASSERT(__stack_top <= ORIGIN(SRAM) + LENGTH(SRAM), "stack does not fit in SRAM")
  _end = .;
}
