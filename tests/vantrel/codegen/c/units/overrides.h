/* what overrides include, see docs/overrides.md. */

#include "recomp.h"
#include "functions.h"
#include "m001_functions.h"

/* the generated functions the overrides replace. */

static inline uint32_t original_0x00100015(Context *ctx) {
    ctx->r[15] = 0x00100014u;
    ctx->thumb = 1;
    return t_00100014(ctx);
}

static inline uint32_t original_cro_a_0x8(Context *ctx) {
    ctx->r[15] = m001_base + 0x8u;
    ctx->thumb = 0;
    return m001_f_00000008(ctx);
}


