/*
 * Sends text and 32-bit values to the debug output, and supplies the memory routines it also uses
 * itself. print_hex builds its line on the stack first, so prefix and value go out as one message.
 */
#include "runtime.h"

usize text_length(const char* text) {
    usize n = 0;
    while (text[n] != 0) ++n;
    return n;
}

usize format_hex(char* out, u32 value) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = '0';
    out[1] = 'x';
    /* Highest digit first: the shift falls from 28 to 0. */
    for (int i = 0; i < 8; ++i) out[2 + i] = digits[(value >> (28 - 4 * i)) & 0xF];
    return 10;
}

void print_text(const char* text) { svc_output_debug_string(text, text_length(text)); }

void print_hex(const char* prefix, u32 value) {
    char line[128];
    usize n = text_length(prefix);
    /* Keeps 10 of the 128 bytes for the value, cutting prefixes beyond 118 characters. */
    if (n > sizeof line - 10) n = sizeof line - 10;
    memcpy(line, prefix, n);
    n += format_hex(line + n, value);
    svc_output_debug_string(line, n);
}

/* Loop-pattern distribution would turn these loops into calls to themselves. */
#define NO_PATTERN_CALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))

NO_PATTERN_CALLS void* memcpy(void* dst, const void* src, usize n) {
    u8* d = dst;
    const u8* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

NO_PATTERN_CALLS void* memset(void* dst, int value, usize n) {
    u8* d = dst;
    while (n--) *d++ = (u8)value;
    return dst;
}
