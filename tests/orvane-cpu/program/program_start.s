@ The start and exit of the compiled program under qemu-arm: the rounds from
@ the first argument in decimal (1 without one), program_main, then the
@ result printed as "0x" and eight upper-case hexadecimal digits and a line
@ break, and exit 0.
    .syntax unified
    .arch armv6k
    .arm
    .text
    .global _start
_start:
    ldr r1, [sp]                @ argc
    mov r0, #1
    cmp r1, #2
    blt 2f
    ldr r2, [sp, #8]            @ argv[1]
    mov r0, #0
1:  ldrb r3, [r2], #1
    subs r3, r3, #'0'
    blo 2f
    cmp r3, #9
    bhi 2f
    add r0, r0, r0, lsl #2      @ r0 × 10 + digit
    add r0, r3, r0, lsl #1
    b 1b
2:  bl program_main
    ldr r1, =text + 2
    mov r2, #8
3:  mov r3, r0, lsr #28
    cmp r3, #10
    addlo r3, r3, #'0'
    addhs r3, r3, #'A' - 10
    strb r3, [r1], #1
    mov r0, r0, lsl #4
    subs r2, r2, #1
    bne 3b
    mov r0, #1                  @ standard output
    ldr r1, =text
    mov r2, #11
    mov r7, #4                  @ write
    svc #0
    mov r0, #0
    mov r7, #1                  @ exit
    svc #0
    .ltorg

    .data
text:
    .ascii "0x00000000\n"
