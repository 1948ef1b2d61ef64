/* The compiled program at a fixed address: program_main first, then the
   rest of the code and its constants; data and zeroed data start on a page
   of their own, so stores never land on a page of code (which a translating
   reference would have to translate again). */
SECTIONS {
  . = 0x00100000;
  .text : { *(.text.entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
