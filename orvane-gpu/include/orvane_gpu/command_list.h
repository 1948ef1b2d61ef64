#pragma once
// PICA command lists: the parser that turns a list's words into masked
// register writes, the registers that act when written (table uploads,
// immediate mode, jumps, draws, shader registers) and the entry that runs
// and times one list.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvane_gpu/gpu.h"
#include "platform/clock.h"

namespace platform {
class WorkerPool;
}

namespace orvane_gpu {

// Where shade-ahead jobs start: the machine's worker pool, or a
// test's stand-in. A job that never starts is computed by its draw.
class JobStarter {
public:
    virtual ~JobStarter() = default;
    virtual void start(std::function<void()> job) = 0;
};

// What the draws of one command list need of the machine.
struct DrawContext {
    GpuMemory& memory;
    std::uint64_t memory_writes = 0;  // write-backs of drawn buffers made by the list's draws
    std::uint32_t linear_base = 0;
    platform::WorkerPool* workers = nullptr;  // none: the draws use the calling thread alone
    JobStarter* jobs = nullptr;               // none: shade-ahead jobs wait for their draws
};

// A list's header word: register id, byte-enable mask, extra words and the
// consecutive flag.
struct CommandHeader {
    std::uint32_t id = 0;
    std::uint32_t mask = 0;
    std::uint32_t extra = 0;
    bool consecutive = false;
};

constexpr CommandHeader decode_header(std::uint32_t word) {
    return {word & 0xFFFF, (word >> 16) & 0xF, (word >> 20) & 0xFF, (word >> 31) != 0};
}

// Bytes 0xFF where the mask's bits enable them.
constexpr std::uint32_t byte_mask(std::uint32_t mask) {
    std::uint32_t bytes = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        if ((mask >> i) & 1) bytes |= 0xFFu << (8 * i);
    }
    return bytes;
}

// Whether writing the register does more than store the value.
constexpr bool register_acts(std::uint32_t id) {
    auto in = [id](std::uint32_t first, std::uint32_t last) { return id >= first && id <= last; };
    if (in(0x0B0, 0x0B7) || in(0x0E8, 0x0EF) || in(0x1C8, 0x1CF)) return true;
    if (id == 0x22E || id == 0x22F || in(0x232, 0x235) || id == 0x23C || id == 0x23D) return true;
    for (std::uint32_t base : {0x280u, 0x2B0u}) {
        if (id < base || id > base + 0x2D) continue;
        std::uint32_t offset = id - base;
        return offset <= 4 || offset == 10 || (offset >= 16 && offset <= 24) || (offset >= 27 && offset <= 35) ||
               (offset >= 37 && offset <= 45);
    }
    return false;
}

// For every register id, the first id at or after it that acts (768 past
// the last one).
inline constexpr std::array<std::uint16_t, pica_register_count> next_acting_register = [] {
    std::array<std::uint16_t, pica_register_count> table{};
    std::uint16_t next = pica_register_count;
    for (std::uint32_t id = pica_register_count; id-- > 0;) {
        if (register_acts(id)) next = static_cast<std::uint16_t>(id);
        table[id] = next;
    }
    return table;
}();

// Runs one list of `size` bytes at the physical address on the machine's
// GPU, counting it and its time; its draws split their work over the pool
// when one is given. When shading ahead applies the list runs
// on the shadow copy first; its jobs start through `jobs`, or on the pool
// when `jobs` is none.
void process_command_list(Gpu& gpu, GpuMemory& memory, GpuHooks& hooks, const platform::Clock& clock,
                          std::uint32_t address, std::uint32_t size, platform::WorkerPool* workers = nullptr,
                          JobStarter* jobs = nullptr);
// The parser, on any Gpu.
void run_pica_command_list(Gpu& gpu, DrawContext& context, GpuHooks& hooks, std::uint32_t address,
                           std::uint32_t size);
// One masked register write with its effect.
void write_pica_register(Gpu& gpu, DrawContext& context, GpuHooks& hooks, std::uint32_t id, std::uint32_t value,
                         std::uint32_t mask);
// The list's words at the physical address, into `words` (emptied first).
void read_command_words(DrawContext& context, std::uint32_t address, std::uint32_t size,
                        std::vector<std::uint32_t>& words);

// Table uploads: each uses and then advances the index in its selection
// register (0x0AF, 0x0E6, 0x1C5).
void write_proctex_lut(ProctexLuts& luts, std::uint32_t& select, std::uint32_t value);
void write_fog_lut(FogLut& lut, std::uint32_t& select, std::uint32_t value);
void write_lighting_lut(LightingLuts& luts, std::uint32_t& select, std::span<const std::uint32_t> words);

// The four 24-bit floats of three immediate-mode data words, as x, y, z, w.
Vec4 immediate_floats(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2);

// The draw of register 0x22E (not indexed) or 0x22F (indexed): gives the
// number of vertices drawn.
std::uint64_t run_draw(Gpu& gpu, DrawContext& context, GpuHooks& hooks, bool indexed);
// Draws the queued immediate-mode vertices as one draw.
void flush_immediate_vertices(Gpu& gpu, DrawContext& context);

}  // namespace orvane_gpu
