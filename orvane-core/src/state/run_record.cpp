/*
 * Saves and restores the machine's own run fields: exit and fault flags, output texts, frame and
 * deadline counters, the address trail and the bytes changed by enhancement cheats. save_run_state
 * copies them out of the machine and write_run_state encodes the copy; on loading, read_run_state
 * decodes a fresh copy that restore_run_state then moves in, so a failed read leaves the machine
 * alone. Enhancement changes travel by cheat name, since a load has to match them to the cheats
 * the machine holds then. Writer and reader must keep the same field order.
 */
#include "orvane_core/state/run_record.h"

#include <utility>

#include "orvane_core/kernel/svc.h"
#include "orvane_core/machine.h"
#include "record_fields.h"

namespace orvane_core::state {

namespace {

// A changed byte is packed into 16 bits, the old value low and the new one high, and the record
// holds the old one first. The pair 0x1234 is written as 0x34 and then 0x12.
void write_changed_byte(Encoder& encoder, std::uint16_t pair) {
    encoder.write_u8(static_cast<std::uint8_t>(pair & 0xFF));
    encoder.write_u8(static_cast<std::uint8_t>(pair >> 8));
}

Encoded<std::uint16_t> read_changed_byte(Decoder& decoder) {
    auto old_byte = decoder.read_u8();
    if (!old_byte) return std::unexpected(old_byte.error());
    auto new_byte = decoder.read_u8();
    if (!new_byte) return std::unexpected(new_byte.error());
    // Joins the two in the same packing: 0x12 << 8 | 0x34 gives 0x1234 again, the shift binding
    // tighter than the or.
    return static_cast<std::uint16_t>(*new_byte << 8 | *old_byte);
}

void write_patches(Encoder& encoder, const EnhancementPatches& patches) {
    encoder.write_text(patches.name);
    (void)write_map(encoder, patches.bytes, write_u32_item, write_changed_byte);
}

Encoded<EnhancementPatches> read_patches(Decoder& decoder) {
    EnhancementPatches patches;
    EncodingError error{};
    if (!take(decoder.read_text(), patches.name, error) ||
        !take(read_sorted_map<ChangedBytes>(decoder, read_u32_item, read_changed_byte), patches.bytes, error)) {
        return std::unexpected(error);
    }
    return patches;
}

// Exactly 64 items; the count is looked at before any item is read.
Encoded<std::array<std::uint32_t, trail_length>> read_trail(Decoder& decoder) {
    // The trail is written as a list, which leads with its count, so the count has to be consumed
    // here even though the array's length is fixed.
    auto count = decoder.read_usize();
    if (!count) return std::unexpected(count.error());
    if (*count != trail_length) return std::unexpected(EncodingError::ReadRefused);
    return read_fixed_array<std::uint32_t, trail_length>(decoder, read_u32_item);
}

}  // namespace

MachineRunState save_run_state(const Machine& machine) {
    MachineRunState state;
    state.exited = machine.exited;
    state.faulted = machine.faulted;
    state.debug_output = machine.guest_output;
    state.fatal_reports = machine.fatal_errors;
    state.force_black = machine.gsp_force_black;
    state.frames = machine.frame_count;
    state.clock_start = machine.rtc_base_ms;
    state.frame_deadline = machine.frame_deadline;
    state.device_deadline = machine.device_deadline;
    state.slice_deadline = machine.slice_deadline;
    state.trail = machine.pc_history;
    state.trail_next = machine.pc_history_position;
    state.interpreted = machine.interpreted_count;
    state.native_ticks = machine.native_ticks;
    for (const cheats::Cheat& cheat : machine.cheats) {
        // An enhancement with no undo bytes is left out. Nothing is lost by that, because
        // restore_run_state gives an enhancement the record does not name an empty map.
        if (cheat.enhancement && !cheat.undo_bytes.empty()) {
            state.enhancement_patches.push_back(EnhancementPatches{cheat.name, cheat.undo_bytes});
        }
    }
    return state;
}

void write_run_state(Encoder& encoder, const MachineRunState& state) {
    encoder.write_bool(state.exited);
    encoder.write_bool(state.faulted);
    encoder.write_text(state.debug_output);
    write_byte_string_list(encoder, std::span<const std::string>(state.fatal_reports));
    encoder.write_bool(state.force_black);
    encoder.write_u64(state.frames);
    encoder.write_u64(state.clock_start);
    encoder.write_u64(state.frame_deadline);
    encoder.write_u64(state.device_deadline);
    encoder.write_u64(state.slice_deadline);
    write_u32_list(encoder, state.trail);
    encoder.write_u64(state.trail_next);
    encoder.write_u64(state.interpreted);
    encoder.write_u64(state.native_ticks);
    (void)write_list(encoder, state.enhancement_patches, write_patches);
}

Encoded<MachineRunState> read_run_state(Decoder& decoder) {
    MachineRunState state;
    EncodingError error{};
    if (!take(decoder.read_bool(), state.exited, error) || !take(decoder.read_bool(), state.faulted, error) ||
        !take(decoder.read_text(), state.debug_output, error) ||
        !take(read_string_list(decoder), state.fatal_reports, error) ||
        !take(decoder.read_bool(), state.force_black, error) || !take(decoder.read_u64(), state.frames, error) ||
        !take(decoder.read_u64(), state.clock_start, error) ||
        !take(decoder.read_u64(), state.frame_deadline, error) ||
        !take(decoder.read_u64(), state.device_deadline, error) ||
        !take(decoder.read_u64(), state.slice_deadline, error) || !take(read_trail(decoder), state.trail, error) ||
        !take(decoder.read_u64(), state.trail_next, error) || !take(decoder.read_u64(), state.interpreted, error) ||
        !take(decoder.read_u64(), state.native_ticks, error) ||
        !take(read_list<EnhancementPatches>(decoder, read_patches), state.enhancement_patches, error)) {
        return std::unexpected(error);
    }
    return state;
}

std::map<std::string, ChangedBytes> index_changed_bytes(std::vector<EnhancementPatches> patches) {
    std::map<std::string, ChangedBytes> by_name;
    // When a name occurs twice the later entry wins, because insert_or_assign overwrites.
    for (EnhancementPatches& entry : patches) by_name.insert_or_assign(std::move(entry.name), std::move(entry.bytes));
    return by_name;
}

void restore_run_state(Machine& machine, MachineRunState state) {
    machine.exited = state.exited;
    machine.faulted = state.faulted;
    machine.guest_output = std::move(state.debug_output);
    // read_run_state puts no limit of its own on this text, so the kernel's trim of guest output
    // is applied to it here.
    kernel::keep_newest_guest_output(machine.guest_output);
    machine.fatal_errors = std::move(state.fatal_reports);
    machine.gsp_force_black = state.force_black;
    machine.frame_count = state.frames;
    machine.rtc_base_ms = state.clock_start;
    machine.frame_deadline = state.frame_deadline;
    machine.device_deadline = state.device_deadline;
    machine.slice_deadline = state.slice_deadline;
    machine.pc_history = state.trail;
    // The position comes from the record and could be any 64-bit number, so it is wrapped to stay
    // an index into the trail: with 64 entries, 70 becomes 6.
    machine.pc_history_position = state.trail_next % trail_length;
    machine.interpreted_count = state.interpreted;
    machine.native_ticks = state.native_ticks;
    std::map<std::string, ChangedBytes> saved = index_changed_bytes(std::move(state.enhancement_patches));
    for (cheats::Cheat& cheat : machine.cheats) {
        if (!cheat.enhancement) continue;
        auto found = saved.find(cheat.name);
        // The bytes are copied, not moved, so two cheats of the same name both get them. An
        // enhancement missing from the record loses its present undo bytes, which belonged to the
        // memory before the load, and a saved name with no matching cheat is dropped.
        cheat.undo_bytes = found == saved.end() ? ChangedBytes{} : found->second;
    }
}

}  // namespace orvane_core::state
