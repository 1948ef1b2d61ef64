/*
 * Executes command lists: words are copied from guest memory, split into commands, and applied as
 * masked writes to gpu.pica_regs, some of which also start draws, fill lookup tables, load shader
 * data or request a jump to another list. process_command_list prepares the context and may shade
 * ahead before run_pica_command_list makes the real pass. Long runs of data words take a batched
 * path that must leave the same state as single writes. Immediate vertices queue up in the Gpu and
 * are drawn before a write outside their own data registers, so that they use the register values
 * in force when they were sent.
 */
#include "orvane_gpu/command_list.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "orvane_gpu/raster/shade_ahead.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

namespace orvane_gpu {

namespace {

// The select registers double as cursors: the data writers read the target index from them and
// store the next index back, so their contents change without a command addressing them.
constexpr std::uint32_t reg_proctex_select = 0x0AF;
constexpr std::uint32_t reg_fog_select = 0x0E6;
constexpr std::uint32_t reg_lighting_select = 0x1C5;
constexpr std::uint32_t reg_immediate_select = 0x232;
constexpr std::uint32_t reg_immediate_attributes = 0x242;
constexpr std::uint32_t reg_geometry_shares_program = 0x244;

// Bounds a list that jumps to itself, which would otherwise never end.
constexpr std::uint32_t max_jumps = 65536;
// A list whose start lies in neither block of memory is read this far.
constexpr std::uint64_t unbounded_list_limit = 16u << 20;

// The data registers whose full-mask runs are applied in one pass.
enum class DataRun : std::uint8_t { None, Proctex, Fog, Lighting, Uniform, Program, Descriptor };

struct RunKind {
    DataRun kind = DataRun::None;
    std::uint32_t first = 0;  // the group's first register
    std::uint32_t last = 0;
};

// Finds the group of eight data registers that holds id, or the None kind for any other register.
// 0x2D0, for example, gives Program with the range 0x2CC to 0x2D3.
RunKind data_run_of(std::uint32_t id) {
    auto in = [id](std::uint32_t first, std::uint32_t last) { return id >= first && id <= last; };
    if (in(0x0B0, 0x0B7)) return {DataRun::Proctex, 0x0B0, 0x0B7};
    if (in(0x0E8, 0x0EF)) return {DataRun::Fog, 0x0E8, 0x0EF};
    if (in(0x1C8, 0x1CF)) return {DataRun::Lighting, 0x1C8, 0x1CF};
    // The geometry unit's registers start at 0x280 and the vertex unit's at 0x2B0, with the same
    // layout inside.
    for (std::uint32_t base : {0x280u, 0x2B0u}) {
        if (in(base + 17, base + 24)) return {DataRun::Uniform, base + 17, base + 24};
        if (in(base + 28, base + 35)) return {DataRun::Program, base + 28, base + 35};
        if (in(base + 38, base + 45)) return {DataRun::Descriptor, base + 38, base + 45};
    }
    return {};
}

float float24(std::uint32_t value) { return shader::float24_to_f32(value & 0xFFFFFF); }

ShaderUnit& unit_of(Gpu& gpu, bool geometry) { return geometry ? gpu.geometry_unit : gpu.vertex_unit; }

void draw_pending_immediate(Gpu& gpu, DrawContext& context) {
    if (!gpu.immediate_vertices.empty()) flush_immediate_vertices(gpu, context);
}

// Collects three words into one attribute and does nothing visible until the third arrives. The
// low four bits of the select register choose the target: 15 builds vertices, other values set a
// default attribute and step to the next.
void immediate_word(Gpu& gpu, std::uint32_t value) {
    gpu.immediate_words[gpu.immediate_word_count] = value;
    gpu.immediate_word_count += 1;
    if (gpu.immediate_word_count < 3) return;
    gpu.immediate_word_count = 0;
    Vec4 attribute = immediate_floats(gpu.immediate_words[0], gpu.immediate_words[1], gpu.immediate_words[2]);
    std::uint32_t& select = gpu.pica_regs[reg_immediate_select];
    std::uint32_t index = select & 0xF;
    if (index == 15) {
        std::uint32_t slot = gpu.immediate_attribute & 0xF;
        gpu.immediate_vertex.attributes[slot] = attribute;
        // The low bits of register 0x242 hold the last slot, not the count: with 2, slots 0, 1 and
        // 2 are filled and the vertex is queued. The working vertex isn't cleared afterwards, so
        // slots beyond the last keep their values.
        if (slot >= (gpu.pica_regs[reg_immediate_attributes] & 0xF)) {
            gpu.immediate_vertices.push_back(gpu.immediate_vertex);
            gpu.immediate_attribute = 0;
        } else {
            gpu.immediate_attribute = slot + 1;
        }
        return;
    }
    gpu.default_attributes[index] = attribute;
    select = (select & ~0xFu) | (index + 1);
}

// The vertex unit's program and descriptor registers also reach the
// geometry unit while it shares the vertex program; the hooks see every
// vertex program and descriptor data word.
void vertex_shader_write(Gpu& gpu, GpuHooks& hooks, std::uint32_t id, std::uint32_t value) {
    std::uint32_t offset = id - 0x2B0;
    shader::write_shader_register(gpu.vertex_unit, offset, value);
    // Offsets 27 and 37 come just before the data registers. They are passed on to the geometry
    // unit along with the data, but the hooks below leave them out.
    bool program = offset >= 27 && offset <= 35;
    bool descriptor = offset >= 37 && offset <= 45;
    if ((program || descriptor) && (gpu.pica_regs[reg_geometry_shares_program] & 1) == 0) {
        shader::write_shader_register(gpu.geometry_unit, offset, value);
    }
    if (offset >= 28 && offset <= 35) hooks.program_word(value);
    if (offset >= 38 && offset <= 45) hooks.descriptor_word(value);
}

// A full-mask run of data words for one table or one unit's data
// registers, with the same result as writing them one by one: the register
// file takes each word (the last one per register stays), and the effect
// sees them in order.
void apply_data_run(Gpu& gpu, DrawContext& context, GpuHooks& hooks, RunKind run,
                    std::span<const std::uint32_t> words, std::span<const std::uint32_t> registers) {
    // Has to come before the register file changes, or the queued vertices would be drawn with the
    // new values. The two spans must be equally long, with registers[i] the target of words[i].
    draw_pending_immediate(gpu, context);
    for (std::size_t i = 0; i < words.size(); ++i) gpu.pica_regs[registers[i]] = words[i];
    switch (run.kind) {
    case DataRun::Proctex:
        for (std::uint32_t word : words) write_proctex_lut(gpu.proctex_luts, gpu.pica_regs[reg_proctex_select], word);
        return;
    case DataRun::Fog:
        for (std::uint32_t word : words) write_fog_lut(gpu.fog_lut, gpu.pica_regs[reg_fog_select], word);
        return;
    case DataRun::Lighting:
        write_lighting_lut(gpu.lighting_luts, gpu.pica_regs[reg_lighting_select], words);
        return;
    case DataRun::Uniform:
        shader::write_float_uniforms(unit_of(gpu, run.first < 0x2B0), words);
        return;
    case DataRun::Program:
    case DataRun::Descriptor:
        // The run's first register tells the units apart. Geometry words go straight to their
        // unit; vertex words go through vertex_shader_write for the sharing and the hooks.
        if (run.first < 0x2B0) {
            for (std::size_t i = 0; i < words.size(); ++i) {
                shader::write_shader_register(gpu.geometry_unit, registers[i] - 0x280, words[i]);
            }
        } else {
            for (std::size_t i = 0; i < words.size(); ++i) vertex_shader_write(gpu, hooks, registers[i], words[i]);
        }
        return;
    case DataRun::None: return;
    }
}

// Shade-ahead jobs on the machine's worker pool.
class PoolJobs final : public JobStarter {
public:
    // Keeps only a reference, so the pool must outlive this object.
    explicit PoolJobs(platform::WorkerPool& pool) : pool_(pool) {}
    void start(std::function<void()> job) override { pool_.enqueue(std::move(job)); }

private:
    platform::WorkerPool& pool_;
};

}  // namespace

// Unpacks four 24-bit floats from 96 bits, with w first. The words 0x11223344, 0x55667788 and
// 0x99AABBCC give w = 0x112233, z = 0x445566, y = 0x778899 and x = 0xAABBCC.
Vec4 immediate_floats(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
    std::uint32_t w = w0 >> 8;
    std::uint32_t z = ((w0 << 16) | (w1 >> 16)) & 0xFFFFFF;
    std::uint32_t y = ((w1 << 8) | (w2 >> 24)) & 0xFFFFFF;
    std::uint32_t x = w2 & 0xFFFFFF;
    return {float24(x), float24(y), float24(z), float24(w)};
}

// Writes one entry and moves the index on, even when the table number is unknown or the index is
// past a 128-entry table and the word is dropped. The generation rises only if the stored entry
// differs, so rewriting the same data leaves it alone.
void write_proctex_lut(ProctexLuts& luts, std::uint32_t& select, std::uint32_t value) {
    std::uint32_t table = (select >> 8) & 0xF;
    std::uint32_t index = select & 0xFF;
    bool changed = false;
    auto pair_entry = [&](std::array<LutEntry, 128>& entries) {
        if (index >= 128) return;
        // Shifting left first puts bit 23 in the sign position, so the shift back extends the
        // sign. The value 0x00FFF800 gives a difference of -1 and a base of 0x800, or 2048.
        std::int32_t difference = static_cast<std::int32_t>(value << 8) >> 20;  // bits 12-23, signed
        LutEntry entry{static_cast<float>(value & 0xFFF) / 4095.0f, static_cast<float>(difference) / 4095.0f};
        changed = entries[index] != entry;
        entries[index] = entry;
    };
    auto bytes_entry = [&](std::array<Vec4, 256>& entries, bool signed_doubled) {
        Vec4 entry{};
        for (std::uint32_t b = 0; b < 4; ++b) {
            std::uint32_t byte = (value >> (8 * b)) & 0xFF;
            // Signed bytes are doubled: 0xFF becomes -2 and 0x7F becomes 254.
            entry[b] = signed_doubled ? static_cast<float>(2 * static_cast<std::int32_t>(static_cast<std::int8_t>(byte)))
                                      : static_cast<float>(byte);
        }
        changed = std::bit_cast<std::array<std::uint32_t, 4>>(entries[index]) !=
                  std::bit_cast<std::array<std::uint32_t, 4>>(entry);
        entries[index] = entry;
    };
    switch (table) {
    case 0: pair_entry(luts.noise); break;
    case 2: pair_entry(luts.color_map); break;
    case 3: pair_entry(luts.alpha_map); break;
    case 4: bytes_entry(luts.color, false); break;
    case 5: bytes_entry(luts.color_difference, true); break;
    default: break;
    }
    if (changed) luts.generation += 1;
    // The index wraps from 255 to 0 without carrying into the table number above it.
    select = (select & ~0xFFu) | ((index + 1) & 0xFF);
}

void write_fog_lut(FogLut& lut, std::uint32_t& select, std::uint32_t value) {
    std::uint32_t index = select & 0x7F;
    // Bit 12 is the sign, so 0x1FFF gives -1, stored as -1/2048.
    std::int32_t difference = static_cast<std::int32_t>(value << 19) >> 19;  // bits 0-12, signed
    LutEntry entry{static_cast<float>((value >> 13) & 0x7FF) / 2048.0f, static_cast<float>(difference) / 2048.0f};
    if (lut.entries[index] != entry) lut.generation += 1;
    lut.entries[index] = entry;
    select += 1;
}

// Takes a whole run of words for the table chosen by bits 8-12 of select. Words for a table number
// out of range are dropped, but the index still moves on by their count, modulo 256.
void write_lighting_lut(LightingLuts& luts, std::uint32_t& select, std::span<const std::uint32_t> words) {
    std::uint32_t table = (select >> 8) & 0x1F;
    std::uint32_t index = select & 0xFF;
    if (table >= lighting_table_count) {
        index = (index + static_cast<std::uint32_t>(words.size())) & 0xFF;
    } else {
        std::uint64_t changed = 0;
        auto& entries = luts.tables[table];
        for (std::uint32_t word : words) {
            float difference = static_cast<float>((word >> 12) & 0x7FF) / 2047.0f;
            // The difference is a sign bit and a magnitude, not two's complement: 0x00C00000 gives
            // -1024/2047. A set sign on a zero magnitude makes -0.0, which the bitwise comparison
            // below tells apart from 0.0.
            if ((word >> 23) & 1) difference = -difference;
            LutEntry entry{static_cast<float>(word & 0xFFF) / 4095.0f, difference};
            if (std::bit_cast<std::uint64_t>(entries[index]) != std::bit_cast<std::uint64_t>(entry)) changed += 1;
            entries[index] = entry;
            index = (index + 1) & 0xFF;
        }
        if (changed > 0) {
            // Adding the number of changed words leaves both counters where single writes would
            // have left them.
            luts.generation += changed;
            luts.table_generations[table] = luts.generation;
        }
    }
    select = (select & ~0xFFu) | index;
}

// Applies one register write and its side effect. Ids out of range are ignored, which lets
// consecutive writes run off the end of the register file.
void write_pica_register(Gpu& gpu, DrawContext& context, GpuHooks& hooks, std::uint32_t id, std::uint32_t value,
                         std::uint32_t mask) {
    if (id >= pica_register_count) return;
    bool immediate_data = id >= 0x233 && id <= 0x235;
    if (!immediate_data) draw_pending_immediate(gpu, context);
    std::uint32_t bytes = byte_mask(mask);
    std::uint32_t& reg = gpu.pica_regs[id];
    reg = (reg & ~bytes) | (value & bytes);
    // Side effects see the merged register, so a partial mask acts on the new bytes together with
    // the ones kept.
    value = reg;

    if (id == 0x22E || id == 0x22F) {
        run_draw(gpu, context, hooks, id == 0x22F);
    } else if (id == 0x23C || id == 0x23D) {
        // Only notes the jump; the list loop takes it once the current command is finished.
        // Trigger 0x23C uses registers 0x23A and 0x238, and 0x23D uses 0x23B and 0x239, both in
        // units of 8 bytes.
        gpu.pending_jump = PendingJump{true, gpu.pica_regs[id - 2] * 8, (gpu.pica_regs[id - 4] * 8) & 0xFFFFF8};
    } else if (id == reg_immediate_select) {
        // Writing the select register discards a half-sent attribute and restarts the vertex at
        // slot 0.
        gpu.immediate_word_count = 0;
        gpu.immediate_attribute = 0;
    } else if (immediate_data) {
        immediate_word(gpu, value);
    } else if (id >= 0x0B0 && id <= 0x0B7) {
        write_proctex_lut(gpu.proctex_luts, gpu.pica_regs[reg_proctex_select], value);
    } else if (id >= 0x0E8 && id <= 0x0EF) {
        write_fog_lut(gpu.fog_lut, gpu.pica_regs[reg_fog_select], value);
    } else if (id >= 0x1C8 && id <= 0x1CF) {
        write_lighting_lut(gpu.lighting_luts, gpu.pica_regs[reg_lighting_select], std::span(&value, 1));
    } else if (id >= 0x280 && id <= 0x2AD) {
        shader::write_shader_register(gpu.geometry_unit, id - 0x280, value);
    } else if (id >= 0x2B0 && id <= 0x2DD) {
        vertex_shader_write(gpu, hooks, id, value);
    }
}

void read_command_words(DrawContext& context, std::uint32_t address, std::uint32_t size,
                        std::vector<std::uint32_t>& words) {
    words.clear();
    GpuMemory& memory = context.memory;
    std::span<std::uint8_t> vram = memory.vram();
    std::span<std::uint8_t> fcram = memory.fcram();

    // A guest size near 4 GiB would make a buffer that large: the list is
    // read no further than the block that holds its start.
    std::uint64_t limit = unbounded_list_limit;
    // The address is compared with the base first, as the unsigned subtraction would wrap for an
    // address below it.
    if (address >= vram_physical && address - vram_physical < vram.size()) {
        limit = vram.size() - (address - vram_physical);
    } else if (address >= fcram_physical && address - fcram_physical < fcram.size()) {
        limit = fcram.size() - (address - fcram_physical);
    }
    // Rounds down to whole words: a size of 10 reads 8 bytes.
    std::uint64_t bytes = size & ~3u;
    if (bytes > limit) {
        std::uint64_t cut = limit & ~std::uint64_t{3};
        platform::log::warn(log_target, "command list at 0x{:08X} of {} bytes runs past its memory; reading {}",
                            address, size, cut);
        bytes = cut;
    }
    std::size_t count = static_cast<std::size_t>(bytes / 4);
    words.resize(count);
    auto out = std::as_writable_bytes(std::span(words));

    std::uint32_t virtual_address = gpu_virtual_address(address, context.linear_base);
    std::uint64_t into_vram = std::uint64_t{virtual_address} - vram_virtual;
    std::uint64_t into_fcram = std::uint64_t{virtual_address} - context.linear_base;
    // When the whole range lies inside one block it is copied directly; otherwise read_bytes
    // handles it. The offsets above wrap for addresses below their base, so the base test must
    // stay first in each condition.
    if (virtual_address >= vram_virtual && into_vram + bytes <= vram.size()) {
        std::memcpy(out.data(), vram.data() + into_vram, bytes);
    } else if (virtual_address >= context.linear_base && into_fcram < 0x10000000 && into_fcram + bytes <= fcram.size()) {
        std::memcpy(out.data(), fcram.data() + into_fcram, bytes);
    } else {
        memory.read_bytes(virtual_address, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    }
}

void run_pica_command_list(Gpu& gpu, DrawContext& context, GpuHooks& hooks, std::uint32_t address,
                           std::uint32_t size) {
    // Borrows the buffer kept in the Gpu so that its capacity is reused; it is handed back after
    // the loop, which is why the loop leaves with break and not return.
    std::vector<std::uint32_t> words = std::move(gpu.command_words);
    gpu.pending_jump = PendingJump{};
    read_command_words(context, address, size, words);
    std::uint32_t jumps = 0;
    std::size_t c = 0;
    std::array<std::uint32_t, 256> run_registers{};

    // A command is a parameter word, a header and then any extra words, so a single word left at
    // the end is ignored.
    while (c + 1 < words.size()) {
        std::uint32_t parameter = words[c];
        CommandHeader header = decode_header(words[c + 1]);
        if (header.id >= pica_register_count) {
            platform::log::debug(log_target, "command list stops at word {}/{}: register 0x{:04X}", c, words.size(),
                                 header.id);
            break;
        }
        // Extra words that the header promises but the list doesn't contain are cut off.
        std::size_t extra_end = std::min(c + 2 + header.extra, words.size());
        std::size_t count = 1 + (extra_end - (c + 2));  // the parameter and the extra words
        auto word_at = [&](std::size_t n) { return n == 0 ? parameter : words[c + 1 + n]; };
        auto register_at = [&](std::size_t n) {
            return header.consecutive ? header.id + static_cast<std::uint32_t>(n) : header.id;
        };

        if (register_acts(header.id)) {
            std::size_t n = 0;
            while (n < count) {
                std::uint32_t id = register_at(n);
                // Batching stores whole words, so it needs the full mask; partial writes have to
                // be merged one at a time.
                RunKind run = header.mask == 0xF && id < pica_register_count ? data_run_of(id) : RunKind{};
                if (run.kind == DataRun::None) {
                    write_pica_register(gpu, context, hooks, id, word_at(n), header.mask);
                    n += 1;
                    continue;
                }
                // The parameter sits apart from the extra words, so the run is
                // gathered into one buffer first; at most 256 words.
                std::size_t first = n;
                std::array<std::uint32_t, 256> run_words{};
                // A fixed register stays in its group for all the words, while consecutive ones
                // leave it at the end: ten words from 0x2CC on make a run of eight and two single
                // writes.
                while (n < count && register_at(n) >= run.first && register_at(n) <= run.last) {
                    run_words[n - first] = word_at(n);
                    run_registers[n - first] = register_at(n);
                    n += 1;
                }
                apply_data_run(gpu, context, hooks, run, std::span(run_words.data(), n - first),
                               std::span(run_registers.data(), n - first));
            }
        } else {
            draw_pending_immediate(gpu, context);
            std::uint32_t bytes = byte_mask(header.mask);
            if (header.consecutive) {
                // Registers up to the next acting one are merely stored; the rest go through
                // write_pica_register, as one of them may have an effect.
                std::size_t plain = std::min<std::size_t>(next_acting_register[header.id] - header.id, count);
                for (std::size_t n = 0; n < plain; ++n) {
                    std::uint32_t& reg = gpu.pica_regs[header.id + n];
                    reg = (reg & ~bytes) | (word_at(n) & bytes);
                }
                for (std::size_t n = plain; n < count; ++n) {
                    write_pica_register(gpu, context, hooks, register_at(n), word_at(n), header.mask);
                }
            } else {
                std::uint32_t& reg = gpu.pica_regs[header.id];
                // Each word would overwrite the same bytes of the same register, so only the last
                // one matters.
                reg = (reg & ~bytes) | (word_at(count - 1) & bytes);
            }
        }

        if (gpu.pending_jump.set) {
            PendingJump jump = gpu.pending_jump;
            gpu.pending_jump = PendingJump{};
            jumps += 1;
            if (jumps > max_jumps) {
                platform::log::warn(log_target, "command list jumps more than {} times; stopping", max_jumps + 1);
                break;
            }
            read_command_words(context, jump.address, jump.size, words);
            c = 0;
            continue;
        }
        // Commands are padded to an even number of words: one extra word makes three plus one of
        // padding, two extra words make four with none.
        c = std::min(extra_end + (header.extra & 1), words.size());
    }

    gpu.command_words = std::move(words);
    // Vertices still queued when the list ends are drawn here, since no later write would trigger
    // them.
    draw_pending_immediate(gpu, context);
    gpu.stats.command_lists += 1;
}

void process_command_list(Gpu& gpu, GpuMemory& memory, GpuHooks& hooks, const platform::Clock& clock,
                          std::uint32_t address, std::uint32_t size, platform::WorkerPool* workers,
                          JobStarter* jobs) {
    std::uint64_t start = clock.monotonic_ns();
    std::optional<PoolJobs> pool_jobs;
    // A starter passed by the caller wins over the pool. The optional is declared outside this
    // statement because the pointer must stay valid for the whole list.
    if (!jobs && workers) jobs = &pool_jobs.emplace(*workers);
    DrawContext context{memory, 0, memory.linear_base(), workers, jobs};
    gpu.texture_cache.command_lists += 1;
    gpu.texture_cache.drawn_targets.clear();
    gpu.texture_cache.draw_stamp = 0;
    // 3. The shadow run, whose draws start their vertex stage as jobs.
    if (shading_ahead_applies(gpu)) shade_list_ahead(gpu, context, address, size);
    run_pica_command_list(gpu, context, hooks, address, size);
    // 5. Entries the real run did not use: jobs not started are cancelled.
    for (ShadeAheadEntry& entry : gpu.shade_ahead_queue) drop_shade_ahead_entry(entry);
    // Must follow the loop above, which needs the entries to cancel their jobs.
    gpu.shade_ahead_queue.clear();
    std::uint64_t end = clock.monotonic_ns();
    // The difference is unsigned, so the test keeps a clock that went backwards from adding a huge
    // time.
    if (end > start) gpu.stats.command_list_time += std::chrono::nanoseconds(end - start);
}

}  // namespace orvane_gpu
