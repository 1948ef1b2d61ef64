/* the interface between recompiled code and the emulator running it. */
#ifndef RECOMP_H
#define RECOMP_H

#include <math.h>
#include <stdint.h>
#include <string.h>

/* Version of this interface; "entries.c" exports it as recomp_abi and the
 * runtime refuses a library built against any other. */
#define RECOMP_ABI 8

typedef struct Context Context;

/* A generated function: runs the guest from r[15] and returns where the guest
 * went when the function returned (the value written to pc, Thumb in bit 0),
 * or RECOMP_STOPPED when it stopped for the host, with exit saying why. */
typedef uint32_t (*Code)(Context *);

/* How many addresses of answered supervisor calls the trail keeps. */
#define RECOMP_TRAIL 64

/* An address no code returns to: odd, and past everything. */
#define RECOMP_STOPPED 0xFFFFFFFFu

/* The host's callbacks. read8 to write32 are the slow paths of guest memory;
 * they are called straight from the fast paths, with registers possibly still
 * in a generated function's locals, so they may use only the address and the
 * value. The other three see a complete Context. */
typedef struct Host {
    uint8_t (*read8)(Context *ctx, uint32_t address);
    uint16_t (*read16)(Context *ctx, uint32_t address);
    uint32_t (*read32)(Context *ctx, uint32_t address);
    void (*write8)(Context *ctx, uint32_t address, uint8_t value);
    void (*write16)(Context *ctx, uint32_t address, uint16_t value);
    void (*write32)(Context *ctx, uint32_t address, uint32_t value);
    /* runs one instruction; when it branches or fails the host sets exit and r[15] */
    void (*interpret)(Context *ctx, uint32_t address, uint32_t opcode);
    /* the code for an address (Thumb in bit 0), or null */
    Code (*lookup)(Context *ctx, uint32_t address);
    /* runs a supervisor call, r[15] already after it */
    void (*svc)(Context *ctx, uint32_t number);
} Host;

/* Why a function returned RECOMP_STOPPED. */
enum {
    EXIT_NONE,   /* nothing for the host */
    EXIT_SVC,    /* a supervisor call left for later: number in svc, r[15] after it */
    EXIT_BUDGET, /* the budget is spent: r[15] is where to resume */
    EXIT_UNWIND  /* anything else: the host carries on from r[15] */
};

struct Context {
    uint32_t r[16];
    uint8_t n, z, c, v, q, thumb;
    uint8_t ge;        /* the four GE bits in bits 0-3 */
    uint8_t exclusive; /* whether ldrex marked exclusive_address */
    int32_t budget;
    uint32_t exit;
    uint32_t svc;
    uint32_t depth;    /* only for code of generations before 6 */
    uint32_t exclusive_address;
    uint32_t tls;      /* the read-only thread id register */
    uint8_t *const *read_pages;  /* one host pointer per 4 KiB guest page, null: ask the host */
    uint8_t *const *write_pages;
    uint32_t *vfp;     /* s0-s31; dN in s2N and s2N+1 */
    uint32_t *fpscr;
    const Host *host;
    void *user;
    uintptr_t stack_limit; /* the lowest host stack a function may be entered with */
    uint64_t tick_end;     /* the current tick is tick_end less the budget */
    uint64_t tick_last;
    int32_t tick_floor;
    int32_t tick_cost;
    uint32_t tick_at;
    uint32_t ticks;
    uint32_t wait_at;
    uint32_t release_at;
    uint32_t held;
    uint32_t holding;
    int32_t held_floor;    /* INT32_MAX while no mutex is lent */
    uint32_t done;
    uint32_t trail[RECOMP_TRAIL];
};

typedef struct Entry {
    uint32_t address;
    Code code;
} Entry;

typedef struct Module {
    const char *name;
    uint32_t *base;   /* the module's base variable: the host writes its load address there */
    uint32_t size;    /* the end of its code, as an offset */
    uint32_t count;
    const Entry *entries; /* addresses are offsets from the load address */
} Module;

typedef struct Piece {
    uint32_t start;
    uint32_t end;     /* exclusive */
    uint64_t hash;    /* 64-bit FNV-1a of the guest bytes from start up to end */
} Piece;

typedef struct Run {
    uint32_t first;
    uint32_t end;     /* exclusive index into the image's pieces */
} Run;

typedef struct Origin {
    uint32_t first;   /* index of its first run */
    uint32_t count;   /* number of runs */
    uint32_t start;   /* its entry address or module offset, Thumb bit included */
} Origin;

typedef struct Origins {
    uint32_t count;
    uint32_t piece_count;
    const Piece *pieces;
    const Origin *functions;
    const Run *runs;
    const uint32_t *owners; /* per entry: the function that runs it, or NO_ORIGIN */
    uint8_t *stale;         /* one flag per function */
    uint32_t *starts;       /* what each function compares r15 with on entry */
} Origins;

#define NO_ORIGIN 0xFFFFFFFFu
#define NO_START 0xFFFFFFFFu

/* ---- linkage and hints ---- */

#ifdef _WIN32
#define RECOMP_EXPORT __declspec(dllexport)
#define RECOMP_HIDDEN
#else
#define RECOMP_EXPORT __attribute__((visibility("default")))
#define RECOMP_HIDDEN __attribute__((visibility("hidden")))
#endif

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

/* Every load, store and VFP register helper is forced inline, even in
 * functions large enough that the compiler would stop inlining: a call per
 * access costs as much as the access. */
#define ALWAYS_INLINE inline __attribute__((always_inline))

/* ---- page tables ----
 * A generated function may keep the tables in locals; it redefines these for
 * its own body and puts the defaults back after it. */
#define READ_PAGES(c) ((c)->read_pages)
#define WRITE_PAGES(c) ((c)->write_pages)

/* ---- memory helpers ----
 * pages[address >> 12] is the page or null; the byte is at page[address & 0xFFF].
 * Values go through memcpy: unaligned addresses work, and the host's
 * little-endian order is the guest's. An access that would cross into the
 * next page is the host's, like one on a null page. */

static ALWAYS_INLINE uint8_t mem_read8_in(Context *ctx, uint8_t *const *pages, uint32_t address) {
    uint8_t *page = pages[address >> 12];
    if (LIKELY(page != 0)) return page[address & 0xFFFu];
    return ctx->host->read8(ctx, address);
}

static ALWAYS_INLINE uint16_t mem_read16_in(Context *ctx, uint8_t *const *pages, uint32_t address) {
    uint32_t offset = address & 0xFFFu;
    uint8_t *page = pages[address >> 12];
    if (LIKELY(offset <= 0xFFEu)) {
        if (LIKELY(page != 0)) {
            uint16_t value;
            memcpy(&value, page + offset, 2);
            return value;
        }
    }
    return ctx->host->read16(ctx, address);
}

static ALWAYS_INLINE uint32_t mem_read32_in(Context *ctx, uint8_t *const *pages, uint32_t address) {
    uint32_t offset = address & 0xFFFu;
    uint8_t *page = pages[address >> 12];
    if (LIKELY(offset <= 0xFFCu)) {
        if (LIKELY(page != 0)) {
            uint32_t value;
            memcpy(&value, page + offset, 4);
            return value;
        }
    }
    return ctx->host->read32(ctx, address);
}

static ALWAYS_INLINE void mem_write8_in(Context *ctx, uint8_t *const *pages, uint32_t address, uint8_t value) {
    uint8_t *page = pages[address >> 12];
    if (LIKELY(page != 0)) {
        page[address & 0xFFFu] = value;
        return;
    }
    ctx->host->write8(ctx, address, value);
}

static ALWAYS_INLINE void mem_write16_in(Context *ctx, uint8_t *const *pages, uint32_t address, uint16_t value) {
    uint32_t offset = address & 0xFFFu;
    uint8_t *page = pages[address >> 12];
    if (LIKELY(offset <= 0xFFEu)) {
        if (LIKELY(page != 0)) {
            memcpy(page + offset, &value, 2);
            return;
        }
    }
    ctx->host->write16(ctx, address, value);
}

static ALWAYS_INLINE void mem_write32_in(Context *ctx, uint8_t *const *pages, uint32_t address, uint32_t value) {
    uint32_t offset = address & 0xFFFu;
    uint8_t *page = pages[address >> 12];
    if (LIKELY(offset <= 0xFFCu)) {
        if (LIKELY(page != 0)) {
            memcpy(page + offset, &value, 4);
            return;
        }
    }
    ctx->host->write32(ctx, address, value);
}

/* A host pointer to `bytes` bytes (1 to 0x1000) from address when they all lie
 * on one page the code reaches directly, else null. The offset and the page
 * are tested in two branches: joined with && they turn into a set-and-test in
 * large functions. A size past a page never gives a pointer. */
static ALWAYS_INLINE uint8_t *mem_span_in(uint8_t *const *pages, uint32_t address, uint32_t bytes) {
    uint32_t offset = address & 0xFFFu;
    uint8_t *page;
    if (UNLIKELY(bytes > 0x1000u || offset > 0x1000u - bytes)) return 0;
    page = pages[address >> 12];
    if (UNLIKELY(page == 0)) return 0;
    return page + offset;
}

#define mem_read8(c, address) mem_read8_in((c), READ_PAGES(c), (address))
#define mem_read16(c, address) mem_read16_in((c), READ_PAGES(c), (address))
#define mem_read32(c, address) mem_read32_in((c), READ_PAGES(c), (address))
#define mem_write8(c, address, value) mem_write8_in((c), WRITE_PAGES(c), (address), (value))
#define mem_write16(c, address, value) mem_write16_in((c), WRITE_PAGES(c), (address), (value))
#define mem_write32(c, address, value) mem_write32_in((c), WRITE_PAGES(c), (address), (value))
#define mem_read_span(c, address, bytes) ((const uint8_t *)mem_span_in(READ_PAGES(c), (address), (bytes)))
#define mem_write_span(c, address, bytes) mem_span_in(WRITE_PAGES(c), (address), (bytes))

static ALWAYS_INLINE uint32_t load32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, 4);
    return value;
}

static ALWAYS_INLINE void store32(uint8_t *at, uint32_t value) { memcpy(at, &value, 4); }

static ALWAYS_INLINE uint16_t load16(const uint8_t *at) {
    uint16_t value;
    memcpy(&value, at, 2);
    return value;
}

static ALWAYS_INLINE void store16(uint8_t *at, uint16_t value) { memcpy(at, &value, 2); }

/* ---- span macros ----
 * Accesses off one base register share a span that one look at the tables
 * gave: span is that pointer (or null), delta the access's distance from where
 * the span begins, address its full guest address. */

#define SPAN_READ8(span, delta, address) (LIKELY((span) != 0) ? (span)[delta] : mem_read8(ctx, (address)))
#define SPAN_READ16(span, delta, address) \
    (LIKELY((span) != 0) ? load16((span) + (delta)) : mem_read16(ctx, (address)))
#define SPAN_READ32(span, delta, address) \
    (LIKELY((span) != 0) ? load32((span) + (delta)) : mem_read32(ctx, (address)))
#define SPAN_WRITE8(span, delta, address, value)                      \
    do {                                                              \
        if (LIKELY((span) != 0)) (span)[delta] = (uint8_t)(value);    \
        else mem_write8(ctx, (address), (uint8_t)(value));            \
    } while (0)
#define SPAN_WRITE16(span, delta, address, value)                     \
    do {                                                              \
        if (LIKELY((span) != 0)) store16((span) + (delta), (value));  \
        else mem_write16(ctx, (address), (value));                    \
    } while (0)
#define SPAN_WRITE32(span, delta, address, value)                     \
    do {                                                              \
        if (LIKELY((span) != 0)) store32((span) + (delta), (value));  \
        else mem_write32(ctx, (address), (value));                    \
    } while (0)

/* ---- conditions ----
 * Read from the flags; register caching may point them at locals. There is
 * no macro for "always". */
#define C_EQ (ctx->z)
#define C_NE (!ctx->z)
#define C_CS (ctx->c)
#define C_CC (!ctx->c)
#define C_MI (ctx->n)
#define C_PL (!ctx->n)
#define C_VS (ctx->v)
#define C_VC (!ctx->v)
#define C_HI (ctx->c && !ctx->z)
#define C_LS (!ctx->c || ctx->z)
#define C_GE (ctx->n == ctx->v)
#define C_LT (ctx->n != ctx->v)
#define C_GT (!ctx->z && ctx->n == ctx->v)
#define C_LE (ctx->z || ctx->n != ctx->v)

/* ---- integer and media helpers ----
 * Where a helper sets q it stores 1; nothing here clears q. Products are
 * formed in 64 bits and sums unsigned, so no input is undefined behaviour. */

/* Rotate right by the amount modulo 32; 0 gives the value (never a shift by 32). */
static ALWAYS_INLINE uint32_t ror32(uint32_t value, uint32_t amount) {
    amount &= 31u;
    if (amount == 0) return value;
    return (value >> amount) | (value << (32u - amount));
}

/* A 64-bit signed value clamped to 32 bits, setting q when it clamps. */
static ALWAYS_INLINE uint32_t saturate(Context *ctx, int64_t value) {
    if (value > INT32_MAX) {
        ctx->q = 1;
        return 0x7FFFFFFFu;
    }
    if (value < INT32_MIN) {
        ctx->q = 1;
        return 0x80000000u;
    }
    return (uint32_t)value;
}

/* The low 32 bits of a 64-bit signed sum; q when they differ from the whole. */
static ALWAYS_INLINE uint32_t accumulate(Context *ctx, int64_t value) {
    uint32_t low = (uint32_t)value;
    if ((int64_t)(int32_t)low != value) ctx->q = 1;
    return low;
}

/* The bottom (top 0) or top halfword of a 32-bit value, sign-extended to 64 bits. */
#define HALF(value, top) \
    ((top) ? (int64_t)(int16_t)(uint16_t)((uint32_t)(value) >> 16) : (int64_t)(int16_t)(uint16_t)(uint32_t)(value))

/* Clamps to -2^(bits-1) .. 2^(bits-1)-1. A width of 0 allows only 0; one of 64
 * or more never clamps. */
static ALWAYS_INLINE int64_t saturate_signed(int64_t value, uint32_t bits, uint8_t *saturated) {
    int64_t high, low;
    if (bits >= 64u) return value;
    if (bits == 0u) {
        if (value != 0) *saturated = 1;
        return 0;
    }
    high = (int64_t)((UINT64_C(1) << (bits - 1u)) - 1u);
    low = -high - 1;
    if (value > high) {
        *saturated = 1;
        return high;
    }
    if (value < low) {
        *saturated = 1;
        return low;
    }
    return value;
}

/* Clamps to 0 .. 2^bits-1 (0xFFFFFFFF when bits is 32 or more). */
static ALWAYS_INLINE int64_t saturate_unsigned(int64_t value, uint32_t bits, uint8_t *saturated) {
    int64_t high = bits >= 32u ? (int64_t)0xFFFFFFFFu : (int64_t)((UINT64_C(1) << bits) - 1u);
    if (value > high) {
        *saturated = 1;
        return high;
    }
    if (value < 0) {
        *saturated = 1;
        return 0;
    }
    return value;
}

/* ssat and usat. */
static ALWAYS_INLINE uint32_t media_saturate(Context *ctx, int64_t value, uint32_t bits, int is_unsigned) {
    uint8_t saturated = 0;
    int64_t result = is_unsigned ? saturate_unsigned(value, bits, &saturated) : saturate_signed(value, bits, &saturated);
    if (saturated) ctx->q = 1;
    return (uint32_t)result;
}

/* ssat16 and usat16: each signed halfword clamped, packed back low half first. */
static ALWAYS_INLINE uint32_t media_saturate16(Context *ctx, uint32_t value, uint32_t bits, int is_unsigned) {
    uint8_t saturated = 0;
    int64_t low = HALF(value, 0), high = HALF(value, 1);
    low = is_unsigned ? saturate_unsigned(low, bits, &saturated) : saturate_signed(low, bits, &saturated);
    high = is_unsigned ? saturate_unsigned(high, bits, &saturated) : saturate_signed(high, bits, &saturated);
    if (saturated) ctx->q = 1;
    return ((uint32_t)low & 0xFFFFu) | (((uint32_t)high & 0xFFFFu) << 16);
}

/* One 8- or 16-bit lane of a parallel add or subtract: the lane's value in its
 * low bits, its GE result in *ge. */
static ALWAYS_INLINE uint32_t media_lane(uint32_t a, uint32_t b, uint32_t width, int sub, int is_signed,
                                         int saturating, int halving, uint8_t *ge) {
    uint32_t mask = width >= 32u ? 0xFFFFFFFFu : (1u << width) - 1u;
    int64_t x = (int64_t)(a & mask), y = (int64_t)(b & mask), wide;
    if (is_signed && width > 0u && width < 32u) {
        int64_t sign = (int64_t)1 << (width - 1u);
        x = (x ^ sign) - sign;
        y = (y ^ sign) - sign;
    }
    wide = sub ? x - y : x + y;
    if (is_signed || sub) *ge = wide >= 0;
    else *ge = wide > (int64_t)mask;
    if (halving) {
        wide >>= 1; /* the 64-bit value is never past the range: arithmetic on every host we build for */
    } else if (saturating) {
        int64_t high = is_signed ? (int64_t)(mask >> 1) : (int64_t)mask;
        int64_t low = is_signed ? -high - 1 : 0;
        if (wide > high) wide = high;
        if (wide < low) wide = low;
    }
    return (uint32_t)(uint64_t)wide & mask;
}

/* sadd16, uqsub8, shasx and the other parallel adds and subtracts, by the
 * instruction's op1 and op2 fields. Only the plain forms write GE. */
static ALWAYS_INLINE uint32_t media_parallel(Context *ctx, uint32_t op1, uint32_t op2, uint32_t a, uint32_t b) {
    int is_signed = (op1 & 4u) == 0;
    int saturating = (op1 & 3u) == 2u;
    int halving = (op1 & 3u) == 3u;
    uint32_t result = 0;
    uint8_t ge = 0, lane_ge = 0;
    op2 &= 7u;
    if (op2 < 4u) {
        uint32_t b_low = (op2 == 1u || op2 == 2u) ? b >> 16 : b;
        uint32_t b_high = (op2 == 1u || op2 == 2u) ? b : b >> 16;
        result = media_lane(a, b_low, 16u, op2 == 1u || op2 == 3u, is_signed, saturating, halving, &lane_ge);
        if (lane_ge) ge |= 0x3u;
        result |= media_lane(a >> 16, b_high, 16u, op2 == 2u || op2 == 3u, is_signed, saturating, halving, &lane_ge)
                  << 16;
        if (lane_ge) ge |= 0xCu;
    } else {
        uint32_t i;
        for (i = 0; i < 4u; i++) {
            result |= media_lane(a >> (8u * i), b >> (8u * i), 8u, op2 == 7u, is_signed, saturating, halving, &lane_ge)
                      << (8u * i);
            if (lane_ge) ge |= (uint8_t)(1u << i);
        }
    }
    if (!saturating && !halving) ctx->ge = ge;
    return result;
}

/* sel: byte i from a where GE bit i is set, else from b. */
static ALWAYS_INLINE uint32_t media_select(Context *ctx, uint32_t a, uint32_t b) {
    uint32_t mask = 0, i;
    for (i = 0; i < 4u; i++)
        if (ctx->ge & (1u << i)) mask |= 0xFFu << (8u * i);
    return (a & mask) | (b & ~mask);
}

/* The two halfwords added apart, for the accumulating packed extends. */
static ALWAYS_INLINE uint32_t add_halves(uint32_t a, uint32_t b) {
    return ((a + b) & 0xFFFFu) | ((((a >> 16) + (b >> 16)) & 0xFFFFu) << 16);
}

/* usad8: the sum of the absolute differences of the four byte pairs. */
static ALWAYS_INLINE uint32_t media_usad8(uint32_t a, uint32_t b) {
    uint32_t sum = 0, i;
    for (i = 0; i < 4u; i++) {
        uint32_t x = (a >> (8u * i)) & 0xFFu, y = (b >> (8u * i)) & 0xFFu;
        sum += x > y ? x - y : y - x;
    }
    return sum;
}

/* rbit. */
static ALWAYS_INLINE uint32_t reverse_bits(uint32_t value) {
    value = ((value >> 1) & 0x55555555u) | ((value & 0x55555555u) << 1);
    value = ((value >> 2) & 0x33333333u) | ((value & 0x33333333u) << 2);
    value = ((value >> 4) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(value);
}

/* Shifts by a register: the amount is its bottom byte. 0 gives the value and
 * leaves *carry alone; every other amount writes *carry. */
static ALWAYS_INLINE uint32_t shift_lsl(uint32_t value, uint32_t amount, uint8_t *carry) {
    amount &= 0xFFu;
    if (amount == 0u) return value;
    if (amount < 32u) {
        *carry = (uint8_t)((value >> (32u - amount)) & 1u);
        return value << amount;
    }
    *carry = amount == 32u ? (uint8_t)(value & 1u) : 0;
    return 0;
}

static ALWAYS_INLINE uint32_t shift_lsr(uint32_t value, uint32_t amount, uint8_t *carry) {
    amount &= 0xFFu;
    if (amount == 0u) return value;
    if (amount < 32u) {
        *carry = (uint8_t)((value >> (amount - 1u)) & 1u);
        return value >> amount;
    }
    *carry = amount == 32u ? (uint8_t)(value >> 31) : 0;
    return 0;
}

static ALWAYS_INLINE uint32_t shift_asr(uint32_t value, uint32_t amount, uint8_t *carry) {
    uint32_t sign = (value & 0x80000000u) ? 0xFFFFFFFFu : 0u;
    amount &= 0xFFu;
    if (amount == 0u) return value;
    if (amount < 32u) {
        *carry = (uint8_t)((value >> (amount - 1u)) & 1u);
        return (value >> amount) | (sign << (32u - amount));
    }
    *carry = (uint8_t)(sign & 1u);
    return sign;
}

static ALWAYS_INLINE uint32_t shift_ror(uint32_t value, uint32_t amount, uint8_t *carry) {
    amount &= 0xFFu;
    if (amount == 0u) return value;
    amount &= 31u;
    if (amount == 0u) {
        *carry = (uint8_t)(value >> 31);
        return value;
    }
    *carry = (uint8_t)((value >> (amount - 1u)) & 1u);
    return ror32(value, amount);
}

/* ---- VFP helpers ----
 * Flush-to-zero applies to results, never to operands; the rounding mode,
 * default NaNs and the exception flags are not modelled. */

#define FPSCR_FZ (1u << 24)
#define FPSCR_LEN (7u << 16)
#define FPSCR(c) (*(c)->fpscr)

static ALWAYS_INLINE float vfp_from_s(uint32_t bits) {
    float value;
    memcpy(&value, &bits, 4);
    return value;
}

static ALWAYS_INLINE double vfp_from_d(uint32_t low, uint32_t high) {
    uint64_t bits = ((uint64_t)high << 32) | low;
    double value;
    memcpy(&value, &bits, 8);
    return value;
}

#if defined(__GNUC__) && !defined(__clang__)
/* Out of line and cold, behind an UNLIKELY branch: gcc then keeps results in
 * float registers on the usual path. */
static __attribute__((noinline, cold, unused)) uint32_t vfp_flushed_s(uint32_t bits) { return bits & 0x80000000u; }
static __attribute__((noinline, cold, unused)) uint64_t vfp_flushed_d(uint64_t bits) {
    return bits & UINT64_C(0x8000000000000000);
}
#else
static ALWAYS_INLINE uint32_t vfp_flushed_s(uint32_t bits) { return bits & 0x80000000u; }
static ALWAYS_INLINE uint64_t vfp_flushed_d(uint64_t bits) { return bits & UINT64_C(0x8000000000000000); }
#endif

/* A result's bits; with FZ a zero or subnormal keeps only its sign. */
static ALWAYS_INLINE uint32_t vfp_to_s_in(uint32_t fpscr, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    if (UNLIKELY((fpscr & FPSCR_FZ) != 0 && (bits & 0x7F800000u) == 0)) return vfp_flushed_s(bits);
    return bits;
}

static ALWAYS_INLINE uint64_t vfp_to_d_in(uint32_t fpscr, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    if (UNLIKELY((fpscr & FPSCR_FZ) != 0 && (bits & UINT64_C(0x7FF0000000000000)) == 0)) return vfp_flushed_d(bits);
    return bits;
}

#define vfp_to_s(c, value) vfp_to_s_in(FPSCR(c), (value))
#define vfp_to_d(c, value) vfp_to_d_in(FPSCR(c), (value))

/* The double's flushed bits into the two singles that hold it, low word first. */
#define VFP_SET_D(low, high, value)                              \
    do {                                                         \
        uint64_t recomp_bits_ = vfp_to_d(ctx, (value));          \
        (low) = (uint32_t)recomp_bits_;                          \
        (high) = (uint32_t)(recomp_bits_ >> 32);                 \
    } while (0)

/* Registers on the Context itself, for code written by hand and vfp_vector. */
static ALWAYS_INLINE float vfp_s(Context *ctx, uint32_t r) { return vfp_from_s(ctx->vfp[r & 31u]); }

static ALWAYS_INLINE double vfp_d(Context *ctx, uint32_t d) {
    return vfp_from_d(ctx->vfp[2u * (d & 15u)], ctx->vfp[2u * (d & 15u) + 1u]);
}

static ALWAYS_INLINE void vfp_set_s(Context *ctx, uint32_t r, float value) {
    ctx->vfp[r & 31u] = vfp_to_s_in(*ctx->fpscr, value);
}

static ALWAYS_INLINE void vfp_set_d(Context *ctx, uint32_t d, double value) {
    uint64_t bits = vfp_to_d_in(*ctx->fpscr, value);
    ctx->vfp[2u * (d & 15u)] = (uint32_t)bits;
    ctx->vfp[2u * (d & 15u) + 1u] = (uint32_t)(bits >> 32);
}

/* fpscr with bits 28-31 set from comparing two doubles: NZCV 0011 when
 * unordered, 0110 equal, 1000 less, 0010 greater. */
static ALWAYS_INLINE uint32_t vfp_compared(uint32_t fpscr, double a, double b) {
    uint32_t nzcv;
    if (a != a || b != b) nzcv = 0x3u;
    else if (a == b) nzcv = 0x6u;
    else if (a < b) nzcv = 0x8u;
    else nzcv = 0x2u;
    return (fpscr & 0x0FFFFFFFu) | (nzcv << 28);
}

#define vfp_compare(c, a, b) (FPSCR(c) = vfp_compared(FPSCR(c), (a), (b)))

/* Toward zero and saturating; the range is tested before converting. */
static ALWAYS_INLINE uint32_t vfp_to_s32(double value) {
    if (value != value) return 0;
    if (value >= 2147483647.0) return 0x7FFFFFFFu;
    if (value <= -2147483648.0) return 0x80000000u;
    return (uint32_t)(int32_t)value;
}

static ALWAYS_INLINE uint32_t vfp_to_u32(double value) {
    if (value != value) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    if (value <= 0.0) return 0;
    return (uint32_t)value;
}

/* The arithmetic by operation number: 0 acc + a*b, 1 acc - a*b, 2 -acc + a*b,
 * 3 -acc - a*b, 4 a*b, 5 -(a*b), 6 a + b, 7 a - b, 8 a / b, 9 b, 10 |b|, 11 -b,
 * other numbers the square root of b. Units are compiled without contraction,
 * so the products and sums round apart, as the console's do. */
static ALWAYS_INLINE float vfp_apply_s(uint32_t op, float a, float b, float acc) {
    switch (op) {
    case 0: return acc + a * b;
    case 1: return acc - a * b;
    case 2: return -acc + a * b;
    case 3: return -acc - a * b;
    case 4: return a * b;
    case 5: return -(a * b);
    case 6: return a + b;
    case 7: return a - b;
    case 8: return a / b;
    default: return sqrtf(b);
    }
}

static ALWAYS_INLINE double vfp_apply_d(uint32_t op, double a, double b, double acc) {
    switch (op) {
    case 0: return acc + a * b;
    case 1: return acc - a * b;
    case 2: return -acc + a * b;
    case 3: return -acc - a * b;
    case 4: return a * b;
    case 5: return -(a * b);
    case 6: return a + b;
    case 7: return a - b;
    case 8: return a / b;
    case 9: return b;
    case 10: return fabs(b);
    case 11: return -b;
    default: return sqrt(b);
    }
}

/* Where register reg is on step i of a short vector: it wraps inside its bank. */
static ALWAYS_INLINE uint32_t vfp_step(uint32_t reg, uint32_t bank, uint32_t i, uint32_t stride) {
    return (reg & ~(bank - 1u)) | ((reg + i * stride) & (bank - 1u));
}

/* One operation over a short vector of FPSCR's length and stride. Works on
 * ctx->vfp and *ctx->fpscr only, hence VFP_VECTOR's SYNC_OUT and SYNC_IN.
 * Copies, absolute values and negations move bits, so a pair of singles that
 * reads as a subnormal double is not flushed. */
static __attribute__((unused)) void vfp_vector(Context *ctx, uint32_t op, uint32_t wide, uint32_t d, uint32_t n,
                                               uint32_t m) {
    uint32_t fpscr = *ctx->fpscr;
    uint32_t length = ((fpscr >> 16) & 7u) + 1u;
    uint32_t stride = ((fpscr >> 20) & 3u) == 3u ? 2u : 1u;
    uint32_t bank = wide ? 4u : 8u;
    uint32_t i;
    for (i = 0; i < length; i++) {
        uint32_t dd = vfp_step(d, bank, i, stride);
        uint32_t nn = vfp_step(n, bank, i, stride);
        uint32_t mm = m < bank ? m : vfp_step(m, bank, i, stride);
        if (wide) {
            uint32_t to = 2u * (dd & 15u), from = 2u * (mm & 15u);
            if (op >= 9u && op <= 11u) {
                uint32_t high = ctx->vfp[from + 1u];
                if (op == 10u) high &= 0x7FFFFFFFu;
                if (op == 11u) high ^= 0x80000000u;
                ctx->vfp[to] = ctx->vfp[from];
                ctx->vfp[to + 1u] = high;
            } else {
                vfp_set_d(ctx, dd & 15u, vfp_apply_d(op, vfp_d(ctx, nn & 15u), vfp_d(ctx, mm & 15u), vfp_d(ctx, dd & 15u)));
            }
        } else if (op >= 9u && op <= 11u) {
            uint32_t bits = ctx->vfp[mm & 31u];
            if (op == 10u) bits &= 0x7FFFFFFFu;
            if (op == 11u) bits ^= 0x80000000u;
            ctx->vfp[dd & 31u] = bits;
        } else {
            vfp_set_s(ctx, dd, vfp_apply_s(op, vfp_s(ctx, nn), vfp_s(ctx, mm), vfp_s(ctx, dd)));
        }
    }
}

/* The host's stack pointer: exact on x86-64 and AArch64, the frame address elsewhere. */
static ALWAYS_INLINE uintptr_t recomp_stack(void) {
#if defined(__x86_64__) || defined(_M_X64)
    uintptr_t sp;
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
#elif defined(__aarch64__)
    uintptr_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
#else
    return (uintptr_t)__builtin_frame_address(0);
#endif
}

/* ---- control flow ----
 * A generated function keeps some registers and flags in locals; SYNC_OUT
 * puts them back into the Context before anyone else can look, SYNC_IN takes
 * them again. The defaults, for overrides and everything working on the
 * Context itself, do nothing. A generated function has the locals target and
 * resume and the labels dispatch, returned_elsewhere and out_of_budget. */

#define SYNC_OUT() do { } while (0)
#define SYNC_IN() do { } while (0)

/* The first statement of every generated function: with the host stack below
 * its limit, unwind before doing anything, r15 still where it was entered. */
#define STACK_CHECK()                                          \
    do {                                                       \
        if (UNLIKELY(recomp_stack() < ctx->stack_limit)) {     \
            ctx->exit = EXIT_UNWIND;                           \
            return RECOMP_STOPPED;                             \
        }                                                      \
    } while (0)

#define RETURN()                                               \
    do {                                                       \
        SYNC_OUT();                                            \
        return ctx->r[15] | ctx->thumb;                        \
    } while (0)

#define VFP_VECTOR(c, ...)                                     \
    do {                                                       \
        SYNC_OUT();                                            \
        vfp_vector((c), __VA_ARGS__);                          \
        SYNC_IN();                                             \
    } while (0)

/* A guest call from code written by hand: goes on after the call wherever the
 * callee returned to. */
#define CALL(code)                                             \
    do {                                                       \
        SYNC_OUT();                                            \
        if ((code)(ctx) == RECOMP_STOPPED) return RECOMP_STOPPED; \
        SYNC_IN();                                             \
    } while (0)

/* A guest call in generated code: one compare with the link (the return
 * address as lr holds it, Thumb in bit 0). */
#define CALL_RETURNING(code, link)                             \
    do {                                                       \
        SYNC_OUT();                                            \
        if (UNLIKELY((code)(ctx) != (link))) goto returned_elsewhere; \
        SYNC_IN();                                             \
    } while (0)

#define RETURNED_ELSEWHERE()                                   \
    returned_elsewhere:                                        \
    do {                                                       \
        if (ctx->exit != 0) return RECOMP_STOPPED;             \
        SYNC_IN();                                             \
        target = ctx->r[15];                                   \
        goto dispatch;                                         \
    } while (0)

#define TAIL_CALL(code)                                        \
    do {                                                       \
        SYNC_OUT();                                            \
        return (code)(ctx);                                    \
    } while (0)

/* Runs whatever the host has for r15; unwinds when it has nothing. */
static inline uint32_t recomp_call(Context *ctx) {
    Code code = ctx->host->lookup(ctx, ctx->r[15] | ctx->thumb);
    if (code) return code(ctx);
    ctx->exit = EXIT_UNWIND;
    return RECOMP_STOPPED;
}

/* A return that may switch state; r15 loses bit 0 (Thumb) or bits 0-1 (ARM). */
#define RETURN_TO(value)                                       \
    do {                                                       \
        uint32_t recomp_to_ = (value);                         \
        SYNC_OUT();                                            \
        ctx->thumb = (uint8_t)(recomp_to_ & 1u);               \
        ctx->r[15] = recomp_to_ & ((recomp_to_ & 1u) ? ~1u : ~3u); \
        return recomp_to_;                                     \
    } while (0)

/* The same from ARM code, where thumb is 0 already. */
#define RETURN_TO_A(value)                                     \
    do {                                                       \
        uint32_t recomp_to_ = (value);                         \
        SYNC_OUT();                                            \
        if (recomp_to_ & 1u) {                                 \
            ctx->thumb = 1;                                    \
            ctx->r[15] = recomp_to_ & ~1u;                     \
        } else {                                               \
            ctx->r[15] = recomp_to_ & ~3u;                     \
        }                                                      \
        return recomp_to_;                                     \
    } while (0)

/* The same from Thumb code, where thumb is 1 already. */
#define RETURN_TO_T(value)                                     \
    do {                                                       \
        uint32_t recomp_to_ = (value);                         \
        SYNC_OUT();                                            \
        if (!(recomp_to_ & 1u)) {                              \
            ctx->thumb = 0;                                    \
            ctx->r[15] = recomp_to_ & ~3u;                     \
        } else {                                               \
            ctx->r[15] = recomp_to_ & ~1u;                     \
        }                                                      \
        return recomp_to_;                                     \
    } while (0)

/* An indirect jump that may switch state; dispatch can lead anywhere. */
#define JUMP_TO(value)                                         \
    do {                                                       \
        uint32_t recomp_to_ = (value);                         \
        SYNC_OUT();                                            \
        ctx->thumb = (uint8_t)(recomp_to_ & 1u);               \
        target = recomp_to_ & ((recomp_to_ & 1u) ? ~1u : ~3u); \
        goto dispatch;                                         \
    } while (0)

/* ---- budget ----
 * The budget counts guest instructions; BUDGET_LEFT is where it is counted,
 * a local in a generated function. */

#define BUDGET_LEFT ctx->budget

/* Usable unchanged in code written by hand. */
#define BUDGET(address, count)                                 \
    do {                                                       \
        BUDGET_LEFT -= (count);                                \
        if (UNLIKELY(BUDGET_LEFT < 0)) {                       \
            BUDGET_LEFT += (count);                            \
            SYNC_OUT();                                        \
            ctx->r[15] = (address);                            \
            ctx->exit = EXIT_BUDGET;                           \
            return RECOMP_STOPPED;                             \
        }                                                      \
    } while (0)

/* At the start of each block: the blocks that stop share the ways out at the
 * end of the function. */
#define BLOCK_TO(address, count, way)                          \
    do {                                                       \
        BUDGET_LEFT -= (count);                                \
        if (UNLIKELY(BUDGET_LEFT < 0)) {                       \
            BUDGET_LEFT += (count);                            \
            resume = (address);                                \
            goto way;                                          \
        }                                                      \
    } while (0)

#define BLOCK(address, count) BLOCK_TO(address, count, out_of_budget)

#define OUT_OF_BUDGET_AT(way)                                  \
    way:                                                       \
    do {                                                       \
        SYNC_OUT();                                            \
        ctx->r[15] = resume;                                   \
        ctx->exit = EXIT_BUDGET;                               \
        return RECOMP_STOPPED;                                 \
    } while (0)

#define OUT_OF_BUDGET() OUT_OF_BUDGET_AT(out_of_budget)

/* ---- supervisor calls and interpreted instructions ----
 * next is the address after the svc, thumb 1 in Thumb code and 0 in ARM code;
 * (next) | (thumb) is the form the host lists in tick_at, wait_at and
 * release_at. The code answers a call itself only where the host said it may
 * and while the budget stays above the floor the host set. */

#define SVC(next, number)                                      \
    do {                                                       \
        SYNC_OUT();                                            \
        ctx->r[15] = (next);                                   \
        ctx->host->svc(ctx, (number));                         \
        if (ctx->exit != 0) return RECOMP_STOPPED;             \
        SYNC_IN();                                             \
    } while (0)

/* Records a call answered in the code: the tick it was answered at and its
 * address in the trail. */
#define ANSWERED(at)                                                         \
    do {                                                                     \
        ctx->tick_last = ctx->tick_end - (uint64_t)(int64_t)ctx->budget;     \
        ctx->trail[ctx->done % RECOMP_TRAIL] = (at);                         \
        ctx->done += 1u;                                                     \
    } while (0)

/* svc 0x28, GetSystemTick. */
#define SVC_TICK(next, thumb)                                                        \
    do {                                                                             \
        SYNC_OUT();                                                                  \
        ctx->r[15] = (next);                                                         \
        if (LIKELY(ctx->tick_at == ((next) | (thumb))) && LIKELY(ctx->budget > ctx->tick_floor)) { \
            uint64_t recomp_tick_ = ctx->tick_end - (uint64_t)(int64_t)ctx->budget;  \
            ANSWERED((next) | (thumb));                                              \
            ctx->budget -= ctx->tick_cost;                                           \
            ctx->ticks += 1u;                                                        \
            ctx->r[0] = (uint32_t)recomp_tick_;                                      \
            ctx->r[1] = (uint32_t)(recomp_tick_ >> 32);                              \
        } else {                                                                     \
            ctx->host->svc(ctx, 0x28u);                                              \
            if (ctx->exit != 0) return RECOMP_STOPPED;                               \
        }                                                                            \
        SYNC_IN();                                                                   \
    } while (0)

/* Whether the word at address is on a page the code reads directly and holds
 * the handle of the mutex the host lent the code. */
static inline int recomp_held_at(Context *ctx, uint32_t address) {
    const uint8_t *word = mem_read_span(ctx, address, 4u);
    return word != 0 && load32(word) == ctx->held;
}

/* svc 0x25, WaitSynchronizationN, on the one lent mutex. */
#define SVC_WAIT(next, thumb)                                                        \
    do {                                                                             \
        SYNC_OUT();                                                                  \
        ctx->r[15] = (next);                                                         \
        if (ctx->wait_at == ((next) | (thumb)) && ctx->budget > ctx->held_floor &&   \
            ctx->r[2] == 1u && recomp_held_at(ctx, ctx->r[1])) {                     \
            ANSWERED((next) | (thumb));                                              \
            ctx->holding += 1u;                                                      \
            ctx->r[0] = 0;                                                           \
            ctx->r[1] = 0;                                                           \
        } else {                                                                     \
            ctx->host->svc(ctx, 0x25u);                                              \
            if (ctx->exit != 0) return RECOMP_STOPPED;                               \
        }                                                                            \
        SYNC_IN();                                                                   \
    } while (0)

/* svc 0x14, ReleaseMutex, of the lent mutex. */
#define SVC_RELEASE(next, thumb)                                                     \
    do {                                                                             \
        SYNC_OUT();                                                                  \
        ctx->r[15] = (next);                                                         \
        if (ctx->release_at == ((next) | (thumb)) && ctx->budget > ctx->held_floor && \
            ctx->r[0] == ctx->held && ctx->holding != 0u) {                          \
            ANSWERED((next) | (thumb));                                              \
            ctx->holding -= 1u;                                                      \
            ctx->r[0] = 0;                                                           \
        } else {                                                                     \
            ctx->host->svc(ctx, 0x14u);                                              \
            if (ctx->exit != 0) return RECOMP_STOPPED;                               \
        }                                                                            \
        SYNC_IN();                                                                   \
    } while (0)

#define INTERPRET(address, opcode)                             \
    do {                                                       \
        SYNC_OUT();                                            \
        ctx->host->interpret(ctx, (address), (opcode));        \
        if (ctx->exit != 0) return RECOMP_STOPPED;             \
        SYNC_IN();                                             \
    } while (0)

/* A whole statement, written without a semicolon. Nothing is put back: at
 * this point the function has only copied registers into locals, and r15
 * still holds the address it was entered at. */
#define STALE_CHECK(flag)                                      \
    if (UNLIKELY(flag)) {                                      \
        ctx->exit = EXIT_UNWIND;                               \
        return RECOMP_STOPPED;                                 \
    }

/* ---- division natives ----
 * The title's copies of the C library's four integer divisions, run on the
 * host. Each leaves the quotient and remainder where the routine leaves them,
 * writes to the guest stack what the routine pushes below sp, and costs the
 * budget exactly what the recompiled routine would have charged. r12, lr and
 * the flags are left alone: no caller reads them after a call. A division the
 * host may not do (see the _fits tests) leaves every register as it was. */

/* 1 by default ("natives.c" defines it); 0 makes every division run the title's code. */
extern uint8_t recomp_natives;

/* The significant bits of the quotient n / d, 0 for a quotient of 0. */
static ALWAYS_INLINE uint32_t native_bits(uint64_t n, uint64_t d) {
    uint64_t quotient = d != 0 ? n / d : 0;
    return quotient == 0 ? 0u : 64u - (uint32_t)__builtin_clzll(quotient);
}

static const uint8_t native_uidivmod_costs[33] = {
    19, 19, 19, 28, 28, 28, 37, 37, 37, 50, 50, 50, 50, 62, 62, 62, 62,
    85, 85, 85, 85, 98, 98, 98, 98, 111, 111, 111, 111, 124, 124, 124, 124};

/* dividend and divisor both not negative */
static const uint8_t native_idivmod_costs[33] = {
    29, 26, 35, 35, 35, 47, 47, 47, 47, 60, 60, 60, 60, 72, 72, 72, 72,
    86, 86, 86, 86, 99, 99, 99, 99, 112, 112, 112, 112, 125, 125, 125, 125};

/* either one negative */
static const uint8_t native_idivmod_signed_costs[33] = {
    62, 62, 62, 62, 62, 74, 74, 74, 74, 104, 104, 104, 104, 104, 104, 134, 134,
    134, 134, 134, 134, 165, 165, 165, 165, 165, 165, 195, 195, 195, 195, 195, 195};

/* Registers low and low + 1, low word first, as two 32-bit loads: one 64-bit
 * load would have to wait for the two 32-bit stores made just before. */
static ALWAYS_INLINE uint64_t native_pair(Context *ctx, uint32_t low) {
    uint32_t first = ctx->r[low & 15u], second = ctx->r[(low + 1u) & 15u];
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(first), "+r"(second));
#endif
    return ((uint64_t)second << 32) | first;
}

static ALWAYS_INLINE void native_set_pair(Context *ctx, uint32_t low, uint64_t value) {
    ctx->r[low & 15u] = (uint32_t)value;
    ctx->r[(low + 1u) & 15u] = (uint32_t)(value >> 32);
}

/* The magnitude of a signed value, negated in unsigned arithmetic. */
static ALWAYS_INLINE uint32_t native_magnitude32(uint32_t value) { return (value & 0x80000000u) ? 0u - value : value; }
static ALWAYS_INLINE uint64_t native_magnitude64(uint64_t value) {
    return (value & UINT64_C(0x8000000000000000)) ? UINT64_C(0) - value : value;
}

/* What the library's 64-bit unsigned routine pushes on its way in,
 * "push {r4, r5, r6, lr}", with r4 and lr given. */
static ALWAYS_INLINE void native_push_ll_udiv(Context *ctx, uint32_t sp, uint32_t r4, uint32_t lr) {
    uint32_t at = sp - 16u;
    uint8_t *span = mem_write_span(ctx, at, 16u);
    SPAN_WRITE32(span, 0, at, r4);
    SPAN_WRITE32(span, 4, at + 4u, ctx->r[5]);
    SPAN_WRITE32(span, 8, at + 8u, ctx->r[6]);
    SPAN_WRITE32(span, 12, at + 12u, lr);
}

static ALWAYS_INLINE int native_uidivmod_fits(Context *ctx) { return ctx->r[1] != 0u; }

static ALWAYS_INLINE int native_idivmod_fits(Context *ctx) {
    return ctx->r[1] != 0u && !(ctx->r[0] == 0x80000000u && ctx->r[1] == 0xFFFFFFFFu);
}

static ALWAYS_INLINE int native_uldivmod_fits(Context *ctx) { return native_pair(ctx, 2) != 0u; }

static ALWAYS_INLINE int native_ldivmod_fits(Context *ctx) {
    uint64_t d = native_pair(ctx, 2);
    return d != 0u && !(native_pair(ctx, 0) == UINT64_C(0x8000000000000000) && d == UINT64_C(0xFFFFFFFFFFFFFFFF));
}

static ALWAYS_INLINE void native_uidivmod(Context *ctx, uint32_t address) {
    uint32_t n = ctx->r[0], d = ctx->r[1];
    (void)address;
    if (!native_uidivmod_fits(ctx)) return;
    ctx->r[0] = n / d;
    ctx->r[1] = n % d;
}

static ALWAYS_INLINE void native_idivmod(Context *ctx, uint32_t address) {
    int32_t n = (int32_t)ctx->r[0], d = (int32_t)ctx->r[1];
    (void)address;
    if (!native_idivmod_fits(ctx)) return;
    ctx->r[0] = (uint32_t)(n / d);
    ctx->r[1] = (uint32_t)(n % d);
}

static ALWAYS_INLINE void native_uldivmod(Context *ctx, uint32_t address) {
    uint64_t n, d;
    (void)address;
    if (!native_uldivmod_fits(ctx)) return;
    native_push_ll_udiv(ctx, ctx->r[13], ctx->r[4], ctx->r[14]);
    n = native_pair(ctx, 0);
    d = native_pair(ctx, 2);
    native_set_pair(ctx, 0, n / d);
    native_set_pair(ctx, 2, n % d);
}

/* The signed routine pushes {r4, lr} and calls the unsigned one, with the
 * signs in r4, from its offset 0x28. */
static ALWAYS_INLINE void native_ldivmod(Context *ctx, uint32_t address) {
    uint32_t sp = ctx->r[13], signs;
    int64_t n, d;
    if (!native_ldivmod_fits(ctx)) return;
    mem_write32(ctx, sp - 8u, ctx->r[4]);
    mem_write32(ctx, sp - 4u, ctx->r[14]);
    signs = (uint32_t)((int32_t)ctx->r[1] >> 1) ^ (ctx->r[3] >> 1);
    native_push_ll_udiv(ctx, sp - 8u, signs, address + 0x2Cu);
    n = (int64_t)native_pair(ctx, 0);
    d = (int64_t)native_pair(ctx, 2);
    native_set_pair(ctx, 0, (uint64_t)(n / d));
    native_set_pair(ctx, 2, (uint64_t)(n % d));
}

static ALWAYS_INLINE uint32_t native_uidivmod_cost(Context *ctx) {
    return native_uidivmod_costs[native_bits(ctx->r[0], ctx->r[1])];
}

static ALWAYS_INLINE uint32_t native_idivmod_cost(Context *ctx) {
    uint32_t n = ctx->r[0], d = ctx->r[1];
    if (!(n & 0x80000000u) && !(d & 0x80000000u)) return native_idivmod_costs[native_bits(n, d)];
    return native_idivmod_signed_costs[native_bits(native_magnitude32(n), native_magnitude32(d))];
}

static ALWAYS_INLINE uint32_t native_leading_zeros(uint64_t value) {
    return value == 0 ? 64u : (uint32_t)__builtin_clzll(value);
}

/* A bit at a time while the quotient is short, else a reciprocal, with one
 * more step for a divisor wider than 32 bits. */
static ALWAYS_INLINE uint32_t native_uldivmod_cost_of(uint64_t n, uint64_t d) {
    int32_t longer = (int32_t)native_leading_zeros(d) - (int32_t)native_leading_zeros(n);
    if (longer < 0) return 62u;
    if (longer <= 4) return 75u + 10u * (uint32_t)longer;
    return (d >> 32) != 0 ? 109u : 98u;
}

static ALWAYS_INLINE uint32_t native_uldivmod_cost(Context *ctx) {
    return native_uldivmod_cost_of(native_pair(ctx, 0), native_pair(ctx, 2));
}

static ALWAYS_INLINE uint32_t native_ldivmod_cost(Context *ctx) {
    return 20u + native_uldivmod_cost_of(native_magnitude64(native_pair(ctx, 0)), native_magnitude64(native_pair(ctx, 2)));
}

/* The body of a natives override: the division on the host when it may run
 * there and the budget holds its cost, else the title's own routine, which
 * charges a block at a time. */
#define RECOMP_NATIVE(address, name, original)                               \
    do {                                                                     \
        if (LIKELY(recomp_natives != 0) && native_##name##_fits(ctx)) {      \
            int32_t recomp_cost_ = (int32_t)native_##name##_cost(ctx);       \
            if (LIKELY(BUDGET_LEFT >= recomp_cost_)) {                       \
                BUDGET_LEFT -= recomp_cost_;                                 \
                native_##name(ctx, (address));                               \
                RETURN_TO(ctx->r[14]);                                       \
            }                                                                \
        }                                                                    \
        return original(ctx);                                                \
    } while (0)

/* ---- overrides ----
 * The tokens are pasted as written: RECOMP_OVERRIDE(0x00100001) is the
 * function override_0x00100001, its original original_0x00100001. */
#define RECOMP_OVERRIDE(address) uint32_t override_##address(Context *ctx)
#define RECOMP_OVERRIDE_IN(module, offset) uint32_t override_##module##_##offset(Context *ctx)
#define RECOMP_ORIGINAL(address) original_##address
#define RECOMP_ORIGINAL_IN(module, offset) original_##module##_##offset

#endif
