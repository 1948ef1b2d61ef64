/* A freestanding guest program that computes in single and double
   precision: each round fills two 6x6 matrices of each precision, multiplies
   them, evaluates a polynomial on the products' diagonals by Horner's rule
   and converts between floats and integers both ways, folding every result's
   bits into a checksum. Only additions, subtractions, multiplications,
   divisions and conversions on normal numbers of moderate size are used, so
   any correctly rounding machine gets the same bits. program_main(rounds)
   returns the checksum; it is placed first, at the image's base, and needs
   no start-up code. The matrices are zeroed data, filled in code; the steps
   stay functions of their own, so the program makes calls. */
typedef unsigned int u32;

#define N 6

static float fa[N][N], fb[N][N], fc[N][N];
static double da[N][N], db[N][N], dc[N][N];

static const float single_terms[] = {0.125f, -1.5f, 3.25f, -0.75f, 2.0f};
static const double double_terms[] = {-0.0625, 0.3, -2.5, 1.0 / 7.0, 4.5};

union single_bits {
    float value;
    u32 word;
};

union double_bits {
    double value;
    u32 words[2];
};

static u32 fold(u32 sum, u32 word) {
    sum ^= word;
    sum *= 0x01000193u;
    return sum ^ (sum >> 15);
}

static u32 fold_single(u32 sum, float value) {
    union single_bits bits;
    bits.value = value;
    return fold(sum, bits.word);
}

static u32 fold_double(u32 sum, double value) {
    union double_bits bits;
    bits.value = value;
    return fold(fold(sum, bits.words[0]), bits.words[1]);
}

__attribute__((noinline)) static void fill(u32 round) {
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            int a = (int)((u32)(i * 7 + j * 3) + round) % 11 - 5;
            int b = (int)((u32)(i * 5 + j * 11) + round * 3u) % 13 - 6;
            fa[i][j] = (float)a * 0.375f + 1.0f / (float)(i + j + 1);
            fb[i][j] = (float)b * 0.25f - (float)(j - i) / 3.0f;
            da[i][j] = (double)fa[i][j] + (double)(i * N + j) / 9.0;
            db[i][j] = (double)b * 1.125 - (double)round / 5.0;
        }
    }
}

__attribute__((noinline)) static void multiply_single(void) {
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            float total = 0.0f;
            for (int k = 0; k < N; k++) total += fa[i][k] * fb[k][j];
            fc[i][j] = total;
        }
    }
}

__attribute__((noinline)) static void multiply_double(void) {
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            double total = 0.0;
            for (int k = 0; k < N; k++) total += da[i][k] * db[k][j];
            dc[i][j] = total;
        }
    }
}

__attribute__((noinline)) static float polynomial_single(float x) {
    float value = single_terms[0];
    for (int k = 1; k < 5; k++) value = value * x + single_terms[k];
    return value;
}

__attribute__((noinline)) static double polynomial_double(double x) {
    double value = double_terms[0];
    for (int k = 1; k < 5; k++) value = value * x + double_terms[k];
    return value;
}

static double magnitude(double x) { return x < 0.0 ? -x : x; }

__attribute__((section(".text.entry"), used)) u32 program_main(u32 rounds) {
    u32 sum = 0x811C9DC5u;
    for (u32 round = 0; round < rounds; round++) {
        fill(round);
        multiply_single();
        multiply_double();
        for (int i = 0; i < N; i++) {
            for (int j = 0; j < N; j++) {
                sum = fold_single(sum, fc[i][j]);
                sum = fold_double(sum, dc[i][j]);
            }
            /* The diagonals, scaled into the polynomials' gentle range. */
            float x = fc[i][i] * 0.0625f;
            double y = dc[i][i] / 64.0;
            float p = polynomial_single(x);
            double q = polynomial_double(y);
            sum = fold_single(sum, p);
            sum = fold_double(sum, q);
            /* Conversions toward zero, signed and unsigned, and back. */
            int truncated = (int)(p * 1000.0f);
            u32 unsigned_part = (u32)(magnitude(q) * 65536.0);
            sum = fold(sum, (u32)truncated);
            sum = fold(sum, unsigned_part);
            sum = fold_single(sum, (float)truncated / 8.0f);
            sum = fold_double(sum, (double)unsigned_part * 0.5 + (double)(int)sum / 1024.0);
            if (q > (double)p) sum += 0x9E3779B9u;
            if (p <= x) sum ^= 0x7F4A7C15u;
        }
    }
    return sum;
}
