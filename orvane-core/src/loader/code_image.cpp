// Mapping the code set, the BSS and the main stack.
#include "orvane_core/loader/code_image.h"

#include <algorithm>
#include <vector>

#include "orvane_core/machine.h"
#include "orvane_core/mods.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::loader {

namespace {

constexpr char target[] = "orvane_core::loader";

using memory::MemoryState;
using memory::page_size;

// One past the last 32-bit address, which is why it and the sums compared with it are 64 bits
// wide.
constexpr std::uint64_t address_space_end = std::uint64_t{1} << 32;

// Zero stays zero, an exact multiple is unchanged, and one byte more takes a whole further page.
constexpr std::uint64_t round_up_to_page(std::uint64_t size) { return (size + page_size - 1) / page_size * page_size; }

// Takes `size` bytes of the title's region from its top and maps them at
// `address`, zeroed. Gives the physical start.
LoaderResult<std::uint32_t> map_zeroed(Machine& machine, std::string_view what, std::uint64_t address,
                                       std::uint64_t size, std::uint32_t permissions, MemoryState state) {
    // A range may end exactly at the limit. The sum is made in 64 bits, so a high address plus a
    // large size is caught here instead of wrapping round to a low address.
    if (address + size > address_space_end) return std::unexpected(LoaderError{LoaderError::OutsideAddressSpace{what}});
    // An allocation takes a 32-bit size; anything larger cannot fit FCRAM.
    if (size > 0xFFFFFFFFu) return std::unexpected(LoaderError{LoaderError::NoRoom{what}});
    auto taken = memory::fcram_alloc_top(machine.memory.physical, machine.kernel.memory_region,
                                         static_cast<std::uint32_t>(size));
    if (!taken) return std::unexpected(LoaderError{LoaderError::NoRoom{what}});
    // For a non-empty range the check at the top keeps the address below 2^32, so the cast loses
    // nothing.
    auto start = static_cast<std::uint32_t>(address);
    memory::map_range(machine.memory, start, taken->address, taken->size, permissions, state);
    // Callers count on this: a segment shorter than its pages, and the BSS, must read as zero
    // wherever nothing is copied in afterwards.
    memory::zero_physical(machine.memory, taken->address, taken->size);
    return taken->address;
}

// Copies one segment's bytes and proves that the guest sees them.
LoaderResult<void> map_segment(Machine& machine, const CodeSegment& segment, std::span<const std::uint8_t> code) {
    // The mapping is sized by the page count, while segment.size serves only to test that the
    // image is long enough.
    const std::uint64_t bytes = std::uint64_t{segment.pages} * page_size;
    auto physical = map_zeroed(machine, segment.name, segment.address, bytes, segment.permissions, MemoryState::Code);
    if (!physical) return std::unexpected(physical.error());

    // Passing this also means the offset lies within the image, which keeps the subtraction below
    // from wrapping and the subspan in range.
    if (segment.offset + segment.size > code.size()) {
        return std::unexpected(LoaderError{LoaderError::CodeImageTooSmall{}});
    }
    // The whole of the segment's pages comes from the image where it has
    // bytes there, not only the exheader's byte size.
    const std::uint64_t copied = std::min<std::uint64_t>(segment.offset + bytes, code.size()) - segment.offset;
    // With an offset of 0x3000, 0x2000 mapped bytes and an image of 0x4800 bytes, the copy ends at
    // 0x4800 and takes 0x1800 bytes; the last 0x800 keep the zeros from map_zeroed.
    auto source = code.subspan(segment.offset, copied);
    if (!memory::write_physical(machine.memory, *physical, source)) {
        platform::log::error(target, "code map diagnostic: failed to write {} at physical 0x{:08X}", segment.name,
                             *physical);
        return {};
    }

    // The expected picture covers the full mapped size with a zero tail, so the comparison tests
    // the padding as well as the copied bytes.
    std::vector<std::uint8_t> expected(bytes, 0);
    std::ranges::copy(source, expected.begin());
    std::vector<std::uint8_t> seen(bytes, 0);
    // The bytes went in by physical address and are read back by guest address, so a wrong page
    // mapping shows up here as well as a wrong copy.
    memory::read_bytes(machine.memory, segment.address, seen);
    const bool identical = expected == seen;
    // Only the report with its two hashes depends on the log level; the comparison is made either
    // way, so a difference is still logged as an error when Info is off.
    if (platform::log::enabled(platform::log::Level::Info, target)) {
        platform::log::info(target,
                            "code map diagnostic: {} guest=0x{:08X} physical=0x{:08X} source=0x{:X} "
                            "segment_bytes=0x{:X} mapped_bytes=0x{:X} expected_fnv1a64={:016X} "
                            "mapped_fnv1a64={:016X} identical={}",
                            segment.name, segment.address, *physical, segment.offset, copied, bytes,
                            platform::fnv1a64(expected), platform::fnv1a64(seen), identical);
    }
    // A difference is logged and nothing more: the segment still counts as mapped and the boot
    // goes on.
    if (!identical) {
        platform::log::error(target, "code map diagnostic: guest-visible {} differs from the source image",
                             segment.name);
    }
    return {};
}

// What the code image was made from, for a problem report: the base's own
// code, the update's, and the image itself with the layout it is mapped by.
void log_sources(const orvane_fs::RomImage& image, std::span<const std::uint8_t> code) {
    // A .code that can't be read costs only its log line. This function returns nothing, so it
    // can't stop the boot.
    if (auto base = orvane_fs::exefs_code(image); !base) {
        platform::log::warn(target, "code image diagnostic: could not read base NCCH .code: {}", base.error());
    } else {
        platform::log::info(target,
                            "code image diagnostic: base NCCH title={:016X} product={} ncch_v={} "
                            "decompressed_bytes={} fnv1a64={:016X}",
                            image.program_id(), image.product_code(), image.ncch_version(), base->size(),
                            platform::fnv1a64(*base));
    }

    if (const orvane_fs::AttachedUpdate* update = image.update.get()) {
        const orvane_fs::RomImage& u = update->image;
        if (auto bytes = orvane_fs::exefs_code(u); !bytes) {
            platform::log::warn(target, "code image diagnostic: could not read update NCCH .code: {}", bytes.error());
        } else {
            platform::log::info(target,
                                "code image diagnostic: update NCCH title={:016X} product={} ncch_v={} cia_v={} "
                                "remaster_v={} compressed={} bytes={} fnv1a64={:016X}",
                                update->title_id, u.product_code(), u.ncch_version(), update->title_version,
                                u.remaster_version(), u.code_compressed, bytes->size(), platform::fnv1a64(*bytes));
        }
    } else {
        platform::log::info(target, "code image diagnostic: no update is attached");
    }

    // The check spares the hash over the whole image when nobody would see it. The indexes follow
    // the order code_segments gives: .text, .rodata, .data.
    if (platform::log::enabled(platform::log::Level::Info, target)) {
        const auto segments = code_segments(image);
        platform::log::info(target,
                            "code image diagnostic: runtime .code bytes={} fnv1a64={:016X} text=0x{:08X}/0x{:X}/{}p "
                            "rodata=0x{:08X}/0x{:X}/{}p data=0x{:08X}/0x{:X}/{}p bss=0x{:X}",
                            code.size(), platform::fnv1a64(code), segments[0].address, segments[0].size,
                            segments[0].pages, segments[1].address, segments[1].size, segments[1].pages,
                            segments[2].address, segments[2].size, segments[2].pages, image.bss_size());
    }
}

}  // namespace

std::string to_string(const LoaderError& error) {
    // std::visit needs a call that fits each alternative of the error, so a new kind of
    // LoaderError needs its own overload here.
    struct Text {
        std::string operator()(const orvane_fs::FsError& e) const { return orvane_fs::to_string(e); }
        std::string operator()(const LoaderError::CodeImageTooSmall&) const {
            return "the code image is too small for the segments the exheader describes";
        }
        std::string operator()(const LoaderError::NoRoom& e) const {
            return fmt::format("there is no room in memory for {}", e.what);
        }
        std::string operator()(const LoaderError::OutsideAddressSpace& e) const {
            return fmt::format("the exheader places {} outside the guest's address space", e.what);
        }
    };
    return std::visit(Text{}, error.value);
}

// Joins two layouts: the address is where the guest sees a segment, the offset where its bytes
// start in the code image. Callers index the result, so the order of the three must stay.
std::array<CodeSegment, 3> code_segments(const orvane_fs::RomImage& image) {
    const orvane_fs::CodeSegment text = image.text();
    const orvane_fs::CodeSegment rodata = image.rodata();
    const orvane_fs::CodeSegment data = image.data();
    using memory::permission_execute;
    using memory::permission_read;
    using memory::permission_write;
    // In the image the segments follow each other in whole pages, whatever their byte sizes. With
    // 3 pages of .text and 2 of .rodata, .rodata starts at page 0, plus 3, and .data at page 5.
    return {{
        {".text", text.address, text.pages, text.size, permission_read | permission_execute, 0},
        {".rodata", rodata.address, rodata.pages, rodata.size, permission_read, std::uint64_t{text.pages} * page_size},
        {".data", data.address, data.pages, data.size, permission_read | permission_write,
         (std::uint64_t{text.pages} + rodata.pages) * page_size},
    }};
}

// The BSS starts after the last page of .data, not after its last byte, so the two never share a
// page. A BSS size of zero gives an empty range, which map_code_bytes takes as nothing to map.
BssRange bss_range(const orvane_fs::RomImage& image) {
    const orvane_fs::CodeSegment data = image.data();
    return {std::uint64_t{data.address} + std::uint64_t{data.pages} * page_size, round_up_to_page(image.bss_size())};
}

LoaderResult<bool> map_code_image(Machine& machine, const orvane_fs::RomImage& image) {
    std::optional<std::filesystem::path> mods_location;
    // With mods off the location stays empty, so title_code gets no folder to look in.
    if (machine.config.mods_enabled) mods_location = machine.config.data_folder;
    auto code = mods::title_code(image, mods_location);
    if (!code) return std::unexpected(LoaderError{code.error()});
    // Logged before the mapping, so a report still shows what the image was made from when the
    // mapping fails.
    log_sources(image, code->code);
    return map_code_bytes(machine, image, code->code, code->changed);
}

// Maps the segments in order, then the BSS, and stops at the first error. The result on success is
// `changed` handed back as it came; it isn't worked out from the bytes.
LoaderResult<bool> map_code_bytes(Machine& machine, const orvane_fs::RomImage& image,
                                  std::span<const std::uint8_t> code, bool changed) {
    const auto segments = code_segments(image);
    for (const CodeSegment& segment : segments) {
        // A segment without pages takes no memory and its byte size isn't tested. The offsets of
        // the others already allow for it.
        if (segment.pages == 0) continue;
        if (auto mapped = map_segment(machine, segment, code); !mapped) return std::unexpected(mapped.error());
    }

    const BssRange bss = bss_range(image);
    if (bss.size == 0) return changed;
    constexpr std::uint32_t read_write = memory::permission_read | memory::permission_write;
    auto physical = map_zeroed(machine, "the BSS", bss.address, bss.size, read_write, MemoryState::Private);
    if (!physical) return std::unexpected(physical.error());
    const auto bss_address = static_cast<std::uint32_t>(bss.address);
    platform::log::debug(target, "mapped .bss at 0x{:08X}, 0x{:X} bytes", bss_address, bss.size);

    // Bytes past .data's pages have no segment of their own; a mod that made
    // the code longer than the exheader says gets them placed in the BSS.
    const std::uint64_t past_start =
        (std::uint64_t{segments[0].pages} + segments[1].pages + segments[2].pages) * page_size;
    if (code.size() > past_start) {
        const std::uint64_t past = code.size() - past_start;
        // If 0x1800 bytes lie past .data and the BSS has 0x1000, then 0x1000 are placed and the
        // warning below tells of the other 0x800.
        const std::uint64_t placed = std::min(past, bss.size);
        // map_segment has copied everything up to past_start, so this carries on where .data
        // ended. It must come after map_zeroed, which would wipe it, and the BSS beyond the placed
        // bytes stays zero.
        memory::write_physical(machine.memory, *physical, code.subspan(past_start, placed));
        platform::log::info(target, "0x{:X} bytes of code past .data, from a mod, are in the BSS at 0x{:08X}", placed,
                            bss_address);
        if (past > placed) {
            platform::log::warn(target, "0x{:X} bytes of a mod's code reach past the BSS and are left out",
                                past - placed);
        }
    }
    return changed;
}

LoaderResult<void> map_main_stack(Machine& machine, std::uint32_t stack_size) {
    // The minimum is applied before the rounding, so a small or zero request also ends up as whole
    // pages.
    const std::uint64_t size = round_up_to_page(std::max<std::uint64_t>(stack_size, main_stack_minimum));
    // A stack larger than everything below its top cannot be placed at all.
    if (size > main_stack_top) return std::unexpected(LoaderError{LoaderError::NoRoom{"the main stack"}});
    // The check above keeps this unsigned subtraction from wrapping. The stack fills the range
    // just below main_stack_top, and the top address itself is outside it.
    const std::uint64_t bottom = main_stack_top - size;
    constexpr std::uint32_t read_write = memory::permission_read | memory::permission_write;
    auto physical = map_zeroed(machine, "the main stack", bottom, size, read_write, MemoryState::Locked);
    if (!physical) return std::unexpected(physical.error());
    platform::log::debug(target, "mapped the main stack at 0x{:08X}, 0x{:X} bytes", bottom, size);
    return {};
}

}  // namespace orvane_core::loader
