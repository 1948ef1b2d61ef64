/*
 * Ties guest addresses to compiled functions, for the executable and for one module. The
 * executable's entries hold whole addresses, the module's hold offsets to which m001_base is
 * added. Both sides also have origin tables, which recomp_origins gathers with the writable stale
 * and start arrays. Counts are written apart from their tables, so a new row means changing both.
 */
#include "recomp.h"
#include "functions.h"

RECOMP_EXPORT const uint32_t recomp_entry_count = 4;
/* The odd 0x00100015 carries the Thumb bit, and its override stands where t_00100014 would. */
RECOMP_EXPORT const Entry recomp_entries[] = {
    {0x00100000u, f_00100000},
    {0x00100008u, f_00100008},
    {0x00100010u, f_00100008},
    {0x00100015u, override_0x00100015},
};

RECOMP_HIDDEN uint8_t recomp_stale[3];
RECOMP_HIDDEN uint32_t recomp_starts[3] = {0x00100000u, 0x00100008u, 0x00100014u};
static const Piece origin_pieces[] = {
    {0x00100000u, 0x00100008u, 0x13B3FD09BB062E99ull},
    {0x00100008u, 0x00100014u, 0x6D33308C554E570Bull},
    {0x00100014u, 0x00100018u, 0x23A2B976F9FEFB11ull},
};
static const Origin origin_functions[] = {
    {0, 1, 0x00100000u},
    {1, 1, 0x00100008u},
    {2, 1, 0x00100014u},
};
static const Run origin_runs[] = {
    {0, 1},
    {1, 2},
    {2, 3},
};
/* Parallel to recomp_entries: entries 1 and 2 both lead to function 1, and the override's
   4294967295 is no index into origin_functions. */
static const uint32_t origin_owners[] = {
    0u,
    1u,
    1u,
    4294967295u,
};

#include "m001_functions.h"

uint32_t m001_base;
static const Entry m001_entries[] = {
    {0x00000000u, m001_f_00000000},
    {0x00000008u, override_cro_a_0x8},
};

RECOMP_HIDDEN uint8_t m001_recomp_stale[2];
RECOMP_HIDDEN uint32_t m001_recomp_starts[2] = {0x00000000u, 0x00000008u};
static const Piece m001_origin_pieces[] = {
    {0x00000000u, 0x00000008u, 0x13B3FD09BB062E99ull},
    {0x00000008u, 0x00000010u, 0x3C019F016B2E7259ull},
};
static const Origin m001_origin_functions[] = {
    {0, 1, 0x00000000u},
    {1, 1, 0x00000008u},
};
static const Run m001_origin_runs[] = {
    {0, 1},
    {1, 2},
};
static const uint32_t m001_origin_owners[] = {
    0u,
    4294967295u,
};

RECOMP_EXPORT const uint32_t recomp_abi = RECOMP_ABI;
RECOMP_EXPORT const uint32_t recomp_generation = 6u;
RECOMP_EXPORT const uint32_t recomp_module_count = 1;
/* The size 0x10 is where the last m001 piece ends. */
RECOMP_EXPORT const Module recomp_modules[] = {
    {"cro_a", &m001_base, 0x10u, 2, m001_entries},
};
RECOMP_EXPORT const Origins recomp_origins[] = {
    {3, 3, origin_pieces, origin_functions, origin_runs, origin_owners, recomp_stale, recomp_starts},
    {2, 2, m001_origin_pieces, m001_origin_functions, m001_origin_runs, m001_origin_owners, m001_recomp_stale, m001_recomp_starts},
};
