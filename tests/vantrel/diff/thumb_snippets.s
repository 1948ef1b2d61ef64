@ Hand-picked Thumb code for the differential runs of translated code: calls
@ from Thumb into ARM code and back, a POP {pc} that returns to ARM code, a
@ hi-register MOV pc, lr, a jump table through ADD pc, and BX and BLX by
@ register. Each snippet runs from 0x00100000 to its end from several random
@ starts and sets up what it cares about itself; the 256-byte window lies at
@ 0x00200000 and sp is pointed into it first.
@
@ The records are those of the other snippets file: the code's length in
@ bytes, its state (0 ARM, 1 Thumb), the name (NUL-terminated, padded to a
@ word), the code.

    .syntax unified
    .arch armv6k
    .text

    .macro snippet name, state
    .arm
    .balign 4
    .word \name\()_end - \name\()_start
    .word \state
    .asciz "\name"
    .balign 4
\name\()_start:
    .if \state
    .thumb
    .endif
    .endm

    .macro end_snippet name
    .balign 4
\name\()_end:
    .endm

@ Thumb calls ARM code with a BLX pair; the ARM code returns with BX lr.
    snippet thumb_calls_arm, 1
    movs r0, #5
    blx 1f
    adds r0, #1
    b 2f
    .balign 4
    .arm
1:  add r0, r0, r0
    bx lr
    .thumb
2:  mov r1, r0
    end_snippet thumb_calls_arm

@ ARM code calls Thumb code, which returns to it through POP {pc}.
    snippet pop_pc_returns_to_arm, 0
    ldr sp, =0x00200080
    mov r4, #3
    blx 1f
    add r4, r4, #1
    b 2f
    .ltorg
    .thumb
1:  push {r5, lr}
    movs r5, #7
    adds r4, r4, r5
    pop {r5, pc}
    .balign 4
    .arm
2:  add r6, r4, #0
    end_snippet pop_pc_returns_to_arm

@ A BL into Thumb code that returns through the hi-register MOV pc, lr.
    snippet mov_pc_lr, 1
    movs r1, #0
    bl 1f
    adds r1, #2
    b 2f
1:  adds r1, #1
    mov pc, lr
2:  mov r2, r1
    end_snippet mov_pc_lr

@ A jump table through ADD pc, r3 on a random index.
    snippet add_pc_table, 1
    movs r2, #3
    ands r0, r2
    lsls r3, r0, #1
    movs r1, #0
    add pc, r3
    mov r8, r8
    b 1f
    b 2f
    b 3f
    b 4f
1:  movs r1, #10
    b 9f
2:  movs r1, #20
    b 9f
3:  movs r1, #30
    b 9f
4:  movs r1, #40
9:  adds r2, r1, r0
    end_snippet add_pc_table

@ BLX by register into Thumb code and into ARM code, both returning by BX lr.
    snippet blx_register, 1
    movs r4, #0
    adr r3, 1f
    adds r3, #1
    blx r3
    adr r3, 3f
    blx r3
    b 9f
    .balign 4
1:  adds r4, #1
    bx lr
    .balign 4
    .arm
3:  add r4, r4, #16
    bx lr
    .thumb
9:  mov r5, r4
    end_snippet blx_register

@ BX pc into ARM code, which comes back with BX to the Thumb code after it.
    snippet bx_to_arm_and_back, 1
    movs r0, #1
    .balign 4
    bx pc
    mov r8, r8
    .arm
    add r0, r0, #2
    add r1, pc, #1
    bx r1
    .thumb
    adds r0, #4
    end_snippet bx_to_arm_and_back

@ A PUSH of lr and POP of pc around a nested BL, in Thumb code only.
    snippet nested_calls, 1
    ldr r0, =0x00200080
    mov sp, r0
    movs r0, #0
    bl 1f
    b 9f
1:  push {r4, lr}
    adds r0, #1
    bl 2f
    adds r0, #4
    pop {r4, pc}
2:  adds r0, #2
    bx lr
    .balign 4
    .ltorg
9:  mov r6, r0
    end_snippet nested_calls
