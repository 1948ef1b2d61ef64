/* Threads, sleeps and a polling loop: two workers of the main thread's
   priority each run rounds of a small hash, sleeping between rounds, while
   the main thread polls their done flags; while both workers sleep, the
   main thread only polls, and the machine skips that time.
   expected_output.txt beside this file holds the lines. */
#include "runtime.h"

enum { workers = 2, rounds = 4, steps = 20000, stack_words = 1024 };

static volatile u32 done[workers];
static volatile u32 sums[workers];
static u32 stacks[workers][stack_words] __attribute__((aligned(8)));

static void worker(u32 index) {
    u32 sum = index + 1;
    for (u32 round = 0; round < rounds; ++round) {
        for (u32 i = 0; i < steps; ++i) sum = sum * 1664525u + 1013904223u + (sum >> 7);
        sums[index] = sum;
        svc_sleep_thread(1000000ull * (index + 1));
    }
    done[index] = 1;
    svc_exit_thread();
}

int main(void) {
    print_text("threads: start");
    for (u32 k = 0; k < workers; ++k) {
        u32 handle = 0;
        s32 result = svc_create_thread(&handle, worker, k, &stacks[k][stack_words], 0x30, -2);
        if (result < 0) {
            print_hex("threads: create failed ", (u32)result);
            return 1;
        }
    }
    while (!(done[0] && done[1])) {
    }
    print_hex("threads: sums ", sums[0] ^ sums[1]);
    return 0;
}
