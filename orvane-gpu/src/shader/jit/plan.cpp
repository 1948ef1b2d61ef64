// Planning: follows every way control can take from the entry through CALL,
// IF, LOOP, BREAK and JMP, one state per pc and stack of open blocks, and
// picks for each per-lane branch whether mixed lanes can run on under masks.
// The work list and the emission-order walk are iterative: a plan can hold
// 16,385 states, far deeper than a compile thread's stack would take.
#include "orvane_gpu/shader/jit/plan.h"

#include <algorithm>
#include <unordered_map>

namespace orvane_gpu::shader::jit {

namespace {

// Hashes the pc together with the open blocks from outermost to innermost, so one pc under two
// different stacks gets two states. The multiply between words makes the order of frames count.
// Two states that collide here are still kept apart by PlanState's equality.
struct StateHash {
    std::size_t operator()(const PlanState& s) const {
        std::uint64_t h = s.pc;
        auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull; };
        for (const PlanFrame& f : s.stack) {
            mix(f.loop);
            mix(f.loop ? f.index : 0);
            mix(f.trigger_pc);
            mix(f.after_pc);
            mix(f.start_pc);
        }
        return static_cast<std::size_t>(h);
    }
};

bool is_kind(Opcode k, std::initializer_list<Opcode> kinds) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }

// Turns states into plans until the work list is empty. An index in `out.states` is a state's
// identity: states are only appended, and `index_of` maps each one back to its position. Once
// `refused` is set, whatever has been planned is thrown away by plan_program.
struct Planner {
    const PreparedProgram& program;
    ProgramPlan out;
    std::unordered_map<PlanState, std::uint32_t, StateHash> index_of;
    std::vector<std::uint32_t> work;
    bool refused = false;

    const DecodedInstruction& at(std::uint32_t pc) const { return program.instructions[pc]; }

    // Gives the index of `state`, adding and queueing it the first time it is met, which is why
    // cycles in the program still end the planning. `references` counts the ways leading in, and
    // `check` sticks once one of them has asked for it.
    std::uint32_t intern(const PlanState& state, bool check) {
        if (auto found = index_of.find(state); found != index_of.end()) {
            PlannedState& s = out.states[found->second];
            ++s.references;
            s.check = s.check || check;
            return found->second;
        }
        // Only new states count against the limit; a known one was already found above. The 0
        // returned here is just a filler, since `refused` makes plan_program drop the whole plan.
        if (out.states.size() >= max_plan_states) {
            refused = true;
            return 0;
        }
        auto index = static_cast<std::uint32_t>(out.states.size());
        // This push may move the vector, so no reference into `out.states` survives a call of
        // intern. plan_state therefore copies its state and writes the plan back by index.
        out.states.push_back(PlannedState{state, Plan{}, 1, check});
        index_of.emplace(state, index);
        work.push_back(index);
        return index;
    }

    // The state after the flow instruction at the state's pc, with its
    // condition holding or failing.
    static PlanState successor(const PlanState& s, const DecodedInstruction& in, bool holds) {
        std::uint32_t pc = s.pc;
        std::uint32_t dst = flow::dest(in.word);
        std::uint32_t num = flow::num(in.word);
        // Falling through with the stack unchanged is the starting point. Calls, breaks and jumps
        // whose condition fails keep it as it is.
        PlanState next{pc + 1, s.stack};
        switch (in.kind) {
            case Opcode::Call:
            case Opcode::CallC:
            case Opcode::CallU:
                if (holds) {
                    // The frame pops when the pc reaches its trigger. A call at 10 with dst 100
                    // and num 8 runs 100 to 107, and at 108 control returns to 11.
                    next.stack.push_back({0, 0, dst + num, pc + 1, dst});
                    next.pc = dst;
                }
                break;
            case Opcode::IfU:
            case Opcode::IfC:
                if (holds) {
                    // An If at 10 with dst 15 and num 3 runs 11 to 14 when it holds, and at 15
                    // skips on to 18. The max covers a dst at or before the If: the first part is
                    // then empty and its trigger is pc + 1, not a pc that has already gone by.
                    next.stack.push_back({0, 0, std::max(dst, pc + 1), dst + num, pc + 1});
                } else {
                    // The other way runs 15 to 17 in the same example and ends at 18. With num 0
                    // the trigger equals the new pc, so plan_state pops the frame at once.
                    next.stack.push_back({0, 0, dst + num, dst + num, dst});
                    next.pc = dst;
                }
                break;
            case Opcode::Break:
            case Opcode::BreakC:
                if (holds) {
                    // Leaving a loop also closes the Ifs and calls opened inside it, so frames go
                    // until the innermost loop has been popped. If no loop is open, the stack ends
                    // up empty and control goes on at pc + 1.
                    while (!next.stack.empty()) {
                        PlanFrame top = next.stack.back();
                        next.stack.pop_back();
                        if (top.loop) {
                            next.pc = top.after_pc;
                            break;
                        }
                    }
                }
                break;
            case Opcode::JmpC:
            case Opcode::JmpU:
                if (holds) next.pc = dst;
                break;
            default: break;
        }
        return next;
    }

    // Tells whether the words from `a` up to but not including `b` can run from top to bottom with
    // lanes switched on and off: control may only move forward, and must leave at `b` with the
    // same open blocks. `targets` is a copy, because each level adds its own jumps to it.
    bool check_region(std::uint32_t a, std::uint32_t b, std::uint32_t depth, std::vector<std::uint32_t> targets) const {
        if (depth > region_depth_limit || b < a || b > program_words) return false;
        // Holds the pcs where an instruction begins at this level. The insides of nested Ifs are
        // left out, so a jump into the middle of one is refused below.
        std::vector<std::uint32_t> starts;
        std::uint32_t i = a;
        while (i < b) {
            starts.push_back(i);
            const DecodedInstruction& in = at(i);
            std::uint32_t dst = flow::dest(in.word);
            switch (in.kind) {
                case Opcode::IfU:
                case Opcode::IfC: {
                    std::uint32_t g = dst + flow::num(in.word);
                    // The If has to end after itself, or the walk would not advance, and within
                    // the region. Both parts are then checked as regions of their own, so a jump
                    // from one part past its end is refused. The depth limit also ends the
                    // recursion when a low dst makes the second part contain the If itself.
                    if (!(i < g && g <= b)) return false;
                    if (!check_region(i + 1, std::max(i + 1, dst), depth + 1, {})) return false;
                    if (!check_region(dst, g, depth + 1, {})) return false;
                    i = g;
                    break;
                }
                case Opcode::JmpC:
                case Opcode::JmpU:
                    // A jump exactly to `b` is fine, since that is where the lanes meet again. A
                    // backward jump would need words to run twice, which one pass under masks
                    // can't do.
                    if (!(i < dst && dst <= b)) return false;
                    targets.push_back(dst);
                    ++i;
                    break;
                case Opcode::Break:
                case Opcode::End:
                case Opcode::BreakC:
                case Opcode::Call:
                case Opcode::CallC:
                case Opcode::CallU:
                case Opcode::Loop:
                case Opcode::Emit:
                // These end lanes, change the stack of open blocks or emit, so the lanes could no
                // longer be counted on to meet at `b` in the state that choose_region interns as
                // the join.
                case Opcode::SetEmit: return false;
                default: ++i; break;
            }
        }
        // Checked after the walk because jumps point forward: when a jump is read, its target
        // hasn't been visited yet.
        for (std::uint32_t t : targets)
            if (t != b && std::find(starts.begin(), starts.end(), t) == starts.end()) return false;
        return true;
    }

    // Finds where lanes that jump and lanes that don't can meet again. The end starts at `dst` and
    // moves out when a jump on the way goes further: for a jump at 10 to 14 with another at 12 to
    // 20, the end becomes 20 and the region is 11 to 19.
    std::pair<bool, std::uint32_t> jump_region_end(std::uint32_t pc, std::uint32_t dst) const {
        std::uint32_t c = dst;
        std::uint32_t i = pc + 1;
        while (i < c && i < program_words) {
            const DecodedInstruction& in = at(i);
            std::uint32_t d = flow::dest(in.word);
            if (is_kind(in.kind, {Opcode::IfU, Opcode::IfC})) {
                std::uint32_t g = d + flow::num(in.word);
                if (g > i) {
                    // An If that begins before `c` and ends after it has a jump target inside it.
                    // The end still moves to `g`, but check_region then refuses the region, as
                    // that target is no start at the outer level.
                    c = std::max(c, g);
                    if (g >= program_words) break;
                    i = g;
                    continue;
                }
            } else if (is_kind(in.kind, {Opcode::JmpC, Opcode::JmpU}) && i < d && d >= c) {
                c = d;
            }
            ++i;
        }
        return {check_region(pc + 1, c, 0, {dst}), c};
    }

    // Fills the region of a per-lane branch at `pc` and interns its join.
    void choose_region(Plan& plan, const PlanState& s, const DecodedInstruction& in) {
        std::uint32_t pc = s.pc;
        std::uint32_t dst = flow::dest(in.word);
        std::uint32_t num = flow::num(in.word);
        RegionKind kind = RegionKind::NoRegion;
        std::uint64_t cost = 0;
        std::uint32_t join = 0;
        // Filled in on a copy, so `plan` stays as it came when a check fails or the cost limit is
        // passed.
        Plan region = plan;
        switch (in.kind) {
            case Opcode::IfC: {
                std::uint32_t first_end = std::max(pc + 1, dst);
                if (check_region(pc + 1, first_end, 0, {}) && check_region(dst, dst + num, 0, {})) {
                    kind = RegionKind::IfRegion;
                    region.first_start = pc + 1;
                    region.first_end = first_end;
                    region.second_start = dst;
                    region.second_end = dst + num;
                    // The cost is the number of words in both parts, since mixed lanes run through
                    // both. The If at 10 with dst 15 and num 3 costs 4 + 3 = 7.
                    cost = (first_end - (pc + 1)) + num;
                    join = dst + num;
                }
                break;
            }
            case Opcode::CallC:
                if (check_region(dst, dst + num, 0, {})) {
                    kind = RegionKind::IfRegion;
                    region.first_start = dst;
                    region.first_end = dst + num;
                    // Lanes that don't take the call have nothing to run, so their part is empty
                    // and they wait at pc + 1, the join.
                    region.second_start = region.second_end = pc + 1;
                    cost = num;
                    join = pc + 1;
                }
                break;
            case Opcode::JmpC: {
                if (!(pc < dst)) break;
                auto [valid, e] = jump_region_end(pc, dst);
                if (!valid) break;
                if (!s.stack.empty()) {
                    // If the innermost block ends inside the region, running straight through
                    // would miss the pop of its frame. A trigger exactly at `e` is allowed: the
                    // join state is at that pc with the same stack, and plan_state pops it there.
                    std::uint32_t t = s.stack.back().trigger_pc;
                    if (pc < t && t < e) break;
                }
                kind = RegionKind::JumpRegion;
                region.first_start = pc + 1;
                region.first_end = e;
                region.second_start = dst;
                cost = e - pc - 1;
                join = e;
                break;
            }
            default: break;  // BreakC
        }
        if (kind == RegionKind::NoRegion) return;
        // The sum covers the whole plan and keeps the cost of a region that is turned down. Once
        // over the limit, no later branch gets a region either, while those chosen before keep
        // theirs.
        out.region_cost += cost;
        if (out.region_cost > region_cost_limit) return;
        region.region = kind;
        // The join has the stack of the branch itself, because nothing check_region accepts opens
        // or closes a block that outlasts the region.
        region.join = intern(PlanState{join, s.stack}, false);
        plan = region;
    }

    void plan_state(std::uint32_t index) {
        PlanState s = out.states[index].state;
        Plan plan;
        // Blocks whose trigger is this pc end here.
        bool removed = false;
        // Several blocks can end together: popping an If may move the pc to 18, which may be the
        // trigger of the call around it. The loop goes on until the top frame's trigger differs
        // from the pc.
        while (!s.stack.empty() && s.stack.back().trigger_pc == s.pc) {
            const PlanFrame top = s.stack.back();
            if (top.loop) {
                // Going round again keeps the loop's frame on the stack, while leaving pops it.
                // `depth` leaves the frame out of the count, which gives the same number the Loop
                // instruction stored before pushing it.
                plan.kind = PlanKind::LoopEnd;
                plan.index = top.index;
                plan.depth = static_cast<std::uint32_t>(s.stack.size() - 1);
                plan.successor = intern(PlanState{top.start_pc, s.stack}, false);
                PlanState exit{top.after_pc, s.stack};
                exit.stack.pop_back();
                plan.exit = intern(exit, true);
                out.states[index].plan = plan;
                return;
            }
            s.stack.pop_back();
            s.pc = top.after_pc;
            removed = true;
        }
        if (removed) {
            // The state after the pops is interned separately, so each way that arrives there,
            // with or without blocks to close, shares one plan for the instruction.
            plan.kind = PlanKind::Goto;
            plan.successor = intern(s, false);
            out.states[index].plan = plan;
            return;
        }
        plan.pc = s.pc;
        if (s.pc >= program_words) {
            plan.kind = PlanKind::Finish;
            out.states[index].plan = plan;
            return;
        }
        const DecodedInstruction& in = at(s.pc);
        switch (in.kind) {
            case Opcode::End: plan.kind = PlanKind::Finish; break;
            case Opcode::Loop: {
                if (s.stack.size() >= max_plan_frames) {
                    refused = true;
                    return;
                }
                plan.kind = PlanKind::Step;
                plan.depth = static_cast<std::uint32_t>(s.stack.size());
                std::uint32_t dst = flow::dest(in.word);
                PlanState body{s.pc + 1, s.stack};
                // `dst` is the last word of the body. A loop at 20 with dst 25 runs 21 to 25, and
                // at 26 the LoopEnd plan picks between 21 and leaving at 26.
                body.stack.push_back({1, flow::int_index(in.word), dst + 1, dst + 1, s.pc + 1});
                plan.successor = intern(body, false);
                break;
            }
            case Opcode::Break:
            case Opcode::BreakC:
            case Opcode::Call:
            case Opcode::CallC:
            case Opcode::CallU:
            case Opcode::IfU:
            case Opcode::IfC:
            case Opcode::JmpC:
            case Opcode::JmpU: {
                PlanState taken = successor(s, in, true);
                PlanState not_taken = successor(s, in, false);
                // `taken` already contains the pushed frame, so > here allows the same depth as >=
                // does for Loop, which checks before pushing. An If pushes one frame either way,
                // so looking at `taken` is enough.
                if (taken.stack.size() > max_plan_frames) {
                    refused = true;
                    return;
                }
                // Neither of these has a condition, so `not_taken` is left unused and adds no
                // state.
                if (in.kind == Opcode::Break || in.kind == Opcode::Call) {
                    plan.kind = PlanKind::Step;
                    plan.depth = static_cast<std::uint32_t>(s.stack.size());
                    plan.successor = intern(taken, false);
                    break;
                }
                plan.taken = intern(taken, true);
                plan.not_taken = intern(not_taken, true);
                if (is_kind(in.kind, {Opcode::CallU, Opcode::IfU, Opcode::JmpU})) {
                    plan.kind = PlanKind::UniformBranch;
                } else {
                    plan.kind = PlanKind::LaneBranch;
                    choose_region(plan, s, in);
                }
                break;
            }
            default:
                plan.kind = PlanKind::Step;
                plan.depth = static_cast<std::uint32_t>(s.stack.size());
                plan.successor = intern(PlanState{s.pc + 1, s.stack}, false);
                break;
        }
        out.states[index].plan = plan;
    }
};

}  // namespace

// True if a word anywhere in the program, reachable or not, is a loop or break or can send control
// to itself or backward. Calls aren't looked at: one that nests in itself adds a frame each time,
// and planning refuses it at a limit.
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
                // Both ways through an If continue at dst + num. With an If at 30, dst 10 and num
                // 5 that is 15, so control goes back.
                if (dst + flow::num(in.word) <= pc) return true;
                break;
            default: break;
        }
    }
    return false;
}

std::optional<ProgramPlan> plan_program(const PreparedProgram& program, std::uint32_t entry) {
    Planner p{program, {}, {}, {}, false};
    // The entry is put in by hand as state 0 with no open blocks; emission_order starts its walk
    // from that index. Its one reference stands for the way in from outside.
    p.out.states.push_back(PlannedState{PlanState{entry, {}}, Plan{}, 1, false});
    p.index_of.emplace(p.out.states[0].state, 0);
    p.work.push_back(0);
    while (!p.work.empty() && !p.refused) {
        std::uint32_t index = p.work.back();
        p.work.pop_back();
        p.plan_state(index);
    }
    if (p.refused) return std::nullopt;
    p.out.step_counter = needs_step_counter(program);
    return std::move(p.out);
}

// Returns the states reachable from the entry in reverse postorder: the entry is first, and a
// state comes before its successors except where a way leads back, as at the end of a loop.
std::vector<std::uint32_t> emission_order(const ProgramPlan& plan) {
    auto successors = [&plan](std::uint32_t s) {
        const Plan& p = plan.states[s].plan;
        std::vector<std::uint32_t> next;
        switch (p.kind) {
            case PlanKind::Goto:
            case PlanKind::Step: next = {p.successor}; break;
            case PlanKind::LoopEnd: next = {p.successor, p.exit}; break;
            case PlanKind::UniformBranch: next = {p.taken, p.not_taken}; break;
            case PlanKind::LaneBranch:
                next = {p.taken, p.not_taken};
                // Mixed lanes go from the region straight to the join, so it is a successor in its
                // own right.
                if (p.region != RegionKind::NoRegion) next.push_back(p.join);
                break;
            default: break;
        }
        return next;
    };
    std::vector<std::uint32_t> post;
    std::vector<bool> visited(plan.states.size(), false);
    struct Frame {
        std::uint32_t state;
        std::vector<std::uint32_t> next;
        std::size_t at = 0;
    };
    std::vector<Frame> stack;
    visited[0] = true;
    stack.push_back({0, successors(0)});
    while (!stack.empty()) {
        // `top` is invalid once a frame is pushed, so each round fetches it again, and `at`
        // remembers which successor is next.
        Frame& top = stack.back();
        if (top.at < top.next.size()) {
            std::uint32_t s = top.next[top.at++];
            if (!visited[s]) {
                visited[s] = true;
                stack.push_back({s, successors(s)});
            }
            continue;
        }
        post.push_back(top.state);
        stack.pop_back();
    }
    std::reverse(post.begin(), post.end());
    return post;
}

}  // namespace orvane_gpu::shader::jit
