/* The demo title: prints a start line, a value computed from its read-only
   data, data and BSS with VFP arithmetic and an integer division, then sleeps
   one frame's time a pass, forever.

   The value, worked out by hand (every float step is exact):
     scratch[i] = table[i] * seed + i      = 300, 501, 702, 1103
     sum = bias + sum of weights[i] * scratch[i]
         = 0.25 + 150 + 626.25 + 1404 - 827.25 = 1353.25
     scaled = (u32)(sum * 4)               = 5413
     5413 / 7 = 773 (0x305), remainder 2
     result = 773 << 16 | 2 << 8 | (scratch[3] & 0xFF = 0x4F) = 0x0305024F
   Then it starts a tone on the DSP (dsp.c) and says whether the service
   answered as expected.
   expected_output.txt beside this file holds the three lines. */
#include "runtime.h"

/* .rodata */
const u32 demo_table[4] = {3, 5, 7, 11};
const float demo_weights[4] = {0.5f, 1.25f, 2.0f, -0.75f};

/* .data */
u32 demo_seed = 100;
float demo_bias = 0.25f;
u32 demo_divisor = 7;

/* .bss */
u32 demo_scratch[4];

static u32 compute(void) {
    const u32* table = demo_table;
    const float* weights = demo_weights;
    u32* scratch = demo_scratch;
    GUEST_OPAQUE(table);
    GUEST_OPAQUE(weights);
    GUEST_OPAQUE(scratch);

    for (u32 i = 0; i < 4; ++i) scratch[i] = table[i] * demo_seed + i;
    float sum = demo_bias;
    for (u32 i = 0; i < 4; ++i) sum += weights[i] * (float)scratch[i];
    u32 scaled = (u32)(sum * 4.0f);
    u32 divisor = demo_divisor;
    GUEST_OPAQUE(divisor);
    u32 quotient = scaled / divisor;
    u32 remainder = scaled % divisor;
    return quotient << 16 | remainder << 8 | (scratch[3] & 0xFF);
}

int demo_dsp(void);

int main(void) {
    print_text("demo: start");
    print_hex("demo: result ", compute());
    print_text(demo_dsp() ? "demo: dsp ok" : "demo: dsp failed");
    for (;;) svc_sleep_thread(16713680);  /* one frame of the console */
}
