// The DSP u32 and the read-region choice through guest memory.
#include "orvane_core/services/dsp_layout.h"

namespace orvane_core::services {

// Checks at compile time that neighbouring DSP structures touch without a gap, and holds helpers
// that store 32-bit values as half-words and pick the read region from the two frame counters.
static_assert(dsp_structure_address(DspStructureId::IntermediateMix) + dsp_structure_size(DspStructureId::IntermediateMix) ==
              dsp_structure_address(DspStructureId::VoiceConfigs));
static_assert(dsp_structure_address(DspStructureId::FinalSamples) + dsp_structure_size(DspStructureId::FinalSamples) ==
              dsp_structure_address(DspStructureId::VoiceStatuses));

std::uint32_t read_dsp_u32(memory::Memory& memory, std::uint32_t address) {
    return memory::read_guest_u16(memory, address);
}

// The high half goes to the lower address: 0x12345678 is stored as 0x1234, then 0x5678.
void write_dsp_u32(memory::Memory& memory, std::uint32_t address, std::uint32_t value) {
    memory::interp_write16(memory, address, static_cast<std::uint16_t>(value >> 16));
    memory::interp_write16(memory, address + 2, static_cast<std::uint16_t>(value));
}

// Takes the address of region 0's counter, finds its twin in region 1 and leaves the choice to the
// overload on the two values.
std::uint32_t dsp_read_region(memory::Memory& memory, std::uint32_t frame_counter_address) {
    std::uint16_t counter_0 = memory::interp_read16(memory, frame_counter_address);
    std::uint16_t counter_1 = memory::interp_read16(memory, in_region(frame_counter_address, 1));
    return dsp_read_region(counter_0, counter_1);
}

}  // namespace orvane_core::services
