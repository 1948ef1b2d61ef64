@ Entry point of a guest program: the loader starts the main thread at the
@ start of the text segment with its stack already set up.
    .section .text.crt0, "ax", %progbits
    .arm
    .align 2
    .global _start
    .type _start, %function
_start:
    @ The loader hands over a zeroed BSS; clearing it again costs little and
    @ keeps a program correct under a loader that does not.
    ldr     r0, =__bss_start
    ldr     r1, =__bss_end
    mov     r2, #0
1:  cmp     r0, r1
    strlo   r2, [r0], #4
    blo     1b
    bl      main
    svc     0x03                    @ ExitProcess
2:  b       2b
    .size _start, . - _start
    .pool
