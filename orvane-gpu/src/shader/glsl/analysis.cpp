// Which code a vertex program can reach from its entry point, cut into runs
// of straight instructions. Every condition counts as possibly true and
// possibly false and every loop as possibly repeating, so the runs cover
// whatever the program can reach at run time.
#include <unordered_set>

#include <fmt/format.h>

#include "orvane_gpu/shader/glsl.h"

namespace orvane_gpu::shader {

// Nop, Emit and SetEmit count as flow but just go on to the next instruction, so they can stay
// inside a run.
bool ends_run(Opcode kind) {
    return is_flow(kind) && kind != Opcode::Nop && kind != Opcode::Emit && kind != Opcode::SetEmit;
}

// Collects the places where a run must start: targets, block ends and the instruction after. A
// Call at 10 with dest 40 and num 6 adds 40, 46 and 11. For a Loop, dest is the last instruction
// of the body, hence d + 1.
void add_leaders(const DecodedInstruction& in, std::uint32_t p, std::set<std::uint32_t>& leaders) {
    std::uint32_t d = flow::dest(in.word);
    std::uint32_t n = flow::num(in.word);
    switch (in.kind) {
        case Opcode::Break:
        case Opcode::End:
        case Opcode::BreakC: leaders.insert(p + 1); break;
        case Opcode::Call:
        case Opcode::CallC:
        case Opcode::CallU:
        case Opcode::IfU:
        case Opcode::IfC: leaders.insert({d, d + n, p + 1}); break;
        case Opcode::Loop: leaders.insert({p + 1, d + 1}); break;
        case Opcode::JmpC:
        case Opcode::JmpU: leaders.insert({d, p + 1}); break;
        default: break;
    }
}

namespace {

struct StateHash {
    std::size_t operator()(const FlowState& s) const noexcept {
        std::uint64_t h = s.pc;
        for (const BlockFrame& f : s.stack) {
            std::uint64_t v = (std::uint64_t(f.end) << 32 | f.return_pc) ^ (std::uint64_t(f.start) << 1 | (f.loop ? 1 : 0));
            // Mixing after each frame makes the order of frames count; the shift brings high bits
            // back down for the next round.
            h = (h ^ v) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }
};

CodeRun make_run(std::span<const DecodedInstruction> instructions, const std::set<std::uint32_t>& leaders, std::uint32_t pc) {
    CodeRun run;
    for (std::uint32_t j = pc;; ++j) {
        // The starting pc is usually a leader itself. Without the j != pc test such a run would be
        // empty and lead only to itself.
        if (j >= program_words || j >= instructions.size() || (j != pc && leaders.contains(j))) {
            run.end = RunEnd::Continue;
            run.end_pc = j;
            return run;
        }
        Opcode kind = instructions[j].kind;
        if (kind == Opcode::End) {
            run.end = RunEnd::Stop;
            run.end_pc = j;
            return run;
        }
        if (ends_run(kind)) {
            run.end = RunEnd::Flow;
            // The flow instruction is not in pcs; end_pc names it so that successors can look at
            // it.
            run.end_pc = j;
            return run;
        }
        run.pcs.push_back(j);
    }
}

// A frame goes on only while fewer than 16 are open, as the shader's block
// arrays hold no more.
FlowState push(const FlowState& state, std::uint32_t pc, BlockFrame frame) {
    FlowState next{pc, state.stack};
    if (next.stack.size() < max_open_blocks) next.stack.push_back(frame);
    return next;
}

// Adds the states that can follow a run, without closing frames that end at their pc; normalise
// does that once they come off the work list.
void successors(const DecodedInstruction& in, const FlowState& state, const CodeRun& run, std::vector<FlowState>& out) {
    std::uint32_t p = run.end_pc;
    if (run.end == RunEnd::Continue) {
        out.push_back({p, state.stack});
        return;
    }
    if (run.end == RunEnd::Stop) return;
    std::uint32_t d = flow::dest(in.word);
    std::uint32_t n = flow::num(in.word);
    switch (in.kind) {
        case Opcode::Call:
        case Opcode::CallC:
        case Opcode::CallU:
            // With dest 40 and num 6, a Call at 10 opens a frame that ends at 46 and returns to
            // 11.
            out.push_back(push(state, d, {d + n, p + 1, d, false}));
            if (in.kind != Opcode::Call) out.push_back({p + 1, state.stack});
            break;
        case Opcode::IfU:
        case Opcode::IfC:
            // The taken side runs up to d and then skips the other side by returning to d + n. If
            // d lies at or before p, the frame ends at p + 1 and is closed at once.
            out.push_back(push(state, p + 1, {std::max(d, p + 1), d + n, p + 1, false}));
            out.push_back(push(state, d, {d + n, d + n, d, false}));
            break;
        case Opcode::Loop: out.push_back(push(state, p + 1, {d + 1, d + 1, p + 1, true})); break;
        case Opcode::JmpC:
        case Opcode::JmpU:
            out.push_back({d, state.stack});
            out.push_back({p + 1, state.stack});
            break;
        case Opcode::Break:
        case Opcode::BreakC: {
            // Finds the innermost loop and drops it with all frames opened inside it. With no loop
            // open, the whole stack is dropped and flow goes on at p + 1.
            std::size_t i = state.stack.size();
            while (i > 0 && !state.stack[i - 1].loop) --i;
            if (i > 0) {
                const BlockFrame& loop = state.stack[i - 1];
                out.push_back({loop.return_pc, std::vector<BlockFrame>(state.stack.begin(), state.stack.begin() + (i - 1))});
            } else {
                out.push_back({p + 1, {}});
            }
            if (in.kind == Opcode::BreakC) out.push_back({p + 1, state.stack});
            break;
        }
        default: break;
    }
}

// Closes the frames that end at the state's pc; a loop frame forks into
// another pass and its exit. A state met twice in one normalisation is
// dropped.
void normalise(FlowState state, std::vector<FlowState>& out) {
    std::vector<FlowState> pending{std::move(state)};
    std::set<FlowState> seen;
    while (!pending.empty()) {
        FlowState s = std::move(pending.back());
        pending.pop_back();
        // Needed for termination: a loop frame whose start equals its end would produce the same
        // state forever.
        if (!seen.insert(s).second) continue;
        if (s.stack.empty() || s.pc != s.stack.back().end) {
            out.push_back(std::move(s));
            continue;
        }
        BlockFrame top = s.stack.back();
        std::vector<BlockFrame> below(s.stack.begin(), s.stack.end() - 1);
        // Another pass keeps the loop frame open, while the exit removes it. For a loop from 11
        // that ends at 21, the state at 21 gives 11 with the frame and 21 without.
        if (top.loop) pending.push_back({top.start, s.stack});
        pending.push_back({top.return_pc, std::move(below)});
    }
}

}  // namespace

// Follows every state, a pc with its open frames, from the entry until no new one turns up. More
// than max_flow_states states give an error instead of a map.
std::expected<RunMap, std::string> find_runs(std::span<const DecodedInstruction> instructions,
                                             const std::set<std::uint32_t>& leaders, std::uint32_t entry) {
    std::vector<FlowState> work{{entry, {}}};
    std::unordered_set<FlowState, StateHash> visited;
    RunMap runs;
    std::vector<FlowState> normalised;
    std::vector<FlowState> next;
    while (!work.empty()) {
        FlowState state = std::move(work.back());
        work.pop_back();
        normalised.clear();
        normalise(std::move(state), normalised);
        for (FlowState& s : normalised) {
            if (s.pc >= program_words) continue;
            // The stack is part of the key, so a pc reached with other frames is explored again,
            // as its way on may differ.
            if (!visited.insert(s).second) continue;
            if (visited.size() > max_flow_states) return std::unexpected(fmt::format("its flow goes more than {} ways", max_flow_states));
            // A run depends only on its pc, so states with different stacks share it; only the
            // successors are worked out anew.
            auto found = runs.find(s.pc);
            if (found == runs.end()) found = runs.emplace(s.pc, make_run(instructions, leaders, s.pc)).first;
            const CodeRun& run = found->second;
            next.clear();
            // A run that goes past the last instruction has none at its end. The first one fills
            // in unread, since successors returns early for Continue; instructions must not be
            // empty.
            const DecodedInstruction& end = run.end_pc < instructions.size() ? instructions[run.end_pc] : instructions[0];
            successors(end, s, run, next);
            for (FlowState& n : next) work.push_back(std::move(n));
        }
    }
    return runs;
}

}  // namespace orvane_gpu::shader
