/* The module's counterpart, with the base that its offsets are added to. */
extern uint32_t m001_base;
extern RECOMP_HIDDEN uint8_t m001_recomp_stale[];
extern RECOMP_HIDDEN uint32_t m001_recomp_starts[];
uint32_t override_cro_a_0x8(Context *ctx);
uint32_t m001_f_00000000(Context *ctx);
uint32_t m001_f_00000008(Context *ctx);
