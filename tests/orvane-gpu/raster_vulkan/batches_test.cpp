// Batches on the fake driver: failures that leave the batch where it was,
// the wait for room, buffers that outlive their batch, the caches trimmed at
// each submission and the capture lists filled at retirement.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "fake_rasterizer.h"

namespace {

using namespace raster_vulkan_test;

// Closes the error texts expected below: the failures injected are all VK_ERROR_DEVICE_LOST, so a
// case differs only in the prefix that names the failing step.
const std::string lost = "the logical or physical device has been lost";

// Each test starts with a fresh rasterizer whose first batch, number 0, is already open. It owns
// four batches in all: the current one, and three more shared between free_batches and submitted.
struct VulkanBatches : FakeRasterizer {
    void SetUp() override {
        FakeRasterizer::SetUp();
        r = build();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use r
        // without a null check.
        ASSERT_NE(r, nullptr);
    }
    // Submits the open batch and opens the next.
    void cycle() {
        // The order matters, since a submission closes the batch and submitting with none open
        // does nothing. A failed ASSERT here returns from cycle alone; the calling test goes on.
        ASSERT_TRUE(submit_batch(*r));
        ASSERT_TRUE(begin_batch(*r));
    }
    // Makes polling find every submitted batch unfinished. vkWaitForFences is not touched, so an
    // explicit wait still succeeds and can retire a batch.
    void hold_fences() { vulkan.answers["vkGetFenceStatus"].otherwise = VK_NOT_READY; }
    // Writes the fence handle as a decimal number, the form in which it appears in the "wait
    // fence" events.
    std::string fence_of(const Batch& batch) const {
        return std::to_string(reinterpret_cast<std::uintptr_t>(batch.fence.get()));
    }
    // Needs a current command buffer, which image creation is handed. A function that returns a
    // value cannot use ASSERT, so a failure is recorded and an empty image returned.
    GpuImage image() {
        auto made = create_image(r->gpu, r->current.command_buffer, 4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
        EXPECT_TRUE(made) << made.error();
        return made ? std::move(*made) : GpuImage{};
    }

    // As a member of the derived fixture it is destroyed before the FakeRasterizer base.
    std::unique_ptr<VulkanRasterizer> r;
};

TEST_F(VulkanBatches, FailedEndOrSubmitLeavesTheBatchCurrentAndOpen) {
    const std::pair<const char*, std::string> cases[] = {
        {"vkEndCommandBuffer", "could not end a command buffer, " + lost},
        {"vkQueueSubmit", "could not submit, " + lost},
    };
    // Each case builds its own rasterizer, so serial, submitted and free_batches are known to
    // start at 0, empty and 3.
    for (const auto& [function, error] : cases) {
        auto fresh = build();
        const VkCommandBuffer recording = fresh->current.command_buffer;
        // Any value but 0 would do: a submission that goes through resets fill to 0, so a reset on
        // the failure path would show.
        const std::uint64_t fill = fresh->fill = 640;
        vulkan.fail(function, VK_ERROR_DEVICE_LOST);
        auto submitted = submit_batch(*fresh);
        ASSERT_FALSE(submitted) << function;
        EXPECT_EQ(submitted.error(), error);
        EXPECT_TRUE(fresh->batch_open) << function;
        EXPECT_EQ(fresh->current.command_buffer, recording) << function;
        EXPECT_EQ(fresh->fill, fill) << function;
        EXPECT_EQ(fresh->serial, 0u) << function;
        EXPECT_TRUE(fresh->submitted.empty()) << function;
        // Still three, so the failed batch was neither put on the free list nor swapped for a free
        // one.
        EXPECT_EQ(fresh->free_batches.size(), 3u) << function;
    }
}

TEST_F(VulkanBatches, SubmittingWithoutAnOpenBatchDoesNothing) {
    ASSERT_TRUE(submit_batch(*r));
    // Exactly one also shows that building the rasterizer submits nothing by itself.
    EXPECT_EQ(vulkan.submits, 1);
    EXPECT_FALSE(r->batch_open);
    ASSERT_TRUE(submit_batch(*r));
    // The member function must do nothing without an open batch too, just like the free function.
    ASSERT_TRUE(r->submit_batch());
    EXPECT_EQ(vulkan.submits, 1);
    EXPECT_EQ(r->serial, 1u);
}

TEST_F(VulkanBatches, SubmissionResetsWhatTheBatchBufferHeld) {
    r->surface_objects.resize(2);
    r->surface_objects[0].loaded = r->surface_objects[1].loaded = true;
    ASSERT_TRUE(reserve_batch_bytes(*r, 1000, 16));
    const VkCommandBuffer first = r->current.command_buffer;
    ASSERT_TRUE(submit_batch(*r));
    EXPECT_EQ(r->fill, 0u);
    EXPECT_FALSE(r->surface_objects[0].loaded || r->surface_objects[1].loaded);
    // Submission already swaps in a free batch as the current one, before begin_batch opens it.
    EXPECT_NE(r->current.command_buffer, first);
    ASSERT_EQ(r->submitted.size(), 1u);
    // A batch carries the serial from before its submission, so the first is number 0 while
    // r->serial moves on to 1.
    EXPECT_EQ(r->submitted[0].serial, 0u);
    EXPECT_EQ(r->submitted[0].command_buffer, first);
    EXPECT_EQ(r->submitted[0].state, Batch::State::Submitted);
    EXPECT_EQ(r->free_batches.size() + r->submitted.size(), 3u);
}

TEST_F(VulkanBatches, FinishedBatchesAreTakenBackAtTheNextSubmission) {
    // Signalled fences are polled before each submission.
    for (int i = 0; i < 6; ++i) cycle();
    // The first submission finds nothing to take back, and each of the other five takes back the
    // batch before it. That makes five retired batches in timing and leaves the sixth submitted.
    EXPECT_EQ(r->serial, 6u);
    EXPECT_EQ(r->submitted.size(), 1u);  // only the newest is still out
    EXPECT_EQ(r->timing.batches, 5u);
}

TEST_F(VulkanBatches, WithThreeInFlightTheNextSubmissionWaitsOnceForTheOldest) {
    hold_fences();
    for (int i = 0; i < 3; ++i) cycle();
    ASSERT_EQ(r->submitted.size(), 3u);
    EXPECT_TRUE(r->free_batches.empty());
    EXPECT_TRUE(events("wait fence").empty());
    // Read before the submission, because the wait takes this batch off the front of the list.
    const std::string oldest = fence_of(r->submitted.front());
    ASSERT_TRUE(submit_batch(*r));
    EXPECT_EQ(events("wait fence"), std::vector<std::string>{"wait fence " + oldest});
    EXPECT_EQ(r->submitted.size(), 3u);
    // Batch 0 was waited for and reused, so batches 1, 2 and 3 are now in flight.
    EXPECT_EQ(r->submitted.front().serial, 1u);
    EXPECT_EQ(r->serial, 4u);

    // A fence the driver cannot answer for fails the submission before it ends.
    ASSERT_TRUE(begin_batch(*r));
    vulkan.answers["vkGetFenceStatus"].otherwise = VK_ERROR_DEVICE_LOST;
    auto failed = submit_batch(*r);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "could not ask the GPU, " + lost);
    EXPECT_TRUE(r->batch_open);
    // The three cycles and the submission after them ended one command buffer each; the failed
    // fifth adds none, so fences are polled before the command buffer is ended.
    EXPECT_EQ(vulkan.calls_of("vkEndCommandBuffer"), 4u);
}

TEST_F(VulkanBatches, FailedRetirementKeepsTheBatchSubmitted) {
    // Listed in the order retirement makes the calls. An injected failure is used up by one call,
    // so each later case passes the steps before its own and stops one step further on.
    const std::pair<const char*, std::string> cases[] = {
        {"vkWaitForFences", "could not wait for the GPU, " + lost},
        {"vkResetFences", "could not reset a fence, " + lost},
        {"vkResetCommandBuffer", "could not reset a command buffer, " + lost},
    };
    hold_fences();
    ASSERT_TRUE(submit_batch(*r));
    for (const auto& [function, error] : cases) {
        vulkan.fail(function, VK_ERROR_DEVICE_LOST);
        auto retired = retire_oldest_batch(*r);
        ASSERT_FALSE(retired) << function;
        EXPECT_EQ(retired.error(), error);
        EXPECT_EQ(r->submitted.size(), 1u) << function;
    }
    // The same batch can still be retired in full after three failed attempts, and it returns to
    // the free list.
    ASSERT_TRUE(wait_for_batches(*r));
    EXPECT_TRUE(r->submitted.empty());
    EXPECT_EQ(r->free_batches.size(), 3u);
    ASSERT_TRUE(retire_oldest_batch(*r));  // none left: nothing to do
}

TEST_F(VulkanBatches, DeferredBufferGoesWhenItsOwnBatchRetires) {
    hold_fences();
    // Submits batches 0 to 6. From the fourth submission on, each waits for the oldest, which
    // leaves 4, 5 and 6 in flight and batch 7 open.
    for (int i = 0; i < 7; ++i) cycle();
    ASSERT_EQ(r->serial, 7u);
    auto buffer = create_buffer(r->gpu, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    ASSERT_TRUE(buffer) << buffer.error();
    // Built before the move below, which takes the handle out of the local buffer.
    const std::string destroyed = "destroy buffer " + std::to_string(reinterpret_cast<std::uintptr_t>(buffer->buffer.get()));
    defer_buffer(*r, std::move(*buffer));
    const auto gone = [&] { return !events(destroyed).empty(); };
    ASSERT_TRUE(submit_batch(*r));  // batch 7 goes out, batch 4 is waited for
    // Starts with batches 5, 6 and 7 in flight and retires 5 and 6; the buffer belongs to 7 and
    // must outlive both.
    while (r->submitted.front().serial < 7) {
        EXPECT_FALSE(gone()) << "batch " << r->submitted.front().serial << " is not its batch";
        ASSERT_TRUE(retire_oldest_batch(*r));
    }
    EXPECT_FALSE(gone());
    EXPECT_EQ(r->deferred.size(), 1u);
    ASSERT_TRUE(retire_oldest_batch(*r));  // batch 7
    EXPECT_TRUE(gone());
    EXPECT_TRUE(r->deferred.empty());
    // Its memory follows it.
    EXPECT_EQ(vulkan.events.back().substr(0, 11), "free memory");
}

TEST_F(VulkanBatches, UnusedTexturesGoAfter600BatchesAndLoadingPicturesAfter120) {
    r->serial = 1000;  // becomes 1001 with the submission
    const std::uint64_t now = 1001;
    auto& caches = r->textures;
    int keys = 0;
    const auto add_texture = [&](std::uint64_t age) {
        // Invented addresses, 0x100 and 0x101, that serve here just as distinct map keys.
        const void* key = reinterpret_cast<const void*>(std::uintptr_t{0x100} + keys++);
        // The last field is the serial of the last use. Age 600 gives 401 and is kept, age 601
        // gives 400 and goes, so the limit itself still counts as in use.
        caches.textures[key] = TextureEntry{image(), nullptr, now - age};
        return key;
    };
    const void* kept = add_texture(600);
    const void* old = add_texture(601);
    caches.cubes[{1, 2, 3, 4, 5, 6}] = CubeTextureEntry{image(), {}, now - 600};
    caches.cubes[{6, 5, 4, 3, 2, 1}] = CubeTextureEntry{image(), {}, now - 601};
    for (auto& drawn : caches.drawn) {
        drawn[{0x18000000, 8, 8, 0}] = DrawnTextureEntry{0, 1, nullptr, image(), now - 600};
        drawn[{0x18100000, 8, 8, 0}] = DrawnTextureEntry{0, 1, nullptr, image(), now - 601};
    }
    caches.loading[1] = LoadingPicture{nullptr, now - 120};
    caches.loading[2] = LoadingPicture{nullptr, now - 121};
    // Totals for a single batch, set to nonzero values so that their reset by the submission
    // shows.
    caches.batch_picture_bytes = 5000;
    caches.batch_picture_ns = 700;

    ASSERT_TRUE(submit_batch(*r));
    EXPECT_EQ(r->serial, now);
    EXPECT_TRUE(caches.textures.contains(kept));
    EXPECT_FALSE(caches.textures.contains(old));
    EXPECT_EQ(caches.cubes.size(), 1u);
    EXPECT_TRUE(caches.cubes.contains({1, 2, 3, 4, 5, 6}));
    for (auto& drawn : caches.drawn) {
        EXPECT_EQ(drawn.size(), 1u);
        EXPECT_TRUE(drawn.contains({0x18000000, 8, 8, 0}));
    }
    EXPECT_TRUE(caches.loading.contains(1));
    EXPECT_FALSE(caches.loading.contains(2));
    EXPECT_EQ(caches.batch_picture_bytes, 0u);
    EXPECT_EQ(caches.batch_picture_ns, 0u);
    EXPECT_EQ(events("destroy image").size(), 4u);  // the texture, the cube and the two drawn ones
}

TEST_F(VulkanBatches, PackPicturesAreEvictedForMemoryOnlyOnceOldEnough) {
    struct Picture {
        std::uint64_t bytes;
        std::uint64_t age;  // after the submission
    };
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::uint32_t limit;
        std::vector<Picture> pictures;
        std::set<std::uint64_t> survivors;  // indices into pictures
    };
    // In the second case 900 bytes exceed 7/8 of 800, which is 700; dropping the one of age 70
    // leaves 600, exactly 3/4, and eviction stops. In the last, 8 pictures exceed 7, so the two
    // oldest, indices 7 and 6, go and 6 remain. Its large budget keeps memory out of the decision.
    const Case cases[] = {
        // Above 7/8 of the budget: only the one of age 61 may go, and the
        // budget stays exceeded.
        {"age 60 is never evicted", 400, 4096, {{500, 60}, {100, 61}}, {0}},
        // Oldest last use first, until at most 3/4 of the budget.
        {"oldest first, down to 3/4", 800, 4096, {{300, 70}, {300, 65}, {300, 62}}, {1, 2}},
        // Exactly 7/8 is not above it.
        {"at 7/8 nothing goes", 800, 4096, {{350, 100}, {350, 90}}, {0, 1}},
        // More pictures than 7/8 of the limit: down to 3/4 of it.
        {"the picture limit counts too",
         1u << 30,
         8,
         {{1, 61}, {1, 62}, {1, 63}, {1, 64}, {1, 65}, {1, 66}, {1, 67}, {1, 68}},
         {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        auto& pictures = r->textures.pictures;
        pictures.clear();
        // Set back for every case, because the submission raises it to 1001 and the ages are
        // counted from there.
        r->serial = 1000;
        r->memory_budget = c.budget;
        r->texture_limit = c.limit;
        r->memory_used = 0;
        for (std::size_t i = 0; i < c.pictures.size(); ++i) {
            // The index doubles as the picture's hash, so the surviving keys compare directly with
            // the case's survivors. Age 60 becomes last use 941, age 61 becomes 940.
            pictures[i] = PictureEntry{image(), c.pictures[i].bytes, 4, 4, 1, 1001 - c.pictures[i].age};
            // Counted by hand, since the entries are put straight into the map.
            r->memory_used += c.pictures[i].bytes;
        }
        std::uint64_t kept_bytes = 0;
        for (std::uint64_t index : c.survivors) kept_bytes += c.pictures[index].bytes;
        ASSERT_TRUE(submit_batch(*r)) << c.name;
        // Without a new open batch the next case's submission would do nothing and evict nothing.
        ASSERT_TRUE(begin_batch(*r)) << c.name;
        std::set<std::uint64_t> survivors;
        for (const auto& [hash, entry] : pictures) survivors.insert(hash);
        EXPECT_EQ(survivors, c.survivors) << c.name;
        EXPECT_EQ(r->memory_used, kept_bytes) << c.name;
    }
}

TEST_F(VulkanBatches, CaptureListKeepsTheNewestTwoPictures) {
    auto buffer = create_buffer(r->gpu, 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    ASSERT_TRUE(buffer) << buffer.error();
    r->surface_objects.resize(3);
    auto& captures = r->surface_objects[2].captures.emplace();
    captures.buffer = std::move(*buffer);
    for (std::uint8_t serial = 5; serial < 9; ++serial) {
        // Fills the buffer with the serial itself, so a picture's bytes tell which capture it came
        // from. The same buffer is overwritten each round, so the list must hold copies.
        std::memset(captures.buffer.mapped, serial, 16);
        captures.serial = serial;
        ASSERT_TRUE(finish_capture(*r, 2));
        EXPECT_LE(captures.pictures.size(), kept_captures);
    }
    ASSERT_EQ(captures.pictures.size(), 2u);
    EXPECT_EQ(find_capture(*r, 2, 6), nullptr);
    auto picture = find_capture(*r, 2, 7);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(*picture, std::vector<std::uint8_t>(16, 7));
    EXPECT_EQ(*find_capture(*r, 2, 8), std::vector<std::uint8_t>(16, 8));
    EXPECT_EQ(find_capture(*r, 1, 8), nullptr);  // no captures
    EXPECT_EQ(find_capture(*r, 3, 8), nullptr);  // no such surface
    // A surface number past the end counts as nothing to finish, not as an error.
    EXPECT_TRUE(finish_capture(*r, 3));
    EXPECT_EQ(vulkan.calls_of("vkInvalidateMappedMemoryRanges"), 0u);  // coherent

    // Memory the host does not see coherently is invalidated first.
    captures.buffer.non_coherent = true;
    vulkan.fail("vkInvalidateMappedMemoryRanges", VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(finish_capture(*r, 2).error(), "could not invalidate memory, " + lost);
    // The failed invalidation leaves the kept pictures as they were.
    EXPECT_EQ(captures.pictures.size(), 2u);
    ASSERT_TRUE(finish_capture(*r, 2));
    // One call for the failed attempt and one for the retry.
    EXPECT_EQ(vulkan.calls_of("vkInvalidateMappedMemoryRanges"), 2u);
}

TEST_F(VulkanBatches, RetiringABatchFinishesTheCapturesItMade) {
    auto buffer = create_buffer(r->gpu, 8, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    ASSERT_TRUE(buffer) << buffer.error();
    r->surface_objects.resize(2);
    auto& captures = r->surface_objects[1].captures.emplace();
    captures.buffer = std::move(*buffer);
    captures.serial = 1;  // recorded into the second batch
    captures.current = true;
    std::memset(captures.buffer.mapped, 0x5A, 8);
    // With signalled fences the second submission would already take back batch 0, and the first
    // retirement below would then be the capture's own batch.
    hold_fences();
    cycle();
    ASSERT_TRUE(submit_batch(*r));
    ASSERT_TRUE(retire_oldest_batch(*r));  // batch 0: not the capture's
    // The buffer is filled already, but the capture is tied to serial 1, so retiring batch 0 must
    // not copy it.
    EXPECT_TRUE(captures.pictures.empty());
    ASSERT_TRUE(retire_oldest_batch(*r));  // batch 1
    ASSERT_EQ(captures.pictures.size(), 1u);
    EXPECT_EQ(*find_capture(*r, 1, 1), std::vector<std::uint8_t>(8, 0x5A));
}

}  // namespace
