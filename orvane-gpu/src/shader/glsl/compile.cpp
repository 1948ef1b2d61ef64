// GLSL 450 to SPIR-V through glslang, then the SPIRV-Tools validator for
// Vulkan 1.3 with every check. The only file that includes either library.
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>

#include "orvane_gpu/shader/glsl.h"

namespace orvane_gpu::shader {

namespace {

// Guards glslang's process-wide start-up, so that however many threads call compile,
// InitializeProcess runs once and the others wait until it is done.
std::once_flag glslang_ready;

// The views point into text, so text must outlive them. Blank lines are kept, which makes index +
// 1 the line number. A final newline adds no extra entry: "a\nb\n" gives two lines, and an empty
// text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// One diagnostic with the source line under it and a caret at the column.
std::string render(std::string_view message, const std::vector<std::string_view>& source, std::size_t line, std::size_t column) {
    std::string out = fmt::format("error: {}\n --> {}:{}:{}\n", message, translated_source_name, line, column);
    if (line >= 1 && line <= source.size()) {
        std::string number = std::to_string(line);
        std::string pad(number.size(), ' ');
        out += fmt::format("{} |\n{} | {}\n{} | {}^\n", pad, number, source[line - 1], pad, std::string(column - 1, ' '));
    }
    return out;
}

// glslang reports "ERROR: <name>:<line>: '<token>' : <message>"; it gives
// lines only, so the column is where the token first appears on its line.
std::string render_front_end_log(std::string_view log, const std::string& text) {
    auto source = split_lines(text);
    std::string out;
    std::string prefix = fmt::format("ERROR: {}:", translated_source_name);
    for (std::string_view entry : split_lines(log)) {
        if (!entry.starts_with("ERROR: ")) continue;
        // An error without the source name carries no line to point at, so it is printed without
        // an excerpt.
        if (!entry.starts_with(prefix)) {
            std::string_view message = entry.substr(7);
            if (message.find("compilation errors") != std::string_view::npos) continue;  // the summary
            out += fmt::format("error: {}\n --> {}\n", message, translated_source_name);
            continue;
        }
        std::string_view rest = entry.substr(prefix.size());
        std::size_t colon = rest.find(':');
        std::size_t line = 0;
        // For "12: 'x' : message" this reads 12. Without digits the line stays 0, which render
        // accepts.
        for (char ch : rest.substr(0, colon))
            if (ch >= '0' && ch <= '9') line = line * 10 + static_cast<std::size_t>(ch - '0');
        std::string_view message = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
        while (message.starts_with(' ')) message.remove_prefix(1);
        std::size_t column = 1;
        if (message.starts_with('\'')) {
            std::size_t close = message.find('\'', 1);
            // A missing closing quote gives an empty token, and the column then stays 1.
            std::string_view token = message.substr(1, close == std::string_view::npos ? 0 : close - 1);
            if (!token.empty() && line >= 1 && line <= source.size()) {
                // In "vec4 a = b;" the token a is found at offset 5, which becomes column 6.
                std::size_t at = source[line - 1].find(token);
                if (at != std::string_view::npos) column = at + 1;
            }
        }
        out += render(message, source, line, column);
    }
    // When no entry was recognised the whole log is passed on, so a failure still has a message.
    if (out.empty()) out = fmt::format("error: {}\n --> {}\n", log, translated_source_name);
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

std::expected<std::vector<std::uint32_t>, std::string> compile(const std::string& text) {
    std::call_once(glslang_ready, [] { glslang::InitializeProcess(); });
    glslang::TShader shader(EShLangVertex);
    // glslang stores pointers to these arrays and not copies, so they must stay alive until parse
    // returns. The name is read as a C string, so translated_source_name has to end in a null
    // character.
    const char* strings[] = {text.c_str()};
    const int lengths[] = {static_cast<int>(text.size())};
    const char* names[] = {translated_source_name.data()};
    shader.setStringsWithLengthsAndNames(strings, lengths, names, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, EShLangVertex, glslang::EShClientVulkan, 100);
    // The Vulkan and SPIR-V versions here go with SPV_ENV_VULKAN_1_3 below. Change them together,
    // or the validator judges the module by other rules than it was written for.
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
    shader.setEntryPoint("main");
    shader.setPreamble("");
    auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    if (!shader.parse(GetDefaultResources(), 450, false, messages))
        return std::unexpected(render_front_end_log(shader.getInfoLog(), text));
    // Declared after the shader and so destroyed before it, the order glslang asks for when a
    // shader has been linked into a program.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) return std::unexpected(render_front_end_log(program.getInfoLog(), text));
    std::vector<std::uint32_t> words;
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    options.validate = false;  // SPIRV-Tools validates below with every check
    glslang::GlslangToSpv(*program.getIntermediate(EShLangVertex), words, &logger, &options);
    std::string errors = logger.getAllMessages();
    // The logger returns one text for all severities, so errors are found by searching it. No
    // words at all is a failure even when nothing was logged.
    if (words.empty() || errors.find("error") != std::string::npos)
        return std::unexpected(errors.empty() ? std::string("the SPIR-V writer produced no words") : errors);
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string validation;
    tools.SetMessageConsumer([&](spv_message_level_t level, const char*, const spv_position_t& position, const char* message) {
        // Lower levels are more severe, so this keeps fatal, internal and plain errors and drops
        // warnings and notes.
        if (level > SPV_MSG_ERROR) return;
        validation += fmt::format("error: {}\n --> {} (SPIR-V word {})\n", message, translated_source_name, position.index);
    });
    spvtools::ValidatorOptions checks;
    if (!tools.Validate(words.data(), words.size(), checks)) {
        if (validation.ends_with('\n')) validation.pop_back();
        return std::unexpected(validation.empty() ? std::string("the SPIR-V module failed validation") : validation);
    }
    return words;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> compile_vertex_shader(const std::string& text) {
    // Exceptions end here, for instance a failed allocation inside either library, and become an
    // ordinary error string for the caller.
    try {
        return compile(text);
    } catch (...) {
        return std::unexpected(std::string("the shader compiler failed internally"));
    }
}

}  // namespace orvane_gpu::shader
