#pragma once
// Sound checks, so tests state frequencies rather than sample dumps: the
// dominant frequency of a run by its zero crossings, and the Goertzel power
// at one frequency. An encoder for AAC test streams sits beside them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace testkit {

// Upward crossings with hysteresis: a crossing counts when the signal, once
// below -h, comes back to +h or more, h being a quarter of the run's peak,
// so codec noise near zero adds none. Every counted point is at the same
// phase of a steady tone: frequency = (crossings - 1) / time between the
// first and the last.
inline double dominant_frequency(std::span<const std::int16_t> samples, double rate) {
    int peak = 0;
    for (std::int16_t s : samples) peak = std::max(peak, std::abs(int{s}));
    int h = std::max(1, peak / 4);
    bool low = false;
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < -h) low = true;
        if (low && samples[i] >= h) {
            low = false;
            if (first < 0) first = static_cast<std::int64_t>(i);
            last = static_cast<std::int64_t>(i);
            ++count;
        }
    }
    if (count < 2) return 0.0;
    return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

// The signal's power at `frequency`, normalised by the run's length.
inline double goertzel_power(std::span<const std::int16_t> samples, double rate, double frequency) {
    double w = 2.0 * std::numbers::pi * frequency / rate;
    double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::int16_t x : samples) {
        double s = static_cast<double>(x) + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    double n = static_cast<double>(samples.size());
    return n > 0 ? power / (n * n) : 0.0;
}

// ADTS frames of AAC-LC, 1024 samples each, protection absent: a sine of
// `tone` Hz at half of full scale on every channel. Empty when the encoder
// refuses the parameters.
std::vector<std::uint8_t> encode_aac_adts(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames, double tone,
                                          std::uint32_t bitrate);

// Where each ADTS frame of a stream starts, by the frames' length fields.
std::vector<std::size_t> adts_frame_offsets(std::span<const std::uint8_t> stream);

}  // namespace testkit
