@ Small ARM functions for the recompiled-function tests, one every 0x100
@ bytes from the image's start (0x00100000). Each is entered with lr at the
@ host's return address and sp at the top of the test window.
    .syntax unified
    .arm
    .text

@ 0x000: r1 = r0 + (r0 - 1) + ... + 1, counted down in a loop.
sum_down:
    mov r1, #0
1:  add r1, r1, r0
    subs r0, r0, #1
    bne 1b
    bx lr

    .org 0x100
@ 0x100: nested calls that return normally, through the stack.
nested:
    push {r4, lr}
    mov r4, #7
    bl add_three
    bl add_three
    add r0, r0, r4
    pop {r4, pc}
add_three:
    push {lr}
    add r0, r0, #3
    bl twice
    pop {pc}
twice:
    lsl r0, r0, #1
    bx lr

    .org 0x200
@ 0x200: a callee that returns past the instruction after its call.
elsewhere:
    push {lr}
    mov r1, #0
    bl skip_one
    mov r1, #1
    add r1, r1, #2
    pop {pc}
skip_one:
    add lr, lr, #4
    bx lr

    .org 0x300
@ 0x300: conditional calls and conditional execution.
conditional:
    push {lr}
    cmp r0, #5
    blgt twice2
    addle r0, r0, #100
    cmp r0, #20
    blge twice2
    pop {pc}
twice2:
    add r0, r0, r0
    bx lr

    .org 0x400
@ 0x400: a branch table over four cases.
table:
    and r0, r0, #3
    add pc, pc, r0, lsl #2
    nop
    b 1f
    b 2f
    b 3f
    b 4f
1:  mov r1, #10
    bx lr
2:  mov r1, #20
    bx lr
3:  mov r1, #30
    bx lr
4:  mov r1, #40
    bx lr

    .org 0x500
@ 0x500: an address table read by a load into pc.
addresses:
    and r0, r0, #1
    ldr pc, [pc, r0, lsl #2]
    nop
    .word 0x00100514
    .word 0x0010051C
    mov r1, #5
    bx lr
    mov r1, #6
    bx lr

    .org 0x600
@ 0x600: supervisor calls: the tick, a wait on the mutex whose handle
@ (0x1234) it stores below sp, its release, and one the host always runs.
calls:
    push {r4, lr}
    mov r4, r0
    svc 0x28
    add r4, r4, r0
    mov r3, #0x1200
    orr r3, r3, #0x34
    str r3, [sp, #-8]
    sub r1, sp, #8
    mov r2, #1
    svc 0x25
    add r4, r4, r0
    mov r0, r3
    svc 0x14
    add r4, r4, r0
    svc 0x7
    add r0, r4, r0
    pop {r4, pc}

    .org 0x700
@ 0x700: VFP arithmetic, conversions and a compare read back into the flags.
floats:
    vmov s0, r0
    vcvt.f32.s32 s0, s0
    vmul.f32 s1, s0, s0
    vadd.f32 s2, s1, s0
    vcvt.f64.f32 d2, s2
    vmul.f64 d3, d2, d2
    vcvt.s32.f64 s3, d3
    vmov r0, s3
    vcmp.f32 s1, s0
    vmrs APSR_nzcv, fpscr
    movgt r1, #1
    movle r1, #2
    bx lr

    .org 0x800
@ 0x800: an instruction left to the interpreter mid-function (a status
@ write of the extension field), a multiply and memory.
mixed:
    mul r2, r0, r1
    mov r3, #0
    msr cpsr_x, r3
    str r2, [sp, #-4]!
    add r2, r2, #1
    ldr r3, [sp], #4
    add r0, r2, r3
    adds r1, r0, r0
    movcs r1, #9
    bx lr

    .org 0x900
@ 0x900 (Thumb): a loop, a call, a conditional branch and a supervisor call.
    .thumb
    .thumb_func
thumb_loop:
    push {r4, lr}
    movs r1, #0
1:  adds r1, r1, r0
    subs r0, r0, #1
    bne 1b
    bl thumb_twice
    cmp r1, #40
    bgt 2f
    adds r1, #1
2:  svc 0x28
    mov r4, r1
    adds r0, r0, r4
    pop {r4, pc}
    .thumb_func
thumb_twice:
    lsls r1, r1, #1
    bx lr

    .org 0xA00
@ 0xA00: ARM calling Thumb code, which returns into ARM.
    .arm
arm_to_thumb:
    push {lr}
    mov r1, r0
    blx thumb_triple
    add r0, r1, #1
    pop {pc}
    .thumb
    .thumb_func
thumb_triple:
    lsls r2, r1, #1
    adds r1, r1, r2
    bx lr
