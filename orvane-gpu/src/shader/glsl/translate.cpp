// translate_vertex_shader: leaders, runs, the body in one of two forms inside
// the frame, compilation, and the result with its log line.
#include <chrono>

#include <fmt/format.h>

#include "orvane_gpu/shader/glsl.h"
#include "platform/log.h"
#include "writer.h"

namespace orvane_gpu::shader {

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so adjusting the system time cannot distort the logged durations.
double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Without flow_runs each instruction of the program may add leaders, reachable or not. With it,
// only the flow instructions that end a found run do.
std::set<std::uint32_t> leaders_of(std::span<const DecodedInstruction> instructions, std::uint32_t entry,
                                   const RunMap* flow_runs) {
    std::set<std::uint32_t> leaders{entry};
    if (!flow_runs) {
        for (std::uint32_t p = 0; p < instructions.size(); ++p) add_leaders(instructions[p], p, leaders);
        return leaders;
    }
    for (const auto& [start, run] : *flow_runs)
        if (run.end == RunEnd::Flow) add_leaders(instructions[run.end_pc], run.end_pc, leaders);
    return leaders;
}

// Leaders, runs and the text; the failures of the analysis are messages.
std::expected<std::string, std::string> write_shader(const TranslationJob& job, const TranslationHooks* hooks) {
    std::span<const DecodedInstruction> instructions = job.program->instructions;
    // Called within the try block of translate, so an exception thrown by the hook becomes a
    // failed translation.
    if (hooks && hooks->during_analysis) hooks->during_analysis();
    auto first = find_runs(instructions, leaders_of(instructions, job.entry, nullptr), job.entry);
    if (!first) return std::unexpected(first.error());
    // The first search cuts at every possible target, even those named by words that never
    // execute. The second uses only targets of flow code the first one reached, so needless cuts
    // disappear and runs grow longer.
    auto runs = find_runs(instructions, leaders_of(instructions, job.entry, &*first), job.entry);
    if (!runs) return std::unexpected(runs.error());
    std::uint64_t size = 0;
    bool switch_form = false;
    for (const auto& [start, run] : *runs) {
        size += run.cost();
        // A single run ending in flow control puts the whole program in the switch form.
        switch_form = switch_form || run.end == RunEnd::Flow;
    }
    if (size > max_translated_instructions)
        return std::unexpected(fmt::format("{} reachable instructions, more than {}", size, max_translated_instructions));
    // inputs_read starts empty and fills up while the body is written, which is why the body goes
    // into its own string before the text ahead of it is assembled.
    ProgramContext context{instructions, job.program->input_mask, 0};
    std::string body;
    if (switch_form) write_switch_form(context, *runs, job.entry, body);
    else write_straight_form(context, *runs, job.entry, body);
    std::string text;
    text.reserve(body.size() + 8192);
    text += shader_header();
    if (switch_form) text += block_state();
    text += "void run() {\n";
    // Loads just the inputs the body mentions: bits 0b101 give v0 and v2. Declared at the top of
    // run, they are visible in every switch case and fetched once per vertex.
    for (unsigned r = 0; r < 16; ++r)
        if ((context.inputs_read >> r) & 1) text += fmt::format("    vec4 v{0} = input_register({0}u);\n", r);
    text += body;
    text += "}\n\n";
    text += shader_main(job.semantics, switch_form);
    return text;
}

TranslationResult translate(const TranslationJob& job, const TranslationHooks* hooks) {
    auto start = Clock::now();
    // The empty error is a placeholder that either branch below replaces.
    TranslationResult result{job.hash, job.entry, job.semantics, std::unexpected(std::string())};
    std::expected<std::string, std::string> text = std::unexpected(std::string());
    try {
        text = write_shader(job, hooks);
    } catch (...) {
        text = std::unexpected(std::string("the translation panicked"));
    }
    if (text) {
        // The edit comes before compilation, so the text kept in the result is the one the words
        // were made from.
        if (hooks && hooks->edit_text) hooks->edit_text(*text);
        auto words = compile_vertex_shader(*text);
        if (words) result.shader = TranslatedShader{std::move(*words), std::move(*text)};
        else result.shader = std::unexpected(std::move(words.error()));
    } else {
        result.shader = std::unexpected(std::move(text.error()));
    }
    // Failure is reported at debug level only, as the program can still be interpreted.
    if (result.shader)
        platform::log::debug(programs_target, "translated program {:016X} from {} in {:.1f} ms", job.hash, job.entry,
                             milliseconds_since(start));
    else
        platform::log::debug(programs_target, "program {:016X} from {} stays interpreted, {}", job.hash, job.entry,
                             result.shader.error());
    return result;
}

}  // namespace

CompileResult translate_vertex_shader(CompileJob job, const TranslationHooks* hooks) {
    // A pipeline job travels through the same entry point. It comes back as its own result, with
    // create run on the calling thread if there is one.
    if (auto* pipeline = std::get_if<PipelineJob>(&job)) {
        auto start = Clock::now();
        PipelineJob done = std::move(*pipeline);
        if (done.create) done.result = done.create();
        platform::log::debug(pipelines_target, "compiled a pipeline while drawing went on, in {:.1f} ms", milliseconds_since(start));
        return done;
    }
    // The job's reference to the program ends with this call, on every path.
    TranslationJob translation = std::move(std::get<TranslationJob>(job));
    TranslationResult result = translate(translation, hooks);
    translation.program.reset();
    return result;
}

}  // namespace orvane_gpu::shader
