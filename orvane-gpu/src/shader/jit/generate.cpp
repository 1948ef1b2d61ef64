// Code generation: planning the states a program passes through from its
// entry point, then emitting them with the instruction lowering. This build
// plans straight code: arithmetic, Nop, Unknown, SetEmit and Emit up to End
// or the end of program memory; a program that reaches any other flow
// instruction from its entry is refused.
#include "generate.h"

#include <array>
#include <vector>

#include "orvane_gpu/shader/jit/lowering.h"

namespace orvane_gpu::shader::jit {

namespace {

constexpr std::uint32_t max_frames = 16;
constexpr std::uint32_t step_budget = 65536;

enum class PlanKind : std::uint8_t { Step, Finish };

struct Plan {
    PlanKind kind = PlanKind::Finish;
    std::uint32_t pc = 0;
};

bool is_straight(Opcode kind) {
    switch (kind) {
        case Opcode::Nop:
        case Opcode::Unknown:
        case Opcode::SetEmit:
        case Opcode::Emit:
        case Opcode::Cmp:
        case Opcode::MadI:
        case Opcode::Mad: return true;
        default: return static_cast<unsigned>(kind) <= 21;
    }
}

// Steps are counted only in programs that can loop: any Loop, Break or
// BreakC, or a jump or IF that leads backwards, reachable or not.
bool needs_step_counter(const PreparedProgram& program) {
    for (std::uint32_t pc = 0; pc < program.instructions.size(); ++pc) {
        const DecodedInstruction& in = program.instructions[pc];
        std::uint32_t dst = flow::dest(in.word);
        switch (in.kind) {
            case Opcode::Loop:
            case Opcode::Break:
            case Opcode::BreakC: return true;
            case Opcode::JmpC:
            case Opcode::JmpU:
                if (dst <= pc) return true;
                break;
            case Opcode::IfU:
            case Opcode::IfC:
                if (dst + flow::num(in.word) <= pc) return true;
                break;
            default: break;
        }
    }
    return false;
}

// The states from the entry, in order; empty when the program is refused.
std::vector<Plan> plan_program(const PreparedProgram& program, std::uint32_t entry) {
    std::vector<Plan> plans;
    for (std::uint32_t pc = entry;; ++pc) {
        if (pc >= program_words || pc >= program.instructions.size()) break;
        Opcode kind = program.instructions[pc].kind;
        if (kind == Opcode::End) break;
        if (!is_straight(kind)) return {};
        plans.push_back({PlanKind::Step, pc});
    }
    plans.push_back({PlanKind::Finish, 0});
    return plans;
}

struct Emitter {
    FunctionBuilder& b;
    const PreparedProgram& program;
    Lowering lower;
    std::array<Variable, max_frames> loop_counters{};
    Variable steps_left{};
    bool counting = false;

    Emitter(FunctionBuilder& builder, const PreparedProgram& p, HelperRefs helpers)
        : b(builder), program(p), lower(builder, helpers, p.output_mask) {
        for (Variable& v : loop_counters) {
            v = b.declare(VariableType::I32);
            b.define(v, b.i32(0));
        }
        steps_left = b.declare(VariableType::I32);
        b.define(steps_left, b.i32(step_budget));
        counting = needs_step_counter(p);
    }

    void count_step() {
        if (counting) b.define(steps_left, b.sub(b.use(steps_left), b.i32(1)));
    }

    void emit_step(std::uint32_t pc) {
        count_step();
        const DecodedInstruction& in = program.instructions[pc];
        switch (in.kind) {
            case Opcode::Emit: lower.call_emit(); break;
            case Opcode::SetEmit: lower.call_set_emit(in.word); break;
            case Opcode::Nop: break;
            default: lower.emit_alu(in); break;
        }
    }

    void emit_finish() {
        lower.store_outputs();
        b.ret(b.i32(0));
    }
};

}  // namespace

bool generate_code(FunctionBuilder& builder, const PreparedProgram& program, std::uint32_t entry, HelperRefs helpers) {
    std::vector<Plan> plans = plan_program(program, entry);
    if (plans.empty()) return false;

    Emitter e(builder, program, helpers);
    Block exit = builder.create_block();
    builder.seal(builder.entry_block());
    for (const Plan& plan : plans) {
        if (plan.kind == PlanKind::Step) e.emit_step(plan.pc);
        else e.emit_finish();
    }
    builder.switch_to(exit);
    builder.ret(builder.i32(1));
    builder.seal(exit);
    return true;
}

}  // namespace orvane_gpu::shader::jit
