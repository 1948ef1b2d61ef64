@ Hand-picked guest code for the differential runs of translated code. Each
@ snippet runs from 0x00100000 to its end, from several random starts, and
@ sets up the inputs it cares about itself; the 256-byte window lies at
@ 0x00200000. The same bytes also run on the interpreter against the
@ reference CPU, so only encodings both agree on belong here.
@
@ The assembled file is a list of records: the code's length in bytes, its
@ state (0 ARM, 1 Thumb), the snippet's name (NUL-terminated, padded to a
@ word), the code.

    .syntax unified
    .arch armv6k
    .arm
    .text

    .macro snippet name
    .arm
    .word \name\()_end - \name\()_start
    .word 0
    .asciz "\name"
    .balign 4
\name\()_start:
    .endm

    .macro end_snippet name
    .balign 4
\name\()_end:
    .endm

@ A jump table through ADD pc, pc, r0, LSL #2 on a random index.
    snippet jump_table
    and r0, r0, #3
    mov r1, #0
    add pc, pc, r0, lsl #2
    nop
    b 1f
    b 2f
    b 3f
    b 4f
1:  mov r1, #10
    b 9f
2:  mov r1, #20
    b 9f
3:  mov r1, #30
    b 9f
4:  mov r1, #40
9:  add r2, r1, r0
    end_snippet jump_table

@ A conditional return taken or not by the random r0.
    snippet conditional_return
    adr lr, 1f
    and r0, r0, #1
    cmp r0, #0
    moveq pc, lr
    mov r1, #5
1:  add r3, r0, #1
    end_snippet conditional_return

@ QDADD doubling 0x40000000 saturates and sets Q even when the sum does not.
    snippet qdadd_sets_q
    msr cpsr_f, #0
    mov r2, #0x40000000
    mov r1, #1
    qdadd r0, r1, r2
    mrs r4, cpsr
    end_snippet qdadd_sets_q

@ CLZ of 0 is 32, of 1 is 31.
    snippet clz_of_zero
    mov r1, #0
    clz r0, r1
    mov r1, #1
    clz r2, r1
    clz r3, r5
    end_snippet clz_of_zero

@ An MSR of the extension field (handed to the interpreter) mid-sequence.
    snippet msr_extension
    mov r1, #1
    mov r3, #0
    msr cpsr_x, r3
    adds r2, r1, r4
    end_snippet msr_extension

@ BX to Thumb code and back, BLX of a label to Thumb and BX lr back, BL and
@ BX lr inside ARM code, BLX of a register to Thumb.
    snippet interworking
    adr r0, 1f + 1
    bx r0
    .thumb
1:  movs r1, #5
    adds r1, r1, #3
    bx pc
    nop
    .arm
    blx 2f
    bl 3f
    adr r6, 4f + 1
    blx r6
    b 5f
    .thumb
    .balign 2
2:  movs r2, #7
    adds r2, r2, r1
    bx lr
    .balign 2
4:  movs r5, #9
    bx lr
    .arm
    .balign 4
3:  add r3, r2, #1
    bx lr
5:  add r4, r5, r3
    end_snippet interworking
