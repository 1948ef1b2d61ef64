/* The differential runs' float program (6x6 matrix products in single and
   double precision, a polynomial, conversions between floats and integers)
   run as a title: a few rounds, the checksum printed, then the process exits.
   expected_output.txt beside this file holds the lines. */
#include "runtime.h"

u32 program_main(u32 rounds);

int main(void) {
    print_text("float: start");
    u32 rounds = 4;
    GUEST_OPAQUE(rounds);
    print_hex("float: checksum ", program_main(rounds));
    return 0;
}
