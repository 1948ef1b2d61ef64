// The csnd:SND service: initialise, the command lists and the status area.
#include "orvane_core/services/csnd.h"

#include <algorithm>
#include <initializer_list>

#include "orvane_core/kernel/svc_csnd.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/handlers.h"
#include "service_replies.h"

namespace orvane_core::services {

namespace {

// Serves csnd:SND requests: handle_csnd_request picks the command, reads its arguments and then
// replies over them in the same buffer. A session must be initialised before it can run a command
// list, because the list lives in the shared block that initialising allocates. execute_list walks
// the list and run_command applies each permitted entry to channels that all sessions share; the
// mixer later plays those same channels. update_csnd_status reports channel and capture state back
// to the client through the block.
constexpr ResultCode already_initialised{0xE0A0183B};
constexpr ResultCode out_of_memory{0xD86007F3};
constexpr ResultCode refused{0xC8A0B7FF};
constexpr ResultCode bad_range{0xE0E3FFF6};

constexpr std::uint32_t entry_size = 32;
// Compared with a 16-bit next field, so this is the highest value an entry can name.
constexpr std::uint32_t list_end = 0xFFFF;
// Keeps the low 27 bits of a size.
constexpr std::uint32_t size_mask = 0x7FFFFFF;
constexpr std::uint16_t control_on = 0x8000;
constexpr std::uint16_t control_running = 0x4000;

// Index from bit 16, predictor below it. The cast to 16 unsigned bits stops a negative predictor
// from sign-extending into the index: index 5 with predictor -1 packs to 0x0005FFFF.
std::uint32_t packed_adpcm(const CsndChannel& c) {
    return (std::uint32_t{c.adpcm_index} << 16) | static_cast<std::uint16_t>(c.adpcm_predictor);
}

// Rewinds playback and unpacks adpcm_state into the live decoder, so the caller must set that
// state first. The index is capped at 88, the last entry of the step table. The control bits and
// volumes are left to the caller.
void start_channel(CsndChannel& c, std::uint32_t address, std::uint32_t size) {
    c.current_address = address;
    c.current_size = size;
    c.position = 0;
    c.timer_accumulator = 0;
    c.adpcm_high_nibble = false;
    c.hold = false;
    c.previous_sample = 0;
    c.sample = 0;
    c.adpcm_predictor = static_cast<std::int16_t>(c.adpcm_state & 0xFFFF);
    c.adpcm_index = static_cast<std::uint8_t>(std::min<std::uint32_t>((c.adpcm_state >> 16) & 0x7F, 88));
}

void set_bit(std::uint16_t& control, std::uint16_t bit, bool on) {
    control = static_cast<std::uint16_t>(on ? control | bit : control & ~bit);
}

// 0x8000 is full volume, since the mixer multiplies by the volume and shifts right by 15.
std::uint16_t capped_volume(std::uint32_t value) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 0x8000)); }

// A field of the session's block, written only when wholly inside it.
struct Block {
    memory::Memory& memory;
    std::uint32_t address;
    std::uint32_t size;

    // The sum is taken in 64 bits because the offsets come from the client: 0xFFFFFFFF + 4 stays
    // large and is refused instead of wrapping to 3. In a block of 4096 bytes a 4-byte write fits
    // at 4092 but not at 4093.
    bool inside(std::uint64_t offset, std::uint64_t width) const { return offset + width <= size; }
    void u8(std::uint64_t offset, std::uint8_t value) const {
        if (inside(offset, 1)) memory::write_physical(memory, static_cast<std::uint32_t>(address + offset), std::span(&value, 1));
    }
    void u16(std::uint64_t offset, std::uint16_t value) const {
        if (inside(offset, 2)) memory::write_physical_u16(memory, static_cast<std::uint32_t>(address + offset), value);
    }
    void u32(std::uint64_t offset, std::uint32_t value) const {
        if (inside(offset, 4)) memory::write_physical_u32(memory, static_cast<std::uint32_t>(address + offset), value);
    }
};

// One list entry: the offset of the next entry from the start of the block, the command number and
// six parameter words. The low five bits of p[0] choose the channel.
struct Entry {
    std::uint32_t next = 0;
    std::uint32_t id = 0;
    std::array<std::uint32_t, 6> p{};
};

// Assembles little-endian values byte by byte, so neither host byte order nor alignment matters.
// The caller must supply 32 readable bytes. Bytes 4 to 7 are skipped; execute_list uses byte 4 of
// the first entry as its completion flag.
Entry read_entry(const std::uint8_t* bytes) {
    auto le16 = [bytes](std::size_t at) { return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8); };
    auto le32 = [&](std::size_t at) { return le16(at) | (le16(at + 2) << 16); };
    Entry e;
    e.next = le16(0);
    e.id = le16(2);
    for (std::size_t i = 0; i < 6; ++i) e.p[i] = le32(8 + 4 * i);
    return e;
}

// Command 0x00E: the whole channel at once.
void set_whole_channel(CsndChannel& c, const Entry& e) {
    const auto& p = e.p;
    // The timer is stored as 0x10000 minus the period, and the mixer subtracts again to get it
    // back. An upper half of 0x0200 becomes 0xFE00, a period of 512; zero stays zero and means
    // 65536.
    c.timer = static_cast<std::uint16_t>((0x10000 - (p[0] >> 16)) & 0xFFFF);
    c.capture_volume_left = static_cast<std::uint16_t>(p[2]);
    c.capture_volume_right = static_cast<std::uint16_t>(p[2] >> 16);
    c.loop_address = p[4];
    c.size = p[5] & size_mask;
    c.start_address = p[3];
    std::uint32_t encoding = (p[0] >> 12) & 3;
    // Encoding 2 is ADPCM and keeps the decoder state that command 0x00B or 0x00C set earlier in
    // the list; the other encodings clear it.
    if (encoding != 2) {
        c.adpcm_state = 0;
        c.loop_adpcm_state = 0;
    }
    // Only the loop mode (0x0C00) and the interpolation bit (0x40) are taken over, so the channel
    // is off at this point. A low half of 0x5401 gives 0x1400 here, and the start bit 0x4000 then
    // raises it to 0xD400.
    c.control = static_cast<std::uint16_t>((p[0] & 0x0C40) | (encoding << 12));
    c.set_volume_left = capped_volume(p[1] & 0xFFFF);
    c.set_volume_right = capped_volume(p[1] >> 16);
    c.volume_left = 0;
    c.volume_right = 0;
    // Without the start bit the channel stays off with zero volumes. The set volumes are kept, and
    // a later command 0x001 brings them into use.
    if (p[0] & 0x4000) {
        start_channel(c, p[3], p[5] & size_mask);
        c.volume_left = c.set_volume_left;
        c.volume_right = c.set_volume_right;
        c.control |= control_on | control_running;
    }
}

// Carries one list command out; true when the status is to be written.
bool run_command(CsndChannel& c, const Entry& e) {
    const auto& p = e.p;
    // Taken before the command changes anything; it decides whether a start rewinds and whether
    // format changes are accepted.
    bool on = (c.control & control_on) != 0;
    switch (e.id) {
        case 0x000:
            // Turning on a channel that is already on does not rewind it. The running bit and the
            // volumes are left alone, and the mixer takes no samples until running is set.
            if (p[1] != 0) {
                if (!on) start_channel(c, c.start_address, c.size);
                c.control |= control_on;
            } else {
                // Saves the live decoder values, so the next start carries on from this predictor
                // and index although the position goes back to zero.
                c.adpcm_state = packed_adpcm(c);
                set_bit(c.control, control_on, false);
                c.hold = false;
                c.volume_left = 0;
                c.volume_right = 0;
            }
            return false;
        case 0x001:
            // Play and pause. Pausing leaves the channel on with its position, so playing again
            // resumes there; an off channel starts from the beginning. The volumes come back from
            // the set volumes because pausing zeroes the live ones.
            if (p[1] != 0) {
                if (!on) start_channel(c, c.start_address, c.size);
                c.volume_left = c.set_volume_left;
                c.volume_right = c.set_volume_right;
                c.control |= control_on | control_running;
            } else {
                set_bit(c.control, control_running, false);
                c.volume_left = 0;
                c.volume_right = 0;
            }
            return false;
        case 0x002:
            // The encoding decides how position and data are read, so it is changed only while the
            // channel is off.
            if (!on) c.control = static_cast<std::uint16_t>((c.control & ~0x3000) | ((p[1] & 3) << 12));
            return false;
        case 0x003:
            // The pass now playing keeps its own copy of the size. In loop mode 1 the mixer takes
            // up the new size at the next loop; the loop address applies in every looping mode.
            c.loop_address = p[1];
            c.size = p[2] & size_mask;
            return false;
        case 0x004:
            if (!on) c.control = static_cast<std::uint16_t>((c.control & ~0x0C00) | ((p[1] & 3) << 10));
            return false;
        // When a one-shot sound ends, the mixer reads this bit to decide whether its last sample
        // is held.
        case 0x005: set_bit(c.control, 0x80, p[1] != 0); return false;
        case 0x006:
            if (!on) set_bit(c.control, 0x40, p[1] != 0);
            return false;
        case 0x008: c.timer = static_cast<std::uint16_t>((0x10000 - p[1]) & 0xFFFF); return false;
        case 0x009:
            // Sets the live volumes as well as the remembered ones, so the change is heard from
            // the next mixed frame.
            c.set_volume_left = c.volume_left = capped_volume(p[1] & 0xFFFF);
            c.set_volume_right = c.volume_right = capped_volume(p[1] >> 16);
            c.capture_volume_left = static_cast<std::uint16_t>(p[2]);
            c.capture_volume_right = static_cast<std::uint16_t>(p[2] >> 16);
            return false;
        case 0x00A:
            c.start_address = p[1];
            c.size = p[2] & size_mask;
            return true;
        case 0x00B:
            // Clearing the loop state also clears its bit 31, so a loop state must be given after
            // this command, not before it.
            c.adpcm_state = ((p[2] & 0xFF) << 16) | (p[1] & 0xFFFF);
            c.loop_adpcm_state = 0;
            return false;
        // Bit 31 tells the mixer to reload the decoder at each loop: p[1] = 0x1234 and p[2] = 5
        // give 0x80051234.
        case 0x00C: c.loop_adpcm_state = ((p[2] & 0xFF) << 16) + (p[1] & 0xFFFF) + 0x80000000u; return false;
        case 0x00D:
            // Switches the reload on or off without losing the stored predictor and index.
            c.loop_adpcm_state = (c.loop_adpcm_state & 0x7FFFFFFF) | (p[1] != 0 ? 0x80000000u : 0);
            return false;
        case 0x00E: set_whole_channel(c, e); return true;
        case 0x300: return true;
        default: return false;  // 0x007, 0x00F, 0x010, 0x100-0x106, 0x200 and the rest do nothing
    }
}

// Runs the list that starts at byte offset first. The session must have its shared block, since
// the optional is dereferenced unchecked; handle_csnd_request tests it beforehand.
void execute_list(Machine& machine, const CsndSession& session, std::uint32_t first) {
    const CsndSharedMemory& block = *session.shared_memory;
    CsndState& state = machine.csnd;
    std::uint32_t offset = first;
    // size / 32 entries at most, so a list that points back at itself ends.
    for (std::uint32_t count = 0; count < block.size / entry_size; ++count) {
        // The 64-bit sum keeps an offset near 2^32 from wrapping into the block.
        if (offset == list_end || std::uint64_t{offset} + entry_size > block.size) break;
        const std::uint8_t* bytes =
            memory::physical_pointer(machine.memory.physical, block.physical + offset, entry_size);
        if (bytes == nullptr) break;
        Entry e = read_entry(bytes);
        std::uint32_t channel = e.p[0] & 0x1F;
        // Commands below 0x100 act on a channel and need it in the session's mask; higher ones are
        // let through. A refused entry is skipped and the walk goes on.
        bool allowed = e.id >= 0x100 || ((session.channel_mask >> channel) & 1) != 0;
        if (allowed && run_command(state.channels[channel], e)) update_csnd_status(machine.memory, state, session);
        // The next offset comes from the copy made before the command ran, so a status write that
        // overlaps the entry cannot redirect the walk.
        offset = e.next;
    }
    // The flag in byte 4 of the first entry is raised after the walk, however it ended, and is
    // skipped only if that entry does not fit in the block.
    if (std::uint64_t{first} + entry_size <= block.size) {
        Block{machine.memory, block.physical, block.size}.u8(std::uint64_t{first} + 4, 1);
    }
}

// Whether [address, address + size] lies in one of the two windows the
// console takes; 64 bits, so a range that wraps past 2^32 is refused.
bool range_allowed(std::uint32_t address, std::uint32_t size) {
    std::uint64_t end = std::uint64_t{address} + size;
    if (end > 0xFFFFFFFFu) return false;
    // The upper bound is inclusive because end is one past the last byte: 0x1BFFF000 with size
    // 0x1000 passes, with size 0x1001 it is refused.
    auto within = [&](std::uint64_t low, std::uint64_t high) { return address >= low && end <= high; };
    return within(0x14000000, 0x1C000000) || within(0x30000000, 0x40000000);
}

void initialise(Machine& machine, CommandBuffer buffer, std::uint32_t id) {
    memory::Memory& memory = machine.memory;
    // Size and offsets are read now because every reply below overwrites these words.
    std::uint32_t size = read_command_word(buffer, memory, 1);
    std::array<std::uint32_t, 4> offsets{};
    for (std::uint32_t i = 0; i < 4; ++i) offsets[i] = read_command_word(buffer, memory, 2 + i);
    CsndSession& session = machine.csnd.sessions[id];
    if (session.shared_memory) {
        reply_words(buffer, memory, 0x10040, already_initialised.raw);
        return;
    }
    // Rounds up to whole pages with at least one page: 0 gives 4096 and 5000 gives 8192. Adding in
    // 64 bits and capping at 0xFFFFFFFF keeps a huge size from wrapping to a small one.
    std::uint64_t rounded = std::min<std::uint64_t>(std::uint64_t{std::max<std::uint32_t>(size, 4096)} + 4095, 0xFFFFFFFF);
    auto n = static_cast<std::uint32_t>(rounded & ~std::uint64_t{0xFFF});
    auto pages = memory::fcram_alloc_bottom(memory.physical, memory::region_base, n);
    // Nothing has been stored in the session yet, so a client can try again after this failure.
    if (!pages) {
        reply_words(buffer, memory, 0x10040, out_of_memory.raw);
        return;
    }
    memory::zero_physical(memory, pages->address, n);
    kernel::Kernel& kernel = machine.kernel;
    std::uint32_t mutex = kernel::insert_object(kernel, kernel::Mutex{"CSND", std::nullopt, 0});
    std::uint32_t mutex_handle = kernel::new_handle(kernel, mutex, "csnd:SND mutex");
    hold_object(kernel, mutex);
    std::uint32_t block = kernel::insert_object(kernel, kernel::SharedMemory{"CSND", std::nullopt, 0, n, pages->address});
    std::uint32_t block_handle = kernel::new_handle(kernel, block, "csnd:SND shared memory");
    hold_object(kernel, block);

    // Setting this optional marks the session as initialised; from here on a second initialise is
    // refused and lists can run.
    session.shared_memory = CsndSharedMemory{pages->address, n};
    session.shared_memory_object = block;
    session.mutex_object = mutex;
    session.shared_memory_handle = block_handle;
    session.mutex_handle = mutex_handle;
    session.status_offset = offsets[0];
    session.channel_info_offset = offsets[1];
    session.capture_info_offset = offsets[2];
    session.fourth_offset = offsets[3];
    // 0x10043 is command 1 with one normal word and three translate words: the descriptor and the
    // two handles.
    reply_words(buffer, memory, 0x10043, 0, {0x04000010, mutex_handle, block_handle});
}

void acquire_capture_unit(Machine& machine, CommandBuffer buffer, std::uint32_t id) {
    CsndState& state = machine.csnd;
    CsndSession& session = state.sessions[id];
    // Picks the lowest free unit; 2 means both are taken.
    std::uint32_t unit = !state.capture_unit_taken[0] ? 0 : !state.capture_unit_taken[1] ? 1 : 2;
    if (unit == 2) {
        reply_words(buffer, machine.memory, 0x70040, refused.raw);
        return;
    }
    // A taken unit is recorded twice: in the shared flags, which keep other sessions off it, and
    // in the session's bits, which prove ownership on release. Both must change together.
    state.capture_unit_taken[unit] = true;
    session.capture_units = static_cast<std::uint8_t>(session.capture_units | (1u << unit));
    if (session.shared_memory) {
        Block{machine.memory, session.shared_memory->physical, session.shared_memory->size}.u32(
            std::uint64_t{session.capture_info_offset} + 8 * unit + 4, 0);
    }
    reply_words(buffer, machine.memory, 0x70080, 0, {unit});
}

void release_capture_unit(Machine& machine, CommandBuffer buffer, std::uint32_t id) {
    CsndState& state = machine.csnd;
    std::uint32_t unit = read_command_word(buffer, machine.memory, 1);
    // Bounds the shift and the array index below. A unit the session does not hold ends in the
    // same refusal as one out of range.
    if (unit < 2) {
        CsndSession& session = state.sessions[id];
        if ((session.capture_units >> unit) & 1) {
            session.capture_units = static_cast<std::uint8_t>(session.capture_units & ~(1u << unit));
            state.capture_unit_taken[unit] = false;
            reply_words(buffer, machine.memory, 0x80040, 0);
            return;
        }
    }
    reply_words(buffer, machine.memory, 0x80040, refused.raw);
}

}  // namespace

void update_csnd_status(memory::Memory& memory, const CsndState& state, const CsndSession& session) {
    if (!session.shared_memory) return;
    Block block{memory, session.shared_memory->physical, session.shared_memory->size};
    auto held = [&](std::uint32_t ch) { return ((session.channel_mask >> ch) & 1) != 0; };
    // True exactly when the two top bits, on and running, are both set; a paused channel does not
    // count.
    auto sounding = [&](std::uint32_t ch) { return state.channels[ch].control >= 0xC000; };
    std::uint32_t playing = 0;
    for (std::uint32_t ch = 0; ch < csnd_channel_count; ++ch) {
        if (held(ch) && sounding(ch)) playing |= 1u << ch;
    }
    block.u32(session.status_offset, playing);
    block.u32(std::uint64_t{session.status_offset} + 4, session.capture_units);
    std::uint64_t k = 0;
    for (std::uint32_t ch = 0; ch < csnd_channel_count; ++ch) {
        if (!held(ch)) continue;
        const CsndChannel& c = state.channels[ch];
        // k counts only held channels, so entries are packed: with mask 0xFFFFFF00, channel 8 is
        // entry 0 and channel 9 begins 12 bytes later.
        std::uint64_t entry = std::uint64_t{session.channel_info_offset} + 12 * k++;
        block.u8(entry + 0, sounding(ch) ? 1 : 0);
        block.u16(entry + 4, static_cast<std::uint16_t>(c.adpcm_predictor));
        block.u8(entry + 6, c.adpcm_index);
        block.u32(entry + 8, 0);
    }
    for (std::uint32_t unit = 0; unit < 2; ++unit) {
        if (!((session.capture_units >> unit) & 1)) continue;
        std::uint64_t entry = std::uint64_t{session.capture_info_offset} + 8 * unit;
        block.u8(entry, 0);
        block.u32(entry + 4, 0);
    }
}

// Returns true once a reply is written, refusals included. False leaves the buffer untouched for
// the dispatcher to answer.
bool handle_csnd_request(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::uint32_t session) {
    memory::Memory& memory = machine.memory;
    CsndState& state = machine.csnd;
    std::uint32_t id = command_of(header);
    switch (id) {
        case 0x1: initialise(machine, buffer, session); return true;
        case 0x2:
            kernel::release_csnd_session(machine, session);
            reply_words(buffer, memory, 0x20040, 0);
            return true;
        case 0x3: {
            std::uint32_t first = read_command_word(buffer, memory, 1);
            CsndSession& client = state.sessions[session];
            if (!client.shared_memory) {
                reply_words(buffer, memory, 0x30040, refused.raw);
                return true;
            }
            // The list is finished before the reply is written, so its effects are already in
            // place when the client reads the result.
            execute_list(machine, client, first);
            reply_words(buffer, memory, 0x30040, 0);
            return true;
        }
        case 0x5:
            // Grants channels 8 to 31. The grant is the same for every session, so two sessions
            // can drive the same channel.
            state.sessions[session].channel_mask = 0xFFFFFF00;
            reply_words(buffer, memory, 0x50080, 0, {0xFFFFFF00});
            return true;
        case 0x6:
            state.sessions[session].channel_mask = 0;
            reply_words(buffer, memory, 0x60040, 0);
            return true;
        case 0x7: acquire_capture_unit(machine, buffer, session); return true;
        case 0x8: release_capture_unit(machine, buffer, session); return true;
        case 0x9:
        case 0xA:
        case 0xB: {
            std::uint32_t address = read_command_word(buffer, memory, 1);
            std::uint32_t size = read_command_word(buffer, memory, 2);
            // These three commands only check the range, and the reply header is built from
            // whichever was called.
            reply_words(buffer, memory, (id << 16) | 0x40, range_allowed(address, size) ? 0 : bad_range.raw);
            return true;
        }
        case 0xC:
            // Stops all channels, including those of other sessions. Zeroing the volumes also
            // silences a channel that is off but holding its last sample.
            for (CsndChannel& c : state.channels) {
                c.adpcm_state = packed_adpcm(c);
                set_bit(c.control, control_on, false);
                c.volume_left = 0;
                c.volume_right = 0;
            }
            reply_words(buffer, memory, 0xC0040, 0);
            return true;
        default: return false;
    }
}

}  // namespace orvane_core::services
