// Translated vertex shaders on lavapipe: the differential against the
// reference interpreter and the run-time cases of the frame.
#include <algorithm>
#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "../support/differential.h"
#include "../support/encoder.h"
#include "../support/generator.h"
#include "../support/values.h"
#include "deviations.h"
#include "harness.h"
#include "orvane_gpu/shader/glsl.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

constexpr std::uint32_t stub = 4000;          // where the position stub goes
constexpr std::uint32_t stub_descriptor = 127;  // identity, full mask
// Sixteen registers of four 4-byte floats: 16 * 16 = 256 bytes, or 64 words.
constexpr std::uint32_t record_bytes = 256;

// All tests of the suite share one harness, created once. If creation fails, its message is kept
// in error_ and reported by each test.
class ShaderDevice : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto made = DeviceHarness::create();
        if (made) harness_ = std::move(*made);
        else error_ = new std::string(made.error());
    }
    // The harness is released here and not left to static destruction; error_ is null when
    // creation succeeded, which delete accepts.
    static void TearDownTestSuite() {
        harness_.reset();
        delete error_;
        error_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
    // harness_ without a check.
    void SetUp() override {
        if (!harness_) FAIL() << *error_;
    }
    static std::unique_ptr<DeviceHarness> harness_;
    static std::string* error_;
};
std::unique_ptr<DeviceHarness> ShaderDevice::harness_;
std::string* ShaderDevice::error_ = nullptr;

// The reserved register o15 places each record's triangle: a stub at 4000
// copies v15 into it and jumps to the program's entry (the jump's condition
// holds while both flags are still false).
void add_position_stub(ShaderUnit& unit) {
    unit.descriptors[stub_descriptor] = encode(Descriptor{});
    unit.program[stub] = encode(Arith{Opcode::Mov, o(15), v(15), v(15), 0, stub_descriptor});
    // This reads the program's own entry point, so it has to be encoded before entry_point is
    // redirected to the stub.
    unit.program[stub + 1] = encode(Flow{Opcode::JmpC, unit.entry_point, 0, condition_select(0, true, false)});
    unit.entry_point = stub;
    // run_on_device translates from unit.prepared, so a form prepared before the stub was written
    // must be dropped and made anew.
    unit.prepared.reset();
    prepare_program(unit);
}

// Three corners of a thin triangle over pixel `i` of a row `width` wide.
Vec4 corner(std::uint32_t i, std::uint32_t width, unsigned k) {
    // The pixel's centre maps to xc in the -1 to 1 range: for width 8 and i = 0, 1/8 - 1 = -0.875.
    // With h = 0.125 the base spans -1 to -0.75, exactly that pixel. The apex at y = 3 keeps the
    // triangle three quarters as wide at y = 0, so it still covers the centre there.
    float w = float(width);
    float xc = (2.0f * float(i) + 1.0f) / w - 1.0f;
    float h = 1.0f / w;
    const Vec4 corners[3] = {{xc - h, -1, -0.5f, 1}, {xc + h, -1, -0.5f, 1}, {xc, 3, -0.5f, 1}};
    return corners[k];
}

// What a run needs besides the unit and its slots. The references are kept for the interpreter, so
// both sides start from the same registers.
struct DeviceInput {
    ShadingBlock shading;
    std::vector<std::uint32_t> bytes;
    std::vector<Registers> references;  // corner 0 of each record, as the flat outputs show it
};

// Every input register as four floats of a 256-byte record per vertex.
DeviceInput device_input(const ShaderUnit& unit, const std::vector<Registers>& records, const OutputSlots& slots) {
    DeviceInput in;
    for (std::size_t c = 0; c < 96; ++c) std::memcpy(in.shading.floats[c], unit.float_uniforms[c].data(), 16);
    // Each integer uniform packs three bytes, and the third is signed: 0x00FF0203 unpacks to 3, 2
    // and -1.
    for (unsigned i = 0; i < 4; ++i) {
        std::uint32_t u = unit.int_uniforms[i];
        in.shading.integers[i][0] = std::int32_t(u & 0xFF);
        in.shading.integers[i][1] = std::int32_t((u >> 8) & 0xFF);
        in.shading.integers[i][2] = std::int32_t(std::int8_t((u >> 16) & 0xFF));
    }
    in.shading.bools = unit.bool_uniforms;
    for (unsigned s = 0; s < 24; ++s) in.shading.semantics[s] = slots[s];
    // An attribute is a byte base, a stride and a packed word: component count from bit 16, format
    // from bit 8, offset within the record in the low byte. Register 15 has offset 240, the
    // largest, which still fits that byte.
    for (unsigned r = 0; r < 16; ++r) {
        in.shading.attributes[r][0] = 0;
        in.shading.attributes[r][1] = record_bytes;
        in.shading.attributes[r][2] = 4u << 16 | 3u << 8 | r * 16;
    }
    auto width = std::uint32_t(records.size());
    for (std::uint32_t i = 0; i < width; ++i)
        for (unsigned k = 0; k < 3; ++k) {
            // Each corner gets its own copy of the record, differing only in v15; whatever the
            // caller put in v15 is replaced. The buffer therefore holds three vertices, or 192
            // words, per record.
            Registers record = records[i];
            record[15] = corner(i, width, k);
            if (k == 0) in.references.push_back(record);
            const auto* words = reinterpret_cast<const std::uint32_t*>(record.data());
            in.bytes.insert(in.bytes.end(), words, words + 64);
        }
    return in;
}

// What a stage output slot shows of an output record.
float slot_value(const Registers& outputs, std::uint32_t slot, float default_value) {
    // A slot counts components across the output registers: 14 is register 3, component z. Slots
    // from 64 on that aren't the empty marker lie past o15 and show 0.
    if (slot == empty_slot) return default_value;
    if (slot < 64) return outputs[slot / 4][slot % 4];
    return 0.0f;
}

// Slots 0 to 3 carry the position, so the visible outputs start at slot 4. An empty slot shows 1
// in the first four outputs and in the last one, and 0 in the others. Output 10 is the depth,
// which has no slot of its own here.
StageOutputs expected_outputs(const Registers& out, const OutputSlots& slots) {
    StageOutputs e{};
    for (unsigned c = 0; c < 4; ++c) e[c] = slot_value(out, slots[4 + c], 1.0f);
    for (unsigned c = 0; c < 4; ++c) e[4 + c] = slot_value(out, slots[8 + c], 0.0f);
    for (unsigned c = 0; c < 2; ++c) e[8 + c] = slot_value(out, slots[12 + c], 0.0f);
    e[10] = -0.5f;  // o15 from the stub: z / w = -0.5 with depth_map (1, 0)
    for (unsigned c = 0; c < 4; ++c) e[11 + c] = slot_value(out, slots[14 + c], 0.0f);
    for (unsigned c = 0; c < 3; ++c) e[15 + c] = slot_value(out, slots[18 + c], 0.0f);
    e[18] = slot_value(out, slots[21], 1.0f);
    return e;
}

// Each run shows the next 18 output components: run 0 takes 0 to 17, run 3 takes 54 to 71. Four
// runs thus cover all 64 components, and the last one also tests slots beyond them.
OutputSlots slot_run(unsigned run) {
    OutputSlots slots;
    slots.fill(empty_slot);
    for (unsigned c = 0; c < 4; ++c) slots[c] = 60 + c;  // o15 places the triangle
    for (unsigned j = 0; j < 18; ++j) slots[4 + j] = 18 * run + j;
    return slots;
}

std::expected<std::vector<StageOutputs>, std::string> run_on_device(DeviceHarness& harness, const ShaderUnit& unit,
                                                                    const DeviceInput& in, const OutputSlots& slots) {
    // The unit must have been prepared, since both the program and its hash are taken from
    // unit.prepared.
    auto result = std::get<TranslationResult>(
        translate_vertex_shader(TranslationJob{unit.prepared, unit.prepared->hash, unit.entry_point, slots}));
    if (!result.shader) return std::unexpected("translation failed: " + result.shader.error());
    // The vertex count is the number of whole 64-word records. Words that a test appends for its
    // own fetches don't add a vertex: 195 words still make 3.
    return harness.run(result.shader->spirv, in.shading, in.bytes, std::uint32_t(in.bytes.size() / 64));
}

TEST_F(ShaderDevice, TranslatedProgramsEqualTheInterpreter) {
    // o15 has to stay reserved because the stub writes it before the program starts. Denormals are
    // left out of the inputs since the device's float mode may flush them.
    GeneratorOptions options{.excluded = {Opcode::Ex2, Opcode::Lg2, Opcode::Rcp, Opcode::Rsq, Opcode::Flr, Opcode::LitP},
                             .max_open_blocks = 15,
                             .reserved_output = true,
                             .denormals = false};
    int reported = 0;
    for (std::uint64_t seed = 7000; seed < 7006 && reported < 3; ++seed) {
        // One generator draws the program first and the records after it, so a seed names a whole
        // case. Changing the order or number of draws would change what every seed, and any
        // deviation entry, stands for.
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_program(rng, options, unit);
        // The stub is added once the program is complete, because it jumps to the entry point
        // found at that moment.
        add_position_stub(unit);
        std::vector<Registers> records;
        for (int i = 0; i < 8; ++i) records.push_back(generate_inputs(rng, false));
        for (unsigned run = 0; run < 4; ++run) {
            if (std::find(std::begin(device_deviations), std::end(device_deviations), std::pair{seed, run}) != std::end(device_deviations))
                continue;
            OutputSlots slots = slot_run(run);
            DeviceInput in = device_input(unit, records, slots);
            auto got = run_on_device(*harness_, unit, in, slots);
            ASSERT_TRUE(got) << got.error();
            // The interpreter runs the same unit, stub included, on corner 0 of each record.
            auto want = reference_vertices(unit, in.references);
            for (std::size_t i = 0; i < want.size(); ++i) {
                StageOutputs e = expected_outputs(want[i], slots);
                for (unsigned c = 0; c < e.size(); ++c) {
                    if (same_result((*got)[i][c], e[c])) continue;
                    // Only the first differing output of a record is reported, and the breaks
                    // below then leave this seed, so a seed adds at most one failure; the third
                    // ends the test.
                    ++reported;
                    ADD_FAILURE() << "device differs, seed " << seed << " slot run " << run << ", record " << i << ", output "
                                  << c << ": " << (*got)[i][c] << " for " << e[c] << "\ninputs:\n"
                                  << describe_registers(in.references[i]) << describe_unit(unit) << "interpreter:\n"
                                  << describe_registers(want[i]);
                    break;
                }
                if (reported) break;
            }
            if (reported) break;
        }
    }
}

// One record through a small program; `setup` changes the block and the bytes.
struct Case {
    // The two hooks act at different times: uniforms changes the unit before it is prepared and
    // its constants copied, setup changes the finished block and bytes just before the device
    // runs.
    Assembler program;
    OutputSlots slots = slot_run(0);
    Registers record{};
    std::function<void(ShaderUnit&)> uniforms;
    std::function<void(DeviceInput&)> setup;
};

// A failed run is recorded as a test failure and returns an empty vector, so callers assert a size
// of 1 before they index the result.
std::vector<StageOutputs> run_case(DeviceHarness& harness, Case& tc) {
    ShaderUnit unit = unit_with(tc.program);
    if (tc.uniforms) tc.uniforms(unit);
    add_position_stub(unit);
    DeviceInput in = device_input(unit, {tc.record}, tc.slots);
    // This must follow device_input, which fills in the attributes and vertex bytes that setup
    // overrides or extends.
    if (tc.setup) tc.setup(in);
    auto got = run_on_device(harness, unit, in, tc.slots);
    EXPECT_TRUE(got) << (got ? "" : got.error());
    return got ? *got : std::vector<StageOutputs>{};
}

TEST_F(ShaderDevice, LoopsRunCountPlusOneTimes) {
    for (std::uint32_t count : {0u, 2u}) {
        Case tc;
        tc.program.add(encode(Flow{Opcode::Loop, 1, 0, 0}));
        // With c0.x = 1, r0.x counts the passes: a count of 0 leaves 1, a count of 2 leaves 3.
        tc.program.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
        tc.program.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
        tc.program.add(encode(Flow{Opcode::End}));
        tc.uniforms = [&](ShaderUnit& u) {
            u.int_uniforms[0] = count;
            u.float_uniforms[0] = {1, 0, 0, 0};
        };
        auto got = run_case(*harness_, tc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], float(count + 1)) << count;
    }
}

TEST_F(ShaderDevice, AnEndlessLoopStopsAfterTheBudgetKeepingEarlierWrites) {
    Case tc;
    // This stands before the jump's target, so it runs once; its value must survive when the loop
    // is cut off.
    tc.program.add(encode(Arith{Opcode::Mov, o(1), c(1), v(0), 0, 0}));
    tc.program.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
    tc.program.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    // Nothing changes the flags, so the condition holds on each pass and the jump back to 1 is
    // always taken.
    tc.program.add(encode(Flow{Opcode::JmpC, 1, 0, condition_select(0, true, false)}));
    tc.uniforms = [](ShaderUnit& u) {
        u.float_uniforms[0] = {1, 0, 0, 0};
        u.float_uniforms[1] = {7, 0, 0, 0};
    };
    auto got = run_case(*harness_, tc);
    ASSERT_EQ(got.size(), 1u);
    // Two stub instructions and one Mov, then three a pass: 65533 / 3 passes.
    ShaderUnit unit = unit_with(tc.program);
    // The interpreter needs the stub too, as its two instructions count against the budget. The
    // zero v15 in the record below doesn't matter: only o0.x is compared. 21844 passes use 65532
    // of the 65533 left; the last instruction is an Add, whose sum never reaches o0.
    tc.uniforms(unit);
    add_position_stub(unit);
    auto want = reference_vertices(unit, std::vector<Registers>{Registers{}});
    EXPECT_EQ(got[0][0], want[0][0][0]);
    EXPECT_EQ(got[0][0], 21844.0f);
    EXPECT_EQ(got[0][4], 7.0f);  // slot 8: o1.x
}

TEST_F(ShaderDevice, ASeventeenthNestedCallRunsOnPastItsEnd) {
    Case tc;
    // Each call enters the very next instruction with a length of 100, so none of the sixteen
    // returns before the seventeenth is made. Their ends reach at most 116, well short of the code
    // at 200.
    for (std::uint32_t k = 0; k < 16; ++k) tc.program.add(encode(Flow{Opcode::Call, k + 1, 100, 0}));
    tc.program.add(encode(Flow{Opcode::Call, 200, 1, 0}));  // the seventeenth: not recorded
    // A recorded call would return here after the single instruction at 200, leaving o1 unwritten.
    tc.program.add(encode(Flow{Opcode::End}));
    while (tc.program.here() < 200) tc.program.add(encode(Flow{Opcode::End}));
    tc.program.add(encode(Arith{Opcode::Mov, o(0), c(0), v(0), 0, 0}));
    tc.program.add(encode(Arith{Opcode::Mov, o(1), c(0), v(0), 0, 0}));  // past the call's end
    tc.program.add(encode(Flow{Opcode::End}));
    tc.uniforms = [](ShaderUnit& u) { u.float_uniforms[0] = {3, 0, 0, 0}; };
    auto got = run_case(*harness_, tc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 3.0f);
    // Output 4 shows slot 4, which is o1.x: the 3 proves that execution went on to 201.
    EXPECT_EQ(got[0][4], 3.0f);
}

TEST_F(ShaderDevice, AttributeFetch) {
    Case tc;
    tc.program.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    tc.program.add(encode(Arith{Opcode::Mov, o(1), v(1), v(0), 0, 0}));
    tc.program.add(encode(Arith{Opcode::Mov, o(2), v(2), v(0), 0, 0}));
    tc.program.add(encode(Arith{Opcode::Mov, o(3), v(3), v(0), 0, 0}));
    tc.program.add(encode(Flow{Opcode::End}));
    tc.record[1] = {11, 12, 13, 14};
    // The default slots are cleared because this test spreads its own picks over the outputs; o15
    // must be put back in the first four for the triangle to be placed.
    tc.slots.fill(empty_slot);
    for (unsigned k = 0; k < 4; ++k) tc.slots[k] = 60 + k;
    // The picks put o0 in outputs 0 to 3, o1 in 4 to 7, o2.x in 8 and o3.x in 9. Output 10 is the
    // depth, so o3.y comes next, in 11.
    const std::uint32_t picks[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 9, 10, 11, 1, 2};
    for (unsigned j = 0; j < 18; ++j) tc.slots[4 + j] = picks[j];
    std::uint32_t last_word = 0;
    tc.setup = [&](DeviceInput& in) {
        // v0: count 0 reads its defaults; v1: count 2 keeps the defaults' z and w.
        in.shading.attributes[0][2] = 0;
        const float defaults0[4] = {5, 6, 7, 8};
        std::memcpy(in.shading.defaults[0], defaults0, 16);
        // Offset 16 is v1's usual place in the record, so x and y are still 11 and 12 while z and
        // w come from the defaults.
        in.shading.attributes[1][2] = 2u << 16 | 3u << 8 | 16;
        const float defaults1[4] = {-1, -2, -3, -4};
        std::memcpy(in.shading.defaults[1], defaults1, 16);
        // v2: a float at low bits 3 joins a word's top byte to the next word's three.
        std::uint32_t at = std::uint32_t(in.bytes.size()) * 4;
        // In little-endian order the fetch starts at byte AB and goes on with 56, 34 and 12,
        // giving 0x123456AB.
        in.bytes.push_back(0xAB000000u);
        in.bytes.push_back(0x00123456u);
        in.shading.attributes[2][0] = at + 3;
        // A stride of 0 makes all three corners read the same appended words.
        in.shading.attributes[2][1] = 0;
        in.shading.attributes[2][2] = 1u << 16 | 3u << 8;
        // v3: a 16-bit x at the last word's top byte (its next word is
        // missing and reads 0), y past the end.
        last_word = std::uint32_t(in.bytes.size());
        // The x takes 7F as its low byte and 0 for the absent high byte: 0x007F is 127. The y
        // would begin two bytes later, wholly past the buffer.
        in.bytes.push_back(0x7F000000u);
        in.shading.attributes[3][0] = last_word * 4 + 3;
        in.shading.attributes[3][1] = 0;
        in.shading.attributes[3][2] = 2u << 16 | 2u << 8;
    };
    auto got = run_case(*harness_, tc);
    ASSERT_EQ(got.size(), 1u);
    const StageOutputs& g = got[0];
    EXPECT_EQ(std::vector<float>(g.begin(), g.begin() + 4), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(std::vector<float>(g.begin() + 4, g.begin() + 8), (std::vector<float>{11, 12, -3, -4}));
    // The value is compared by its bits, so a single misplaced byte shows.
    EXPECT_EQ(bits_of(g[8]), 0x123456ABu);  // slot 12: o2.x
    EXPECT_EQ(g[9], 127.0f);                // slot 13: o3.x
    EXPECT_EQ(g[11], 0.0f);                 // slot 14: o3.y
}

TEST_F(ShaderDevice, AnAttributePastTheEndReadsZeroAndTheDrawCompletes) {
    Case tc;
    tc.program.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    tc.program.add(encode(Flow{Opcode::End}));
    // One record makes a buffer of 768 bytes, so corner 0 would fetch v0 from far beyond it. The
    // size check below shows that the draw still returned its record.
    tc.setup = [](DeviceInput& in) { in.shading.attributes[0][0] = 0xFFFFFF00u; };
    auto got = run_case(*harness_, tc);
    ASSERT_EQ(got.size(), 1u);
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(got[0][k], 0.0f);
}

TEST_F(ShaderDevice, RelativeUniformReadsOutsideTheRangeGiveZero) {
    for (float a0 : {-1.0f, 96.0f, 5.0f}) {
        Case tc;
        tc.program.add(encode(Arith{Opcode::Mova, 0, c(1), v(0), 0, 0}));
        // The 1 selects a0.x as the relative index, so the source is c0 moved by the value that
        // Mova took from c1.
        tc.program.add(encode(Arith{Opcode::Mov, o(0), c(0), v(0), 1, 0}));
        tc.program.add(encode(Flow{Opcode::End}));
        tc.uniforms = [&](ShaderUnit& u) {
            // The added quarter makes every uniform's x nonzero, c0 included, so a 0 can't come
            // from reading a wrong register in range. c1 is set after the loop, which would
            // otherwise overwrite the index.
            for (unsigned i = 0; i < 96; ++i) u.float_uniforms[i] = {float(i) + 0.25f, 0, 0, 0};
            u.float_uniforms[1] = {a0, 0, 0, 0};
        };
        auto got = run_case(*harness_, tc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], a0 == 5.0f ? 5.25f : 0.0f) << a0;
    }
}

TEST_F(ShaderDevice, DepthOnTheEndsOfTheRange) {
    // With w = 1 the depth equals z. A value just below -1 has to come out as -1 and one just
    // above 0 as 0, the two ends of the range.
    for (auto [z, want] : {std::pair{-1.000005f, -1.0f}, std::pair{5e-9f, 0.0f}}) {
        Case tc;
        tc.program.add(encode(Flow{Opcode::End}));
        tc.setup = [&](DeviceInput& in) {
            // Corner 0 of the record is the provoking vertex: its z decides the flat depth.
            std::memcpy(&in.bytes[15 * 4 + 2], &z, 4);
        };
        auto got = run_case(*harness_, tc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][10], want) << z;
    }
}

}  // namespace
