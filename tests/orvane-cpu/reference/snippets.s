@ Hand-picked guest code for the reference comparison. Each snippet runs from
@ 0x00100000 to its end, in User mode, from several random starts, and sets up
@ the inputs it cares about itself; the 256-byte window lies at 0x00200000.
@ Only encodings the interpreter executes and the reference agrees on belong
@ here (see deviations.md); branches may go backwards as long as the loop
@ ends, and a branch that leaves the straight line must come back to it.
@ Thumb snippets start and end in Thumb state.
@
@ The assembled file is a list of records: the code's length in bytes, its
@ state (0 ARM, 1 Thumb), the snippet's name (NUL-terminated, padded to a
@ word), the code.

    .include "snippet_records.inc"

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

@ Loads and stores. Each sets up its own base in the window.

snippet indexing_forms
    mov r0, #0x00200000
    mov r1, #8
    ldr r2, [r0, #4]
    ldr r3, [r0, r1]
    ldr r4, [r0, r1, lsl #2]!    @ r0 += 32
    ldr r5, [r0], #-4
    ldr r6, [r0, -r1]!
    ldrb r7, [r0, #3]
    ldrb r8, [r0], r1, lsr #1
    str r2, [r0, #12]
    strb r3, [r0, #-1]!
    str r4, [r0], r1, asr #2
    ldr r9, [r0, #-3]
    ldrt r10, [r0], #4
    strbt r11, [r0], #1
end_snippet indexing_forms

snippet unaligned_words
    mov r0, #0x00200000
    ldr r1, [r0, #1]
    ldr r2, [r0, #3]
    ldr r3, [r0, #0xFB]
    str r1, [r0, #5]
    ldr r4, [r0, #5]
    ldrh r5, [r0, #7]
    strh r2, [r0, #9]
    ldrsh r6, [r0, #9]
    ldrsh r7, [r0, #0x31]
    ldrsb r8, [r0, #0x33]
    str r3, [r0, #0x41]
end_snippet unaligned_words

snippet halfword_and_signed
    mov r0, #0x00200000
    add r0, r0, #0x40
    mov r1, #6
    ldrh r2, [r0, #-2]
    ldrh r3, [r0, r1]!
    ldrsb r4, [r0], #1
    ldrsh r5, [r0], -r1
    strh r2, [r0, #4]!
    ldrsb r6, [r0, -r1]
    mvn r7, #0
    strh r7, [r0, #0x10]
    ldrsh r8, [r0, #0x10]
    ldrh r9, [r0, #0x10]
end_snippet halfword_and_signed

snippet doublewords
    mov r0, #0x00200000
    add r0, r0, #0x20
    mov r1, #8
    ldrd r2, [r0]
    ldrd r4, [r0, #8]!
    strd r2, [r0, #0x10]
    ldrd r6, [r0], r1
    strd r4, [r0, -r1]!
    ldrd r8, [r0, #-8]
    ldrd r10, [r0, #4]
end_snippet doublewords

snippet block_modes
    mov r0, #0x00200000
    add r0, r0, #0x80
    mov r1, #1
    mov r2, #2
    mov r3, #3
    stmia r0!, {r1-r3}
    stmib r0!, {r1, r3}
    stmda r0!, {r2, r3}
    stmdb r0!, {r1-r3}
    ldmia r0, {r4-r6}
    ldmib r0!, {r7, r8}
    ldmda r0!, {r9, r10}
    ldmdb r0, {r11, r12}
    stmia r0!, {r0, r1}          @ the base lowest: its old value is stored
    ldmia r0, {r0, r1}           @ the base loaded, no write-back
end_snippet block_modes

snippet stack_frame
    mov sp, #0x00200000
    add sp, sp, #0x80
    push {r0-r3, lr}
    ldmia sp, {r4-r8}
    sub sp, sp, #8
    str r4, [sp]
    str r8, [sp, #4]
    pop {r9, r10}
    pop {r0-r3, lr}
end_snippet stack_frame

snippet byte_copy_loop
    mov r0, #0x00200000
    add r1, r0, #0x80
    mov r2, #19
1:  ldrb r3, [r0], #1
    strb r3, [r1], #1
    subs r2, r2, #1
    bne 1b
    ldr r4, [r1, #-4]
end_snippet byte_copy_loop

snippet swaps
    mov r0, #0x00200000
    mov r1, #0x55
    swp r2, r1, [r0]
    swp r3, r3, [r0]
    add r4, r0, #5
    swpb r5, r1, [r4]
    swpb r6, r6, [r4]
    ldr r7, [r0]
    ldr r8, [r0, #4]
end_snippet swaps

snippet exclusive_increment
    mov r0, #0x00200000
1:  ldrex r1, [r0]
    add r1, r1, #1
    strex r2, r1, [r0]
    cmp r2, #0
    bne 1b
    add r3, r0, #8
    ldrexd r4, r5, [r3]
    adds r4, r4, #1
    adc r5, r5, #0
    strexd r6, r4, r5, [r3]
    add r7, r0, #0x11
    ldrexb r8, [r7]
    strexb r9, r0, [r7]
    add r7, r0, #0x22
    ldrexh r10, [r7]
    strexh r11, r0, [r7]
    strex r12, r0, [r7]          @ nothing reserved: fails
end_snippet exclusive_increment

snippet literal_loads
    ldr r0, 1f
    ldr r1, 2f
    ldrb r2, 2f + 1
    adr r3, 1f
    ldrh r4, [r3, #2]
    b 3f
1:  .word 0x12345678
2:  .word 0x9ABCDEF0
3:  ldr r5, [pc, #-12]           @ the word at 2
end_snippet literal_loads

@ Thumb.

thumb_snippet thumb_shifts_and_flags
    movs r0, #1
    movs r1, #32
    lsls r2, r0, #31
    lsrs r3, r2, #32
    asrs r4, r2, #32
    mov r5, r0
    lsls r5, r1                 @ by 32: 0, C = 1
    adcs r6, r0
    movs r1, #33
    mov r7, r2
    lsrs r7, r1                 @ by 33: 0, C = 0
    rors r0, r1
    negs r1, r2                 @ V set
    sbcs r1, r0
    movs r0, #0
    negs r0, r0                 @ Z and C
end_thumb_snippet thumb_shifts_and_flags

thumb_snippet thumb_alu_round
    movs r0, #0xF0
    movs r1, #0x3C
    ands r0, r1
    eors r0, r1
    orrs r0, r1
    bics r0, r1
    mvns r2, r0
    muls r2, r1, r2
    tst r2, r1
    cmn r2, r1
    cmp r2, r1
    adds r3, r1, #7
    subs r4, r3, r1
    adds r4, r4, r2
    subs r5, r4, #1
    adds r5, #200
    subs r5, #100
    cmp r5, #100
end_thumb_snippet thumb_alu_round

thumb_snippet thumb_high_registers
    movs r0, #5
    mov r8, r0
    add r8, r8
    mov r9, pc
    add r1, pc
    mov r2, r9
    cmp r8, r0
    add r10, r2
    mov r3, r10
    mov r11, sp
    add r11, r0
end_thumb_snippet thumb_high_registers

thumb_snippet thumb_memory
    movs r0, #1
    lsls r0, r0, #21            @ 0x00200000
    movs r1, #6
    ldr r2, [r0, r1]
    ldrh r3, [r0, r1]
    ldrsh r4, [r0, r1]
    ldrb r5, [r0, #7]
    ldrsb r6, [r0, r1]
    str r2, [r0, #0x40]
    strh r3, [r0, #0x36]
    strb r4, [r0, #0x19]
    ldr r7, [r0, #0x44]
    ldrh r7, [r0, #0x3E]
    adds r1, #3
    ldr r2, [r0, r1]            @ unaligned
    str r2, [r0, r1]
end_thumb_snippet thumb_memory

thumb_snippet thumb_stack_and_lists
    movs r0, #1
    lsls r0, r0, #21
    adds r0, #0x80
    mov sp, r0
    movs r1, #11
    movs r2, #22
    push {r1, r2, lr}
    ldr r3, [sp, #4]
    str r3, [sp, #8]
    pop {r4, r5, r6}
    sub sp, #16
    add r7, sp, #8
    add sp, #16
    stmia r0!, {r1, r2, r3}
    subs r0, #12
    ldmia r0!, {r4, r5}
    ldm r0, {r0, r6}            @ the base loaded, no write-back
end_thumb_snippet thumb_stack_and_lists

thumb_snippet thumb_call_and_return
    movs r0, #1
    lsls r0, r0, #21
    adds r0, #0x80
    mov sp, r0
    bl 1f
    movs r2, #2
    b 2f
1:  push {r4, lr}
    movs r1, #1
    pop {r4, pc}                @ back in Thumb state
2:  mov r3, lr
end_thumb_snippet thumb_call_and_return

thumb_snippet thumb_branches
    movs r0, #0
    movs r1, #10
1:  adds r0, r0, r1
    subs r1, #1
    bne 1b
    cmp r0, #55
    beq 2f
    movs r2, #1                 @ skipped
2:  bgt 3f
    movs r3, #3
3:  blt 4f
    movs r4, #4
4:  b 5f
    movs r5, #5                 @ skipped
5:
end_thumb_snippet thumb_branches

thumb_snippet thumb_interworking
    adr r0, 1f
    bx r0                       @ into ARM
    .balign 4
    .arm
1:  mov r1, #0x11
    adr r2, 2f + 1
    bx r2                       @ back into Thumb
    .thumb
2:  movs r3, #3
    adr r4, 3f
    blx r4                      @ a call into ARM
    b 4f
    .balign 4
    .arm
3:  mov r5, #5
    bx lr
    .thumb
4:  mov r6, lr
end_thumb_snippet thumb_interworking

thumb_snippet thumb_extend_and_reverse
    ldr r0, 1f
    sxth r1, r0
    sxtb r2, r0
    uxth r3, r0
    uxtb r4, r0
    rev r5, r0
    rev16 r6, r0
    revsh r7, r0
    b 2f
    .balign 4
1:  .word 0x80F17F82
2:  mov r1, pc
end_thumb_snippet thumb_extend_and_reverse
