/* The sizes and offsets of the records shared with generated code, checked
 * wherever the records are compiled: by the runtime through recomp_abi.h, and
 * as C after the code generator's "recomp.h", so the two cannot drift apart.
 * Compiles as C11 and as C++. */
#ifndef VANTREL_ABI_RECOMP_ABI_LAYOUT_H
#define VANTREL_ABI_RECOMP_ABI_LAYOUT_H

#ifndef __cplusplus
#include <stddef.h>
#endif

#ifndef RECOMP_STATIC_ASSERT
#ifdef __cplusplus
/* Reached when the including file has not defined the macro; recomp_abi.h defines it before
   including this header. C++ and C11 spell the keyword differently, hence the two forms. */
#define RECOMP_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define RECOMP_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#endif

/* 0xD0 bytes up to `trail` plus 64 words of 4 bytes make 464. A change to the trail's length shows
   up here, since its offset would stay the same. */
RECOMP_STATIC_ASSERT(sizeof(Context) == 464, "Context is 464 bytes");
/* The sixteen 4-byte registers end at 0x40. */
RECOMP_STATIC_ASSERT(offsetof(Context, n) == 0x40, "Context.n");
/* With `n` at 0x40 and `q` at 0x44, the single-byte flags between them have one place each. */
RECOMP_STATIC_ASSERT(offsetof(Context, q) == 0x44, "Context.q");
RECOMP_STATIC_ASSERT(offsetof(Context, thumb) == 0x45, "Context.thumb");
RECOMP_STATIC_ASSERT(offsetof(Context, ge) == 0x46, "Context.ge");
RECOMP_STATIC_ASSERT(offsetof(Context, exclusive) == 0x47, "Context.exclusive");
/* Eight single bytes fill 0x40 to 0x47, so `budget` is aligned without padding. A ninth byte would
   shift everything from here on. */
RECOMP_STATIC_ASSERT(offsetof(Context, budget) == 0x48, "Context.budget");
RECOMP_STATIC_ASSERT(offsetof(Context, exit) == 0x4C, "Context.exit");
RECOMP_STATIC_ASSERT(offsetof(Context, svc) == 0x50, "Context.svc");
RECOMP_STATIC_ASSERT(offsetof(Context, depth) == 0x54, "Context.depth");
RECOMP_STATIC_ASSERT(offsetof(Context, exclusive_address) == 0x58, "Context.exclusive_address");
RECOMP_STATIC_ASSERT(offsetof(Context, tls) == 0x5C, "Context.tls");
/* Six 4-byte fields from 0x48 end exactly at 0x60, a multiple of 8, so the pointers start without
   a gap. */
RECOMP_STATIC_ASSERT(offsetof(Context, read_pages) == 0x60, "Context.read_pages");
/* Eight bytes after `read_pages`: the layout assumes 64-bit pointers, and a 32-bit build stops at
   these checks. */
RECOMP_STATIC_ASSERT(offsetof(Context, write_pages) == 0x68, "Context.write_pages");
RECOMP_STATIC_ASSERT(offsetof(Context, vfp) == 0x70, "Context.vfp");
RECOMP_STATIC_ASSERT(offsetof(Context, fpscr) == 0x78, "Context.fpscr");
RECOMP_STATIC_ASSERT(offsetof(Context, host) == 0x80, "Context.host");
RECOMP_STATIC_ASSERT(offsetof(Context, user) == 0x88, "Context.user");
RECOMP_STATIC_ASSERT(offsetof(Context, stack_limit) == 0x90, "Context.stack_limit");
RECOMP_STATIC_ASSERT(offsetof(Context, tick_end) == 0x98, "Context.tick_end");
RECOMP_STATIC_ASSERT(offsetof(Context, tick_last) == 0xA0, "Context.tick_last");
/* From here to `done` lie ten 4-byte fields, 40 bytes, which bring `trail` to 0xD0. An added field
   has to be matched in the generator's records and in these numbers. */
RECOMP_STATIC_ASSERT(offsetof(Context, tick_floor) == 0xA8, "Context.tick_floor");
RECOMP_STATIC_ASSERT(offsetof(Context, tick_cost) == 0xAC, "Context.tick_cost");
RECOMP_STATIC_ASSERT(offsetof(Context, tick_at) == 0xB0, "Context.tick_at");
RECOMP_STATIC_ASSERT(offsetof(Context, ticks) == 0xB4, "Context.ticks");
RECOMP_STATIC_ASSERT(offsetof(Context, wait_at) == 0xB8, "Context.wait_at");
RECOMP_STATIC_ASSERT(offsetof(Context, release_at) == 0xBC, "Context.release_at");
RECOMP_STATIC_ASSERT(offsetof(Context, held) == 0xC0, "Context.held");
RECOMP_STATIC_ASSERT(offsetof(Context, holding) == 0xC4, "Context.holding");
RECOMP_STATIC_ASSERT(offsetof(Context, held_floor) == 0xC8, "Context.held_floor");
RECOMP_STATIC_ASSERT(offsetof(Context, done) == 0xCC, "Context.done");
RECOMP_STATIC_ASSERT(offsetof(Context, trail) == 0xD0, "Context.trail");
RECOMP_STATIC_ASSERT(sizeof(Host) == 72, "Host is 72 bytes");
/* The last of nine function pointers, 8 × 8 = 64. The order of the others is not checked here, so
   swapping two of them would still compile. */
RECOMP_STATIC_ASSERT(offsetof(Host, svc) == 64, "Host.svc");
RECOMP_STATIC_ASSERT(sizeof(Entry) == 16, "Entry is 16 bytes");
/* The 4-byte address is followed by 4 bytes of padding, because the function pointer needs 8-byte
   alignment. */
RECOMP_STATIC_ASSERT(offsetof(Entry, code) == 8, "Entry.code");
RECOMP_STATIC_ASSERT(sizeof(Module) == 32, "Module is 32 bytes");
RECOMP_STATIC_ASSERT(offsetof(Module, base) == 8, "Module.base");
RECOMP_STATIC_ASSERT(offsetof(Module, size) == 16, "Module.size");
/* Two 4-byte fields share the slot at 16 to 23, so `entries` follows at 24 without padding. */
RECOMP_STATIC_ASSERT(offsetof(Module, count) == 20, "Module.count");
RECOMP_STATIC_ASSERT(offsetof(Module, entries) == 24, "Module.entries");
RECOMP_STATIC_ASSERT(sizeof(Piece) == 16, "Piece is 16 bytes");
RECOMP_STATIC_ASSERT(offsetof(Piece, hash) == 8, "Piece.hash");
RECOMP_STATIC_ASSERT(sizeof(Run) == 8, "Run is 8 bytes");
/* Three 4-byte fields and no tail padding, so an array of origins steps by 12 bytes. */
RECOMP_STATIC_ASSERT(sizeof(Origin) == 12, "Origin is 12 bytes");
RECOMP_STATIC_ASSERT(offsetof(Origin, start) == 8, "Origin.start");
/* Two 4-byte counts and six pointers: 8 + 48 = 56. It is also the step from one image's table to
   the next. */
RECOMP_STATIC_ASSERT(sizeof(Origins) == 56, "Origins is 56 bytes");
RECOMP_STATIC_ASSERT(offsetof(Origins, pieces) == 8, "Origins.pieces");
RECOMP_STATIC_ASSERT(offsetof(Origins, functions) == 16, "Origins.functions");
RECOMP_STATIC_ASSERT(offsetof(Origins, runs) == 24, "Origins.runs");
RECOMP_STATIC_ASSERT(offsetof(Origins, owners) == 32, "Origins.owners");
RECOMP_STATIC_ASSERT(offsetof(Origins, stale) == 40, "Origins.stale");
RECOMP_STATIC_ASSERT(offsetof(Origins, starts) == 48, "Origins.starts");

#endif
