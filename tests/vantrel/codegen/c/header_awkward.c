/* Every helper of "recomp.h" over the shared list of awkward values, built
 * with the undefined-behaviour sanitizer: any report ends the program with a
 * failure. Prints a checksum so no call is optimised away. */
#include <stdio.h>
#include <stdlib.h>

#include "recomp.h"

uint8_t recomp_natives = 1;

/* The reads give back the address cut to the access width, so an access that reaches the host
   still puts a repeatable value into the checksum. The writes drop their value. */
static uint8_t fake_read8(Context *c, uint32_t a) { (void)c; return (uint8_t)a; }
static uint16_t fake_read16(Context *c, uint32_t a) { (void)c; return (uint16_t)a; }
static uint32_t fake_read32(Context *c, uint32_t a) { (void)c; return a; }
static void fake_write8(Context *c, uint32_t a, uint8_t v) { (void)c; (void)a; (void)v; }
static void fake_write16(Context *c, uint32_t a, uint16_t v) { (void)c; (void)a; (void)v; }
static void fake_write32(Context *c, uint32_t a, uint32_t v) { (void)c; (void)a; (void)v; }
static void fake_interpret(Context *c, uint32_t a, uint32_t o) { (void)c; (void)a; (void)o; }
/* No address has translated code in this program, so a lookup finds nothing. */
static Code fake_lookup(Context *c, uint32_t a) { (void)c; (void)a; return 0; }
static void fake_svc(Context *c, uint32_t n) { (void)c; (void)n; }

static uint32_t title_routine(Context *ctx) { return ctx->r[0]; }
/* RECOMP_NATIVE makes up the whole body, return included, which is why these wrappers have no
   return statement of their own. The title_routine passed in is the guest routine the native one
   stands for. */
static uint32_t run_uidivmod(Context *ctx) { RECOMP_NATIVE(0x100u, uidivmod, title_routine); }
static uint32_t run_idivmod(Context *ctx) { RECOMP_NATIVE(0x100u, idivmod, title_routine); }
static uint32_t run_uldivmod(Context *ctx) { RECOMP_NATIVE(0x100u, uldivmod, title_routine); }
static uint32_t run_ldivmod(Context *ctx) { RECOMP_NATIVE(0x100u, ldivmod, title_routine); }

/* Values at the edges of 8, 16 and 32 bits, signed and unsigned, and some with different halves
   for the halfword helpers. The loops pair the list with itself, so 0x80000000 meets 0xFFFFFFFF
   and each value meets 0 as a divisor. */
static const uint32_t words[] = {0u, 1u, 2u, 3u, 31u, 32u, 33u, 255u, 256u, 0x7Fu, 0x80u, 0xFFu, 0x7FFFu,
                                 0x8000u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u,
                                 0xFFFFFFFEu, 0xFFFFFFFFu, 0x00010001u, 0x7FFF8000u, 0x80007FFFu};
/* Amounts around the widths where a plain C shift becomes undefined, 32 and 64. ARM takes a
   register shift amount from the low byte, so 256 asks for a shift by 0 and 0xFFFFFFFF for one by
   255. */
static const uint32_t amounts[] = {0u, 1u, 31u, 32u, 33u, 63u, 64u, 255u, 256u, 0xFFFFFFFFu};
/* Both ends of the 32-bit range with one step beyond them, both ends of the 64-bit range, and
   0x100000000, whose low word is 0 while the value is not. */
static const int64_t wides[] = {0, 1, -1, INT32_MAX, INT32_MIN, (int64_t)INT32_MAX + 1, (int64_t)INT32_MIN - 1,
                                INT64_MAX, INT64_MIN, INT64_MIN + 1, 0x100000000ll};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

int main(void) {
    /* Two pages of 0x1000 bytes side by side. Being static, they start out as zeros. */
    static uint8_t page[0x2000];
    /* One pointer for each 4 KiB page of the 32-bit address space: 2^20 entries of 2^12 bytes.
       calloc leaves them null, so a page not filled in below counts as absent. */
    uint8_t **pages = calloc((size_t)1 << 20, sizeof(uint8_t *));
    uint32_t vfp[32] = {0}, fpscr = 0, sum = 0;
    uint64_t wide_sum = 0;
    /* The initialiser goes by position, so the fakes must stay in the order of the members of
       Host. */
    Host host = {fake_read8, fake_read16, fake_read32, fake_write8, fake_write16, fake_write32,
                 fake_interpret, fake_lookup, fake_svc};
    Context context;
    Context *ctx = &context;
    double doubles[24];
    size_t i, j, k;
    uint8_t carry = 0;

    if (!pages) return 2;
    /* Clears the whole Context first, so the fields not set below start from zero and the checksum
       doesn't depend on what was on the stack. */
    memset(&context, 0, sizeof context);
    /* Page 0x100 is address 0x00100000 >> 12, so guest addresses 0x00100000 to 0x00101FFF are
       backed by the buffer, for reads and writes alike. */
    pages[0x100] = page;
    pages[0x101] = page + 0x1000;
    context.read_pages = pages;
    context.write_pages = pages;
    context.vfp = vfp;
    context.fpscr = &fpscr;
    context.host = &host;
    context.held_floor = INT32_MAX;

    {
        /* Holds signed zeros, values just past the limits of both 32-bit conversions, subnormals,
           infinities and NaNs. 1e-40 is normal as a double but subnormal as a float, so flushing
           to zero treats the two widths differently. */
        const double specials[24] = {0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3e9, -3e9, 2147483647.5, -2147483648.5,
                                     4294967295.5, 4294967296.0, 1e300, -1e300, 5e-324, -5e-324, 2.2250738585072014e-308,
                                     1e-40, -1e-40, HUGE_VAL, -HUGE_VAL, NAN, -NAN, 65536.0};
        memcpy(doubles, specials, sizeof doubles);
    }

    for (i = 0; i < COUNT(words); i++) {
        uint32_t a = words[i];
        sum += reverse_bits(a) + (uint32_t)HALF(a, 0) + (uint32_t)HALF(a, 1);
        for (j = 0; j < COUNT(amounts); j++) {
            uint32_t n = amounts[j];
            sum += ror32(a, n);
            sum += shift_lsl(a, n, &carry) + shift_lsr(a, n, &carry) + shift_asr(a, n, &carry) + shift_ror(a, n, &carry);
            sum += media_saturate(ctx, (int32_t)a, n, 0) + media_saturate(ctx, (int32_t)a, n, 1);
            sum += media_saturate16(ctx, a, n, 0) + media_saturate16(ctx, a, n, 1);
        }
        for (j = 0; j < COUNT(words); j++) {
            uint32_t b = words[j];
            uint32_t op1, op2;
            /* Runs the 64 pairs of the two 3-bit fields, including those that stand for no
               instruction. */
            for (op1 = 0; op1 < 8u; op1++)
                for (op2 = 0; op2 < 8u; op2++) sum += media_parallel(ctx, op1, op2, a, b);
            sum += media_select(ctx, a, b) + add_halves(a, b) + media_usad8(a, b);
            /* the 32-bit divisions, with INT_MIN / -1 and division by 0 among the pairs */
            ctx->r[0] = a;
            ctx->r[1] = b;
            sum += native_uidivmod_cost(ctx) + native_idivmod_cost(ctx);
            ctx->budget = 1000;
            sum += run_uidivmod(ctx);
            /* The operands are loaded again because a division native returns its results in r0
               and r1. */
            ctx->r[0] = a;
            ctx->r[1] = b;
            sum += run_idivmod(ctx);
        }
    }
    for (i = 0; i < COUNT(wides); i++) {
        sum += saturate(ctx, wides[i]) + accumulate(ctx, wides[i]);
        for (j = 0; j < COUNT(amounts); j++) {
            uint8_t saturated = 0;
            wide_sum += (uint64_t)saturate_signed(wides[i], amounts[j], &saturated);
            wide_sum += (uint64_t)saturate_unsigned(wides[i], amounts[j], &saturated);
        }
        for (j = 0; j < COUNT(wides); j++) {
            /* The casts to unsigned keep the bits and make the split into words well defined. A
               value is passed low word first: 0x100000000 becomes r0 = 0 and r1 = 1. */
            uint64_t n = (uint64_t)wides[i], d = (uint64_t)wides[j];
            sum += native_uldivmod_cost_of(n, d) + native_bits(n, d);
            ctx->r[0] = (uint32_t)n; ctx->r[1] = (uint32_t)(n >> 32);
            ctx->r[2] = (uint32_t)d; ctx->r[3] = (uint32_t)(d >> 32);
            sum += native_uldivmod_cost(ctx) + native_ldivmod_cost(ctx);
            /* Puts the stack pointer in the middle of the first mapped page, so stack accesses
               near it on either side reach real memory. The later run with 8 covers the opposite
               case. */
            ctx->r[13] = 0x00100800u;
            ctx->budget = 1000;
            sum += run_uldivmod(ctx);
            ctx->r[0] = (uint32_t)n; ctx->r[1] = (uint32_t)(n >> 32);
            ctx->r[2] = (uint32_t)d; ctx->r[3] = (uint32_t)(d >> 32);
            ctx->budget = 1000;
            sum += run_ldivmod(ctx);
            /* the stack wrapping below 0 and a page that is not there */
            ctx->r[13] = 8u;
            ctx->budget = 1000;
            sum += run_ldivmod(ctx);
        }
    }
    for (i = 0; i < COUNT(doubles); i++) {
        double a = doubles[i];
        sum += vfp_to_s32(a) + vfp_to_u32(a) + vfp_to_s32((float)a) + vfp_to_u32((float)a);
        for (k = 0; k < 2; k++) {
            /* The Context points at this local variable, so the assignment changes what the
               helpers see. After the loop FPSCR_FZ is still set, and the comparisons and
               conversions below start from it. */
            fpscr = k ? FPSCR_FZ : 0u;
            sum += vfp_to_s(ctx, (float)a);
            wide_sum += vfp_to_d(ctx, a);
        }
        for (j = 0; j < COUNT(doubles); j++) {
            double b = doubles[j];
            uint32_t op;
            sum += vfp_compared(0xFFFFFFFFu, a, b);
            vfp_compare(ctx, a, b);
            for (op = 0; op < 14u; op++) {
                /* The accumulator differs between the widths: the single form gets a, the double
                   form gets b. */
                float fs = vfp_apply_s(op, (float)a, (float)b, (float)a);
                double fd = vfp_apply_d(op, a, b, b);
                sum += vfp_to_s_in(fpscr, fs);
                wide_sum += vfp_to_d_in(fpscr, fd);
            }
        }
    }
    {
        /* every register bit pattern through the register helpers and short vectors */
        uint32_t op, len, stride, d, n, m;
        /* There are 24 words for 32 registers, so the list starts again at register 24. */
        for (i = 0; i < 32; i++) vfp[i] = words[i % COUNT(words)];
        for (d = 0; d < 32u; d += 7u) {
            vfp_set_s(ctx, d, vfp_s(ctx, d) * 3.0f);
            vfp_set_d(ctx, d, vfp_d(ctx, d) * 3.0);
        }
        for (len = 0; len < 8u; len += 3u)
            for (stride = 0; stride < 4u; stride += 3u)
                for (op = 0; op < 14u; op++)
                    for (d = 0; d < 32u; d += 5u)
                        for (n = 0; n < 32u; n += 9u)
                            for (m = 0; m < 32u; m += 11u) {
                                /* The vector length sits in bits 16 to 18 and the stride in bits
                                   20 and 21, so len = 3 and stride = 3 give 0x00330000. Odd
                                   operations run with flushing to zero as well. */
                                fpscr = (len << 16) | (stride << 20) | ((op & 1u) ? FPSCR_FZ : 0u);
                                /* Odd operations run in double precision first; the second call
                                   repeats the operation in single precision on the registers the
                                   first one left. */
                                VFP_VECTOR(ctx, op, op & 1u, d, n, m);
                                VFP_VECTOR(ctx, op, 0u, d, n, m);
                            }
        for (i = 0; i < 32; i++) sum += vfp[i];
    }
    {
        /* memory helpers at the ends of pages and past the tables' pages */
        uint32_t addresses[] = {0x00100000u, 0x00100FFCu, 0x00100FFDu, 0x00100FFFu, 0x00101FFFu,
                                0x00102000u, 0xFFFFFFFFu, 0xFFFFFFFCu, 0u};
        /* 0x1000 fills a page exactly and 0x1001 can't fit in one; 0xFFFFFFFF makes address plus
           length wrap. */
        uint32_t bytes[] = {0u, 1u, 4u, 16u, 0x1000u, 0x1001u, 0xFFFFFFFFu};
        for (i = 0; i < COUNT(addresses); i++) {
            uint32_t a = addresses[i];
            sum += mem_read8(ctx, a) + mem_read16(ctx, a) + mem_read32(ctx, a);
            mem_write8(ctx, a, 1);
            mem_write16(ctx, a, 2);
            mem_write32(ctx, a, 3);
            for (j = 0; j < COUNT(bytes); j++) {
                /* Counts whether a span was given and not the pointer itself, since host addresses
                   change from run to run and would spoil the checksum. */
                sum += mem_read_span(ctx, a, bytes[j]) != 0;
                sum += mem_write_span(ctx, a, bytes[j]) != 0;
            }
            sum += (uint32_t)recomp_held_at(ctx, a);
        }
    }
    /* Both sums are unsigned, so they wrap without being undefined. The 64-bit results have a sum
       of their own so that their upper halves count too. */
    printf("%08x %016llx\n", sum, (unsigned long long)wide_sum);
    free(pages);
    return 0;
}
