/* The speed program as a title: program_main for the count of rounds its
   own one-line source holds (rounds.c here or in speed-small), the checksum
   printed, then the process exits.
   expected_output.txt beside each title's source holds its lines. */
#include "runtime.h"

u32 program_main(u32 rounds);
extern u32 speed_rounds;

int main(void) {
    print_text("speed: start");
    u32 rounds = speed_rounds;
    GUEST_OPAQUE(rounds);
    print_hex("speed: checksum ", program_main(rounds));
    return 0;
}
