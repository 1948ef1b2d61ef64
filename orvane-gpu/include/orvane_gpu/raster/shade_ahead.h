#pragma once
// Shading ahead: a command list runs first on a shadow copy of
// the Gpu whose draws start their vertex stage as jobs on the worker pool;
// the real run's draws then take the finished results in the same order.
// Here: when it applies, the shadow copy and its run, the shadow's draws,
// the slot a job shares with its queue entry, and the job body.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "orvane_gpu/command_list.h"
#include "orvane_gpu/raster/draw.h"

namespace platform {
class WorkerPool;
}

namespace orvane_gpu {

// Draws with fewer vertices, or more, are marked instead of shaded ahead.
inline constexpr std::uint32_t min_ahead_vertices = 64;
inline constexpr std::uint32_t max_ahead_vertices = 65536;

// "ORVANE_SHADE_AHEAD", read the first time it is asked: on unless exactly "0".
bool shade_ahead_enabled();
// Enabled, a hardware rasterizer present, and it shades vertices on the CPU.
bool shading_ahead_applies(const Gpu& gpu);

// A draw's vertex range copied ahead; the job loads the records itself.
struct CopiedVertices {
    VertexLoader loader;
    std::vector<std::vector<std::uint8_t>> copies;  // per loader buffer, from vertex `min` on
    std::vector<std::uint8_t> index_bytes;          // indexed draws
    bool wide = false;                              // 16-bit indices
    std::uint32_t first = 0;                        // register 0x22A
    std::uint32_t count = 0;                        // register 0x228
    std::uint32_t min = 0;                          // the smallest vertex index used
};

// Input records the shadow copy loaded itself.
struct LoadedVertices {
    std::vector<InputRecord> records;
    std::optional<std::vector<std::uint64_t>> remapped;  // indexed draws
};

// Everything a job reads, owned by it.
struct ShadeAheadInput {
    std::shared_ptr<const ShadeAheadSnapshot> snapshot;  // registers, units, default attributes
    bool indexed = false;
    std::variant<CopiedVertices, LoadedVertices> vertices;
};

enum class ShadeAheadState : std::uint8_t { Waiting, Running, Done, Taken };

// Shared by the job's task and its queue entry; the mutex guards the rest.
struct ShadeAheadSlot {
    std::mutex mutex;
    std::condition_variable changed;
    ShadeAheadState state = ShadeAheadState::Waiting;
    std::optional<ShadeAheadInput> input;            // while waiting
    std::shared_ptr<const ShadeAheadResult> result;  // when done; none when the job failed
};

// The job body: the viewport, the records from copies, shading and
// assembly. Reads neither the Gpu nor guest memory.
ShadeAheadResult shade_and_assemble(const ShadeAheadInput& input, platform::WorkerPool* pool = nullptr);

// The worker-pool task: runs the job, then lets its slot go.
void shade_ahead_job(std::shared_ptr<ShadeAheadSlot> slot);
// On a worker: nothing when the emulation thread already took or cancelled
// the slot. Always ends in done (no result when the body failed) and wakes
// the waiters.
void run_shade_ahead_job(ShadeAheadSlot& slot);
// On the emulation thread: waits for a running job, computes one that never
// started (on the pool when one is given); none when the slot was taken or
// the job failed. Releases the entry's references.
std::shared_ptr<const ShadeAheadResult> take_shade_ahead_result(ShadeAheadEntry& entry,
                                                                platform::WorkerPool* pool = nullptr);
// A job still waiting is never run.
void cancel_shade_ahead_job(ShadeAheadSlot& slot);
// An entry given up: its job cancelled and its references released.
void drop_shade_ahead_entry(ShadeAheadEntry& entry);

// Step 3 of `process_command_list`: the list on the shadow copy (made when
// the Gpu has none), whose entries then make up the Gpu's queue.
void shade_list_ahead(Gpu& gpu, DrawContext& context, std::uint32_t address, std::uint32_t size);
// `run_draw` on the shadow copy: pushes one entry, a started job for 64 to
// 65536 vertices, else a mark. Draws nothing.
void shade_draw_ahead(Gpu& shadow, DrawContext& context, bool indexed);

// Test seams, set while no job runs; each is called where its name says,
// on the thread that gets there.
struct ShadeAheadSeams {
    std::function<void()> job_started;   // a worker took a job's input
    std::function<void()> waiting;       // the draw waits for a running job (slot locked)
    std::function<void()> shading;       // every `shade_and_assemble`
    bool fail_jobs = false;              // the job body throws
};
void set_shade_ahead_seams(const ShadeAheadSeams* seams);

}  // namespace orvane_gpu
