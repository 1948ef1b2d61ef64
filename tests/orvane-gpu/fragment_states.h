#pragma once
// Fragment states as command-list writes, for drawing one state per 8 x 8
// quad: the combiner stages, fragment lighting with its lights and tables,
// the procedural texture with its tables, fog and the alpha test, and the
// quad's corners with every vertex output the fragment stage reads. Grown
// from the software rasterizer's picture tests (picture_scene.h).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "picture_scene.h"

namespace gpu_test {

// Outputs: position, colour, normal quaternion, view with texture
// coordinate 0's w, texture coordinates 0 and 1, texture coordinate 2.
inline constexpr std::array<std::uint32_t, 6> fragment_semantics{0x03020100, 0x0B0A0908, 0x07060504,
                                                                 0x10141312, 0x0F0E0D0C, 0x1F1F1716};

// One corner of a quad; x and y are 0 or 1 within the quad.
struct Corner {
    float z = -0.5f;
    float w = 1.0f;  // the clip position's w
    std::array<float, 4> color{1, 1, 1, 1};
    std::array<float, 4> quaternion{0, 0, 0, 1};
    std::array<float, 4> view{0, 0, 1, 1};       // x, y, z and texture coordinate 0's w
    std::array<float, 4> texcoords{0, 0, 0, 0};  // coordinates 0 and 1
    std::array<float, 2> texcoord2{0, 0};
};
using Corners = std::array<Corner, 4>;  // (0, 0), (1, 0), (0, 1), (1, 1)

// Colours, coordinates from -0.25 to 1.25 and a view vector that turn across
// the quad.
inline Corners varied_corners() {
    Corners c;
    c[0].color = {0.9f, 0.2f, 0.6f, 0.3f};
    c[1].color = {0.1f, 0.7f, 0.4f, 0.8f};
    c[2].color = {0.5f, 0.5f, 1.0f, 1.0f};
    c[3].color = {0.0f, 1.0f, 0.2f, 0.6f};
    const float low = -0.25f, high = 1.25f;
    for (int k = 0; k < 4; ++k) {
        const float u = (k & 1) ? high : low;
        const float v = (k & 2) ? high : low;
        c[k].texcoords = {u, v, v, u};
        c[k].texcoord2 = {u * 0.5f, v * 2.0f};
        c[k].view = {(k & 1) ? 0.6f : -0.6f, (k & 2) ? 0.5f : -0.4f, 1.0f, 1.0f};
    }
    return c;
}

struct FragmentCase {
    std::string name;
    std::function<void(testkit::PicaListWriter&)> state;
    Corners corners = varied_corners();
};

inline constexpr std::uint32_t pass_source = 0x000F000F;

// Every stage passing its input on, stage 0 writing `sources`, `operands`,
// `ops`, `constant` and `scale`.
inline void combiner(testkit::PicaListWriter& list, std::uint32_t sources, std::uint32_t operands = 0,
                     std::uint32_t ops = 0, std::uint32_t constant = 0, std::uint32_t scale = 0) {
    list.write(0xC0, {sources, operands, ops, constant, scale}, 0xF, true);
    for (std::uint32_t base : {0xC8u, 0xD0u, 0xD8u, 0xF0u, 0xF8u}) list.write(base, {pass_source, 0, 0, 0, 0}, 0xF, true);
}

// What each case starts from: stage 0 the primary colour, no lighting,
// procedural texture, fog or alpha test; the depth the negated z.
inline void base_state(testkit::PicaListWriter& list) {
    combiner(list, 0);
    list.write(0xE0, 0).write(0xFD, 0).write(0x80, 0).write(0x104, 0);
    list.write(0x8F, 0).write(0x1C6, 1);
    list.write(0x04D, testkit::float24(-1.0f)).write(0x04E, 0).write(0x06D, 1);
}

// ---- Lighting ----

inline constexpr std::uint32_t rgb10(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (r << 20) | (g << 10) | b;
}

inline std::uint32_t half16(float v) {
    // Exact for the few values the cases use: sign, exponent, 10 mantissa bits.
    if (v == 0.0f) return 0;
    std::uint32_t sign = v < 0 ? 0x8000 : 0;
    int exponent = 0;
    const float m = std::frexp(std::fabs(v), &exponent);  // m in [0.5, 1)
    const auto mantissa = static_cast<std::uint32_t>(std::lround((m * 2.0f - 1.0f) * 1024.0f));
    return sign | (static_cast<std::uint32_t>(exponent - 1 + 15) << 10) | (mantissa & 0x3FF);
}

inline std::uint32_t float20(float v) {
    if (v == 0.0f) return 0;
    std::uint32_t sign = v < 0 ? 0x80000 : 0;
    int exponent = 0;
    const float m = std::frexp(std::fabs(v), &exponent);
    const auto mantissa = static_cast<std::uint32_t>(std::lround((m * 2.0f - 1.0f) * 4096.0f));
    return sign | (static_cast<std::uint32_t>(exponent - 1 + 63) << 12) | (mantissa & 0xFFF);
}

inline std::uint32_t spot13(float v) { return static_cast<std::uint32_t>(std::lround(v * 2047.0f)) & 0x1FFF; }

// One light's registers.
struct LightRegisters {
    std::uint32_t specular0 = 0, specular1 = 0, diffuse = rgb10(255, 255, 255), ambient = 0;
    std::array<float, 3> position{0, 0, 1};
    std::array<float, 3> spot{0, 0, -1};
    std::uint32_t flags = 0;  // directional, two-sided, geometric 0, geometric 1
    float bias = 0, scale = 0;
};

inline void light(testkit::PicaListWriter& list, std::uint32_t k, const LightRegisters& l) {
    const std::uint32_t base = 0x140 + 16 * k;
    list.write(base, l.specular0).write(base + 1, l.specular1).write(base + 2, l.diffuse).write(base + 3, l.ambient);
    list.write(base + 4, half16(l.position[0]) | (half16(l.position[1]) << 16)).write(base + 5, half16(l.position[2]));
    list.write(base + 6, spot13(l.spot[0]) | (spot13(l.spot[1]) << 16)).write(base + 7, spot13(l.spot[2]));
    list.write(base + 9, l.flags).write(base + 10, float20(l.bias)).write(base + 11, float20(l.scale));
}

// One lighting table through 0x1C5 and 0x1C8: value(i) in [0, 1] with the
// difference to the next entry.
inline void lighting_table(testkit::PicaListWriter& list, std::uint32_t table, const std::function<double(int)>& value) {
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 256; ++i) {
        const double v = value(i);
        const double d = value(std::min(i + 1, 255)) - v;
        auto vw = static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 4095.0));
        auto dw = static_cast<std::uint32_t>(std::lround(std::min(std::fabs(d), 1.0) * 2047.0));
        words.push_back(vw | (dw << 12) | (d < 0 ? 1u << 23 : 0u));
    }
    list.write(0x1C5, table << 8).write(0x1C8, words);
}

// Every lighting table a different curve.
inline void all_lighting_tables(testkit::PicaListWriter& list) {
    for (std::uint32_t t = 0; t < 24; ++t) {
        lighting_table(list, t, [t](int i) {
            const double x = i / 255.0;
            switch (t % 4) {
            case 0: return x;
            case 1: return x * x;
            case 2: return 1.0 - x * 0.75;
            default: return 0.5 + 0.5 * std::sin(x * 6.0 + t);
            }
        });
    }
}

// The lighting registers beside the lights: light count, control word, off
// bits, input kinds, signed-input bits and scales (fields D0, D1, SP, FR,
// RB, RG, RR at 4 bits each), the light ids and the global ambient.
struct LightingRegisters {
    std::uint32_t count = 1;
    std::uint32_t control = 0;
    std::uint32_t off = 0;
    std::uint32_t kinds = 0;
    std::uint32_t signed_inputs = 0;
    std::uint32_t scales = 0;
    std::uint32_t ids = 0;
    std::uint32_t ambient = rgb10(16, 8, 4);
};

inline void lighting(testkit::PicaListWriter& list, const LightingRegisters& l) {
    list.write(0x8F, 1).write(0x1C6, 0).write(0x1C2, l.count - 1).write(0x1C3, l.control).write(0x1C4, l.off);
    list.write(0x1D0, l.signed_inputs).write(0x1D1, l.kinds).write(0x1D2, l.scales).write(0x1D9, l.ids);
    list.write(0x1C0, l.ambient);
}

// ---- Procedural texture ----

// A pair entry: value and signed difference in 1/4095.
inline std::uint32_t proctex_pair(double value, double difference) {
    auto v = static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 4095.0));
    auto d = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(difference * 4095.0))) & 0xFFF;
    return v | (d << 12);
}

// The noise, colour and alpha maps as smooth curves and a colour table of
// ramps with their differences.
inline void proctex_tables(testkit::PicaListWriter& list) {
    auto map = [&](std::uint32_t table, const std::function<double(double)>& f) {
        std::vector<std::uint32_t> words;
        for (int i = 0; i < 128; ++i) words.push_back(proctex_pair(f(i / 128.0), f((i + 1) / 128.0) - f(i / 128.0)));
        list.write(0xAF, table << 8).write(0xB0, words);
    };
    map(0, [](double t) { return 3 * t * t - 2 * t * t * t; });
    map(2, [](double t) { return std::min(t * 1.1, 1.0); });
    map(3, [](double t) { return 1.0 - t * 0.5; });
    std::vector<std::uint32_t> colors, differences;
    auto channel = [](int i, int c) { return (i * (c + 1) * 37 / 16 + 40 * c) % 256; };
    for (int i = 0; i < 256; ++i) {
        std::uint32_t color = 0, difference = 0;
        for (int c = 0; c < 4; ++c) {
            const int now = channel(i, c);
            const int next = channel(std::min(i + 1, 255), c);
            color |= static_cast<std::uint32_t>(now) << (8 * c);
            const int step = std::clamp((next - now) / 2, -128, 127);
            difference |= (static_cast<std::uint32_t>(step) & 0xFF) << (8 * c);
        }
        colors.push_back(color);
        differences.push_back(difference);
    }
    list.write(0xAF, 4u << 8).write(0xB0, colors);
    list.write(0xAF, 5u << 8).write(0xB0, differences);
}

// The procedural texture on coordinate `set` with registers 0xA8 to 0xAD.
inline void proctex(testkit::PicaListWriter& list, std::uint32_t set, const std::array<std::uint32_t, 6>& words) {
    list.write(0x80, (1u << 10) | (set << 8));
    for (std::uint32_t i = 0; i < 6; ++i) list.write(0xA8 + i, words[i]);
}

// ---- Fog ----

inline void fog_table(testkit::PicaListWriter& list, const std::function<double(int)>& value) {
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 128; ++i) {
        const double v = value(i);
        const double d = value(i + 1) - v;
        auto vw = static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 2047.0 / 2048.0) * 2048.0));
        auto dw = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(d * 2048.0))) & 0x1FFF;
        words.push_back((vw << 13) | dw);
    }
    list.write(0xE6, 0).write(0xE8, words);
}

}  // namespace gpu_test
