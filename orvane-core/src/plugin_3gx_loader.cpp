// Loading a 3GX plugin into the title's process, and unloading it.
#include "orvane_core/plugin_3gx_loader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/config_pages.h"
#include "orvane_core/machine.h"
#include "orvane_core/mods.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::plugin_3gx_loader {

namespace {

using plugin_3gx::PluginHeader;
using Kind = PluginErrorKind;

// A template word with this upper half is a slot to fill, and its lower half is the slot's number:
// 0xDEAD0006 is slot 6.
constexpr std::uint32_t marker = 0xDEAD0000;
// Words 0 to 57 of the template are written out in full, so the slots start at 58. Slot 3 takes
// words 61 to 64, which puts slot 10 at word 71, the start of the check routine. These two
// constants and the table must change together.
constexpr std::size_t first_slot_word = 58;
constexpr std::size_t check_routine_word = 71;
// In ARM state pc reads as the instruction's address + 8, so this loads from the word right after
// it. load_3gx_plugin puts the bootloader's address there.
constexpr std::uint32_t entry_jump = 0xE51FF004;  // ldr pc, [pc, #-4]
constexpr std::uint32_t app_memory_offset = 0x40;
// Where plugins may lie: the heap stops below the bootloader's page and the
// executable below the title's own heap at 0x08000000. Sizes restored from
// a saved state are held to these before anything is unmapped.
constexpr std::uint32_t heap_limit = bootloader_address - heap_address;
constexpr std::uint32_t executable_limit = 0x08000000 - executable_address;

std::unexpected<PluginError> refuse(Kind kind, std::string cause = {}) {
    return std::unexpected(PluginError{kind, std::move(cause)});
}

// The whole file, read only when it is a regular file of a plugin's size.
std::expected<std::vector<std::uint8_t>, std::string> read_plugin_file(const std::filesystem::path& path) {
    auto bytes = platform::read_regular_file(path, file_limit);
    if (bytes) return std::move(*bytes);
    const platform::Error& error = bytes.error();
    // The size error is known only by how its cause text starts. With any other wording the
    // general return below would apply.
    if (error.cause.starts_with("larger than")) {
        return std::unexpected(fmt::format("the file is larger than the {} MiB a plugin may have", file_limit >> 20));
    }
    return std::unexpected(error.cause.empty() ? error.message : error.cause);
}

// True when no mapping overlaps [start, start + size). The end is kept in 64 bits so a range
// reaching the top of the address space doesn't wrap, and a size of 0 is tested as one byte.
bool range_free(const memory::Memory& memory, std::uint32_t start, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t{start} + std::max<std::uint32_t>(size, 1);
    for (const auto& [mapping_start, mapping] : memory.mappings) {
        // The map is ordered by start, so once a mapping begins at or past the end no later one
        // can overlap.
        if (mapping_start >= end) break;
        if (std::uint64_t{mapping.start} + std::max<std::uint32_t>(mapping.size, 1) > start) return false;
    }
    return true;
}

// The three blocks of a plugin in guest memory.
struct Block {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t offset;  // from the FCRAM block's start
    memory::MemoryState state;
};

std::array<Block, 3> blocks_of(const PluginLayout& layout, bool private_memory) {
    const auto state = private_memory ? memory::MemoryState::Private : memory::MemoryState::Shared;
    // The blocks lie one after another in the allocation without gaps. With a 0x13000 byte
    // executable in a 5 MiB region, the bootloader's page is at offset 0x13000 and the heap runs
    // from 0x14000 for 0x4EC000 bytes. The bootloader's page is Private whatever the plugin's flag
    // says.
    return {{{executable_address, layout.executable_size, 0, state},
             {bootloader_address, memory::page_size, layout.executable_size, memory::MemoryState::Private},
             {heap_address, layout.heap_size, layout.executable_size + memory::page_size, state}}};
}

void unmap_blocks(memory::Memory& memory, std::uint32_t executable_size, std::uint32_t heap_size) {
    memory::unmap_range(memory, executable_address, std::min(executable_size, executable_limit));
    memory::unmap_range(memory, bootloader_address, memory::page_size);
    memory::unmap_range(memory, heap_address, std::min(heap_size, heap_limit));
}

// Every failure after the allocation: the blocks unmapped, the block freed.
std::unexpected<PluginError> undo_mapping(memory::Memory& memory, const PluginLayout& layout,
                                          const memory::FcramAllocation& allocation) {
    // Unmapped before the block is freed, so no guest mapping is left pointing at pages that the
    // allocator may hand out again. The ranges were found free before the allocation, so no
    // mapping of the title's is lost.
    unmap_blocks(memory, layout.executable_size, layout.heap_size);
    memory::fcram_free(memory.physical, allocation.address, allocation.size);
    return refuse(Kind::MapFailed);
}

// FNV-1a 64 over guest bytes, continuing `hash`; read a page at a time.
std::uint64_t hash_guest(memory::Memory& memory, std::uint32_t address, std::uint32_t size, std::uint64_t hash) {
    std::array<std::uint8_t, memory::page_size> chunk{};
    for (std::uint64_t done = 0; done < size;) {
        // The last piece may be short: 0x1800 bytes are hashed as 0x1000 and then 0x800.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        memory::read_bytes(memory, static_cast<std::uint32_t>(address + done), std::span(chunk).first(n));
        hash = platform::fnv1a64(std::span(chunk).first(n), hash);
        done += n;
    }
    return hash;
}

std::string hex_words(std::span<const std::uint32_t> words) {
    std::string text = "[";
    for (std::size_t i = 0; i < words.size(); ++i) text += fmt::format("{}0x{:08X}", i == 0 ? "" : ", ", words[i]);
    return text + "]";
}

// What the plugin's executable check will see, for working out why a check
// fails; it changes nothing.
void log_check_context(Machine& machine, const orvane_fs::RomImage& image, std::uint32_t entry,
                       const PluginHeader& header) {
    if (!platform::log::enabled(platform::log::Level::Info, log_target)) return;
    // A failure here costs only diagnostics: it is logged, the code image is then reported with
    // size 0, and loading goes on.
    auto code = mods::title_code(image, machine.config.data_folder);
    if (!code) {
        platform::log::warn(log_target, "3GX code-check diagnostics could not read the source image: {}",
                            orvane_fs::to_string(code.error()));
    }
    const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t>& bytes = code ? code->code : none;
    // The image's hash is of the code after mods, while this one is of what the guest's memory
    // holds now. Both are logged with their sizes so the two can be compared.
    std::uint64_t mapped_size = 0;
    std::uint64_t mapped_hash = platform::fnv1a64_offset;
    for (const auto& segment : {image.text(), image.rodata(), image.data()}) {
        mapped_size += segment.size;
        // One hash over the three segments in order.
        mapped_hash = hash_guest(machine.memory, segment.address, segment.size, mapped_hash);
    }
    platform::log::info(
        log_target,
        "3GX executable-check context: title={:016X} product={} ncch_version={} remaster_version={} "
        "update_version={} mods_changed_code={} entry=0x{:08X} code_image_size={} code_image_fnv1a64={:016X} "
        "mapped_size={} mapped_fnv1a64={:016X} checksum=0x{:08X} check_arguments={} check_words={}",
        image.program_id(), image.product_code(), image.ncch_version(), image.remaster_version(),
        image.update ? fmt::format("{}", image.update->title_version) : std::string{"none"},
        code && code->changed, entry, bytes.size(), platform::fnv1a64(bytes), mapped_size, mapped_hash,
        header.executable_checksum, hex_words(header.check_arguments), hex_words(header.check_words));
}

}  // namespace

const std::array<std::uint32_t, bootloader_words> bootloader_template = [] {
    // Built once. fill_bootloader uses it both as the starting copy and as the map of where the
    // slots are.
    std::array<std::uint32_t, bootloader_words> words{
        0xE92D1FFF, 0xE10F0000, 0xE92D0001, 0xE28F00F0, 0xE5901004, 0xE5900000, 0xE28F20D4, 0xE1A0E00F, 0xE28FF0F4,
        0xE28F10E0, 0xE5911000, 0xE1500001, 0xE28F00D8, 0xE5900000, 0x03A01001, 0x13A01000, 0xE5801000, 0x1F000003,
        0xE28F00C8, 0xE5D00000, 0xE3500001, 0x0A000009, 0xE59F4078, 0xE59F5078, 0xE3A06040, 0xE5845000, 0xE59F0070,
        0xE3A01000, 0xEF00000A, 0xE2566001, 0x1AFFFFF9, 0xE5846000, 0xE59F005C, 0xE3A01001, 0xEF0000B3, 0xE28F0054,
        0xE28F1058, 0xE5911000, 0xE5902000, 0xE5812000, 0xE5902004, 0xE5812004, 0xEF000094, 0xE28F0034, 0xE52D0004,
        0xE28F5058, 0xE5955000, 0xE12FFF35, 0xE28DD004, 0xE8BD0001, 0xE129F000, 0xE8BD1FFF, 0xE28FE018, 0xE59EF000,
        // The signal's address and value, the sleep in nanoseconds, the
        // current process.
        0x90202204, 0x01FF9933, 0x00FF4B40, 0xFFFF8001};
    // Slots 0 to 10; slot 3 holds four words and is marked in the first.
    std::size_t word = first_slot_word;
    for (std::uint32_t slot = 0; slot <= 10; ++slot) {
        words[word] = marker + slot;
        // Slot 3 needs room for the four check arguments but has a marker only in its first word.
        // The three after it are overwritten when the slot is filled.
        word += slot == 3 ? 4 : 1;
    }
    // The routine's room is padded with no-operations up to a return in the last word, so a
    // routine shorter than the room runs on through them and returns.
    std::fill(words.begin() + check_routine_word + 1, words.end() - 1, plugin_3gx::arm_nop);
    words.back() = 0xE12FFF1E;  // bx lr
    return words;
}();

// The cause is shown only for InvalidFile and Unreadable; the other kinds have a fixed text.
std::string to_string(const PluginError& error) {
    switch (error.kind) {
        case Kind::InvalidFile: return fmt::format("invalid 3GX plugin: {}", error.cause);
        case Kind::Unreadable: return fmt::format("could not read plugin: {}", error.cause);
        case Kind::NotCompatible: return "plugin is not marked compatible with emulators";
        case Kind::WrongTitle: return "plugin does not target this title";
        case Kind::Homebrew: return "plugin does not allow loading into homebrew executables";
        case Kind::NoChecksumFunction: return "plugin has no executable checksum function";
        case Kind::AlreadyMapped: return "plugin memory region is already mapped";
        case Kind::NoFcram: return "not enough contiguous FCRAM for plugin";
        case Kind::MapFailed: return "could not map plugin memory";
    }
    return "unknown plugin error";
}

// Divides the region into executable, one bootloader page and heap. For a total of 0x12345 the
// executable takes 0x12000 + 0x1000 = 0x13000 bytes and, with the bootloader's page, 0x14000 are
// used; a 5 MiB region then leaves a heap of 0x4EC000.
PluginLayout plugin_layout(const PluginHeader& header) {
    const std::uint64_t total = std::uint64_t{header_block_size} + header.code.size() + header.rodata.size() +
                                header.data.size() + header.bss_size;
    PluginLayout layout;
    layout.region_size = plugin_3gx::memory_region_size(header.memory_region_index);
    // parse_3gx holds the total inside the region.
    layout.executable_size = static_cast<std::uint32_t>((total & ~std::uint64_t{0xFFF}) + memory::page_size);
    const std::uint64_t used = std::uint64_t{layout.executable_size} + memory::page_size;
    // Gives 0 instead of a wrapped difference when nothing is left over; load_3gx_plugin refuses
    // such a layout.
    layout.heap_size = used < layout.region_size ? static_cast<std::uint32_t>(layout.region_size - used) : 0;
    return layout;
}

// Returns a copy of the template with its slots filled. entry_words are the title's first two
// words, which the entry jump will replace, so they must be read before the hook is written.
std::array<std::uint32_t, bootloader_words> fill_bootloader(const PluginHeader& header, std::uint32_t entry,
                                                            std::array<std::uint32_t, 2> entry_words,
                                                            bool skip_signal) {
    // Only what was copied from the file counts here. BSS is left out, so code_address + sections
    // is the first byte after the data section.
    const auto sections = static_cast<std::uint32_t>(header.code.size() + header.rodata.size() + header.data.size());
    const std::array<std::uint32_t, 10> values{entry_words[0],
                                               entry_words[1],
                                               entry,
                                               0,  // slot 3: the check arguments, below
                                               code_address,
                                               code_address + sections,
                                               header.executable_checksum,
                                               0x06FFFFF4,
                                               code_address,
                                               skip_signal ? 1u : 0u};
    // Markers are looked for in the template, not in what was filled in, so
    // a check argument or check word that looks like a marker stays.
    std::array<std::uint32_t, bootloader_words> words = bootloader_template;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The test looks at the upper half only. Words that are no slot keep the template's value.
        if ((bootloader_template[i] & 0xFFFF0000) != marker) continue;
        const std::uint32_t slot = bootloader_template[i] - marker;
        if (slot == 3) {
            std::copy(header.check_arguments.begin(), header.check_arguments.end(), words.begin() + i);
        } else if (slot == 10) {
            // Limits the copy to the words between the slot and the end of the bootloader.
            const std::size_t n = std::min(header.check_words.size(), words.size() - i);
            std::copy_n(header.check_words.begin(), n, words.begin() + i);
        } else if (slot < values.size()) {
            words[i] = values[slot];
        }
    }
    return words;
}

// Steps 1 to 7 only read and check, so a refusal there leaves the guest as it was. From the
// allocation on, a failure goes through undo_mapping, and the plugin state is filled in only after
// the last step that can fail. Unloading depends on what step 14 records.
std::expected<void, PluginError> load_3gx_plugin(Machine& machine, const orvane_fs::RomImage& image,
                                                 std::uint32_t entry, const std::filesystem::path& path,
                                                 bool default_plugin) {
    memory::Memory& memory = machine.memory;
    services::PluginLoaderState& state = machine.plugin_loader;

    // 1.
    auto file = read_plugin_file(path);
    if (!file) return refuse(Kind::Unreadable, file.error());
    auto parsed = plugin_3gx::parse_3gx(*file);
    if (!parsed) return refuse(Kind::InvalidFile, plugin_3gx::to_string(parsed.error()));
    const PluginHeader& header = *parsed;

    // 2 and 3.
    if (header.compatibility != 1 && header.compatibility != 2) return refuse(Kind::NotCompatible);
    if (!plugin_3gx::targets_title(header, image.program_id())) return refuse(Kind::WrongTitle);
    // Homebrew is recognised by two instruction words, at the entry and 32 bytes past it. Both
    // must match before the plugin's flag decides.
    if (!header.homebrew_allowed && memory::read_u32(memory, entry, 0) == 0xEA000006 &&
        memory::read_u32(memory, entry, 32) == 0xE1A0400E) {
        return refuse(Kind::Homebrew);
    }

    // 4 and 5.
    log_check_context(machine, image, entry, header);
    // Tested after the context is logged, so the log also has the details for a plugin refused
    // here.
    if (header.check_words.empty()) return refuse(Kind::NoChecksumFunction);

    // 6 and 7. The whole of each block must be free, not only its first
    // page: mapping over a mapping of the title's would lose it at unload.
    const PluginLayout layout = plugin_layout(header);
    // Equality is refused too. parse_3gx accepts parts that fill the region exactly, but that
    // would leave no heap.
    if (std::uint64_t{layout.executable_size} + memory::page_size >= layout.region_size) return refuse(Kind::NoFcram);
    const auto blocks = blocks_of(layout, header.private_memory);
    for (const Block& block : blocks) {
        if (!range_free(memory, block.address, block.size)) return refuse(Kind::AlreadyMapped);
    }

    // 8.
    const bool from_application = state.requested_memory_strategy == 1 || machine.config.new_3ds;
    const auto allocation =
        from_application ? memory::fcram_alloc_top(memory.physical, memory::region_application, layout.region_size)
                         : memory::fcram_alloc_bottom(memory.physical, memory::region_system, layout.region_size);
    if (!allocation) return refuse(Kind::NoFcram);

    // 9.
    if (!memory::zero_physical(memory, allocation->address, layout.region_size)) {
        return undo_mapping(memory, layout, *allocation);
    }
    constexpr std::uint32_t rwx = memory::permission_read | memory::permission_write | memory::permission_execute;
    for (const Block& block : blocks) {
        memory::map_range(memory, block.address, allocation->address + block.offset, block.size, rwx, block.state);
    }
    // The mapping is confirmed by looking it up again. It must begin exactly at the block and
    // point at the block's own part of the allocation; one that starts earlier or leads elsewhere
    // counts as a failure.
    for (const Block& block : blocks) {
        const auto mapping = memory::find_mapping(memory, block.address);
        if (!mapping || mapping->start != block.address || mapping->physical != allocation->address + block.offset) {
            return undo_mapping(memory, layout, *allocation);
        }
    }

    // 10. The header block, then the sections one after another.
    std::array<std::uint32_t, header_block_size / 4> header_block{};
    header_block[1] = header.version;
    header_block[2] = heap_address;
    header_block[3] = layout.heap_size;
    header_block[4] = layout.executable_size;
    header_block[5] = default_plugin ? 1 : 0;
    header_block[6] = 0x06FFFFFC;
    header_block[7] = 0x06FFFFF8;
    std::copy(state.config.begin(), state.config.end(), header_block.begin() + 0x20);
    memory::write_bytes(memory, executable_address,
                        std::span(reinterpret_cast<const std::uint8_t*>(header_block.data()), header_block_size));
    // The sections are packed without padding, in the same order and with the same sizes as the
    // section end that fill_bootloader works out.
    std::uint32_t at = code_address;
    for (const auto* section : {&header.code, &header.rodata, &header.data}) {
        memory::write_bytes(memory, at, *section);
        at += static_cast<std::uint32_t>(section->size());
    }

    // 11.
    const std::array<std::uint32_t, 2> entry_words{memory::read_u32(memory, entry, 0),
                                                   memory::read_u32(memory, entry, 4)};
    // The entry words were read just above, while the entry still holds the title's own code. They
    // go into the bootloader here and into the state for unload_3gx_plugin.
    const auto bootloader = fill_bootloader(header, entry, entry_words, state.no_flash);
    // Written through the physical address of the second block, which begins right after the
    // executable.
    if (!memory::write_physical(memory, allocation->address + layout.executable_size,
                                std::span(reinterpret_cast<const std::uint8_t*>(bootloader.data()),
                                          bootloader.size() * 4))) {
        return undo_mapping(memory, layout, *allocation);
    }

    // 12.
    if (!memory::note_virtual_write(memory, entry, entry_jump) ||
        !memory::note_virtual_write(memory, entry + 4, bootloader_address)) {
        // The first write may have worked when the second failed, so both words are put back.
        // Otherwise the entry could keep a jump into a page that is about to be unmapped.
        memory::note_virtual_write(memory, entry, entry_words[0]);
        memory::note_virtual_write(memory, entry + 4, entry_words[1]);
        return undo_mapping(memory, layout, *allocation);
    }

    // 13.
    std::optional<std::uint32_t> saved_app_memory;
    if (from_application) {
        std::array<std::uint8_t, 4> bytes{};
        memory::read_physical(memory.physical, config_page_address + app_memory_offset, bytes);
        std::uint32_t reported = 0;
        std::memcpy(&reported, bytes.data(), 4);
        const std::uint64_t region_bytes =
            std::uint64_t{memory.physical.regions[memory::region_application].page_count} * memory::page_size;
        // Lowered only when the value still equals the region's full size; another value is left
        // alone and nothing is saved for unloading. With 0x4000000 reported and a 5 MiB block, the
        // title is told 0x3B00000, so it doesn't count on memory the plugin now holds.
        if (reported == region_bytes) {
            const std::uint32_t lowered = reported > layout.region_size ? reported - layout.region_size : 0;
            memory::write_physical_u32(memory, config_page_address + app_memory_offset, lowered);
            saved_app_memory = reported;
        }
    }

    // 14.
    state.loaded = true;
    // The fields set here are what unload_3gx_plugin works from: the hook's address and old words,
    // the block to free, the two sizes to unmap and the memory value to put back.
    state.plugin_path = path.string();
    state.is_default_plugin = default_plugin;
    state.memory_strategy = from_application ? 1 : 2;
    state.memory_block = std::pair{allocation->address, layout.region_size};
    state.process_id = machine.kernel.process_id;
    state.hook_address = entry;
    state.executable_size = layout.executable_size;
    state.heap_size = layout.heap_size;
    state.hooked_words = std::pair{entry_words[0], entry_words[1]};
    state.saved_app_memory = saved_app_memory;

    // 15.
    platform::log::info(log_target, "loaded 3GX plugin '{}' by {} ({} bytes executable, {} bytes heap)",
                        header.title, header.author, layout.executable_size, layout.heap_size);
    return {};
}

// Undoes a load step by step and does nothing when no plugin is loaded. Each optional is reset
// once its part is undone, and a part that was never done, such as the lowered memory value, is
// passed over.
void unload_3gx_plugin(Machine& machine) {
    services::PluginLoaderState& state = machine.plugin_loader;
    memory::Memory& memory = machine.memory;
    if (!state.loaded) return;
    // 1 to 3.
    if (state.hooked_words) {
        // The title's own entry words go back before the bootloader's page is unmapped, so the
        // entry doesn't lead to an address with nothing behind it.
        memory::note_virtual_write(memory, state.hook_address, state.hooked_words->first);
        memory::note_virtual_write(memory, state.hook_address + 4, state.hooked_words->second);
        state.hooked_words.reset();
    }
    if (state.saved_app_memory) {
        memory::write_physical_u32(memory, config_page_address + app_memory_offset, *state.saved_app_memory);
        state.saved_app_memory.reset();
    }
    if (state.memory_block) {
        // Same order as in undo_mapping: unmap first, then free. The sizes may come from a
        // restored state, and unmap_blocks limits them.
        unmap_blocks(memory, state.executable_size, state.heap_size);
        memory::fcram_free(memory.physical, state.memory_block->first, state.memory_block->second);
        state.memory_block.reset();
    }
    // 4 and 5.
    state.loaded = false;
    // The requested strategy, the configuration words and no_flash are not reset, so a later load
    // finds them as they were.
    state.is_default_plugin = false;
    state.plugin_path.clear();
    state.memory_strategy = 0;
    state.process_id = 0xFFFFFFFF;
    state.hook_address = 0;
    state.executable_size = 0;
    state.heap_size = 0;
    platform::log::info(log_target, "unloaded 3GX plugin");
}

}  // namespace orvane_core::plugin_3gx_loader
