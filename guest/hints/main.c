/* Calls a Thumb function that only a pointer computed at run time reaches
   (hidden.S) and prints what it returns:
     hidden_sum(1000) = 1000 * 1001 * 2001 / 6 = 333833500 = 0x13E5E51C
   expected_output.txt beside this file holds the lines. */
#include "runtime.h"

void hints_anchor(void);
extern const u32 hints_delta;

int main(void) {
    print_text("hints: start");
    u32 address = (u32)&hints_anchor;
    GUEST_OPAQUE(address);
    u32 (*hidden)(u32) = (u32 (*)(u32))(address + hints_delta);
    u32 n = 1000;
    GUEST_OPAQUE(n);
    print_hex("hints: sum ", hidden(n));
    return 0;
}
