#pragma once
// gsp::Gpu: the GPU's register access, buffer swaps, command lists, copies,
// fills and transfers, and GSP shared memory: the interrupt relay queue, the
// screens' framebuffer information and the GX command queue.
#include <array>
#include <cstdint>

#include "orvane_core/gpu_calls.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

inline constexpr char gsp_log_target[] = "orvane_core::services::gsp";

enum class GspInterrupt : std::uint32_t {
    FillDone0 = 0,
    FillDone1 = 1,
    VBlankTop = 2,
    VBlankBottom = 3,
    TransferDone = 4,
    CommandListDone = 5,
    DmaDone = 6,
};

// Writes size / 4 words from guest memory at `data` into the GPU registers
// from `offset`, each merged with the mirror word under the mask word when
// `masked`. A range past 0x420000 or longer than 128 bytes is refused.
void write_hw_regs(Machine& machine, std::uint32_t offset, std::uint32_t size, std::uint32_t data, bool masked,
                   std::uint32_t mask);
// Queues the interrupt in the relay queue and signals the held event.
void raise_gsp_interrupt(Machine& machine, std::uint32_t id);
// Runs the pending GX commands, at most one ring's worth.
void run_gx_queue(Machine& machine);
// Takes each screen's published framebuffer information into its registers.
void apply_framebuffer_info(Machine& machine);
// Clears the per-frame flip records and the deferred flag; gives the flag.
bool take_gx_queue_deferred(Machine& machine);
// Top left, top right, top format, top stride, the same for the bottom
// screen, then 0; addresses as the guest sees them.
std::array<std::uint32_t, 9> display_capture_info(Machine& machine);
// Copies guest memory as one read followed by one write would, after the
// GPU wrote back both ranges.
void gsp_dma_copy(Machine& machine, std::uint32_t source, std::uint32_t destination, std::uint32_t size);

// The vertical blank's calls into the service.
void install_gsp_calls(GpuCalls& calls);

}  // namespace orvane_core::services
