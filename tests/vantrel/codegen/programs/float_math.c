/* A freestanding guest program that computes in the VFP registers: each
   round fills two 6x6 matrices from a small generator, multiplies them in
   single and in double precision, evaluates a polynomial by Horner's rule
   over the products and converts between floating point and integers both
   ways, rounding toward zero and by the current mode. program_main(rounds)
   returns a checksum of the bit patterns and converted values; it is placed
   first, at the image's base, and needs no start-up code. */
typedef unsigned int u32;
typedef unsigned long long u64;

#define N 6

static float fa[N][N], fb[N][N], fc[N][N];
static double da[N][N], db[N][N], dc[N][N];

static u32 next(u32 *state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

static u32 bits_of_float(float f) {
    union { float f; u32 u; } v = {f};
    return v.u;
}

static u32 fold_double(double d) {
    union { double d; u64 u; } v = {d};
    return (u32)v.u ^ (u32)(v.u >> 32);
}

static void fill(u32 *state) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int x = (int)(next(state) & 0xFFFF) - 0x8000;
            int y = (int)(next(state) & 0xFFF) - 0x800;
            fa[i][j] = (float)x / 256.0f;
            fb[i][j] = (float)y * 0.125f;
            da[i][j] = (double)x / 1024.0;
            db[i][j] = (double)y * 3.0 + 0.5;
        }
}

static void multiply_single(void) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            float sum = 0.0f;
            for (int k = 0; k < N; k++) sum += fa[i][k] * fb[k][j];
            fc[i][j] = sum;
        }
}

static void multiply_double(void) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            double sum = 0.0;
            for (int k = 0; k < N; k++) sum += da[i][k] * db[k][j];
            dc[i][j] = sum;
        }
}

/* 0.5 x^4 - 1.25 x^3 + 3 x^2 - 7 x + 11, by Horner's rule. */
static double polynomial(double x) {
    static const double coefficients[] = {0.5, -1.25, 3.0, -7.0, 11.0};
    double y = 0.0;
    for (int k = 0; k < 5; k++) y = y * x + coefficients[k];
    return y;
}

__attribute__((section(".text.entry"), used)) u32 program_main(u32 rounds) {
    u32 sum = 0x811C9DC5u;
    u32 state = 0x2545F491u;
    for (u32 round = 0; round < rounds; round++) {
        fill(&state);
        multiply_single();
        multiply_double();
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) {
                float f = fc[i][j];
                double d = dc[i][j];
                double p = polynomial(d / 65536.0);
                int truncated = (int)f;
                u32 unsigned_part = (u32)(f < 0.0f ? -f : f);
                int from_double = (int)(d / 8.0);
                float back = (float)truncated * 0.5f + (float)unsigned_part;
                sum ^= bits_of_float(f) + fold_double(d);
                sum = sum * 0x01000193u + (u32)truncated;
                sum ^= (u32)from_double + unsigned_part + fold_double(p);
                sum += bits_of_float(back) ^ (u32)(double)(float)p;
                if (f > (float)d) sum = (sum << 3) | (sum >> 29);
            }
    }
    return sum;
}
