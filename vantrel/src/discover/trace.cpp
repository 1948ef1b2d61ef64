// One function's trace: sweeps straight-line code, follows branches inside
// the function, queues calls and code pointers as new starts, and marks what
// it decodes as code and the literals and tables it meets as data.
#include <algorithm>

#include "vantrel/trace.h"

namespace vantrel {

// Both maps hold one byte per image byte. The state keeps pointers into the image, so the image
// must outlive it; relocated is null when the image carries no such set.
DiscoveryState::DiscoveryState(const CodeImage& code_image)
    : claims(code_image.code.size(), unclaimed),
      modes(code_image.code.size(), 0),
      image(&code_image),
      relocated(code_image.relocated ? &*code_image.relocated : nullptr) {}

// Reads without a bounds check, so callers test holds first. The bytes are combined in
// little-endian order.
std::uint32_t DiscoveryState::word(std::uint32_t address) const {
    const auto* b = image->code.data() + offset(address);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::uint16_t DiscoveryState::halfword(std::uint32_t address) const {
    const auto* b = image->code.data() + offset(address);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

// During a trial, new seeds wait in the journal, and commit releases them only if the trial is
// kept. Otherwise data pointers go to their own queue, which process_seeds serves last.
void DiscoveryState::queue(const Seed& seed) {
    if (journal) {
        journal->pending.push_back(seed);
    } else if (seed.kind == StartKind::DataPointer) {
        pointer_queue.push_back(seed);
    } else {
        call_queue.push_back(seed);
    }
}

void DiscoveryState::set_claim(std::uint64_t at, std::uint8_t claim) {
    // Claim and mode are saved together before the change, so refuse can put back either kind of
    // edit from one record.
    if (journal) journal->undo.push_back({at, claims[at], modes[at]});
    claims[at] = claim;
}

void DiscoveryState::add_mode(std::uint64_t at, std::uint8_t mode) {
    if (journal) journal->undo.push_back({at, claims[at], modes[at]});
    modes[at] |= mode;
}

namespace {

// The working state of one trace. blocks is a stack of addresses still to sweep, visited keeps an
// address from being swept twice, and own collects the instructions that were decoded. labels may
// hold addresses never decoded, which trace_function filters out.
struct Trace {
    DiscoveryState& s;
    std::uint32_t start;
    bool thumb;
    std::uint8_t mode;
    std::set<std::uint32_t> stop_set;
    std::vector<std::uint32_t> blocks;
    std::set<std::uint32_t> visited;
    std::set<std::uint32_t> own;
    std::set<std::uint32_t> labels;

    // Each byte of [at, at + size) that lies in the image and is not code
    // becomes data. Addresses wrap; each byte is tested on its own.
    void mark_data(std::uint32_t at, std::uint32_t size) {
        for (std::uint32_t i = 0; i < size; ++i) {
            const std::uint32_t x = at + i;
            if (s.in_image(x) && s.claims[s.offset(x)] == unclaimed) s.set_claim(s.offset(x), data_claim);
        }
    }

    // A code pointer w read from a table or a literal: odd is Thumb at
    // w - 1, bits 1-0 of 10 point nowhere, anything else is ARM.
    std::optional<CodePlace> pointer(std::uint32_t w) const {
        if (w & 1) return CodePlace{w - 1, true};
        if ((w & 3) == 2) return std::nullopt;
        return CodePlace{w, false};
    }

    void queue_if_new(std::uint32_t target, bool target_thumb, StartKind kind, bool sure) {
        // An address that is queued but not yet traced can be queued again; process_seeds drops
        // the repeat once the first has been settled.
        if (s.in_image(target) && !s.functions.contains(target)) s.queue(Seed{target, target_thumb, kind, sure});
    }

    // LDR PC, [PC, Rm, LSL #2] at x, over the table that follows it.
    void address_table(std::uint32_t x, std::uint32_t index_register) {
        // The limit when no comparison bounds the index; the checks in the loop usually end the
        // table sooner.
        std::uint64_t count = 256;
        if (x >= 4 && s.holds(x - 4, 4)) {
            const std::uint32_t cmp = s.word(x - 4);
            // CMP Rn, #imm with Rn the index register bounds the table.
            if ((cmp & 0x0FF0F000) == 0x03500000 && ((cmp >> 16) & 0xF) == index_register) {
                const std::uint32_t imm = cmp & 0xFF;
                const unsigned rotate = 2 * ((cmp >> 8) & 0xF);
                // The comparison constant is an 8-bit value rotated right by twice its 4-bit
                // field, and zero is kept apart because a shift by 32 is undefined. The limit is
                // inclusive, so CMP R1, #5 allows indexes 0 to 5, six entries.
                count = std::uint64_t{rotate == 0 ? imm : (imm >> rotate | imm << (32 - rotate))} + 1;
            }
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            // PC reads as x + 8, so entry 0 lies there and the word at x + 4 is not part of the
            // table.
            const std::uint32_t e = x + 8 + static_cast<std::uint32_t>(4 * i);
            if (!s.holds(e, 4)) break;
            const std::uint32_t w = s.word(e);
            // The first word that does not point into the image ends the table, even if the count
            // allows more.
            if (!s.in_image(w & ~1u)) break;
            if (s.relocated && !s.relocated->contains(e)) break;
            if (e <= 0xFFFFFFFB) mark_data(e, 4);
            if (w & 1) {
                // The dispatching instruction is ARM, so a Thumb entry cannot be a case of this
                // function and becomes a guess at a separate one.
                queue_if_new(w - 1, true, StartKind::DataPointer, false);
            } else if ((w & 3) == 0) {
                blocks.push_back(w);  // a case of this function
            }
        }
    }

    void literal(std::uint32_t at, std::uint32_t size, bool jump) {
        // A load whose literal lies outside the image or on bytes already decoded as code is
        // ignored. A jump through a literal skips this test, as its word may still name a target.
        if (!jump && (!s.in_image(at) || s.claims[s.offset(at)] == code_claim)) return;
        if (!jump || at <= 0xFFFFFFFB) mark_data(at, size);
        // Only a 4-byte literal can hold a pointer.
        if (size != 4 || !s.holds(at, 4)) return;
        // When the relocated words are known, a word outside that set is a plain number and not an
        // address.
        if (s.relocated && !s.relocated->contains(at)) return;
        if (auto target = pointer(s.word(at))) queue_if_new(target->first, target->second, StartKind::DataPointer, false);
    }

    bool far_branch(std::uint32_t target, std::uint32_t x) const {
        // A branch to before the function's start is always far; otherwise a known far target
        // decides before distance does.
        if (s.far_targets.contains(target) || target < start) return true;
        const std::uint32_t distance = target > x ? target - x : x - target;
        return distance > near_branch_distance;
    }

    // A plain branch taken as a tail call while far branches are split.
    void tail_call(std::uint32_t target) {
        if (!s.in_image(target)) return;
        // The journal lists a target only when the insert was new, so refusing the trial cannot
        // erase one that was known before.
        if (s.far_targets.insert(target).second && s.journal) s.journal->added_far_targets.push_back(target);
        // The split-off part inherits this function's stops, or its own trace would run on into
        // code that this one must not enter.
        if (!stop_set.empty()) s.stops[target].insert(stop_set.begin(), stop_set.end());
        queue_if_new(target, thumb, StartKind::Call, !s.unsure_trace);
    }

    std::optional<Flow> decode(std::uint32_t x) const {
        if (thumb) {
            if (!s.holds(x, 2)) return std::nullopt;
            const bool second = s.holds(x, 4);
            return decode_thumb_flow(s.halfword(x), second, second ? s.halfword(x + 2) : 0, x);
        }
        if (!s.holds(x, 4)) return std::nullopt;
        return decode_arm_flow(s.word(x), x);
    }

    // Sweeps one block from b; returns when the block ends.
    void sweep(std::uint32_t b) {
        labels.insert(b);
        for (std::uint32_t x = b;;) {
            if (!s.in_image(x)) return;
            // Reaching an address already swept ends the block, which is also how loops end.
            if (!visited.insert(x).second) return;
            const std::uint64_t off = s.offset(x);
            // This and the next two exits come before any marking, so the byte that stops a block
            // keeps its claim and mode.
            if (s.claims[off] == data_claim) return;
            if (stop_set.contains(x)) return;
            if ((s.modes[off] & mode) && !own.contains(x) && s.journal) {
                // A trial stops where earlier code of this set begins; a
                // trusted trace decodes the shared code again.
                s.journal->joins.push_back({x, thumb});
                return;
            }
            auto flow = decode(x);
            if (!flow || flow->kind == FlowKind::Undefined) return;
            for (std::uint32_t i = 0; i < flow->length; ++i) {
                // Only bytes that change are written, which keeps the journal's undo list to real
                // edits.
                if (s.in_image(x + i) && s.claims[s.offset(x + i)] != code_claim) s.set_claim(s.offset(x + i), code_claim);
            }
            for (std::uint32_t i = 0; i < flow->length; ++i) {
                if (s.in_image(x + i) && !(s.modes[s.offset(x + i)] & mode)) s.add_mode(s.offset(x + i), mode);
            }
            own.insert(x);
            const std::uint32_t next = x + flow->length;
            const std::uint32_t t = flow->value;
            const bool always = flow->condition == 14;
            bool goes_on = true;
            switch (flow->kind) {
            case FlowKind::Branch:
                if (flow->link) {
                    // The call returns here, so the next address is a label and the block goes on.
                    labels.insert(next);
                    queue_if_new(t, thumb, StartKind::Call, !s.unsure_trace);
                    break;
                }
                // A branch back to the function's own start is a loop and stays inside, even when
                // that start is listed as a far target.
                if (s.split_far && t != start && far_branch(t, x)) {
                    tail_call(t);
                } else if (s.in_image(t)) {
                    blocks.push_back(t);
                }
                // A conditional branch can fall through, so the sweep continues after it; an
                // unconditional one ends the block.
                goes_on = !always;
                break;
            case FlowKind::CallSwitch:
                labels.insert(next);
                // This kind of call changes the instruction set, so the target is traced in the
                // opposite one.
                queue_if_new(t, !thumb, StartKind::Call, !s.unsure_trace);
                break;
            case FlowKind::RegisterBranch:
                if (flow->link) {
                    labels.insert(next);
                } else {
                    goes_on = !always;
                }
                break;
            case FlowKind::Return:
            case FlowKind::ComputedJump:
                goes_on = !always;
                break;
            case FlowKind::BranchTable:
                // The table is a run of unconditional branches right after the dispatch. Each
                // becomes a block of its own, and the first word that is not such a branch ends
                // the run.
                for (std::uint32_t y = x + 4; s.holds(y, 4); y += 4) {
                    const Flow f = decode_arm_flow(s.word(y), y);
                    if (f.kind != FlowKind::Branch || f.condition != 14 || f.link) break;
                    blocks.push_back(y);
                }
                goes_on = false;
                break;
            case FlowKind::AddressTable:
                address_table(x, t);
                goes_on = !always;
                break;
            case FlowKind::LiteralJump:
                literal(t, 4, true);
                goes_on = !always;
                break;
            case FlowKind::LiteralLoad:
                literal(t, flow->size, false);
                break;
            case FlowKind::Svc:
                labels.insert(next);
                break;
            case FlowKind::Undefined:
            case FlowKind::Ordinary:
                break;
            }
            if (!goes_on) return;
            x = next;
        }
    }
};

}  // namespace

TracedFunction trace_function(DiscoveryState& state, std::uint32_t start, bool thumb) {
    Trace trace{.s = state, .start = start, .thumb = thumb, .mode = thumb ? thumb_mode : arm_mode};
    // Copied rather than referenced, because tail_call may add to the shared stops while this
    // trace runs.
    if (auto it = state.stops.find(start); it != state.stops.end()) trace.stop_set = it->second;
    trace.blocks.push_back(start);
    while (!trace.blocks.empty()) {
        const std::uint32_t b = trace.blocks.back();
        trace.blocks.pop_back();
        trace.sweep(b);
    }
    TracedFunction out;
    // The set yields addresses in ascending order, which the binary search in trial_kept relies
    // on.
    out.instructions.assign(trace.own.begin(), trace.own.end());
    for (std::uint32_t label : trace.labels) {
        // A label can name an address where the sweep stopped, such as the return point of a call
        // followed by data; only decoded addresses are kept.
        if (trace.own.contains(label)) out.labels.insert(label);
    }
    return out;
}

}  // namespace vantrel
