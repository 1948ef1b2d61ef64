#pragma once
// Translation of vertex programs into GLSL 450 vertex shaders compiled to
// SPIR-V, for the hardware rasterizer's compile threads. A program that
// cannot be translated stays interpreted; its result carries the reason.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_gpu/shader/program.h"

namespace orvane_gpu::shader {

inline constexpr std::string_view programs_target = "orvane_gpu::programs";
inline constexpr std::string_view pipelines_target = "orvane_gpu::pipelines";
inline constexpr std::string_view translated_source_name = "translated vertex shader";

inline constexpr std::uint32_t max_translated_instructions = 1024;
inline constexpr std::size_t max_flow_states = 65536;
inline constexpr std::size_t max_open_blocks = 16;

// Which output register component feeds each stage output slot:
// 0xFFFFFFFF empty, below 64 register v / 4 component v % 4.
using OutputSlots = std::array<std::uint32_t, 24>;
inline constexpr std::uint32_t empty_slot = 0xFFFFFFFF;

struct TranslationJob {
    SharedProgram program;
    std::uint64_t hash = 0;
    std::uint32_t entry = 0;
    OutputSlots semantics{};
};

struct TranslatedShader {
    std::vector<std::uint32_t> spirv;
    std::string glsl;
};

struct TranslationResult {
    std::uint64_t hash = 0;
    std::uint32_t entry = 0;
    OutputSlots semantics{};
    std::expected<TranslatedShader, std::string> shader;
};

// A pipeline build of the hardware rasterizer's, run here unread: `create`
// builds the pipeline on the calling thread and gives its handle or a
// message, which comes back in `result`.
struct PipelineJob {
    std::function<std::expected<std::uint64_t, std::string>()> create;
    std::optional<std::expected<std::uint64_t, std::string>> result;
};

using CompileJob = std::variant<TranslationJob, PipelineJob>;
using CompileResult = std::variant<TranslationResult, PipelineJob>;

// Test seams: a change to the finished text before it is compiled, and a
// step run inside the analysis guard.
struct TranslationHooks {
    std::function<void(std::string&)> edit_text;
    std::function<void()> during_analysis;
};

// Never fails as a call: a failed translation is its result's message.
CompileResult translate_vertex_shader(CompileJob job, const TranslationHooks* hooks = nullptr);

// The reachability analysis.
struct BlockFrame {
    std::uint32_t end = 0;
    std::uint32_t return_pc = 0;
    std::uint32_t start = 0;
    bool loop = false;
    auto operator<=>(const BlockFrame&) const = default;
};
struct FlowState {
    std::uint32_t pc = 0;
    std::vector<BlockFrame> stack;
    auto operator<=>(const FlowState&) const = default;
};
enum class RunEnd : std::uint8_t { Continue, Stop, Flow };
struct CodeRun {
    std::vector<std::uint32_t> pcs;
    RunEnd end = RunEnd::Continue;
    std::uint32_t end_pc = 0;
    std::uint32_t cost() const { return static_cast<std::uint32_t>(pcs.size()) + (end == RunEnd::Continue ? 0 : 1); }
};
using RunMap = std::map<std::uint32_t, CodeRun>;

// Flow-control instructions that end a run (all but Nop, Emit and SetEmit).
bool ends_run(Opcode kind);
// The leaders a flow-control instruction at `pc` adds.
void add_leaders(const DecodedInstruction& in, std::uint32_t pc, std::set<std::uint32_t>& leaders);
std::expected<RunMap, std::string> find_runs(std::span<const DecodedInstruction> instructions,
                                             const std::set<std::uint32_t>& leaders, std::uint32_t entry);

// Writing the text.
struct ProgramContext {
    std::span<const DecodedInstruction> instructions;
    std::uint16_t input_mask = 0;
    std::uint16_t inputs_read = 0;  // extended by write_instruction
};
void write_instruction(ProgramContext& context, std::string& body, std::uint32_t pc, unsigned indent);
std::string compare_expression(std::uint32_t operation, std::string_view left, std::string_view right);
std::string output_component(std::uint32_t slot, std::string_view default_text);

// The frame around a translated body.
std::string shader_header();       // version, outputs, blocks, globals, functions
std::string storage_blocks();      // the Shading and Inputs blocks, shared with the generic shader
std::string block_state();         // the block arrays and enter (switch form)
std::string shader_main(const OutputSlots& semantics, bool switch_form);

// GLSL text to SPIR-V words for the vertex stage, validated for Vulkan 1.3.
std::expected<std::vector<std::uint32_t>, std::string> compile_vertex_shader(const std::string& text);

}  // namespace orvane_gpu::shader
