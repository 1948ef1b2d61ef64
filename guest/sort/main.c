/* The sort-and-checksum program of the interpreter's tests, run as a title:
   two rounds, the checksum printed, then the process exits.
   expected_output.txt beside this file holds the lines. */
#include "runtime.h"

u32 program_main(u32 rounds);

int main(void) {
    print_text("sort: start");
    u32 rounds = 2;
    GUEST_OPAQUE(rounds);
    print_hex("sort: checksum ", program_main(rounds));
    return 0;
}
