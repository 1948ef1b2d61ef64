/*
 * Saves and restores the states of two infrared services, IrUserState and IrRstState, and tests
 * the kernel objects they name. Optional parts such as the events, the ring and the memory block
 * go through small item functions, so that a missing part stays missing after a load. Once a state
 * is decoded, its check function gathers the ids with their expected kinds and passes them to
 * `checked`, which turns a mismatch into a refusal. The shared memory block gets one more test, of
 * its physical address.
 */
#include "orvane_core/state/ir_records.h"

#include <array>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::IrReceiveRing;
using services::IrRstBlock;
using services::IrRstState;
using services::IrUserState;

// Kind numbers are computed from the variant at compile time, so they follow a change in the order
// of its alternatives.
constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
constexpr auto shared_memory_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::SharedMemory{}).index());

void write_ring(Encoder& encoder, const IrReceiveRing& ring) {
    // Five plain words in this order. read_ring takes them one at a time, so the two lists must be
    // kept alike by hand.
    write_u32_quintet(encoder, {ring.buffer_size, ring.max_packets, ring.start, ring.end, ring.count});
}

Encoded<IrReceiveRing> read_ring(Decoder& decoder) {
    IrReceiveRing ring;
    EncodingError error{};
    if (!take(decoder.read_u32(), ring.buffer_size, error) || !take(decoder.read_u32(), ring.max_packets, error) ||
        !take(decoder.read_u32(), ring.start, error) || !take(decoder.read_u32(), ring.end, error) ||
        !take(decoder.read_u32(), ring.count, error)) {
        return std::unexpected(error);
    }
    return ring;
}

void write_events(Encoder& encoder, const std::array<std::uint32_t, 3>& events) {
    (void)write_fixed_array(encoder, events, write_u32_item);
}

Encoded<std::array<std::uint32_t, 3>> read_events(Decoder& decoder) { return read_u32_triple(decoder); }

void write_block(Encoder& encoder, const IrRstBlock& block) { write_u32_pair(encoder, {block.object, block.physical}); }

Encoded<IrRstBlock> read_block(Decoder& decoder) {
    // The braces fill IrRstBlock by position. Both members come from words of the same type, so
    // reordering them in the struct would swap object and physical with no error, while
    // write_block, which uses names, would stay right.
    return map_encoded(read_u32_pair(decoder), [](U32Pair pair) { return IrRstBlock{pair.first, pair.second}; });
}

// The span does not own the ids; the callers' vectors outlive the call.
Result<void> checked(std::span<const ServiceId> ids, const kernel::Kernel& kernel) {
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace

void write_ir_user_state(Encoder& encoder, const IrUserState& state) {
    write_optional_u32(encoder, state.shared);
    (void)write_optional(encoder, state.events, write_events);
    (void)write_optional(encoder, state.ring, write_ring);
    encoder.write_bool(state.connected);
    // An absent period is kept apart from a period of 0, which a plain number could not do.
    write_optional_u64(encoder, state.report_period);
    encoder.write_u64(state.next_report);
}

Encoded<IrUserState> read_ir_user_state(Decoder& decoder) {
    IrUserState state;
    EncodingError error{};
    bool read = take(read_optional_u32(decoder), state.shared, error) &&
                take(read_optional<std::array<std::uint32_t, 3>>(decoder, read_events), state.events, error) &&
                take(read_optional<IrReceiveRing>(decoder, read_ring), state.ring, error) &&
                take(decoder.read_bool(), state.connected, error) &&
                take(read_optional_u64(decoder), state.report_period, error) &&
                take(decoder.read_u64(), state.next_report, error);
    if (!read) return std::unexpected(error);
    return state;
}

void write_ir_rst_state(Encoder& encoder, const IrRstState& state) {
    (void)write_optional(encoder, state.memory, write_block);
    write_optional_u32(encoder, state.event);
    write_optional_u64(encoder, state.period);
    encoder.write_u64(state.next_due);
    encoder.write_u32(state.index);
    encoder.write_u32(state.last_state);
    encoder.write_u64(state.reset_ticks.newest);
    encoder.write_u64(state.reset_ticks.previous);
}

Encoded<IrRstState> read_ir_rst_state(Decoder& decoder) {
    IrRstState state;
    EncodingError error{};
    // Reads run in the order of write_ir_rst_state and end at the first failure, whose error is
    // returned instead of the state.
    bool read = take(read_optional<IrRstBlock>(decoder, read_block), state.memory, error) &&
                take(read_optional_u32(decoder), state.event, error) &&
                take(read_optional_u64(decoder), state.period, error) &&
                take(decoder.read_u64(), state.next_due, error) && take(decoder.read_u32(), state.index, error) &&
                take(decoder.read_u32(), state.last_state, error) &&
                take(decoder.read_u64(), state.reset_ticks.newest, error) &&
                take(decoder.read_u64(), state.reset_ticks.previous, error);
    if (!read) return std::unexpected(error);
    return state;
}

Result<void> check_ir_user_ids(const IrUserState& state, const kernel::Kernel& kernel) {
    std::vector<ServiceId> ids;
    // Without events the list stays empty. With them, the three ids are tested against the event
    // kind.
    if (state.events) {
        for (std::uint32_t id : *state.events) ids.push_back({id, event_kind});
    }
    return checked(ids, kernel);
}

Result<void> check_ir_rst_ids(const IrRstState& state, const kernel::Kernel& kernel) {
    std::vector<ServiceId> ids;
    if (state.memory) {
        ids.push_back({state.memory->object, shared_memory_kind});
        // The updates write through the saved page: it must be the block's.
        const auto* block = kernel::object_as<kernel::SharedMemory>(kernel, state.memory->object);
        // A null block means the id does not name shared memory. That case is left to `checked`
        // below, since the id is already in the list with the shared memory kind. For a block that
        // is found, the addresses must be equal: a saved 0x2000 against a block at 0x1000 is
        // refused.
        if (block != nullptr && block->physical != state.memory->physical) {
            return std::unexpected(refusal(service_ids_refused));
        }
    }
    // The event is independent of the memory block, so it is tested whether or not a block was
    // saved.
    if (state.event) ids.push_back({*state.event, event_kind});
    return checked(ids, kernel);
}

}  // namespace orvane_core::state
