// An independent check of the translations with glslang's and SPIRV-Tools'
// own command-line tools: the texts compile with glslangValidator, its
// output and our own words pass spirv-val.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/glsl.h"
#include "platform/process.h"
#include "support/encoder.h"
#include "support/generator.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// Writes translated shaders to a temporary directory and runs external command-line tools on them,
// capturing their output for the failure messages. Units are built by hand or from seeds,
// translated on the test's own thread and then handed to a pool of workers that share the finished
// list and the directory. The workers only read the list and must be joined before it and the
// directory go away. A second test removes a declaration and expects both the in-process compiler
// and the external one to refuse the text.
platform::ProcessResult run_tool(std::vector<std::string> argv) {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = std::chrono::milliseconds(60000);
    auto result = platform::run_process(options);
    if (!result) {
        ADD_FAILURE() << "could not run " << options.argv[0] << " (glslang-tools and spirv-tools, scripts/setup.sh)";
        return {};
    }
    return *result;
}

void write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
    // Binary mode writes the bytes unchanged, which the SPIR-V modules need.
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// glslangValidator on the text, spirv-val on its module and on ours.
void check_with_tools(const testkit::TempDir& dir, const std::string& name, const TranslatedShader& shader) {
    // The three file names derive from the shader's name, so names must be unique while several
    // workers write to the same directory.
    auto text = dir / (name + ".vert");
    auto theirs = dir / (name + ".spv");
    auto ours = dir / (name + ".ours.spv");
    write_file(text, shader.glsl.data(), shader.glsl.size());
    // The module is counted in 32-bit words but written in bytes, hence the factor.
    write_file(ours, shader.spirv.data(), shader.spirv.size() * sizeof(std::uint32_t));
    auto compiled = run_tool({"glslangValidator", "-V", "--target-env", "vulkan1.3", "-S", "vert", text.string(), "-o", theirs.string()});
    EXPECT_TRUE(compiled.success()) << name << "\n" << compiled.out << compiled.err;
    // This runs even if the compilation failed. The missing module then adds a second failure
    // under the same name.
    auto validated = run_tool({"spirv-val", "--target-env", "vulkan1.3", theirs.string()});
    EXPECT_TRUE(validated.success()) << name << "\n" << validated.out << validated.err;
    auto own = run_tool({"spirv-val", "--target-env", "vulkan1.3", ours.string()});
    EXPECT_TRUE(own.success()) << name << "\n" << own.out << own.err;
}

TranslationResult translate_unit(const ShaderUnit& unit) {
    OutputSlots slots;
    // The first 22 slots step through the registers in threes: 0, 3, 6 and so on up to 63, the w
    // of register 15. Outputs thus mix components of different registers instead of taking them in
    // order.
    for (unsigned i = 0; i < slots.size(); ++i) slots[i] = i < 22 ? (i * 3) % 64 : empty_slot;
    return std::get<TranslationResult>(
        translate_vertex_shader(TranslationJob{unit.prepared, unit.prepared->hash, unit.entry_point, slots}));
}

TEST(ShaderGlslTools, GoldensAndSeededTranslationsPassTheTools) {
    testkit::TempDir dir;
    std::vector<std::pair<std::string, ShaderUnit>> units;
    {
        Assembler end;
        end.add(encode(Flow{Opcode::End}));
        units.emplace_back("end", unit_with(end));
        Assembler mov;
        mov.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
        mov.add(encode(Flow{Opcode::End}));
        units.emplace_back("mov", unit_with(mov));
        Assembler loop;
        loop.add(encode(Flow{Opcode::Loop, 1, 0, 2}));
        loop.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
        loop.add(encode(Flow{Opcode::End}));
        units.emplace_back("loop", unit_with(loop));
    }
    int translated = 0;
    // Every pass adds one unit, so the loop ends after seeds 0 to 199 and the list holds 203 units
    // with the three written by hand.
    for (std::uint64_t seed = 0; translated < 200 && seed < 400; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_program(rng, GeneratorOptions{}, unit);
        // The generated words must be prepared before translation, because the job takes its
        // program and hash from the prepared form.
        prepare_program(unit);
        units.emplace_back("seed" + std::to_string(seed), std::move(unit));
        ++translated;
    }
    std::vector<std::pair<std::string, TranslatedShader>> shaders;
    for (const auto& [name, unit] : units) {
        TranslationResult result = translate_unit(unit);
        // A program that does not translate ends the test here, before any thread has started.
        ASSERT_TRUE(result.shader) << name << ": " << result.shader.error();
        shaders.emplace_back(name, std::move(*result.shader));
    }
    // The tools run a few at a time: each is short, the waiting is not.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < shaders.size();) check_with_tools(dir, shaders[i].first, shaders[i].second);
        });
    // Joining here keeps the captured locals alive for as long as a worker uses them; destroying a
    // thread that is still joinable would end the process.
    for (auto& worker : workers) worker.join();
}

TEST(ShaderGlslTools, ADeclarationRemovedFailsBothCompilers) {
    testkit::TempDir dir;
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, r(0), v(0), v(0), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    TranslationResult result = translate_unit(unit);
    ASSERT_TRUE(result.shader) << result.shader.error();
    std::string text = result.shader->glsl;
    // The erased line is 15 characters long with its newline. main() still assigns address, so the
    // name is sure to be used without a declaration.
    text.erase(text.find("ivec3 address;\n"), 15);
    EXPECT_FALSE(compile_vertex_shader(text));
    auto path = dir / "broken.vert";
    write_file(path, text.data(), text.size());
    auto compiled = run_tool({"glslangValidator", "-V", "--target-env", "vulkan1.3", "-S", "vert", path.string(), "-o",
                              (dir / "broken.spv").string()});
    EXPECT_FALSE(compiled.success());
    // glslangValidator prints its diagnostics on standard output, so the name is looked for there
    // and not in the error stream.
    EXPECT_NE(compiled.out.find("address"), std::string::npos) << compiled.out;
}

}  // namespace
