// The grouped fragment walks (SSE2, and AVX2 where this processor has it)
// draw the same bytes and counts as the per-fragment walk, over seeded
// triangles, for every combiner source, operand and operation, every blend
// equation and factor, logic operation, depth, stencil and alpha function,
// colour and depth format, with textures, the procedural texture, lighting
// and fog, and over awkward geometry: odd widths, one-pixel triangles,
// triangles along band edges, runs cut by the clip rectangle, NaN and huge
// coordinates.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvane_gpu/raster/software.h"
#include "platform/worker_pool.h"

namespace {

using orvane_gpu::ColorFormat;
using orvane_gpu::CompareFunc;
using orvane_gpu::DrawStats;
using orvane_gpu::FragmentPath;
using orvane_gpu::Screen;
using orvane_gpu::ScreenTriangle;

// Draws the same triangles on the per-fragment walk and on each available grouped walk, then
// compares the colour bytes, depth bytes and counts. A Draw owns the registers, tables and
// textures of one case; a case's set_up edits it, and run decodes it, points a copy of its state
// at its members and rasterizes into freshly patterned buffers. expect_same calls run once for
// each path, so run must leave nothing behind that could alter the next picture. Seeds are fixed
// per case, and one list of triangles serves all the paths.
constexpr std::uint32_t pass_stage = 0x000F000F;  // sources: the previous result

// One draw's state, with everything its pointers refer to.
struct Draw {
    std::uint32_t width = 48;
    std::uint32_t height = 24;
    // Raw register words: five for each of the six stages in 0 to 29, then the combiner buffer's
    // update bits in 30 and its colour in 31. Cases edit these, not the decoded form.
    orvane_gpu::CombinerWords words{};
    // Rebuilt from words at the start of each run, so a value set here by a case would be lost.
    orvane_gpu::CombinerConfig combiners;
    std::array<orvane_gpu::TextureUnit, 3> units{};
    std::optional<orvane_gpu::LightingConfig> lighting;
    orvane_gpu::LightingLuts lighting_luts;
    orvane_gpu::ProctexLuts proctex_luts;
    orvane_gpu::FogLut fog_lut;
    // Holds what a case chooses. The sizes, the path and the pointers to combiners, units,
    // lighting and tables are filled in by run on its own copy.
    orvane_gpu::RasterState state;
    bool with_color = true;
    bool with_depth = true;
    // Each byte of the depth buffer starts with this value, before run changes every seventh one.
    std::uint8_t depth_fill = 0x80;
    bool use_pool = false;
    // Pixels of the target left out of both windows at their start and end.
    std::uint32_t window_skip = 0;
    std::uint32_t window_cut = 0;

    Draw() {
        // The other four words of each stage stay zero, so a stage that no case sets hands on the
        // previous result. Stage 0 has no previous stage and gets its own sources below.
        for (std::size_t i = 0; i < 6; ++i) words[5 * i] = pass_stage;
        // Stage 0 modulates the primary colour by a constant.
        words[0] = 0x00E000E0;
        words[2] = 0x00010001;
        words[3] = 0xC0804020;
        state.color_mask = {true, true, true, true};
        state.depth_map = {1.0f, 0.0f, false};
        state.depth_bytes = 4;
        state.depth_buffer = true;
        state.depth_func = CompareFunc::LessEqual;
        state.depth_write = true;
    }
    // Replaces all five words of the stage, so leaving out the last two arguments resets the
    // constant and the scales rather than keeping earlier ones. Stage 1, for example, owns words 5
    // to 9.
    void set_stage(std::size_t stage, std::uint32_t sources, std::uint32_t operands, std::uint32_t ops,
                   std::uint32_t constant = 0x80604020, std::uint32_t scales = 0) {
        words[5 * stage] = sources;
        words[5 * stage + 1] = operands;
        words[5 * stage + 2] = ops;
        words[5 * stage + 3] = constant;
        words[5 * stage + 4] = scales;
    }
};

std::vector<std::uint32_t> random_texels(std::mt19937& random, std::size_t count) {
    std::vector<std::uint32_t> texels(count);
    for (std::uint32_t& t : texels) t = random();
    return texels;
}

// A 16 x 8 texture of two levels with the given filters and wraps.
orvane_gpu::TextureUnit texture(std::mt19937& random, bool linear, bool mipmaps, orvane_gpu::WrapMode s,
                                orvane_gpu::WrapMode t) {
    orvane_gpu::TextureUnit unit;
    unit.kind = orvane_gpu::UnitKind::Flat;
    unit.width = 16;
    unit.height = 8;
    unit.levels = mipmaps ? 2 : 1;
    unit.max_level = mipmaps ? 1 : 0;
    // Room for both levels, 128 + 32 = 160 texels, is made even when only the first is used, so
    // the two settings take the same number of draws from the generator.
    unit.texels = std::make_shared<const std::vector<std::uint32_t>>(random_texels(random, 16 * 8 + 8 * 4));
    unit.texel_count = unit.texels->size();
    unit.border = {0.25f, 0.5f, 0.75f, 1.0f};
    unit.mag_linear = linear;
    // The opposite of the magnifying filter, so one unit has a nearest and a linear filter and the
    // choice between them matters.
    unit.min_linear = !linear;
    unit.mip_linear = mipmaps;
    unit.lod_bias = 40;
    unit.wrap_s = s;
    unit.wrap_t = t;
    return unit;
}

void random_luts(std::mt19937& random, Draw& d) {
    // Table values stay within [0, 1) and differences within a hundredth of zero, which gives
    // smooth and finite curves. The awkward values come from the geometry tests instead.
    std::uniform_real_distribution<float> value(0.0f, 1.0f), step(-0.01f, 0.01f);
    for (auto& table : d.lighting_luts.tables) {
        for (auto& e : table) e = {value(random), step(random)};
    }
    for (auto* table : {&d.proctex_luts.noise, &d.proctex_luts.color_map, &d.proctex_luts.alpha_map}) {
        for (auto& e : *table) e = {value(random), step(random)};
    }
    for (std::size_t i = 0; i < 256; ++i) {
        d.proctex_luts.color[i] = {value(random), value(random), value(random), value(random)};
        d.proctex_luts.color_difference[i] = {step(random), step(random), step(random), step(random)};
    }
    for (auto& e : d.fog_lut.entries) e = {value(random), step(random)};
}

// Two lights with tables, a normal map from unit 0 and shadows from unit 1.
void use_lighting(Draw& d, std::uint32_t configuration) {
    // Registers not set below stay zero. The array may be local because only the decoded
    // configuration is stored in the Draw.
    std::array<std::uint32_t, 768> r{};
    r[0x8F] = 1;
    r[0x1C2] = 1;
    r[0x1D9] = 0x10;
    r[0x1C3] = 1 | (1u << 2) | (1u << 3) | (configuration << 4) | (1u << 16) | (1u << 17) | (1u << 24) | (1u << 28);
    r[0x1C4] = 0;
    r[0x1D0] = 1u << 5;  // D1 signed
    r[0x1D1] = 0x0123012;
    r[0x1D2] = 0x0701600;
    r[0x1C0] = (20u << 20) | (30u << 10) | 40u;
    // The registers of the second light start 16 after those of the first, at 0x150. The settings
    // that depend on k keep the two lights from being identical.
    for (std::uint32_t k = 0; k < 2; ++k) {
        std::uint32_t base = 0x140 + 16 * k;
        r[base + 0] = (200u << 20) | (100u << 10) | 50u;
        r[base + 1] = (60u << 20) | (250u << 10) | 90u;
        r[base + 2] = (255u << 20) | (128u << 10) | 64u;
        r[base + 3] = (10u << 20) | (20u << 10) | 30u;
        r[base + 4] = 0x3C00u | (k == 0 ? 0xBC00u << 16 : 0u);
        r[base + 5] = 0x4000;
        r[base + 6] = 100u | (2000u << 16);
        r[base + 7] = 1500;
        r[base + 9] = k == 0 ? 0xC : 0x3;
        r[base + 10] = 0x3F000;
        r[base + 11] = 0x3E000;
    }
    d.lighting = orvane_gpu::lighting_config(r);
}

Screen vertex(std::mt19937& random, float x, float y) {
    // Colours and depths reach 0.2 past both ends of [0, 1], so some fragments need clamping, and
    // texture coordinates leave [0, 1] so that the wrap modes matter.
    std::uniform_real_distribution<float> colour(-0.2f, 1.2f), coordinate(-1.5f, 2.5f), depth(-0.2f, 1.2f),
        inverse(0.25f, 2.0f), signed_unit(-1.0f, 1.0f);
    Screen s;
    // Positions snap to sixteenths of a pixel: 3.3 becomes 53 / 16 = 3.3125.
    s.x = std::round(x * 16) / 16;
    s.y = std::round(y * 16) / 16;
    s.z = depth(random);
    // Has to be drawn before the attributes, which are stored already multiplied by it. Since it
    // varies from vertex to vertex, a walk that leaves out the perspective division gives
    // different colours.
    s.inv_w = inverse(random);
    for (float& c : s.color_over_w) c = colour(random) * s.inv_w;
    for (auto& set : s.texcoords_over_w) {
        for (float& c : set) c = coordinate(random) * s.inv_w;
    }
    for (float& q : s.quaternion_over_w) q = signed_unit(random) * s.inv_w;
    for (float& v : s.view_over_w) v = signed_unit(random) * 3.0f * s.inv_w;
    s.texcoord0_w_over_w = inverse(random) * s.inv_w;
    return s;
}

std::vector<ScreenTriangle> seeded_triangles(unsigned seed, std::uint32_t width, std::uint32_t height,
                                             std::size_t count = 14) {
    std::mt19937 random(seed);
    // Corners may fall up to six pixels outside the target, so triangles also cross its edges.
    std::uniform_real_distribution<float> x(-6.0f, width + 6.0f), y(-6.0f, height + 6.0f);
    std::vector<ScreenTriangle> triangles(count);
    for (ScreenTriangle& t : triangles) {
        for (Screen& v : t) v = vertex(random, x(random), y(random));
    }
    return triangles;
}

// The windows as they stand after a draw, without the pixels skipped or cut. A window that was
// withheld from the rasterizer is still returned, with its starting pattern.
struct Result {
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> depth;
    DrawStats stats;
};

// Draws one case on one path. Apart from rebuilding d.combiners it does not write to the Draw, so
// it can be called again on the same case and start from the same state.
Result run(Draw& d, std::span<const ScreenTriangle> triangles, FragmentPath path) {
    d.combiners = orvane_gpu::decode_combiners(d.words);
    // A copy, so that the path, the pointers and the default clip of this run do not stay in the
    // Draw.
    orvane_gpu::RasterState state = d.state;
    state.combiners = &d.combiners;
    state.units = &d.units;
    // A null pointer means that lighting is off.
    state.lighting = d.lighting ? &*d.lighting : nullptr;
    state.lighting_tables = &d.lighting_luts;
    state.fog_table = &d.fog_lut;
    // For a case this pointer is only a switch: null leaves the procedural texture off, and
    // anything else is aimed at this Draw's own tables.
    if (state.proctex) state.proctex = &d.proctex_luts;
    state.width = d.width;
    state.height = d.height;
    // An all-zero clip stands for the whole target. Its order is left, top, right, bottom, with
    // the last two exclusive.
    if (state.clip == std::array<std::int32_t, 4>{}) {
        state.clip = {0, 0, static_cast<std::int32_t>(d.width), static_cast<std::int32_t>(d.height)};
    }
    state.path = path;
    orvane_gpu::TileRows color;
    color.bytes_per_pixel = orvane_gpu::bytes_per_pixel(state.color_format);
    color.bytes.resize(std::size_t{d.width} * d.height * color.bytes_per_pixel);
    // A fixed pattern of 11, 48, 85 and so on, so that pixels the draw must not touch have known
    // contents and neighbouring ones differ. It is the same for each path, as the comparison
    // needs.
    for (std::size_t i = 0; i < color.bytes.size(); ++i) color.bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    orvane_gpu::TileRows depth;
    depth.bytes_per_pixel = state.depth_bytes;
    depth.bytes.assign(std::size_t{d.width} * d.height * state.depth_bytes, d.depth_fill);
    // A step of seven falls on a different byte from one pixel to the next: with four-byte depth,
    // bytes 3, 10, 17 and 24 are bytes 3, 2, 1 and 0 of their pixels. The stored depths therefore
    // vary, and so do stencil bytes kept beside them.
    for (std::size_t i = 3; i < depth.bytes.size(); i += 7) depth.bytes[i] = static_cast<std::uint8_t>(i);
    // Narrows both windows after they are filled, so the remaining bytes keep the values of their
    // places in the full target. Skipping 67 pixels of four bytes sets the offset to 268 and
    // removes as many bytes from the front.
    for (orvane_gpu::TileRows* rows : {&color, &depth}) {
        rows->offset = d.window_skip * rows->bytes_per_pixel;
        rows->bytes.erase(rows->bytes.begin(), rows->bytes.begin() + rows->offset);
        // The skipped and cut pixels together must not exceed the target, or this unsigned
        // subtraction wraps. The default target has 48 * 24 = 1152 pixels, which leaves 888 when
        // 67 are skipped and 197 cut.
        rows->bytes.resize(rows->bytes.size() - std::size_t{d.window_cut} * rows->bytes_per_pixel);
    }
    Result result;
    std::unique_ptr<platform::WorkerPool> pool;
    if (d.use_pool) pool = std::make_unique<platform::WorkerPool>(3);
    // A null window stands for a missing buffer, and a null pool is passed unless the case asks
    // for one. The rows to draw come from the clip rectangle, while the windows still cover the
    // target's full height.
    orvane_gpu::rasterize_triangles(d.with_color ? &color : nullptr, d.with_depth ? &depth : nullptr, triangles,
                                    state.clip[1], state.clip[3], state, result.stats, pool.get());
    result.color = std::move(color.bytes);
    result.depth = std::move(depth.bytes);
    return result;
}

std::vector<FragmentPath> grouped_paths() {
    // SSE2 is listed without asking, while AVX2 is added only if the processor offers it, so on
    // other machines that path is simply not compared.
    std::vector<FragmentPath> paths{FragmentPath::Sse2};
    if (orvane_gpu::fragment_path_available(FragmentPath::Avx2)) paths.push_back(FragmentPath::Avx2);
    return paths;
}

// Draws the case on every path and compares with the per-fragment walk.
void expect_same(const std::string& name, Draw& d, std::span<const ScreenTriangle> triangles) {
    Result reference = run(d, triangles, FragmentPath::PerFragment);
    for (FragmentPath path : grouped_paths()) {
        Result grouped = run(d, triangles, path);
        const char* label = path == FragmentPath::Avx2 ? "AVX2" : "SSE2";
        EXPECT_EQ(grouped.stats, reference.stats) << name << " (" << label << ")";
        // Comparing inside EXPECT_TRUE keeps the contents of the buffers out of the failure
        // message.
        EXPECT_TRUE(grouped.color == reference.color) << name << " colour (" << label << ")";
        EXPECT_TRUE(grouped.depth == reference.depth) << name << " depth (" << label << ")";
    }
}

// set_up runs later, inside run_cases, on a Draw that already has the defaults and random tables.
// Its lambdas capture loop variables by value because the loops have ended by then.
struct Case {
    std::string name;
    std::function<void(Draw&, std::mt19937&)> set_up;
};

void run_cases(const std::vector<Case>& cases, unsigned seed) {
    for (const Case& c : cases) {
        // With a start of 100, the first case uses seed 100 for its tables and textures and 101
        // for its triangles, the next one 101 and 102. Inserting a case therefore changes the
        // random data of all the cases after it.
        std::mt19937 random(seed++);
        // A fresh Draw for each case, so no setting carries over. It stays in place until the
        // comparison is done, because set_up may store pointers to its members.
        Draw d;
        random_luts(random, d);
        c.set_up(d, random);
        // Comes after set_up, since the size that the triangles are spread over is the case's to
        // change.
        std::vector<ScreenTriangle> triangles = seeded_triangles(seed, d.width, d.height);
        expect_same(c.name, d, triangles);
    }
}

TEST(FragmentPaths, CombinerSourcesOperandsAndOperations) {
    std::vector<Case> cases;
    // Each source into every operand of stage 1, with units, the procedural
    // texture and lighting on, and with lighting off.
    for (std::uint32_t source = 0; source < 16; ++source) {
        for (bool lit : {true, false}) {
            cases.push_back({"source " + std::to_string(source) + (lit ? " lit" : ""), [=](Draw& d, std::mt19937& r) {
                                 d.units[0] = texture(r, true, false, orvane_gpu::WrapMode::Repeat,
                                                      orvane_gpu::WrapMode::MirroredRepeat);
                                 d.units[1] = texture(r, false, true, orvane_gpu::WrapMode::ClampToBorder,
                                                      orvane_gpu::WrapMode::ClampToEdge);
                                 d.units[2] = texture(r, true, true, orvane_gpu::WrapMode::MirroredRepeat,
                                                      orvane_gpu::WrapMode::Repeat);
                                 d.state.proctex = &d.proctex_luts;
                                 d.state.proctex_registers = {0x1234, 0x5678, 0x9ABC, 0x00F, 0x123, 0x4567};
                                 d.state.proctex_source = 1;
                                 d.state.tex2_uses_set1 = true;
                                 if (lit) use_lighting(d, 4);
                                 // One nibble for each operand, so the source and a neighbour
                                 // three further on are mixed. Source 14 gives 0xE1E, because 17
                                 // wraps to 1, and the shift by 16 repeats the three for alpha.
                                 std::uint32_t three = source | (((source + 3) & 15) << 4) | (source << 8);
                                 // The operand word comes to 0x123210: colour operands 0, 1 and 2
                                 // from the bottom, then alpha operands 3, 2 and 1 from bit 12.
                                 d.set_stage(1, three | (three << 16), 0x1210 | (0x123u << 12), 0x00040008,
                                             0x40C08020, 0x00010002);
                             }});
        }
    }
    // Every colour operand and every alpha operand, through Lerp.
    for (std::uint32_t operand = 0; operand < 16; ++operand) {
        cases.push_back({"operand " + std::to_string(operand), [=](Draw& d, std::mt19937&) {
                             // The offsets 5 and 9 give the three positions different operands,
                             // and over the loop each position sees all sixteen. Operand 12 gives
                             // 0x51C here; alpha operands have three bits, so the line below gives
                             // 0x274.
                             std::uint32_t colour = operand | (((operand + 5) & 15) << 4) | (((operand + 9) & 15) << 8);
                             std::uint32_t alpha = (operand & 7) | (((operand + 3) & 7) << 4) | (((operand + 6) & 7) << 8);
                             // The source word comes to 0x00F0F0F0, so in colour and alpha alike
                             // the first and third operands read source 0 and the second reads
                             // source 15, the previous result.
                             d.set_stage(1, 0x00E0F0E0 | 0x0F0 | (0xFu << 20), colour | (alpha << 12), 0x00040004);
                         }});
    }
    // Every operation (with the clamped values above 9) in colour and
    // alpha, each with every scale.
    for (std::uint32_t op = 0; op < 16; ++op) {
        for (std::uint32_t scale = 0; scale < 4; ++scale) {
            cases.push_back({"op " + std::to_string(op) + " scale " + std::to_string(scale),
                             [=](Draw& d, std::mt19937&) {
                                 // The alpha operation runs seven ahead of the colour one and the
                                 // alpha scale one ahead, both wrapping: operation 12 pairs with
                                 // 3, scale 3 with 0. Each value is thus reached in both halves
                                 // without trying all the pairs.
                                 d.set_stage(1, 0x00E0FE0F | 0x0F0000, 0x00215103, op | (((op + 7) & 15) << 16),
                                             0x9060A030, scale | (((scale + 1) & 3) << 16));
                             }});
        }
    }
    // The combiner buffer: updates from stages 0 to 3 read in later stages,
    // and a stage that passes its input through but updates the buffer.
    for (std::uint32_t updates = 0; updates < 256; updates += 17) {
        cases.push_back({"buffer " + std::to_string(updates), [=](Draw& d, std::mt19937&) {
                             d.words[30] = updates << 8;
                             d.words[31] = 0x11223344;
                             d.set_stage(1, 0x000D000F, 0x00000000, 0x00010001);
                             d.set_stage(2, 0x00000D00 | 0x0D0F0000, 0, 0x00050004);
                             // Passes its input on unchanged, yet its update bit can still alter
                             // the buffer that stages 4 and 5 may read. A walk that skips the
                             // stage as idle has to keep that update.
                             d.set_stage(3, pass_stage, 0, 0);
                             d.set_stage(4, 0x00D000DF, 0x00002003, 0x00090008, 0x20406080);
                             d.set_stage(5, 0x000D0D0F, 0x00000010, 0x00020006);
                         }});
    }
    run_cases(cases, 100);
}

TEST(FragmentPaths, BlendEquationsFactorsLogicOperationsAndWriteMasks) {
    std::vector<Case> cases;
    for (std::uint32_t equation = 0; equation < 8; ++equation) {
        for (std::uint32_t factor = 0; factor < 16; ++factor) {
            cases.push_back({"equation " + std::to_string(equation) + " factor " + std::to_string(factor),
                             [=](Draw& d, std::mt19937&) {
                                 orvane_gpu::BlendConfig blend;
                                 blend.rgb_equation = orvane_gpu::blend_equation(equation);
                                 // Alpha runs through the equations backwards and takes shifted
                                 // factors, so a walk that used the colour settings for alpha
                                 // would show up in most of these cases.
                                 blend.alpha_equation = orvane_gpu::blend_equation(7 - equation);
                                 blend.source_rgb = orvane_gpu::blend_factor(factor);
                                 blend.destination_rgb = orvane_gpu::blend_factor(15 - factor);
                                 blend.source_alpha = orvane_gpu::blend_factor(factor + 7);
                                 blend.destination_alpha = orvane_gpu::blend_factor(factor + 3);
                                 blend.constant = {0.2f, 0.4f, 0.6f, 0.8f};
                                 d.state.blend = blend;
                             }});
        }
    }
    for (std::uint32_t op = 0; op < 16; ++op) {
        cases.push_back({"logic " + std::to_string(op), [=](Draw& d, std::mt19937&) {
                             d.state.logic_op = static_cast<orvane_gpu::LogicOp>(op);
                             // The masks vary with the operation, but green is written in all
                             // sixteen cases, so no operation is masked out altogether. Operation
                             // 0 writes red and green, operation 1 all but red.
                             d.state.color_mask = {op % 2 == 0, true, op % 3 != 0, op % 5 != 0};
                         }});
    }
    for (std::uint32_t mask = 0; mask < 16; ++mask) {
        cases.push_back({"write mask " + std::to_string(mask), [=](Draw& d, std::mt19937&) {
                             // Bits 0 to 3 stand for red, green, blue and alpha, so the cases run
                             // from writing nothing to writing all four.
                             d.state.color_mask = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0};
                         }});
    }
    run_cases(cases, 300);
}

TEST(FragmentPaths, DepthStencilAlphaFogAndFormats) {
    std::vector<Case> cases;
    for (std::uint32_t func = 0; func < 8; ++func) {
        for (std::uint32_t bytes : {2u, 3u, 4u}) {
            cases.push_back({"depth " + std::to_string(func) + " bytes " + std::to_string(bytes),
                             [=](Draw& d, std::mt19937&) {
                                 d.state.depth_func = static_cast<CompareFunc>(func);
                                 d.state.depth_bytes = bytes;
                                 // Odd functions test without writing, so the stored depth has to
                                 // come through those cases untouched.
                                 d.state.depth_write = func % 2 == 0;
                                 d.state.depth_map = {0.75f, 0.125f, bytes == 3};
                             }});
        }
        cases.push_back({"alpha " + std::to_string(func), [=](Draw& d, std::mt19937&) {
                             d.state.alpha_func = static_cast<CompareFunc>(func);
                             d.state.alpha_ref = 100;
                         }});
        for (std::uint32_t op = 0; op < 8; ++op) {
            cases.push_back({"stencil " + std::to_string(func) + " op " + std::to_string(op), [=](Draw& d, std::mt19937&) {
                                 orvane_gpu::StencilState s;
                                 s.func = static_cast<CompareFunc>(func);
                                 s.fail_op = static_cast<orvane_gpu::StencilOp>(op);
                                 // The three outcomes get different operations, so mistaking one
                                 // outcome for another changes the stored stencil. With op 6 they
                                 // are 6, 1 and 3.
                                 s.depth_fail_op = static_cast<orvane_gpu::StencilOp>((op + 3) & 7);
                                 s.pass_op = static_cast<orvane_gpu::StencilOp>((op + 5) & 7);
                                 s.reference = 0x5A;
                                 s.input_mask = 0xF3;
                                 s.write_mask = 0x7E;
                                 d.state.stencil = s;
                                 // Shifting the depth function by op pairs each stencil function
                                 // with all eight depth functions over the inner loop.
                                 d.state.depth_func = static_cast<CompareFunc>((func + op) & 7);
                                 // Only op 7 adds the alpha test, and only op 2, two lines down,
                                 // takes the depth buffer away, so each is tried with all eight
                                 // stencil functions.
                                 d.state.alpha_func = op == 7 ? std::optional(CompareFunc::Greater) : std::nullopt;
                                 d.state.alpha_ref = 60;
                                 d.state.depth_buffer = op != 2;
                             }});
        }
    }
    for (bool flip : {false, true}) {
        cases.push_back({std::string("fog") + (flip ? " flipped" : ""), [=](Draw& d, std::mt19937&) {
                             d.state.fog = flip;
                             d.state.fog_color = {10.0f, 200.0f, 255.0f};
                         }});
    }
    for (std::uint8_t format = 0; format < 5; ++format) {
        cases.push_back({"format " + std::to_string(format), [=](Draw& d, std::mt19937&) {
                             d.state.color_format = static_cast<ColorFormat>(format);
                             orvane_gpu::BlendConfig blend;
                             blend.source_rgb = orvane_gpu::BlendFactor::SourceAlpha;
                             blend.destination_rgb = orvane_gpu::BlendFactor::OneMinusSourceAlpha;
                             // Formats 0, 2 and 4 blend with the stored colour, while 1 and 3 are
                             // drawn without blending.
                             if (format % 2 == 0) d.state.blend = blend;
                         }});
    }
    // With a window withheld its bytes match on all paths by construction, so these cases rest on
    // the counts and on whichever window remains.
    cases.push_back({"no colour window", [](Draw& d, std::mt19937&) { d.with_color = false; }});
    cases.push_back({"no depth window", [](Draw& d, std::mt19937&) { d.with_depth = false; }});
    cases.push_back({"no windows", [](Draw& d, std::mt19937&) { d.with_color = d.with_depth = false; }});
    run_cases(cases, 500);
}

// The grouped walk reads and writes a block of pixels whose bytes follow
// each other as one vector where the whole block lies in the window (Rgba8
// colour, depth words of four bytes) and pixel by pixel otherwise: every
// pairing of the two, with stencil writes between the depth read and write,
// with and without reading the stored colour, and windows cut inside a block.
TEST(FragmentPaths, BlocksReadAndWrittenWhole) {
    std::vector<Case> cases;
    for (ColorFormat format : {ColorFormat::Rgba8, ColorFormat::Rgb565}) {
        for (std::uint32_t bytes : {2u, 3u, 4u}) {
            for (bool stencil : {false, true}) {
                for (bool blend : {false, true}) {
                    for (bool cut : {false, true}) {
                        std::string name = "format " + std::to_string(static_cast<int>(format)) + " depth " +
                                           std::to_string(bytes) + (stencil ? " stencil" : "") + (blend ? " blend" : "") +
                                           (cut ? " cut" : "");
                        cases.push_back({name, [=](Draw& d, std::mt19937&) {
                                             d.state.color_format = format;
                                             d.state.depth_bytes = bytes;
                                             d.state.depth_map = {0.75f, 0.125f, bytes == 3};
                                             if (stencil) {
                                                 orvane_gpu::StencilState s;
                                                 s.func = CompareFunc::GreaterEqual;
                                                 // A different operation for each outcome, so a
                                                 // stencil byte lost or overwritten between the depth
                                                 // read and the depth write changes the result.
                                                 s.fail_op = orvane_gpu::StencilOp::Invert;
                                                 s.depth_fail_op = orvane_gpu::StencilOp::IncrementWrap;
                                                 s.pass_op = orvane_gpu::StencilOp::Replace;
                                                 s.reference = 0x9C;
                                                 s.input_mask = 0xF7;
                                                 s.write_mask = 0xBD;
                                                 d.state.stencil = s;
                                             }
                                             if (blend) {
                                                 orvane_gpu::BlendConfig config;
                                                 config.source_rgb = orvane_gpu::BlendFactor::SourceAlpha;
                                                 config.destination_rgb = orvane_gpu::BlendFactor::OneMinusSourceAlpha;
                                                 d.state.blend = config;
                                             }
                                             if (cut) {
                                                 // Inside a block of either width, at both ends.
                                                 d.window_skip = 64 + 3;
                                                 // With 64 pixels to a tile, the window starts 3
                                                 // pixels into the second tile and stops before pixel
                                                 // 1152 - 197 = 955, which is 14 tiles and 59 pixels.
                                                 // Neither 67 nor 955 is a multiple of four or eight.
                                                 d.window_cut = 64 * 3 + 5;
                                             }
                                         }});
                    }
                }
            }
        }
    }
    // A colour write mask keeps the stored channels of a whole block.
    cases.push_back({"write mask on a whole block", [](Draw& d, std::mt19937&) {
                         // Green and alpha must keep the bytes from the starting pattern while red
                         // and blue change beside them.
                         d.state.color_mask = {true, false, true, false};
                     }});
    run_cases(cases, 600);
}

TEST(FragmentPaths, TexturesAndLighting) {
    std::vector<Case> cases;
    using orvane_gpu::WrapMode;
    for (WrapMode wrap : {WrapMode::ClampToEdge, WrapMode::ClampToBorder, WrapMode::Repeat, WrapMode::MirroredRepeat}) {
        for (bool linear : {false, true}) {
            for (bool projective : {false, true}) {
                cases.push_back({"wrap " + std::to_string(static_cast<int>(wrap)) + (linear ? " linear" : "") +
                                     (projective ? " projective" : ""),
                                 [=](Draw& d, std::mt19937& r) {
                                     d.units[0] = texture(r, linear, projective, wrap, WrapMode::Repeat);
                                     // The second unit reverses the filters and mipmaps of the
                                     // first and takes the tested wrap mode in t instead of s, so
                                     // each case tries that mode in both directions.
                                     d.units[1] = texture(r, !linear, !projective, WrapMode::Repeat, wrap);
                                     d.state.tex0_projective = projective;
                                     d.set_stage(0, 0x00340034 | (0x3u << 8), 0x00000000, 0x00040004);
                                 }});
            }
        }
    }
    for (std::uint32_t configuration : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        cases.push_back({"lighting " + std::to_string(configuration), [=](Draw& d, std::mt19937& r) {
                             // The lighting set up below takes its normal map from unit 0 and its
                             // shadows from unit 1, so both units need texels.
                             d.units[0] = texture(r, true, false, WrapMode::Repeat, WrapMode::Repeat);
                             d.units[1] = texture(r, false, false, WrapMode::Repeat, WrapMode::Repeat);
                             use_lighting(d, configuration);
                             // Sources 1 and 2 are the two lighting colours, and this stage
                             // combines them. The next one multiplies the colour by source 3 and
                             // passes alpha through.
                             d.set_stage(0, 0x00210021, 0x00000000, 0x00020002);
                             d.set_stage(1, 0x000F003F, 0x00000000, 0x00000001);
                         }});
    }
    // Lighting that a dead stage reads is not computed, and the picture
    // does not change.
    cases.push_back({"lighting unread", [](Draw& d, std::mt19937& r) {
                         use_lighting(d, 1);
                         d.set_stage(0, 0x00210021, 0, 0x00020002);
                         // Takes source 0 alone and ignores the previous result, so nothing that
                         // stage 0 computed from the lighting reaches the picture.
                         d.set_stage(1, 0x00000000, 0, 0);
                     }});
    run_cases(cases, 700);
}

TEST(FragmentPaths, AwkwardGeometry) {
    // One geometry case. A clip left as {} covers the whole target, and triangles receives the
    // generator after the tables have been drawn from it.
    struct Shape {
        std::string name;
        std::uint32_t width, height;
        std::array<std::int32_t, 4> clip;
        std::function<std::vector<ScreenTriangle>(std::mt19937&)> triangles;
        bool pool = false;
    };
    auto many = [](std::uint32_t w, std::uint32_t h, std::size_t n) {
        return [=](std::mt19937& r) { return seeded_triangles(r(), w, h, n); };
    };
    // The clips have exclusive ends: {9, 0, 14, 16} keeps columns 9 to 13, which lie within the
    // single tile column from 8 to 15, so a run is cut on both sides at once.
    std::vector<Shape> shapes{
        {"odd width", 37, 19, {}, many(37, 19, 14)},
        {"one pixel wide", 1, 9, {}, many(1, 9, 10)},
        {"clip cuts runs", 64, 24, {3, 2, 61, 21}, many(64, 24, 14)},
        {"clip inside one run", 64, 16, {9, 0, 14, 16}, many(64, 16, 14)},
        {"one-pixel triangles", 40, 16, {},
         [](std::mt19937& r) {
             std::vector<ScreenTriangle> out;
             for (int i = 0; i < 60; ++i) {
                 // Starting a quarter pixel in with legs of one pixel, each triangle contains one
                 // pixel centre. The pair of remainders repeats only after 80 steps, so the 60
                 // triangles fall on different pixels.
                 float x = static_cast<float>(i % 40) + 0.25f;
                 float y = static_cast<float>(i % 16) + 0.25f;
                 out.push_back({vertex(r, x, y), vertex(r, x + 1.0f, y), vertex(r, x, y + 1.0f)});
             }
             return out;
         }},
        {"along band edges", 64, 48, {},
         [](std::mt19937& r) {
             std::vector<ScreenTriangle> out;
             // Each y is a multiple of 8. Two triangles share the edge along it, one on either
             // side, so a row given to both or to neither changes the picture. The third crosses
             // it, from three lines before to five after.
             for (float y : {8.0f, 16.0f, 24.0f, 40.0f}) {
                 out.push_back({vertex(r, 0, y), vertex(r, 64, y), vertex(r, 30, y + 8)});
                 out.push_back({vertex(r, 0, y), vertex(r, 64, y), vertex(r, 30, y - 8)});
                 out.push_back({vertex(r, 8, y - 3), vertex(r, 16, y - 3), vertex(r, 16, y + 5)});
             }
             return out;
         }},
        {"bands on the pool", 200, 120, {}, many(200, 120, 30), true},
        {"NaN and huge coordinates", 32, 16, {},
         [](std::mt19937& r) {
             // Six triangles are asked for because each of the lines below spoils a different one.
             // The values are set after vertex has rounded the positions, so they reach the
             // rasterizer as written; 3.0e9 is beyond a 32-bit signed integer.
             std::vector<ScreenTriangle> out = seeded_triangles(r(), 32, 16, 6);
             out[0][1].color_over_w[0] = std::numeric_limits<float>::quiet_NaN();
             out[1][0].z = std::numeric_limits<float>::quiet_NaN();
             out[2][2].inv_w = std::numeric_limits<float>::quiet_NaN();
             out[3][1].x = 3.0e9f;
             out[4][0].y = -2.0e7f;
             out[5][2].x = 9.0e5f;
             return out;
         }},
    };
    unsigned seed = 900;
    for (const Shape& shape : shapes) {
        // Here one generator supplies both the tables and the triangles, unlike in run_cases, so
        // the order of the calls below fixes what is drawn.
        std::mt19937 random(seed++);
        Draw d;
        random_luts(random, d);
        d.width = shape.width;
        d.height = shape.height;
        d.state.clip = shape.clip;
        d.use_pool = shape.pool;
        // Blending makes each pixel depend on what is stored, so overlapping triangles drawn in
        // another order, or a pixel drawn twice, can change the bytes.
        orvane_gpu::BlendConfig blend;
        blend.source_rgb = orvane_gpu::BlendFactor::SourceAlpha;
        blend.destination_rgb = orvane_gpu::BlendFactor::OneMinusSourceAlpha;
        d.state.blend = blend;
        std::vector<ScreenTriangle> triangles = shape.triangles(random);
        expect_same(shape.name, d, triangles);
    }
}

}  // namespace
