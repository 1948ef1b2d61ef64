// The Thumb loads and stores: register and immediate offsets, PUSH and POP,
// STMIA and LDMIA.
#include <array>
#include <bit>

#include <fmt/format.h>

#include "fields.h"
#include "thumb_forms.h"
#include "vantrel/codegen/text.h"
#include "vantrel/codegen/thumb.h"

namespace vantrel::codegen {

// Bit 9 selects the second half of the table. 0x5E88 has bits 11-9 all set, so it takes entry 7:
// r0 gets the sign-extended halfword at r1 + r2.
void translate_thumb_register_offset(std::string& out, std::uint16_t first) {
    // By bit 9 on top of bits 11-10.
    constexpr std::array<std::string_view, 8> forms = {
        "mem_write32(ctx, {0}, ctx->r[{1}]);",
        "mem_write8(ctx, {0}, (uint8_t)ctx->r[{1}]);",
        "ctx->r[{1}] = mem_read32(ctx, {0});",
        "ctx->r[{1}] = mem_read8(ctx, {0});",
        "mem_write16(ctx, {0}, (uint16_t)ctx->r[{1}]);",
        "ctx->r[{1}] = (uint32_t)(int32_t)(int8_t)mem_read8(ctx, {0});",
        "ctx->r[{1}] = mem_read16(ctx, {0});",
        "ctx->r[{1}] = (uint32_t)(int32_t)(int16_t)mem_read16(ctx, {0});",
    };
    const std::string addr = fmt::format("ctx->r[{}] + ctx->r[{}]", bits(first, 5, 3), bits(first, 8, 6));
    // The table entry is chosen at run time, hence fmt::runtime. In it {0} is the address and {1}
    // the data register.
    line(out, fmt::format(fmt::runtime(forms[bits(first, 9, 9) << 2 | bits(first, 11, 10)]), addr, bits(first, 2, 0)));
}

void translate_thumb_immediate_offset(std::string& out, TranslationContext& context, std::uint32_t address,
                                      std::uint16_t first) {
    const bool load = bits(first, 11, 11);
    // These starting values fit the word, byte and halfword forms, whose imm5 is then scaled by
    // the access size. 0x6848 has imm5 1, so it loads r0 from r1 + 4.
    std::uint32_t base = bits(first, 5, 3), rd = bits(first, 2, 0), offset = bits(first, 10, 6), size = 4;
    std::string_view cast;
    switch (bits(first, 15, 12)) {
    case 0b0110: offset *= 4; break;
    case 0b0111:
        size = 1;
        cast = "(uint8_t)";
        break;
    case 0b1000:
        offset *= 2;
        size = 2;
        cast = "(uint16_t)";
        break;
    // The layout differs: the data register moves to bits 10-8 and the offset is eight bits in
    // words, up to 1020.
    default:  // sp-relative
        base = 13;
        rd = bits(first, 10, 8);
        offset = bits(first, 7, 0) * 4;
        break;
    }
    // Must come before the text is built, since both the read and the write format take the slot
    // that it returns.
    const auto slot = note_access(context, address, base, static_cast<std::int32_t>(offset), size,
                                  load ? AccessKind::Read : AccessKind::Write);
    const std::string addr = fmt::format("ctx->r[{}] + 0x{}u", base, hex(offset));
    if (load) line(out, "ctx->r[{}] = {};", rd, format_span_read(slot, size, addr));
    else line(out, "{};", format_span_write(slot, size, addr, fmt::format("{}ctx->r[{}]", cast, rd)));
}

bool translate_thumb_push_pop(std::string& out, std::uint16_t first) {
    const bool extra = bits(first, 8, 8);  // lr for PUSH, pc for POP
    const std::uint32_t list = bits(first, 7, 0);
    // PUSH {r4, lr} has one list bit and the extra register, so it moves sp by 8.
    const auto bytes = 4u * static_cast<std::uint32_t>(std::popcount(list) + (extra ? 1 : 0));
    std::vector<std::string> registers = thumb_register_names(list);
    if (!bits(first, 11, 11)) {
        // lr goes last and so takes the highest address, above r0 to r7.
        if (extra) registers.emplace_back("ctx->r[14]");
        // start keeps the new sp apart from the working pointer p. sp itself is written after the
        // stores.
        line(out, "{{ uint32_t start = ctx->r[13] - {}u, p = start;", bytes);
        write_span_access(out, Transfer::Store, registers);
        line(out, "ctx->r[13] = start; (void)p; }");
        return true;
    }
    line(out, "{ uint32_t p = ctx->r[13];");
    if (extra) {
        // The loaded pc goes to a local, because sp must be raised before the return leaves the
        // function.
        line(out, "uint32_t next;");
        registers.emplace_back("next");
    }
    write_span_access(out, Transfer::Load, registers);
    line(out, "ctx->r[13] += {}u;", bytes);
    if (extra) {
        // A return that switches to ARM when bit 0 of the loaded value is clear.
        line(out, "RETURN_TO_T(next); }");
        return false;
    }
    // Closes the block opened above; the cast avoids a warning when p is not read again.
    line(out, "(void)p; }");
    return true;
}

void translate_thumb_block(std::string& out, std::uint16_t first) {
    const std::uint32_t rb = bits(first, 10, 8), list = bits(first, 7, 0);
    const bool load = bits(first, 11, 11);
    // With an empty list the emitted code moves the base by 0x40, or sixteen words, without a
    // transfer.
    if (list == 0) {
        line(out, "ctx->r[{}] += 0x40u;", rb);
        return;
    }
    // fin is worked out before the transfer, because a load may overwrite the base register.
    line(out, "{{ uint32_t p = ctx->r[{}], fin = p + {}u;", rb, 4 * std::popcount(list));
    // The base is updated after this, so a store with the base in its list writes the old value.
    write_span_access(out, load ? Transfer::Load : Transfer::Store, thumb_register_names(list));
    // A loaded base keeps its loaded value.
    if (!load || (list & (1u << rb)) == 0) line(out, "ctx->r[{}] = fin;", rb);
    line(out, "(void)fin; }");
}

}  // namespace vantrel::codegen
