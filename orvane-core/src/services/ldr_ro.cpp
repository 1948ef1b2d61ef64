// ldr:ro: Initialize, LoadCRO, unload, and the reports to the native
// library of where module code lies.
#include "orvane_core/services/ldr_ro.h"

#include <algorithm>
#include <array>
#include <span>

#include "orvane_core/machine.h"
#include "orvane_core/recompiled/code_hashes.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"

namespace orvane_core::services {

namespace {

using memory::Memory;

constexpr ResultCode not_a_module{0xD9012402};
// Write access is needed beside execute because the module is linked at its mapped address after
// the pages are set up.
constexpr std::uint32_t code_permissions = memory::permission_read | memory::permission_write | memory::permission_execute;
constexpr std::uint32_t copy_chunk = 0x10000;

// Does nothing unless a runner, its library and its cache all exist, so callers may pass a null
// runner. unload_cro passes address 0 for a module that is going away.
void report_module(NativeRunner* runner, Memory& memory, const std::string& name, std::uint32_t address) {
    if (runner == nullptr) return;
    vantrel::abi::NativeLibrary* library = runner->library();
    recompiled::CodeCache* cache = runner->cache();
    if (library == nullptr || cache == nullptr) return;
    const auto bytes = std::as_bytes(std::span(name.data(), name.size()));
    recompiled::mark_stale_functions(
        *library, *cache, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), address, memory);
}

// Copies `length` guest bytes from `from` in chunks, each handed to
// `put(done, chunk)`; never through a host buffer of the guest's size.
template <class Put>
void copy_chunks(Memory& memory, std::uint32_t from, std::uint32_t length, Put&& put) {
    std::array<std::uint8_t, copy_chunk> chunk;
    // A length of 0x18000 gives one chunk of 0x10000 and one of 0x8000, with `done` 0 and 0x10000;
    // a zero length never calls `put`.
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk, length - done));
        memory::read_bytes(memory, static_cast<std::uint32_t>(from + done), std::span(chunk.data(), n));
        put(static_cast<std::uint32_t>(done), std::span<const std::uint8_t>(chunk.data(), n));
        done += n;
    }
}

void copy_virtual(Memory& memory, std::uint32_t from, std::uint32_t to, std::uint32_t length) {
    copy_chunks(memory, from, length, [&](std::uint32_t done, std::span<const std::uint8_t> bytes) {
        memory::write_bytes(memory, to + done, bytes);
    });
}

// Writes by physical address because place_module fills its new pages before they are mapped
// anywhere in the guest's address space.
void copy_to_physical(Memory& memory, std::uint32_t from, std::uint32_t physical, std::uint32_t length) {
    copy_chunks(memory, from, length, [&](std::uint32_t done, std::span<const std::uint8_t> bytes) {
        memory::write_physical(memory, physical + done, bytes);
    });
}

// Rounds up to 4 KiB: 0x1001 becomes 0x2000, while 0x1000 and 0 stay as they are. The 64-bit type
// keeps sizes near 4 GiB from wrapping to 0.
constexpr std::uint64_t whole_pages(std::uint64_t bytes) { return (bytes + 0xFFF) & ~std::uint64_t{0xFFF}; }

// A size no request may ask for: past the whole of FCRAM.
bool too_large(const Memory& memory, std::uint32_t size) { return size > memory.physical.fcram.size(); }

// The buffer mirrored at `map`, or the buffer itself when that fails.
std::uint32_t mirror_or_buffer(Memory& memory, std::uint32_t buffer, std::uint32_t map, std::uint32_t size) {
    if (memory::mirror_range(memory, map, buffer, size)) return map;
    platform::log::warn(ldr_ro_log_target, "ldr:ro: could not mirror 0x{:08X} at 0x{:08X}, using the buffer", buffer,
                        map);
    return buffer;
}

void initialize(LdrRoState& state, Memory& memory, CommandBuffer buffer) {
    const std::uint32_t address = read_command_word(buffer, memory, 1);
    const std::uint32_t size = read_command_word(buffer, memory, 2);
    const std::uint32_t map = read_command_word(buffer, memory, 3);
    if (too_large(memory, size)) {
        platform::log::error(ldr_ro_log_target, "ldr:ro Initialize failed: a 0x{:X}-byte module is larger than FCRAM",
                             size);
        reply_result(buffer, memory, 1, not_a_module);
        return;
    }
    // A map address of 0, or one equal to the buffer, means the module is used in place. Otherwise
    // it is mirrored, never copied to pages of its own as place_module does, so no entry in
    // state.mappings is needed.
    const std::uint32_t at = map != 0 && map != address ? mirror_or_buffer(memory, address, map, size) : address;
    if (auto registered = cro::register_crs(state.registry, memory, at, size); !registered) {
        platform::log::error(ldr_ro_log_target, "ldr:ro Initialize failed: {}", registered.error());
        reply_result(buffer, memory, 1, not_a_module);
        return;
    }
    reply_result(buffer, memory, 1, ResultCode{0});
}

struct LoadRequest {
    std::uint32_t buffer = 0;
    std::uint32_t map = 0;
    std::uint32_t size = 0;
    cro::SegmentBuffers segments;
    bool auto_link = false;
    std::uint32_t fix_level = 0;
};

LoadRequest read_load_request(Memory& memory, CommandBuffer buffer) {
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    // Word 5 is not read. The values are matched to fields by position, so reordering LoadRequest
    // or SegmentBuffers would silently assign the wrong words.
    return {word(1), word(2), word(3), {word(4), word(6), word(7), word(8)}, word(9) != 0, word(10)};
}

// Where the module is linked: in place, in pages of its own, in a mirror of
// its buffer or in the buffer.
std::uint32_t place_module(LdrRoState& state, Memory& memory, const LoadRequest& request) {
    if (request.map == 0 || request.map == request.buffer) return request.buffer;
    // load_cro has already rejected sizes beyond FCRAM, so the rounded size fits the 32-bit cast
    // below.
    const std::uint64_t mapped = whole_pages(request.size);
    auto pages = memory::fcram_alloc_bottom(memory.physical, memory::region_system, static_cast<std::uint32_t>(mapped));
    if (!pages) {
        platform::log::warn(ldr_ro_log_target, "ldr:ro: no memory for a 0x{:X}-byte module, running it from its buffer",
                            request.size);
        // Falls back to sharing the buffer's own memory. No mapping is recorded on this path, so
        // unloading neither copies the image back nor frees pages.
        return mirror_or_buffer(memory, request.buffer, request.map, request.size);
    }
    memory::note_physical_write(memory, pages->address, pages->size);
    copy_to_physical(memory, request.buffer, pages->address, request.size);
    // Mapped only after the copy, so the image is complete when it appears at the map address.
    memory::map_range(memory, request.map, pages->address, pages->size, code_permissions, memory::MemoryState::Code);
    // Records ownership of the new pages. keep_linked_image and unload_cro look it up by load
    // address, and its presence is what tells them that there are pages to trim, copy back or
    // free.
    state.mappings[request.map] = CroMapping{pages->address, pages->size, request.buffer, request.size};
    return request.map;
}

// After a successful link: the linked image back into the title's buffer,
// and the mapping cut to the fixed size.
void keep_linked_image(LdrRoState& state, Memory& memory, std::uint32_t at, std::uint32_t size, std::uint32_t fixed) {
    auto found = state.mappings.find(at);
    // A module linked in place or through a mirror has no entry, and its linked image already lies
    // in the buffer.
    if (found == state.mappings.end()) return;
    CroMapping& mapping = found->second;
    // Copies the whole requested size before the mapping shrinks, since the tail can no longer be
    // read through `at` afterwards.
    copy_virtual(memory, at, mapping.buffer, size);
    // A fixed size of 0 means there is no shorter length, so the whole module is kept.
    mapping.length = fixed != 0 ? fixed : size;
    const auto kept = static_cast<std::uint32_t>(whole_pages(mapping.length));
    // A mapping of 0x5000 bytes with a fixed size of 0x2345 keeps 0x3000 and frees the last
    // 0x2000. Nothing changes when rounding leaves no whole page to give back.
    if (kept >= mapping.mapped_size) return;
    // The full range is unmapped and only its front mapped again, so no guest address still
    // reaches the tail when it returns to the allocator.
    memory::unmap_range(memory, at, mapping.mapped_size);
    memory::map_range(memory, at, mapping.physical, kept, code_permissions, memory::MemoryState::Code);
    memory::fcram_free(memory.physical, mapping.physical + kept, mapping.mapped_size - kept);
    mapping.mapped_size = kept;
}

// Serves commands 4 and 9 alike; the number is passed in only so that the reply carries it. The
// size check comes first, before any pages are allocated or bytes copied.
void load_cro(LdrRoState& state, Memory& memory, NativeRunner* runner, CommandBuffer buffer, std::uint32_t command) {
    const LoadRequest request = read_load_request(memory, buffer);
    platform::log::debug(ldr_ro_log_target,
                         "ldr:ro LoadCRO: buffer 0x{:08X} -> 0x{:08X}, 0x{:X} bytes, data 0x{:08X}+0x{:X}, bss "
                         "0x{:08X}+0x{:X}, auto link {}",
                         request.buffer, request.map, request.size, request.segments.data_address,
                         request.segments.data_size, request.segments.bss_address, request.segments.bss_size,
                         request.auto_link);
    if (too_large(memory, request.size)) {
        platform::log::error(ldr_ro_log_target, "ldr:ro LoadCRO failed: a 0x{:X}-byte module is larger than FCRAM",
                             request.size);
        reply_result(buffer, memory, command, not_a_module);
        return;
    }
    const std::uint32_t at = place_module(state, memory, request);
    auto linked = cro::link_cro(state.registry, memory,
                                {at, request.size, request.segments, request.auto_link, request.fix_level});
    if (!linked) {
        if (linked.error() == cro::CroError::NotACro) {
            platform::log::error(ldr_ro_log_target, "ldr:ro: the buffer at 0x{:08X} is not a CRO", request.buffer);
        } else {
            platform::log::error(ldr_ro_log_target, "ldr:ro LoadCRO failed: {}", linked.error());
        }
        reply_result(buffer, memory, command, not_a_module);
        return;
    }
    keep_linked_image(state, memory, at, request.size, *linked);
    // Relies on link_cro appending the new module to the registry, so nothing may add or remove
    // modules between the link and this line.
    const cro::CroModule& module = state.registry.modules.back();
    report_module(runner, memory, module.name, module.address);
    // The reply header for command 4 is 0x00040080, announcing two plain words: the result, 0, and
    // the fixed size from the linker.
    write_command_word(buffer, memory, 0, command << 16 | 0x80);
    write_command_word(buffer, memory, 1, 0);
    write_command_word(buffer, memory, 2, *linked);
}

void unload_cro(LdrRoState& state, Memory& memory, NativeRunner* runner, CommandBuffer buffer) {
    const std::uint32_t address = read_command_word(buffer, memory, 1);
    const auto& modules = state.registry.modules;
    auto module = std::find_if(modules.begin(), modules.end(), [&](const auto& m) { return m.address == address; });
    // Must come before the unlink, because the name is read from the registry entry that the
    // unlink is about to remove.
    if (module != modules.end()) report_module(runner, memory, module->name, 0);
    cro::unlink_cro(state.registry, memory, address);
    if (auto found = state.mappings.find(address); found != state.mappings.end()) {
        // Copied out because erasing the entry invalidates the iterator, while the address and
        // sizes are still needed below.
        const CroMapping mapping = found->second;
        state.mappings.erase(found);
        // Runs after the unlink, so the buffer receives the module as the unlink left it. The
        // length is bounded by what is still mapped, as keep_linked_image may have trimmed it.
        copy_virtual(memory, address, mapping.buffer, std::min(mapping.length, mapping.mapped_size));
        // Unmapped before the pages are freed, so the guest address never refers to memory the
        // allocator could hand out again.
        memory::unmap_range(memory, address, mapping.mapped_size);
        memory::fcram_free(memory.physical, mapping.physical, mapping.mapped_size);
    }
    reply_result(buffer, memory, 5, ResultCode{0});
}

}  // namespace

// Goes through every module in the registry, unlike load_cro, which reports just the one it linked
// and reports nothing when there was no runner at the time.
void report_cro_modules(const LdrRoState& state, NativeRunner& runner, Memory& memory) {
    for (const cro::CroModule& module : state.registry.modules) report_module(&runner, memory, module.name, module.address);
}

bool handle_ldr_ro(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    const std::uint32_t command = command_of(header);
    LdrRoState& state = machine.ldr_ro;
    Memory& memory = machine.memory;
    switch (command) {
        case 1: initialize(state, memory, buffer); return true;
        case 4:
        case 9: load_cro(state, memory, machine.runner.get(), buffer, command); return true;
        case 5: unload_cro(state, memory, machine.runner.get(), buffer); return true;
        case 2:
        case 3:
        case 6:
        case 7:
        // These commands are acknowledged with success and change no state.
        case 8: reply_result(buffer, memory, command, ResultCode{0}); return true;
        // False tells the caller that the command was not handled, and no reply has been written.
        default: return false;
    }
}

}  // namespace orvane_core::services
