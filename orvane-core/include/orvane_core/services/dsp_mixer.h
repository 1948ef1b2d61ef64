#pragma once
// The audio engine's mixer: the game's mixer configuration, the two aux
// buses handed to the game through the intermediate mix, and the sum of
// the three buses into one audio frame of stereo s16.
#include <array>
#include <cstdint>

#include "orvane_core/memory/memory.h"
#include "orvane_core/services/dsp_voices.h"

namespace orvane_core::services {

inline constexpr char dsp_mixer_log_target[] = "orvane_core::services::dsp_mixer";

enum class ChannelMode : std::uint8_t { Mono, Stereo };

// Field names follow what save states keep of the mixer.
struct MixerState {
    BusBuffers buses{};  // the last frame's working buses
    float master_volume = 0.0f;  // nothing is heard until the game sets it
    std::array<float, 2> aux_return_volume{};
    std::array<bool, 2> aux_enabled{};
    ChannelMode output = ChannelMode::Stereo;
    bool operator==(const MixerState&) const = default;
};

// Region 0's addresses of what the mixer reads and writes.
struct MixerAddresses {
    std::uint32_t config = dsp_structure_address(DspStructureId::MixerConfig);
    std::uint32_t final_samples = dsp_structure_address(DspStructureId::FinalSamples);
    std::uint32_t intermediate_mix = dsp_structure_address(DspStructureId::IntermediateMix);
};

// One audio frame's output from the voices' buses; written to the final
// samples of the write region (1 - read_region) and returned.
FrameSamples mix_dsp_output(memory::Memory& memory, MixerState& mixer, const MixerAddresses& addresses,
                            std::uint32_t read_region, const BusBuffers& voice_buses);

}  // namespace orvane_core::services
