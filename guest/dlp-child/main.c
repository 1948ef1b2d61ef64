/* A Download Play child: says it started, then sleeps. Its read-only
   padding makes the CIA some ten pieces long, so a host sends it over more
   than one pump. */
#include "runtime.h"

const u8 dlp_child_padding[300 * 1024] = {1};

int main(void) {
    print_hex("dlp-child: start ", dlp_child_padding[0]);
    for (;;) svc_sleep_thread(16000000ull);
}
