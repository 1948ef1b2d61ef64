#pragma once
// Planning of a compiled shader program: every point of control reachable
// from the entry (a pc under a stack of open CALL, IF and LOOP blocks) and
// what to emit for it. Emission (generate_code) follows the plan.
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_gpu/shader/program.h"

namespace orvane_gpu::shader::jit {

inline constexpr std::uint32_t max_plan_frames = 16;
inline constexpr std::size_t max_plan_states = 16385;
inline constexpr std::uint64_t region_cost_limit = 16384;
inline constexpr std::uint32_t region_depth_limit = 8;

struct PlanFrame {
    std::uint32_t loop = 0;   // 1 for a LOOP block, 0 for CALL and IF
    std::uint32_t index = 0;  // integer uniform of a LOOP
    std::uint32_t trigger_pc = 0;
    std::uint32_t after_pc = 0;
    std::uint32_t start_pc = 0;

    bool operator==(const PlanFrame& o) const {
        return loop == o.loop && (loop == 0 || index == o.index) && trigger_pc == o.trigger_pc &&
               after_pc == o.after_pc && start_pc == o.start_pc;
    }
};

struct PlanState {
    std::uint32_t pc = 0;  // past 4095: the end
    std::vector<PlanFrame> stack;
    bool operator==(const PlanState&) const = default;
};

enum class PlanKind : std::int8_t { None = -1, Finish, Goto, LoopEnd, Step, UniformBranch, LaneBranch };
enum class RegionKind : std::uint8_t { NoRegion, IfRegion, JumpRegion };

struct Plan {
    PlanKind kind = PlanKind::None;
    std::uint32_t pc = 0;
    std::uint32_t depth = 0;      // Step: stack length; LoopEnd: the loop frame's depth
    std::uint32_t index = 0;      // LoopEnd: integer uniform
    std::uint32_t successor = 0;  // Goto, Step; LoopEnd: the again-state
    std::uint32_t exit = 0;       // LoopEnd
    std::uint32_t taken = 0;      // branches
    std::uint32_t not_taken = 0;
    RegionKind region = RegionKind::NoRegion;
    // IfRegion: [first_start, first_end) then [second_start, second_end);
    // JumpRegion: [first_start, first_end) with the jump target in second_start.
    std::uint32_t first_start = 0, first_end = 0, second_start = 0, second_end = 0;
    std::uint32_t join = 0;
};

struct PlannedState {
    PlanState state;
    Plan plan;
    std::uint32_t references = 0;  // plan edges into the state (the entry counts one)
    bool check = false;            // entered by a branch edge
};

struct ProgramPlan {
    std::vector<PlannedState> states;  // state 0 is the entry
    std::uint64_t region_cost = 0;
    bool step_counter = false;
};

// The plan of `program` from `entry`, or nothing when it is refused (more
// than 16,385 states, more than 16 frames, a LOOP met with 16 open).
std::optional<ProgramPlan> plan_program(const PreparedProgram& program, std::uint32_t entry);

// Whether any of the 4096 instructions, reachable or not, can make the
// program loop: Loop, Break, BreakC, or a JMP or IF leading backwards.
bool needs_step_counter(const PreparedProgram& program);

// The emission order: a depth-first walk from state 0, reversed post-order.
std::vector<std::uint32_t> emission_order(const ProgramPlan& plan);

}  // namespace orvane_gpu::shader::jit
