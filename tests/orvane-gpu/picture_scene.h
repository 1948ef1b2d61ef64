#pragma once
// A 32 x 32 RGBA8 target drawn through the whole draw path by immediate-mode
// vertices: a vertex shader that copies its n inputs to its n outputs, the
// outputs' semantics as the caller names them, and the colour buffer read
// back as a picture (top row first).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu_fixture.h"
#include "orvane_gpu/format.h"
#include "shader/support/encoder.h"
#include "testkit/golden.h"

namespace gpu_test {

inline constexpr std::uint32_t scene_size = 32;
inline constexpr std::uint32_t scene_color_offset = 0x100000;
inline constexpr std::uint32_t scene_depth_offset = 0x200000;

// Pixel coordinate p of the 32-pixel viewport in clip space.
inline float scene_ndc(float p) { return p / 16.0f - 1.0f; }

struct PictureScene : GpuFixture {
    testkit::PicaListWriter list;

    // `semantics` holds one word of four semantic ids per output; output 0
    // must be the position.
    explicit PictureScene(std::span<const std::uint32_t> semantics) {
        using namespace shader_test;
        using orvane_gpu::shader::Opcode;
        map_linear(scene_color_offset, 0x10000);
        map_linear(scene_depth_offset, 0x10000);
        const auto n = static_cast<std::uint32_t>(semantics.size());
        // mov o(i), v(i) for every output; end
        Assembler a;
        for (std::uint32_t i = 0; i < n; ++i) a.add(encode(Arith{Opcode::Mov, o(i), v(i), v(0), 0, 0}));
        a.add(encode(Flow{Opcode::End}));
        list.write(0x2CB, 0).write(0x2CC, std::span<const std::uint32_t>(a.words));
        list.write(0x2D5, 0).write(0x2D6, std::span<const std::uint32_t>(a.descriptors));
        std::uint32_t permutation = 0;
        for (std::uint32_t i = 0; i < n; ++i) permutation |= i << (4 * i);
        list.write(0x2BD, (1u << n) - 1).write(0x4F, n).write(0x50, semantics, 0xF, true);
        list.write(0x242, n - 1).write(0x2BB, permutation);
        list.write(0x041, testkit::float24(scene_size / 2)).write(0x043, testkit::float24(scene_size / 2)).write(0x068, 0);
        list.write(0x11E, scene_size | ((scene_size - 1) << 12) | (1u << 24));
        list.write(0x11D, fcram(scene_color_offset) / 8).write(0x117, 0);
        list.write(0x107, 0xF00).write(0x113, 0xF).write(0x102, 3);  // no logic operation
        list.write(0x25E, 1u << 8);  // strips
    }
    void attribute(const std::array<float, 4>& v) {
        std::uint32_t x = testkit::float24(v[0]), y = testkit::float24(v[1]), z = testkit::float24(v[2]),
                      w = testkit::float24(v[3]);
        list.write(0x233, {(z >> 16) | (w << 8), (y >> 8) | (z << 16), x | (y << 24)}, 0xF, true);
    }
    // One immediate-mode primitive of the current topology, each vertex its
    // attributes in input order with the position's x and y in pixels; the
    // next register write draws it.
    void primitive(const std::vector<std::vector<std::array<float, 4>>>& vertices) {
        list.write(0x232, 0xF);
        for (const auto& attributes : vertices) {
            std::array<float, 4> position = attributes.front();
            position[0] = scene_ndc(position[0]);
            position[1] = scene_ndc(position[1]);
            attribute(position);
            for (std::size_t i = 1; i < attributes.size(); ++i) attribute(attributes[i]);
        }
        list.write(0x232, 0xF);
    }
    testkit::Picture draw() {
        run(list);
        testkit::Picture picture{scene_size, scene_size, std::vector<std::uint8_t>(scene_size * scene_size * 4)};
        const std::uint8_t* buffer = host(fcram(scene_color_offset));
        for (std::uint32_t y = 0; y < scene_size; ++y) {
            for (std::uint32_t x = 0; x < scene_size; ++x) {
                const std::uint8_t* p = buffer + orvane_gpu::tiled_index(x, scene_size - 1 - y, scene_size) * 4;
                std::uint8_t* out = &picture.rgba[(std::size_t{y} * scene_size + x) * 4];
                out[0] = p[3];
                out[1] = p[2];
                out[2] = p[1];
                out[3] = p[0];
            }
        }
        return picture;
    }
};

}  // namespace gpu_test
