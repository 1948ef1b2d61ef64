/* Gives entries.c and overrides.h the executable's functions and its writable tables. */
extern RECOMP_HIDDEN uint8_t recomp_stale[];
extern RECOMP_HIDDEN uint32_t recomp_starts[];
uint32_t override_0x00100015(Context *ctx);
uint32_t f_00100000(Context *ctx);
uint32_t f_00100008(Context *ctx);
uint32_t t_00100014(Context *ctx);
