// Whole save-state images of a booted demo: every refusal of a load names
// its cause and leaves the machine as it was; a save that cannot be written
// says why and changes nothing; and a load tells the GPU, the host's capture
// sources and an attached library what changed, keeping what no state holds.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/recompiled/runner.h"
#include "orvane_core/room/connection.h"
#include "orvane_core/services/fs.h"
#include "orvane_core/state/cpu_record.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/kernel_record.h"
#include "orvane_core/state/gpu_record.h"
#include "orvane_core/state/lz4.h"
#include "orvane_core/state/memory_record.h"
#include "orvane_core/state/open_files_record.h"
#include "orvane_core/state/run_record.h"
#include "orvane_gpu/gpu_state.h"
#include "state_image_fixture.h"
#include "testkit/recording_rasterizer.h"
#include "vantrel/abi/native_library.h"

#ifdef ORVANE_DEMO_3DS
namespace {

using namespace image_test;
namespace fsv = orvane_core::services::fs;

Bytes cat_bytes(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes encoded_with(auto write) {
    Bytes out;
    st::Encoder encoder(out);
    write(encoder);
    return out;
}

// The image with `record` in place of its first section.
Bytes with_record(const Bytes& image, const Bytes& record) {
    const Layout at = layout(image);
    Bytes out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at.sections[0]));
    EXPECT_TRUE(st::write_section(out, record).has_value());
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at.sections[1]), image.end());
    return out;
}

// `record` with its last bytes `old_tail` turned into `new_tail`.
Bytes with_tail(const Bytes& record, const Bytes& old_tail, const Bytes& new_tail) {
    EXPECT_GE(record.size(), old_tail.size());
    EXPECT_TRUE(std::equal(old_tail.begin(), old_tail.end(), record.end() - static_cast<std::ptrdiff_t>(old_tail.size())))
        << "the record ends as expected";
    Bytes out(record.begin(), record.end() - static_cast<std::ptrdiff_t>(old_tail.size()));
    out.insert(out.end(), new_tail.begin(), new_tail.end());
    return out;
}

void replace_once(Bytes& bytes, const Bytes& from, const Bytes& to) {
    auto found = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(found, bytes.end()) << "the bytes to replace are there";
    ASSERT_EQ(from.size(), to.size());
    std::copy(to.begin(), to.end(), found);
}

Bytes saved_file_bytes(std::uint32_t id, std::uint32_t image) {
    st::SavedOpenFile file{"/marker.bin", st::backing::Image{image, 0x1234, 0x20}};
    return encoded_with([&](st::Encoder& e) {
        e.write_u32(id);
        ASSERT_TRUE(st::write_saved_open_file(e, file).has_value());
    });
}

struct Images : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(demo.machine().title.has_value());
        demo.run(10);
        // Opened as the service opens files, so a load leaves its counter.
        marker_file = ++demo.machine().fs.last_file_handle;
        demo.machine().fs.open_files[marker_file] = {"/marker.bin",
                                                     fsv::RomWindow{demo.machine().title->mapping, 0x1234, 0x20}};
        good = demo.save();
        ASSERT_FALSE(good.empty());
        auto record = st::encode_machine_state(demo.machine());
        ASSERT_TRUE(record.has_value());
        record_bytes = std::move(*record);
        before = digest(demo.machine());
    }

    // The GPU snapshot, memory map and run state the record ends with.
    Bytes gpu_bytes(const orvane_gpu::GpuSnapshot& snapshot) {
        return encoded_with([&](st::Encoder& e) { st::write_gpu_snapshot(e, snapshot); });
    }
    Bytes map_bytes(const orvane_core::memory::SavedMemory& map) {
        return encoded_with([&](st::Encoder& e) { st::write_memory_map(e, map); });
    }
    Bytes run_bytes() {
        return encoded_with([&](st::Encoder& e) { st::write_run_state(e, st::save_run_state(demo.machine())); });
    }

    Demo demo;
    std::uint32_t marker_file = 0;
    Bytes good;
    Bytes record_bytes;
    Digest before;
};

TEST_F(Images, EveryRefusalNamesItsCauseAndLeavesTheMachineAsItWas) {
    const Layout at = layout(good);
    const auto header = [&](std::uint32_t length, std::string_view version) {
        Bytes out(good.begin(), good.begin() + 8);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        out.insert(out.end(), version.begin(), version.end());
        out.insert(out.end(), good.begin() + 17, good.end());
        return out;
    };
    Bytes other_title = good;
    put_le(other_title, at.title, le(good, at.title, 8) + 1, 8);
    Bytes empty_section(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at.sections[0]));
    empty_section.resize(empty_section.size() + 8, 0);

    Bytes short_memory(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at.sections[1]));
    Bytes few_zeros;
    ASSERT_TRUE(st::compress_lz4_block(Bytes(100, 0), few_zeros));
    const auto fcram_size = static_cast<std::uint32_t>(demo.machine().memory.physical.fcram.size());
    short_memory = [&] {
        Bytes out = short_memory;
        const Bytes piece = section(fcram_size, few_zeros);
        out.insert(out.end(), piece.begin(), piece.end());
        out.insert(out.end(), good.begin() + static_cast<std::ptrdiff_t>(at.sections[2]), good.end());
        return out;
    }();
    Bytes small_memory = good;
    put_le(small_memory, at.sections[1] + 8, 100, 4);

    Bytes image_three = record_bytes;
    replace_once(image_three, saved_file_bytes(marker_file, 0), saved_file_bytes(marker_file, 3));

    Bytes cut_services = record_bytes;
    const std::size_t services_start = encoded_with([&](st::Encoder& e) {
                                           st::write_cpu_state(e, demo.machine().cpu, demo.machine().ticks);
                                           st::write_kernel(e, demo.machine().kernel);
                                       }).size();
    cut_services.resize(services_start + 100);

    orvane_core::memory::SavedMemory map = orvane_core::memory::save_memory(demo.machine().memory);
    orvane_core::memory::SavedMemory bad_map = map;
    ASSERT_FALSE(bad_map.pages.empty());
    bad_map.pages.back().index = 0x100000;
    const Bytes map_tail = cat_bytes(map_bytes(map), run_bytes());
    const Bytes bad_map_record = with_tail(record_bytes, map_tail, cat_bytes(map_bytes(bad_map), run_bytes()));

    orvane_gpu::GpuSnapshot gpu = orvane_gpu::snapshot_gpu(demo.machine().gpu);
    orvane_gpu::GpuSnapshot bad_gpu = gpu;
    bad_gpu.pica_regs.resize(767);
    const Bytes bad_gpu_record =
        with_tail(record_bytes, cat_bytes(gpu_bytes(gpu), map_tail), cat_bytes(gpu_bytes(bad_gpu), map_tail));

    struct Case {
        std::string label;
        Bytes image;
        std::string message;
    };
    const std::string ends = "the state ends early";
    const std::vector<Case> cases = {
        {"empty", {}, ends},
        {"7 bytes", Bytes(good.begin(), good.begin() + 7), ends},
        {"8 other bytes", Bytes{'O', 'R', 'V', 'A', 'N', 'E', 'S', 'X'}, "it is not a saved state"},
        {"the magic alone", Bytes(good.begin(), good.begin() + 8), ends},
        {"the version's length cut", Bytes(good.begin(), good.begin() + 11), ends},
        {"version 1.0.3", header(5, "1.0.3"), "it was saved by Orvane 1.0.3, and this is 1.0.2"},
        {"a blank after the version", header(6, "1.0.2 "), "it was saved by Orvane 1.0.2 , and this is 1.0.2"},
        {"an invalid byte", header(5, "1.0\xFF" "2"), "it was saved by Orvane 1.0\xEF\xBF\xBD" "2, and this is 1.0.2"},
        {"a version past the end", header(static_cast<std::uint32_t>(good.size()), "1.0.2"), ends},
        {"the title id cut", Bytes(good.begin(), good.begin() + 20), ends},
        {"another title", other_title, "it was saved from another game"},
        {"a section length of 0", empty_section, "a part of the state is damaged, expected another byte, found none"},
        {"a section past the end", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at.sections[0] + 40)),
         ends},
        {"no memory sections", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at.sections[1])), ends},
        {"a memory section decoding short", short_memory, "the console's memory is not the size the state has"},
        {"a memory section of another size", small_memory, "the console's memory is not the size the state has"},
        {"an open file of image 3 of 2", with_record(good, image_three),
         "an open file of the state reads from no image of the game's"},
        {"a record ending in the service block", with_record(good, cut_services),
         "the state could not be read, Hit the end of buffer, expected more data"},
        {"a page past the map", with_record(good, bad_map_record), "a page of the state is past the memory map"},
        {"767 registers", with_record(good, bad_gpu_record), "the GPU's registers do not fit"},
    };
    for (const Case& c : cases) {
        auto loaded = st::load_state(demo.machine(), c.image);
        ASSERT_FALSE(loaded.has_value()) << c.label;
        EXPECT_EQ(loaded.error().message, c.message) << c.label;
        EXPECT_EQ(digest(demo.machine()), before) << c.label;
    }
    // The sound image still loads.
    EXPECT_TRUE(st::load_state(demo.machine(), good).has_value());
    EXPECT_EQ(digest(demo.machine()), before);
}

TEST_F(Images, BytesAfterTheLastSectionAndAfterTheRecordAreIgnored) {
    Bytes longer = good;
    longer.insert(longer.end(), {1, 2, 3});
    Bytes padded_record = record_bytes;
    padded_record.insert(padded_record.end(), 50, 0xAB);
    for (const Bytes& image : {longer, with_record(good, padded_record)}) {
        auto loaded = st::load_state(demo.machine(), image);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_EQ(digest(demo.machine()), before);
    }
}

TEST_F(Images, AHugeDeclaredSizeIsRefusedWithoutTakingTheMemory) {
    const Layout at = layout(good);
    Bytes image(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at.sections[0]));
    const Bytes piece = section(0xFFFFFFFF, Bytes{0x50, 'a', 'b', 'c', 'd', 'e', 0x01, 0x00, 0x0F, 0xFF});
    image.insert(image.end(), piece.begin(), piece.end());
    auto loaded = st::load_state(demo.machine(), image);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "a part of the state is damaged, expected another byte, found none");
    EXPECT_EQ(digest(demo.machine()), before);

    // A block of six bytes gets a buffer of what six bytes can decode to.
    const Bytes sound = section(0xFFFFFFFF, Bytes{0x50, 'a', 'b', 'c', 'd', 'e'});
    std::span<const std::uint8_t> cursor(sound);
    auto content = st::read_section(cursor);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(std::string(content->bytes().begin(), content->bytes().end()), "abcde");
    EXPECT_LE(content->buffer.size(), 6u * 255);
    EXPECT_TRUE(cursor.empty());
}

TEST_F(Images, ASaveThatCannotBeWrittenSaysWhyAndChangesNothing) {
    core::Machine& machine = demo.machine();
    struct Case {
        std::string label;
        fsv::OpenFile file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a window on another dump",
         {"/elsewhere.bin", fsv::RomWindow{orvane_fs::MappedDump::from_bytes(Bytes(64, 1)), 0, 64}},
         "the open file /elsewhere.bin reads from no image of the game's"},
        {"a host path that is not UTF-8",
         {"/save.bin", fsv::HostFile{machine.fs.user_folder / std::string("s\xFF\xFE")}},
         "the state could not be written, " +
             std::string(st::encoding_error_message(st::EncodingError::WriteRefused))},
    };
    for (const Case& c : cases) {
        machine.fs.open_files[0x900] = c.file;
        auto saved = st::save_state(machine);
        ASSERT_FALSE(saved.has_value()) << c.label;
        EXPECT_EQ(saved.error().message, c.message) << c.label;
        machine.fs.open_files.erase(0x900);
        EXPECT_EQ(digest(machine), before) << c.label;
    }
}

TEST_F(Images, ASaveWritesTheGpusDrawingBackFirstAndGoesOnWhenThatFails) {
    core::Machine& machine = demo.machine();
    auto owned = std::make_unique<testkit::RecordingRasterizer>();
    testkit::RecordingRasterizer& raster = *owned;
    machine.gpu.rasterizer = std::move(owned);

    EXPECT_TRUE(st::save_state(machine).has_value());
    EXPECT_EQ(raster.calls, (std::vector<std::string>{"write_back_range 0x00000000 4294967295"}));

    raster.calls.clear();
    raster.failures["write_back_range"] = "boom";
    testkit::LogCapture log;
    auto saved = st::save_state(machine);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(log.messages("orvane_gpu"), (std::vector<std::string>{"the GPU could not write back a buffer, boom"}));
    EXPECT_TRUE(st::load_state(machine, *saved).has_value());
    EXPECT_EQ(digest(machine), before);
}

struct CameraLog {
    std::vector<bool> active;
};

class RecordingCamera : public orvane_core::CameraSource {
public:
    explicit RecordingCamera(std::shared_ptr<CameraLog> log) : log_(std::move(log)) {}
    void set_active(bool active) override { log_->active.push_back(active); }
    std::shared_ptr<const orvane_core::CameraFrame> frame() override { return nullptr; }

private:
    std::shared_ptr<CameraLog> log_;
};

struct RecordingMic {
    std::vector<bool> listening;
    static const orvane_core::MicrophoneOps ops;
};

const orvane_core::MicrophoneOps RecordingMic::ops{
    [](void* self, bool on) { static_cast<RecordingMic*>(self)->listening.push_back(on); },
    [](void*, double, std::span<float> out) { std::fill(out.begin(), out.end(), 0.0f); },
    [](void* self) { delete static_cast<RecordingMic*>(self); },
};

TEST_F(Images, ALoadTellsWhatChangedAndKeepsWhatNoStateHolds) {
    core::Machine& machine = demo.machine();
    const std::uint64_t saved_ticks = machine.ticks;
    const std::filesystem::path user_folder = machine.fs.user_folder;
    ASSERT_FALSE(user_folder.empty());

    demo.run(3);
    ASSERT_NE(machine.ticks, saved_ticks);
    auto owned = std::make_unique<testkit::RecordingRasterizer>();
    testkit::RecordingRasterizer& raster = *owned;
    machine.gpu.rasterizer = std::move(owned);
    auto camera_log = std::make_shared<CameraLog>();
    machine.camera = std::make_unique<RecordingCamera>(camera_log);
    auto* mic = new RecordingMic;
    machine.microphone.emplace(&RecordingMic::ops, mic);
    machine.room_link.emplace();
    machine.room_link->shared = std::make_shared<orvane_core::room::RoomShared>();
    const auto* room = machine.room_link->shared.get();
    machine.kept_screens[1].address = 0x18000000;
    machine.last_top_framebuffer.address = 0x18000000;
    machine.last_interpolation_counts = std::array<std::uint32_t, 5>{1, 2, 3, 4, 5};
    machine.interpolation_frames = 7;
    machine.last_change_frame = 5;
    machine.unmapped_seen[0x1000] = 1;
    machine.undefined_seen[0x2000] = 1;
    machine.probe_site = orvane_core::ProbeSite{1, 2, 3};
    machine.probe_backoff = 4096;

    auto loaded = st::load_state(machine, good);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(digest(machine), before);
    EXPECT_EQ(machine.ticks, saved_ticks) << "the clock comes back";
    EXPECT_EQ(machine.fs.user_folder, user_folder);
    EXPECT_TRUE(std::find(raster.calls.begin(), raster.calls.end(), "forget_surface_contents") != raster.calls.end())
        << fmt::format("{}", fmt::join(raster.calls, "; "));
    EXPECT_EQ(camera_log->active, std::vector<bool>{false});
    EXPECT_EQ(mic->listening, std::vector<bool>{false});
    ASSERT_TRUE(machine.room_link.has_value());
    EXPECT_EQ(machine.room_link->shared.get(), room);
    for (const auto& screen : machine.kept_screens) EXPECT_EQ(screen, orvane_core::ScreenSurface{});
    EXPECT_EQ(machine.last_top_framebuffer, orvane_core::ScreenSurface{});
    EXPECT_FALSE(machine.last_interpolation_counts.has_value());
    EXPECT_EQ(machine.interpolation_frames, 0u);
    EXPECT_EQ(machine.last_change_frame, 0u);
    EXPECT_TRUE(machine.unmapped_seen.empty());
    EXPECT_TRUE(machine.undefined_seen.empty());
    EXPECT_FALSE(machine.probe_site.has_value());
    EXPECT_EQ(machine.probe_backoff, 0u);
    EXPECT_FALSE(machine.spin_snapshot.has_value());
}

TEST_F(Images, TheCaptureSourcesFollowTheRestoredServices) {
    core::Machine& machine = demo.machine();
    machine.cam.ports[0].capturing = true;
    machine.mic.sampling.emplace();
    machine.mic.sampling->next_sample_tick = machine.ticks;
    const Bytes capturing = demo.save();
    machine.cam.ports[0].capturing = false;
    machine.mic.sampling.reset();

    auto camera_log = std::make_shared<CameraLog>();
    machine.camera = std::make_unique<RecordingCamera>(camera_log);
    auto* mic = new RecordingMic;
    machine.microphone.emplace(&RecordingMic::ops, mic);
    auto loaded = st::load_state(machine, capturing);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(camera_log->active, std::vector<bool>{true});
    EXPECT_EQ(mic->listening, std::vector<bool>{true});
    EXPECT_TRUE(machine.cam.ports[0].capturing);
}

// A library's modules are told they are unloaded, then where the state's
// modules lie.
TEST(ImageModules, AnAttachedLibraryHearsTheSwappedModules) {
    Demo demo;
    core::Machine& machine = demo.machine();
    demo.run(5);
    orvane_core::cro::CroModule module;
    module.name = "mod";
    module.address = 0x00500000;
    module.size = 0x100;
    machine.ldr_ro.registry.modules = {module};
    const Bytes image = demo.save();
    machine.ldr_ro.registry.modules[0].address = 0x00600000;

    auto library = vantrel::abi::load_library_symbols(ORVANE_FIXTURE_GEN6);
    ASSERT_TRUE(library) << library.error();
    auto runner = orvane_core::recompiled::natives_switch(std::move(*library));
    ASSERT_TRUE(runner);
    machine.runner = std::move(*runner);
    const auto& placements = machine.runner->library()->placements;

    testkit::LogCapture log;
    auto loaded = st::load_state(machine, image);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_EQ(placements[0].base, 0x00500000u);
    EXPECT_TRUE(log.contains("recompiled code for mod runs at 0x00500000"));
    ASSERT_EQ(machine.ldr_ro.registry.modules.size(), 1u);
    EXPECT_EQ(machine.ldr_ro.registry.modules[0].address, 0x00500000u);

    // A state without modules leaves the library none.
    machine.ldr_ro.registry.modules.clear();
    const Bytes none = demo.save();
    machine.ldr_ro.registry.modules = {module};
    ASSERT_TRUE(st::load_state(machine, none).has_value());
    EXPECT_TRUE(placements.empty());
    machine.runner.reset();
}

}  // namespace
#endif
