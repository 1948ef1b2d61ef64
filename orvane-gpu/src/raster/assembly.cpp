/*
 * Turns shaded vertices, with or without indices, into a list of screen-space triangles. Vertices
 * inside the clip volume are mapped to the screen once and shared; a triangle made only of those
 * goes straight to culling, while the others are clipped in clip space and mapped afresh. New
 * vertices are appended to the end of the screen list, so indices already handed out stay valid.
 * Each assembled triangle ends up drawn, at times as several pieces, or counted as clipped or
 * culled.
 */
#include "orvane_gpu/raster/assembly.h"

#include <algorithm>

#include "orvane_gpu/raster/numeric.h"

namespace orvane_gpu {
namespace {

// The smallest w that counts as inside. It lies well above the 0.00000001 below which to_screen
// refuses to divide.
constexpr float near_w = 0.00001f;

// Bit 9 is moved to the sign bit and spread back down: 0x3FF becomes -1 and 0x200 becomes -512.
std::int32_t signed10(std::uint32_t bits) { return static_cast<std::int32_t>(bits << 22) >> 22; }

float quaternion_dot(std::span<const float, 4> a, std::span<const float, 4> b) {
    return ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3];
}

// The span looks into the vertex itself, so it must not outlive it.
std::span<const float, 4> clip_quaternion(const ClipVertex& v) {
    return std::span<const float, 4>(v.values.data() + clip::quaternion, 4);
}

void negate_clip_quaternion(ClipVertex& v) {
    for (std::size_t i = 0; i < 4; ++i) v.values[clip::quaternion + i] = -v.values[clip::quaternion + i];
}

// Triangles of index positions by the topology of register 0x25E.
std::vector<std::array<std::uint32_t, 3>> topology_triangles(std::uint32_t topology, std::uint64_t n) {
    std::vector<std::array<std::uint32_t, 3>> triangles;
    if (n < 3) return triangles;
    auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFF));
    if (topology == 1) {
        for (std::uint32_t t = 0; t + 2 < count; ++t) {
            // Every second triangle of a strip winds the other way, so its first two corners are
            // swapped to keep one winding for culling: t = 1 gives 2, 1, 3.
            triangles.push_back(t % 2 == 0 ? std::array{t, t + 1, t + 2} : std::array{t + 1, t, t + 2});
        }
    } else if (topology == 2) {
        for (std::uint32_t t = 0; t + 2 < count; ++t) triangles.push_back({0, t + 1, t + 2});
    } else {
        // Topologies 0 and 3 both land here. Positions left over are ignored, so 7 give two
        // triangles.
        for (std::uint32_t t = 0; t < count / 3; ++t) triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
    }
    return triangles;
}

// Compares the two halves of a cross product, so a > b tells the winding. Mirroring y reverses the
// winding, and the test against flip undoes that. With corners (0, 0), (1, 0), (0, 1) and no flip,
// a = 1 and b = 0: mode 1 culls the triangle, modes 2 and 3 keep it.
bool culled(std::uint32_t mode, bool flip, const Screen& s0, const Screen& s1, const Screen& s2) {
    if (mode == 0) return false;
    float a = (s1.x - s0.x) * (s2.y - s0.y);
    float b = (s2.x - s0.x) * (s1.y - s0.y);
    return ((a > b) != flip) != (mode != 1);
}

std::optional<Screen> flipped_screen(const ClipVertex& vertex, const Viewport& viewport, std::optional<float> flip) {
    std::optional<Screen> screen = to_screen(vertex, viewport);
    if (screen && flip) screen->y = *flip - screen->y;
    return screen;
}

// One plane of the polygon clipper; the plane is a function of the vertex.
template <typename Plane>
std::vector<ClipVertex> clip_plane(const std::vector<ClipVertex>& polygon, Plane plane) {
    // Walks the edges in order, keeping the points on or inside the plane and adding one where an
    // edge crosses it. The order, and so the winding, is preserved; a triangle with one corner
    // outside becomes four points.
    std::vector<ClipVertex> out;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const ClipVertex& q = polygon[i];
        const ClipVertex& s = polygon[(i + 1) % polygon.size()];
        float pq = plane(q);
        float ps = plane(s);
        if (pq >= 0) out.push_back(q);
        if ((pq >= 0) != (ps >= 0)) {
            // The signs differ here, so the divisor is not zero. Distances of 1 and -3 put the cut
            // at t = 0.25.
            float t = pq / (pq - ps);
            ClipVertex mixed;
            for (std::size_t k = 0; k < mixed.values.size(); ++k) {
                // All values are mixed before the division by w, where they still vary linearly
                // along the edge.
                mixed.values[k] = q.values[k] + (s.values[k] - q.values[k]) * t;
            }
            out.push_back(mixed);
        }
    }
    return out;
}

}  // namespace

std::optional<Viewport> read_viewport(RegisterSpan registers) {
    float width = 2.0f * shader::float24_to_f32(registers[0x041]);
    float height = 2.0f * shader::float24_to_f32(registers[0x043]);
    // Written as a negated test so that a NaN size is refused along with zero and negative ones.
    if (!(width > 0.0f && height > 0.0f)) return std::nullopt;
    std::uint32_t origin = registers[0x068];
    return Viewport{static_cast<float>(signed10(origin & 0x3FF)), static_cast<float>(signed10((origin >> 16) & 0x3FF)),
                    width, height};
}

std::optional<Screen> to_screen(const ClipVertex& vertex, const Viewport& viewport) {
    const auto& v = vertex.values;
    float w = v[clip::position + 3];
    // Also turns away a NaN w, for which the comparison is false.
    if (!(std::fabs(w) >= 0.00000001f)) return std::nullopt;
    float inv = 1.0f / w;
    auto map = [inv](float coordinate, float size, float origin) {
        float p = (coordinate * inv) * 0.5f + 0.5f;
        p = p * size + origin;
        // Snaps to sixteenths of a pixel: 10.03 becomes 160.48, then 160, then 10.0.
        p = std::round(p * 16.0f);
        return p * 0.0625f;
    };
    Screen s;
    s.x = map(v[clip::position], viewport.width, viewport.x);
    s.y = map(v[clip::position + 1], viewport.height, viewport.y);
    s.z = v[clip::position + 2] * inv;
    s.inv_w = inv;
    for (std::size_t i = 0; i < 4; ++i) {
        // Values divided by w vary linearly across the screen; inv_w is kept to undo the division
        // at each pixel.
        s.color_over_w[i] = v[clip::color + i] * inv;
        s.quaternion_over_w[i] = v[clip::quaternion + i] * inv;
    }
    for (std::size_t set = 0; set < 3; ++set) {
        std::size_t first = set == 0 ? clip::texcoord0 : set == 1 ? clip::texcoord1 : clip::texcoord2;
        s.texcoords_over_w[set] = {v[first] * inv, v[first + 1] * inv};
    }
    for (std::size_t i = 0; i < 3; ++i) s.view_over_w[i] = v[clip::view + i] * inv;
    s.texcoord0_w_over_w = v[clip::texcoord0_w] * inv;
    return s;
}

// Depth runs from -w to 0 in this clip space. A NaN in z or w fails the test and sends the
// triangle down the clipping path.
bool inside_clip_volume(const ClipVertex& vertex) {
    float z = vertex.values[clip::position + 2];
    float w = vertex.values[clip::position + 3];
    return w - near_w >= 0.0f && z <= 0.0f && z + w >= 0.0f;
}

std::optional<float> flip_height(RegisterSpan registers, const Viewport& viewport) {
    std::uint32_t framebuffer = registers[0x11E];
    if ((framebuffer >> 24) & 1) return std::nullopt;
    // The field holds the height less one, so 239 means 240 lines.
    std::int64_t height = static_cast<std::int64_t>((framebuffer >> 12) & 0x3FF) + 1;
    std::int64_t covered = std::max<std::int64_t>(1, round_i32(viewport.y + viewport.height));
    // A viewport reaching past the framebuffer wins: with 240 lines and a viewport from 0 to 256,
    // y is mirrored about 256 and does not go negative.
    return static_cast<float>(std::max(height, covered));
}

std::pair<std::vector<Screen>, std::vector<std::optional<std::uint32_t>>> screen_vertices(
    std::span<const ClipVertex> vertices, const Viewport& viewport, std::optional<float> flip) {
    std::vector<Screen> screens;
    // One entry per input vertex, left empty for those not mapped, because the screens themselves
    // are packed without gaps.
    std::vector<std::optional<std::uint32_t>> index(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (!inside_clip_volume(vertices[i])) continue;
        if (auto screen = flipped_screen(vertices[i], viewport, flip)) {
            index[i] = static_cast<std::uint32_t>(screens.size());
            screens.push_back(*screen);
        }
    }
    return {std::move(screens), std::move(index)};
}

TriangleList assemble_triangles(RegisterSpan registers, std::span<const ClipVertex> vertices,
                                std::optional<std::span<const std::uint64_t>> indices, const Viewport& viewport) {
    TriangleList list;
    std::uint64_t n = indices ? indices->size() : vertices.size();
    auto triangles = topology_triangles((registers[0x25E] >> 8) & 3, n);
    list.assembled = triangles.size();
    std::optional<float> flip = flip_height(registers, viewport);
    auto [screens, screen_index] = screen_vertices(vertices, viewport, flip);
    list.screens = std::move(screens);
    std::uint32_t mode = registers[0x040] & 3;
    bool flipped = flip.has_value();

    for (const auto& triangle : triangles) {
        std::array<std::uint64_t, 3> vertex{};
        bool in_range = true;
        for (std::size_t i = 0; i < 3; ++i) {
            vertex[i] = indices ? (*indices)[triangle[i]] : triangle[i];
            in_range = in_range && vertex[i] < vertices.size();
        }
        if (!in_range) {
            // An index past the shaded vertices has nothing to draw.
            list.clipped += 1;
            continue;
        }
        auto s0 = screen_index[vertex[0]];
        auto s1 = screen_index[vertex[1]];
        auto s2 = screen_index[vertex[2]];
        if (s0 && s1 && s2) {
            const Screen& a = list.screens[*s0];
            const Screen& b = list.screens[*s1];
            const Screen& c = list.screens[*s2];
            if (culled(mode, flipped, a, b, c)) {
                list.culled += 1;
                continue;
            }
            // A quaternion and its negative are the same rotation, but blending between opposite
            // signs passes near zero. Since w is positive for these vertices, the division by it
            // leaves the sign of the dot product alone.
            float d1 = quaternion_dot(a.quaternion_over_w, b.quaternion_over_w);
            float d2 = quaternion_dot(a.quaternion_over_w, c.quaternion_over_w);
            if (!(d1 < 0) && !(d2 < 0)) {
                list.triangles.push_back({*s0, *s1, *s2});
                continue;
            }
            // Other triangles may share these vertices, so the signs are changed on copies. They
            // are taken before the insert below, which may move the list and leave a, b and c
            // dangling.
            std::array<Screen, 3> copies{a, b, c};
            if (d1 < 0) {
                for (float& q : copies[1].quaternion_over_w) q = -q;
            }
            if (d2 < 0) {
                for (float& q : copies[2].quaternion_over_w) q = -q;
            }
            auto first = static_cast<std::uint32_t>(list.screens.size());
            list.screens.insert(list.screens.end(), copies.begin(), copies.end());
            list.triangles.push_back({first, first + 1, first + 2});
            continue;
        }

        std::vector<ClipVertex> polygon{vertices[vertex[0]], vertices[vertex[1]], vertices[vertex[2]]};
        for (ClipVertex& v : polygon) {
            float& z = v.values[clip::position + 2];
            float w = v.values[clip::position + 3];
            float d = z / w;
            // A depth a hair outside either plane, such as z / w = 0.0000005, is put exactly on
            // it, so rounding alone does not cause a cut.
            if (0.0f < d && d < 0.000001f) z = 0.0f;
            if (-1.00001f < d && d < -1.0f) z = -w;
        }
        // Signs are aligned before clipping because clip_plane blends the quaternions of
        // neighbouring points.
        if (quaternion_dot(clip_quaternion(polygon[0]), clip_quaternion(polygon[1])) < 0) {
            negate_clip_quaternion(polygon[1]);
        }
        if (quaternion_dot(clip_quaternion(polygon[0]), clip_quaternion(polygon[2])) < 0) {
            negate_clip_quaternion(polygon[2]);
        }
        if (!std::all_of(polygon.begin(), polygon.end(), inside_clip_volume)) {
            auto w_plane = [](const ClipVertex& v) { return v.values[clip::position + 3] - near_w; };
            auto z_plane = [](const ClipVertex& v) { return -v.values[clip::position + 2]; };
            auto far_plane = [](const ClipVertex& v) {
                return v.values[clip::position + 2] + v.values[clip::position + 3];
            };
            polygon = clip_plane(polygon, w_plane);
            if (polygon.size() >= 3) polygon = clip_plane(polygon, z_plane);
            if (polygon.size() >= 3) polygon = clip_plane(polygon, far_plane);
        }
        std::vector<Screen> mapped;
        bool all_mapped = polygon.size() >= 3;
        for (std::size_t i = 0; all_mapped && i < polygon.size(); ++i) {
            auto screen = flipped_screen(polygon[i], viewport, flip);
            if (!screen) all_mapped = false;
            else mapped.push_back(*screen);
        }
        if (!all_mapped) {
            list.clipped += 1;
            continue;
        }
        // Clipping keeps the winding, so the first three points decide for the whole polygon.
        if (culled(mode, flipped, mapped[0], mapped[1], mapped[2])) {
            list.culled += 1;
            continue;
        }
        auto b = static_cast<std::uint32_t>(list.screens.size());
        list.screens.insert(list.screens.end(), mapped.begin(), mapped.end());
        // The polygon is convex and splits into a fan around its first point: five points give
        // three triangles.
        for (std::uint32_t i = 1; i + 1 < mapped.size(); ++i) list.triangles.push_back({b, b + i, b + i + 1});
    }
    return list;
}

}  // namespace orvane_gpu
