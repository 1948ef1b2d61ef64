@ Hand-picked guest code for the reference comparison. Each snippet runs from
@ 0x00100000 to its end, in User mode, from several random starts, and sets up
@ the inputs it cares about itself. Only encodings the interpreter executes and
@ the reference agrees on belong here (see deviations.md); branches may go
@ backwards as long as the loop ends.
@
@ The assembled file is a list of records: the code's length in bytes, the
@ snippet's name (NUL-terminated, padded to a word), the code.

    .syntax unified
    .arch armv6k
    .arm
    .text

    .macro snippet name
    .word \name\()_end - \name\()_start
    .asciz "\name"
    .balign 4
\name\()_start:
    .endm

    .macro end_snippet name
\name\()_end:
    .endm

snippet add_overflow_chain
    mvn r0, #0x80000000         @ 0x7FFFFFFF
    adds r1, r0, #1             @ N V
    mrs r2, cpsr
    adcs r3, r1, r1             @ carry out, overflow
    mrs r4, cpsr
    addvs r5, r3, #1
    addvc r5, r3, #2
    adcs r6, r0, r0
    mrs r7, cpsr
    cmn r0, #1
    mrs r8, cpsr
end_snippet add_overflow_chain

snippet subtract_with_borrow
    mov r0, #0
    subs r1, r0, #1             @ borrow: C clear
    mrs r2, cpsr
    sbcs r3, r0, #0             @ 0 - 0 - 1
    mrs r4, cpsr
    rscs r5, r0, #5
    mrs r6, cpsr
    mov r7, #0x80000000
    subs r8, r7, #1             @ signed overflow
    mrs r9, cpsr
    rsbs r10, r7, #0
    mrs r11, cpsr
    sbc r12, r7, r7
end_snippet subtract_with_borrow

snippet register_shift_edges
    mov r1, #1
    mov r2, #32
    lsls r3, r1, r2             @ 0, C = 1
    mrs r4, cpsr
    mov r2, #33
    lsls r5, r1, r2             @ 0, C = 0
    mrs r6, cpsr
    mov r7, #0x80000000
    mov r2, #32
    rors r8, r7, r2             @ unchanged, C = 1
    mrs r9, cpsr
    lsrs r10, r7, r2            @ 0, C = 1
    mrs r11, cpsr
    mov r2, #0x100              @ low byte 0: nothing shifts, C stays
    asrs r12, r7, r2
    mrs r13, cpsr
    mov r2, #200
    asrs r14, r7, r2
end_snippet register_shift_edges

snippet rotate_and_extend
    msr CPSR_f, #0x20000000     @ C set
    mov r0, #3
    movs r1, r0, rrx            @ C in at the top, bit 0 out
    mrs r2, cpsr
    movs r3, r1, rrx
    mrs r4, cpsr
    mov r5, #0x81
    movs r6, r5, ror #1
    mrs r7, cpsr
    mov r8, #7
    movs r9, r5, ror r8
    mrs r10, cpsr
    mov r8, #64
    movs r11, r5, ror r8        @ a multiple of 32: C = bit 31
    mrs r12, cpsr
end_snippet rotate_and_extend

snippet immediate_shift_edges
    mvn r0, #0                  @ all ones
    movs r1, r0, lsr #32
    mrs r2, cpsr
    movs r3, r0, asr #32
    mrs r4, cpsr
    movs r5, r0, lsl #31
    mrs r6, cpsr
    mov r7, #0x40000000
    movs r8, r7, asr #30
    mrs r9, cpsr
    movs r10, r7, lsl #0        @ C unchanged
    mrs r11, cpsr
end_snippet immediate_shift_edges

snippet wide_add_and_subtract
    mvn r0, #0
    mvn r1, #0x80000000
    mov r2, #1
    mov r3, #0
    adds r4, r0, r2             @ low words
    adcs r5, r1, r3             @ high words with the carry
    mrs r6, cpsr
    subs r7, r4, r2
    sbcs r8, r5, r3
    mrs r9, cpsr
end_snippet wide_add_and_subtract

snippet wide_shift_left_by_register
    @ r1:r0 << r2 for r2 = 40, through shifts of 32 or more.
    mvn r0, #0x0000F000
    mov r1, #0x12
    mov r2, #40
    mov r1, r1, lsl r2
    rsb r3, r2, #32
    orr r1, r1, r0, lsr r3
    sub r3, r2, #32
    orr r1, r1, r0, lsl r3
    mov r0, r0, lsl r2
end_snippet wide_shift_left_by_register

snippet multiplies
    mov r0, #0x10000
    mul r1, r0, r0              @ wraps to 0
    muls r2, r0, r0
    mrs r3, cpsr
    mvn r4, #0
    mov r5, #3
    mla r6, r4, r5, r0          @ -3 + 0x10000
    mlas r7, r4, r4, r4
    mrs r8, cpsr
    mul r9, r9, r10             @ destination among the sources
    mla r10, r10, r10, r10
end_snippet multiplies

snippet count_leading_zeros
    mov r0, #0
    clz r1, r0
    mov r2, #1
    clz r3, r2
    mvn r4, #0
    clz r5, r4
    mov r6, #0x00010000
    clz r7, r6
    clz r8, r8
end_snippet count_leading_zeros

snippet status_flags_round_trip
    msr CPSR_f, #0xF8000000     @ N Z C V Q
    mrs r0, cpsr
    msr CPSR_f, #0x00000000
    mrs r1, cpsr
    mov r2, #0x50000000
    msr CPSR_f, r2
    mrs r3, cpsr
    msr CPSR_c, #0x1F           @ no effect in User mode
    mrs r4, cpsr
    adds r5, r2, r2
    mrs r6, cpsr
end_snippet status_flags_round_trip

snippet every_condition
    mov r0, #0
    cmp r0, #1                  @ N, borrow
    moveq r1, #1
    movne r1, #2
    movcs r2, #3
    movcc r2, #4
    movmi r3, #5
    movpl r3, #6
    movvs r4, #7
    movvc r4, #8
    movhi r5, #9
    movls r5, #10
    movge r6, #11
    movlt r6, #12
    movgt r7, #13
    movle r7, #14
    mvn r8, #0x80000000
    cmn r8, #1                  @ signed overflow
    movge r9, #15
    movlt r9, #16
    movvs r10, #17
    cmp r8, r8
    movhi r11, #18
    movls r11, #19
    movgt r12, #20
    movle r12, #21
end_snippet every_condition

snippet countdown_loop
    mov r0, #10
    mov r1, #0
1:  add r1, r1, r0
    subs r0, r0, #1
    bne 1b
    mrs r2, cpsr
end_snippet countdown_loop

snippet divide_by_subtraction
    mov r0, #1000
    mov r1, #7
    mov r2, #0
1:  cmp r0, r1
    subhs r0, r0, r1
    addhs r2, r2, #1
    bhs 1b
end_snippet divide_by_subtraction

snippet count_set_bits
    mvn r0, #0x5A
    mov r1, #0
1:  movs r0, r0, lsr #1
    adc r1, r1, #0
    bne 1b
    adc r1, r1, #0
end_snippet count_set_bits

snippet branch_exchange_forward
    adr r0, 1f
    bx r0
    mov r1, #1                  @ skipped
1:  adr r2, 2f
    blx r2
    b 3f
2:  mov r3, lr
    bx lr
3:  mov r4, #4
end_snippet branch_exchange_forward

snippet call_and_return
    bl 1f
    b 2f
1:  mov r0, lr
    add r1, r1, #1
    bx lr
2:  mov r2, pc
    add r3, pc, #4
    sub r4, pc, r2
    add r5, r2, pc, lsl #1
end_snippet call_and_return

snippet rotated_immediates_set_carry
    msr CPSR_f, #0
    movs r0, #0xFF000000
    mrs r1, cpsr
    ands r2, r0, #0x80000000
    mrs r3, cpsr
    msr CPSR_f, #0x20000000
    movs r4, #0xFF             @ unrotated: C stays
    mrs r5, cpsr
    teq r4, #0x3FC
    mrs r6, cpsr
    bics r7, r0, #0xC0000003
    mrs r8, cpsr
end_snippet rotated_immediates_set_carry

snippet logical_operations_keep_overflow
    mvn r0, #0x80000000
    adds r0, r0, #1             @ V set
    eors r1, r0, r0
    mrs r2, cpsr
    orrs r3, r1, #1
    mrs r4, cpsr
    mvns r5, r3
    mrs r6, cpsr
    tst r5, #0
    mrs r7, cpsr
end_snippet logical_operations_keep_overflow

snippet conditional_branches_skip
    mov r0, #5
    cmp r0, #5
    beq 1f
    mov r1, #1                  @ skipped
1:  blne 2f                     @ not taken
    cmp r0, #6
    blt 2f
    mov r2, #2                  @ skipped
2:  mov r3, #3
    bgt 3f                      @ not taken
    mov r4, #4
3:
end_snippet conditional_branches_skip
