/* A stand-in for a recompiled library with a single entry point, generation
 * 6 and no origins table: the boot tests build it next to the shared
 * fixtures to tell a rebuilt library from the one it replaced. */
#include <stdint.h>

#include "vantrel/abi/recomp_abi.h"

#define EXPORT __attribute__((visibility("default")))

static uint32_t code_only(Context* c) { (void)c; return 1; }

EXPORT const uint32_t recomp_abi = 8;
EXPORT const Entry recomp_entries[] = {{0x00100000u, code_only}};
EXPORT const uint32_t recomp_entry_count = 1;
EXPORT const Module recomp_modules[1] = {{0}};
EXPORT const uint32_t recomp_module_count = 0;
EXPORT const uint32_t recomp_generation = 6;
