// One voice's sample arithmetic.
#include "dsp_signal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/log.h"

namespace orvane_core::services::dsp_signal {

namespace {

// Turns one voice's buffer into filtered samples on the mix buses. ADPCM buffers are decoded whole
// by decode_adpcm, while PCM is read in place through the SampleSource that sample_source builds.
// step_frame then yields one output frame at a time and moves the position, run_filters works on
// voice.output in place, and add_to_buses applies the gains. Position, fraction, filter history
// and ADPCM history live in the Voice, so calls must follow playback order.
constexpr std::array<float, dsp_frame_samples> make_ramp_table() {
    std::array<float, dsp_frame_samples> table{};
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(static_cast<double>(k) / 159.0);
    return table;
}

constexpr std::array<float, dsp_frame_samples> ramp = make_ramp_table();

// The console's 32-bit signed arithmetic: the sum formed in 64 bits, then
// wrapped (C++20 defines the narrowing as modular), then shifted
// arithmetically (also defined for negative values since C++20).
constexpr std::int32_t wrap32(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::int16_t read_s16(const std::uint8_t* p) {
    std::uint16_t v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return static_cast<std::int16_t>(v);
}

// The frame's bytes: from the direct view, else through the block check.
const std::uint8_t* frame_bytes(const SampleSource& source, std::uint32_t k, std::uint32_t width) {
    std::uint64_t offset = std::uint64_t{k} * width;
    if (source.view != nullptr) return source.view + offset;
    std::uint64_t address = std::uint64_t{source.base} + offset;
    // Adding in 64 bits exposes a buffer that runs past the address space; such frames count as
    // missing instead of wrapping to low memory.
    if (address > 0xFFFFFFFFu) return nullptr;
    return memory::physical_pointer(*source.physical, static_cast<std::uint32_t>(address), width);
}

// Bytes per frame over all channels: 4 for stereo PCM16, 1 for mono 8-bit.
std::uint32_t frame_width(SampleFormat format, std::uint32_t channels) {
    return format == SampleFormat::Pcm16 ? 2 * channels : channels;
}

StereoSample fetch(const Voice& voice, const SampleSource& source, std::uint32_t k) {
    if (source.format == SampleFormat::Adpcm) {
        // ADPCM is mono, so both sides get the same sample. An index past the decoded data, as
        // after a failed decode, gives silence.
        std::int16_t s = k < voice.decoded.size() ? voice.decoded[k] : std::int16_t{0};
        return {s, s};
    }
    std::uint32_t width = frame_width(source.format, source.channels);
    const std::uint8_t* p = frame_bytes(source, k, width);
    if (p == nullptr) return {};
    // For mono this is 0, so left and right read the same sample.
    std::uint32_t second = source.channels - 1;
    if (source.format == SampleFormat::Pcm16) return {read_s16(p), read_s16(p + 2 * second)};
    auto widen = [](std::uint8_t byte) {
        // Scales a signed byte to the s16 range: 0x80 becomes -32768 and 0x7F becomes 32512.
        return static_cast<std::int16_t>(static_cast<std::int8_t>(byte) * 256);
    };
    return {widen(p[0]), widen(p[second])};
}

std::int16_t interpolate(std::int16_t s0, std::int16_t s1, double fraction) {
    double out = (static_cast<double>(s1) - static_cast<double>(s0)) * fraction + static_cast<double>(s0);
    // The fraction can be 1 or more after advance runs out of samples, which puts the result
    // beyond both inputs, so the clamp is needed before the cast.
    out = std::clamp(out, -32768.0, 32767.0);
    return static_cast<std::int16_t>(out);
}

std::int16_t simple_step(const SimpleFilter& f, std::int32_t& y1, std::int16_t x) {
    // Coefficients have 15 fractional bits: b0 = 16384 with x = 1000 and no history gives 500. The
    // feedback term is added, and the history holds the clamped output.
    std::int32_t sum = wrap32(std::int64_t{f.b0} * x + std::int64_t{f.a1} * y1);
    std::int16_t y = clamp_s16(sum >> 15);
    y1 = y;
    return y;
}

// References to one side's history, so biquad_step updates the filter itself although it takes
// this struct by value.
struct BiquadChannel {
    std::int32_t& x1;
    std::int32_t& x2;
    std::int32_t& y1;
    std::int32_t& y2;
};

std::int16_t biquad_step(const BiquadFilter& f, BiquadChannel s, std::int16_t x) {
    std::int64_t sum = std::int64_t{f.b0} * x + std::int64_t{f.b1} * s.x1 + std::int64_t{f.b2} * s.x2 +
                       std::int64_t{f.feedback.first} * s.y1 + std::int64_t{f.feedback.second} * s.y2;
    // Here 16384 stands for 1.0. The wrap must come before the shift and the clamp, or an
    // overflowing sum would saturate instead of wrapping.
    std::int16_t y = clamp_s16(wrap32(sum) >> 14);
    // The older slot is filled first; the other way round, both would hold the new value.
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

void add_wrapping(std::int32_t& slot, std::int32_t value) {
    // Unsigned addition wraps, where signed overflow would be undefined.
    slot = static_cast<std::int32_t>(static_cast<std::uint32_t>(slot) + static_cast<std::uint32_t>(value));
}

}  // namespace

const std::array<float, dsp_frame_samples>& ramp_table() { return ramp; }

void decode_adpcm(Voice& voice, const QueuedBuffer& buffer, const memory::PhysicalMemory& physical) {
    // 64 bits: a count near 2^32 must not wrap into a small size that passes.
    std::uint64_t n = buffer.length;
    // Each 8-byte frame holds up to 14 samples, rounded up: 15 samples need 2 frames, 16 bytes.
    std::uint64_t frames = (n + 13) / 14;
    std::uint64_t bytes = frames * 8;
    std::uint32_t base = buffer.address & ~3u;
    const std::uint8_t* raw = memory::physical_pointer(physical, base, bytes);
    // The history is left alone here; only the samples and the cache are dropped.
    if (raw == nullptr) {
        voice.decoded.clear();
        voice.adpcm_cache.reset();
        platform::log::debug(dsp_voices_log_target, "dsp: an ADPCM buffer at 0x{:08X} is not in memory",
                             buffer.address);
        return;
    }
    // The output depends on the bytes, count, coefficients and starting history, so all must
    // match. The bytes are compared because the guest can refill a buffer at the same address.
    if (const auto& cache = voice.adpcm_cache;
        cache && cache->sample_count == n && cache->history_before == voice.adpcm_history &&
        cache->coefficients == voice.adpcm_coefficients && cache->bytes.size() == bytes &&
        (bytes == 0 || std::memcmp(cache->bytes.data(), raw, bytes) == 0)) {
        // A hit still has to move the history on, since the next buffer continues from it.
        voice.adpcm_history = cache->history_after;
        return;
    }

    AdpcmHistory before = voice.adpcm_history;
    std::int32_t y1 = before.first;
    std::int32_t y2 = before.second;
    voice.decoded.assign(n, 0);
    std::uint64_t out = 0;
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        const std::uint8_t* f = raw + frame * 8;
        // The first byte picks the coefficient pair and the scale: 0x23 means coefficients 4 and 5
        // with scale 3.
        std::uint32_t pair = (f[0] >> 4) & 7;
        std::uint32_t scale = f[0] & 15;
        std::int64_t c1 = voice.adpcm_coefficients[2 * pair];
        std::int64_t c2 = voice.adpcm_coefficients[2 * pair + 1];
        // The last frame may be partial, so the count also ends the loop.
        for (std::uint32_t nibble = 0; nibble < 14 && out < n; ++nibble) {
            std::uint8_t byte = f[1 + nibble / 2];
            // The high nibble comes first, and values from 8 up are negative: 15 means -1.
            std::uint32_t bits = nibble % 2 == 0 ? byte >> 4 : byte & 15;
            std::int64_t e = bits >= 8 ? std::int64_t(bits) - 16 : std::int64_t(bits);
            // Works with 11 fractional bits, and 1024 adds half a unit for rounding. Nibble 3 at
            // scale 4 with no history gives 98304 + 1024, which shifts down to 48.
            std::int64_t sum = e * (std::int64_t{1} << 11) * (std::int64_t{1} << scale) + c1 * y1 + c2 * y2 + 1024;
            std::int16_t sample = clamp_s16(wrap32(sum) >> 11);
            y2 = y1;
            y1 = sample;
            voice.decoded[out++] = sample;
        }
    }
    voice.adpcm_history = {static_cast<std::int16_t>(y1), static_cast<std::int16_t>(y2)};
    AdpcmCache cache;
    cache.bytes.assign(raw, raw + bytes);
    cache.sample_count = n;
    cache.coefficients = voice.adpcm_coefficients;
    cache.history_before = before;
    cache.history_after = voice.adpcm_history;
    voice.adpcm_cache = std::move(cache);
}

SampleSource sample_source(const Voice& voice, const memory::PhysicalMemory& physical) {
    SampleSource source;
    source.physical = &physical;
    if (!voice.current) return source;
    const QueuedBuffer& buffer = *voice.current;
    source.playing = true;
    source.format = buffer.format;
    source.base = buffer.address & ~3u;
    source.channels = buffer.stereo ? 2 : 1;
    // An empty buffer uses index 0, because length - 1 would wrap.
    source.last = buffer.length == 0 ? 0 : buffer.length - 1;
    // ADPCM is fetched from voice.decoded and needs no view. A null view sends frame_bytes to its
    // check for each frame.
    if (source.format != SampleFormat::Adpcm && buffer.length != 0) {
        std::uint64_t total = std::uint64_t{buffer.length} * frame_width(source.format, source.channels);
        source.view = memory::physical_pointer(physical, source.base, total);
    }
    return source;
}

void advance(Voice& voice) {
    voice.fraction += voice.rate;
    // Clamped first because converting a double outside the u32 range is undefined.
    double whole = std::trunc(std::clamp(voice.fraction, 0.0, 4294967295.0));
    // At most the remaining samples are consumed, and the excess stays in the fraction: rate 3
    // with 1 left takes 1 and carries 2 over. Normally, fraction 0.25 plus rate 1.5 takes 1 and
    // leaves 0.75.
    std::uint32_t c = std::min(static_cast<std::uint32_t>(whole), voice.samples_left);
    voice.fraction = std::max(voice.fraction - static_cast<double>(c), 0.0);
    voice.samples_left -= c;
}

StereoSample step_frame(Voice& voice, const SampleSource& source) {
    StereoSample out;
    if (source.playing) {
        std::uint64_t i = voice.length - voice.samples_left;
        auto k0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(i, source.last));
        // At the end of the buffer the neighbour is clamped to the last sample, so interpolation
        // holds that value instead of reading past it.
        auto k1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(i + 1, source.last));
        StereoSample s0 = fetch(voice, source, k0);
        if (voice.interpolation == Interpolation::None) {
            out = s0;
        } else {
            StereoSample s1 = fetch(voice, source, k1);
            out = {interpolate(s0.left, s1.left, voice.fraction), interpolate(s0.right, s1.right, voice.fraction)};
        }
    }
    // The position moves after the fetch, so a frame is taken at the position the previous call
    // left.
    advance(voice);
    return out;
}

void run_filters(Voice& voice, std::size_t count) {
    count = std::min(count, voice.output.size());
    // The simple filter runs over the whole span before the biquad, which therefore sees its
    // output. Each side has its own history.
    if (auto& f = voice.simple_filter) {
        for (std::size_t k = 0; k < count; ++k) {
            StereoSample& s = voice.output[k];
            s.left = simple_step(*f, f->y1.first, s.left);
            s.right = simple_step(*f, f->y1.second, s.right);
        }
    }
    if (auto& f = voice.biquad_filter) {
        for (std::size_t k = 0; k < count; ++k) {
            StereoSample& s = voice.output[k];
            s.left = biquad_step(*f, {f->x1.first, f->x2.first, f->y1.first, f->y2.first}, s.left);
            s.right = biquad_step(*f, {f->x1.second, f->x2.second, f->y1.second, f->y2.second}, s.right);
        }
    }
}

void add_to_buses(const Voice& voice, const std::array<std::optional<Gains>, 3>& ramps, BusBuffers& buses) {
    for (std::size_t bus = 0; bus < 3; ++bus) {
        for (std::size_t channel = 0; channel < 4; ++channel) {
            float now = voice.gains[bus][channel];
            // `ramps` holds the old gains of a bus. A ramp is used only where a channel's gain
            // really differs.
            bool ramped = ramps[bus] && (*ramps[bus])[channel] != now;
            float old = ramped ? (*ramps[bus])[channel] : now;
            // A channel fading to zero is still mixed, since its old gain is audible during the
            // ramp.
            if (!ramped && now == 0.0f) continue;
            bool right = channel % 2 == 1;
            // Below this magnitude no product of a gain and a sample reaches
            // 2^31, so the plain conversion gives the saturating one's result.
            bool plain = std::fabs(now) <= 16384.0f && std::fabs(old) <= 16384.0f;
            // Relies on one channel's samples lying side by side within a bus.
            std::int32_t* slot = &buses[bus_index(bus, channel, 0)];
            for (std::size_t k = 0; k < dsp_frame_samples; ++k) {
                float x = static_cast<float>(right ? voice.output[k].right : voice.output[k].left);
                // Entry 0 of the ramp gives the old gain and entry 159 the new one, so the change
                // is spread over the frame without a jump.
                float g = ramped ? ramp[k] * (now - old) + old : now;
                float product = g * x;
                add_wrapping(slot[k], plain ? static_cast<std::int32_t>(product) : saturating_to_s32(product));
            }
        }
    }
}

}  // namespace orvane_core::services::dsp_signal
