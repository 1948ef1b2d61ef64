/* Entry points into "recomp.h" for the header tests: each wraps one macro or
 * helper so the test program can call it on the C test host. */
#include "recomp.h"

uint8_t recomp_natives = 1;

/* ---- memory ---- */

RECOMP_EXPORT uint32_t t_read(Context *ctx, uint32_t address, uint32_t bytes) {
    /* A size other than 1 or 2 is taken as 4, here and in the other access wrappers below. */
    if (bytes == 1) return mem_read8(ctx, address);
    if (bytes == 2) return mem_read16(ctx, address);
    return mem_read32(ctx, address);
}

RECOMP_EXPORT void t_write(Context *ctx, uint32_t address, uint32_t value, uint32_t bytes) {
    if (bytes == 1) mem_write8(ctx, address, (uint8_t)value);
    else if (bytes == 2) mem_write16(ctx, address, (uint16_t)value);
    else mem_write32(ctx, address, value);
}

RECOMP_EXPORT const uint8_t *t_span(Context *ctx, uint32_t address, uint32_t bytes, uint32_t write) {
    /* The write flag picks the page table used, so a page mapped for reading alone can be told
       from one that can be written. Callers must be ready for a null result, as the spans in
       generated code are. */
    return write ? mem_write_span(ctx, address, bytes) : mem_read_span(ctx, address, bytes);
}

/* A span of 8 bytes from base; one access of the given size at delta through it. */
RECOMP_EXPORT uint32_t t_span_read(Context *ctx, uint32_t base, uint32_t delta, uint32_t bytes) {
    /* The span is fixed at 8 bytes from base, so delta decides whether the access lies inside it.
       The macros take the full guest address as well as the offset: base 0x00100000 with delta 4
       passes 0x00100004. */
    const uint8_t *span = mem_read_span(ctx, base, 8u);
    if (bytes == 1) return SPAN_READ8(span, delta, base + delta);
    if (bytes == 2) return SPAN_READ16(span, delta, base + delta);
    return SPAN_READ32(span, delta, base + delta);
}

RECOMP_EXPORT void t_span_write(Context *ctx, uint32_t base, uint32_t delta, uint32_t value, uint32_t bytes) {
    uint8_t *span = mem_write_span(ctx, base, 8u);
    if (bytes == 1) SPAN_WRITE8(span, delta, base + delta, value);
    else if (bytes == 2) SPAN_WRITE16(span, delta, base + delta, (uint16_t)value);
    else SPAN_WRITE32(span, delta, base + delta, value);
}

/* ---- conditions: bit i of the result is condition i (EQ to LE) ---- */

RECOMP_EXPORT uint32_t t_conditions(Context *ctx) {
    /* The macros read the flags through the name ctx, so the parameter must keep that name. The
       order is that of the ARM condition field, which makes the array index the condition number.
       With N, Z, C and V clear, NE, CC, PL, VC, LS, GE and GT hold, which gives 0x16AA. */
    const int results[14] = {C_EQ, C_NE, C_CS, C_CC, C_MI, C_PL, C_VS, C_VC, C_HI, C_LS, C_GE, C_LT, C_GT, C_LE};
    uint32_t bits = 0, i;
    for (i = 0; i < 14u; i++)
        if (results[i]) bits |= 1u << i;
    return bits;
}

/* ---- control flow ---- */

RECOMP_EXPORT uint32_t t_return_to_a(Context *ctx) { RETURN_TO_A(ctx->r[0]); }
/* The return macros contain the return statement themselves, so nothing follows them here. */
RECOMP_EXPORT uint32_t t_return_to_t(Context *ctx) { RETURN_TO_T(ctx->r[0]); }
RECOMP_EXPORT uint32_t t_return_to(Context *ctx) { RETURN_TO(ctx->r[0]); }

RECOMP_EXPORT uint32_t t_stack_check(Context *ctx) {
    STACK_CHECK();
    /* The marker 0x5A shows that control got past the macro above. When the macro leaves early r0
       keeps the caller's value. The other probes use the same marker, in r1 or r3 where r0 is an
       input or a result. */
    ctx->r[0] = 0x5Au;
    RETURN();
}

RECOMP_EXPORT uint32_t t_recomp_call(Context *ctx) { return recomp_call(ctx); }

RECOMP_EXPORT uint32_t t_stale(Context *ctx) {
    STALE_CHECK(ctx->r[0]);
    ctx->r[1] = 0x5Au;
    RETURN();
}

RECOMP_EXPORT uint32_t t_budget(Context *ctx) {
    BUDGET(0x00100020u, 5);
    ctx->r[0] = 0x5Au;
    RETURN();
}

/* Returns to lr, or to r3 when r3 is set (a callee that returns elsewhere). */
static uint32_t callee(Context *ctx) {
    /* Counts the calls, so a test can tell whether the callee ran even when control ends up
       somewhere else. */
    ctx->r[2] += 1u;
    if (ctx->r[3] != 0) RETURN_TO_A(ctx->r[3]);
    RETURN_TO_A(ctx->r[14]);
}

/* A function shaped like generated code over the guest code
 *   0x00100000: bl 0x00100100      (callee)
 *   0x00100004: add r0, r0, #1
 *   0x00100008: bx r1
 * with its dispatch switch, the shared ways out and one block per label. */
RECOMP_EXPORT uint32_t t_frame(Context *ctx) {
    /* The control-flow macros use these names along with the dispatch label, so a function that
       uses them has to declare both variables. */
    uint32_t target, resume;
    STACK_CHECK();
    /* Starts from r15 and not from the top, so the function can be entered again at a label. With
       r15 = 0x00100004 it skips the call and runs the add. */
    target = ctx->r[15];
dispatch:
    switch (target) {
    case 0x00100000u: goto L_00100000;
    case 0x00100004u: goto L_00100004;
    /* An address that isn't one of the labels belongs to other code, so it is stored in r15 and
       handed to recomp_call, which finds its target there. */
    default: ctx->r[15] = target; return recomp_call(ctx);
    }
L_00100000:
    /* The second argument is the number of guest instructions in the block: the bl alone here, the
       add and the bx in the next one. */
    BLOCK(0x00100000u, 1);
    /* The link must be set before the call, because callee returns through r14, and r15 must
       already hold the callee's address. */
    ctx->r[14] = 0x00100004u; ctx->r[15] = 0x00100100u;
    /* Compares where the callee went with 0x00100004. With r3 = 0 it returns through r14 and the
       next block follows; with another address in r3 it takes the shared way out below. */
    CALL_RETURNING(callee, 0x00100004u);
L_00100004:
    BLOCK(0x00100004u, 2);
    ctx->r[0] += 1u;
    /* Control doesn't run on past this jump. The two macros after it are reached through the
       labels that the call and block macros jump to. */
    JUMP_TO(ctx->r[1]);
    RETURNED_ELSEWHERE();
    OUT_OF_BUDGET();
}

/* CALL from code written by hand: on after the call wherever the callee went. */
RECOMP_EXPORT uint32_t t_hand_call(Context *ctx) {
    /* Sets just the link; the target is whatever the test left in r15. */
    ctx->r[14] = 0x00100004u;
    CALL(recomp_call);
    ctx->r[0] = 0x5Au;
    RETURN();
}

/* ---- supervisor calls and interpreted instructions ---- */

RECOMP_EXPORT uint32_t t_svc(Context *ctx) { SVC(0x00100014u, 0x32u); ctx->r[3] = 0x5Au; RETURN(); }
RECOMP_EXPORT uint32_t t_svc_tick(Context *ctx) { SVC_TICK(0x00100014u, 0u); ctx->r[3] = 0x5Au; RETURN(); }
/* The same call as seen from Thumb code: the second argument is the state to go on in, 1 for
   Thumb. */
RECOMP_EXPORT uint32_t t_svc_tick_thumb(Context *ctx) { SVC_TICK(0x00100014u, 1u); ctx->r[3] = 0x5Au; RETURN(); }
/* the call's next address in r2 */
RECOMP_EXPORT uint32_t t_svc_tick_at(Context *ctx) { SVC_TICK(ctx->r[2], 0u); RETURN(); }
RECOMP_EXPORT uint32_t t_svc_wait(Context *ctx) { SVC_WAIT(0x00100014u, 0u); ctx->r[3] = 0x5Au; RETURN(); }
RECOMP_EXPORT uint32_t t_svc_release(Context *ctx) { SVC_RELEASE(0x00100014u, 0u); ctx->r[3] = 0x5Au; RETURN(); }
RECOMP_EXPORT uint32_t t_interpret(Context *ctx) { INTERPRET(0x00100010u, 0xE1200070u); ctx->r[3] = 0x5Au; RETURN(); }

/* ---- integer and media helpers ---- */

RECOMP_EXPORT uint32_t t_shift(uint32_t kind, uint32_t value, uint32_t amount, uint8_t *carry) {
    /* The numbering is that of the ARM shift type field: LSL, LSR, ASR, ROR. The carry goes in as
       well as out, since a shift by 0 keeps it, so the caller must set it before the call. */
    switch (kind) {
    case 0: return shift_lsl(value, amount, carry);
    case 1: return shift_lsr(value, amount, carry);
    case 2: return shift_asr(value, amount, carry);
    default: return shift_ror(value, amount, carry);
    }
}

RECOMP_EXPORT uint32_t t_ror32(uint32_t value, uint32_t amount) { return ror32(value, amount); }
RECOMP_EXPORT uint32_t t_saturate(Context *ctx, int64_t value) { return saturate(ctx, value); }
RECOMP_EXPORT uint32_t t_accumulate(Context *ctx, int64_t value) { return accumulate(ctx, value); }
RECOMP_EXPORT int64_t t_half(uint32_t value, uint32_t top) { return HALF(value, top); }
RECOMP_EXPORT uint32_t t_media_saturate(Context *ctx, int64_t value, uint32_t bits, int is_unsigned) {
    return media_saturate(ctx, value, bits, is_unsigned);
}
RECOMP_EXPORT uint32_t t_media_saturate16(Context *ctx, uint32_t value, uint32_t bits, int is_unsigned) {
    return media_saturate16(ctx, value, bits, is_unsigned);
}
/* Both fields are passed as they stand in the instruction, 0 to 7, so pairs without an instruction
   can be tried too. */
RECOMP_EXPORT uint32_t t_media_parallel(Context *ctx, uint32_t op1, uint32_t op2, uint32_t a, uint32_t b) {
    return media_parallel(ctx, op1, op2, a, b);
}
RECOMP_EXPORT uint32_t t_media_select(Context *ctx, uint32_t a, uint32_t b) { return media_select(ctx, a, b); }
RECOMP_EXPORT uint32_t t_add_halves(uint32_t a, uint32_t b) { return add_halves(a, b); }
RECOMP_EXPORT uint32_t t_usad8(uint32_t a, uint32_t b) { return media_usad8(a, b); }
RECOMP_EXPORT uint32_t t_reverse_bits(uint32_t value) { return reverse_bits(value); }

/* ---- VFP helpers ---- */

RECOMP_EXPORT uint32_t t_to_s32(double value) { return vfp_to_s32(value); }
RECOMP_EXPORT uint32_t t_to_u32(double value) { return vfp_to_u32(value); }
/* Takes the old FPSCR as a value and returns the new one, while t_compare below goes through the
   Context and reads the register back. */
RECOMP_EXPORT uint32_t t_compared(uint32_t fpscr, double a, double b) { return vfp_compared(fpscr, a, b); }
RECOMP_EXPORT uint32_t t_compare(Context *ctx, double a, double b) {
    vfp_compare(ctx, a, b);
    return *ctx->fpscr;
}
RECOMP_EXPORT uint32_t t_to_s_in(uint32_t fpscr, float value) { return vfp_to_s_in(fpscr, value); }
RECOMP_EXPORT uint64_t t_to_d_in(uint32_t fpscr, double value) { return vfp_to_d_in(fpscr, value); }
RECOMP_EXPORT uint32_t t_apply_s(uint32_t op, float a, float b, float acc) {
    float result = vfp_apply_s(op, a, b, acc);
    uint32_t bits;
    /* Returns the bits and not the float, so a test can tell -0.0 from 0.0 and one NaN from
       another, which a floating-point comparison can't. memcpy does this without breaking C's
       aliasing rules. */
    memcpy(&bits, &result, 4);
    return bits;
}
RECOMP_EXPORT uint64_t t_apply_d(uint32_t op, double a, double b, double acc) {
    double result = vfp_apply_d(op, a, b, acc);
    uint64_t bits;
    memcpy(&bits, &result, 8);
    return bits;
}
RECOMP_EXPORT void t_vector(Context *ctx, uint32_t op, uint32_t wide, uint32_t d, uint32_t n, uint32_t m) {
    VFP_VECTOR(ctx, op, wide, d, n, m);
}
/* VFP_SET_D into d(index) through the macro, flushing with the Context's fpscr */
RECOMP_EXPORT void t_set_d(Context *ctx, uint32_t index, double value) {
    /* A double register covers two words of the bank, so index 3 is made of vfp[6] and vfp[7];
       index must stay below 16 for a bank of 32 words. */
    VFP_SET_D(ctx->vfp[2u * index], ctx->vfp[2u * index + 1u], value);
}
RECOMP_EXPORT uint32_t t_step(uint32_t reg, uint32_t bank, uint32_t i, uint32_t stride) {
    return vfp_step(reg, bank, i, stride);
}

/* ---- division natives ---- */

static uint32_t original_calls;

/* Stands for the title's own routine: a result no division gives. */
static uint32_t title_routine(Context *ctx) {
    (void)ctx;
    /* Lets a test see whether the macro ran the native division or went back to the title's
       routine. */
    original_calls += 1u;
    return 0xABCD0001u;
}

/* The count grows for as long as the program runs and isn't reset, so a test has to compare it
   before and after a call. */
RECOMP_EXPORT uint32_t t_original_calls(void) { return original_calls; }

/* The native's return is part of the macro. The three below differ just in the division named; the
   64-bit ones take their operands in r0 to r3. */
RECOMP_EXPORT uint32_t t_native_uidivmod(Context *ctx) { RECOMP_NATIVE(0x00100400u, uidivmod, title_routine); }
RECOMP_EXPORT uint32_t t_native_idivmod(Context *ctx) { RECOMP_NATIVE(0x00100400u, idivmod, title_routine); }
RECOMP_EXPORT uint32_t t_native_uldivmod(Context *ctx) { RECOMP_NATIVE(0x00100400u, uldivmod, title_routine); }
RECOMP_EXPORT uint32_t t_native_ldivmod(Context *ctx) { RECOMP_NATIVE(0x00100400u, ldivmod, title_routine); }

/* 0 uidivmod, 1 idivmod, 2 uldivmod, 3 ldivmod */
RECOMP_EXPORT uint32_t t_native_cost(Context *ctx, uint32_t which) {
    switch (which) {
    case 0: return native_uidivmod_cost(ctx);
    case 1: return native_idivmod_cost(ctx);
    case 2: return native_uldivmod_cost(ctx);
    default: return native_ldivmod_cost(ctx);
    }
}

/* Takes the operands as plain values, so the cost can be checked without loading them into
   registers as t_native_cost requires. */
RECOMP_EXPORT uint32_t t_uldivmod_cost_of(uint64_t n, uint64_t d) { return native_uldivmod_cost_of(n, d); }
RECOMP_EXPORT uint32_t t_native_bits(uint64_t n, uint64_t d) { return native_bits(n, d); }

/* ---- overrides: the pasted names ---- */

static uint32_t RECOMP_ORIGINAL(0x00100001)(Context *ctx) { return ctx->r[0] + 1u; }
/* The macro declares the function and its ctx parameter. The original stays callable under its own
   pasted name: with r0 = 4 it gives 5 and the override returns 10. */
RECOMP_EXPORT RECOMP_OVERRIDE(0x00100001) { return RECOMP_ORIGINAL(0x00100001)(ctx) * 2u; }
static uint32_t RECOMP_ORIGINAL_IN(m001, 0x1A4)(Context *ctx) { return ctx->r[0] + 3u; }
/* The same for code in a module, where the name is pasted from the module and an offset. The
   override passes straight on to the original, so r0 = 4 gives 7. */
RECOMP_EXPORT RECOMP_OVERRIDE_IN(m001, 0x1A4) { TAIL_CALL(RECOMP_ORIGINAL_IN(m001, 0x1A4)); }
