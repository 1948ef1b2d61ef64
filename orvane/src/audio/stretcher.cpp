// The main thread's side: lengthening the sound when the output runs low.
// Grains of 512 frames under a Hann window are laid 256 output frames apart;
// when stretching, each grain's start is searched within ±128 frames for the
// best match with where the previous grain would have gone on, so the
// overlap adds waves in phase.
#include <bit>
#include <cmath>

#include "orvane/audio/output.h"

namespace orvane::audio {

TimeStretcher::TimeStretcher() {
    for (std::size_t i = 0; i < window.size(); ++i) {
        // Rises from 0 at i = 0 through 0.5 at 128 to 1 at 256, then falls again. Two values 256
        // apart add up to 1, so overlapped grains that follow on directly give back the input
        // unchanged.
        window[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f * (1.0f / 512.0f));
    }
}

namespace {

// IEEE 754 totalOrder as a signed integer order.
std::int32_t total_order_key(float value) {
    auto bits = std::bit_cast<std::int32_t>(value);
    // For negative values the lower 31 bits are flipped, so that a more negative float gets a
    // smaller key. NaN gets a definite place too, which a float comparison would not give.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Returns the start from first to last whose grain best matches templ. The input must reach at
// least grain_frames past last.
std::size_t best_grain_start(std::span<const StereoFrame> input, std::size_t first, std::size_t last,
                             std::span<const StereoFrame> templ, std::size_t natural) {
    std::size_t best = first;
    std::int32_t best_key = 0;
    for (std::size_t c = first; c <= last; ++c) {
        float corr = 0.0f;
        // Keeps the divisor above zero in silence. All candidates then score 0, and the tie goes
        // to the one nearest natural.
        float energy = 1e-9f;
        for (std::size_t i = 0; i < grain_frames; ++i) {
            float m = input[c + i].left + input[c + i].right;
            float t = templ[i].left + templ[i].right;
            corr += t * m;
            energy += m * m;
        }
        // Dividing by the candidate's own energy stops loud passages from winning by volume alone.
        // The template's energy is the same for each candidate and can be left out.
        std::int32_t key = total_order_key(corr / std::sqrt(energy));
        bool better = c == first || key > best_key ||
                      (key == best_key && distance(c, natural) <= distance(best, natural));
        if (better) {
            best = c;
            best_key = key;
        }
    }
    return best;
}

std::vector<StereoFrame> stretch_frames(TimeStretcher& s, std::size_t queued, std::span<const StereoFrame> frames) {
    s.input.insert(s.input.end(), frames.begin(), frames.end());
    double short_by = queued >= 2048 ? 0.0 : static_cast<double>(2048 - queued);
    // 2048 or more queued frames give 1, 1024 give 1.5 and an empty queue gives 2.
    double target = std::min(2.0, 1.0 + short_by * 0x1p-11);
    // Moves a fifth of the way per call to avoid jumps: from 1 toward 1.5 the first step reaches
    // 1.1.
    s.stretch = s.stretch + (target - s.stretch) * 0.2;
    // Snaps to exactly 1, which the comparison in the loop needs to leave stretching.
    if (target == 1.0 && s.stretch < 1.001) s.stretch = 1.0;

    std::vector<StereoFrame> out;
    out.reserve(2 * frames.size());
    std::uint64_t start = 0;
    for (;;) {
        // Without stretching, each grain follows directly on the last, so no search is needed.
        if (s.started && s.stretch == 1.0) s.position = static_cast<double>(s.last_grain + grain_frames);
        start = s.position > 0.0 ? static_cast<std::uint64_t>(s.position) : 0;
        std::uint64_t natural = s.started ? s.last_grain + grain_frames : start;
        // 640 is a 512-frame grain plus the 128 frames the search may move it forward.
        if (s.input.size() < start + 640 || s.input.size() < natural + 2 * grain_frames) break;
        if (start != natural) {
            std::uint64_t first = start > grain_search ? start - grain_search : 0;
            start = best_grain_start(s.input, first, start + grain_search,
                                     std::span(s.input).subspan(natural, grain_frames), natural);
        }
        // Adds the rising half of this grain to the stored falling half of the previous one.
        for (std::size_t i = 0; i < grain_frames; ++i) {
            const StereoFrame& in = s.input[start + i];
            out.push_back({in.left * s.window[i] + s.overlap[i].left, in.right * s.window[i] + s.overlap[i].right});
        }
        for (std::size_t i = 0; i < grain_frames; ++i) {
            const StereoFrame& in = s.input[start + grain_frames + i];
            float w = s.window[grain_frames + i];
            s.overlap[i] = {in.left * w, in.right * w};
        }
        s.started = true;
        s.last_grain = start;
        // At a stretch of 2 the input advances 128 frames for 256 frames of output.
        s.position = s.position + static_cast<double>(grain_frames) / s.stretch;
    }
    if (s.started) {
        std::uint64_t drop = std::min(start, s.last_grain);
        if (drop > grain_search) {
            // Keeps 128 frames before the earliest start still needed, for the search to reach
            // back into. Both positions count from the front of the input, so they shift by the
            // same amount.
            std::uint64_t cut = drop - grain_search;
            s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(cut));
            s.position -= static_cast<double>(cut);
            s.last_grain -= cut;
        }
    }
    return out;
}

}  // namespace orvane::audio
