// Code generation: the plan of the program, emitted state by state in the
// emission order. Straight stretches (states with one reference and no
// check flag) run together in one block; blocks are sealed as soon as the
// last branch into them is emitted.
#include "generate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "orvane_gpu/shader/jit/context.h"
#include "orvane_gpu/shader/jit/lowering.h"
#include "orvane_gpu/shader/jit/plan.h"

namespace orvane_gpu::shader::jit {

namespace {

// Turns a shader program into code that runs several lanes side by side. generate_code plans the
// program into states, has an Emitter write them, and ends with a shared exit that returns 1,
// against 0 for a finished program. A branch gets its targets from block_for_state, is emitted,
// and is followed by seal_reached_blocks, which counts down the references left; that order must
// hold. Lanes that disagree on a condition run both sides under masks in emit_region, or leave
// through the exit. Loop counts, aL and the step budget live in builder variables shared by the
// states.
constexpr std::uint32_t step_budget = 65536;
// The test is steps_left < 16384, so a check leaves through the exit once more than 65536 - 16384
// = 49152 steps have been counted.
constexpr std::uint32_t step_floor = 16384;  // a checked entry below this gives up
// Generated code reads the uniforms straight from the context by these byte offsets, so they must
// come from the same JitContext layout that the host fills.
constexpr auto int_uniforms_offset = static_cast<std::uint32_t>(offsetof(JitContext, int_uniforms));
constexpr auto bool_uniforms_offset = static_cast<std::uint32_t>(offsetof(JitContext, bool_uniforms));

[[noreturn]] void stop(const char* what) {
    std::fprintf(stderr, "shader jit: %s\n", what);
    std::abort();
}

// Lanes that jumped ahead inside a region, waiting for the emission to reach their target.
struct Pending {
    std::uint32_t target;
    Value mask;
};

struct Emitter {
    FunctionBuilder& b;
    const PreparedProgram& program;
    const ProgramPlan& plan;
    Lowering lower;
    std::array<Variable, max_plan_frames> loop_counters{};
    Variable steps_left{};
    Block exit{};
    std::vector<std::optional<Block>> blocks;
    std::vector<bool> emitted;
    std::vector<std::uint32_t> remaining;
    std::vector<std::uint32_t> targets;  // of the branch being emitted
    std::vector<std::pair<Block, std::uint32_t>> checks;

    // Emits code as well as setting fields: the variables get their first values in the block the
    // builder stands in, so it must be constructed while that is the entry block. Otherwise some
    // path could load a variable never stored.
    Emitter(FunctionBuilder& builder, const PreparedProgram& p, const ProgramPlan& pl, HelperRefs helpers)
        : b(builder), program(p), plan(pl), lower(builder, helpers, p.output_mask) {
        for (Variable& v : loop_counters) {
            v = b.declare(VariableType::I32);
            b.define(v, b.i32(0));
        }
        steps_left = b.declare(VariableType::I32);
        b.define(steps_left, b.i32(step_budget));
        exit = b.create_block();
        std::size_t n = plan.states.size();
        blocks.resize(n);
        emitted.assign(n, false);
        remaining.resize(n);
        for (std::size_t i = 0; i < n; ++i) remaining[i] = plan.states[i].references;
    }

    const DecodedInstruction& at(std::uint32_t pc) const { return program.instructions[pc]; }

    // Creates the block on first demand, since a state that simply continues a straight run never
    // needs one.
    Block block_of(std::uint32_t s) {
        if (!blocks[s]) blocks[s] = b.create_block();
        return *blocks[s];
    }

    void count_step() {
        if (plan.step_counter) b.define(steps_left, b.sub(b.use(steps_left), b.i32(1)));
    }

    // Gives the block a branch to state s must name. A checked state gets a fresh check block in
    // between, and its reference is counted later, when emit_step_checks writes the real branch.
    // An unchecked one is noted in targets for the next seal_reached_blocks.
    Block block_for_state(std::uint32_t s) {
        if (plan.step_counter && plan.states[s].check) {
            Block check = b.create_block();
            checks.push_back({check, s});
            return check;
        }
        targets.push_back(s);
        return block_of(s);
    }

    // Must follow the branch, because the builder aborts on a branch into a sealed block. A state
    // named twice by one branch stands in targets twice and is counted down twice, matching its
    // two references.
    void seal_reached_blocks() {
        for (auto it = targets.rbegin(); it != targets.rend(); ++it)
            if (--remaining[*it] == 0) b.seal(block_of(*it));
        targets.clear();
    }

    // Fills the check blocks left by block_for_state. It moves the insertion point, so it may run
    // just after a state has been ended. Each check block has a single branch into it and can be
    // sealed at once.
    void emit_step_checks() {
        while (!checks.empty()) {
            auto [check, s] = checks.back();
            checks.pop_back();
            b.seal(check);
            b.switch_to(check);
            Value low = b.compare(IntCompare::SignedLess, b.use(steps_left), b.i32(step_floor));
            targets.push_back(s);
            Block target = block_of(s);
            b.branch(low, exit, target);
            seal_reached_blocks();
        }
    }

    // Continues in a new block that only the branch just emitted enters.
    void continue_in(Block next) {
        seal_reached_blocks();
        b.seal(next);
        b.switch_to(next);
    }

    void emit_step(const Plan& p) {
        count_step();
        const DecodedInstruction& in = at(p.pc);
        switch (in.kind) {
            case Opcode::Loop: {
                // Reads the packed word at run time: the low byte becomes the repeat count, the
                // next one the start of aL. The signed shift is harmless because the mask drops
                // the copied sign bits. The step is read again at the loop's end.
                Value u = b.load_i32(lower.context(), int_uniforms_offset + 4 * flow::int_index(in.word));
                b.define(loop_counters[p.depth], b.bit_and(u, b.i32(0xFF)));
                b.define(lower.registers().aL, b.bit_and(b.shift_right_signed(u, 8), b.i32(0xFF)));
                break;
            }
            case Opcode::Emit: lower.call_emit(); break;
            case Opcode::SetEmit: lower.call_set_emit(in.word); break;
            // Break and Call have no code of their own; where they lead is already the successor
            // in the plan.
            case Opcode::Break:
            case Opcode::Call:
            case Opcode::Nop: break;
            default: lower.emit_alu(in); break;
        }
    }

    // Emits the instructions from a up to end in one straight line, with mask naming the lanes
    // that take effect. Both sides of an If are emitted and counted as steps, whichever lanes need
    // them. An empty range emits nothing.
    void emit_region(std::uint32_t a, std::uint32_t end, Value mask, std::vector<Pending> pending) {
        while (a < end) {
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->target == a) {
                    // Lanes that jumped here wake up: with 1100 running and 0011 waiting for this
                    // pc, the mask becomes 1111.
                    mask = b.bit_or(mask, it->mask);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            count_step();
            const DecodedInstruction& in = at(a);
            a = a + 1;
            std::uint32_t dst = flow::dest(in.word);
            switch (in.kind) {
                case Opcode::IfU:
                case Opcode::IfC: {
                    Value g = in.kind == Opcode::IfU ? lower.bool_uniform_mask(flow::bool_index(in.word), 0)
                                                     : lower.condition_mask(in.word);
                    // The sides run under complementary masks. mask itself is not changed, so both
                    // groups go on together after the If.
                    emit_region(a, std::max(a, dst), b.bit_and(mask, g), {});
                    emit_region(dst, dst + flow::num(in.word), b.bit_and(mask, b.bit_not(g)), {});
                    a = dst + flow::num(in.word);
                    break;
                }
                case Opcode::JmpU:
                case Opcode::JmpC: {
                    Value f = in.kind == Opcode::JmpU ? lower.bool_uniform_mask(flow::bool_index(in.word), in.word & 1)
                                                      : lower.condition_mask(in.word);
                    // The jumping lanes are parked and taken out of mask. The target has to lie
                    // ahead, since pending is compared with a position that just moves forward.
                    pending.push_back({dst, b.bit_and(mask, f)});
                    mask = b.bit_and(mask, b.bit_not(f));
                    break;
                }
                default: {
                    // The old predicate is put back so that code emitted after the region is not
                    // masked by accident.
                    std::optional<Value> previous = lower.predicate;
                    lower.predicate = mask;
                    lower.emit_alu(in);
                    lower.predicate = previous;
                    break;
                }
            }
        }
        // Lanes still pending rejoin with the join-state.
    }

    // Emits state `s` and the straight run after it, up to a branch or an end.
    void emit_state(std::uint32_t s) {
        for (;;) {
            emitted[s] = true;
            const Plan& p = plan.states[s].plan;
            std::uint32_t next = 0;
            switch (p.kind) {
                case PlanKind::Finish:
                    lower.store_outputs();
                    b.ret(b.i32(0));
                    return;
                case PlanKind::Goto: next = p.successor; break;
                case PlanKind::LoopEnd: {
                    // Shifting left by 8 and back by 24 sign-extends bits 16 to 23: 0x00FE0503
                    // becomes 0xFE050300 and then -2. aL is stepped before the count is tested, so
                    // it also moves after the last pass, as in unwind_blocks.
                    Value z = b.shift_right_signed(
                        b.shift_left(b.load_i32(lower.context(), int_uniforms_offset + 4 * p.index), 8), 24);
                    Variable aL = lower.registers().aL;
                    b.define(aL, b.add(b.use(aL), z));
                    Value c = b.use(loop_counters[p.depth]);
                    Value more = b.compare(IntCompare::NotEqual, c, b.i32(0));
                    Block again = b.create_block();
                    Block done = block_for_state(p.exit);
                    b.branch(more, again, done);
                    continue_in(again);
                    // Uses the count loaded before the branch and lowers it on the repeating path
                    // alone.
                    b.define(loop_counters[p.depth], b.sub(c, b.i32(1)));
                    next = p.successor;
                    break;
                }
                case PlanKind::Step:
                    emit_step(p);
                    next = p.successor;
                    break;
                case PlanKind::UniformBranch: {
                    count_step();
                    const DecodedInstruction& in = at(p.pc);
                    Value word = b.load_i32(lower.context(), bool_uniforms_offset);
                    // Uniforms are the same for all lanes, so this can be a real branch. The
                    // result is the bare bit, not 1, which is enough because branch tests for
                    // nonzero.
                    Value t = b.bit_and(word, b.i32(1u << flow::bool_index(in.word)));
                    Block taken = block_for_state(p.taken);
                    Block not_taken = block_for_state(p.not_taken);
                    if (in.kind == Opcode::JmpU && (in.word & 1)) b.branch(t, not_taken, taken);
                    else b.branch(t, taken, not_taken);
                    seal_reached_blocks();
                    return;
                }
                case PlanKind::LaneBranch: {
                    count_step();
                    Value m = lower.condition_mask(at(p.pc).word);
                    Value all = b.all_true(m);
                    Block taken = block_for_state(p.taken);
                    // mixed_or_none and mixed are not plan states, so they stay out of the
                    // reference counts and continue_in seals them.
                    Block mixed_or_none = b.create_block();
                    b.branch(all, taken, mixed_or_none);
                    continue_in(mixed_or_none);
                    Value any = b.any_true(m);
                    if (p.region == RegionKind::NoRegion) {
                        // Requested after continue_in, not earlier: that call counts down what is
                        // in targets and could seal this block before the branch below enters it.
                        Block not_taken = block_for_state(p.not_taken);
                        // Some lanes agree and some do not, and the plan has no region to run both
                        // ways, so the code gives up with 1.
                        b.branch(any, exit, not_taken);
                        seal_reached_blocks();
                        return;
                    }
                    Block mixed = b.create_block();
                    Block not_taken = block_for_state(p.not_taken);
                    b.branch(any, mixed, not_taken);
                    continue_in(mixed);
                    Value n = b.bit_not(m);
                    if (p.region == RegionKind::IfRegion) {
                        emit_region(p.first_start, p.first_end, m, {});
                        emit_region(p.second_start, p.second_end, n, {});
                    } else {
                        // Lanes that do not jump run from first_start; those that do wait with
                        // mask m until second_start.
                        emit_region(p.first_start, p.first_end, n, {Pending{p.second_start, m}});
                    }
                    next = p.join;
                    break;
                }
                case PlanKind::None: stop("every state planned");
            }
            const PlannedState& following = plan.states[next];
            // With a single reference nothing else can enter the state, so it continues in this
            // block without a jump. A state that closes a cycle has a second reference and stops
            // the run.
            if (following.references == 1 && !following.check) {
                s = next;
                continue;
            }
            b.jump(block_for_state(next));
            seal_reached_blocks();
            return;
        }
    }
};

}  // namespace

bool generate_code(FunctionBuilder& builder, const PreparedProgram& program, std::uint32_t entry, HelperRefs helpers) {
    // Planned before the Emitter exists, because its constructor already emits and a refusal must
    // leave the builder untouched.
    std::optional<ProgramPlan> plan = plan_program(program, entry);
    if (!plan) return false;
    for (const PlannedState& s : plan->states)
        if (s.plan.kind == PlanKind::None) stop("every state planned");
    std::vector<std::uint32_t> order = emission_order(*plan);

    Emitter e(builder, program, *plan, helpers);
    builder.seal(builder.entry_block());
    const PlannedState& first = plan->states[0];
    // Being the start counts as one reference of state 0; more than one means that something also
    // leads back to it and it needs a block of its own.
    if (first.references == 1 && !first.check) {
        e.emit_state(0);
    } else {
        builder.jump(e.block_for_state(0));
        e.seal_reached_blocks();
    }
    e.emit_step_checks();
    for (std::uint32_t s : order) {
        // Already written as part of another state's straight run.
        if (e.emitted[s]) continue;
        builder.switch_to(e.block_of(s));
        e.emit_state(s);
        e.emit_step_checks();
    }
    // Sealed last, since step checks and mixed lanes can branch to it until the final state is
    // emitted.
    builder.switch_to(e.exit);
    builder.ret(builder.i32(1));
    builder.seal(e.exit);
    return true;
}

}  // namespace orvane_gpu::shader::jit
