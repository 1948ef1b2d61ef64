@ hidden_sum is Thumb code that nothing names by address: no call, no
@ literal and no data word points at it. main.c reaches it through the
@ address of hints_anchor plus hints_delta, added at run time, so discovery
@ cannot find it (its gap scan proposes ARM words only) and the runtime has
@ to interpret it until a hint makes it a function.
@
@ hidden_sum(n) = the sum over k = 1 .. n of k * k, wrapping.
    .syntax unified
    .arch armv6k

    .text
    .arm
    .align 2
    .global hints_anchor
    .type hints_anchor, %function
hints_anchor:
    bx      lr
    .size hints_anchor, . - hints_anchor

    .thumb
    .align 1
    .type hidden_sum, %function
hidden_sum:
    movs    r1, #0
    cmp     r0, #0
    beq     2f
1:  movs    r2, r0
    muls    r2, r0, r2
    adds    r1, r1, r2
    subs    r0, r0, #1
    bne     1b
2:  movs    r0, r1
    bx      lr
    .size hidden_sum, . - hidden_sum
    @ Both ends in one section: an absolute number once assembled.
    .set hidden_distance, hidden_sum - hints_anchor + 1

    .section .rodata
    .align 2
    .global hints_delta
hints_delta:
    .word   hidden_distance             @ a distance, no address; + 1 for Thumb
