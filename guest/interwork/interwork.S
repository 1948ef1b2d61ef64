@ Calls across the instruction sets: ARM C code calls interwork_run (Thumb)
@ through BL, which the linker turns into BLX; it calls a Thumb helper with
@ BL, an ARM helper with BLX and returns with POP {pc}. The ARM helper calls
@ a Thumb leaf with BLX and returns with POP {pc} too, and the Thumb leaf
@ returns with BX lr.
@
@ interwork_run(x), with every step worked out by hand in main.c:
@   a = thumb_mix(x)            = x * 3 + 7
@   b = arm_mix(a)              = thumb_leaf(a ^ 0x55) + (a << 2)
@     thumb_leaf(v)             = v + 0x100
@   return a + b
    .syntax unified
    .arch armv6k

    .text
    .thumb
    .align 1
    .global interwork_run
    .thumb_func
    .type interwork_run, %function
interwork_run:
    push    {r4, lr}
    bl      thumb_mix               @ Thumb to Thumb
    movs    r4, r0
    blx     arm_mix                 @ Thumb to ARM
    adds    r0, r0, r4
    pop     {r4, pc}                @ back to the ARM caller
    .size interwork_run, . - interwork_run

    .thumb_func
    .type thumb_mix, %function
thumb_mix:
    push    {lr}
    lsls    r1, r0, #1
    adds    r0, r0, r1
    adds    r0, r0, #7
    pop     {pc}                    @ Thumb to Thumb
    .size thumb_mix, . - thumb_mix

    .thumb_func
    .type thumb_leaf, %function
thumb_leaf:
    movs    r1, #1
    lsls    r1, r1, #8
    adds    r0, r0, r1
    bx      lr                      @ back to ARM
    .size thumb_leaf, . - thumb_leaf

    .arm
    .align 2
    .type arm_mix, %function
arm_mix:
    push    {r4, lr}
    mov     r4, r0, lsl #2
    eor     r0, r0, #0x55
    blx     thumb_leaf              @ ARM to Thumb
    add     r0, r0, r4
    pop     {r4, pc}                @ ARM back to Thumb
    .size arm_mix, . - arm_mix
