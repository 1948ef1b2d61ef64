#pragma once
// A booted demo for the tests of whole save-state images: the machine, a
// digest of everything a state holds (the encoded machine record and the
// four memories), and the places of an image's fields, for tests that spoil
// one of them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/machine.h"
#include "orvane_core/state/save_state.h"
#include "testkit/testkit.h"

namespace image_test {

namespace core = orvane_core;
namespace st = orvane_core::state;
using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc(std::span<const std::uint8_t> bytes) {
    uLong sum = crc32(0, nullptr, 0);
    for (std::size_t at = 0; at < bytes.size(); at += 1u << 30) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        sum = crc32(sum, bytes.data() + at, static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(sum);
}

// The encoded record's sum, then each memory's. The spin fields are not in
// the record, so a load's reset of them does not show.
struct Digest {
    std::array<std::uint32_t, 5> sums{};
    bool operator==(const Digest&) const = default;
};

inline void PrintTo(const Digest& digest, std::ostream* out) {
    for (std::uint32_t sum : digest.sums) *out << std::hex << sum << ' ';
}

inline Digest digest(const core::Machine& machine) {
    Digest d;
    auto record = st::encode_machine_state(machine);
    EXPECT_TRUE(record.has_value()) << (record ? "" : record.error().message);
    if (record) d.sums[0] = crc(*record);
    const auto& physical = machine.memory.physical;
    d.sums[1] = crc({physical.fcram.data(), physical.fcram.size()});
    d.sums[2] = crc({physical.vram.data(), physical.vram.size()});
    d.sums[3] = crc({physical.dsp_ram.data(), physical.dsp_ram.size()});
    d.sums[4] = crc({physical.axi_wram.data(), physical.axi_wram.size()});
    return d;
}

struct Demo {
    Demo() {
        shell.config.data_folder = data.path();
        auto booted = core::loader::boot_title(shell, ORVANE_DEMO_3DS, clock);
        EXPECT_TRUE(booted.has_value()) << (booted ? "" : booted.error().message);
    }
    core::Machine& machine() { return shell.machine(); }
    void run(int frames) {
        for (int i = 0; i < frames; ++i) ASSERT_EQ(core::run_frame(machine()), core::FrameOutcome::Completed) << i;
    }
    Bytes save() {
        auto image = st::save_state(machine());
        EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
        return image ? std::move(*image) : Bytes{};
    }

    testkit::TempDir data;
    boot_test::FakeShell shell;
    testkit::FakeClock clock;
};

inline std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

inline void put_le(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Where the title id and each section begin in an image with the standard
// version text.
struct Layout {
    std::size_t title = 17;
    std::array<std::size_t, 5> sections{};
    std::size_t end = 0;
};

inline Layout layout(std::span<const std::uint8_t> image) {
    Layout out;
    std::size_t at = out.title + 8;
    for (std::size_t& section : out.sections) {
        section = at;
        at += 8 + static_cast<std::size_t>(le(image, at, 8));
    }
    out.end = at;
    return out;
}

// One section built by hand: the u64 length, the u32 size, the block.
inline Bytes section(std::uint32_t size, const Bytes& block) {
    Bytes out(12);
    put_le(out, 0, block.size() + 4, 8);
    put_le(out, 8, size, 4);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

}  // namespace image_test
