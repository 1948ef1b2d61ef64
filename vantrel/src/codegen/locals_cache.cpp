// Register caching's dataflow: which locals may differ from the Context
// (dirty, forward) and which may still be needed (live, backward) at each
// line, and the body written from them.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "vantrel/codegen/locals.h"

#include "c_text.h"

namespace vantrel::codegen {
namespace {

using Kind = LocalEvent::Kind;
using Labels = std::map<std::string, std::size_t, std::less<>>;

// Taken out of the budget sets below, so a difference in local 15 alone does not create another
// way out.
constexpr std::uint64_t r15_bit = local_bit(15);

// present tells a line whose set is empty from a line that has no such event at all.
struct Marked {
    bool present = false;
    std::uint64_t mask = 0;
};

// What the two passes leave per line.
struct Flow {
    // Dirty sets that gotos bring to the line, joined over all the gotos seen so far.
    std::vector<std::uint64_t> goto_in;
    // Whether control can run on to the next line. dirty_pass fills it and live_pass reads it.
    std::vector<bool> falls;
    std::vector<Marked> sync;
    // The dirty set at the line's block check, before anything later on that line.
    std::vector<Marked> block_dirty;
    std::vector<std::uint64_t> live_in;
    // The live set just after the block check, where execution would resume.
    std::vector<std::uint64_t> block_live;

    explicit Flow(std::size_t n)
        : goto_in(n), falls(n, true), sync(n), block_dirty(n), live_in(n), block_live(n) {}
};

// Forward: the locals that may differ from the Context, to a fixed point of
// the sets that gotos carry to their labels.
void dirty_pass(std::span<const LineScan> lines, const Labels& labels, Flow& flow) {
    // goto_in only gains bits, so the loop ends. The other results are rewritten each round, and
    // the last round computes them from sets that no longer change.
    bool changed = true;
    while (changed) {
        changed = false;
        std::uint64_t dirty = 0;
        bool previous_falls = true;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // After a line that does not fall through, only gotos can reach this one.
            dirty = (previous_falls ? dirty : 0) | flow.goto_in[i];
            flow.sync[i] = {};
            bool stopped = false;
            for (const LocalEvent& event : lines[i].events) {
                switch (event.kind) {
                case Kind::Read:
                case Kind::Boundary: break;
                case Kind::Write: dirty |= local_bit(event.id); break;
                case Kind::Sync:
                    // One SYNC_OUT definition serves the whole line, so its mask joins the dirty
                    // sets of all its syncs. A conditional sync may be skipped and therefore
                    // leaves the locals dirty.
                    flow.sync[i] = {true, flow.sync[i].mask | dirty};
                    if (!event.conditional) dirty = 0;
                    break;
                case Kind::Exit:
                case Kind::Dispatch:
                    flow.sync[i] = {true, flow.sync[i].mask | dirty};
                    stopped = !event.conditional;
                    break;
                case Kind::Goto:
                    if (auto found = labels.find(event.label); found != labels.end()) {
                        std::uint64_t& in = flow.goto_in[found->second];
                        // A goto back to an earlier line adds bits that this round has already
                        // passed, which calls for another round.
                        if ((in | dirty) != in) changed = true;
                        in |= dirty;
                    }
                    stopped = !event.conditional;
                    break;
                case Kind::Block: flow.block_dirty[i] = {true, dirty}; break;
                }
                if (stopped) break;
            }
            flow.falls[i] = !stopped;
            previous_falls = flow.falls[i];
        }
    }
}

// Backward: the locals whose value may still be read, to a fixed point.
void live_pass(std::span<const LineScan> lines, const Labels& labels, std::uint64_t used, Flow& flow) {
    bool changed = true;
    while (changed) {
        changed = false;
        for (std::size_t i = lines.size(); i-- > 0;) {
            // The line after is already done in this backward walk, so straight code settles in
            // one round. Past the last line nothing is live.
            std::uint64_t live = (flow.falls[i] && i + 1 < lines.size()) ? flow.live_in[i + 1] : 0;
            // Reads and writes between two control events are gathered and applied together, with
            // the reads taken as coming first. For r0 = r0 + 1 this keeps r0 live before the line,
            // whatever order its two events are listed in.
            std::uint64_t gen = 0, kill = 0;
            auto settle = [&] {
                live = gen | (live & ~kill);
                gen = kill = 0;
            };
            const auto& events = lines[i].events;
            for (auto event = events.rbegin(); event != events.rend(); ++event) {
                if (event->kind == Kind::Read) {
                    gen |= local_bit(event->id);
                    continue;
                }
                if (event->kind == Kind::Write) {
                    // A partial or conditional write may leave old bits behind, so the earlier
                    // value is still needed.
                    if (event->whole && !event->conditional) kill |= local_bit(event->id);
                    continue;
                }
                settle();
                switch (event->kind) {
                case Kind::Sync:
                case Kind::Exit:
                // Code beyond these points may want any value, so all the used locals count as
                // live.
                case Kind::Dispatch: live = used; break;
                case Kind::Goto: {
                    auto found = labels.find(event->label);
                    // An unknown label gets the full set, because leaving a needed local out would
                    // lose its value.
                    const std::uint64_t there = found == labels.end() ? used : flow.live_in[found->second];
                    live = event->conditional ? (there | live) : there;
                    break;
                }
                case Kind::Block: flow.block_live[i] = live; break;
                default: break;
                }
            }
            // Applies the reads and writes that stand before the line's first control event.
            settle();
            if ((flow.live_in[i] | live) != flow.live_in[i]) changed = true;
            flow.live_in[i] |= live;
        }
    }
}

// The ways out of budget and, per line with a budget check, its way.
struct Ways {
    std::vector<std::uint64_t> sets;
    std::vector<std::size_t> of_line;
};

// Groups the block checks by the locals they must store, those both dirty and live. The most
// frequent sets get a way of their own and the others share the last, which bounds the number of
// exits.
Ways budget_ways(std::span<const LineScan> lines, const Flow& flow) {
    std::map<std::uint64_t, std::size_t> counts;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (flow.block_dirty[i].present) ++counts[flow.block_dirty[i].mask & flow.block_live[i] & ~r15_bit];
    std::vector<std::pair<std::uint64_t, std::size_t>> ranked(counts.begin(), counts.end());
    // The map is ordered by mask and the sort is stable, so ties go to the lower mask and the
    // output stays the same from run to run.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Ways ways;
    // One way is held back for sharing. With a limit of 4 and six different sets, the top three
    // get ways 0 to 2, and the other three share way 3.
    const std::size_t own = max_budget_ways - 1;
    std::map<std::uint64_t, std::size_t> way_of;
    for (std::size_t k = 0; k < ranked.size() && k < own; ++k) {
        way_of[ranked[k].first] = k;
        ways.sets.push_back(ranked[k].first);
    }
    if (ranked.size() > own) {
        std::uint64_t rest = 0;
        // The shared way stores the union. A line may store locals it did not need to, but it
        // misses none.
        for (std::size_t k = own; k < ranked.size(); ++k) rest |= ranked[k].first;
        ways.sets.push_back(rest);
    }
    ways.of_line.assign(lines.size(), 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!flow.block_dirty[i].present) continue;
        auto found = way_of.find(flow.block_dirty[i].mask & flow.block_live[i] & ~r15_bit);
        ways.of_line[i] = found == way_of.end() ? own : found->second;
    }
    return ways;
}

// Writes the local declarations, points the access macros at them and defines SYNC_IN to reload
// what was declared. The reload list grows beside the declarations so that the two stay in step.
std::string prologue(std::uint64_t used, bool budget, bool pages) {
    std::string out;
    std::vector<std::string> reload;
    // The loop stops before local_fpscr, which is reached through a pointer and the FPSCR macro
    // and is declared separately below.
    for (std::uint32_t id = 0; id < local_fpscr; ++id) {
        if (!(used & local_bit(id))) continue;
        const LocalDescription local = describe_local(id);
        fmt::format_to(std::back_inserter(out), "    {} {} = {};\n", local.type, local.name, local.expression);
        reload.push_back(fmt::format("{} = {};", local.name, local.expression));
    }
    out += "#undef SYNC_OUT\n#undef SYNC_IN\n";
    if (used & local_bit(local_fpscr)) {
        out += "    uint32_t fpscr_ = *ctx->fpscr;\n#undef FPSCR\n#define FPSCR(c) fpscr_\n";
        reload.emplace_back("fpscr_ = *ctx->fpscr;");
    }
    if (budget) {
        out += "    int32_t budget_ = ctx->budget;\n#undef BUDGET_LEFT\n#define BUDGET_LEFT budget_\n";
        reload.emplace_back("budget_ = ctx->budget;");
    }
    if (pages) {
        out += "    uint8_t *const *read_pages_ = ctx->read_pages, *const *write_pages_ = ctx->write_pages;\n";
        out += "#undef READ_PAGES\n#undef WRITE_PAGES\n#define READ_PAGES(c) read_pages_\n#define WRITE_PAGES(c) "
               "write_pages_\n";
        // The page tables are reloaded by SYNC_IN but never stored back, since the generated code
        // just reads these pointers.
        reload.emplace_back("read_pages_ = ctx->read_pages; write_pages_ = ctx->write_pages;");
    }
    fmt::format_to(std::back_inserter(out), "#define SYNC_IN() do {{ {} }} while (0)\n", fmt::join(reload, " "));
    // The empty mask must match the starting value of in_force in cache_locals.
    out += format_sync_out(0, budget);
    return out;
}

}  // namespace

// If a label appears twice, the later line wins. Lines without a label are left out.
Labels index_labels(std::span<const LineScan> lines) {
    Labels labels;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].label) labels.insert_or_assign(*lines[i].label, i);
    return labels;
}

// Defines SYNC_OUT to store the locals in mask, lowest id first, and the budget when it is cached.
// The leading #undef allows it to be written again and again through one body.
std::string format_sync_out(std::uint64_t mask, bool budget) {
    std::string out = "#undef SYNC_OUT\n#define SYNC_OUT() do { ";
    for (std::uint32_t id = 0; id < local_count; ++id) {
        if (!(mask & local_bit(id))) continue;
        const LocalDescription local = describe_local(id);
        fmt::format_to(std::back_inserter(out), "{} = {}; ", local.expression, local.name);
    }
    if (budget) out += "ctx->budget = budget_; ";
    out += "} while (0)\n";
    return out;
}

// The passes must run in this order: live_pass uses the fall-through flags from dirty_pass, and
// budget_ways needs the sets of both. The body is then copied line by line, with SYNC_OUT
// redefined wherever the set to store changes.
Result<std::string> cache_locals(std::span<const LineScan> lines, std::uint64_t used, std::string_view body) {
    const Labels labels = index_labels(lines);
    Flow flow(lines.size());
    dirty_pass(lines, labels, flow);
    live_pass(lines, labels, used, flow);
    const bool budget = std::ranges::any_of(flow.block_dirty, [](const Marked& m) { return m.present; });
    // Found by text, so any name containing "mem_" brings in the page table locals.
    const bool pages = body.find("mem_") != std::string_view::npos;
    const Ways ways = budget_ways(lines, flow);

    std::string out = prologue(used, budget, pages);
    // The mask of the SYNC_OUT now defined at this point of the text. Macros follow text order,
    // not control flow, so this does too.
    std::uint64_t in_force = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        // The shared exit becomes one exit per way, each with its own SYNC_OUT. in_force is not
        // updated here, so this line has to come after the last line that syncs. Without block
        // checks there are no ways, and the line disappears.
        if (trim(text) == "OUT_OF_BUDGET();") {
            for (std::size_t j = 0; j < ways.sets.size(); ++j) {
                out += format_sync_out(ways.sets[j], budget);
                fmt::format_to(std::back_inserter(out), "    OUT_OF_BUDGET_AT(out_of_budget_{});\n", j);
            }
            continue;
        }
        // Lines that do not sync leave the definition alone, and neighbouring syncs with the same
        // mask share one.
        if (flow.sync[i].present && flow.sync[i].mask != in_force) {
            in_force = flow.sync[i].mask;
            out += format_sync_out(in_force, budget);
        }
        if (!flow.block_dirty[i].present) {
            out += text;
            out += '\n';
            continue;
        }
        const std::string_view check = trim_end(text);
        // The rewrite below cuts off the closing ");", so a check in another form is reported as
        // an error.
        if (!check.ends_with(");")) return fail("a block's check");
        std::string head(check.substr(0, check.size() - 2));
        // "BLOCK(0x8000u, 3);" for way 1 becomes "BLOCK_TO(0x8000u, 3, out_of_budget_1);".
        if (auto at = head.find("BLOCK("); at != std::string::npos) head.replace(at, 6, "BLOCK_TO(");
        fmt::format_to(std::back_inserter(out), "{}, out_of_budget_{});\n", head, ways.of_line[i]);
    }
    return out;
}

// Sets the macros back to forms that work on the Context directly. The #undef lines come first
// because a macro cannot be redefined with different text. The view refers to a string literal and
// stays valid.
std::string_view restore_defaults() {
    return "#undef SYNC_OUT\n#undef SYNC_IN\n#undef BUDGET_LEFT\n#undef READ_PAGES\n#undef WRITE_PAGES\n#undef FPSCR\n"
           "#define SYNC_OUT() do { } while (0)\n#define SYNC_IN() do { } while (0)\n#define BUDGET_LEFT ctx->budget\n"
           "#define READ_PAGES(c) ((c)->read_pages)\n#define WRITE_PAGES(c) ((c)->write_pages)\n"
           "#define FPSCR(c) (*(c)->fpscr)\n";
}

}  // namespace vantrel::codegen
