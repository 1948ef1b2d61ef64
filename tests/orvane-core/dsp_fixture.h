#pragma once
// A machine with DSP RAM mapped as the configuration pages map it, for the
// audio engine's tests: the game's side is written with testkit::DspRam,
// sample buffers go straight into FCRAM.
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/machine.h"
#include "orvane_core/services/dsp_mixer.h"
#include "orvane_core/services/dsp_voices.h"
#include "testkit/dsp_ram.h"
#include "testkit/testkit.h"

namespace dsp_test {

namespace core = orvane_core;
namespace mem = orvane_core::memory;
namespace svc = orvane_core::services;

inline constexpr std::uint32_t samples_at = 0x20100000;  // physical, in FCRAM

struct DspMachine {
    testkit::FakeClock clock;
    core::Machine machine;
    testkit::DspRam ram;
    svc::BusBuffers buses{};

    DspMachine() : machine(core::new_machine(core::default_machine_config(), clock)), ram(machine.memory) {
        mem::map_range(machine.memory, mem::dsp_ram_base, mem::dsp_ram_base, mem::dsp_ram_size, 3,
                       mem::MemoryState::Static);
        // Both counters 0: region 1 is read, region 0 written. Most tests
        // write region 1 then.
        ram.set_region(1);
    }

    mem::Memory& memory() { return machine.memory; }
    svc::Voice& voice(std::size_t v) { return machine.dsp.voices[v]; }

    void put(std::uint32_t physical, std::span<const std::uint8_t> bytes) {
        ASSERT_TRUE(mem::write_physical(machine.memory, physical, bytes));
    }
    void put_s16(std::uint32_t physical, const std::vector<std::int16_t>& samples) {
        std::vector<std::uint8_t> bytes;
        for (std::int16_t s : samples) {
            bytes.push_back(static_cast<std::uint8_t>(s));
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        }
        put(physical, bytes);
    }

    // One run of the voices into fresh buses.
    void voices_frame() {
        buses.fill(0);
        svc::mix_dsp_voices(machine.memory, machine.dsp.voices, svc::VoiceAddresses{}, buses);
    }
    // The voices, then the mixer, with the read region the voices chose.
    svc::FrameSamples frame() {
        voices_frame();
        std::uint32_t read =
            svc::dsp_read_region(machine.memory, svc::dsp_structure_address(svc::DspStructureId::FrameCounter));
        return svc::mix_dsp_output(machine.memory, machine.dsp.mixer, svc::MixerAddresses{}, read, buses);
    }
    std::int32_t bus(std::size_t b, std::size_t c, std::size_t k) const { return buses[svc::bus_index(b, c, k)]; }

    // Left samples of voice v's output this frame.
    std::vector<std::int16_t> left(std::size_t v, std::size_t count = svc::dsp_frame_samples) {
        std::vector<std::int16_t> out;
        for (std::size_t k = 0; k < count; ++k) out.push_back(voice(v).output[k].left);
        return out;
    }
};

}  // namespace dsp_test
