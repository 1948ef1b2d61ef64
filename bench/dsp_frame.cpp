// One audio frame of the DSP engine: the voices then the mixer, with 24
// playing voices (8 PCM16 stereo, 8 PCM8, 8 looping ADPCM, filters and gain
// ramps on) beside a single voice. Each line gives the time per audio frame
// and how many times it fits in the console's budget of 8192 / 268,111,856
// x 160 s (4.89 ms). Run from the release tree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <vector>

#include "orvane_core/memory/memory.h"
#include "orvane_core/services/dsp_mixer.h"
#include "orvane_core/services/dsp_voices.h"

namespace {

namespace mem = orvane_core::memory;
namespace svc = orvane_core::services;

constexpr double budget_seconds = 8192.0 / 268'111'856.0 * 160.0;
constexpr std::uint32_t samples = 0x20100000;
constexpr std::uint32_t buffer_samples = 32768;

struct Engine {
    mem::Memory memory = mem::new_memory(0, 0x4000000);
    svc::DspVoices voices{};
    svc::MixerState mixer;
    std::uint32_t frame = 0;

    Engine() { mem::map_range(memory, mem::dsp_ram_base, mem::dsp_ram_base, mem::dsp_ram_size, 3, mem::MemoryState::Static); }

    std::uint32_t config(std::uint32_t v) {
        return svc::in_region(svc::dsp_structure_address(svc::DspStructureId::VoiceConfigs), 1) + svc::voice_config::size * v;
    }
    void f32(std::uint32_t a, float value) { mem::interp_write32(memory, a, std::bit_cast<std::uint32_t>(value)); }

    void add_voice(std::uint32_t v, std::uint16_t format_word, std::uint32_t address, bool looping) {
        namespace vc = svc::voice_config;
        namespace d = svc::voice_dirty;
        std::uint32_t c = config(v);
        mem::interp_write16(memory, c + vc::format, format_word);
        svc::write_dsp_u32(memory, c + vc::embedded_address, address);
        svc::write_dsp_u32(memory, c + vc::embedded_count, buffer_samples);
        mem::interp_write8(memory, c + vc::embedded_flags, looping ? 2 : 0);
        mem::interp_write8(memory, c + vc::enable, 1);
        mem::interp_write16(memory, c + vc::filter_enables, 3);
        f32(c + vc::rate, 1.0f + 0.01f * static_cast<float>(v));
        mem::interp_write8(memory, c + vc::interpolation, 1);
        mem::interp_write32(memory, c + vc::dirty,
                            d::embedded_buffer | d::enable | d::filter_enables | d::rate | d::interpolation);
    }
    // New gains on every bus each frame, so every frame ramps.
    void ramp_all(std::uint32_t count) {
        namespace vc = svc::voice_config;
        float g = (frame % 2 == 0) ? 0.5f : 0.25f;
        for (std::uint32_t v = 0; v < count; ++v) {
            std::uint32_t c = config(v);
            for (std::uint32_t i = 0; i < 12; ++i) f32(c + vc::gains + 4 * i, g);
            mem::interp_write32(memory, c + vc::dirty,
                                mem::interp_read32(memory, c + vc::dirty) | (7u << 25));
        }
    }
    void run(std::uint32_t count) {
        ramp_all(count);
        ++frame;
        svc::BusBuffers buses{};
        svc::mix_dsp_voices(memory, voices, {}, buses);
        auto out = svc::mix_dsp_output(memory, mixer, {}, 1, buses);
        benchmark::DoNotOptimize(out);
    }
};

void fill(Engine& e) {
    std::vector<std::uint8_t> bytes(buffer_samples * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7));
    mem::write_physical(e.memory, samples, bytes);
}

void dsp_frame(benchmark::State& state) {
    auto count = static_cast<std::uint32_t>(state.range(0));
    Engine e;
    fill(e);
    for (std::uint32_t v = 0; v < count; ++v) {
        std::uint32_t kind = count == 1 ? 0 : v / 8;
        std::uint16_t word = kind == 0 ? 0x0006 : kind == 1 ? 0x0001 : 0x0009;
        e.add_voice(v, word, samples, kind == 2);
    }
    std::uint32_t master = svc::in_region(svc::dsp_structure_address(svc::DspStructureId::MixerConfig), 1);
    e.f32(master + svc::mixer_config::master_volume, 1.0f);
    mem::interp_write32(e.memory, master + svc::mixer_config::dirty, svc::mixer_dirty::master_volume);
    e.run(count);  // the set-up frame

    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) e.run(count);
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    // The time column is the time per audio frame; the ratio is how many
    // such frames fit in the console's budget for one.
    double per_frame = spent.count() / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["us_per_audio_frame"] = per_frame * 1e6;
    state.counters["budget_ratio"] = budget_seconds / per_frame;
}
BENCHMARK(dsp_frame)->Arg(24)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
