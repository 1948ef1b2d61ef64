/* Calls between ARM and Thumb code (interwork.S), for a few inputs, each
   result printed:
     x = 1:          a = 0x0000000A, b = 0x00000187, a + b = 0x00000191
     x = 0x40:       a = 0x000000C7, b = 0x000004AE, a + b = 0x00000575
     x = 0x12345678: a = 0x369D036F, b = 0x111111F6, a + b = 0x47AE1565
   expected_output.txt beside this file holds the lines. */
#include "runtime.h"

u32 interwork_run(u32 x);

int main(void) {
    static const u32 inputs[] = {1, 0x40, 0x12345678};
    print_text("interwork: start");
    for (usize i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
        u32 x = inputs[i];
        GUEST_OPAQUE(x);
        print_hex("interwork: ", interwork_run(x));
    }
    return 0;
}
