/* A freestanding guest program for the interpreter's speed and agreement
   checks: each round fills 2048 words from a xorshift generator, sorts them
   with a heap sort, checks the order and folds them into a checksum with
   32- and 64-bit multiplies. Every round starts the generator from the same
   seed, so every round runs the same instructions and a run of N rounds
   takes a + b N of them. program_main(rounds) returns the checksum; it is
   placed first, at the image's base, and needs no start-up code. Built
   with WITH_DIVISION it also divides through the library's routines, with
   WITH_FLOAT it computes in single and double precision. */
typedef unsigned int u32;
typedef unsigned long long u64;

#define COUNT 2048

static u32 values[COUNT];

static void sift_down(u32 *a, u32 start, u32 end) {
    u32 root = start;
    while (2 * root + 1 <= end) {
        u32 child = 2 * root + 1;
        if (child + 1 <= end && a[child] < a[child + 1]) child++;
        if (a[root] >= a[child]) return;
        u32 t = a[root];
        a[root] = a[child];
        a[child] = t;
        root = child;
    }
}

static void heap_sort(u32 *a, u32 n) {
    for (u32 start = n / 2; start-- > 0;) sift_down(a, start, n - 1);
    for (u32 end = n - 1; end > 0; end--) {
        u32 t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift_down(a, 0, end - 1);
    }
}

__attribute__((section(".text.entry"), used)) u32 program_main(u32 rounds) {
    u32 sum = 0x811C9DC5u;
    for (u32 round = 0; round < rounds; round++) {
        u32 state = 0x2545F491u;
        for (u32 k = 0; k < COUNT; k++) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            values[k] = state;
        }
        heap_sort(values, COUNT);
        for (u32 k = 0; k < COUNT; k++) {
            if (k > 0 && values[k - 1] > values[k]) return 0xBAD00000u | k;  /* never when the sort works */
            u64 product = (u64)(sum ^ values[k]) * 0xC2B2AE3Du;
            sum = (u32)(product >> 32) ^ (u32)product;
            sum = sum * 0x01000193u + round;
#ifdef WITH_DIVISION
            /* The library's 32- and 64-bit division routines: the core has
               no divide instruction. */
            u32 divisor = (values[k] >> 20) | 1u;
            sum ^= values[k] / divisor + values[k] % (k + 1u);
            u64 wide = product | (u64)values[k] << 32;
            u64 wide_divisor = ((u64)(sum | 1u) << (k & 31)) | 3u;
            sum += (u32)(wide / wide_divisor) ^ (u32)(wide % wide_divisor);
#endif
#ifdef WITH_FLOAT
            /* Single and double precision arithmetic, compares and
               conversions through the VFP registers. */
            float f = (float)(values[k] >> 8) * 0.25f - (float)k;
            double d = (double)values[k] / 3.0 + (double)f * 1.5;
            if (d > 1.0e9) d = d * 0.5 - 7.25;
            sum ^= (u32)(int)f ^ (u32)(u64)d;
#endif
        }
    }
    return sum;
}
