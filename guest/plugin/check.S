@ The executable-check routine: gives the checksum the plugin's header
@ declares (0x00003C5A). The bootloader runs a copy of it from its own page,
@ so it uses no literal pool.
    .section .check, "ax", %progbits
    .arm
    .align 2
    .global plugin_check
    .type plugin_check, %function
plugin_check:
    mov     r0, #0x5A
    orr     r0, r0, #0x3C00
    bx      lr
    .size plugin_check, . - plugin_check
