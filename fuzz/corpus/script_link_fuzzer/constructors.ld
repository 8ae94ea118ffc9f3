/* C++ firmware: constructors by priority, and what the image drops. */
MEMORY
{
  rom (rx)   : org = 0x00000000, len = 256K
  ram (rw!x) : o = 0x20000000, l = 64K
}

SECTIONS
{
  .text :
  {
    *(.text.startup .text.startup.*)
    *(EXCLUDE_FILE(*crtend.o *crtend?.o) .text*)
    . = ALIGN(4);
    __ctors_start = .;
    KEEP(*crtbegin.o(.ctors))
    KEEP(*(EXCLUDE_FILE(*crtend.o) .ctors))
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    __ctors_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array EXCLUDE_FILE(*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o) .ctors))
    __init_array_end = .;
    *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.rodata*)))
    *libc.a:*(.text .text.*)
    LONG(0xdeadbeef)
    BYTE(1) SHORT(2) QUAD(3)
    FILL(0x9090)
  } > rom =0x00ff

  .data : AT(LOADADDR(.text) + SIZEOF(.text))
  {
    *(.data*)
  } > ram
  __data_load = LOADADDR(.data);

  .bss : { *(.bss*) *(COMMON) } > ram

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) libc.a:(.text.unused) }
}
