// The host audio output's two sides: `push_audio` of one emulated frame
// (547 frames) with the stretch settled at 1 and at 2 (an empty ring, the
// grain search on every grain), and one 1024-frame device buffer through the
// data handler. Each line gives the time per call and how many times it fits
// in the real-time length of the sound it handles. Run from the release tree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane/audio/output.h"

namespace {

namespace audio = orvane::audio;

// A device that plays only when asked.
struct BenchDevice {
    audio::DataHandler handler;
    static constexpr audio::DeviceOps ops{
        [](void*) -> std::expected<audio::StreamConfig, std::string> {
            return audio::StreamConfig{48000, 2, audio::SampleFormat::F32};
        },
        [](void* self, const audio::StreamConfig&, audio::DataHandler handler)
            -> std::expected<audio::StreamHandle, std::string> {
            static_cast<BenchDevice*>(self)->handler = handler;
            return self;
        },
        [](void*, audio::StreamHandle) -> std::expected<void, std::string> { return {}; },
        [](void*, audio::StreamHandle) {},
        [](void*, audio::StreamHandle) { return false; },
    };
};

std::vector<std::uint32_t> tone() {
    std::vector<std::uint32_t> frames;
    for (int i = 0; i < 547; ++i) {
        auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(8192.0 * std::sin(i * 0.196))));
        frames.push_back(v | (std::uint32_t{v} << 16));
    }
    return frames;
}

void report(benchmark::State& state, std::chrono::duration<double> spent, double real_seconds) {
    double per_call = spent.count() / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["us_per_call"] = per_call * 1e6;
    state.counters["real_time_ratio"] = real_seconds / per_call;
}

void push_audio_frame(benchmark::State& state) {
    bool starved = state.range(0) == 2;
    BenchDevice device;
    auto output = audio::start_audio_output({&BenchDevice::ops, &device}, audio::console_sample_rate);
    if (!output) {
        state.SkipWithError(output.error().message.c_str());
        return;
    }
    auto frames = tone();
    auto set_ring = [&] {
        std::lock_guard guard(output->ring->lock);
        if (starved) {
            output->ring->frames.clear();
        } else if (output->ring->frames.size() < 4096) {
            output->ring->frames.resize(4096);
        }
    };
    for (int i = 0; i < 60; ++i) {  // settle the stretch
        set_ring();
        audio::push_audio(*output, frames);
    }
    std::chrono::duration<double> spent{0};
    for (auto _ : state) {
        state.PauseTiming();
        set_ring();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        audio::push_audio(*output, frames);
        spent += std::chrono::steady_clock::now() - start;
    }
    state.counters["stretch"] = output->stretcher.stretch;
    report(state, spent, 547.0 / audio::console_sample_rate);
}
BENCHMARK(push_audio_frame)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void device_buffer(benchmark::State& state) {
    BenchDevice device;
    auto output = audio::start_audio_output({&BenchDevice::ops, &device}, audio::console_sample_rate);
    if (!output) {
        state.SkipWithError(output.error().message.c_str());
        return;
    }
    std::vector<std::uint8_t> buffer(1024 * 2 * sizeof(float));
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        {
            std::lock_guard guard(output->ring->lock);
            if (output->ring->frames.size() < 4096) output->ring->frames.resize(8192, {0.25f, -0.25f});
        }
        device.handler.fill(device.handler.user, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, std::chrono::steady_clock::now() - start, 1024.0 / 48000.0);
}
BENCHMARK(device_buffer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
