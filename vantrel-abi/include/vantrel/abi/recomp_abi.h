/* The records shared byte for byte by generated code and the runtime,
 * interface version 8. The "recomp.h" the code generator writes carries the
 * same records; both sides are checked against the sizes and offsets below.
 * This header compiles as C11 and as C++. */
#ifndef VANTREL_ABI_RECOMP_ABI_H
#define VANTREL_ABI_RECOMP_ABI_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
namespace vantrel::abi {
extern "C" {
#define RECOMP_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#include <stddef.h>
#include <stdint.h>
#define RECOMP_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#ifdef __cplusplus
inline constexpr uint32_t RECOMP_ABI = 8;
inline constexpr uint32_t RECOMP_TRAIL = 64;
inline constexpr uint32_t RECOMP_STOPPED = 0xFFFFFFFFu;
inline constexpr uint32_t NO_START = 0xFFFFFFFFu;
inline constexpr uint32_t NO_ORIGIN = 0xFFFFFFFFu;
inline constexpr uint32_t EXIT_NONE = 0;
inline constexpr uint32_t EXIT_SVC = 1;
inline constexpr uint32_t EXIT_BUDGET = 2;
inline constexpr uint32_t EXIT_UNWIND = 3;
#else
#define RECOMP_ABI 8u
#define RECOMP_TRAIL 64u
#define RECOMP_STOPPED 0xFFFFFFFFu
#define NO_START 0xFFFFFFFFu
#define NO_ORIGIN 0xFFFFFFFFu
#define EXIT_NONE 0u
#define EXIT_SVC 1u
#define EXIT_BUDGET 2u
#define EXIT_UNWIND 3u
#endif

typedef struct Context Context;
typedef struct Host Host;

/* Every generated function: runs the guest from r15 and returns the value
 * written to pc when the guest returned (Thumb in bit 0), or RECOMP_STOPPED. */
typedef uint32_t (*Code)(Context* context);

struct Context {
    uint32_t r[16]; /* r15 without the Thumb bit */
    uint8_t n, z, c, v, q;
    uint8_t thumb;
    uint8_t ge;        /* GE flags in bits 0 to 3 */
    uint8_t exclusive; /* 1 while LDREX has marked exclusive_address */
    int32_t budget;    /* ticks the code may still run */
    uint32_t exit;     /* one of the EXIT_ values */
    uint32_t svc;
    uint32_t depth;
    uint32_t exclusive_address;
    uint32_t tls;
    uint8_t* const* read_pages;  /* 1,048,576 host pages; null = ask the host */
    uint8_t* const* write_pages;
    uint32_t* vfp;   /* s0 to s31 */
    uint32_t* fpscr;
    const Host* host;
    void* user;
    uintptr_t stack_limit;
    uint64_t tick_end;   /* the current tick is tick_end - budget */
    uint64_t tick_last;
    int32_t tick_floor;
    int32_t tick_cost;
    uint32_t tick_at;
    uint32_t ticks;
    uint32_t wait_at;
    uint32_t release_at;
    uint32_t held;
    uint32_t holding;
    int32_t held_floor;
    uint32_t done;
    uint32_t trail[64];
};

struct Host {
    uint8_t (*read8)(Context* context, uint32_t address);
    uint16_t (*read16)(Context* context, uint32_t address);
    uint32_t (*read32)(Context* context, uint32_t address);
    void (*write8)(Context* context, uint32_t address, uint8_t value);
    void (*write16)(Context* context, uint32_t address, uint16_t value);
    void (*write32)(Context* context, uint32_t address, uint32_t value);
    void (*interpret)(Context* context, uint32_t address, uint32_t opcode);
    Code (*lookup)(Context* context, uint32_t address);
    void (*svc)(Context* context, uint32_t number);
};

typedef struct Entry {
    uint32_t address; /* guest address, or offset into a module; Thumb in bit 0 */
    Code code;
} Entry;

typedef struct Module {
    const char* name;
    uint32_t* base; /* written by the host with the load address, 0 while unloaded */
    uint32_t size;
    uint32_t count;
    const Entry* entries;
} Module;

typedef struct Piece {
    uint32_t start;
    uint32_t end; /* excluded */
    uint64_t hash; /* FNV-1a 64 of the bytes */
} Piece;

typedef struct Run {
    uint32_t first;
    uint32_t end; /* excluded */
} Run;

typedef struct Origin {
    uint32_t first; /* index of its first run */
    uint32_t count; /* number of runs */
    uint32_t start; /* entry address or module offset, Thumb bit included */
} Origin;

typedef struct Origins {
    uint32_t count;
    uint32_t piece_count;
    const Piece* pieces;
    const Origin* functions;
    const Run* runs;
    const uint32_t* owners; /* per entry of the image: its function, or NO_ORIGIN */
    uint8_t* stale;
    uint32_t* starts;
} Origins;

#include "vantrel/abi/recomp_abi_layout.h"

#ifdef __cplusplus
} /* extern "C" */
} /* namespace vantrel::abi */
#endif

#endif
