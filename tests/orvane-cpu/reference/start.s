@ The reference side of the interpreter's differential tests: a freestanding
@ Linux ARM program, run under the reference CPU, that executes case after case
@ of guest code and reports what each left behind.
@
@ Input, read from the file named by the first argument, else from standard
@ input, little-endian: for each case a 204-byte header
@     code bytes (a multiple of 4, at most 0x8000), window bytes (at most 0x1000),
@     r0-r14, the status word (N Z C V Q and GE are applied; T set names Thumb
@     code), s0-s31, FPSCR,
@ then the code, then the window's bytes.
@ Output, on standard output, for each case: the status word as the code saw it
@ at its start, r0-r14 and the status word at the end, s0-s31 and FPSCR at the
@ end (50 words), then the window's bytes.
@
@ The code runs at 0x00100000, entered in the state the header names (FPSCR
@ and the VFP registers loaded first), and the window lies at 0x00200000. After the code comes a jump to the epilogue, which
@ saves every register and the status before touching any of them; Thumb code
@ first reaches it through a word-aligned "bx pc", which changes no register.
@ The exclusive monitor is cleared before each case. Exit codes: 0 at the end
@ of the input, 2 a cut header, 3 sizes out of range, 4 a read or write error,
@ 5 the input file did not open, 6 a fixed mapping failed.

    .syntax unified
    .arch armv6k
    .fpu vfp
    .arm
    .text
    .global _start

    .equ code_base, 0x00100000
    .equ window_base, 0x00200000
    .equ area_size, 0x10000
    .equ max_code, 0x8000
    .equ max_window, 0x1000
    .equ header_size, 204
    .equ result_size, 200

_start:
    mov r11, sp                 @ argc, then argv
    mov r10, #0                 @ standard input unless a file is named
    ldr r0, [r11]
    cmp r0, #2
    blt 1f
    ldr r0, [r11, #8]
    mov r1, #0                  @ O_RDONLY
    mov r7, #5                  @ open
    svc #0
    cmp r0, #0
    movlt r0, #5
    blt quit
    mov r10, r0
1:  str r10, input_fd

    ldr r0, =code_base
    mov r2, #7                  @ read, write, execute
    bl map_fixed
    ldr r0, =window_base
    mov r2, #3                  @ read, write
    bl map_fixed

next_case:
    adr r0, header
    mov r1, #header_size
    bl read_full
    cmp r0, #0
    moveq r0, #0
    beq quit                    @ the end of the input
    cmp r0, #header_size
    movne r0, #2
    bne quit

    ldr r4, code_bytes
    ldr r5, window_bytes
    cmp r4, #max_code
    bhi bad_sizes
    tst r4, #3
    bne bad_sizes
    cmp r5, #max_window
    bhi bad_sizes

    ldr r0, =code_base
    mov r1, r4
    bl read_exact
    ldr r0, =code_base
    add r0, r0, r4
    ldr r3, start_status_in
    ands r3, r3, #0x20          @ Thumb code leaves through bx pc; mov r8, r8
    ldrne r1, =0x46C04778
    strne r1, [r0], #4
    ldr r1, =0xE51FF004         @ ldr pc, [pc, #-4]
    adr r2, epilogue
    str r1, [r0]
    str r2, [r0, #4]
    ldr r1, =code_base          @ the entry, with bit 0 naming the state
    orr r1, r1, r3, lsr #5
    str r1, case_entry
    ldr r0, =window_base
    mov r1, r5
    bl read_exact

    ldr r0, =code_base          @ the code was written as data
    add r1, r0, r4
    add r1, r1, #12
    mov r2, #0
    ldr r7, =0xF0002            @ cacheflush
    svc #0

    str sp, harness_sp
    ldr r0, case_fpscr
    fmxr fpscr, r0
    ldr r0, =case_vfp
    fldmias r0, {s0-s31}
    ldr r0, start_status_in
    msr CPSR_fs, r0             @ the flags and GE, all a user process may set
    mrs r0, cpsr
    str r0, start_status
    clrex                       @ no reservation left over from the last case
    adr r14, case_regs
    ldmia r14, {r0-r13}
    ldr r14, case_regs + 56
    ldr pc, case_entry          @ interworks: bit 0 enters Thumb state

epilogue:
    str r0, saved_regs
    mrs r0, cpsr
    str r0, end_status
    adr r0, saved_regs + 4
    stmia r0, {r1-r14}
    ldr sp, harness_sp
    ldr r0, =end_vfp
    fstmias r0, {s0-s31}
    fmrx r1, fpscr
    str r1, end_fpscr
    mov r1, #0                  @ no short vectors or flags into the next case
    fmxr fpscr, r1

    adr r0, start_status
    mov r1, #result_size
    bl write_full
    ldr r0, =window_base
    ldr r1, window_bytes
    bl write_full
    b next_case

bad_sizes:
    mov r0, #3
quit:
    mov r7, #1                  @ exit
    svc #0

@ map_fixed: r0 = address, r2 = protection; an anonymous private mapping of
@ area_size bytes exactly there, or exit 6.
map_fixed:
    mov r8, r0
    mov r1, #area_size
    mov r3, #0x32               @ MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS
    mvn r4, #0
    mov r5, #0
    mov r7, #192                @ mmap2
    svc #0
    cmp r0, r8
    movne r0, #6
    bne quit
    bx lr

@ read_full: r0 = buffer, r1 = length; returns in r0 the bytes read, fewer
@ only at the end of the input.
read_full:
    mov r8, r0
    mov r9, r1
    mov r3, #0
1:  cmp r9, #0
    beq 2f
    ldr r0, input_fd
    mov r1, r8
    mov r2, r9
    mov r7, #3                  @ read
    svc #0
    cmp r0, #0
    movlt r0, #4
    blt quit
    beq 2f
    add r8, r8, r0
    sub r9, r9, r0
    add r3, r3, r0
    b 1b
2:  mov r0, r3
    bx lr

@ read_exact: as read_full, but the end of the input is a cut case (exit 2).
read_exact:
    mov r6, lr
    mov r12, r1
    bl read_full
    cmp r0, r12
    movne r0, #2
    bne quit
    bx r6

@ write_full: r0 = buffer, r1 = length, to standard output.
write_full:
    mov r8, r0
    mov r9, r1
1:  cmp r9, #0
    bxeq lr
    mov r0, #1
    mov r1, r8
    mov r2, r9
    mov r7, #4                  @ write
    svc #0
    cmp r0, #0
    movle r0, #4
    ble quit
    add r8, r8, r0
    sub r9, r9, r0
    b 1b

    .ltorg

    .balign 4
input_fd:       .word 0
harness_sp:     .word 0
case_entry:     .word 0
header:
code_bytes:     .word 0
window_bytes:   .word 0
case_regs:      .space 60
start_status_in: .word 0
case_vfp:       .space 128
case_fpscr:     .word 0
@ The result, in output order.
start_status:   .word 0
saved_regs:     .space 60
end_status:     .word 0
end_vfp:        .space 128
end_fpscr:      .word 0
