/* A CPU-bound program of our own for the speed checks, one function behind
   program_main(rounds) as in the interpreter's compiled program, so that the
   same C runs as a title, on the host and under qemu-arm. Each round sorts
   512 words with an insertion sort, multiplies two 8x8 matrices in integers
   and in single precision, takes the CRC-32 of the sorted words and runs a
   small state machine over them; everything starts from the previous
   round's checksum, so no round can be folded or hoisted out of the loop.
   The float values stay small whole numbers and halves, exact in single
   precision, so every build gets the same bits. */
typedef unsigned int u32;
typedef unsigned long long u64;

#define COUNT 512
#define N 8

static u32 words[COUNT];
static u32 ia[N][N], ib[N][N], ic[N][N];
static float fa[N][N], fb[N][N], fc[N][N];

static u32 next(u32 *state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

static void insertion_sort(u32 *a, u32 n) {
    for (u32 i = 1; i < n; i++) {
        u32 v = a[i];
        u32 j = i;
        while (j > 0 && a[j - 1] > v) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = v;
    }
}

static u32 crc32(const u32 *a, u32 n) {
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; i++) {
        for (u32 b = 0; b < 4; b++) {
            crc ^= (a[i] >> (8 * b)) & 0xFF;
            for (u32 k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

static u32 float_bits(float f) {
    union { float f; u32 u; } v = {f};
    return v.u;
}

static u32 matrices(u32 *state) {
    for (u32 i = 0; i < N; i++)
        for (u32 j = 0; j < N; j++) {
            ia[i][j] = next(state);
            ib[i][j] = next(state);
            fa[i][j] = (float)(int)((ia[i][j] & 0xFF) - 0x80) * 0.5f;
            fb[i][j] = (float)(int)(ib[i][j] & 0x3F);
        }
    u32 sum = 0;
    for (u32 i = 0; i < N; i++)
        for (u32 j = 0; j < N; j++) {
            u32 s = 0;
            float f = 0.0f;
            for (u32 k = 0; k < N; k++) {
                s += ia[i][k] * ib[k][j];
                f += fa[i][k] * fb[k][j];
            }
            ic[i][j] = s;
            fc[i][j] = f;
            sum = (sum << 5 | sum >> 27) ^ s ^ float_bits(f) ^ (u32)(int)f;
        }
    return sum;
}

/* Counts the runs of rising, falling and equal low nibbles as a machine of
   three states; the transitions fold into the result. */
static u32 state_machine(const u32 *a, u32 n) {
    enum { EQUAL, RISING, FALLING } state = EQUAL;
    u32 result = 0x12345678u;
    for (u32 i = 1; i < n; i++) {
        u32 x = a[i - 1] & 0xF;
        u32 y = a[i] & 0xF;
        switch (state) {
        case EQUAL:
            if (y > x) state = RISING;
            else if (y < x) state = FALLING;
            result += 3;
            break;
        case RISING:
            if (y < x) { state = FALLING; result ^= i; }
            else if (y == x) state = EQUAL;
            result = result * 33u + 1;
            break;
        case FALLING:
            if (y > x) { state = RISING; result += i << 3; }
            else if (y == x) state = EQUAL;
            result = (result >> 3) | (result << 29);
            break;
        }
    }
    return result ^ (u32)state;
}

__attribute__((section(".text.entry"), used)) u32 program_main(u32 rounds) {
    u32 checksum = 0x9E3779B9u;
    for (u32 round = 0; round < rounds; round++) {
        u32 state = checksum | 1u;
        for (u32 k = 0; k < COUNT; k++) words[k] = next(&state);
        insertion_sort(words, COUNT);
        u32 crc = crc32(words, COUNT);
        u32 product = matrices(&state);
        u32 machine = state_machine(words, COUNT);
        checksum = (checksum ^ crc) * 0x01000193u + product + (machine << 1) + round;
    }
    return checksum;
}
