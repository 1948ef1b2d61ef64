/*
 * Writes the BOSS service's state as a flat record and reads it back in the same order, stopping
 * at the first field that fails. Task ids travel as eight raw bytes, so the record does not depend
 * on the host's byte order. check_boss_ids then holds the one kernel object the state refers to
 * against the kernel.
 */
#include "orvane_core/state/boss_record.h"

#include <array>
#include <cstdint>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

// A task id is the first bytes of its name; byte i is bits 8i to 8i + 7.
void write_task_id(Encoder& encoder, std::uint64_t id) {
    std::array<std::uint8_t, 8> bytes{};
    // Low byte first: id 0x4241 is written as 0x41, 0x42 and six zeros.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(id >> (8 * i));
    encoder.write_raw(bytes);
}

Encoded<std::uint64_t> read_task_id(Decoder& decoder) {
    return map_encoded(decoder.read_raw(8), [](std::span<const std::uint8_t> bytes) {
        std::uint64_t id = 0;
        // Widened before the shift, since bytes 4 to 7 move past bit 31.
        for (std::size_t i = 0; i < bytes.size(); ++i) id |= std::uint64_t{bytes[i]} << (8 * i);
        return id;
    });
}

}  // namespace

void write_boss_state(Encoder& encoder, const services::BossState& state) {
    encoder.write_u32(state.opt_out);
    write_optional_u32(encoder, state.task_finish_event);
    (void)write_list(encoder, state.tasks, write_task_id);
}

Encoded<services::BossState> read_boss_state(Decoder& decoder) {
    services::BossState state;
    std::uint32_t opt_out = 0;
    EncodingError error{};
    if (!take(decoder.read_u32(), opt_out, error) ||
        !take(read_optional_u32(decoder), state.task_finish_event, error) ||
        !take(read_list<std::uint64_t>(decoder, read_task_id), state.tasks, error)) {
        return std::unexpected(error);
    }
    // The record uses a 32-bit word for what the state holds in one byte.
    state.opt_out = static_cast<std::uint8_t>(opt_out);
    return state;
}

Result<void> check_boss_ids(const services::BossState& state, const kernel::Kernel& kernel) {
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> ids;
    // An event that was never set is not checked.
    if (state.task_finish_event) ids.push_back({*state.task_finish_event, event_kind});
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state
