// Relocation arithmetic, relocation batches and the reset of a module's
// imports to its unresolved-symbol handler.
#include <fmt/format.h>

#include "orvane_core/cro/image.h"
#include "orvane_core/memory/generations.h"
#include "platform/log.h"

namespace orvane_core::cro {

namespace {

using memory::Memory;

// A patch is 12 bytes: target tag at 0, type at 4, end marker at 5, resolved flag at 6 and addend
// at 8.
constexpr std::uint32_t patch_stride = 12;

struct Patch {
    // A segment tag, not an address; resolve_tag turns it into one.
    std::uint32_t target = 0;
    std::uint8_t type = 0;
    // Any value other than 0 ends the batch with this patch.
    std::uint8_t last = 0;
    std::uint32_t addend = 0;
};

Patch read_patch(Memory& memory, std::uint32_t at) {
    return {memory::read_u32(memory, at, 0), memory::interp_read8(memory, at + 4), memory::interp_read8(memory, at + 5),
            memory::read_u32(memory, at, 8)};
}

// Reports a write by host pointer. A length of 1 is passed because the callers hand in the start
// of a page, not the patched bytes; a pointer without a physical address is skipped.
void note_written(Memory& memory, const std::uint8_t* host) {
    if (auto physical = memory::physical_address_of(memory.physical, host)) {
        memory::note_physical_write(memory, *physical, 1);
    }
}

}  // namespace

// Keeps the raw byte beside the decoded kind, so that an unknown type can still be logged by
// number. Types 2 and 10 mean the same.
RelocationKind relocation_kind(std::uint8_t raw) {
    switch (raw) {
        case 0: return {RelocationKind::Nothing, raw};
        case 2:
        case 10: return {RelocationKind::AbsoluteAddress, raw};
        case 3: return {RelocationKind::RelativeAddress, raw};
        case 4: return {RelocationKind::ThumbBranch, raw};
        case 5: return {RelocationKind::ArmBranch, raw};
        case 6: return {RelocationKind::ModifyArmBranch, raw};
        case 42: return {RelocationKind::AlignedRelativeAddress, raw};
        default: return {RelocationKind::Unknown, raw};
    }
}

std::string to_string(RelocationKind kind) {
    switch (kind.value) {
        case RelocationKind::Nothing: return "Nothing";
        case RelocationKind::AbsoluteAddress: return "AbsoluteAddress";
        case RelocationKind::RelativeAddress: return "RelativeAddress";
        case RelocationKind::ThumbBranch: return "ThumbBranch";
        case RelocationKind::ArmBranch: return "ArmBranch";
        case RelocationKind::ModifyArmBranch: return "ModifyArmBranch";
        case RelocationKind::AlignedRelativeAddress: return "AlignedRelativeAddress";
        case RelocationKind::Unknown: break;
    }
    return fmt::format("Unknown({})", kind.raw);
}

// Writes one word at `address`, computed as if it sat at `place`. With symbol 0x200000, addend 8
// and place 0x100010, an absolute relocation stores 0x200008 and a relative one 0xFFFF8.
void apply_relocation(Memory& memory, std::uint32_t address, RelocationKind kind, std::uint32_t addend,
                      std::uint32_t symbol, std::uint32_t place) {
    std::uint32_t value = 0;
    switch (kind.value) {
        case RelocationKind::Nothing: return;
        case RelocationKind::AbsoluteAddress: value = symbol + addend; break;
        case RelocationKind::RelativeAddress: value = symbol + addend - place; break;
        // The branch and aligned-relative kinds end up here together with unknown ones, and the
        // target word stays as it was.
        default:
            // A module repeats its relocation types many times: one line per type.
            if (platform::log::first_time("CRO relocation type", kind.raw)) {
                platform::log::warn(log_target, "CRO relocation type {} is not implemented", kind);
            }
            return;
    }
    // Through the full read table: a patch may land in read-only code.
    std::uint8_t* first = memory.full_read_pages[address >> 12];
    // The word may be unaligned and cross a page: at 0x101FFE two bytes fall in page 0x101 and two
    // in 0x102. Both pages are checked before writing, so a word is not left half patched.
    std::uint8_t* last = memory.full_read_pages[(address + 3) >> 12];
    if (first == nullptr || last == nullptr) {
        platform::log::warn(log_target, "CRO relocation targets unmapped 0x{:08X}", address);
        return;
    }
    note_written(memory, first);
    if (last != first) note_written(memory, last);
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t at = address + i;
        // Stored byte by byte, lowest first, looking the page up each time so that a crossing word
        // lands correctly.
        memory.full_read_pages[at >> 12][at & (memory::page_size - 1)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Patches the places in the module at `base` that use one imported symbol, then records in the
// first patch whether the import is bound. Linking passes 1; unlinking passes the handler with 0.
void apply_relocation_batch(Memory& memory, std::uint32_t base, std::uint32_t batch, std::uint32_t symbol,
                            std::uint8_t resolved) {
    for (std::uint64_t offset = 0;; offset += patch_stride) {
        // Bounds the walk when no patch carries an end marker; the patches up to there stay
        // applied.
        if (offset > batch_limit) {
            platform::log::warn(log_target, "CRO relocation batch at 0x{:08X} has no end marker", batch);
            break;
        }
        const auto at = static_cast<std::uint32_t>(batch + offset);
        const Patch patch = read_patch(memory, at);
        if (auto target = resolve_tag(memory, base, patch.target)) {
            // The patch is written where it will be used, so address and place are equal, unlike
            // for Data in apply_internal_relocations. A target that does not resolve is skipped
            // and the batch continues.
            apply_relocation(memory, *target, relocation_kind(patch.type), patch.addend, symbol, *target);
        }
        if (patch.last != 0) break;
    }
    // `batch` still addresses the first patch, the one batch_resolved looks at.
    memory::interp_write8(memory, batch + 6, resolved);
}

// Walks the patch table straight through instead of batch by batch, so it needs neither end
// markers nor the import tables. Run it on a prepared image and before linking, as it would
// overwrite bound symbols.
void reset_cro_imports(Memory& memory, CroImage image) {
    const std::uint32_t base = image.base;
    const std::uint32_t handler = resolve_tag(memory, base, memory::read_u32(memory, base, header_handler)).value_or(0);
    const CroTable table = cro_table(memory, image, header_import_patches, patch_stride);
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const std::uint32_t at = table.address + patch_stride * i;
        const Patch patch = read_patch(memory, at);
        // Without a handler the words keep their contents, but the flags are still cleared.
        if (handler != 0) {
            if (auto target = resolve_tag(memory, base, patch.target)) {
                apply_relocation(memory, *target, relocation_kind(patch.type), patch.addend, handler, *target);
            }
        }
        // Clearing byte 6 in all patches avoids having to know which of them start a batch.
        memory::interp_write8(memory, at + 6, 0);
    }
}

}  // namespace orvane_core::cro
