// Translation of vertex programs to GLSL: goldens written from the frame's
// and the translation's rules, the text of single instructions, compilation
// and validation, the limits and the log lines.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/glsl.h"
#include "support/encoder.h"
#include "support/generator.h"
#include "support/spirv.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// Hand-assembles small vertex programs, translates them and compares the resulting GLSL, SPIR-V,
// errors and log lines with expected text. A test builds a unit from an Assembler, job_for packs
// its prepared program, entry point and output slots into a job, and translate runs that job.
// Whole-text goldens share one expected main() that tests patch before comparing, while narrower
// tests call the instruction, expression and run-finding helpers directly. The limit tests add
// hooks that damage the text or throw, then check that a failure comes back as a message rather
// than as an exception.
OutputSlots empty_slots() {
    OutputSlots slots;
    slots.fill(empty_slot);
    return slots;
}

// Reads the entry point and hash at the moment of the call, so a test that moves the entry must do
// so first. With the default slots no output register reaches main(), which is what
// main_with_defaults expects.
TranslationJob job_for(const ShaderUnit& unit, OutputSlots slots = empty_slots()) {
    return TranslationJob{unit.prepared, unit.prepared->hash, unit.entry_point, slots};
}

// The translator answers with a variant. std::get throws if the job came back as the other
// alternative, so a job of the wrong kind fails the calling test at once.
TranslationResult translate(const TranslationJob& job, const TranslationHooks* hooks = nullptr) {
    return std::get<TranslationResult>(translate_vertex_shader(job, hooks));
}

// The main() expected when every slot is empty: position falls back to zeros, the color to ones
// and the last component of out_view to 1.0. The window position is rounded to sixteenths, so
// 10.03 becomes 160.48, then 160, then 10.0. A depth ratio just above 0 or just below -1 is moved
// onto that bound before z is negated for gl_Position, and out_depth uses the adjusted z. Tests
// patch this text by searching for the first match, so the order of its lines matters.
const std::string main_with_defaults = R"(void main() {
    for (int i = 0; i < 16; i++) {
        temps[i] = vec4(0.0, 0.0, 0.0, 1.0);
        outputs[i] = vec4(0.0);
    }
    address = ivec3(0);
    condition = bvec2(false);
    run();
    vec4 position = vec4(0.0, 0.0, 0.0, 0.0);
    if (position.w > 1e-5) {
        vec2 window = viewport.xy + (position.xy / position.w * 0.5 + 0.5) * viewport.zw;
        window = roundEven(window * 16.0) / 16.0;
        vec2 placed = ((window - viewport.xy) / viewport.zw * 2.0 - 1.0) * position.w;
        position = vec4(placed, position.z, position.w);
    }
    float z_over_w = position.z / position.w;
    if (0.0 < z_over_w && z_over_w < 1e-8) {
        position.z = 0.0;
    } else if (-1.00001 < z_over_w && z_over_w < -1.0) {
        position.z = -position.w;
    }
    gl_Position = vec4(position.xy, -position.z, position.w);
    out_color = vec4(1.0, 1.0, 1.0, 1.0);
    out_texcoords01 = vec4(0.0, 0.0, 0.0, 0.0);
    out_texcoord2 = vec2(0.0, 0.0);
    out_depth = position.z / position.w * depth_map.x + depth_map.y;
    out_quaternion = vec4(0.0, 0.0, 0.0, 0.0);
    out_view = vec4(0.0, 0.0, 0.0, 1.0);
}
)";

TEST(ShaderGlsl, EntryAtEndGivesTheStraightFormWithAnEmptyRun) {
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // Starting at the End leaves the Mov at 0 unreachable, so neither its write nor a declaration
    // of v0 may appear in run().
    unit.entry_point = 1;
    TranslationResult result = translate(job_for(unit));
    ASSERT_TRUE(result.shader) << result.shader.error();
    EXPECT_EQ(result.shader->glsl, shader_header() + "void run() {\n}\n\n" + main_with_defaults);
    EXPECT_EQ(result.hash, unit.prepared->hash);
    EXPECT_EQ(result.entry, 1u);
}

TEST(ShaderGlsl, MovOfAnInputDeclaresItAndFeedsThePosition) {
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    OutputSlots slots = empty_slots();
    // A slot number is register times four plus component, so slots 0 to 3 are x, y, z and w of
    // output register 0. The outputs behind the later slots keep their defaults.
    for (unsigned i = 0; i < 4; ++i) slots[i] = i;
    TranslationResult result = translate(job_for(unit, slots));
    ASSERT_TRUE(result.shader) << result.shader.error();
    // The input is loaded once into a local at the top of run(), and the instruction then reads
    // that local. Mov ignores its second source.
    std::string want_run = "void run() {\n"
                           "    vec4 v0 = input_register(0u);\n"
                           "    {\n"
                           "        vec4 a = v0;\n"
                           "        outputs[0] = a;\n"
                           "    }\n"
                           "}\n\n";
    std::string want_main = main_with_defaults;
    // The first match is the position line, because the earlier vec4 in main() ends in 1.0. The
    // length 25 is that of the searched text and has to change with it; the later zero defaults
    // stay as they are.
    want_main.replace(want_main.find("vec4(0.0, 0.0, 0.0, 0.0);"), 25,
                      "vec4(outputs[0].x, outputs[0].y, outputs[0].z, outputs[0].w);");
    EXPECT_EQ(result.shader->glsl, shader_header() + want_run + want_main);
    EXPECT_NE(result.shader->glsl.find("    vec4 position = vec4(outputs[0].x, outputs[0].y, outputs[0].z, outputs[0].w);\n"),
              std::string::npos);
}

TEST(ShaderGlsl, OneLoopGivesTheSwitchForm) {
    Assembler a;
    // The loop takes its parameters from integer uniform 2, and its body is the single instruction
    // at 1, so the block ends at 2.
    a.add(encode(Flow{Opcode::Loop, 1, 0, 2}));
    a.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    TranslationResult result = translate(job_for(unit));
    ASSERT_TRUE(result.shader) << result.shader.error();
    // Blocks are closed at the head of the while loop, before the limit check and the switch. With
    // integer.x = 2 the body runs three times: reaching pc 2 lowers the repeat count from 2 to 1
    // and then to 0, and the third arrival pops the block. The counter in address.z is stepped on
    // every arrival, the last included. End stores 4294967295, which the check against 4096 turns
    // into a return.
    const std::string want_run = R"(void run() {
    uint pc = 0u;
    uint budget = 0u;
    while (true) {
        while (blocks > 0) {
            int top = blocks - 1;
            if (pc != block_end[top]) {
                break;
            }
            address.z += block_increment[top];
            if (block_repeat[top] == 0u) {
                pc = block_return[top];
                blocks--;
            } else {
                block_repeat[top]--;
                pc = block_start[top];
            }
        }
        if (pc >= 4096u || budget >= 65536u) {
            return;
        }
        switch (pc) {
        case 0u:
            budget += 1u;
            {
                ivec4 integer = integers[2];
                address.z = integer.y;
                if (blocks < 16) {
                    block_end[blocks] = 2u;
                    block_return[blocks] = 2u;
                    block_repeat[blocks] = uint(integer.x);
                    block_increment[blocks] = integer.z;
                    block_start[blocks] = 1u;
                    block_loop[blocks] = true;
                    blocks++;
                }
                pc = 1u;
            }
            break;
        case 1u:
            budget += 1u;
            {
                vec4 a = floats[0];
                vec4 b = temps[0];
                temps[0] = a + b;
            }
            pc = 2u;
            break;
        case 2u:
            budget += 1u;
            pc = 4294967295u;
            break;
        default:
            pc = 4294967295u;
            break;
        }
    }
}

)";
    std::string want_main = main_with_defaults;
    // The block stack is global state in this form, so main() has to empty it before run(). The
    // straight form has no stack and no such line.
    want_main.replace(want_main.find("    run();\n"), 11, "    blocks = 0;\n    run();\n");
    EXPECT_EQ(result.shader->glsl, shader_header() + block_state() + want_run + want_main);
}

// The text of one instruction at indent 0.
std::string instruction_text(std::uint32_t word, const Descriptor& d, std::uint16_t input_mask = 0xFFFF,
                             std::uint16_t* read = nullptr) {
    // Just descriptor 0 is filled, so a word passed in here must use descriptor index 0.
    std::array<std::uint32_t, 128> descriptors{};
    descriptors[0] = encode(d);
    std::vector<DecodedInstruction> instructions{decode_instruction(word, descriptors)};
    ProgramContext context{instructions, input_mask, 0};
    std::string body;
    write_instruction(context, body, 0, 0);
    // write_instruction records the inputs as it writes, so the set is complete only after the
    // call.
    if (read) *read = context.inputs_read;
    return body;
}

TEST(ShaderGlsl, InstructionText) {
    struct Case {
        const char* name;
        std::uint32_t word;
        Descriptor descriptor;
        std::uint16_t input_mask;
        std::string want;
    };
    // In a descriptor mask the highest of the four bits is x and the lowest is w, so 0b1010 writes
    // x and z. Address selectors 2 and 3 pick address.y and the loop counter address.z. An empty
    // mask normally suppresses the whole instruction, but LitP also sets the condition flags and
    // so must still be written. Mova has no z or w target, which leaves nothing to write for
    // 0b0011.
    const Case cases[] = {
        {"identity swizzle adds nothing", encode(Arith{Opcode::Add, r(1), c(5), r(2), 0, 0}), Descriptor{}, 0xFFFF,
         "{\n    vec4 a = floats[5];\n    vec4 b = temps[2];\n    temps[1] = a + b;\n}\n"},
        {"x four times and negation", encode(Arith{Opcode::Mul, o(2), v(3), v(4), 0, 0}),
         Descriptor{0xF, swizzle(0, 0, 0, 0), true, identity_swizzle, false}, 0xFFFF,
         "{\n    vec4 a = -v3.xxxx;\n    vec4 b = v4;\n    outputs[2] = multiply4(a, b);\n}\n"},
        {"an input outside the mask reads zero", encode(Arith{Opcode::Mov, o(0), v(7), v(7), 0, 0}), Descriptor{}, 0x0001,
         "{\n    vec4 a = vec4(0.0);\n    outputs[0] = a;\n}\n"},
        {"relative uniform reads", encode(Arith{Opcode::Mov, r(0), c(90), v(0), 2, 0}), Descriptor{}, 0xFFFF,
         "{\n    vec4 a = uniform_at(90 + address.y);\n    temps[0] = a;\n}\n"},
        {"loop counter relative", encode(Arith{Opcode::Dp4, r(0), c(3), v(0), 3, 0}), Descriptor{}, 0xFFFF,
         "{\n    vec4 a = uniform_at(3 + address.z);\n    vec4 b = v0;\n    temps[0] = vec4(dot4(a, b));\n}\n"},
        {"Mova with only z or w writes nothing", encode(Arith{Opcode::Mova, 0, v(0), v(0), 0, 0}), Descriptor{0b0011},
         0xFFFF, ""},
        {"Mova x and y", encode(Arith{Opcode::Mova, 0, c(1), v(0), 0, 0}), Descriptor{0b1100}, 0xFFFF,
         "{\n    vec4 a = floats[1];\n    address.x = to_int(a.x);\n    address.y = to_int(a.y);\n}\n"},
        {"LitP with an empty mask still sets the condition", encode(Arith{Opcode::LitP, r(0), v(1), v(0), 0, 0}),
         Descriptor{0}, 0xFFFF, "{\n    vec4 a = v1;\n    condition = bvec2(a.x >= 0.0, a.w >= 0.0);\n}\n"},
        {"an empty mask writes nothing", encode(Arith{Opcode::Add, r(0), v(1), v(0), 0, 0}), Descriptor{0}, 0xFFFF, ""},
        {"a partial mask writes through result", encode(Arith{Opcode::Max, o(4), c(0), v(1), 0, 0}), Descriptor{0b1010},
         0xFFFF,
         "{\n    vec4 a = floats[0];\n    vec4 b = v1;\n    vec4 result = vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, "
         "a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w);\n    outputs[4].x = result.x;\n    outputs[4].z = result.z;\n}\n"},
        {"Mad reads three", encode(MadFields{Opcode::Mad, r(3), v(1), c(7), r(2), 0, 0}), Descriptor{}, 0xFFFF,
         "{\n    vec4 a = v1;\n    vec4 b = floats[7];\n    vec4 c = temps[2];\n    temps[3] = multiply4(a, b) + c;\n}\n"},
        {"Cmp", encode(Compare{1, 5, v(0), v(1), 0, 0}), Descriptor{}, 0xFFFF,
         "{\n    vec4 a = v0;\n    vec4 b = v1;\n    condition = bvec2(!(a.x == b.x), a.y >= b.y);\n}\n"},
        {"Nop writes nothing", encode(Flow{Opcode::Nop}), Descriptor{}, 0xFFFF, ""},
        {"Unknown writes nothing", 0x14u << 26, Descriptor{}, 0xFFFF, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(instruction_text(tc.word, tc.descriptor, tc.input_mask), tc.want);
    }
    std::uint16_t read = 0;
    // The Add names v2 and v9, but the mask 0x0004 holds bit 2 alone, so v9 is read as zero and
    // must not be recorded.
    instruction_text(encode(Arith{Opcode::Add, r(0), v(2), v(9), 0, 0}), Descriptor{}, 0x0004, &read);
    EXPECT_EQ(read, 0x0004) << "only inputs in the mask are declared";
}

TEST(ShaderGlsl, CompareExpressionsAndOutputSlots) {
    const char* want[8] = {"l == r", "!(l == r)", "l < r", "l <= r", "l > r", "l >= r", "true", "true"};
    // Modes 6 and 7 ignore their operands and hold whatever is compared, NaN included.
    for (std::uint32_t mode = 0; mode < 8; ++mode) EXPECT_EQ(compare_expression(mode, "l", "r"), want[mode]);
    EXPECT_EQ(output_component(0xFFFFFFFF, "1.0"), "1.0");
    // 63 is 15 * 4 + 3, the w of the last register. 64 lies past the sixteen registers and gives
    // "0.0" even though the default passed in is "1.0"; the default belongs to the slot
    // 0xFFFFFFFF.
    EXPECT_EQ(output_component(63, "0.0"), "outputs[15].w");
    EXPECT_EQ(output_component(64, "1.0"), "0.0");
    EXPECT_EQ(output_component(5, "1.0"), "outputs[1].y");
}

// The switch-form text of a program's flow instruction.
std::string flow_text(const std::vector<std::uint32_t>& words, std::uint32_t pc) {
    Assembler a;
    for (std::uint32_t w : words) a.add(w);
    ShaderUnit unit = unit_with(a);
    TranslationResult result = translate(job_for(unit));
    // A fatal ASSERT returns void and cannot be used in a function that returns a string, so the
    // failure is recorded here and the next line leaves by hand.
    EXPECT_TRUE(result.shader) << (result.shader ? "" : result.shader.error());
    if (!result.shader) return "";
    const std::string& text = result.shader->glsl;
    std::string marker = fmt::format("        case {}u:\n", pc);
    std::size_t at = text.find(marker);
    // The empty string means that pc starts no case, as happens when the program was written in
    // the straight form.
    if (at == std::string::npos) return "";
    // The twelve spaces match the break that closes the case itself. Breaks nested in inner loops
    // are indented further and do not end the search; the extra character in the length keeps the
    // final newline.
    std::size_t end = text.find("\n            break;\n", at);
    return text.substr(at, end + 1 - at);
}

TEST(ShaderGlsl, FlowCode) {
    // IfU with dest at or before next: the then part is empty.
    std::string ifu = flow_text({encode(Flow{Opcode::IfU, 1, 2, 3}), encode(Flow{Opcode::Nop}), encode(Flow{Opcode::End}),
                                 encode(Flow{Opcode::End})},
                                0);
    // The arguments of enter() are the start, the number of instructions and the address to go on
    // at. With dest 1 and num 2 the else part is 1 to 2 and both paths meet at 3; the then part
    // has length 0 but still continues at 3. Bool 3 is tested as bit value 8.
    EXPECT_NE(ifu.find("            if (((bools & 8u) != 0u)) {\n                pc = enter(1u, 0u, 3u);\n            } else {\n"
                       "                pc = enter(1u, 2u, 3u);\n            }\n"),
              std::string::npos)
        << ifu;
    std::string jmpu = flow_text({encode(Flow{Opcode::JmpU, 2, 1, 4}), encode(Flow{Opcode::End}), encode(Flow{Opcode::End})}, 0);
    // Bit 0 of num inverts the test, so the jump to 2 is taken when bool 4 (value 16) is clear.
    EXPECT_NE(jmpu.find("            pc = !((bools & 16u) != 0u) ? 2u : 1u;\n"), std::string::npos) << jmpu;
    std::string jmpc = flow_text({encode(Flow{Opcode::JmpC, 2, 0, condition_select(1, true, false)}), encode(Flow{Opcode::End}),
                                  encode(Flow{Opcode::End})},
                                 0);
    // Combining mode 1 joins both flags with "and", and a reference value of false negates its
    // flag. Mode 0 is "or", mode 2 looks at x alone and mode 3 at y alone.
    EXPECT_NE(jmpc.find("            pc = (condition.x && !condition.y) ? 2u : 1u;\n"), std::string::npos) << jmpc;
    std::string call = flow_text({encode(Flow{Opcode::CallC, 2, 1, condition_select(3, false, true)}), encode(Flow{Opcode::End}),
                                  encode(Flow{Opcode::Nop}), encode(Flow{Opcode::End})},
                                 0);
    // The call runs one instruction from 2 and returns to 1, which is also where the path that
    // does not call goes on.
    EXPECT_NE(call.find("            if (condition.y) {\n                pc = enter(2u, 1u, 1u);\n            } else {\n"
                        "                pc = 1u;\n            }\n"),
              std::string::npos)
        << call;
    std::string brk = flow_text({encode(Flow{Opcode::BreakC, 0, 0, condition_select(0, true, true)}), encode(Flow{Opcode::End})}, 0);
    // The break pops blocks until it has removed a loop and continues at that loop's return
    // address. If no loop is found the stack ends up empty and next keeps its initial value, the
    // following instruction.
    EXPECT_EQ(brk, "        case 0u:\n            budget += 1u;\n            {\n                uint next = 1u;\n"
                   "                if ((condition.x || condition.y)) {\n                    while (blocks > 0) {\n"
                   "                        blocks--;\n                        if (block_loop[blocks]) {\n"
                   "                            next = block_return[blocks];\n                            break;\n"
                   "                        }\n                    }\n                }\n                pc = next;\n"
                   "            }\n");
}

TEST(ShaderGlsl, BudgetChecksGuardOutputWritesInsideRuns) {
    Assembler a;
    // The jump targets the next instruction. It changes no path, but it cuts the program so that a
    // run of four instructions starts at 1.
    a.add(encode(Flow{Opcode::JmpU, 1, 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(1), v(0), v(0), 0, 0}));  // first of its run: no check
    a.add(encode(Arith{Opcode::Mov, r(1), v(0), v(0), 0, 0}));  // a temporary: no check
    a.add(encode(Arith{Opcode::Mov, o(2), v(0), v(0), 0, 0}));  // position 2 of a run costing 4
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    TranslationResult result = translate(job_for(unit));
    ASSERT_TRUE(result.shader) << result.shader.error();
    const std::string& text = result.shader->glsl;
    EXPECT_NE(text.find("            budget += 4u;\n"), std::string::npos);
    // The whole run is charged on entry, so a write in its middle must work out whether the limit
    // was hit earlier. An instruction at position k of a run costing n may execute if the budget
    // before the run plus k is below 65536; after charging n, it must stop at 65536 + n - k. Here
    // that is 65536 + 4 - 2 = 65538.
    EXPECT_NE(text.find("            if (budget >= 65538u) {\n                return;\n            }\n            {\n"
                        "                vec4 a = v0;\n                outputs[2] = a;\n"),
              std::string::npos);
    // By the same sum 65540 would guard position 0, which the check at the loop head already
    // covers, and 65539 would guard position 1, whose temporary main() never reads.
    EXPECT_EQ(text.find("if (budget >= 65540u)"), std::string::npos);
    EXPECT_EQ(text.find("if (budget >= 65539u)"), std::string::npos);
}

// The magic, the entry point, the bindings, the member offsets and the
// output locations, read from the disassembly of the module.
TEST(ShaderGlsl, GoldensCompileWithTheLayout) {
    Assembler a;
    a.add(encode(Flow{Opcode::Loop, 1, 0, 2}));
    a.add(encode(Arith{Opcode::Add, r(0), c(0), v(1), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    OutputSlots slots = empty_slots();
    for (unsigned i = 0; i < 22; ++i) slots[i] = i;
    TranslationResult result = translate(job_for(unit, slots));
    ASSERT_TRUE(result.shader) << result.shader.error();
    const auto& words = result.shader->spirv;
    // A SPIR-V module starts with a header of five words, so more than five means that it holds
    // instructions.
    ASSERT_GT(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);
    std::string dis = disassemble(words);
    EXPECT_NE(dis.find("OpEntryPoint Vertex %main \"main\""), std::string::npos);
    std::size_t entry_points = 0;
    for (std::size_t at = dis.find("OpEntryPoint"); at != std::string::npos; at = dis.find("OpEntryPoint", at + 1)) ++entry_points;
    EXPECT_EQ(entry_points, 1u);
    // The variable of each block, its set and binding.
    auto variable_of = [&](std::string_view block) {
        // The variable is found through its pointer type, which carries the block's name, so the
        // test does not depend on the name or number of the variable itself.
        std::string tail = fmt::format(" = OpVariable %_ptr_StorageBuffer_{} StorageBuffer", block);
        std::size_t at = dis.find(tail);
        if (at == std::string::npos) return std::string();
        // The search goes backwards from the space after the result id to its percent sign, which
        // cuts out the id exactly.
        std::size_t start = dis.rfind('%', at);
        return dis.substr(start, at - start);
    };
    std::string shading = variable_of("Shading"), inputs = variable_of("Inputs");
    ASSERT_FALSE(shading.empty());
    ASSERT_FALSE(inputs.empty());
    EXPECT_NE(dis.find(fmt::format("OpDecorate {} DescriptorSet 0\n", shading)), std::string::npos);
    // The newline at the end keeps a longer number such as 60 from matching.
    EXPECT_NE(dis.find(fmt::format("OpDecorate {} Binding 6\n", shading)), std::string::npos);
    EXPECT_NE(dis.find(fmt::format("OpDecorate {} DescriptorSet 0\n", inputs)), std::string::npos);
    EXPECT_NE(dis.find(fmt::format("OpDecorate {} Binding 7\n", inputs)), std::string::npos);
    // The last member, 16 vec4 of 16 bytes from 2000: 2256 bytes in all.
    std::size_t struct_at = dis.find("%Shading = OpTypeStruct ");
    ASSERT_NE(struct_at, std::string::npos);
    std::string members = dis.substr(struct_at, dis.find('\n', struct_at) - struct_at);
    // The struct lists its member types in order, so the text after the last space is the type of
    // the final array.
    std::string last = members.substr(members.rfind(' ') + 1);
    EXPECT_NE(dis.find(fmt::format("{} = OpTypeArray %v4float %uint_16", last)), std::string::npos) << last;
    EXPECT_NE(dis.find(fmt::format("OpDecorate {} ArrayStride 16", last)), std::string::npos) << last;
    // The index in this table is the member number, so adding or moving a member shifts each later
    // entry. The first member has 1536 bytes, enough for 96 vec4 of 16 bytes.
    const std::uint32_t offsets[] = {0, 1536, 1600, 1604, 1608, 1616, 1712, 1728, 1744, 2000};
    for (std::size_t m = 0; m < std::size(offsets); ++m)
        EXPECT_NE(dis.find(fmt::format("OpMemberDecorate %Shading {} Offset {}", m, offsets[m])), std::string::npos) << m;
    EXPECT_NE(dis.find("OpMemberDecorate %Inputs 0 Offset 0"), std::string::npos);
    EXPECT_NE(dis.find("OpDecorate %Shading Block"), std::string::npos);
    // The position in this array is the expected location, so the order is part of the check.
    const char* outputs[] = {"out_color", "out_texcoords01", "out_texcoord2", "out_depth", "out_quaternion", "out_view"};
    for (unsigned loc = 0; loc < 6; ++loc)
        EXPECT_NE(dis.find(fmt::format("OpDecorate %{} Location {}", outputs[loc], loc)), std::string::npos) << outputs[loc];
    // main() has already divided the depth by w, so it must be interpolated linearly on the screen
    // without a second perspective correction.
    EXPECT_NE(dis.find("OpDecorate %out_depth NoPerspective"), std::string::npos);
}

}  // namespace

namespace {

// Straight-line Movs ending in End: `movs` + 1 reachable instructions.
ShaderUnit straight_program(std::uint32_t movs) {
    Assembler a;
    // The register numbers wrap at 16 so that they stay valid however many instructions are asked
    // for.
    for (std::uint32_t i = 0; i < movs; ++i) a.add(encode(Arith{Opcode::Mov, o(i % 16), v(i % 16), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    return unit_with(a);
}

// 257 call sites of one routine of 254 jumps: 258 states outside the routine
// and 254 inside it per caller, 65536 in all; `extra` adds one more jump in
// front.
ShaderUnit many_states_program(bool extra) {
    Assembler a;
    if (extra) a.add(encode(Flow{Opcode::JmpU, 1, 0, 0}));
    // The routine has a fixed address well past the callers. Padding up to it keeps the call
    // targets right whether or not the extra jump moves the callers by one.
    std::uint32_t routine = 1024;
    // A state is an instruction together with its open blocks, so the 254 jumps count once per
    // caller: 257 * 254 = 65278, plus 257 calls and one End gives 65536. The distinct instructions
    // number just 512, which keeps this program clear of the limit of 1024.
    for (int i = 0; i < 257; ++i) a.add(encode(Flow{Opcode::Call, routine, 254, 0}));
    a.add(encode(Flow{Opcode::End}));
    while (a.here() < routine) a.add(encode(Flow{Opcode::End}));
    // Each jump goes to the next instruction, so taken and not taken lead to the same place and no
    // further paths appear.
    for (std::uint32_t i = 0; i < 254; ++i) a.add(encode(Flow{Opcode::JmpU, routine + i + 1, 0, 0}));
    return unit_with(a);
}

TEST(ShaderGlslLimits, ReachableInstructionsAndFlowStates) {
    testkit::LogCapture capture("orvane_gpu::programs=debug");
    struct Case {
        const char* name;
        ShaderUnit unit;
        std::string error;  // empty: translates
    };
    // The cases come in pairs that stand on a limit and one past it. The End counts as reachable
    // too, so 1023 Movs make 1024 instructions.
    Case cases[] = {
        {"1024 reachable instructions", straight_program(1023), ""},
        {"1025 reachable instructions", straight_program(1024), "1025 reachable instructions, more than 1024"},
        {"65536 states", many_states_program(false), ""},
        {"65537 states", many_states_program(true), "its flow goes more than 65536 ways"},
    };
    for (Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Clearing the capture lets the test demand exactly one line per translation, whether it
        // succeeded or failed.
        capture.clear();
        TranslationResult result = translate(job_for(tc.unit));
        auto lines = capture.messages("orvane_gpu::programs");
        ASSERT_EQ(lines.size(), 1u);
        if (tc.error.empty()) {
            EXPECT_TRUE(result.shader) << result.shader.error();
            EXPECT_TRUE(lines[0].starts_with(fmt::format("translated program {:016X} from 0 in ", tc.unit.prepared->hash))) << lines[0];
            EXPECT_TRUE(lines[0].ends_with(" ms")) << lines[0];
        } else {
            ASSERT_FALSE(result.shader);
            EXPECT_EQ(result.shader.error(), tc.error);
            EXPECT_EQ(lines[0], fmt::format("program {:016X} from 0 stays interpreted, {}", tc.unit.prepared->hash, tc.error));
        }
    }
}

TEST(ShaderGlslLimits, UnreachableFlowCutsNoRuns) {
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(1), v(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    a.add(encode(Flow{Opcode::JmpU, 1, 0, 0}));  // never reached, but a leader at 1 in the first pass
    a.add(encode(Flow{Opcode::Loop, 0, 0, 0}));
    ShaderUnit unit = unit_with(a);
    TranslationResult result = translate(job_for(unit));
    ASSERT_TRUE(result.shader) << result.shader.error();
    // The straight form shows that the final runs were built from reachable flow. The unreachable
    // loop must not bring in the block stack either.
    EXPECT_EQ(result.shader->glsl.find("switch (pc)"), std::string::npos);
    EXPECT_EQ(result.shader->glsl.find("block_end"), std::string::npos);
    std::set<std::uint32_t> leaders{0};
    // This pass looks at all 4096 addresses whether or not they can be reached, so the jump at 3
    // marks its target 1 as a leader.
    for (std::uint32_t p = 0; p < 4096; ++p) add_leaders(unit.prepared->instructions[p], p, leaders);
    auto first = find_runs(unit.prepared->instructions, leaders, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);  // cut at 1 by the unreachable jump
    // With the entry as the sole leader, 0 and 1 join into one run. The End is not listed among
    // the addresses; it shows as the way the run stops.
    auto second = find_runs(unit.prepared->instructions, {0}, 0);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->begin()->second.pcs, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(second->begin()->second.end, RunEnd::Stop);
}

// The text the hooks would compile, as the translation wrote it.
std::string unit_text(const ShaderUnit& unit, const TranslationHooks& hooks) {
    std::string text;
    // The given edit is applied before the copy is taken, so the caller gets the damaged text
    // exactly as it is compiled. The given hooks must have edit_text set.
    TranslationHooks capture{.edit_text = [&](std::string& t) {
        hooks.edit_text(t);
        text = t;
    }};
    translate(job_for(unit), &capture);
    return text;
}

TEST(ShaderGlslLimits, FailuresOfTheCompilerAndTheAnalysis) {
    testkit::LogCapture capture("orvane_gpu=debug");
    Assembler a;
    a.add(encode(Arith{Opcode::Add, r(0), c(1), r(0), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // A weak pointer watches the program without keeping it alive, so any reference left behind by
    // a failed translation shows up at the end of the test.
    std::weak_ptr<const PreparedProgram> watch = unit.prepared;

    // Erases one whole line, 16 characters with its newline. The uses of temps stay behind and no
    // longer compile.
    TranslationHooks corrupt{.edit_text = [](std::string& text) {
        std::size_t at = text.find("vec4 temps[16];\n");
        text.erase(at, 16);
    }};
    TranslationResult broken = translate(job_for(unit), &corrupt);
    ASSERT_FALSE(broken.shader);
    const std::string& message = broken.shader.error();
    EXPECT_NE(message.find("'temps' : undeclared identifier"), std::string::npos) << message;
    // Line and column point at the first use of temps in the text.
    std::string tag = "--> translated vertex shader:";
    std::size_t at = message.find(tag);
    ASSERT_NE(at, std::string::npos) << message;
    std::size_t line = 0, column = 0;
    ASSERT_EQ(std::sscanf(message.c_str() + at + tag.size(), "%zu:%zu", &line, &column), 2) << message;
    // A failed result carries no text, so the same edit is translated again to see the source that
    // the message refers to.
    std::string text = unit_text(unit, corrupt);
    std::vector<std::string> lines;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    ASSERT_LE(line, lines.size());
    ASSERT_GE(column, 1u);
    // The compiler counts lines and columns from 1 while the vector and substr count from 0, hence
    // both subtractions.
    EXPECT_EQ(lines[line - 1].substr(column - 1, 5), "temps") << message;

    // An exception thrown inside the analysis must end as an ordinary error of the result and not
    // reach the caller.
    TranslationHooks thrown{.during_analysis = [] { throw std::runtime_error("no"); }};
    TranslationResult panicked = translate(job_for(unit), &thrown);
    ASSERT_FALSE(panicked.shader);
    EXPECT_EQ(panicked.shader.error(), "the translation panicked");
    EXPECT_TRUE(capture.contains("stays interpreted, the translation panicked"));

    // Every path leaves the job's program to its other holders.
    unit.prepared.reset();
    // The unit's cache holds a reference of its own. Once it and the prepared pointer are gone,
    // the watch expires only if the failed translations kept none.
    unit.program_cache.clear();
    EXPECT_TRUE(watch.expired());
}

TEST(ShaderGlslLimits, ThePipelineJobComesBackWithItsResult) {
    testkit::LogCapture capture("orvane_gpu::pipelines=debug");
    int builds = 0;
    PipelineJob job{.create = [&]() -> std::expected<std::uint64_t, std::string> {
        ++builds;
        return 0xABCDu;
    }};
    CompileResult result = translate_vertex_shader(job);
    ASSERT_TRUE(std::holds_alternative<PipelineJob>(result));
    const PipelineJob& back = std::get<PipelineJob>(result);
    // The outer test shows that the job was run and the inner one that the creation succeeded,
    // which is why the value below takes two dereferences.
    ASSERT_TRUE(back.result && *back.result);
    EXPECT_EQ(**back.result, 0xABCDu);
    EXPECT_EQ(builds, 1);
    auto lines = capture.messages("orvane_gpu::pipelines");
    ASSERT_EQ(lines.size(), 1u);
    double ms = -1;
    EXPECT_EQ(std::sscanf(lines[0].c_str(), "compiled a pipeline while drawing went on, in %lf ms", &ms), 1) << lines[0];
    EXPECT_GE(ms, 0.0);
    // The fifth character from the end is the point in a text such as "1.2 ms", so the time has
    // exactly one decimal.
    EXPECT_TRUE(lines[0].ends_with(" ms") && lines[0][lines[0].size() - 5] == '.') << lines[0];
}

TEST(ShaderGlslLimits, SeededRandomWordsTranslateOrFailWithAMessage) {
    // The third permitted message contains a varying count and is recognised below by its ending.
    // A compiler error is not on the list, so random words that translate into invalid GLSL fail
    // the test.
    const std::set<std::string> analysis_messages{"its flow goes more than 65536 ways", "the translation panicked"};
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_random_words(rng, unit);
        prepare_program(unit);
        TranslationResult result = translate(job_for(unit));
        if (result.shader) continue;
        const std::string& error = result.shader.error();
        EXPECT_TRUE(analysis_messages.contains(error) || error.ends_with(", more than 1024")) << seed << ": " << error;
    }
}

}  // namespace
