// Function discovery over one code image: its own starts first, then trials
// of the guesses they lead to, then the bytes nobody claimed, and last the
// huge functions cut at their far branches.
#include <algorithm>

#include "vantrel/trace.h"

namespace vantrel {
namespace {

// Condition 15 counts as conditional here too, since only 14 means always.
bool conditional_word(const DiscoveryState& s, std::uint32_t address) {
    return s.holds(address, 4) && (s.word(address) >> 28) != 14;
}

// Whether a trial trace looks like a function.
bool trial_kept(const DiscoveryState& s, const Seed& seed, const TracedFunction& traced, const Journal& journal) {
    const auto& ins = traced.instructions;
    const std::size_t n = ins.size();
    // The instructions are sorted, and some may lie below the seed because a trace follows
    // backward branches. The index therefore marks where the seed's own part begins.
    const std::size_t i = static_cast<std::size_t>(std::lower_bound(ins.begin(), ins.end(), seed.address) - ins.begin());
    if (seed.thumb) {
        // A short Thumb trace offers too little to judge, and one that ran into earlier code has
        // support from that code; both are kept.
        if (n < 9 || !journal.joins.empty()) return true;
        if (i == n) return false;
        for (std::size_t k = i; k < std::min(i + 64, n); ++k) {
            const std::uint32_t x = ins[k];
            if (!s.holds(x, 2)) continue;
            const std::uint16_t h = s.halfword(x);
            // PUSH.W's first half, or PUSH.
            if (h == 0xE92D || (h & 0xFE00) == 0xB400) return true;
            const bool second = s.holds(x, 4);
            const FlowKind kind = decode_thumb_flow(h, second, second ? s.halfword(x + 2) : 0, x).kind;
            // Within 64 instructions of the seed, one branch, call, return or similar is enough
            // evidence. Literal loads and ordinary instructions do not count, as data often
            // decodes to them.
            if (kind != FlowKind::LiteralLoad && kind != FlowKind::Undefined && kind != FlowKind::Ordinary) return true;
        }
        return false;
    }
    if (n < 16) return true;
    const auto conditional = [&](std::size_t from, std::size_t to) {
        return static_cast<std::size_t>(
            std::count_if(ins.begin() + from, ins.begin() + to, [&](std::uint32_t x) { return conditional_word(s, x); }));
    };
    // More than four fifths conditional looks like data.
    if (5 * conditional(0, n) > 4 * n) return false;
    const std::size_t end = std::min(i + 32, n);
    // The same ratio is tested again on up to 32 instructions from the seed, so a doubtful start
    // is not hidden by a long ordinary remainder. A window under 16 is too small to judge.
    if (end - i < 16) return true;
    return 5 * conditional(i, end) <= 4 * (end - i);
}

// Makes a trace permanent. The seeds held back in the journal enter the real queues, and the joins
// become stops for this start, so that a later trace of it without a journal still ends at the
// same places. A sure seed comes without a journal, having queued its finds directly.
void commit(DiscoveryState& s, const Seed& seed, TracedFunction traced, std::optional<Journal> journal) {
    if (journal) {
        for (const Seed& p : journal->pending) {
            (p.kind == StartKind::DataPointer ? s.pointer_queue : s.call_queue).push_back(p);
        }
        if (!journal->joins.empty()) {
            auto& stops = s.stops[seed.address];
            for (const CodePlace& j : journal->joins) {
                stops.insert(j.first);
                s.joins.insert(j);
            }
        }
    }
    // Remembered so that a second trace of this function, when huge ones are split, again queues
    // its calls as guesses.
    if (!seed.sure) s.tentative.insert(seed.address);
    s.functions[seed.address] = FunctionInfo{std::move(traced.instructions), std::move(traced.labels), seed.thumb, seed.kind};
}

void refuse(DiscoveryState& s, const Seed& seed, const Journal& journal) {
    // Undone newest first, because one byte can be logged twice. A fresh byte is logged as
    // unclaimed with mode 0, then as code with mode 0; walking backwards ends on the first record,
    // its true earlier state.
    for (auto it = journal.undo.rbegin(); it != journal.undo.rend(); ++it) {
        s.claims[it->offset] = it->claim;
        s.modes[it->offset] = it->mode;
    }
    if (s.split_far) {
        // Only targets that this trial itself added are listed, so those known before it survive.
        for (std::uint32_t t : journal.added_far_targets) s.far_targets.erase(t);
    }
    // Keyed by address and instruction set together, so refusing an ARM guess leaves a Thumb guess
    // at the same address open.
    s.rejected.insert({seed.address, seed.thumb});
}

std::vector<CodePlace> huge_functions(const DiscoveryState& s) {
    std::vector<CodePlace> out;
    for (const auto& [start, f] : s.functions) {
        if (f.instructions.size() > huge_function_instructions) out.push_back({start, f.thumb});
    }
    return out;
}

}  // namespace

std::vector<std::uint32_t> gap_candidates(const DiscoveryState& s) {
    std::vector<std::uint32_t> out;
    bool after_free = false;
    // Rounds the base up to a whole word, so 0x1002 gives 0x1004. The 64-bit counter lets the loop
    // end at the top of the address space instead of wrapping to zero.
    const std::uint64_t first = (std::uint64_t{s.image->base} + 3) & ~std::uint64_t{3};
    for (std::uint64_t x64 = first; x64 <= 0xFFFFFFFF; x64 += 4) {
        const auto x = static_cast<std::uint32_t>(x64);
        if (!s.holds(x, 4)) break;
        const std::uint64_t off = s.offset(x);
        if (s.claims[off] | s.claims[off + 1] | s.claims[off + 2] | s.claims[off + 3]) {
            after_free = false;
            continue;
        }
        // Words already tried are passed over but still count as free, so the word after one is
        // not taken for the start of a new run.
        if (s.functions.contains(x) || s.rejected.contains({x, false})) {
            after_free = true;
            continue;
        }
        const std::uint32_t w = s.word(x);
        const bool push = (w & 0xFFFF0000) == 0xE92D0000 && (w & 0xFFFF) != 0;  // STMDB SP!, {...}
        // A push is offered anywhere in a free run, while another word qualifies only as the first
        // of its run and only if it is unconditional.
        if (push || (!after_free && decode_arm_flow(w, x).condition == 14)) out.push_back(x);
        after_free = true;
    }
    return out;
}

void process_seeds(DiscoveryState& s) {
    while (!s.call_queue.empty() || !s.pointer_queue.empty()) {
        // Chosen anew for each seed, so a data pointer is tried only when no call is waiting.
        // Calls found by one trace are thus followed before the next pointer guess.
        auto& queue = s.call_queue.empty() ? s.pointer_queue : s.call_queue;
        const Seed seed = queue.front();
        queue.pop_front();
        // Every seed lies in the image; one that does not is dropped rather
        // than read outside the byte maps.
        if (s.functions.contains(seed.address) || !s.in_image(seed.address)) continue;
        // While far branches are being split, a seed at a known far target is trusted even if it
        // was queued as a guess.
        const bool sure = seed.sure || (s.split_far && s.far_targets.contains(seed.address));
        const CodePlace place{seed.address, seed.thumb};
        if (!sure) {
            const std::uint64_t off = s.offset(seed.address);
            if (s.modes[off] & (seed.thumb ? thumb_mode : arm_mode)) {
                // A guess into code already decoded in its set: a join.
                s.joins.insert(place);
                s.rejected.insert(place);
                continue;
            }
            if (s.claims[off] == data_claim) {
                s.rejected.insert(place);
                continue;
            }
            if (s.rejected.contains(place)) continue;
        }
        s.unsure_trace = !sure;
        // The journal must exist before the trace begins, since its presence is what makes claims
        // undoable and holds new seeds back.
        if (!sure) s.journal.emplace();
        TracedFunction traced = trace_function(s, seed.address, seed.thumb);
        s.unsure_trace = false;
        std::optional<Journal> journal = std::move(s.journal);
        // A moved-from optional still has a value, so without the reset later claims and seeds
        // would go on being logged.
        s.journal.reset();
        if (sure) {
            commit(s, seed, std::move(traced), std::move(journal));
        } else if (trial_kept(s, seed, traced, *journal)) {
            commit(s, seed, std::move(traced), std::move(journal));
        } else {
            refuse(s, seed, *journal);
        }
    }
}

Discovery discover_functions(const CodeImage& image) {
    DiscoveryState s(image);
    // Words a patch rewrites hold addresses, not instructions.
    if (s.relocated) {
        // This has to come before tracing: sweep stops at data bytes, and process_seeds refuses a
        // guess that lands on one.
        for (std::uint32_t r : *s.relocated) {
            if (r > 0xFFFFFFFB) break;
            for (std::uint32_t i = 0; i < 4; ++i) {
                if (s.in_image(r + i) && s.claims[s.offset(r + i)] != code_claim) s.claims[s.offset(r + i)] = data_claim;
            }
        }
    }
    for (const ImageStart& start : image.starts) {
        // The low bit selects Thumb, so 0x1003 is Thumb code at 0x1002, while an even address that
        // is not a multiple of four is dropped.
        const bool thumb = (start.address & 1) != 0;
        if (!thumb && (start.address & 2)) continue;
        const std::uint32_t address = thumb ? start.address - 1 : start.address;
        if (!s.in_image(address) || s.functions.contains(address)) continue;
        if (start.kind == StartKind::DataPointer) {
            s.pointer_queue.push_back({address, thumb, start.kind, false});
        } else {
            s.call_queue.push_back({address, thumb, start.kind, true});
        }
    }
    process_seeds(s);

    // Each candidate ends up in functions or rejected, and gap_candidates offers neither again, so
    // the rounds come to an end. Repeating is needed because a round can change which bytes are
    // claimed.
    for (;;) {
        auto candidates = gap_candidates(s);
        if (candidates.empty()) break;
        for (std::uint32_t x : candidates) s.call_queue.push_back({x, false, StartKind::Gap, false});
        process_seeds(s);
    }

    if (auto huge = huge_functions(s); !huge.empty()) {
        // Known starts and joins become far targets, so a branch to one leaves the function
        // however near it is.
        for (const auto& [start, f] : s.functions) s.far_targets.insert(start);
        for (const CodePlace& j : s.joins) s.far_targets.insert(j.first);
        s.split_far = true;
        // Cutting can create new huge functions, hence the repeat. It ends when none are left,
        // when a pass leaves the same list, or after four passes.
        for (int pass = 0; pass < 4; ++pass) {
            for (const auto& [start, thumb] : huge) {
                s.unsure_trace = s.tentative.contains(start);
                TracedFunction traced = trace_function(s, start, thumb);
                s.unsure_trace = false;
                auto& f = s.functions[start];
                f.instructions = std::move(traced.instructions);
                f.labels = std::move(traced.labels);
            }
            process_seeds(s);
            auto again = huge_functions(s);
            if (again.empty() || again == huge) break;
            huge = std::move(again);
        }
        s.far_targets.clear();
        s.split_far = false;
    }

    // Done last because a join can fall inside a function committed earlier, and the passes above
    // replace the labels of functions they trace again.
    if (!s.joins.empty()) {
        for (auto& [start, f] : s.functions) {
            for (std::uint32_t x : f.instructions) {
                if (s.joins.contains({x, f.thumb})) f.labels.insert(x);
            }
        }
    }
    return Discovery{std::move(s.functions)};
}

}  // namespace vantrel
