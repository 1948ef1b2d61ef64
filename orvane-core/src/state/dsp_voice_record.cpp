/*
 * Writes the full state of audio voices to an Encoder and rebuilds it from a Decoder. The stream
 * carries no field names, so each writer has a reader that must take the same fields in the same
 * order and width. Helpers for histories, filters, gains and the ADPCM cache serve the queued
 * buffer and voice functions, and the list functions at the end repeat the voice pair. Readers
 * fill a local value and return it only once every field was read; the first failure ends the
 * chain and goes back to the caller as an EncodingError.
 */
#include "orvane_core/state/dsp_voice_record.h"

#include <utility>

#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::AdpcmCache;
using services::AdpcmCoefficients;
using services::AdpcmHistory;
using services::BiquadFilter;
using services::ChannelPair;
using services::Gains;
using services::Interpolation;
using services::QueuedBuffer;
using services::SampleFormat;
using services::SimpleFilter;
using services::StereoSample;
using services::Voice;

// Exclusive upper bounds for stored enum indexes: with 3, the indexes 0 to 2 are accepted and 3 is
// refused. A new enumerator needs its count raised here, or values written with it are refused on
// reading.
constexpr std::uint32_t sample_format_count = 3;
constexpr std::uint32_t interpolation_count = 3;

// These four wrap member functions as free functions, the shape that the array and list templates
// take for their item argument.
Encoded<std::int16_t> read_i16_item(Decoder& decoder) { return decoder.read_i16(); }
Encoded<float> read_f32_item(Decoder& decoder) { return decoder.read_f32(); }
void write_i16_item(Encoder& encoder, std::int16_t value) { encoder.write_i16(value); }
void write_f32_item(Encoder& encoder, float value) { encoder.write_f32(value); }

// The cast stays in range because read_variant refuses an index that is not below count. This
// holds only while the enumerators of E are numbered from 0 without gaps.
template <class E>
Encoded<E> read_enum(Decoder& decoder, std::uint32_t count) {
    return map_encoded(decoder.read_variant(count), [](std::uint32_t index) { return static_cast<E>(index); });
}

void write_history(Encoder& encoder, const AdpcmHistory& history) {
    encoder.write_i16(history.first);
    encoder.write_i16(history.second);
}

// The || chain stops at the first take that fails, so the second value is not read after an error
// in the first, and error keeps the original cause.
Encoded<AdpcmHistory> read_history(Decoder& decoder) {
    AdpcmHistory history;
    EncodingError error{};
    if (!take(decoder.read_i16(), history.first, error) || !take(decoder.read_i16(), history.second, error)) {
        return std::unexpected(error);
    }
    return history;
}

// Signed values are stored as zigzag varints, so a value from -64 to 63 takes a single byte: -1
// becomes 1 and 1 becomes 2.
void write_pair(Encoder& encoder, const ChannelPair& pair) {
    encoder.write_i32(pair.first);
    encoder.write_i32(pair.second);
}

Encoded<ChannelPair> read_pair(Decoder& decoder) {
    ChannelPair pair;
    EncodingError error{};
    if (!take(decoder.read_i32(), pair.first, error) || !take(decoder.read_i32(), pair.second, error)) {
        return std::unexpected(error);
    }
    return pair;
}

void write_simple_filter(Encoder& encoder, const SimpleFilter& filter) {
    encoder.write_i32(filter.b0);
    encoder.write_i32(filter.a1);
    write_pair(encoder, filter.y1);
}

Encoded<SimpleFilter> read_simple_filter(Decoder& decoder) {
    SimpleFilter filter;
    EncodingError error{};
    if (!take(decoder.read_i32(), filter.b0, error) || !take(decoder.read_i32(), filter.a1, error) ||
        !take(read_pair(decoder), filter.y1, error)) {
        return std::unexpected(error);
    }
    return filter;
}

void write_biquad_filter(Encoder& encoder, const BiquadFilter& filter) {
    encoder.write_i32(filter.b0);
    encoder.write_i32(filter.b1);
    encoder.write_i32(filter.b2);
    // The order of this list is part of the stored form, and read_biquad_filter walks the same
    // members in the same order. As all of them have the same type, a swap on one side would still
    // decode without an error but put the values in the wrong members.
    for (const ChannelPair* pair : {&filter.feedback, &filter.x1, &filter.x2, &filter.y1, &filter.y2}) {
        write_pair(encoder, *pair);
    }
}

Encoded<BiquadFilter> read_biquad_filter(Decoder& decoder) {
    BiquadFilter filter;
    EncodingError error{};
    if (!take(decoder.read_i32(), filter.b0, error) || !take(decoder.read_i32(), filter.b1, error) ||
        !take(decoder.read_i32(), filter.b2, error)) {
        return std::unexpected(error);
    }
    // Pointers let the loop fill the members in place. A failure returns at once and the
    // half-filled local filter is dropped.
    for (ChannelPair* pair : {&filter.feedback, &filter.x1, &filter.x2, &filter.y1, &filter.y2}) {
        if (!take(read_pair(decoder), *pair, error)) return std::unexpected(error);
    }
    return filter;
}

// The result is discarded because write_f32_item returns nothing and so has no failure to pass on.
void write_gains(Encoder& encoder, const Gains& gains) { (void)write_fixed_array(encoder, gains, write_f32_item); }
// The 4 has to match the size of Gains, as the array that was read is returned as one.
Encoded<Gains> read_gains(Decoder& decoder) { return read_fixed_array<float, 4>(decoder, read_f32_item); }

// The two histories have the same type, so nothing but their order tells before from after.
void write_adpcm_cache(Encoder& encoder, const AdpcmCache& cache) {
    encoder.write_byte_string(cache.bytes);
    encoder.write_u64(cache.sample_count);
    (void)write_fixed_array(encoder, cache.coefficients, write_i16_item);
    write_history(encoder, cache.history_before);
    write_history(encoder, cache.history_after);
}

// The bytes are copied out of the input by read_byte_string, so the cache does not depend on the
// decoder's buffer staying alive.
Encoded<AdpcmCache> read_adpcm_cache(Decoder& decoder) {
    AdpcmCache cache;
    EncodingError error{};
    if (!take(decoder.read_byte_string(), cache.bytes, error) || !take(decoder.read_u64(), cache.sample_count, error) ||
        !take(read_fixed_array<std::int16_t, 16>(decoder, read_i16_item), cache.coefficients, error) ||
        !take(read_history(decoder), cache.history_before, error) ||
        !take(read_history(decoder), cache.history_after, error)) {
        return std::unexpected(error);
    }
    return cache;
}

// The count goes first although the frame has a fixed size, so that read_output can tell a frame
// of another size from its own.
void write_output(Encoder& encoder, const services::FrameSamples& output) {
    encoder.write_usize(output.size());
    for (const StereoSample& sample : output) {
        encoder.write_i16(sample.left);
        encoder.write_i16(sample.right);
    }
}

Encoded<services::FrameSamples> read_output(Decoder& decoder) {
    auto count = decoder.read_usize();
    if (!count) return std::unexpected(count.error());
    services::FrameSamples output{};
    // The frame cannot grow or shrink, so a different count is refused before any sample is read.
    // Carrying on would leave the decoder out of step with the fields that follow the output.
    if (*count != output.size()) return std::unexpected(EncodingError::ReadRefused);
    EncodingError error{};
    for (StereoSample& sample : output) {
        if (!take(decoder.read_i16(), sample.left, error) || !take(decoder.read_i16(), sample.right, error)) {
            return std::unexpected(error);
        }
    }
    return output;
}

}  // namespace

// Serves both the queue and the current buffer of a voice, so a change to the fields here alters
// the stored form in both places.
void write_queued_buffer(Encoder& encoder, const QueuedBuffer& buffer) {
    encoder.write_u32(buffer.address);
    encoder.write_u32(buffer.length);
    // The enum goes out as its number, which makes the enumerator values part of the stored form.
    // Renumbering them would change the meaning of data already written.
    encoder.write_variant(static_cast<std::uint32_t>(buffer.format));
    encoder.write_bool(buffer.stereo);
    encoder.write_bool(buffer.looping);
    encoder.write_u16(buffer.buffer_id);
    (void)write_optional(encoder, buffer.adpcm_history, write_history);
    encoder.write_bool(buffer.from_queue);
    encoder.write_u32(buffer.play_position);
    encoder.write_bool(buffer.has_played);
}

Encoded<QueuedBuffer> read_queued_buffer(Decoder& decoder) {
    QueuedBuffer buffer;
    EncodingError error{};
    // && evaluates from left to right and stops at the first false, so the order of these calls is
    // the order of the fields in the stream. Reorder them only together with write_queued_buffer.
    const bool read = take(decoder.read_u32(), buffer.address, error) &&
                      take(decoder.read_u32(), buffer.length, error) &&
                      take(read_enum<SampleFormat>(decoder, sample_format_count), buffer.format, error) &&
                      take(decoder.read_bool(), buffer.stereo, error) &&
                      take(decoder.read_bool(), buffer.looping, error) &&
                      take(decoder.read_u16(), buffer.buffer_id, error) &&
                      take(read_optional<AdpcmHistory>(decoder, read_history), buffer.adpcm_history, error) &&
                      take(decoder.read_bool(), buffer.from_queue, error) &&
                      take(decoder.read_u32(), buffer.play_position, error) &&
                      take(decoder.read_bool(), buffer.has_played, error);
    if (!read) return std::unexpected(error);
    return buffer;
}

void write_dsp_voice(Encoder& encoder, const Voice& voice) {
    encoder.write_bool(voice.enabled);
    encoder.write_u16(voice.sync_count);
    // The rate keeps its exact 64-bit pattern, as does fraction further down, so no rounding
    // enters between saving and loading.
    encoder.write_f64(voice.rate);
    encoder.write_variant(static_cast<std::uint32_t>(voice.format));
    encoder.write_bool(voice.stereo);
    encoder.write_variant(static_cast<std::uint32_t>(voice.interpolation));
    (void)write_optional(encoder, voice.simple_filter, write_simple_filter);
    (void)write_optional(encoder, voice.biquad_filter, write_biquad_filter);
    // These two loops write no bus count. The reader loops over the size of its own arrays, so
    // changing the number of buses changes the stored form.
    for (const Gains& bus : voice.gains) write_gains(encoder, bus);
    // Each ramp is optional by itself, so one bus can have a ramp while another has none.
    for (const auto& ramp : voice.ramp_gains) (void)write_optional(encoder, ramp, write_gains);
    (void)write_fixed_array(encoder, voice.adpcm_coefficients, write_i16_item);
    write_history(encoder, voice.adpcm_history);
    (void)write_list(encoder, voice.queue, write_queued_buffer);
    (void)write_optional(encoder, voice.current, write_queued_buffer);
    (void)write_list(encoder, voice.decoded, write_i16_item);
    (void)write_optional(encoder, voice.adpcm_cache, write_adpcm_cache);
    encoder.write_u32(voice.samples_left);
    encoder.write_u32(voice.length);
    encoder.write_f64(voice.fraction);
    encoder.write_u16(voice.buffer_id);
    encoder.write_u16(voice.previous_buffer_id);
    encoder.write_bool(voice.buffer_changed);
    encoder.write_u32(voice.position);
    write_output(encoder, voice.output);
    encoder.write_bool(voice.ended_on_frame);
}

Encoded<Voice> read_dsp_voice(Decoder& decoder) {
    Voice voice;
    EncodingError error{};
    // read carries the outcome of the whole chain. Once it is false the remaining takes are
    // skipped, so the decoder is not touched again and error still names the first failure.
    bool read = take(decoder.read_bool(), voice.enabled, error) &&
                take(decoder.read_u16(), voice.sync_count, error) && take(decoder.read_f64(), voice.rate, error) &&
                take(read_enum<SampleFormat>(decoder, sample_format_count), voice.format, error) &&
                take(decoder.read_bool(), voice.stereo, error) &&
                take(read_enum<Interpolation>(decoder, interpolation_count), voice.interpolation, error) &&
                take(read_optional<SimpleFilter>(decoder, read_simple_filter), voice.simple_filter, error) &&
                take(read_optional<BiquadFilter>(decoder, read_biquad_filter), voice.biquad_filter, error);
    // read is part of the condition, so an earlier failure skips the loop and a failure at bus 1
    // ends it before bus 2. Without it, a later success would overwrite the false.
    for (std::size_t bus = 0; read && bus < voice.gains.size(); ++bus) {
        read = take(read_gains(decoder), voice.gains[bus], error);
    }
    for (std::size_t bus = 0; read && bus < voice.ramp_gains.size(); ++bus) {
        read = take(read_optional<Gains>(decoder, read_gains), voice.ramp_gains[bus], error);
    }
    // Starting with read itself carries a failure from the loops above into the final check and
    // keeps these fields from being read after it.
    read = read &&
           take(read_fixed_array<std::int16_t, 16>(decoder, read_i16_item), voice.adpcm_coefficients, error) &&
           take(read_history(decoder), voice.adpcm_history, error) &&
           take(read_list<QueuedBuffer>(decoder, read_queued_buffer), voice.queue, error) &&
           take(read_optional<QueuedBuffer>(decoder, read_queued_buffer), voice.current, error) &&
           take(read_list<std::int16_t>(decoder, read_i16_item), voice.decoded, error) &&
           take(read_optional<AdpcmCache>(decoder, read_adpcm_cache), voice.adpcm_cache, error) &&
           take(decoder.read_u32(), voice.samples_left, error) && take(decoder.read_u32(), voice.length, error) &&
           take(decoder.read_f64(), voice.fraction, error) && take(decoder.read_u16(), voice.buffer_id, error) &&
           take(decoder.read_u16(), voice.previous_buffer_id, error) &&
           take(decoder.read_bool(), voice.buffer_changed, error) && take(decoder.read_u32(), voice.position, error) &&
           take(read_output(decoder), voice.output, error) && take(decoder.read_bool(), voice.ended_on_frame, error);
    if (!read) return std::unexpected(error);
    return voice;
}

// write_dsp_voice returns nothing, so no item can fail and the list result is dropped.
void write_dsp_voices(Encoder& encoder, std::span<const Voice> voices) {
    (void)write_list(encoder, voices, write_dsp_voice);
}

Encoded<std::vector<Voice>> read_dsp_voices(Decoder& decoder) { return read_list<Voice>(decoder, read_dsp_voice); }

}  // namespace orvane_core::state
