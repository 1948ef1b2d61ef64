/* Guest programs: one code image at 0x00100000, laid out as the console
   loads it. Three page-aligned segments: text (read, execute), read-only
   data (read) and data with BSS (read, write). */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

PHDRS
{
    text   PT_LOAD FLAGS(5);  /* R X */
    rodata PT_LOAD FLAGS(4);  /* R   */
    data   PT_LOAD FLAGS(6);  /* R W */
}

SECTIONS
{
    . = 0x00100000;
    .text : ALIGN(0x1000)
    {
        KEEP(*(.text.crt0))
        *(.text .text.*)
    } :text

    . = ALIGN(0x1000);
    .rodata : ALIGN(0x1000)
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } :rodata
    .ARM.exidx : { *(.ARM.exidx*) } :rodata

    . = ALIGN(0x1000);
    .data : ALIGN(0x1000)
    {
        *(.data .data.*)
        . = ALIGN(4);
    } :data
    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } :data

    /DISCARD/ : { *(.note.*) *(.comment) *(.ARM.attributes) *(.ARM.extab*) }
}
