/*
 * Turns ARM VFP instruction words into C statements, appended to an output string, that act on the
 * registers in ctx. translate_vfp takes arithmetic, translate_vfp_transfer moves to and from core
 * registers, and translate_vfp_memory loads and stores. These three return true on every path,
 * because a form they do not write out goes to emit_interpret_vfp, which emits an INTERPRET call
 * and records the address. Registers live in ctx->vfp as words: single s is word s, double d is
 * words 2d and 2d + 1, low word first. Arithmetic and register-to-register moves pass through
 * write_vfp_vector, which adds a run-time check for vector lengths.
 */
#include "vantrel/codegen/vfp.h"

#include <algorithm>

#include <fmt/format.h>

#include "fields.h"
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {
namespace {

// Bits 11 to 9 as 101 cover coprocessors 10 and 11. Bit 8, left out here, tells them apart and is
// the precision bit that registers_of reads.
bool is_vfp_coprocessor(std::uint32_t instruction) { return bits(instruction, 11, 9) == 0b101; }

// The instruction's registers in its precision: full numbers.
struct Registers {
    bool wide;
    std::uint32_t d, n, m;
};

// The extra bit sits at opposite ends: above the four-bit field for a double, below it for a
// single. With Vd = 3 and D = 1 a double is number 19 and a single is number 7.
Registers registers_of(std::uint32_t instruction) {
    const bool wide = bits(instruction, 8, 8) == 1;
    const std::uint32_t vd = bits(instruction, 15, 12), vn = bits(instruction, 19, 16), vm = bits(instruction, 3, 0);
    const std::uint32_t dbit = bits(instruction, 22, 22), nbit = bits(instruction, 7, 7), mbit = bits(instruction, 5, 5);
    if (wide) return {true, dbit * 16 + vd, nbit * 16 + vn, mbit * 16 + vm};
    return {false, vd * 2 + dbit, vn * 2 + nbit, vm * 2 + mbit};
}

// The value text of a register in the instruction's precision.
std::string value(bool wide, std::uint32_t reg) {
    // Doubles are reduced modulo 16, so number 19 reads register 3. Single numbers already lie in
    // 0 to 31.
    return wide ? fmt::format("vfp_d(ctx, {})", reg % 16) : fmt::format("vfp_s(ctx, {})", reg);
}

// Uses the same reduction as value. The semicolon is part of the text, so callers must not add
// one.
std::string set_value(bool wide, std::uint32_t reg, std::string_view expression) {
    return wide ? fmt::format("vfp_set_d(ctx, {}, {});", reg % 16, expression)
                : fmt::format("vfp_set_s(ctx, {}, {});", reg, expression);
}

// Indexed by op. translate_vfp computes 0 to 7 from the opcode bits and passes 8 for division, so
// the order is tied to the encoding. The same number goes into the vfp_vector call, so renumbering
// here would change that call too.
constexpr std::string_view expressions[9] = {
    "acc + a * b", "acc - a * b", "-acc + a * b", "-acc - a * b", "a * b", "-(a * b)", "a + b", "a - b", "a / b",
};

void arithmetic(std::string& out, const Registers& r, std::uint32_t op) {
    // The operands are copied into locals with the names used in the expressions table before the
    // destination is written, so d may equal n or m. acc, the old destination, is loaded for every
    // op although just 0 to 3 use it.
    const std::string body = fmt::format("{} a = {}, b = {}, acc = {}; {}", r.wide ? "double" : "float",
                                         value(r.wide, r.n), value(r.wide, r.m), value(r.wide, r.d),
                                         set_value(r.wide, r.d, expressions[op]));
    write_vfp_vector(out, r.wide, op, r.d, r.n, r.m, body);
}

// VMOV (register), VABS, VNEG and VSQRT: ops 9 to 12. The first three move
// bits: no flush, NaN payloads kept.
void unary(std::string& out, const Registers& r, std::uint32_t op) {
    // Indexed by op - 9: 9 copies, 10 clears the sign bit, 11 flips it.
    constexpr std::string_view operations[3] = {"", " & 0x7FFFFFFFu", " ^ 0x80000000u"};
    std::string body;
    if (op == 12) {
        body = r.wide ? fmt::format("double v = {}; {}", value(true, r.m), set_value(true, r.d, "sqrt(v)"))
                      : set_value(false, r.d, fmt::format("sqrtf({})", value(false, r.m)));
    } else if (r.wide) {
        // A double's sign is the top bit of its high word, so the mask goes there and the low word
        // is copied as is. Negating d1 into d0 reads words 2 and 3, flips the top bit of word 3,
        // then writes words 0 and 1.
        const std::uint32_t d = r.d % 16, m = r.m % 16;
        body = fmt::format("uint32_t low = ctx->vfp[{}], high = ctx->vfp[{}]{}; ctx->vfp[{}] = low; ctx->vfp[{}] = high;",
                           2 * m, 2 * m + 1, operations[op - 9], 2 * d, 2 * d + 1);
    } else {
        body = fmt::format("ctx->vfp[{}] = ctx->vfp[{}]{};", r.d, r.m, operations[op - 9]);
    }
    // The Vn bits hold part of the opcode in these forms, so there is no first operand and r.d
    // fills that argument.
    write_vfp_vector(out, r.wide, op, r.d, r.d, r.m, body);
}

// p q r s = 1 1 1 1: by Vn and N.
void extension(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t instruction,
               const Registers& r) {
    const std::uint32_t opc2 = bits(instruction, 19, 16), nbit = bits(instruction, 7, 7);
    const std::uint32_t vd = bits(instruction, 15, 12), dbit = bits(instruction, 22, 22);
    const std::uint32_t vm = bits(instruction, 3, 0), mbit = bits(instruction, 5, 5);
    // registers_of applies one precision to both sides, but a conversion can mix them. These
    // numbers serve the side that is a 32-bit word when bit 8 describes the other side.
    const std::uint32_t single_d = vd * 2 + dbit, single_m = vm * 2 + mbit;
    // A case that returns has written its text; one that breaks reaches the interpreter call at
    // the end. Compares and conversions are scalar at any vector length, so they skip
    // write_vfp_vector.
    switch (opc2) {
    case 0b0000: return unary(out, r, nbit ? 10 : 9);
    case 0b0001: return unary(out, r, nbit ? 12 : 11);
    case 0b0100:  // VCMP, VCMPE: the E bit is not looked at, both compare quietly
        return line(out, "vfp_compare(ctx, {}, {});", value(r.wide, r.d), value(r.wide, r.m));
    case 0b0101: return line(out, "vfp_compare(ctx, {}, 0.0);", value(r.wide, r.d));
    case 0b0111:
        if (!nbit) break;  // no VFPv2 form
        // Bit 8 gives the source precision. When it is clear, r.m is a proper single number but
        // r.d is numbered as a single too, so the double destination comes from vd. When it is
        // set, the destination is single_d.
        if (!r.wide) return line(out, "vfp_set_d(ctx, {}, (double)vfp_s(ctx, {}));", vd, r.m);
        return line(out, "vfp_set_s(ctx, {}, (float)vfp_d(ctx, {}));", single_d, r.m % 16);
    // The integer sits in a single-numbered word even when the result is a double. N set means
    // signed: 0xFFFFFFFF becomes -1.0 with N and 4294967295.0 without.
    case 0b1000: {
        // From a 32-bit integer, through double (exact), rounded to float once.
        const std::string source = nbit ? fmt::format("(double)(int32_t)ctx->vfp[{}]", single_m)
                                        : fmt::format("(double)ctx->vfp[{}]", single_m);
        if (r.wide) return line(out, "vfp_set_d(ctx, {}, {});", r.d % 16, source);
        return line(out, "vfp_set_s(ctx, {}, (float){});", r.d, source);
    }
    case 0b1100:
    case 0b1101: {
        if (!nbit) break;  // VCVTR rounds by FPSCR's mode: the interpreter's
        // A single source is widened first, so both precisions share the same two helpers. The
        // integer result is stored straight into one word, whatever the source precision.
        const std::string source = r.wide ? value(true, r.m) : fmt::format("(double){}", value(false, r.m));
        return line(out, "ctx->vfp[{}] = {}({});", single_d, opc2 == 0b1100 ? "vfp_to_u32" : "vfp_to_s32", source);
    }
    default: break;
    }
    emit_interpret_vfp(out, context, address, instruction);
}

}  // namespace

// Emits the call and records its address together, so context.interpreted holds the address of
// each instruction handed over here.
void emit_interpret_vfp(std::string& out, TranslationContext& context, std::uint32_t address,
                        std::uint32_t instruction) {
    line(out, "INTERPRET({}, 0x{}u);", address_text(context, address), hex8(instruction));
    context.interpreted.push_back(address);
}

void write_vfp_vector(std::string& out, bool wide, std::uint32_t op, std::uint32_t d, std::uint32_t n,
                      std::uint32_t m, std::string_view body) {
    // The first bank, d0 to d3 or s0 to s7, is scalar whatever length FPSCR holds, so a
    // destination there needs no run-time test: a double result in d3 gets the plain block, one in
    // d4 gets the test. The braces in both forms keep the body's locals from clashing with the
    // next instruction's.
    if (d < (wide ? 4u : 8u)) {
        line(out, "{{ {} }}", body);
        return;
    }
    line(out, "if (UNLIKELY(*ctx->fpscr & FPSCR_LEN)) vfp_vector(ctx, {}, {}, {}, {}, {}); else {{ {} }}", op,
         wide ? 1 : 0, d, n, m, body);
}

bool translate_vfp(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t instruction) {
    if (!is_vfp_coprocessor(instruction)) {
        emit_interpret_vfp(out, context, address, instruction);
        return true;
    }
    const Registers r = registers_of(instruction);
    // Joins bits 23, 21 and 20; bit 22 between them is D, part of a register number. For values 0
    // to 3, s becomes the low bit of op: pqr = 3 with s = 1 gives 7, which is a - b.
    const std::uint32_t pqr = (bits(instruction, 23, 23) << 2) | (bits(instruction, 21, 21) << 1) | bits(instruction, 20, 20);
    const std::uint32_t s = bits(instruction, 6, 6);
    if (pqr <= 0b011) {
        arithmetic(out, r, pqr * 2 + s);
    } else if (pqr == 0b100 && s == 0) {
        arithmetic(out, r, 8);
    } else if (pqr == 0b111 && s == 1) {
        extension(out, context, address, instruction, r);
    } else {
        // Reached by pqr 5 and 6, by 4 with s set, and by 7 with s clear.
        emit_interpret_vfp(out, context, address, instruction);
    }
    return true;
}

bool translate_vfp_transfer(std::string& out, TranslationContext& context, std::uint32_t address,
                            std::uint32_t instruction) {
    const std::uint32_t cp = bits(instruction, 11, 8), opc1 = bits(instruction, 23, 21);
    const std::uint32_t rt = bits(instruction, 15, 12), vn = bits(instruction, 19, 16);
    const bool to_core = bits(instruction, 20, 20) == 1;
    const bool vfp = cp == 10 || cp == 11;
    if (vfp && opc1 == 0b111 && vn == 0b0001) {
        if (to_core && rt != 15) {
            line(out, "ctx->r[{}] = *ctx->fpscr;", rt);
        } else if (to_core) {
            // Register 15 as the target stands for the condition flags. An FPSCR of 0x60000000
            // sets z and c and clears n and v.
            line(out, "{ uint32_t f = *ctx->fpscr; ctx->n = f >> 31; ctx->z = (f >> 30) & 1; ctx->c = (f >> 29) & 1; "
                      "ctx->v = (f >> 28) & 1; }");
        } else {
            // In ARM state r15 reads as the instruction's address plus 8, which is known at
            // translation time.
            line(out, "*ctx->fpscr = {};", rt == 15 ? address_text(context, address + 8) : fmt::format("ctx->r[{}]", rt));
        }
        return true;
    }
    if (vfp && opc1 == 0b000 && rt != 15) {
        // N is the low bit of a single's number: Vn = 5 with N = 1 is word 11.
        const std::uint32_t word = vn * 2 + bits(instruction, 7, 7);
        if (to_core) line(out, "ctx->r[{}] = ctx->vfp[{}];", rt, word);
        else line(out, "ctx->vfp[{}] = ctx->r[{}];", word, rt);
        return true;
    }
    // FPSID, FPEXC and the other system registers, the high-word moves, r15 in a plain move.
    emit_interpret_vfp(out, context, address, instruction);
    return true;
}

// Lists words in memory order, two for each double, and wraps at 32: two doubles from number 15
// give words 30, 31, 0 and 1.
std::vector<std::string> vfp_word_names(bool wide, std::uint32_t first, std::uint32_t count) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t reg = first + i;
        if (wide) {
            names.push_back(fmt::format("ctx->vfp[{}]", (2 * reg) % 32));
            names.push_back(fmt::format("ctx->vfp[{}]", (2 * reg + 1) % 32));
        } else {
            names.push_back(fmt::format("ctx->vfp[{}]", reg % 32));
        }
    }
    return names;
}

bool translate_vfp_memory(std::string& out, TranslationContext& context, std::uint32_t address,
                          std::uint32_t instruction) {
    if (!is_vfp_coprocessor(instruction)) {
        emit_interpret_vfp(out, context, address, instruction);
        return true;
    }
    const bool wide = bits(instruction, 8, 8) == 1;
    const bool p = bits(instruction, 24, 24), u = bits(instruction, 23, 23), w = bits(instruction, 21, 21);
    const bool load = bits(instruction, 20, 20) == 1;
    const std::uint32_t rn = bits(instruction, 19, 16), vd = bits(instruction, 15, 12), dbit = bits(instruction, 22, 22);
    const std::uint32_t imm8 = bits(instruction, 7, 0), off = imm8 * 4;

    // This encoding shares the load and store space, so it must be picked out before P, U and W
    // are read as an addressing mode.
    if (bits(instruction, 27, 25) == 0b110 && !p && !u && !w && dbit) {
        // VMOV of two core registers to or from two singles or one double.
        const std::uint32_t rt = bits(instruction, 15, 12), rt2 = rn;
        if (rt == 15 || rt2 == 15) {
            emit_interpret_vfp(out, context, address, instruction);
            return true;
        }
        const std::uint32_t vm = bits(instruction, 3, 0);
        const std::uint32_t w1 = wide ? vm * 2 : vm * 2 + bits(instruction, 5, 5);
        // The two singles are consecutive and wrap, so word 31 is paired with word 0.
        const std::uint32_t w2 = wide ? vm * 2 + 1 : (w1 + 1) % 32;
        if (load) line(out, "ctx->r[{}] = ctx->vfp[{}]; ctx->r[{}] = ctx->vfp[{}];", rt, w1, rt2, w2);
        else line(out, "ctx->vfp[{}] = ctx->r[{}]; ctx->vfp[{}] = ctx->r[{}];", w1, rt, w2, rt2);
        return true;
    }
    // Write-back would end by assigning ctx->r[15], so this form leaves before any text has been
    // written.
    if (rn == 15 && w) {
        emit_interpret_vfp(out, context, address, instruction);
        return true;
    }

    const std::string base = rn == 15 ? address_text(context, address + 8) : fmt::format("ctx->r[{}]", rn);
    // Increment-after and the positive offset start at base (or above it);
    // everything else below it.
    const std::string start = (p && u && !w) ? fmt::format("base + 0x{}u", hex(off))
                              : u            ? std::string("base")
                                             : fmt::format("base - 0x{}u", hex(off));
    // With imm8 = 3 and a base of 0x1000, p is 0x100C for a positive offset, 0x1000 for
    // increment-after and 0xFF4 when U is clear. The brace opened here is closed by the last line
    // of text, so a return in between would leave the output unbalanced.
    line(out, "{{ uint32_t base = {}, p = {};", base, start);

    const bool single_register = p && !w;  // VLDR, VSTR
    // imm8 counts words, so doubles halve it and an odd word is dropped: 5 gives two doubles.
    std::uint32_t count = single_register ? 1 : (wide ? imm8 / 2 : imm8);
    if (count == 0) count = 1;
    const std::uint32_t first = wide ? dbit * 16 + vd : vd * 2 + dbit;
    const std::vector<std::string> names = vfp_word_names(wide, first, count);

    bool written = false;
    if (single_register && rn != 15) {
        // A downward offset is kept modulo 2^32, so 8 below the base is 0xFFFFFFF8.
        const std::uint32_t offset = u ? off : 0u - off;
        const auto slots = collect_vfp_word_spans(context, address, rn, offset, load, 0,
                                                  static_cast<std::uint32_t>(names.size()));
        // One filled slot is enough to write every word on its own line, word k at p + 4k; empty
        // slots go through the same formatting calls. With none filled, write_span_access takes
        // the whole list.
        if (std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); })) {
            for (std::size_t k = 0; k < names.size(); ++k) {
                const std::string at = fmt::format("p + {}u", 4 * k);
                if (load) line(out, "{} = {};", names[k], format_span_read(slots[k], 4, at));
                else line(out, "{};", format_span_write(slots[k], 4, at, names[k]));
            }
            written = true;
        }
    }
    if (!written) write_span_access(out, load ? Transfer::Load : Transfer::Store, names);
    // The write-back covers imm8 words, so the odd-length double forms step
    // over their extra word without moving it.
    if (w) line(out, "ctx->r[{}] = base {} 0x{}u;", rn, u ? "+" : "-", hex(off));
    // The cast counts as a use of p even if the access text does not mention it.
    line(out, "(void)p; }");
    return true;
}

}  // namespace vantrel::codegen
