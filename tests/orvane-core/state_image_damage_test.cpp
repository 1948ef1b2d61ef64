// Damaged images of the demo: cut at every length through the machine's
// record and at lengths past it, and spoiled one byte at a time. Each one
// either loads or is refused with one of the load's own texts, and a refusal
// leaves the machine as it was. The machine runs two frames past the image
// first, so that a load that put anything in place would show.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_gpu/gpu_state.h"
#include "state_image_fixture.h"

#ifdef ORVANE_DEMO_3DS
namespace {

using namespace image_test;

bool a_load_refusal(std::string_view text) {
    const std::vector<std::string_view> exact = {
        "the state ends early",
        "it is not a saved state",
        "it was saved from another game",
        "the console's memory is not the size the state has",
        st::open_file_imageless_refused,
        st::open_file_outside_refused,
        st::archive_outside_refused,
        "a page of the state is past the memory map",
        orvane_gpu::registers_do_not_fit,
        orvane_gpu::shader_units_do_not_fit,
        orvane_gpu::lookup_tables_do_not_fit,
    };
    const std::vector<std::string_view> prefixes = {
        "it was saved by Orvane ",
        "a part of the state is damaged, ",
        "the state could not be read, ",
        "the state maps a page to 0x",
    };
    for (std::string_view e : exact) {
        if (text == e) return true;
    }
    for (std::string_view p : prefixes) {
        if (text.starts_with(p)) return true;
    }
    return false;
}

// What a load that put anything in place changes at once.
struct Quick {
    std::uint64_t ticks = 0;
    std::uint64_t frames = 0;
    std::size_t output = 0;
    std::array<std::uint32_t, 16> regs{};
    std::size_t objects = 0;
    bool operator==(const Quick&) const = default;
};

Quick quick(const core::Machine& machine) {
    return {machine.ticks, machine.frame_count, machine.guest_output.size(), machine.cpu.regs,
            machine.kernel.objects.slots.size()};
}

struct Damage : ::testing::Test {
    void SetUp() override {
        demo.run(10);
        image = demo.save();
        demo.run(2);
        ahead = demo.save();
        reference = digest(demo.machine());
        reference_quick = quick(demo.machine());
    }

    // Loads the bytes; a refusal must be one of the load's texts and leave
    // the machine alone (the whole digest when `whole`), a load is put back.
    void expect_sound(const Bytes& bytes, const std::string& label, bool whole) {
        auto loaded = st::load_state(demo.machine(), bytes);
        if (loaded) {
            loads += 1;
            ASSERT_TRUE(st::load_state(demo.machine(), ahead).has_value()) << label;
            return;
        }
        refusals += 1;
        EXPECT_TRUE(a_load_refusal(loaded.error().message)) << label << ": " << loaded.error().message;
        ASSERT_EQ(quick(demo.machine()), reference_quick) << label << ": " << loaded.error().message;
        if (whole) {
            ASSERT_EQ(digest(demo.machine()), reference) << label << ": " << loaded.error().message;
        }
    }

    // 250 single-byte changes from the seed, anywhere in the image.
    void spoil(std::uint32_t seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < 250; ++i) {
            const std::size_t at = random() % image.size();
            Bytes spoiled = image;
            spoiled[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
            expect_sound(spoiled, "a change at " + std::to_string(at), i % 25 == 0);
        }
        EXPECT_GT(refusals, 0);
    }

    Demo demo;
    Bytes image;
    Bytes ahead;
    Digest reference;
    Quick reference_quick;
    int loads = 0;
    int refusals = 0;
};

TEST_F(Damage, ImagesCutShortAreRefused) {
    const Layout at = layout(image);
    const std::size_t record_end = at.sections[1];
    for (std::size_t length = 0; length <= record_end; ++length) {
        expect_sound(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length)),
                     "cut at " + std::to_string(length), length % 4096 == 0 || length + 16 > record_end);
    }
    std::mt19937 random(11);
    for (int i = 0; i < 200; ++i) {
        const std::size_t length = record_end + 1 + random() % (image.size() - record_end - 1);
        expect_sound(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length)),
                     "cut at " + std::to_string(length), true);
    }
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(digest(demo.machine()), reference);
}

TEST_F(Damage, SpoiledBytesAreLoadedOrRefusedFirstQuarter) { spoil(1); }
TEST_F(Damage, SpoiledBytesAreLoadedOrRefusedSecondQuarter) { spoil(2); }
TEST_F(Damage, SpoiledBytesAreLoadedOrRefusedThirdQuarter) { spoil(3); }
TEST_F(Damage, SpoiledBytesAreLoadedOrRefusedFourthQuarter) { spoil(4); }

}  // namespace
#endif
