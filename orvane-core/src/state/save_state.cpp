/*
 * Writes a machine into one byte image and loads it back. The image is a header with magic,
 * version and title id, then five sections: the encoded machine record and the four physical
 * memories, each packed as an LZ4 block. Saving writes back the GPU's work first, so that the
 * memory is current. Loading decodes and checks the header, the record, the memories and the open
 * files in separate objects before it moves them into the machine; spin detection is reset ahead
 * of those checks. Both directions take the order of the memories from physical_blocks.
 */
#include "orvane_core/state/save_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvane_core/gpu.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/saved_memory.h"
#include "orvane_core/state/capture_sources.h"
#include "orvane_core/state/cro_record.h"
#include "orvane_core/state/dsp_record.h"
#include "orvane_core/state/fs_record.h"
#include "orvane_core/state/lz4.h"
#include "orvane_core/state/machine_state.h"
#include "orvane_core/state/plugin_loader_record.h"
#include "orvane_core/state/refusals.h"
#include "platform/text.h"

namespace orvane_core::state {

namespace {

constexpr std::size_t header_size = 12;  // the magic and the version's length
// The unit in which copy_block decides between copying, clearing and leaving alone.
constexpr std::size_t copy_page = 4096;

std::unexpected<Error> refused(std::string_view text) { return std::unexpected(refusal(text)); }

std::unexpected<Error> damaged(std::string_view cause) {
    return std::unexpected(Error{fmt::format("a part of the state is damaged, {}", cause)});
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
    // Low byte first whatever the host's own order: a 32-bit 0x01020304 goes out as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <class T>
T get_le(std::span<const std::uint8_t> bytes) {
    T value = 0;
    // T{bytes[i]} widens the byte before the shift; as a plain int, the top bytes of a 64-bit
    // value would be shifted too far. The span's length is not checked here, so callers first make
    // sure it holds sizeof(T) bytes.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{bytes[i]} << (8 * i));
    return value;
}

// The four physical memories in section order.
std::array<platform::ZeroedReservation*, 4> physical_blocks(memory::PhysicalMemory& physical) {
    // This order is part of the image format, since sections carry no name. After a reordering,
    // older images would put one memory's bytes in another, and the size check notices that just
    // where the sizes differ.
    return {&physical.fcram, &physical.vram, &physical.dsp_ram, &physical.axi_wram};
}

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
    // Compares the buffer with itself moved on by one byte: if the first byte is zero and each
    // byte equals the next, the whole run is zero. A size of 0 counts as zero and reads nothing.
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// Page by page: what the section wrote is copied, and the rest, which the
// section holds as zeros, is cleared where the machine's page is not zero
// already. Most of a console's memory is never touched, and neither side's
// untouched pages are written.
void copy_block(platform::ZeroedReservation& to, const SectionContent& from) {
    std::uint8_t* out = to.data();
    const std::size_t size = from.size;
    // Rounded up so that a short last page gets a flag too: 10000 bytes make 3 pages, the last
    // holding 1808.
    std::vector<bool> written((size + copy_page - 1) / copy_page, false);
    for (const auto& [start, end] : from.written) {
        // Marks each page the half-open range touches, even partly. A range from 4000 to 4100
        // marks pages 0 and 1, since 4096 is below 4100, and stops before page 2.
        for (std::size_t page = start / copy_page; page * copy_page < end; ++page) written[page] = true;
    }
    for (std::size_t page = 0; page < written.size(); ++page) {
        const std::size_t at = page * copy_page;
        const std::size_t n = std::min(copy_page, size - at);
        if (written[page]) {
            // Relies on the section and the reservation having equal sizes, which load_state has
            // compared before it calls this.
            std::memcpy(out + at, from.buffer.data() + at, n);
        } else if (!all_zero(out + at, n)) {
            std::memset(out + at, 0, n);
        }
    }
}

// Forgets any probe under way and any loop found, and puts the next probe
// a little after now: what the machine saw before the load says nothing of
// the machine after it.
void reset_spin_detection(Machine& machine) {
    constexpr std::uint64_t settle_ticks = 2048;
    const std::uint64_t earliest = kernel::saturating_add(machine.ticks, settle_ticks);
    machine.probe_site.reset();
    machine.probe_backoff = 0;
    machine.spin_record.reset();
    cancel_spin_snapshot(machine);
    machine.spin_backoff = 0;
    // A check set to never stays off, and the others can move later but not earlier. With earliest
    // at 12048, a check due at 11000 moves to 12048 and one due at 20000 keeps its time.
    if (machine.spin_check_tick != never) machine.spin_check_tick = std::max(machine.spin_check_tick, earliest);
    if (machine.spin_next_probe != never) machine.spin_next_probe = std::max(machine.spin_next_probe, earliest);
}

// What a new machine starts with and no state holds: the screens kept for
// the presenter, the frame-interpolation history, and the run loop's record
// of the addresses it already reported.
void reset_unsaved(Machine& machine) {
    machine.kept_screens = {};
    machine.last_top_framebuffer = {};
    machine.last_interpolation_counts.reset();
    machine.interpolation_frames = 0;
    machine.last_change_frame = 0;
    machine.interpolate_now = false;
    machine.unmapped_seen.clear();
    machine.undefined_seen.clear();
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_machine_state(const Machine& machine) {
    SaveParts parts;
    // The open files are the part that can fail before encoding starts, so they are gathered
    // first. The other parts are snapshots in the forms the record stores.
    auto files = save_open_files(machine.fs.open_files, list_game_images(machine.title, machine.dlc));
    if (!files) return std::unexpected(files.error());
    parts.open_files = std::move(*files);
    parts.run_state = save_run_state(machine);
    parts.gpu = orvane_gpu::snapshot_gpu(machine.gpu);
    parts.memory_map = memory::save_memory(machine.memory);
    std::vector<std::uint8_t> record;
    Encoder encoder(record);
    if (auto written = write_machine_state(encoder, machine, parts); !written) {
        return std::unexpected(write_failure(written.error()));
    }
    return record;
}

Result<void> write_section(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> content) {
    // Looked at before anything is appended, so a refused part leaves out as it was.
    if (content.size() > lz4_max_input) {
        return std::unexpected(Error{"the state could not be written, a part of it is too large for one section"});
    }
    const std::size_t start = out.size();
    // Holds the place of the length, which is not known until the block has been compressed; the
    // loop at the end fills it in.
    put_le<std::uint64_t>(out, 0);
    put_le(out, static_cast<std::uint32_t>(content.size()));
    const std::size_t block_start = out.size();
    compress_lz4_block(content, out);
    // The length counts the 4 bytes of the size field but not its own 8. A block of 100 bytes
    // gives 104, and the section takes 112 bytes in the image.
    const std::uint64_t length = out.size() - block_start + 4;
    for (std::size_t i = 0; i < 8; ++i) out[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return {};
}

Result<std::vector<std::uint8_t>> save_state(Machine& machine) {
    // Must come before the record and the memories are taken, or they would miss what the GPU
    // still holds for the given range, here the whole 32-bit address space.
    gpu_write_back(machine, 0, 0xFFFFFFFF);
    auto record = encode_machine_state(machine);
    if (!record) return std::unexpected(record.error());

    std::vector<std::uint8_t> image;
    image.insert(image.end(), state_magic.begin(), state_magic.end());
    put_le(image, static_cast<std::uint32_t>(state_version.size()));
    image.insert(image.end(), state_version.begin(), state_version.end());
    put_le(image, machine.kernel.program_id);
    if (auto written = write_section(image, *record); !written) return std::unexpected(written.error());
    // The encoded record is already in the image, so its buffer is given up before the large
    // memories are compressed. clear alone would keep the capacity.
    record->clear();
    record->shrink_to_fit();
    for (platform::ZeroedReservation* block : physical_blocks(machine.memory.physical)) {
        if (auto written = write_section(image, {block->data(), block->size()}); !written) {
            return std::unexpected(written.error());
        }
    }
    return image;
}

Result<std::uint64_t> read_title_id(std::span<const std::uint8_t>& cursor) {
    if (cursor.size() < 8) return refused(state_ends_early);
    const std::uint64_t id = get_le<std::uint64_t>(cursor);
    // The cursor moves past the id only once it has been read, so the caller goes on at the first
    // section.
    cursor = cursor.subspan(8);
    return id;
}

Result<SectionContent> read_section(std::span<const std::uint8_t>& cursor, std::optional<std::size_t> expected_size) {
    if (cursor.size() < 8) return refused(state_ends_early);
    const std::uint64_t length = get_le<std::uint64_t>(cursor);
    // Subtracting from the size, already known to be 8 or more, avoids the overflow that adding 8
    // to a huge length could cause. With 112 bytes left, a length of 104 passes and 105 is
    // refused.
    if (length > cursor.size() - 8) return refused(state_ends_early);
    std::span<const std::uint8_t> section = cursor.subspan(8, static_cast<std::size_t>(length));
    // Moves on by the stated length, not by what the decoder uses, so the next section starts in
    // the right place.
    cursor = cursor.subspan(8 + static_cast<std::size_t>(length));
    if (length < 4) return damaged("expected another byte, found none");
    const std::uint32_t size = get_le<std::uint32_t>(section);
    // The memories have a fixed size and pass it in; the machine record varies in length and is
    // read without one.
    if (expected_size && size != *expected_size) return refused(state_memory_size_refused);
    std::span<const std::uint8_t> block = section.subspan(4);

    // No block decodes to more than its bound, whatever size it declares.
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size, lz4_decoded_bound(block.size())));
    SectionContent content;
    try {
        content.buffer = platform::ZeroedReservation(capacity);
    } catch (const std::bad_alloc&) {
        return damaged("the state needs more memory than this computer can give");
    }
    // Besides the bytes, the decoder reports which ranges it wrote, and copy_block uses these to
    // leave untouched pages alone.
    auto decoded = decode_lz4_block(block, {content.buffer.data(), capacity}, &content.written);
    if (!decoded) {
        // Held to the bound, the buffer can only run out when it is the
        // declared size, which the message then names.
        return damaged(decoded.error());
    }
    // The size actually decoded, which can fall short of the declared one; load_state therefore
    // compares the memories' sizes once more.
    content.size = *decoded;
    return content;
}

Result<void> load_state(Machine& machine, std::span<const std::uint8_t> image) {
    reset_spin_detection(machine);

    if (image.size() < state_magic.size()) return refused(state_ends_early);
    if (!std::equal(state_magic.begin(), state_magic.end(), image.begin())) return refused("it is not a saved state");
    if (image.size() < header_size) return refused(state_ends_early);
    const std::uint32_t version_length = get_le<std::uint32_t>(image.subspan(8));
    if (version_length > image.size() - header_size) return refused(state_ends_early);
    const std::string version = platform::utf8_lossy(image.subspan(header_size, version_length));
    // The version must match exactly, because the record is decoded by position and has no
    // conversion from another layout.
    if (version != state_version) {
        return std::unexpected(
            Error{fmt::format("it was saved by Orvane {}, and this is {}", version, state_version)});
    }
    std::span<const std::uint8_t> cursor = image.subspan(header_size + version_length);
    auto title = read_title_id(cursor);
    if (!title) return std::unexpected(title.error());
    if (*title != machine.kernel.program_id) return refused("it was saved from another game");

    auto record = read_section(cursor);
    if (!record) return std::unexpected(record.error());
    Decoder decoder(record->bytes());
    auto state = read_machine_state(decoder);
    if (!state) return std::unexpected(read_failure(state.error()));
    // Frees the decoded record's buffer before the four memories are unpacked.
    record = SectionContent{};

    auto blocks = physical_blocks(machine.memory.physical);
    // The four memories are unpacked side by side before one is copied, so damage in the last
    // section cannot leave the machine with half of its memory replaced.
    std::array<SectionContent, 4> memories;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto section = read_section(cursor, blocks[i]->size());
        if (!section) return std::unexpected(section.error());
        memories[i] = std::move(*section);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (memories[i].size != blocks[i]->size()) return refused(state_memory_size_refused);
    }

    // Reopening can fail, so it is done while the machine still has its old memory and kernel. The
    // opened files are handed over later, in restore_fs_state.
    auto open_files =
        reopen_open_files(state->saved_open_files, list_game_images(machine.title, machine.dlc), machine.fs.user_folder);
    if (!open_files) return std::unexpected(open_files.error());
    if (auto checked = check_machine_state(*state, machine); !checked) return checked;

    // Checked whole: nothing below refuses.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        copy_block(*blocks[i], memories[i]);
        // Each unpacked memory is released as soon as it is copied, to keep the peak use down.
        memories[i] = SectionContent{};
    }
    if (auto restored = memory::restore_memory(machine.memory, std::move(state->memory_map)); !restored) {
        return restored;
    }
    restore_cpu_state(std::move(state->cpu), machine.cpu, machine.ticks);
    machine.kernel = std::move(state->kernel);

    ServiceBlock& s = state->services;
    machine.srv = std::move(s.srv);
    machine.apt = std::move(s.apt.apt);
    machine.keyboard_request = std::move(s.apt.keyboard);
    machine.gsp = std::move(s.gsp);
    machine.hid = std::move(s.hid.hid);
    machine.input = s.hid.input;
    restore_fs_state(std::move(s.fs), machine.fs, std::move(*open_files));
    restore_dsp_state(std::move(s.dsp), machine.dsp, machine.dsp_aac);
    machine.ir_user = std::move(s.ir_user);
    machine.ir_rst = std::move(s.ir_rst);
    machine.y2r = std::move(s.y2r);
    machine.nfc = std::move(s.nfc);
    machine.cecd = std::move(s.cecd);
    machine.boss = std::move(s.boss);
    machine.cam = std::move(s.cam);
    machine.mic = std::move(s.mic);
    machine.uds = std::move(s.uds);
    machine.dlp = std::move(s.dlp);
    machine.unhandled_commands = std::move(s.unhandled_commands);
    machine.csnd = std::move(s.csnd);
    restore_plugin_loader_state(std::move(s.plugin_loader), machine.plugin_loader, machine.config.plugins_3gx_enabled);
    // Comes after the camera and microphone states have been replaced, so it works from the loaded
    // ones.
    notify_capture_sources(machine);
    // Needs the machine's memory, which by now has its loaded contents and map.
    restore_cro_state(std::move(state->modules), machine.ldr_ro, machine.runner.get(), machine.memory);
    orvane_gpu::apply_gpu_snapshot(machine.gpu, state->gpu);
    restore_run_state(machine, std::move(state->run_state));
    reset_unsaved(machine);
    return {};
}

}  // namespace orvane_core::state
