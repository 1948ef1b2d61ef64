#pragma once
// A headless Vulkan harness on lavapipe that runs a translated vertex shader
// and reads its stage outputs back exactly: every record is drawn as a thin
// triangle over one pixel of a row, placed by a reserved output register, and
// a fragment shader copies the outputs, flat, into 32-bit float attachments.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace shader_test {

// The Shading block as the translated shaders lay it out (std430).
struct ShadingBlock {
    float floats[96][4]{};
    std::int32_t integers[4][4]{};
    std::uint32_t bools = 0;
    std::uint32_t entry = 0;
    std::uint32_t pad[2]{};
    std::uint32_t semantics[24]{};
    float depth_map[4]{1, 0, 0, 0};
    float viewport[4]{};
    std::uint32_t attributes[16][4]{};
    float defaults[16][4]{};
};
static_assert(sizeof(ShadingBlock) == 2256);
static_assert(offsetof(ShadingBlock, integers) == 1536);
static_assert(offsetof(ShadingBlock, bools) == 1600);
static_assert(offsetof(ShadingBlock, semantics) == 1616);
static_assert(offsetof(ShadingBlock, depth_map) == 1712);
static_assert(offsetof(ShadingBlock, attributes) == 1744);
static_assert(offsetof(ShadingBlock, defaults) == 2000);

// What one vertex gave: out_color, out_texcoords01, out_texcoord2, out_depth,
// out_quaternion, out_view, in that order.
using StageOutputs = std::array<float, 19>;

class DeviceHarness {
public:
    // Fails naming the package and the setup script when there is no device.
    static std::expected<std::unique_ptr<DeviceHarness>, std::string> create();
    ~DeviceHarness();

    // Draws `vertices` vertices, three per pixel (vertex i lands on pixel
    // i / 3), and returns what the first vertex of each pixel gave. The
    // viewport of `shading` is set to the row.
    std::expected<std::vector<StageOutputs>, std::string> run(std::span<const std::uint32_t> spirv, ShadingBlock shading,
                                                              std::span<const std::uint32_t> vertex_bytes,
                                                              std::uint32_t vertices);

    struct State;

private:
    explicit DeviceHarness(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace shader_test
