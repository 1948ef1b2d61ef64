// Probing a thread's native code ahead in time, and skipping the passes of
// a loop that does the same every pass.
#include "orvane_core/spin/probe.h"

#include <algorithm>
#include <limits>

#include "orvane_core/kernel/native_queries.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/probe_bus.h"
#include "orvane_core/recompiled/guarded.h"
#include "orvane_core/recompiled/runner.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "platform/log.h"

namespace orvane_core::spin {

namespace {

using vantrel::abi::Context;

constexpr std::int32_t no_floor = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t svc_release_mutex = 0x14;
constexpr std::uint32_t svc_wait_synchronization_n = 0x25;
constexpr std::uint32_t svc_get_system_tick = 0x28;
// The mutex word handed from probe to probe holds the handle in its low 32 bits and this flag
// above them, so "handle 0 was seen" differs from "none seen yet". Handle 0x10, once seen, is
// 0x100000010.
constexpr std::uint64_t mutex_seen_bit = std::uint64_t{1} << 32;
// A store that stays inside one such line also stays inside one page, so probe_write needs a
// single page lookup for it.
constexpr std::uint32_t line_size = 64;

// The `user` of a probe's context.
struct ProbeState {
    // Set when the closing call is reached; run_probe gives a result only then.
    bool complete = false;
    // Once set, later stores are dropped and the probe gives no result.
    bool invalid = false;
    // Ticks from the starting call to the closing one.
    std::uint64_t period = 0;
    ProbeSnapshot end;
    // Begins with the starting tick call at offset 0, so its size counts that call too.
    std::vector<SvcEntry> svcs;
    Machine* machine = nullptr;
    recompiled::LibraryRunner* runner = nullptr;
    ProbeWorkspace* workspace = nullptr;
    std::uint32_t start_pc = 0;
    std::uint32_t start_sp = 0;
    std::uint32_t start_lr = 0;
    std::uint8_t thumb = 0;
    std::uint64_t n = 0;
    // The system tick at offset 0; tick calls are answered relative to it.
    std::uint64_t start = 0;
    bool mutex_seen = false;
    std::uint32_t mutex_handle = 0;
    // Waits answered less releases answered in this probe. It has to be back at zero for the pass
    // to close.
    std::uint32_t holds = 0;
    // The context points straight at these registers and at fpscr, so the state must stay where it
    // is while native code runs.
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;
};

// Valid only for a context set up by run_probe, which points `user` at its ProbeState.
ProbeState& state_of(Context* ctx) { return *static_cast<ProbeState*>(ctx->user); }

// The callbacks are noexcept, so an exception leaving one would end the process; each body runs
// inside recompiled::guarded instead, with the callback's name for the log.
template <class F>
auto guard(const char* callback, F&& body) noexcept -> decltype(body()) {
    return recompiled::guarded(log_target, callback, std::forward<F>(body));
}

// Asks the native code to unwind, but does not itself stop the caller, which must still return.
// The invalid flag then ends the loop in run_probe.
void fail(ProbeState& state, Context& ctx) {
    state.invalid = true;
    ctx.exit = vantrel::abi::EXIT_UNWIND;
}

std::uint8_t host_read8_probe(Context* ctx, std::uint32_t address) noexcept {
    return guard("read8", [&] { return memory::interp_read8(state_of(ctx).machine->memory, address); });
}
std::uint16_t host_read16_probe(Context* ctx, std::uint32_t address) noexcept {
    return guard("read16", [&] { return memory::interp_read16(state_of(ctx).machine->memory, address); });
}
std::uint32_t host_read32_probe(Context* ctx, std::uint32_t address) noexcept {
    return guard("read32", [&] { return memory::interp_read32(state_of(ctx).machine->memory, address); });
}

// The page record of the store's page, made when the page has a host page.
TouchedPage* touched_page(ProbeState& state, std::uint32_t page) {
    ProbeWorkspace& w = *state.workspace;
    // Stores tend to hit the same page again, so the last record is tried first. The bound matters
    // because undo_probe sets pages_used to zero while old records stay in the vector.
    if (w.last_page < w.pages_used && w.pages[w.last_page].page == page) return &w.pages[w.last_page];
    for (std::size_t i = 0; i < w.pages_used; ++i) {
        if (w.pages[i].page == page) {
            w.last_page = i;
            return &w.pages[i];
        }
    }
    std::uint8_t* host = state.machine->memory.write_pages[page];
    // With no host page to write to, probe_write fails the probe.
    if (host == nullptr) return nullptr;
    // Records are reused after an undo, so the vector grows only when all of them are in use.
    // Growing may move them: a pointer returned earlier does not outlive the next new page.
    if (w.pages_used == w.pages.size()) w.pages.emplace_back();
    TouchedPage& record = w.pages[w.pages_used];
    // Assigning the whole record also clears the bits left by its former page.
    record = TouchedPage{PageBits{}, page, host};
    w.last_page = w.pages_used++;
    return &record;
}

// Makes the store in the real host page, after saving the old value of each byte not yet touched
// since the last undo. undo_probe puts those values back.
void probe_write(ProbeState& state, Context& ctx, std::uint32_t address, std::uint32_t value, std::uint32_t size) {
    // Native code may store again before it acts on the unwind request.
    if (state.invalid) return;
    // A store across a line goes byte by byte, as its bytes may lie in two pages. Four bytes at
    // 0x1FFE have 62 + 4 = 66 > 64, so two go to page 1 and two to page 2. One byte never crosses
    // a line, so the recursion is one level deep.
    if (size + address % line_size > line_size) {
        for (std::uint32_t i = 0; i < size; ++i) probe_write(state, ctx, address + i, (value >> (8 * i)) & 0xFF, 1);
        return;
    }
    TouchedPage* page = touched_page(state, address >> 12);
    if (page == nullptr) {
        fail(state, ctx);
        return;
    }
    const std::optional<memory::WriteLog>& log = state.machine->memory.write_log;
    const std::uint32_t offset = address & (memory::page_size - 1);
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint32_t at = offset + i;
        // One word of bits covers 64 bytes: offset 0x8A is 138, which is bit 10 of word 2.
        std::uint64_t& word = page->bits[at / 64];
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        // Only the first store to a byte saves its old value; a second save would record the
        // probe's own data as the original.
        if ((word & bit) != 0) continue;
        word |= bit;
        std::uint8_t before = page->host[at];
        // If the write log already holds this byte, an earlier logged write has changed it, and
        // the log's value is the one from before.
        if (log) {
            if (auto found = log->saved_bytes.find(address + i); found != log->saved_bytes.end()) before = found->second;
        }
        state.workspace->undo.push_back({page->host + at, address + i, before});
    }
    // Low byte first: 0xAABB stored as two bytes puts 0xBB at the lower address.
    for (std::uint32_t i = 0; i < size; ++i) page->host[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void host_write8_probe(Context* ctx, std::uint32_t address, std::uint8_t value) noexcept {
    guard("write8", [&] { probe_write(state_of(ctx), *ctx, address, value, 1); });
}
void host_write16_probe(Context* ctx, std::uint32_t address, std::uint16_t value) noexcept {
    guard("write16", [&] { probe_write(state_of(ctx), *ctx, address, value, 2); });
}
void host_write32_probe(Context* ctx, std::uint32_t address, std::uint32_t value) noexcept {
    guard("write32", [&] { probe_write(state_of(ctx), *ctx, address, value, 4); });
}

vantrel::abi::Code host_lookup_probe(Context* ctx, std::uint32_t address) noexcept {
    return guard("lookup", [&] { return state_of(ctx).runner->lookup(address); });
}

// One instruction on a copy of the whole processor state, the probe's
// registers laid over it; the machine's own state is untouched.
void interpret_probe(ProbeState& state, Context& ctx, std::uint32_t address) {
    orvane_cpu::CpuState copy = state.machine->cpu;
    recompiled::context_to_cpu(ctx, copy);
    // The probe's floating-point registers live in its state, so they are laid over the copy here
    // and taken back after the step.
    copy.vfp = state.vfp;
    copy.fpscr = state.fpscr;
    // Cleared first, so that afterwards it tells whether this instruction wrote the PC itself.
    copy.pc_written = false;
    memory::ProbeBus bus{state.machine->memory};
    const bool thumb = ctx.thumb != 0;
    const std::uint32_t size = thumb ? 2 : 4;
    orvane_cpu::StepExit step;
    if (thumb) {
        // An instruction reads the PC as two instructions ahead of itself: 4 bytes on in Thumb, 8
        // in ARM.
        copy.regs[15] = address + 4;
        step = orvane_cpu::execute_thumb(copy, bus, bus.read16(address));
    } else {
        copy.regs[15] = address + 8;
        step = orvane_cpu::execute_arm(copy, bus, bus.read32(address));
    }
    // Without a jump the PC still holds the read-ahead value and must be set to the next
    // instruction.
    if (!copy.pc_written) copy.regs[15] = address + size;
    recompiled::context_from_cpu(ctx, copy);
    state.vfp = copy.vfp;
    state.fpscr = copy.fpscr;
    // Only an instruction that simply falls through to the next one is accepted; any other step
    // result, or a jump elsewhere, voids the probe.
    if (step.kind != orvane_cpu::StepKind::Continue || ctx.r[15] != address + size) fail(state, ctx);
}

void host_interpret_probe(Context* ctx, std::uint32_t address, std::uint32_t) noexcept {
    guard("interpret", [&] { interpret_probe(state_of(ctx), *ctx, address); });
}

// Answers the few calls a probe may make without handing them to the kernel, recording each with
// its offset. After n calls, the next one must be the starting tick call again, which closes the
// pass.
void svc_probe(ProbeState& state, Context& ctx, std::uint32_t number) {
    // The budget counts down, so the time gone is the total less what is left. Widening it as
    // signed keeps an overdrawn budget right: -5 left gives probe_ticks + 5.
    const std::uint64_t elapsed = probe_ticks - static_cast<std::uint64_t>(std::int64_t{ctx.budget});
    // Bit 0 of the address carries the Thumb flag, the same form that runner.lookup is given.
    const std::uint32_t at = ctx.r[15] | ctx.thumb;
    if (state.svcs.size() >= state.n) {
        // The loop has come round only if place, mode, stack pointer and return address are those
        // of the start, and no mutex is still held.
        const bool closes = number == svc_get_system_tick && ctx.r[15] == state.start_pc && ctx.thumb == state.thumb &&
                            ctx.r[13] == state.start_sp && ctx.r[14] == state.start_lr && state.holds == 0;
        if (!closes) return fail(state, ctx);
        state.complete = true;
        state.period = elapsed;
        // Taken before the call is answered, just as a starting snapshot is, so the next probe can
        // begin from it.
        state.end = recompiled::snapshot_of(ctx);
        ctx.exit = vantrel::abi::EXIT_UNWIND;
        return;
    }
    state.svcs.push_back({elapsed, at, number});
    switch (number) {
    case svc_get_system_tick: {
        // The tick goes out in two halves, low word in r0 and high word in r1. The cost is charged
        // only after the time was read.
        const std::uint64_t tick = state.start + elapsed;
        ctx.r[0] = static_cast<std::uint32_t>(tick);
        ctx.r[1] = static_cast<std::uint32_t>(tick >> 32);
        ctx.budget -= recompiled::tick_cost;
        return;
    }
    case svc_wait_synchronization_n: {
        // Only a wait on exactly one handle is followed.
        if (ctx.r[2] != 1) return fail(state, ctx);
        const auto handle = recompiled::native_word(state.machine->memory, ctx.r[1]);
        // Each wait must name the same mutex, also across probes, since the handle seen earlier is
        // passed in through the mutex word.
        if (!handle || (state.mutex_seen && *handle != state.mutex_handle)) return fail(state, ctx);
        state.mutex_seen = true;
        state.mutex_handle = *handle;
        // The kernel is only asked whether the current thread could have the mutex; the taking
        // itself is counted in holds.
        if (!kernel::mutex_free_for_current(state.machine->kernel, *handle)) return fail(state, ctx);
        state.holds += 1;
        // Success, with index 0 for the only handle in the list.
        ctx.r[0] = 0;
        ctx.r[1] = 0;
        return;
    }
    case svc_release_mutex:
        // A release counts only against a wait made in this same probe, so a loop that first
        // releases a mutex held from before fails.
        if (!state.mutex_seen || ctx.r[0] != state.mutex_handle || state.holds == 0) return fail(state, ctx);
        state.holds -= 1;
        ctx.r[0] = 0;
        return;
    default: return fail(state, ctx);
    }
}

void host_svc_probe(Context* ctx, std::uint32_t number) noexcept {
    guard("svc", [&] { svc_probe(state_of(ctx), *ctx, number); });
}

// Filled by position, so the order here must follow the fields of Host.
constexpr vantrel::abi::Host probe_table{host_read8_probe,  host_read16_probe,    host_read32_probe,
                                         host_write8_probe, host_write16_probe,   host_write32_probe,
                                         host_interpret_probe, host_lookup_probe, host_svc_probe};

struct ProbeRun {
    std::vector<SvcEntry> svcs;
    ProbeSnapshot end;
    std::uint64_t period = 0;
};

// Runs native code from the snapshot as if its tick call had just been answered with `start`,
// until svc_probe closes the pass or something stops it. The stores stay in memory on return, for
// the caller to compare and undo. `mutex` is read at the start and written back even when the
// probe fails.
std::optional<ProbeRun> run_probe(Machine& machine, recompiled::LibraryRunner& runner, ProbeWorkspace& workspace,
                                  const ProbeSnapshot& snapshot, std::uint64_t start, std::uint64_t n,
                                  std::uint64_t& mutex) {
    ProbeState state;
    state.machine = &machine;
    state.runner = &runner;
    state.workspace = &workspace;
    state.start_pc = snapshot.r[15];
    state.start_sp = snapshot.r[13];
    state.start_lr = snapshot.r[14];
    state.thumb = snapshot.thumb;
    state.n = n;
    state.start = start;
    state.mutex_seen = (mutex & mutex_seen_bit) != 0;
    state.mutex_handle = static_cast<std::uint32_t>(mutex);
    state.vfp = snapshot.vfp;
    state.fpscr = snapshot.fpscr;
    // The starting call never reaches svc_probe in this run, so it is entered by hand.
    state.svcs.push_back({0, snapshot.r[15] | snapshot.thumb, svc_get_system_tick});

    Context ctx{};
    std::copy(snapshot.r.begin(), snapshot.r.end(), ctx.r);
    ctx.n = snapshot.n;
    ctx.z = snapshot.z;
    ctx.c = snapshot.c;
    ctx.v = snapshot.v;
    ctx.q = snapshot.q;
    ctx.thumb = snapshot.thumb;
    ctx.ge = snapshot.ge;
    ctx.exclusive = snapshot.exclusive;
    ctx.exclusive_address = snapshot.exclusive_address;
    ctx.tls = snapshot.tls;
    // The answer of the starting tick call: a start of 0x100000005 gives r0 = 5 and r1 = 1.
    ctx.r[0] = static_cast<std::uint32_t>(start);
    ctx.r[1] = static_cast<std::uint32_t>(start >> 32);
    ctx.budget = probe_budget;
    ctx.read_pages = machine.memory.read_pages.data();
    // Stores get the workspace's table instead of the machine's write pages, because only what
    // passes through probe_write can be undone from the workspace.
    ctx.write_pages = workspace.table();
    ctx.vfp = state.vfp.data();
    ctx.fpscr = &state.fpscr;
    ctx.host = &probe_table;
    ctx.user = &state;
    ctx.tick_floor = no_floor;
    ctx.held_floor = no_floor;
    ctx.tick_cost = recompiled::tick_cost;
    const std::uint64_t unmapped_before = machine.memory.unmapped_accesses;
    const std::uintptr_t stack_limit =
        recompiled::native_stack_limit(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));

    // Native code may return before the pass is closed; it is then entered again at the PC it
    // left. Missing code or a spent budget ends the loop with the probe incomplete.
    while (!state.complete && !state.invalid) {
        vantrel::abi::Code code = runner.lookup(ctx.r[15] | ctx.thumb);
        if (code == nullptr || ctx.budget <= 0) break;
        ctx.exit = vantrel::abi::EXIT_NONE;
        ctx.depth = 0;
        ctx.stack_limit = stack_limit;
        code(&ctx);
        if (ctx.exit == vantrel::abi::EXIT_BUDGET) break;
    }

    mutex = (state.mutex_seen ? mutex_seen_bit : 0) | state.mutex_handle;
    // A pass that touched unmapped memory is refused even if it closed.
    if (!state.complete || state.invalid || machine.memory.unmapped_accesses != unmapped_before) return std::nullopt;
    return ProbeRun{std::move(state.svcs), state.end, state.period};
}

// Adds the page when it is not listed yet. Address 0x5041 sets bit 1 of word 1 in page 5.
void set_bit(std::vector<WrittenPage>& pages, std::uint32_t address) {
    const std::uint32_t page = address >> 12;
    auto found = std::ranges::find(pages, page, &WrittenPage::page);
    if (found == pages.end()) found = pages.insert(pages.end(), WrittenPage{page, PageBits{}});
    const std::uint32_t offset = address & (memory::page_size - 1);
    found->bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
}

// Every store probes made since the last undo goes back, with what
// interpreted instructions wrote.
void undo_probe(Machine& machine) {
    if (ProbeWorkspace* w = machine.probe_workspace.get()) {
        // Each byte was saved once, so the order of restoring makes no difference.
        for (const UndoEntry& entry : w->undo) *entry.host = entry.before;
        w->undo.clear();
        // Forgets the records without freeing them; touched_page clears each one when it is used
        // again.
        w->pages_used = 0;
        w->last_page = 0;
    }
    if (machine.memory.write_log) memory::undo_write_log(machine.memory);
}

struct ChangedByte {
    std::uint32_t address = 0;
    std::uint8_t now = 0;
    auto operator<=>(const ChangedByte&) const = default;
};

// Gives the net effect on memory since the last undo. A byte written and then set back to its old
// value is left out.
std::vector<ChangedByte> changed_bytes(Machine& machine) {
    std::vector<ChangedByte> changed;
    if (const ProbeWorkspace* w = machine.probe_workspace.get()) {
        for (const UndoEntry& entry : w->undo) {
            if (*entry.host != entry.before) changed.push_back({entry.address, *entry.host});
        }
    }
    if (const auto& log = machine.memory.write_log) {
        for (auto [address, before] : log->saved_bytes) {
            std::uint8_t now = 0;
            memory::read_bytes(machine.memory, address, std::span(&now, 1));
            if (now != before) changed.push_back({address, now});
        }
    }
    // Sorted by address, so two lists compare equal whatever the order of the stores. A byte found
    // in both the workspace and the log then stands twice in a row, and one is dropped.
    std::ranges::sort(changed);
    const auto [first, last] = std::ranges::unique(changed);
    changed.erase(first, last);
    return changed;
}

// Every way out of a probe leaves memory as it was and no write log.
class ProbeScope {
public:
    // Must exist before the first probe, since writes kept by the log can be undone only once it
    // is open.
    explicit ProbeScope(Machine& machine) : machine_(machine) { memory::begin_write_log(machine_.memory); }
    ~ProbeScope() {
        // The undo reads the write log, so it has to come before the log is ended.
        undo_probe(machine_);
        memory::end_write_log(machine_.memory);
    }
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;

private:
    Machine& machine_;
};

std::uint64_t ticks_of(const std::vector<SvcEntry>& svcs) {
    return static_cast<std::uint64_t>(std::ranges::count(svcs, svc_get_system_tick, &SvcEntry::number));
}

// The workspace goes back into the machine on every way out.
class WorkspaceTaken {
public:
    // While the workspace is out, the machine's pointer is null, and undo_probe and changed_bytes
    // would skip its stores. It must be back before either runs.
    explicit WorkspaceTaken(Machine& machine) : machine_(machine), workspace_(std::move(machine.probe_workspace)) {
        if (!workspace_) workspace_ = std::make_unique<ProbeWorkspace>();
    }
    ~WorkspaceTaken() { machine_.probe_workspace = std::move(workspace_); }
    WorkspaceTaken(const WorkspaceTaken&) = delete;
    WorkspaceTaken& operator=(const WorkspaceTaken&) = delete;
    ProbeWorkspace& get() { return *workspace_; }

private:
    Machine& machine_;
    std::unique_ptr<ProbeWorkspace> workspace_;
};

}  // namespace

const vantrel::abi::Host& probe_host_table() { return probe_table; }

// Runs one probe and gathers the bytes written, from the workspace and the write log, into one
// list of pages. It undoes nothing: the caller holds a ProbeScope and decides when memory goes
// back.
std::optional<ProbeResult> probe_once(Machine& machine, recompiled::LibraryRunner& runner,
                                      const ProbeSnapshot& snapshot, std::uint64_t start, std::uint64_t n,
                                      std::uint64_t& mutex) {
    std::optional<ProbeRun> run;
    std::vector<WrittenPage> pages;
    {
        // The inner block hands the workspace back, also on the early return, before the caller's
        // undo needs it.
        WorkspaceTaken taken(machine);
        ProbeWorkspace& workspace = taken.get();
        run = run_probe(machine, runner, workspace, snapshot, start, n, mutex);
        if (!run) return std::nullopt;
        // These records cover all probes since the last undo, not just this one.
        for (std::size_t i = 0; i < workspace.pages_used; ++i) {
            const TouchedPage& touched = workspace.pages[i];
            auto found = std::ranges::find(pages, touched.page, &WrittenPage::page);
            if (found == pages.end()) found = pages.insert(pages.end(), WrittenPage{touched.page, PageBits{}});
            for (std::size_t k = 0; k < touched.bits.size(); ++k) found->bits[k] |= touched.bits[k];
        }
    }
    if (const auto& log = machine.memory.write_log) {
        for (const auto& entry : log->saved_bytes) set_bit(pages, entry.first);
    }
    // Ordered by page, so that comparing two results does not depend on which page was touched
    // first.
    std::ranges::sort(pages, {}, &WrittenPage::page);
    return ProbeResult{std::move(run->svcs), run->end, run->period, std::move(pages)};
}

// Shows by three probes that a pass leaves nothing behind that matters. Two run back to back, then
// memory is undone and a third runs from the first snapshot at the second one's time. With start
// 1000 and period 300, the second and third both begin at 1300. If they end alike, in registers
// and memory, the first pass could have been left out.
std::optional<SpinRecord> probe_spin(Machine& machine, recompiled::LibraryRunner& runner, std::uint32_t thread,
                                     const ProbeSnapshot& snapshot, std::uint64_t start, std::uint64_t n) {
    ProbeScope scope(machine);
    std::uint64_t mutex = 0;
    auto a = probe_once(machine, runner, snapshot, start, n, mutex);
    if (!a) return std::nullopt;
    const std::uint64_t second = kernel::saturating_add(start, a->period);
    // Continues from the first pass's end with its stores still in memory.
    auto b = probe_once(machine, runner, a->end, second, n, mutex);
    if (!b) return std::nullopt;
    // Must be taken before the undo; it holds the net changes of both passes.
    const std::vector<ChangedByte> x = changed_bytes(machine);
    undo_probe(machine);
    auto c = probe_once(machine, runner, snapshot, second, n, mutex);
    if (!c) return std::nullopt;
    const std::vector<ChangedByte> y = changed_bytes(machine);

    // The second probe's pages are not compared, because without an undo in between they include
    // the first one's.
    const bool spins = a->svcs == b->svcs && a->period == b->period && a->period == c->period && a->svcs == c->svcs &&
                       a->pages == c->pages && c->end == b->end && x == y;
    if (!spins) return std::nullopt;

    SpinRecord record;
    record.svcs = a->svcs;
    record.pages = a->pages;
    record.period = a->period;
    record.mutex = mutex;
    record.registers = snapshot.r;
    const std::uint64_t tick_costs = ticks_of(a->svcs) * static_cast<std::uint64_t>(recompiled::tick_cost);
    // What is left of the period once its tick calls are paid for: if a tick call cost 100, a
    // period of 500 with two of them leaves 300. It stops at zero instead of wrapping.
    record.work = a->period > tick_costs ? a->period - tick_costs : 0;
    record.start = second;
    record.thread = thread;
    for (std::size_t i = 0; i < snapshot.r.size(); ++i) {
        // Bit i is set when register i is the same before the first pass and after both passes. If
        // only r0 and r13 kept their values, the mask is 0x2001.
        if (snapshot.r[i] == a->end.r[i] && snapshot.r[i] == b->end.r[i]) {
            record.same_registers = static_cast<std::uint16_t>(record.same_registers | (1u << i));
        }
    }
    record.thumb = snapshot.thumb != 0;
    return record;
}

// One probe at time `t` is enough here, as it is held against the record. Starting from the
// record's mutex makes a wait on another handle fail, and the last comparison catches a mutex
// where the record had none.
bool still_spinning_at(Machine& machine, recompiled::LibraryRunner& runner, const SpinRecord& record,
                       const ProbeSnapshot& snapshot, std::uint64_t t) {
    ProbeScope scope(machine);
    std::uint64_t mutex = record.mutex;
    auto probe = probe_once(machine, runner, snapshot, t, record.svcs.size(), mutex);
    return probe && probe->period == record.period && probe->svcs == record.svcs && probe->pages == record.pages &&
           mutex == record.mutex;
}

// Brings the machine's bookkeeping to where `k` passes starting at time `a` would have left it,
// without running them. It returns the ticks, work and calls they stand for.
SpinSkip skip_spin(Machine& machine, const SpinRecord& record, std::uint64_t a, std::uint64_t k) {
    const std::uint64_t n = record.svcs.size();
    // Besides having nothing to skip, zero calls or a zero period would divide by zero below.
    if (k == 0 || n == 0 || record.period == 0) return {};
    const std::uint64_t p = record.period;

    // 1. The calls the passes stand for; only the last 64 are kept.
    const std::uint64_t total = kernel::saturating_mul(k, n);
    const std::size_t size = machine.pc_history.size();
    const std::uint64_t position = machine.pc_history_position % size;
    // Earlier entries would be overwritten anyway. With 100 calls and 64 slots only calls 36 to 99
    // are written, each to the slot it would have had.
    for (std::uint64_t e = total - std::min<std::uint64_t>(total, size); e < total; ++e) {
        machine.pc_history[(position + e) % size] = record.svcs[e % n].address;
    }
    machine.pc_history_position = (position + total % size) % size;

    // 2. A skipped call at or after the slice's end would have ended it there.
    for (;;) {
        const std::uint64_t f = machine.slice_deadline;
        // Starts one pass before the one the deadline falls in, since an added tick cost can carry
        // a call over the deadline early. With a = 1000, p = 100 and a deadline of 1350, m is 2.
        // Passes 2 to 4 are tried, and pass 4 starts at 1400, past the deadline, so three are
        // enough.
        const std::uint64_t m = f >= a && (f - a) / p >= 1 ? (f - a) / p - 1 : 0;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> found;  // (pass, time)
        for (std::uint64_t pass = m; pass < m + 3 && !found; ++pass) {
            for (const SvcEntry& entry : record.svcs) {
                std::uint64_t time = a + p * pass + entry.offset;
                // A tick call is timed after its cost, which the recorded offset does not include.
                if (entry.number == svc_get_system_tick) time += static_cast<std::uint64_t>(recompiled::tick_cost);
                if (time >= f) {
                    found = {{pass, time}};
                    break;
                }
            }
        }
        // Skipped passes are numbered 0 to k - 1; a crossing later than that is left for real
        // execution.
        if (!found || found->first >= k) break;
        // The new slice begins at the crossing call, and the loop looks for the next crossing, as
        // many slices may end within the skip.
        machine.slice_deadline = kernel::saturating_add(found->second, slice_ticks);
    }

    // 3.
    machine.spin_skipped_ticks = kernel::saturating_add(machine.spin_skipped_ticks, kernel::saturating_mul(k, p));
    machine.spin_skips = kernel::saturating_add(machine.spin_skips, k);
    return SpinSkip{kernel::saturating_mul(k, p), kernel::saturating_mul(k, record.work), total};
}

}  // namespace orvane_core::spin
