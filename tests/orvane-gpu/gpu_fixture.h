#pragma once
// A GPU over a real machine's memory, for the GPU's tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/gpu.h"
#include "orvane_core/machine.h"
#include "orvane_gpu/command_list.h"
#include "orvane_gpu/gpu.h"
#include "shader/support/encoder.h"
#include "testkit/golden.h"
#include "testkit/pica_list.h"
#include "testkit/testkit.h"

namespace gpu_test {

// A clock that moves on by `step` nanoseconds at every read.
class SteppingClock final : public platform::Clock {
public:
    std::uint64_t monotonic_ns() const override { return now += step; }
    std::int64_t utc_ns() const override { return 0; }
    std::int32_t local_offset_seconds() const override { return 0; }
    mutable std::uint64_t now = 0;
    std::uint64_t step = 0;
};

// One immediate-mode attribute (four 24-bit floats in three words).
inline void immediate_attribute(testkit::PicaListWriter& list, const std::array<float, 4>& v) {
    std::uint32_t x = testkit::float24(v[0]), y = testkit::float24(v[1]), z = testkit::float24(v[2]),
                  w = testkit::float24(v[3]);
    list.write(0x233, {(z >> 16) | (w << 8), (y >> 8) | (z << 16), x | (y << 24)}, 0xF, true);
}

// A 32 x 32 Rgba8 target at the physical address, drawn by a vertex
// program passing v0 to the position and v1 to o1 (whose four semantics
// `o1_semantics` names), strips, colour writes, no logic operation.
inline void square_scene(testkit::PicaListWriter& list, std::uint32_t color_physical, std::uint32_t o1_semantics) {
    using namespace shader_test;
    using orvane_gpu::shader::Opcode;
    constexpr std::uint32_t size = 32;
    // mov o0, v0; mov o1, v1; end
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(1), v(1), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    list.write(0x2CB, 0).write(0x2CC, std::span<const std::uint32_t>(a.words));
    list.write(0x2D5, 0).write(0x2D6, std::span<const std::uint32_t>(a.descriptors));
    list.write(0x2BD, 0b11).write(0x4F, 2).write(0x50, 0x03020100).write(0x51, o1_semantics);
    list.write(0x242, 1).write(0x2BB, 0x10);
    list.write(0x041, testkit::float24(size / 2)).write(0x043, testkit::float24(size / 2)).write(0x068, 0);
    list.write(0x11E, size | ((size - 1) << 12) | (1u << 24));
    list.write(0x11D, color_physical / 8).write(0x117, 0);
    list.write(0x107, 0xF00).write(0x113, 0xF).write(0x102, 3);
    list.write(0x25E, 1u << 8);
}

// Guest memory passed through to another, with `on_read` called at every
// page read and every reach for a block's host bytes, so a test sees when a
// path looks at guest bytes.
class WatchedMemory : public orvane_gpu::GpuMemory {
public:
    explicit WatchedMemory(orvane_gpu::GpuMemory& inner) : inner_(inner) {}
    std::uint32_t linear_base() const override { return inner_.linear_base(); }
    void read_bytes(std::uint32_t address, std::span<std::uint8_t> destination) override {
        on_read();
        inner_.read_bytes(address, destination);
    }
    void write_bytes(std::uint32_t address, std::span<const std::uint8_t> source) override {
        inner_.write_bytes(address, source);
    }
    std::span<std::uint8_t> vram() override {
        on_read();
        return inner_.vram();
    }
    std::span<std::uint8_t> fcram() override {
        on_read();
        return inner_.fcram();
    }
    void note_physical_write(std::uint32_t address, std::uint64_t length) override {
        inner_.note_physical_write(address, length);
    }
    std::uint64_t track_physical_range(std::uint32_t address, std::uint32_t length) override {
        return inner_.track_physical_range(address, length);
    }
    bool physical_range_unchanged(std::uint32_t address, std::uint32_t length,
                                  std::uint64_t generation) const override {
        return inner_.physical_range_unchanged(address, length, generation);
    }
    std::optional<orvane_gpu::GuestMapping> find_mapping(std::uint32_t address) const override {
        return inner_.find_mapping(address);
    }

protected:
    virtual void on_read() {}

private:
    orvane_gpu::GpuMemory& inner_;
};

struct GpuFixture {
    orvane_core::Machine machine = orvane_core::new_machine(orvane_core::default_machine_config(), testkit::FakeClock{});
    orvane_core::MachineGpuMemory memory{machine};
    orvane_gpu::Gpu& gpu = machine.gpu;
    orvane_gpu::SoftwareGpuHooks hooks;
    SteppingClock clock;

    // Physical FCRAM address of an offset, and its host bytes.
    static constexpr std::uint32_t fcram(std::uint32_t offset) { return 0x20000000 + offset; }
    std::uint8_t* host(std::uint32_t physical) {
        return orvane_core::memory::physical_pointer(machine.memory.physical, physical, 1);
    }
    void put(std::uint32_t physical, std::span<const std::uint8_t> bytes) {
        std::memcpy(orvane_core::memory::physical_pointer(machine.memory.physical, physical, bytes.size()), bytes.data(),
                    bytes.size());
    }
    void put_words(std::uint32_t physical, std::span<const std::uint32_t> words) {
        put(physical, std::as_bytes(words).size() == 0
                          ? std::span<const std::uint8_t>{}
                          : std::span(reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4));
    }
    // Places the list at the physical address and runs it.
    void run(const testkit::PicaListWriter& list, std::uint32_t physical = fcram(0x10000)) {
        put_words(physical, list.words());
        orvane_gpu::process_command_list(gpu, memory, hooks, clock, physical, list.size_bytes());
    }
    // A square tiled Rgba8 colour buffer as a picture, its last row in
    // memory on top.
    testkit::Picture rgba8_picture(std::uint32_t physical, std::uint32_t size) {
        testkit::Picture picture{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
        const std::uint8_t* buffer = host(physical);
        for (std::uint32_t y = 0; y < size; ++y) {
            for (std::uint32_t x = 0; x < size; ++x) {
                const std::uint8_t* p = buffer + orvane_gpu::tiled_index(x, size - 1 - y, size) * 4;
                std::uint8_t* out = &picture.rgba[(std::size_t{y} * size + x) * 4];
                out[0] = p[3];
                out[1] = p[2];
                out[2] = p[1];
                out[3] = p[0];
            }
        }
        return picture;
    }
    // Maps FCRAM at the linear base for the given bytes, read and write.
    void map_linear(std::uint32_t offset, std::uint32_t size) {
        orvane_core::memory::map_range(machine.memory, machine.kernel.linear_base + offset, fcram(offset), size, 3,
                                       orvane_core::memory::MemoryState::Continuous);
    }
};

// Checks one RGBA8 pixel of a picture, naming where it is.
inline void expect_pixel(const testkit::Picture& picture, std::uint32_t x, std::uint32_t y, std::array<int, 4> want) {
    const std::uint8_t* p = picture.at(x, y);
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), want) << "pixel " << x << ", " << y;
}

}  // namespace gpu_test
