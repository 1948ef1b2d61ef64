// The device's side of the ring: the resampler and the four sample writers.
// Runs on the device's thread: no allocation, one lock per buffer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvane/audio/output.h"
#include "platform/guest_math.h"

namespace orvane::audio {

// Makes one device frame by linear interpolation between the two oldest queued frames. The caller
// must hold the ring's lock.
StereoFrame next_output_frame(OutputRing& ring) {
    std::size_t n = ring.frames.size();
    // Interpolation needs two frames. Running short counts as one underrun however long it lasts,
    // since the count rises just on entering the starved state.
    if (!ring.starved && n < 2) {
        ring.starved = true;
        ++ring.underruns;
    }
    if (ring.starved) {
        // While waiting, the last frame is repeated 0.5 percent quieter each time, so the sound
        // fades out instead of clicking. Playback resumes once the refill level is reached.
        if (n < ring.refill) {
            ring.last.left *= 0.995f;
            ring.last.right *= 0.995f;
            return ring.last;
        }
        ring.starved = false;
        // A later underrun waits for just 1024 frames, less than the 4096 that clear_audio and
        // hold_audio ask for.
        ring.refill = 1024;
    }
    const StereoFrame& f0 = ring.frames[0];
    const StereoFrame& f1 = ring.frames[1];
    auto p = static_cast<float>(ring.position);
    StereoFrame frame{f0.left + (f1.left - f0.left) * p, f0.right + (f1.right - f0.right) * p};
    ring.last = frame;
    // Steers the queue toward 4096 frames by changing the speed up to 0.5 percent: 8192 queued
    // gives e = 1 and a step 1.005 times as long, 2048 gives e = -0.5 and 0.9975 times.
    double e = std::clamp((static_cast<double>(n) - 4096.0) * 0x1p-12, -1.0, 1.0);
    ring.position += ring.step * (1.0 + 0.005 * e);
    // Drops the frames that have been passed but leaves at least one in the queue. f0 and f1 must
    // not be used after this.
    while (ring.position >= 1.0 && n > 1) {
        ring.position -= 1.0;
        ring.frames.pop_front();
        --n;
    }
    return frame;
}

namespace {

// x × 32768 clamped to the 16-bit range, truncated toward zero.
std::int16_t convert16(float x) {
    float scaled = x * 32768.0f;
    // NaN passes through std::clamp, and converting it to an integer is undefined.
    if (std::isnan(scaled)) return 0;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// An input of 1.0 scales to 2147483648, one above the largest 32-bit value, hence the saturating
// conversion.
std::int32_t convert32(float x) { return platform::saturate_to_i32(static_cast<double>(x * 2147483648.0f)); }

// The format types give write_buffer its sample type, its conversions for mono and for separate
// channels, and the value that means silence.
struct F32 {
    using Sample = float;
    static float mono(float x) { return x; }
    static float channel(float x) { return x; }
    static constexpr float silence = 0.0f;
};
struct I16 {
    using Sample = std::int16_t;
    static std::int16_t mono(float x) { return convert16(x); }
    static std::int16_t channel(float x) { return convert16(x); }
    static constexpr std::int16_t silence = 0;
};
struct U16 {
    using Sample = std::uint16_t;
    // Flipping the top bit moves the signed range up by 32768: -32768 becomes 0, and 0 becomes
    // 32768, the silence value.
    static std::uint16_t mono(float x) { return static_cast<std::uint16_t>(convert16(x)) ^ 0x8000u; }
    static std::uint16_t channel(float x) { return mono(x); }
    static constexpr std::uint16_t silence = 32768;
};
struct I32 {
    using Sample = std::int32_t;
    static std::int32_t mono(float x) { return convert32(x); }
    static std::int32_t channel(float x) { return convert32(x); }
    static constexpr std::int32_t silence = 0;
};

template <class Format>
void write_buffer(OutputRing& ring, std::uint16_t channels, std::span<std::uint8_t> buffer) {
    using Sample = typename Format::Sample;
    std::size_t samples = buffer.size() / sizeof(Sample);
    // At least 1, or the loop below would never advance.
    std::size_t c = std::max<std::size_t>(channels, 1);
    std::uint8_t* out = buffer.data();
    auto put = [&out](Sample value) {
        // Copied bytewise because a byte buffer need not be aligned for Sample.
        std::memcpy(out, &value, sizeof value);
        out += sizeof value;
    };
    std::lock_guard guard(ring.lock);
    for (std::size_t at = 0; at < samples; at += c) {
        // The last group may be cut short: 5 samples on 2 channels end with a chunk of 1, which
        // gets the left sample alone.
        std::size_t chunk = std::min(c, samples - at);
        StereoFrame frame = next_output_frame(ring);
        if (c == 1) {
            put(Format::mono((frame.left + frame.right) * 0.5f));
            continue;
        }
        put(Format::channel(frame.left));
        if (chunk >= 2) put(Format::channel(frame.right));
        // Channels past the first two stay silent.
        for (std::size_t i = 2; i < chunk; ++i) put(Format::silence);
    }
}

}  // namespace

// A null result makes start_audio_output refuse the device before opening it.
BufferWriter buffer_writer(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return write_buffer<F32>;
        case SampleFormat::I16: return write_buffer<I16>;
        case SampleFormat::U16: return write_buffer<U16>;
        case SampleFormat::I32: return write_buffer<I32>;
        default: return nullptr;
    }
}

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return "f32";
        case SampleFormat::I16: return "i16";
        case SampleFormat::U16: return "u16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::I8: return "i8";
        case SampleFormat::U8: return "u8";
        case SampleFormat::F32Swapped: return "f32 (byte-swapped)";
        case SampleFormat::I16Swapped: return "i16 (byte-swapped)";
        case SampleFormat::U16Swapped: return "u16 (byte-swapped)";
        case SampleFormat::I32Swapped: return "i32 (byte-swapped)";
    }
    return "unknown";
}

std::size_t sample_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
        case SampleFormat::I16Swapped:
        case SampleFormat::U16Swapped: return 2;
        default: return 4;
    }
}

}  // namespace orvane::audio
