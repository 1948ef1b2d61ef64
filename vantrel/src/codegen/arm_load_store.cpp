// Loads and stores: single word and byte transfers, the extra transfers,
// swaps, exclusives and block transfers.
#include <bit>

#include <fmt/format.h>

#include "fields.h"
#include "vantrel/codegen/arm.h"
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {
namespace {

bool interpret(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    emit_interpret(out, context, address, opcode);
    return true;
}

// A register offset shifted by an immediate; LSR and ASR #32 and RRX spelled out.
std::string shifted_offset(const std::string& rm, std::uint32_t type, std::uint32_t n) {
    // No carry text is made here, since an address shift leaves the flags alone. For ASR #32 the
    // text is >> 31, which also fills the word with the sign, while >> 32 would be undefined in C.
    switch (type) {
    case 0: return fmt::format("({} << {})", rm, n);
    case 1: return n ? fmt::format("({} >> {})", rm, n) : std::string("0");
    case 2: return fmt::format("(uint32_t)((int32_t){} >> {})", rm, n ? n : 31);
    default:
        if (n == 0) return fmt::format("(((uint32_t)ctx->c << 31) | ({} >> 1))", rm);
        return fmt::format("ror32({}, {})", rm, n);
    }
}

// The addressing fields shared by the single and extra transfers. access names the local of the
// emitted block that holds the address used: oa, the base with the offset applied, or base itself
// for post-indexing.
struct TransferFields {
    std::uint32_t rn, rt;
    bool pre, up, write_back, load;
    std::string access;  // "oa" or "base"
};

TransferFields fields_of(std::uint32_t opcode) {
    TransferFields t;
    t.rn = bits(opcode, 19, 16);
    t.rt = bits(opcode, 15, 12);
    t.pre = bits(opcode, 24, 24);
    t.up = bits(opcode, 23, 23);
    // Post-indexing writes the base back whatever bit 21 says.
    t.write_back = !t.pre || bits(opcode, 21, 21);
    t.load = bits(opcode, 20, 20);
    t.access = t.pre ? "oa" : "base";
    return t;
}

// The offset note_access is given: signed when applied before the access, 0 after.
std::int32_t noted_offset(const TransferFields& t, std::uint32_t offset) {
    // The offset is relative to the register's value before the instruction, so [r1, #-8]! is
    // noted as -8 and [r1], #8 as 0.
    if (!t.pre) return 0;
    return t.up ? static_cast<std::int32_t>(offset) : -static_cast<std::int32_t>(offset);
}

void open_block(std::string& out, const TranslationContext& context, std::uint32_t address, const TransferFields& t,
                const std::string& offset) {
    // The block is left open for the caller to close. base and oa are locals set before the
    // transfer, so a later write to rn or the offset register can't change the address.
    line(out, "{{ uint32_t base = {}, oa = base {} {};", operand_text(context, address, t.rn), t.up ? "+" : "-", offset);
}

}  // namespace

bool translate_arm_load_store(std::string& out, TranslationContext& context, std::uint32_t address,
                              std::uint32_t opcode) {
    const TransferFields t = fields_of(opcode);
    if (t.write_back && t.rn == 15) return interpret(out, context, address, opcode);
    const bool immediate = !bits(opcode, 25, 25);
    const std::uint32_t size = bits(opcode, 22, 22) ? 1 : 4;
    const std::uint32_t imm12 = opcode & 0xFFFu;
    const std::string offset =
        immediate ? fmt::format("0x{}u", hex(imm12))
                  : shifted_offset(operand_text(context, address, bits(opcode, 3, 0)), bits(opcode, 6, 5),
                                   bits(opcode, 11, 7));
    std::optional<SpanSlot> slot;
    if (immediate && t.rn != 15)
        slot = note_access(context, address, t.rn, noted_offset(t, imm12), size,
                           t.load ? AccessKind::Read : AccessKind::Write);
    open_block(out, context, address, t, offset);
    if (t.load) {
        line(out, "uint32_t v = {};", format_span_read(slot, size, t.access));
        // v is read first, and the write-back comes before the load into rt. With rn == rt the
        // write-back is left out and the loaded value stays.
        if (t.write_back && t.rn != t.rt) line(out, "ctx->r[{}] = oa;", t.rn);
        if (t.rt != 15) {
            line(out, "ctx->r[{}] = v; }}", t.rt);
            return true;
        }
        // LDR pc, [sp], #4: the pop of one word into pc, a return.
        const bool pop = immediate && !t.pre && t.rn == 13 && t.up && imm12 == 4;
        line(out, "{}(v); }}", pop ? "RETURN_TO_A" : "JUMP_TO");
        return false;
    }
    // STR of r15 stores the address + 12, not the + 8 of an ordinary operand read.
    std::string value = t.rt == 15 ? address_text(context, address + 12) : operand_text(context, address, t.rt);
    if (size == 1) value = "(uint8_t)" + value;
    line(out, "{};", format_span_write(slot, size, t.access, value));
    // This follows the store because value may name the base register: STR r1, [r1, #4]! must
    // store the old r1.
    if (t.write_back) line(out, "ctx->r[{}] = oa;", t.rn);
    line(out, "}");
    return true;
}

bool translate_arm_extra_transfer(std::string& out, TranslationContext& context, std::uint32_t address,
                                  std::uint32_t opcode) {
    const TransferFields t = fields_of(opcode);
    const std::uint32_t sh = bits(opcode, 6, 5);
    const bool doubleword = (sh & 2) && !t.load;  // LDRD (10) and STRD (11)
    // A doubleword uses rt and rt + 1, so an odd rt is refused, and 14 as well because its partner
    // would be r15.
    if ((t.write_back && t.rn == 15) || (t.load && t.rt == 15) || (doubleword && ((t.rt & 1) || t.rt == 14)))
        return interpret(out, context, address, opcode);
    const bool immediate = bits(opcode, 22, 22);
    // The offset is split around bits 7-4: a high nibble of 1 and a low nibble of 4 make 0x14.
    const std::uint32_t imm8 = bits(opcode, 11, 8) << 4 | bits(opcode, 3, 0);
    const std::string offset =
        immediate ? fmt::format("0x{}u", hex(imm8)) : operand_text(context, address, bits(opcode, 3, 0));
    const std::string wb = t.write_back ? fmt::format(" ctx->r[{}] = oa;", t.rn) : std::string();
    const bool noted = immediate && t.rn != 15;
    const AccessKind kind = doubleword ? (sh == 0b10 ? AccessKind::Read : AccessKind::Write)
                                       : (t.load ? AccessKind::Read : AccessKind::Write);
    // extra is the distance of the second word from the first: LDRD at [r1, #-8] notes -8 and then
    // -4.
    auto note = [&](std::uint32_t size, std::int32_t extra) -> std::optional<SpanSlot> {
        if (!noted) return std::nullopt;
        return note_access(context, address, t.rn, noted_offset(t, imm8) + extra, size, kind);
    };
    open_block(out, context, address, t, offset);
    const std::string second = t.access + " + 4";
    if (doubleword) {
        // Two separate statements fix the order of the notes; as arguments of one call their order
        // would be unspecified.
        const auto first_slot = note(4, 0);
        const auto second_slot = note(4, 4);
        if (sh == 0b10) {
            // Both words are read before registers change, and wb precedes the two assignments, so
            // a base that is also in the pair ends with its loaded word.
            line(out, "uint32_t lo = {}, hi = {};{} ctx->r[{}] = lo; ctx->r[{}] = hi; }}",
                 format_span_read(first_slot, 4, t.access), format_span_read(second_slot, 4, second), wb, t.rt,
                 t.rt + 1);
        } else {
            // wb comes last, so a base that is in the pair is stored with its old value.
            line(out, "{}; {};{} }}", format_span_write(first_slot, 4, t.access, fmt::format("ctx->r[{}]", t.rt)),
                 format_span_write(second_slot, 4, second, fmt::format("ctx->r[{}]", t.rt + 1)), wb);
        }
        return true;
    }
    if (!t.load) {  // STRH; r15 reads as the address + 8
        const auto slot = note(2, 0);
        line(out, "{};{} }}",
             format_span_write(slot, 2, t.access, "(uint16_t)" + operand_text(context, address, t.rt)), wb);
        return true;
    }
    // The narrow signed casts extend the sign: a byte of 0x80 becomes 0xFFFFFF80. In each case wb
    // comes before the assignment, so a loaded base keeps the loaded value.
    switch (sh) {
    case 0b01: {
        const auto slot = note(2, 0);
        line(out, "uint32_t v = {};{} ctx->r[{}] = v; }}", format_span_read(slot, 2, t.access), wb, t.rt);
        break;
    }
    case 0b10: {
        const auto slot = note(1, 0);
        line(out, "uint32_t v = (uint32_t)(int32_t)(int8_t){};{} ctx->r[{}] = v; }}",
             format_span_read(slot, 1, t.access), wb, t.rt);
        break;
    }
    default: {
        const auto slot = note(2, 0);
        line(out, "uint32_t v = (uint32_t)(int32_t)(int16_t){};{} ctx->r[{}] = v; }}",
             format_span_read(slot, 2, t.access), wb, t.rt);
        break;
    }
    }
    return true;
}

bool translate_arm_swap(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    const std::uint32_t t = bits(opcode, 15, 12);
    if (t == 15) return interpret(out, context, address, opcode);
    const bool byte = bits(opcode, 22, 22);
    // address, source and old are taken before memory and the register are written, so SWP r0, r0,
    // [r1] stores the old r0 and leaves the old memory word in r0.
    line(out, "{{ uint32_t address = {}, source = {}, old = {}(ctx, address); {}(ctx, address, {}source); ctx->r[{}] = old; }}",
         operand_text(context, address, bits(opcode, 19, 16)), operand_text(context, address, bits(opcode, 3, 0)),
         byte ? "mem_read8" : "mem_read32", byte ? "mem_write8" : "mem_write32", byte ? "(uint8_t)" : "", t);
    return true;
}

bool translate_arm_exclusive(std::string& out, TranslationContext& context, std::uint32_t address,
                             std::uint32_t opcode) {
    // d is the destination of a load but the status register of a store, whose data comes from t.
    // Size 00 is a word, 01 a doubleword, 10 a byte and 11 a halfword.
    const std::uint32_t size = bits(opcode, 22, 21), d = bits(opcode, 15, 12), t = bits(opcode, 3, 0);
    const bool load = bits(opcode, 20, 20), doubleword = size == 0b01;
    // A doubleword also uses the register after d or t, so 13 is the highest that keeps r15 out of
    // the pair.
    if (d == 15 || (doubleword && (load ? d : t) > 13)) return interpret(out, context, address, opcode);
    constexpr const char* reads[] = {"mem_read32", "", "mem_read8", "mem_read16"};
    constexpr const char* writes[] = {"mem_write32", "", "mem_write8", "mem_write16"};
    constexpr const char* casts[] = {"", "", "(uint8_t)", "(uint16_t)"};
    const std::string rn = operand_text(context, address, bits(opcode, 19, 16));
    if (load) {
        const std::string value =
            doubleword ? fmt::format("ctx->r[{}] = mem_read32(ctx, address); ctx->r[{}] = mem_read32(ctx, address + 4);",
                                     d, d + 1)
                       : fmt::format("ctx->r[{}] = {}(ctx, address);", d, reads[size]);
        // A load marks its address as exclusive. The address is held in a local, so LDREXD r0, r1,
        // [r0] still finds the second word after r0 has changed.
        line(out, "{{ uint32_t address = {}; ctx->exclusive = 1; ctx->exclusive_address = address; {} }}", rn, value);
        return true;
    }
    const std::string store =
        doubleword ? fmt::format("mem_write32(ctx, address, ctx->r[{}]); mem_write32(ctx, address + 4, ctx->r[{}]);", t,
                                 t + 1)
                   : fmt::format("{}(ctx, address, {}ctx->r[{}]);", writes[size], casts[size], t);
    // The store goes through only if the mark is set for this same address; it then clears the
    // mark and writes 0 to d. Otherwise memory is untouched and d gets 1.
    line(out,
         "{{ uint32_t address = {}; if (ctx->exclusive && ctx->exclusive_address == address) {{ {} ctx->exclusive = 0; "
         "ctx->r[{}] = 0; }} else ctx->r[{}] = 1; }}",
         rn, store, d, d);
    return true;
}

std::vector<std::string> stm_values(const TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    // Gives the stored expressions in ascending register order. A written-back base is stored with
    // its old value if it is the lowest in the list and as fin otherwise: STMDB r1!, {r0, r1}
    // stores r0 and then base - 8. The block that uses these texts must declare fin and update the
    // base after them.
    const std::uint32_t list = opcode & 0xFFFFu, rn = bits(opcode, 19, 16);
    const bool w = bits(opcode, 21, 21);
    const std::uint32_t lowest = list ? static_cast<std::uint32_t>(std::countr_zero(list)) : 16;
    std::vector<std::string> values;
    for (std::uint32_t r = 0; r < 16; ++r) {
        if (!(list >> r & 1)) continue;
        if (r == rn && w && r != lowest) values.push_back("fin");
        else if (r == 15) values.push_back(address_text(context, address + 12));
        else values.push_back(fmt::format("ctx->r[{}]", r));
    }
    return values;
}

std::vector<std::string> ldm_destinations(std::uint32_t opcode) {
    // r15 is named next, a local the caller has to declare before these texts are used.
    std::vector<std::string> destinations;
    for (std::uint32_t r = 0; r < 16; ++r) {
        if (!(opcode >> r & 1)) continue;
        destinations.push_back(r == 15 ? std::string("next") : fmt::format("ctx->r[{}]", r));
    }
    return destinations;
}

bool translate_arm_block_transfer(std::string& out, TranslationContext& context, std::uint32_t address,
                                  std::uint32_t opcode) {
    const std::uint32_t list = opcode & 0xFFFFu, rn = bits(opcode, 19, 16);
    // Bit 22 selects the user-bank and exception-return forms, which go to the interpreter along
    // with an empty list and an r15 base.
    if (bits(opcode, 22, 22) || list == 0 || rn == 15) return interpret(out, context, address, opcode);
    const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(std::popcount(list));
    const bool pre = bits(opcode, 24, 24), up = bits(opcode, 23, 23), w = bits(opcode, 21, 21);
    // first is the lowest address used, in all four modes. With base = 0x1000 and three registers,
    // bytes is 12: IA starts at 0x1000, IB at 0x1004, DA at 0xFF8 and DB at 0xFF4; fin is 0x100C
    // going up and 0xFF4 going down.
    std::string first, final_base;
    if (up) {
        first = pre ? "base + 4" : "base";
        final_base = fmt::format("base + {}", bytes);
    } else {
        first = pre ? fmt::format("base - {}", bytes) : fmt::format("base - {}", bytes - 4);
        final_base = fmt::format("base - {}", bytes);
    }
    line(out, "{{ uint32_t base = ctx->r[{}], p = {}, fin = {};", rn, first, final_base);
    if (!bits(opcode, 20, 20)) {
        const auto values = stm_values(context, address, opcode);
        write_span_access(out, Transfer::Store, values);
        if (w) line(out, "ctx->r[{}] = fin;", rn);
        line(out, "(void)p; (void)fin; }");
        return true;
    }
    // The loads go through p, so the early write-back changes nothing; a
    // listed base keeps the loaded value.
    if (w && !(list >> rn & 1)) line(out, "ctx->r[{}] = fin;", rn);
    const auto destinations = ldm_destinations(opcode);
    if (list >> 15 & 1) {
        line(out, "uint32_t next;");
        write_span_access(out, Transfer::Load, destinations);
        // A load of r15 through the stack pointer is taken as a function return, through another
        // base as a jump.
        line(out, "{}(next); }}", rn == 13 ? "RETURN_TO_A" : "JUMP_TO");
        return false;
    }
    write_span_access(out, Transfer::Load, destinations);
    line(out, "(void)p; (void)fin; }");
    return true;
}

}  // namespace vantrel::codegen
