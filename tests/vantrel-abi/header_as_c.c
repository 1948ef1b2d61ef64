/* Compiles the interface header as C11: its static assertions run here too. */
#include "vantrel/abi/recomp_abi.h"

unsigned vantrel_abi_context_size_from_c(void) { return (unsigned)sizeof(Context); }
unsigned vantrel_abi_trail_offset_from_c(void) { return (unsigned)offsetof(Context, trail); }
