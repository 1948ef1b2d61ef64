/*
 * Saves the DSP service's state, including its voices and mixer, and restores it in three steps.
 * read_dsp_state decodes into a SavedDsp that keeps the voices in a list apart from the state,
 * check_dsp_state tests voices and event ids, and restore_dsp_state joins the two and replaces the
 * running state. The check belongs between the other two, since decoding alone does not establish
 * that the voice count or the playback rates are usable.
 */
#include "orvane_core/state/dsp_record.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "orvane_core/state/dsp_voice_record.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::ChannelMode;
using services::MixerState;

constexpr std::uint32_t channel_mode_count = 2;

// A voice needs a finite fraction and a finite rate above zero. The finite test on the rate is not
// redundant, since infinity is greater than 0.0. A rate of 0.5 passes; 0.0, -1.0 and NaN do not.
bool voice_fits(const services::Voice& voice) {
    return std::isfinite(voice.fraction) && std::isfinite(voice.rate) && voice.rate > 0.0;
}

}  // namespace

void write_dsp_mixer(Encoder& encoder, const MixerState& mixer) {
    encoder.write_f32(mixer.master_volume);
    encoder.write_f32(mixer.aux_return_volume[0]);
    encoder.write_f32(mixer.aux_return_volume[1]);
    encoder.write_bool(mixer.aux_enabled[0]);
    encoder.write_bool(mixer.aux_enabled[1]);
    encoder.write_variant(static_cast<std::uint32_t>(mixer.output));
    // The bus count is written although the reader knows the size it wants, which lets it refuse a
    // record with another number of samples.
    encoder.write_usize(mixer.buses.size());
    for (std::int32_t value : mixer.buses) encoder.write_i32(value);
}

Encoded<MixerState> read_dsp_mixer(Decoder& decoder) {
    MixerState mixer;
    EncodingError error{};
    const bool read =
        take(decoder.read_f32(), mixer.master_volume, error) &&
        take(decoder.read_f32(), mixer.aux_return_volume[0], error) &&
        take(decoder.read_f32(), mixer.aux_return_volume[1], error) &&
        take(decoder.read_bool(), mixer.aux_enabled[0], error) && take(decoder.read_bool(), mixer.aux_enabled[1], error) &&
        take(map_encoded(decoder.read_variant(channel_mode_count),
                         [](std::uint32_t index) { return static_cast<ChannelMode>(index); }),
             mixer.output, error);
    if (!read) return std::unexpected(error);
    auto count = decoder.read_usize();
    if (!count) return std::unexpected(count.error());
    // The count must match exactly. It is compared before any sample is read, so a wrong count is
    // refused at once instead of shifting everything behind it.
    if (*count != mixer.buses.size()) return std::unexpected(EncodingError::ReadRefused);
    for (std::int32_t& value : mixer.buses) {
        if (!take(decoder.read_i32(), value, error)) return std::unexpected(error);
    }
    return mixer;
}

void write_dsp_state(Encoder& encoder, const services::DspState& state) {
    encoder.write_bool(state.component_loaded);
    encoder.write_bool(state.running);
    write_optional_u32(encoder, state.semaphore_event);
    write_u32_list(encoder, state.interrupt_events);
    encoder.write_u32(state.semaphore_mask);
    encoder.write_u32(state.semaphore);
    // The pipes have no count of their own, only a length inside each byte string, so the reader
    // loops over the same number of pipes.
    for (const auto& pipe : state.pipes) encoder.write_byte_string(pipe);
    write_dsp_voices(encoder, state.voices);
    write_dsp_mixer(encoder, state.mixer);
}

Encoded<SavedDsp> read_dsp_state(Decoder& decoder) {
    SavedDsp saved;
    services::DspState& state = saved.state;
    EncodingError error{};
    bool read = take(decoder.read_bool(), state.component_loaded, error) &&
                take(decoder.read_bool(), state.running, error) &&
                take(read_optional_u32(decoder), state.semaphore_event, error) &&
                take(read_u32_list(decoder), state.interrupt_events, error) &&
                take(decoder.read_u32(), state.semaphore_mask, error) &&
                take(decoder.read_u32(), state.semaphore, error);
    // read is part of the loop condition, so an earlier failure skips the pipes as well, and a
    // failing pipe ends the loop with its error kept.
    for (std::size_t pipe = 0; read && pipe < state.pipes.size(); ++pipe) {
        read = take(decoder.read_byte_string(), state.pipes[pipe], error);
    }
    read = read && take(read_dsp_voices(decoder), saved.voices, error) &&
           take(read_dsp_mixer(decoder), state.mixer, error);
    if (!read) return std::unexpected(error);
    return saved;
}

Result<void> check_dsp_state(const SavedDsp& saved, const kernel::Kernel& kernel) {
    // The count is compared first, then each voice is tested. A bad voice is reported as a refused
    // sound state before any event id is considered.
    if (saved.voices.size() != saved.state.voices.size() || !std::all_of(saved.voices.begin(), saved.voices.end(), voice_fits)) {
        return std::unexpected(refusal(sound_state_refused));
    }
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> events;
    if (saved.state.semaphore_event) events.push_back({*saved.state.semaphore_event, event_kind});
    // Every interrupt event in the list is checked, while the semaphore event is added only if one
    // is set.
    for (std::uint32_t id : saved.state.interrupt_events) events.push_back({id, event_kind});
    if (!check_service_ids(kernel, events)) return std::unexpected(refusal(sound_ids_refused));
    return {};
}

void restore_dsp_state(SavedDsp saved, services::DspState& dsp, services::AacDecoderState& aac) {
    // Voices are moved into the state's fixed slots, up to the smaller of the two sizes, so a
    // longer list cannot run past the end. After a passed check the sizes are equal and every slot
    // is filled.
    std::move(saved.voices.begin(), saved.voices.begin() + std::min(saved.voices.size(), saved.state.voices.size()),
              saved.state.voices.begin());
    // Samples are not in the record, so the restored state starts with none.
    saved.state.samples = {};
    dsp = std::move(saved.state);
    // The AAC decoder is not saved either and starts afresh, so nothing from before the restore
    // carries over into it.
    aac = services::AacDecoderState{};
}

}  // namespace orvane_core::state
