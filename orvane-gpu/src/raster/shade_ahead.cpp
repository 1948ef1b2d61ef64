/*
 * Shades and assembles the draws of a command list before the real Gpu reaches them.
 * shade_list_ahead runs the list on a shadow Gpu, where shade_draw_ahead freezes a draw's
 * registers, shader units and vertices into a slot and starts a job for it; the queue of entries
 * then moves to the real Gpu. take_shade_ahead_result later collects a draw's result, waits for
 * it, or runs the work itself when no job has begun. The slot's state, guarded by its mutex,
 * decides who owns the input and the result, so the work of a slot runs at most once.
 */
#include "orvane_gpu/raster/shade_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvane_gpu/raster/shade_draw.h"
#include "platform/log.h"

namespace orvane_gpu {
namespace {

constexpr std::string_view raster_target = "orvane_gpu::raster";
// The 256 MiB window of FCRAM from the linear base a copy may start in.
constexpr std::uint64_t linear_window = 0x10000000;

std::atomic<const ShadeAheadSeams*> active_seams{nullptr};

// The acquire load pairs with the release store in set_shade_ahead_seams, so a thread that sees
// the pointer also sees what was written to the seams before it was set. The object must outlive
// its use by running jobs.
const ShadeAheadSeams* seams() { return active_seams.load(std::memory_order_acquire); }

bool geometry_on(RegisterSpan registers) { return (registers[0x229] & 3) == 2; }

// The geometry unit of a job without geometry shader: never read.
const ShaderUnit& unused_geometry_unit() {
    // A function-local static is initialised once even when several threads arrive together, so
    // jobs on different workers can share this unit.
    static const ShaderUnit unit = shader::create_shader_unit();
    return unit;
}

// A full copy of the unit's state; the prepared program is shared, and the
// shadow keeps its own map of decoded programs.
void copy_shader_unit(ShaderUnit& to, const ShaderUnit& from) {
    copy_unit_state(to, from);
    to.hash_cache = from.hash_cache;
}

// Before a list runs on the shadow: the vertex state of the real Gpu in the shadow.
void refresh_shadow(Gpu& shadow, const Gpu& gpu) {
    shadow.pica_regs = gpu.pica_regs;
    copy_shader_unit(shadow.vertex_unit, gpu.vertex_unit);
    copy_shader_unit(shadow.geometry_unit, gpu.geometry_unit);
    shadow.default_attributes = gpu.default_attributes;
    shadow.immediate_words = gpu.immediate_words;
    shadow.immediate_word_count = gpu.immediate_word_count;
    shadow.immediate_vertex = gpu.immediate_vertex;
    shadow.immediate_attribute = gpu.immediate_attribute;
    // Emptied and not copied: the shadow starts each list without the vertices of an earlier run
    // or of the real Gpu.
    shadow.immediate_vertices.clear();
}

bool in_copy_window(std::uint32_t start, std::uint32_t linear_base) {
    bool vram = start >= vram_virtual && start < vram_virtual + vram_bytes;
    // The subtraction is reached only when start is not below the base, so it cannot wrap. Just
    // the start is tested here; the length is left to block_bytes.
    bool fcram = start >= linear_base && start - linear_base < linear_window;
    return vram || fcram;
}

// Step 5 of the shadow's `run_draw`: the bytes of [min, max] of every buffer,
// or none when any buffer's range is not dense or not in one block.
std::optional<std::vector<std::vector<std::uint8_t>>> copy_vertex_range(Registers registers, DrawContext& context,
                                                                        const VertexLoader& loader, std::uint32_t min,
                                                                        std::uint32_t max, std::uint32_t count) {
    std::uint32_t base = attribute_base(registers);
    std::vector<std::vector<std::uint8_t>> copies;
    copies.reserve(loader.buffers.size());
    for (const BufferLoader& buffer : loader.buffers) {
        std::uint32_t s = buffer.stride;
        std::uint32_t low = s * min;
        std::uint32_t high = s * max;
        // The products above are 32 bits wide and may wrap, so the span is formed in signed 64
        // bits, where a wrapped high end can show up as a negative span and is refused below.
        std::int64_t span = std::int64_t{buffer.element_size} + std::int64_t{high} - std::int64_t{low};
        // Allows about four times the bytes a tightly packed draw would need, plus 4096. With
        // stride 16, element size 12 and 100 vertices the limit is 10496 bytes: indices 0 to 99
        // span 1596 bytes and are copied, while indices 0 to 1000 span 16012 and are not.
        std::uint64_t limit = std::uint64_t{std::max(s, buffer.element_size)} * 4 * count + 4096;
        if (span < 0 || static_cast<std::uint64_t>(span) > limit) return std::nullopt;
        std::uint32_t start = gpu_virtual_address(base + buffer.offset + low, context.linear_base);
        std::uint32_t end = gpu_virtual_address(base + buffer.offset + high, context.linear_base);
        // Both ends are translated on their own, and their distance must survive the translation;
        // otherwise the range crosses from one mapping to another and one copy could not hold it.
        if (end != start + (high - low) || !in_copy_window(start, context.linear_base)) return std::nullopt;
        if (static_cast<std::uint64_t>(span) > 0xFFFFFFFF) return std::nullopt;
        auto bytes = block_bytes(context.memory, context.linear_base, start, static_cast<std::uint64_t>(span));
        if (!bytes) return std::nullopt;
        copies.emplace_back(bytes->begin(), bytes->end());
    }
    return copies;
}

// The job body with the test fault; failures come back as their text.
std::shared_ptr<const ShadeAheadResult> guarded_body(const ShadeAheadInput& input, platform::WorkerPool* pool) {
    try {
        const ShadeAheadSeams* s = seams();
        if (s && s->fail_jobs) throw std::runtime_error("the test fault");
        return std::make_shared<const ShadeAheadResult>(shade_and_assemble(input, pool));
    } catch (const std::exception& error) {
        // The log call has a try of its own because it may throw too, and nothing may escape into
        // the worker thread or the taker. The caller sees a failure as a null result.
        try {
            platform::log::warn(raster_target, "a shade-ahead job failed, {}", error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            platform::log::warn(raster_target, "a shade-ahead job failed, {}", "an unknown error");
        } catch (...) {
        }
    }
    return nullptr;
}

}  // namespace

bool shade_ahead_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ORVANE_SHADE_AHEAD");
        // Shading ahead is on unless the variable is exactly "0". The answer is kept for the life
        // of the process, so a later change of the environment has no effect.
        return value == nullptr || std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

bool shading_ahead_applies(const Gpu& gpu) {
    return shade_ahead_enabled() && gpu.rasterizer && !gpu.rasterizer->vertices_on_gpu;
}

void set_shade_ahead_seams(const ShadeAheadSeams* seams) { active_seams.store(seams, std::memory_order_release); }

// Works from the input alone, with no access to the Gpu, which lets it run on another thread while
// the Gpu moves on. Both kinds of vertices end up as one span of records with optional remapped
// indices, and from there the steps are the same.
ShadeAheadResult shade_and_assemble(const ShadeAheadInput& input, platform::WorkerPool* pool) {
    if (const ShadeAheadSeams* s = seams(); s && s->shading) s->shading();
    const ShadeAheadSnapshot& snapshot = *input.snapshot;
    RegisterSpan registers(snapshot.registers);
    ShadeAheadResult result;
    // 1. Viewport.
    std::optional<Viewport> viewport = read_viewport(registers);
    if (!viewport) {
        result.nothing_to_draw = true;
        return result;
    }
    // 2. Records.
    std::vector<InputRecord> loaded;
    std::optional<std::vector<std::uint64_t>> remapped;
    // Only a view: it points into `loaded` or into the input, so both must stay alive and
    // unchanged until shading is over.
    std::span<const InputRecord> records;
    if (const auto* copied = std::get_if<CopiedVertices>(&input.vertices)) {
        DrawScratch scratch;
        if (input.indexed) {
            scratch.index_bytes = copied->index_bytes;
            // The order matters: the index bytes become indices, and these become the list of
            // distinct vertices to load plus the remapped indices that point into that list.
            widen_indices(registers, scratch);
            unique_vertices(scratch);
            remapped = std::move(scratch.remapped);
        } else {
            scratch.vertices.resize(copied->count);
            // A draw without indices takes consecutive vertices: first 10 and count 4 give 10, 11,
            // 12, 13.
            for (std::uint32_t i = 0; i < copied->count; ++i) scratch.vertices[i] = copied->first + i;
        }
        loaded = load_from_copies(copied->loader, copied->copies, copied->min, scratch.vertices);
        records = loaded;
    } else {
        const auto& given = std::get<LoadedVertices>(input.vertices);
        records = given.records;
        remapped = given.remapped;
    }
    result.vertex_count = static_cast<std::uint32_t>(records.size());
    if (remapped) result.index_count = static_cast<std::uint32_t>(remapped->size());
    // 3. Shading.
    std::optional<std::span<const std::uint64_t>> indices;
    if (remapped) indices = std::span<const std::uint64_t>(*remapped);
    const ShaderUnit& geometry = snapshot.geometry ? *snapshot.geometry : unused_geometry_unit();
    ShadedDraw shaded = shade_draw(registers, snapshot.vertex, geometry, records, indices, pool);
    // 4. Assembly.
    std::optional<std::span<const std::uint64_t>> shaded_indices;
    if (shaded.indices) shaded_indices = std::span<const std::uint64_t>(*shaded.indices);
    result.list = assemble_triangles(registers, shaded.vertices, shaded_indices, *viewport);
    // Moved only after assembly, which still reads the vertices and indices through `shaded`.
    result.vertices = std::move(shaded.vertices);
    result.indices = std::move(shaded.indices);
    return result;
}

void shade_ahead_job(std::shared_ptr<ShadeAheadSlot> slot) {
    if (!slot) return;
    run_shade_ahead_job(*slot);
    slot.reset();
}

// Claims the input under the lock, works without it, and publishes under it again. If a taker or a
// cancel came first, the state is no longer Waiting and the job ends without touching the slot.
void run_shade_ahead_job(ShadeAheadSlot& slot) {
    std::optional<ShadeAheadInput> input;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.state != ShadeAheadState::Waiting || !slot.input) return;
        input = std::move(slot.input);
        slot.input.reset();
        slot.state = ShadeAheadState::Running;
    }
    if (const ShadeAheadSeams* s = seams(); s && s->job_started) s->job_started();
    // Runs outside the lock so that a taker can meanwhile see Running and wait. With no pool
    // given, the shading stays in one piece on this thread.
    std::shared_ptr<const ShadeAheadResult> result = guarded_body(*input, nullptr);
    // Frees the copied vertices and the snapshot reference before Done is announced, so the slot's
    // consumer does not wake while they are still held here.
    input.reset();
    {
        std::lock_guard lock(slot.mutex);
        slot.result = std::move(result);
        slot.state = ShadeAheadState::Done;
    }
    slot.changed.notify_all();
}

// Returns null when the entry has no slot, the job failed, or the slot was already taken. The
// entry is emptied in every case, so a result can be collected once.
std::shared_ptr<const ShadeAheadResult> take_shade_ahead_result(ShadeAheadEntry& entry, platform::WorkerPool* pool) {
    std::shared_ptr<const ShadeAheadResult> result;
    if (std::shared_ptr<ShadeAheadSlot> slot = entry.slot) {
        std::unique_lock lock(slot->mutex);
        for (bool taking = true; taking;) {
            // Marks the slot as Taken first and then acts on what it was before. The mutex is
            // held, so no other thread sees the state in between.
            ShadeAheadState state = std::exchange(slot->state, ShadeAheadState::Taken);
            switch (state) {
            case ShadeAheadState::Running:
                // A running job cannot be taken, so its state is put back before the wait releases
                // the mutex; otherwise another reader would find Taken. The loop reads the state
                // anew after waking, which also covers a spurious wake-up.
                slot->state = ShadeAheadState::Running;
                if (const ShadeAheadSeams* s = seams(); s && s->waiting) s->waiting();
                slot->changed.wait(lock);
                break;
            case ShadeAheadState::Waiting: {
                std::optional<ShadeAheadInput> input = std::move(slot->input);
                slot->input.reset();
                lock.unlock();
                // The job has not begun, so this thread does its work with the pool's help. The
                // state stays Taken, and the job returns at once when a worker gets to it.
                if (input) result = guarded_body(*input, pool);
                taking = false;
                break;
            }
            case ShadeAheadState::Done:
                result = std::move(slot->result);
                slot->result.reset();
                lock.unlock();
                taking = false;
                break;
            case ShadeAheadState::Taken:
                lock.unlock();
                taking = false;
                break;
            }
        }
    }
    drop_shade_ahead_entry(entry);
    return result;
}

void cancel_shade_ahead_job(ShadeAheadSlot& slot) {
    // Declared outside the locked block so the input, which may hold large copies, is destroyed
    // after the mutex is released. A job that is already running is left to finish.
    std::optional<ShadeAheadInput> dropped;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.state != ShadeAheadState::Waiting) return;
        dropped = std::move(slot.input);
        slot.input.reset();
        slot.state = ShadeAheadState::Taken;
    }
}

void drop_shade_ahead_entry(ShadeAheadEntry& entry) {
    if (entry.slot) cancel_shade_ahead_job(*entry.slot);
    entry.slot.reset();
    entry.job.reset();
}

void shade_list_ahead(Gpu& gpu, DrawContext& context, std::uint32_t address, std::uint32_t size) {
    // 2. The shadow, made on the first list that shades ahead.
    std::unique_ptr<Gpu> shadow = std::move(gpu.shadow);
    if (!shadow) {
        shadow = std::make_unique<Gpu>(create_gpu());
        shadow->is_shadow = true;
    }
    // 3. Its vertex state.
    refresh_shadow(*shadow, gpu);
    // 4. The run, with hooks of its own whose counter nobody reads.
    SoftwareGpuHooks hooks;
    for (ShadeAheadEntry& entry : shadow->shade_ahead_queue) drop_shade_ahead_entry(entry);
    shadow->shade_ahead_queue.clear();
    run_pica_command_list(*shadow, context, hooks, address, size);
    // 5 and 6. The entries go to the real Gpu; the shadow waits for the next list.
    for (ShadeAheadEntry& entry : gpu.shade_ahead_queue) drop_shade_ahead_entry(entry);
    gpu.shade_ahead_queue.clear();
    // The real queue was just emptied, so the swap also leaves the shadow with an empty one for
    // its next list.
    std::swap(gpu.shade_ahead_queue, shadow->shade_ahead_queue);
    gpu.shadow = std::move(shadow);
}

// Pushes one entry for the draw on either path, even when nothing is shaded ahead, so the queue
// keeps step with the order of the draws.
void shade_draw_ahead(Gpu& shadow, DrawContext& context, bool indexed) {
    Registers registers(shadow.pica_regs);
    // 1. Programs.
    shader::prepare_program(shadow.vertex_unit);
    bool geometry = geometry_on(registers);
    if (geometry) shader::prepare_program(shadow.geometry_unit);
    // 2. Small and huge draws are marked.
    std::uint32_t count = registers[0x228];
    if (count < min_ahead_vertices || count > max_ahead_vertices) {
        // An entry without a slot, for which take_shade_ahead_result returns null.
        shadow.shade_ahead_queue.push_back({});
        return;
    }
    // 3. Scratch, index buffer and loader.
    if (!shadow.draw_scratch) shadow.draw_scratch = std::make_unique<DrawScratch>();
    DrawScratch& scratch = *shadow.draw_scratch;
    read_index_buffer(registers, context, scratch, indexed);
    const VertexLoader& loader = loader_for_state(scratch.loaders, registers, shadow.default_attributes);
    // 4. The vertex range.
    std::uint32_t min = registers[0x22A];
    std::uint32_t max = min + count - 1;
    if (indexed) {
        widen_indices(registers, scratch);
        auto [low, high] = std::minmax_element(scratch.indices.begin(), scratch.indices.end());
        min = *low;
        max = *high;
    }
    // 5 and 6. The job's vertices: copies of the range, or records loaded now.
    ShadeAheadInput input;
    input.indexed = indexed;
    if (auto copies = copy_vertex_range(registers, context, loader, min, max, count)) {
        CopiedVertices copied{loader, std::move(*copies), {}, (registers[0x227] >> 31) != 0, registers[0x22A],
                              count, min};
        // The scratch buffers are reused by the next draw, so the job needs its own copy of the
        // index bytes.
        if (indexed) copied.index_bytes = scratch.index_bytes;
        input.vertices = std::move(copied);
    } else {
        // When the range cannot be copied as it is, the records are loaded on this thread now, and
        // the job has no need to read emulated memory later.
        load_vertices(registers, context, scratch, indexed);
        LoadedVertices loaded{scratch.records, std::nullopt};
        if (indexed) loaded.remapped = scratch.remapped;
        input.vertices = std::move(loaded);
    }
    // 7. The snapshot.
    auto snapshot = std::make_shared<ShadeAheadSnapshot>();
    std::copy(registers.begin(), registers.end(), snapshot->registers.begin());
    snapshot->vertex = clone_unit(shadow.vertex_unit);
    if (geometry) snapshot->geometry = clone_unit(shadow.geometry_unit);
    std::copy(shadow.default_attributes.begin(), shadow.default_attributes.end(),
              snapshot->default_attributes.begin());
    snapshot->memory_writes = context.memory_writes;
    input.snapshot = snapshot;
    // 8. The slot, the job and the entry.
    auto slot = std::make_shared<ShadeAheadSlot>();
    slot->input = std::move(input);
    // The lambda is mutable so it can move its slot reference into the job. Without a job runner
    // the slot just stays Waiting, and the taker does the work.
    if (context.jobs) context.jobs->start([slot]() mutable { shade_ahead_job(std::move(slot)); });
    shadow.shade_ahead_queue.push_back({std::move(snapshot), std::move(slot)});
}

}  // namespace orvane_gpu
