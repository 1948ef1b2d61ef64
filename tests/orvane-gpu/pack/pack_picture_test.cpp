// Pack pictures: decoding, halving, the mip chain and the slots' states.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "orvane_gpu/pack/texture_pack.h"
#include "platform/file.h"
#include "png_writer.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::pack;
using pack_test::PngSpec;
namespace fs = std::filesystem;

// Writes PNG files and checks how they become RGBA pictures with a mip chain, and how a slot goes
// through its states while a picture is read. Reading expands the colours, can reverse the rows,
// halves down to a largest side and stores the levels one after another in one buffer, which this
// helper indexes at four bytes a pixel without row padding. Asking for a slot's picture posts a
// read and returns null until that read has stored its result. HeldReads keeps the posted reads
// back, so the tests can look at a slot before and after each one without threads; one test at the
// end uses the real pool.
std::array<std::uint8_t, 4> pixel_of(const PackPicture& picture, std::size_t level, std::uint32_t x, std::uint32_t y) {
    const PackLevel& l = picture.levels.at(level);
    const std::uint8_t* p = picture.pixels.data() + l.offset + (std::size_t{y} * l.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

struct PictureFiles {
    testkit::TempDir dir;
    fs::path write(const char* name, const PngSpec& spec) const {
        fs::path path = dir / name;
        // A failed write is reported but does not stop the test, and the path is returned all the
        // same.
        EXPECT_TRUE(pack_test::write_png(path, spec)) << name;
        return path;
    }
};

TEST(PackPicture, EveryColourTypeBecomesRgba) {
    struct Case {
        const char* what;
        PngSpec spec;
        std::array<std::uint8_t, 4> first, second;  // pixels (0, 0) and (1, 0)
    };
    // Sixteen-bit samples keep their high byte: 0x1234 becomes 0x12. The palette row holds indices
    // 1 and 0, and transparency is given for entry 0 only, so the first pixel is opaque and the
    // second has alpha 40. Two-bit grey is spread over the full range by a factor of 85: the
    // leading bits 11 and 01 are 3 and 1, giving 255 and 85.
    std::vector<Case> cases{
        {"grey", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {10, 20}}, {10, 10, 10, 255}, {20, 20, 20, 255}},
        {"grey and alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {10, 1, 20, 2}}, {10, 10, 10, 1}, {20, 20, 20, 2}},
        {"RGB", {2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}}, {1, 2, 3, 255}, {4, 5, 6, 255}},
        {"RGBA", {2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, {1, 2, 3, 4}, {5, 6, 7, 8}},
        {"16-bit grey", {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xAB, 0xCD}}, {0x12, 0x12, 0x12, 255},
         {0xAB, 0xAB, 0xAB, 255}},
        {"palette with transparency",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{9, 8, 7}, {1, 2, 3}}, {40}},
         {1, 2, 3, 255},
         {9, 8, 7, 40}},
        {"2-bit grey", {2, 1, PNG_COLOR_TYPE_GRAY, 2, {0b11010000}}, {255, 255, 255, 255}, {85, 85, 85, 255}},
    };
    PictureFiles files;
    for (const Case& c : cases) {
        // The cases share one file name, so each one overwrites the picture before it.
        fs::path path = files.write("picture.png", c.spec);
        auto picture = read_pack_picture(path, false, 8192);
        ASSERT_TRUE(picture) << c.what << ": " << picture.error();
        EXPECT_EQ(pixel_of(*picture, 0, 0, 0), c.first) << c.what;
        EXPECT_EQ(pixel_of(*picture, 0, 1, 0), c.second) << c.what;
        EXPECT_EQ(picture->levels.size(), 2u) << c.what;  // 2x1, 1x1
    }
}

TEST(PackPicture, BadFilesFailWithAReason) {
    PictureFiles files;
    // A side above the largest one asked for is no error in itself, as the halving test reads 4096
    // pixels with a largest side of 1024. At 8193 the picture is refused for its size, and the
    // reason names it.
    fs::path wide = files.write("wide.png", pack_test::gradient(8193, 1));
    fs::path whole = files.write("whole.png", pack_test::gradient(16, 16));
    auto bytes = *platform::read_file(whole);
    // The first half of a real PNG keeps a valid beginning, so the failure comes from running out
    // of data and not from an unknown format.
    fs::path truncated = files.dir.write("truncated.png", std::string(bytes.begin(), bytes.begin() + bytes.size() / 2));
    fs::path rubbish = files.dir.write("rubbish.png", "this is not a picture at all");
    fs::create_directory(files.dir / "folder.png");
    struct Case {
        fs::path path;
        std::string reason;  // empty: any
    };
    const std::vector<Case> cases{
        {wide, "it is 8193x1"},
        {truncated, "the file ends early"},
        {rubbish, ""},
        {files.dir / "missing.png", "No such file or directory"},
        {files.dir / "folder.png", ""},
    };
    for (const Case& c : cases) {
        auto picture = read_pack_picture(c.path, false, 8192);
        ASSERT_FALSE(picture) << c.path;
        // The reason ends up in the slot's warning, so it must have some text even where the exact
        // words are left open.
        EXPECT_FALSE(picture.error().empty()) << c.path;
        if (!c.reason.empty()) {
            EXPECT_EQ(picture.error(), c.reason) << c.path;
        }
    }
}

TEST(PackPicture, OnePixelIsOneLevel) {
    PictureFiles files;
    auto picture = read_pack_picture(files.write("one.png", pack_test::gradient(1, 1)), false, 1);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->levels, (std::vector<PackLevel>{{0, 1, 1}}));
    EXPECT_EQ(picture->pixels.size(), 4u);
}

// 4096 x 2048 is halved twice to reach 1024 x 512, and that becomes level 0. From 1024 down to 1
// there are 11 levels.
TEST(PackPicture, ALargePictureIsHalvedToTheLargestSide) {
    PictureFiles files;
    auto picture = read_pack_picture(files.write("large.png", pack_test::gradient(4096, 2048)), false, 1024);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1024u);
    EXPECT_EQ(picture->height, 512u);
    ASSERT_EQ(picture->levels.size(), 11u);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < picture->levels.size(); ++i) {
        const PackLevel& level = picture->levels[i];
        // The shorter side reaches 1 first and stays there: at level 10 the shift of 512 gives 0,
        // which is raised to 1. The offset is the sum of all earlier levels, so there may be no
        // gap between them.
        EXPECT_EQ(level, (PackLevel{offset, std::max(1024u >> i, 1u), std::max(512u >> i, 1u)})) << i;
        offset += std::uint64_t{level.width} * level.height * 4;
    }
    EXPECT_EQ(picture->pixels.size(), offset);
}

TEST(PackPicture, RowsAreReversedWhenTheSlotSaysSo) {
    PictureFiles files;
    // The gradient stores y in green, so a pixel tells which row of the file it came from. Rows 0
    // and 2 change places.
    fs::path path = files.write("rows.png", pack_test::gradient(4, 3));
    auto kept = read_pack_picture(path, false, 64);
    auto flipped = read_pack_picture(path, true, 64);
    ASSERT_TRUE(kept && flipped);
    EXPECT_EQ(pixel_of(*kept, 0, 1, 0), (std::array<std::uint8_t, 4>{1, 0, 1, 255}));
    EXPECT_EQ(pixel_of(*flipped, 0, 1, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));  // the file's last row
}

TEST(PackPicture, HalvingWeighsColoursByAlpha) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> block;  // 2x2 RGBA
        std::array<std::uint8_t, 4> expected;
    };
    // Worked through: the first block's reds add up to 46, and (46 + 2) / 4 is 12. In the second,
    // alpha 255 / 4 rounds to 64 while the colour stays 200, 100, 50, undimmed by the transparent
    // pixels. In the third, only alphas 1 and 2 count, so red is 255 * 2 / 3 = 170, where a plain
    // mean would give 191.
    const std::vector<Case> cases{
        {"all transparent: the plain mean, rounded down after adding 2",
         {10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0},
         {12, 0, 0, 0}},
        {"one opaque pixel gives its colour",
         {200, 100, 50, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {200, 100, 50, 64}},
        {"weights round to nearest",
         {0, 0, 0, 1, 255, 0, 0, 2, 255, 0, 0, 0, 255, 0, 0, 0},
         {170, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out;
        PackLevel level = halve_picture(c.block, 2, 2, out);
        EXPECT_EQ(level, (PackLevel{0, 1, 1})) << c.what;
        ASSERT_EQ(out.size(), 4u) << c.what;
        EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.expected) << c.what;
    }
}

TEST(PackPicture, AnOddSideRepeatsItsLastColumn) {
    // 3x1: the new pixel 0 takes columns 0 and 1; 1 is dropped with 2.
    std::vector<std::uint8_t> row{0, 0, 0, 255, 100, 0, 0, 255, 250, 0, 0, 255}, out;
    // All alphas are equal, so the result is the plain mean of 0 and 100. A height of 1 cannot be
    // halved and stays 1.
    EXPECT_EQ(halve_picture(row, 3, 1, out), (PackLevel{0, 1, 1}));
    EXPECT_EQ(out[0], 50);
}

// Holds posted reads until the test runs them.
struct HeldReads final : ReadQueue {
    std::deque<std::function<void()>> jobs;
    bool refuse = false;
    // A refused job is dropped, not kept, and the error text is what the slot code puts into its
    // message.
    std::expected<void, std::string> post(std::function<void()> job) override {
        if (refuse) return std::unexpected(std::string("no threads here"));
        jobs.push_back(std::move(job));
        return {};
    }
    // Needs at least one job waiting. The job is taken off the queue before it runs, so the queue
    // is consistent if the job posts another.
    void run_one() {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job();
    }
};

struct SlotFixture {
    testkit::LogCapture log{"orvane_gpu::pack=trace"};
    PictureFiles files;
    HeldReads reads;
    // Shared, because a queued read must be able to notice that the slot has gone.
    std::shared_ptr<PictureSlot> slot = std::make_shared<PictureSlot>();

    SlotFixture() { slot->path = files.write("tex1_4x4_0000000000000001_0.png", pack_test::gradient(4, 4)); }
    SlotState state() const { return slot->state; }
};

// Asking again while the slot is Loading must not post a second read, or a texture drawn every
// frame would fill the queue. Once Ready, each ask hands out the same picture, not a copy.
TEST(PackSlots, AReadIsQueuedOnceAndStoredWhileWanted) {
    SlotFixture f;
    EXPECT_EQ(get_pack_picture(f.slot, 64, f.reads), nullptr);
    EXPECT_EQ(f.state(), SlotState::Loading);
    EXPECT_EQ(get_pack_picture(f.slot, 64, f.reads), nullptr);
    ASSERT_EQ(f.reads.jobs.size(), 1u);
    f.reads.run_one();
    EXPECT_EQ(f.state(), SlotState::Ready);
    SharedPackPicture picture = get_pack_picture(f.slot, 64, f.reads);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 4u);
    EXPECT_EQ(get_pack_picture(f.slot, 64, f.reads), picture);

    // The slot gives up its own reference and returns to Idle; the picture lives on as long as
    // someone holds it.
    release_pack_picture(*f.slot);
    EXPECT_EQ(f.state(), SlotState::Idle);
    EXPECT_FALSE(f.slot->picture);
    EXPECT_EQ(picture->width, 4u);  // the caller's reference stays good
    // Asked again, the file is read again, at the new largest side.
    EXPECT_EQ(get_pack_picture(f.slot, 2, f.reads), nullptr);
    f.reads.run_one();
    // The 4 x 4 file is halved once to fit the new largest side of 2.
    EXPECT_EQ(get_pack_picture(f.slot, 2, f.reads)->width, 2u);
}

TEST(PackSlots, ReleasingDuringAReadDropsItsResultUnlessAskedAgain) {
    SlotFixture f;
    get_pack_picture(f.slot, 64, f.reads);
    release_pack_picture(*f.slot);
    // The posted read cannot be taken back, so the slot stays Loading until it ends. The read then
    // finds the picture unwanted and leaves the slot Idle.
    EXPECT_EQ(f.state(), SlotState::Loading);
    f.reads.run_one();
    EXPECT_EQ(f.state(), SlotState::Idle);
    EXPECT_FALSE(f.slot->picture);

    get_pack_picture(f.slot, 64, f.reads);
    release_pack_picture(*f.slot);
    get_pack_picture(f.slot, 64, f.reads);  // wanted again before the read ends
    // One run is enough: asking again made the result of the read already waiting wanted once
    // more.
    f.reads.run_one();
    EXPECT_EQ(f.state(), SlotState::Ready);
}

TEST(PackSlots, GivingUpFailsTheSlotInEveryState) {
    // Step 0 gives up an Idle slot, step 1 one that is Loading, and step 2 one that is Ready.
    for (int step = 0; step < 3; ++step) {
        SlotFixture f;
        if (step >= 1) get_pack_picture(f.slot, 64, f.reads);
        if (step >= 2) f.reads.run_one();
        give_up_pack_picture(*f.slot);
        EXPECT_EQ(f.state(), SlotState::Failed) << step;
        EXPECT_FALSE(f.slot->picture) << step;
        if (step == 1) {
            f.reads.run_one();  // the read ends without effect or word
            EXPECT_EQ(f.state(), SlotState::Failed);
            EXPECT_FALSE(f.slot->picture);
        }
        // Failed is final for these calls: asking again posts no read. Giving up also logs
        // nothing, unlike a read that fails.
        EXPECT_EQ(get_pack_picture(f.slot, 64, f.reads), nullptr) << step;
        EXPECT_TRUE(f.reads.jobs.empty()) << step;
        EXPECT_TRUE(f.log.messages().empty()) << step;
    }
}

TEST(PackSlots, AnUnreadableFileFailsTheSlotWithAWarning) {
    SlotFixture f;
    // Set before the first ask, so the queued read goes to a path that does not exist.
    f.slot->path = f.files.dir / "missing.png";
    get_pack_picture(f.slot, 64, f.reads);
    f.reads.run_one();
    EXPECT_EQ(f.state(), SlotState::Failed);
    EXPECT_EQ(f.log.messages("orvane_gpu::pack"),
              (std::vector<std::string>{fmt::format("could not read the texture pack's {}, No such file or directory",
                                                    f.slot->path.string())}));
    EXPECT_EQ(get_pack_picture(f.slot, 64, f.reads), nullptr);
    // No second attempt is made, so a bad file costs one read and one warning.
    EXPECT_TRUE(f.reads.jobs.empty());
}

TEST(PackSlots, AReadWhoseSlotIsGoneDoesNothing) {
    SlotFixture f;
    get_pack_picture(f.slot, 64, f.reads);
    std::weak_ptr<PictureSlot> weak = f.slot;
    f.slot.reset();
    // Proves that the queued job holds no owning reference, so a waiting read cannot keep a
    // dropped pack's slot alive.
    EXPECT_TRUE(weak.expired());
    f.reads.run_one();
    EXPECT_TRUE(f.log.messages().empty());
}

TEST(PackSlots, NoThreadsToReadOnFailsTheSlotAndSaysSo) {
    SlotFixture f;
    f.reads.refuse = true;
    EXPECT_EQ(get_pack_picture(f.slot, 64, f.reads), nullptr);
    // The refusal takes effect within the call itself, so the slot does not stay Loading for a
    // read that will not come.
    EXPECT_EQ(f.state(), SlotState::Failed);
    auto messages = f.log.messages("orvane_gpu::pack");
    // Said once a process, so only the first of the tests that get here hears it.
    for (const std::string& message : messages) EXPECT_EQ(message, "threads to read texture packs on, no threads here");
}

TEST(PackSlots, ThePoolReadsThePicture) {
    SlotFixture f;
    EXPECT_EQ(get_pack_picture(f.slot, 64), nullptr);
    SharedPackPicture picture;
    // Polls for up to 3000 times 10 ms, about 30 seconds, because the pool finishes in its own
    // time. Without a queue argument, the read goes to the pool.
    for (int i = 0; i < 3000 && !picture; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        picture = get_pack_picture(f.slot, 64);
    }
    ASSERT_TRUE(picture);
    // A 4 x 4 picture has levels of 4, 2 and 1.
    EXPECT_EQ(picture->levels.size(), 3u);
}

// Half the processors, rounded down, but at least 1 and at most 4: 7 gives 3 and 64 gives 4. Zero
// must work too, since the standard library reports it when the number of processors is not known.
TEST(PackPool, ThreadCountFollowsTheProcessors) {
    const std::vector<std::pair<unsigned, unsigned>> cases{{0, 1}, {1, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {64, 4}};
    for (auto [processors, threads] : cases) EXPECT_EQ(pack_thread_count(processors), threads) << processors;
}

}  // namespace
