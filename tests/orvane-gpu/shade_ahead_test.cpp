// Shading ahead: when it applies, the entries of the shadow
// run, the jobs' results taken by the real draws or given up, jobs that never
// start, run late or fail, and the same pictures with any number of pool
// threads. The suite also runs clean under ThreadSanitizer
// (scripts/test.sh --tsan -R ShadeAhead); the "ShadeAheadOff" test runs in a
// process of its own with ORVANE_SHADE_AHEAD=0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "gpu_fixture.h"
#include "orvane_gpu/memory_fill.h"
#include "orvane_gpu/raster/shade_ahead.h"
#include "platform/worker_pool.h"
#include "testkit/golden.h"
#include "testkit/held_jobs.h"
#include "testkit/recording_rasterizer.h"

namespace {

using orvane_gpu::ShadeAheadState;

// Width and height in pixels. The colour target takes 32 * 32 * 4 = 4096 bytes and the 16-bit
// depth buffer 2048, well inside the 0x10000 bytes mapped for each.
constexpr std::uint32_t size = 32;
constexpr std::uint32_t color_offset = 0x100000;
constexpr std::uint32_t depth_offset = 0x200000;
constexpr std::uint32_t array_offset = 0x400000;
// Vertex data grows from the attribute base up to here, so a scene holds at most 0x300000 / 32 =
// 98304 vertices before they run into the indices. The largest scene, 70000 vertices, takes
// 2240000 bytes.
constexpr std::uint32_t index_region = 0x300000;  // from the attribute base
// Must agree with the eight floats a vertex that add_vertices() appends and divides by.
constexpr std::uint32_t stride = 32;               // position and colour, 4 floats each

// Pixel to clip coordinate for the 32-pixel target with w = 1: 0 gives -1, 16 gives 0 and 32 gives
// 1. A pixel of 40 gives 1.5, which is outside the view.
float ndc(float p) { return p / 16.0f - 1.0f; }

// z is passed on unchanged and add_vertices() appends w = 1, so no perspective division alters the
// positions.
struct Vertex {
    float x, y, z;  // x and y in pixels
    std::array<float, 4> color;
};

// Counts `shade_and_assemble` per thread, and the waits for running jobs.
struct SeamCounts {
    // Registered by pointer, with hooks that capture `this`, so the object must stay in place
    // while it is registered. Tests may still replace a hook after construction.
    orvane_gpu::ShadeAheadSeams seams;
    std::mutex mutex;
    std::map<std::thread::id, int> shading;
    std::atomic<int> waits{0};

    SeamCounts() {
        // Runs on whichever thread does the shading, hence the lock. The thread id as key is what
        // lets a test tell a worker's shading from that of the real draw.
        seams.shading = [this] {
            std::lock_guard lock(mutex);
            shading[std::this_thread::get_id()] += 1;
        };
        seams.waiting = [this] { waits += 1; };
        orvane_gpu::set_shade_ahead_seams(&seams);
    }
    // Takes the pointer back before the hooks and the mutex they use are destroyed. Tests declare
    // the counts before the scene, so the scene goes first.
    ~SeamCounts() { orvane_gpu::set_shade_ahead_seams(nullptr); }
    int on(std::thread::id thread) {
        std::lock_guard lock(mutex);
        // The lookup comes first because operator[] would add an entry for a thread that never
        // shaded.
        return shading.contains(thread) ? shading[thread] : 0;
    }
    int total() {
        std::lock_guard lock(mutex);
        int sum = 0;
        for (const auto& [thread, count] : shading) sum += count;
        return sum;
    }
};

// A 32 x 32 Rgba8 target drawn by vertex arrays: position and colour per
// vertex in FCRAM, indexed triangle lists with 16-bit indices or plain
// arrays, on a rasterizer that declines every draw (so software draws).
struct ArrayScene : gpu_test::GpuFixture {
    testkit::PicaListWriter list;
    // Borrowed: the Gpu owns the rasterizer. Null in a scene built without one.
    testkit::RecordingRasterizer* rasterizer = nullptr;
    // Vertices and indices of all draws gather in these two vectors and reach guest memory only in
    // upload(). The list refers to them by offset.
    std::vector<float> floats;
    std::vector<std::uint16_t> indices;
    // Stands in for the pool when draw() gets none. Unless `threaded` is set, a job is only held
    // until a test calls run() on it.
    testkit::HeldJobs jobs;

    // Without a rasterizer the scene draws in software and nothing is shaded ahead, which makes it
    // the reference the other pictures are compared with.
    explicit ArrayScene(bool with_rasterizer = true) {
        map_linear(color_offset, 0x10000);
        map_linear(depth_offset, 0x10000);
        map_linear(array_offset, 0x400000);
        gpu_test::square_scene(list, fcram(color_offset), 0x0B0A0908);
        list.write(0x25E, 0);  // triangle lists
        // The array base is given in units of 8 bytes. 0xFF describes two attributes of four
        // floats each, and the count in the top bits of the next register is stored less one, so 1
        // means two.
        list.write(0x200, fcram(array_offset) / 8).write(0x201, 0xFF).write(0x202, 1u << 28);
        // One array feeds both attributes, in the order 0 then 1, with 32 bytes from one vertex to
        // the next.
        list.write(0x204, 0x10).write(0x205, (stride << 16) | (2u << 28)).write(0x2B9, 1);
        if (with_rasterizer) {
            auto owned = std::make_unique<testkit::RecordingRasterizer>();
            owned->failures["draw_hardware"] = "declined";
            // The pointer is taken before the move below empties `owned`.
            rasterizer = owned.get();
            gpu.rasterizer = std::move(owned);
        }
    }
    std::uint32_t add_vertices(const std::vector<Vertex>& vertices) {
        // Taken before the insertions, so it is the number of the first new vertex: 2400 floats
        // already held give 300.
        auto first = static_cast<std::uint32_t>(floats.size() / 8);
        for (const Vertex& v : vertices) {
            floats.insert(floats.end(), {ndc(v.x), ndc(v.y), v.z, 1.0f});
            floats.insert(floats.end(), v.color.begin(), v.color.end());
        }
        return first;
    }
    // One indexed draw of a triangle list over the vertices.
    void indexed_draw(const std::vector<Vertex>& vertices, const std::vector<std::uint16_t>& draw_indices) {
        std::uint32_t first = add_vertices(vertices);
        // Counted in indices, so the register below doubles it to get bytes.
        auto at = static_cast<std::uint32_t>(indices.size());
        indices.insert(indices.end(), draw_indices.begin(), draw_indices.end());
        // The array offset moves to this draw's first vertex, so `draw_indices` count from 0 in
        // each draw. The second draw of busy_list() has first = 300 and at = 300: array offset
        // 9600 and index offset 0x300000 + 600. Bit 31 selects 16-bit indices.
        list.write(0x203, first * stride).write(0x227, (index_region + 2 * at) | (1u << 31));
        list.write(0x228, static_cast<std::uint32_t>(draw_indices.size())).write(0x22F, 1);
    }
    // One draw of plain arrays: `count` vertices from the given one.
    void array_draw(std::uint32_t first, std::uint32_t count) {
        // The start is set through the array offset, so the vertex offset in 0x22A stays 0.
        list.write(0x203, first * stride).write(0x22A, 0).write(0x228, count).write(0x22E, 1);
    }
    // The strip of the software goldens as an indexed list with the same two
    // triangles, padded past 64 indices by triangles right of the target.
    void golden_strip(const std::array<Vertex, 4>& strip) {
        std::vector<Vertex> vertices(strip.begin(), strip.end());
        // From x = 40 on the clip coordinate is at least 1.5 with w = 1, so these triangles add
        // indices to the draw but no pixels to the picture.
        vertices.push_back({40, 0, -0.5f, {1, 1, 1, 1}});
        vertices.push_back({44, 0, -0.5f, {1, 1, 1, 1}});
        vertices.push_back({40, 8, -0.5f, {1, 1, 1, 1}});
        // The second triangle swaps its first two corners, as a strip does, so both wind the same
        // way.
        std::vector<std::uint16_t> draw_indices{0, 1, 2, 2, 1, 3};
        // 6 + 20 * 3 = 66 indices. Below 64 the draw would get no job and the goldens would not
        // exercise shading ahead.
        for (int t = 0; t < 20; ++t) draw_indices.insert(draw_indices.end(), {4, 5, 6});
        indexed_draw(vertices, draw_indices);
    }
    // `count` small triangles over the target, colours by position.
    std::vector<Vertex> triangles(std::uint32_t count, std::uint32_t seed) const {
        std::vector<Vertex> out;
        for (std::uint32_t t = 0; t < count; ++t) {
            // x and y stay within 0 to 27 and the corners add at most 5, so no triangle leaves the
            // target. With t = 5 and seed = 1 the corners are (10, 26), (15, 27) and (11, 30).
            float x = static_cast<float>((t * 7 + seed * 3) % 28);
            float y = static_cast<float>((t * 5 + seed) % 28);
            std::array<float, 4> color{float((t * 37 + seed) % 256) / 255.0f, float((t * 91) % 256) / 255.0f,
                                       float((seed * 53) % 256) / 255.0f, 1.0f};
            out.push_back({x, y, -0.5f, color});
            out.push_back({x + 5, y + 1, -0.5f, color});
            out.push_back({x + 1, y + 4, -0.5f, color});
        }
        return out;
    }
    void upload() {
        // An empty vector is skipped, so a scene without vertices or indices writes nothing for
        // them.
        if (!floats.empty()) {
            put(fcram(array_offset),
                std::span(reinterpret_cast<const std::uint8_t*>(floats.data()), floats.size() * sizeof(float)));
        }
        if (!indices.empty()) {
            put(fcram(array_offset) + index_region,
                std::span(reinterpret_cast<const std::uint8_t*>(indices.data()), indices.size() * 2));
        }
    }
    // Runs the list through `process_command_list` with the held jobs, or on
    // the pool.
    testkit::Picture draw(platform::WorkerPool* pool = nullptr) {
        upload();
        constexpr std::uint32_t at = fcram(0x10000);
        put_words(at, list.words());
        // Exactly one of the pool and the held jobs is passed, so with no pool the test itself
        // decides when a job runs.
        orvane_gpu::process_command_list(gpu, memory, hooks, clock, at, list.size_bytes(), pool,
                                         pool ? nullptr : &jobs);
        return rgba8_picture(fcram(color_offset), size);
    }
    // For tests that call shade_list_ahead() and run_pica_command_list() themselves, to change
    // something between the two. It has no pool, so the jobs land in `jobs`.
    orvane_gpu::DrawContext context() { return {memory, 0, memory.linear_base(), nullptr, &jobs}; }
    // Call it once the scene is complete: it copies the list, vertices and indices as they are
    // now, and later additions do not reach guest memory.
    std::uint32_t list_address() {
        upload();
        constexpr std::uint32_t at = fcram(0x10000);
        put_words(at, list.words());
        return at;
    }
};

// The list of the threads tests: eight draws of 100 triangles.
void busy_list(ArrayScene& scene) {
    for (std::uint32_t d = 0; d < 8; ++d) {
        std::vector<Vertex> vertices = scene.triangles(100, d);
        std::vector<std::uint16_t> order(vertices.size());
        // Each vertex is used once, in order: 300 indices a draw, which is enough for a job.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
        scene.indexed_draw(vertices, order);
    }
}

testkit::Picture software_busy_picture() {
    ArrayScene scene(false);
    busy_list(scene);
    return scene.draw();
}

TEST(ShadeAhead, AppliesOnlyWithARasterizerShadingOnTheCpu) {
    ASSERT_TRUE(orvane_gpu::shade_ahead_enabled()) << "ORVANE_SHADE_AHEAD is unset in this process";
    // Variant 0 has no rasterizer, variant 1 has one that leaves vertex shading to the CPU, and
    // variant 2 has one that shades vertices itself. Only variant 1 may create the shadow and
    // start a job for each of the eight draws.
    for (int variant = 0; variant < 3; ++variant) {
        ArrayScene scene(variant != 0);
        if (variant == 2) scene.rasterizer->vertices_on_gpu = true;
        busy_list(scene);
        scene.draw();
        bool applies = variant == 1;
        EXPECT_EQ(scene.gpu.shadow != nullptr, applies) << variant;
        EXPECT_EQ(scene.jobs.started, applies ? 8u : 0u) << variant;
        EXPECT_TRUE(scene.gpu.shade_ahead_queue.empty());
        if (applies) {
            EXPECT_TRUE(scene.gpu.shadow->is_shadow);
            EXPECT_TRUE(scene.gpu.shadow->shade_ahead_queue.empty());
        }
    }
}

TEST(ShadeAhead, SmallAndHugeDrawsAreMarked) {
    ArrayScene scene;
    // All six draws start at the same vertex and differ only in their count.
    std::uint32_t first = scene.add_vertices(std::vector<Vertex>(70000, Vertex{1, 1, -0.5f, {1, 1, 1, 1}}));
    scene.array_draw(first, 10);
    scene.array_draw(first, 100);
    scene.array_draw(first, 70000);
    scene.array_draw(first, 64);
    scene.array_draw(first, 65536);
    scene.array_draw(first, 63);
    orvane_gpu::DrawContext context = scene.context();
    orvane_gpu::shade_list_ahead(scene.gpu, context, scene.list_address(), scene.list.size_bytes());
    std::vector<bool> jobs;
    for (const auto& entry : scene.gpu.shade_ahead_queue) jobs.push_back(entry.job != nullptr);
    // A draw gets a job from 64 to 65536 vertices, both included: 63 and 70000 fall outside. Draws
    // without a job still have an entry in the queue, in list order.
    EXPECT_EQ(jobs, (std::vector<bool>{false, true, false, true, true, false}));
    EXPECT_EQ(scene.jobs.started, 3u);
    EXPECT_EQ(scene.gpu.stats.draws, 0u) << "the shadow run counts no draw of the real Gpu";
    // No real draw follows to consume the entries, so the test gives them up itself.
    for (auto& entry : scene.gpu.shade_ahead_queue) orvane_gpu::drop_shade_ahead_entry(entry);
}

// A rasterizer that takes every CPU-shaded draw: nothing is written back to
// guest memory, so every job of the list still matches its draw.
void accept_draws(ArrayScene& scene) { scene.rasterizer->failures.clear(); }

void expect_busy_draws(const ArrayScene& scene) {
    ASSERT_EQ(scene.rasterizer->draws.size(), 8u);
    for (const testkit::RecordedDraw& draw : scene.rasterizer->draws) {
        EXPECT_FALSE(draw.gpu_shaded);
        EXPECT_EQ(draw.triangles, 100u);
        // Three screen positions a triangle: 100 * 3.
        EXPECT_EQ(draw.screens, 300u);
    }
}

TEST(ShadeAhead, RealDrawUsesAFinishedResult) {
    SeamCounts counts;
    ArrayScene scene;
    accept_draws(scene);
    scene.jobs.threaded = true;
    // Joining here finishes each job before the shadow run reaches the next draw, so every real
    // draw finds its result ready.
    scene.jobs.after_start = [&] { scene.jobs.join(); };  // each job is done before the list goes on
    busy_list(scene);
    scene.draw();
    EXPECT_EQ(counts.total(), 8);
    EXPECT_EQ(counts.on(std::this_thread::get_id()), 0) << "the real draws shaded nothing";
    EXPECT_EQ(scene.gpu.draw_scratch, nullptr) << "no draw loaded its vertices";
    expect_busy_draws(scene);
}

TEST(ShadeAhead, JobNeverStartedIsComputedByItsDraw) {
    SeamCounts counts;
    ArrayScene scene;
    accept_draws(scene);
    busy_list(scene);
    scene.draw();
    EXPECT_EQ(scene.jobs.started, 8u);
    // No held job has run, so each draw takes its own job and computes it on this thread. The
    // scratch stays null because the job already carries the vertices.
    EXPECT_EQ(counts.on(std::this_thread::get_id()), 8);
    EXPECT_EQ(scene.gpu.draw_scratch, nullptr);
    for (std::size_t i = 0; i < scene.jobs.held.size(); ++i) scene.jobs.run(i);
    EXPECT_EQ(counts.total(), 8) << "a job the draw took does nothing when it runs late";
    expect_busy_draws(scene);
}

TEST(ShadeAhead, RunningJobIsWaitedFor) {
    SeamCounts counts;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    // The handshake has two halves: the job reports that it started, then stays running until the
    // draw reports that it waits. This forces the running state, which timing alone would seldom
    // hit.
    counts.seams.job_started = [&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        // Runs on once the draw waits for it (never longer than ten seconds).
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    };
    // Replaces the hook set by SeamCounts, so it has to count the wait itself.
    counts.seams.waiting = [&] {
        counts.waits += 1;
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    ArrayScene scene;
    scene.jobs.threaded = true;
    // Holds the list until the job runs. Otherwise the draw could reach a job not yet started and
    // compute it itself, and no wait would happen.
    scene.jobs.after_start = [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    };
    // 40 triangles make 120 indices, above the 64 needed for a job.
    std::vector<Vertex> vertices = scene.triangles(40, 1);
    std::vector<std::uint16_t> order(vertices.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
    scene.indexed_draw(vertices, order);
    testkit::Picture picture = scene.draw();
    // The job's thread uses the local mutex and condition variable, so it has to end before they
    // go out of scope.
    scene.jobs.join();
    EXPECT_EQ(counts.waits.load(), 1);
    EXPECT_EQ(counts.total(), 1);
    EXPECT_EQ(counts.on(std::this_thread::get_id()), 0);
    EXPECT_EQ(scene.gpu.draw_scratch, nullptr);
    ArrayScene reference(false);
    reference.indexed_draw(vertices, order);
    EXPECT_EQ(picture.rgba, reference.draw().rgba);
}

TEST(ShadeAhead, WriteBackEarlierInTheListMakesLaterDrawsShadeThemselves) {
    SeamCounts counts;
    ArrayScene scene;
    busy_list(scene);  // the first draw writes its colour rows back
    testkit::Picture picture = scene.draw();
    // All eight draws are shaded, yet the count is 1: the hook sees only the shading of a job's
    // input, not that of draws which load their own vertices.
    EXPECT_EQ(counts.total(), 1) << "only the first draw's job is used";
    EXPECT_NE(scene.gpu.draw_scratch, nullptr) << "the later draws loaded their vertices";
    for (std::size_t i = 0; i < scene.jobs.held.size(); ++i) scene.jobs.run(i);
    EXPECT_EQ(counts.total(), 1) << "their jobs were cancelled";
    EXPECT_EQ(picture.rgba, software_busy_picture().rgba);
}

TEST(ShadeAhead, DifferingRegisterMakesTheDrawShadeItself) {
    SeamCounts counts;
    ArrayScene scene;
    busy_list(scene);
    std::uint32_t address = scene.list_address();
    orvane_gpu::DrawContext context = scene.context();
    // Runs the two halves of process_command_list() by hand, so that a register can change after
    // the jobs took their input and before the real draws compare it.
    orvane_gpu::shade_list_ahead(scene.gpu, context, address, scene.list.size_bytes());
    ASSERT_EQ(scene.gpu.shade_ahead_queue.size(), 8u);
    // The exclusive or changes the register whatever value it held.
    scene.gpu.pica_regs[0x1F0] ^= 1;  // a register no list writes
    orvane_gpu::run_pica_command_list(scene.gpu, context, scene.hooks, address, scene.list.size_bytes());
    EXPECT_EQ(counts.total(), 0);
    EXPECT_TRUE(scene.gpu.shade_ahead_queue.empty());
    for (std::size_t i = 0; i < scene.jobs.held.size(); ++i) scene.jobs.run(i);
    EXPECT_EQ(counts.total(), 0) << "every job was cancelled";
    EXPECT_EQ(scene.rgba8_picture(gpu_test::GpuFixture::fcram(color_offset), size).rgba, software_busy_picture().rgba);
}

TEST(ShadeAhead, JobLeftAtTheListsEndIsCancelledUnrun) {
    SeamCounts counts;
    ArrayScene scene;
    busy_list(scene);
    std::uint32_t address = scene.list_address();
    orvane_gpu::DrawContext context = scene.context();
    orvane_gpu::shade_list_ahead(scene.gpu, context, address, scene.list.size_bytes());
    // The shared pointers keep the slots alive after the queue is cleared, so their final state
    // can be read.
    std::vector<std::shared_ptr<orvane_gpu::ShadeAheadSlot>> slots;
    for (const auto& entry : scene.gpu.shade_ahead_queue) slots.push_back(entry.slot);
    // A list without draws runs on the real Gpu; the entries stay.
    testkit::PicaListWriter empty;
    empty.write(0x100, 0);
    // A separate address, as the first list's entries are to be left without any draw that could
    // take them.
    std::uint32_t other = gpu_test::GpuFixture::fcram(0x20000);
    scene.put_words(other, empty.words());
    orvane_gpu::process_command_list(scene.gpu, scene.memory, scene.hooks, scene.clock, other, empty.size_bytes(),
                                     nullptr, &scene.jobs);
    EXPECT_TRUE(scene.gpu.shade_ahead_queue.empty());
    for (const auto& slot : slots) {
        std::lock_guard lock(slot->mutex);
        // Taken with its input released means that a worker reaching the job late finds nothing to
        // do, which the runs below confirm.
        EXPECT_EQ(slot->state, ShadeAheadState::Taken);
        EXPECT_FALSE(slot->input);
    }
    for (std::size_t i = 0; i < scene.jobs.held.size(); ++i) scene.jobs.run(i);
    EXPECT_EQ(counts.total(), 0);
}

TEST(ShadeAhead, FailingJobEndsDoneWithoutResult) {
    SeamCounts counts;
    counts.seams.fail_jobs = true;
    // Threaded, the job fails on a worker before its draw comes. Held, it fails on the draw's own
    // thread when the draw computes it. Both have to log the fault and fall back to ordinary
    // shading.
    for (bool threaded : {true, false}) {
        ArrayScene scene;
        scene.jobs.threaded = threaded;
        if (threaded) scene.jobs.after_start = [&] { scene.jobs.join(); };
        busy_list(scene);
        testkit::LogCapture capture("warn");
        testkit::Picture picture = scene.draw();
        EXPECT_TRUE(capture.contains("a shade-ahead job failed, the test fault")) << threaded;
        EXPECT_NE(scene.gpu.draw_scratch, nullptr) << "the draws shaded by themselves";
        EXPECT_EQ(picture.rgba, software_busy_picture().rgba) << threaded;
    }
    // A slot whose worker failed is done, with no result.
    ArrayScene scene;
    busy_list(scene);
    orvane_gpu::DrawContext context = scene.context();
    orvane_gpu::shade_list_ahead(scene.gpu, context, scene.list_address(), scene.list.size_bytes());
    auto slot = scene.gpu.shade_ahead_queue.front().slot;
    // Called directly on this thread, so the slot can be read before any draw takes it.
    orvane_gpu::run_shade_ahead_job(*slot);
    {
        std::lock_guard lock(slot->mutex);
        EXPECT_EQ(slot->state, ShadeAheadState::Done);
        EXPECT_EQ(slot->result, nullptr);
    }
    // The null result is what tells a draw to shade for itself.
    EXPECT_EQ(orvane_gpu::take_shade_ahead_result(scene.gpu.shade_ahead_queue.front()), nullptr);
    for (auto& entry : scene.gpu.shade_ahead_queue) orvane_gpu::drop_shade_ahead_entry(entry);
}

TEST(ShadeAhead, OneTwoAndFourPoolThreadsDrawTheSameBytes) {
    testkit::Picture software = software_busy_picture();
    for (unsigned threads : {1u, 2u, 4u}) {
        // Declared before the scene, so the pool outlives the scene whose jobs it runs.
        platform::WorkerPool pool(threads);
        ArrayScene scene;
        busy_list(scene);
        testkit::Picture picture = scene.draw(&pool);
        EXPECT_EQ(picture.rgba, software.rgba) << threads << " threads";
        // Guards against a pass in which shading ahead was never active and the pictures match
        // trivially.
        EXPECT_NE(scene.gpu.shadow, nullptr);
    }
}

// The software goldens drawn through vertex arrays on a rasterizer that
// declines every draw: the same pictures with shading ahead on (here, on a
// pool) and off (the ShadeAheadOff process).
void golden_gouraud_strip(ArrayScene& scene) {
    scene.golden_strip({Vertex{0.5f, 0.5f, -0.5f, {1, 0, 0, 1}}, Vertex{31.5f, 0.5f, -0.5f, {0, 1, 0, 1}},
                        Vertex{0.5f, 31.5f, -0.5f, {0, 0, 1, 1}}, Vertex{31.5f, 31.5f, -0.5f, {1, 1, 1, 1}}});
}

void golden_depth_less(ArrayScene& scene) {
    // Sets every 16-bit depth to the largest value, so the first strip passes the test everywhere.
    std::memset(scene.host(gpu_test::GpuFixture::fcram(depth_offset)), 0xFF, size * size * 2);
    scene.list.write(0x11C, gpu_test::GpuFixture::fcram(depth_offset) / 8).write(0x116, 0).write(0x115, 1);
    // Enables the depth test with the function "less", all four colour channels and depth writes.
    scene.list.write(0x107, 1 | (4u << 4) | 0xF00 | (1u << 12));
    // A scale of -1 and an offset of 0 turn z = -0.2 into depth 0.2.
    scene.list.write(0x04D, testkit::float24(-1.0f)).write(0x04E, 0).write(0x06D, 1);
    // Red runs from depth 0.2 at the left to 0.8 at the right, and the green strip below the other
    // way. They cross at x = 16, so red stays in the left half and green replaces it in the right.
    scene.golden_strip({Vertex{0, 0, -0.2f, {1, 0, 0, 1}}, Vertex{32, 0, -0.8f, {1, 0, 0, 1}},
                        Vertex{0, 32, -0.2f, {1, 0, 0, 1}}, Vertex{32, 32, -0.8f, {1, 0, 0, 1}}});
    scene.golden_strip({Vertex{0, 0, -0.8f, {0, 1, 0, 1}}, Vertex{32, 0, -0.2f, {0, 1, 0, 1}},
                        Vertex{0, 32, -0.8f, {0, 1, 0, 1}}, Vertex{32, 32, -0.2f, {0, 1, 0, 1}}});
}

void golden_blend_xor(ArrayScene& scene) {
    // Fills the target at once, while the scene is being built, so the list later draws over this
    // colour.
    orvane_gpu::memory_fill(scene.gpu, scene.memory, gpu_test::GpuFixture::fcram(color_offset),
                            gpu_test::GpuFixture::fcram(color_offset) + size * size * 4, 0x996633FF, 4);
    // Blends by source alpha and one minus source alpha: the left half becomes an even mix of red
    // and the fill.
    scene.list.write(0x100, 1u << 8).write(0x101, 0x76760000);
    scene.golden_strip({Vertex{0, 0, -0.5f, {1, 0, 0, 0.5f}}, Vertex{16, 0, -0.5f, {1, 0, 0, 0.5f}},
                        Vertex{0, 32, -0.5f, {1, 0, 0, 0.5f}}, Vertex{16, 32, -0.5f, {1, 0, 0, 0.5f}}});
    // Leaves blending for the logic operation exclusive or. White over the fill inverts its
    // colour: 0x99, 0x66 and 0x33 become 0x66, 0x99 and 0xCC. The change is part of the list, so
    // the first strip is still blended.
    scene.list.write(0x100, 0).write(0x102, 11);
    scene.golden_strip({Vertex{16, 0, -0.5f, {1, 1, 1, 1}}, Vertex{32, 0, -0.5f, {1, 1, 1, 1}},
                        Vertex{16, 32, -0.5f, {1, 1, 1, 1}}, Vertex{32, 32, -0.5f, {1, 1, 1, 1}}});
}

// Plain functions over a scene, so the same builder serves scenes with and without a rasterizer
// and both test suites.
struct GoldenScene {
    const char* name;
    void (*build)(ArrayScene&);
};

constexpr std::array<GoldenScene, 3> golden_scenes{GoldenScene{"raster_gouraud_strip", golden_gouraud_strip},
                                                   GoldenScene{"raster_depth_less", golden_depth_less},
                                                   GoldenScene{"raster_blend_xor", golden_blend_xor}};

TEST(ShadeAhead, SoftwareGoldensWithShadingAhead) {
    platform::WorkerPool pool(2);
    for (const GoldenScene& golden : golden_scenes) {
        // New counts for each golden, so the check below cannot pass on the jobs of an earlier
        // one.
        SeamCounts counts;
        ArrayScene scene;
        golden.build(scene);
        testkit::Picture picture = scene.draw(&pool);
        EXPECT_TRUE(testkit::matches_golden(golden.name, picture)) << golden.name;
        EXPECT_GT(counts.total(), 0) << golden.name << ": its jobs ran";
        ArrayScene plain(false);
        golden.build(plain);
        EXPECT_EQ(plain.draw().rgba, picture.rgba) << golden.name << " without a rasterizer";
    }
}

TEST(ShadeAheadOff, NoShadowNoJobAndTheSameGoldens) {
    ASSERT_FALSE(orvane_gpu::shade_ahead_enabled()) << "run with ORVANE_SHADE_AHEAD=0";
    // The same set-up that starts eight jobs when shading ahead is on: a rasterizer, vertices
    // shaded on the CPU and draws of 300 indices.
    ArrayScene busy;
    busy_list(busy);
    busy.draw();
    EXPECT_EQ(busy.gpu.shadow, nullptr);
    EXPECT_EQ(busy.jobs.started, 0u);
    for (const GoldenScene& golden : golden_scenes) {
        ArrayScene scene;
        golden.build(scene);
        EXPECT_TRUE(testkit::matches_golden(golden.name, scene.draw())) << golden.name;
        EXPECT_EQ(scene.jobs.started, 0u);
    }
}

}  // namespace
