/* 3GX plugins: one executable loaded at 0x07000100, right behind the
   loader's 256-byte header block. Code, read-only data and data follow one
   another without padding, as the loader places the file's sections, and the
   BSS is kept inside the data so the raw image carries it as zeros. The
   executable-check routine is linked apart: the loader copies it into its
   bootloader, so it must not depend on where it lies. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(plugin_start)

SECTIONS
{
    . = 0x07000100;
    .text :
    {
        KEEP(*(.text.start))
        *(.text .text.*)
        . = ALIGN(4);
    }
    .rodata :
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    }
    .data :
    {
        *(.data .data.*)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
    }

    .check 0 : { KEEP(*(.check)) }

    /DISCARD/ : { *(.note.*) *(.comment) *(.ARM.attributes) *(.ARM.extab*) *(.ARM.exidx*) }
}
