#pragma once
// Runs recompiled functions against the interpreter. A Library discovers the
// functions of one image, emits every one through the pipeline, compiles them
// as one unit and runs them on the C test host, which enters them through
// dispatch, runs what they hand back (and addresses it has no code for) on
// the interpreter, and serves supervisor calls; run_interpreter runs the
// same start state on the interpreter alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "probe_unit.h"
#include "testkit/c_compile.h"
#include "testkit/c_test_host.h"
#include "vantrel/codegen/function.h"
#include "vantrel/discover.h"

namespace vantrel_tests::function_runner {

using vantrel::CodeImage;
using vantrel::FunctionInfo;
using vantrel::codegen::EmitOptions;
using Fn = std::uint32_t(Context*);

// The guest memory of a run: one window of bytes the host serves, sp at the
// start, and where the run ends (lr at the start, with no code there).
struct Layout {
    std::uint32_t base = 0x00200000;
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(0x4000);
    std::uint32_t stack_top = 0x00203F00;
    std::uint32_t host_return = 0x00F00000;
    std::uint64_t step_limit = 100000;
    std::uint32_t size() const { return static_cast<std::uint32_t>(memory.size()); }
};

inline std::uint32_t word_at(const CodeImage& image, std::uint32_t address, std::uint32_t bytes = 4) {
    const std::uint64_t offset = std::uint64_t{address} - image.base;
    if (address < image.base || offset + bytes > image.code.size()) return 0;
    std::uint32_t word = 0;
    for (std::uint32_t k = 0; k < bytes; ++k) word |= std::uint32_t{image.code[offset + k]} << (8 * k);
    return word;
}

// One instruction of either set on the interpreter, r15 set as it expects.
template <class Bus>
orvane_cpu::StepExit step(orvane_cpu::CpuState& state, Bus& bus, std::uint32_t address, std::uint32_t opcode) {
    state.pc_written = false;
    if (state.cpsr.t) {
        state.regs[15] = address + 4;
        return orvane_cpu::execute_thumb(state, bus, static_cast<std::uint16_t>(opcode));
    }
    state.regs[15] = address + 8;
    return orvane_cpu::execute_arm(state, bus, opcode);
}

// The same supervisor calls on both sides. With `answer` (the cases where
// the code may answer the calls itself) the tick, the wait and the release
// are served as the code answers them; tick is the instructions run so far,
// the svc included (charged so far, on the native side: the same only where
// no block is left early). Otherwise results come from the registers alone.
inline void serve_svc(std::uint32_t number, std::uint32_t* r, std::uint64_t tick, bool answer) {
    switch (answer ? number : 0) {
    case 0x28:
        r[0] = static_cast<std::uint32_t>(tick);
        r[1] = static_cast<std::uint32_t>(tick >> 32);
        break;
    case 0x25: r[0] = r[1] = 0; break;  // the wait on the one mutex succeeds
    case 0x14: r[0] = 0; break;
    default:
        r[0] = r[0] * 3 + number;
        r[1] = number;
        break;
    }
}

constexpr std::uint32_t mutex_handle = 0x1234;

// Everything both sides must agree on.
struct Outcome {
    std::array<std::uint32_t, 16> r{};
    std::array<std::uint8_t, 7> flags{};  // n z c v q ge thumb
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr_flags = 0;
    std::vector<std::uint8_t> memory;
    bool operator==(const Outcome&) const = default;
};

inline std::string describe(const Outcome& o) {
    return fmt::format("r0-r15 {:08X}\n  n z c v q ge thumb {}\n  s0-s31 {:08X}  fpscr {:X}", fmt::join(o.r, " "),
                       fmt::join(o.flags, " "), fmt::join(o.vfp, " "), o.fpscr_flags);
}

// The first difference, named: a register, a flag, a VFP register, FPSCR's
// flags, or a byte's address, with both values.
inline std::string difference(const Layout& layout, const Outcome& want, const Outcome& got) {
    static constexpr const char* flags[] = {"n", "z", "c", "v", "q", "ge", "thumb"};
    for (std::size_t i = 0; i < 16; ++i)
        if (want.r[i] != got.r[i]) return fmt::format("r{}: {:08X} vs {:08X}", i, want.r[i], got.r[i]);
    for (std::size_t i = 0; i < want.flags.size(); ++i)
        if (want.flags[i] != got.flags[i]) return fmt::format("{}: {:X} vs {:X}", flags[i], want.flags[i], got.flags[i]);
    for (std::size_t i = 0; i < want.vfp.size(); ++i)
        if (want.vfp[i] != got.vfp[i]) return fmt::format("s{}: {:08X} vs {:08X}", i, want.vfp[i], got.vfp[i]);
    if (want.fpscr_flags != got.fpscr_flags)
        return fmt::format("fpscr flags: {:X} vs {:X}", want.fpscr_flags, got.fpscr_flags);
    for (std::size_t i = 0; i < want.memory.size() && i < got.memory.size(); ++i)
        if (want.memory[i] != got.memory[i])
            return fmt::format("byte {:08X}: {:02X} vs {:02X}", layout.base + i, want.memory[i], got.memory[i]);
    return fmt::format("\n  {}\nvs\n  {}", describe(want), describe(got));
}

struct Start {
    std::uint32_t entry = 0;
    std::array<std::uint32_t, 4> args{};
    bool thumb = false;
    // The code may answer the tick, wait and release after these addresses itself.
    bool answer = false;
    std::array<std::uint32_t, 3> answer_at{};
};

// ---- the interpreter's side ----

// The test window, and the image's code for reads (literals and tables).
struct VectorBus {
    std::vector<std::uint8_t>& bytes;
    std::uint32_t base;
    const CodeImage& image;
    std::uint8_t* at(std::uint32_t address, std::uint32_t size) {
        if (address < base || std::uint64_t{address} - base + size > bytes.size()) return nullptr;
        return bytes.data() + (address - base);
    }
    template <class T>
    T read(std::uint32_t address) {
        T value{};
        if (auto* p = at(address, sizeof(T))) std::memcpy(&value, p, sizeof(T));
        else if (address >= image.base && std::uint64_t{address} - image.base + sizeof(T) <= image.code.size())
            std::memcpy(&value, image.code.data() + (address - image.base), sizeof(T));
        return value;
    }
    template <class T>
    void write(std::uint32_t address, T value) {
        if (auto* p = at(address, sizeof(T))) std::memcpy(p, &value, sizeof(T));
    }
    std::uint8_t read8(std::uint32_t a) { return read<std::uint8_t>(a); }
    std::uint16_t read16(std::uint32_t a) { return read<std::uint16_t>(a); }
    std::uint32_t read32(std::uint32_t a) { return read<std::uint32_t>(a); }
    void write8(std::uint32_t a, std::uint8_t v) { write(a, v); }
    void write16(std::uint32_t a, std::uint16_t v) { write(a, v); }
    void write32(std::uint32_t a, std::uint32_t v) { write(a, v); }
};

inline orvane_cpu::CpuState start_state(const Layout& layout, const Start& start) {
    orvane_cpu::CpuState state;
    state.cpsr.mode = orvane_cpu::Mode::System;
    for (std::size_t i = 0; i < 4; ++i) state.regs[i] = start.args[i];
    state.regs[13] = layout.stack_top;
    state.regs[14] = layout.host_return;
    state.cpsr.t = start.thumb;
    return state;
}

// The same start on the C test host's context.
inline void set_start(Context& ctx, const Layout& layout, const Start& start) {
    for (std::size_t i = 0; i < 4; ++i) ctx.r[i] = start.args[i];
    ctx.r[13] = layout.stack_top;
    ctx.r[14] = layout.host_return;
    ctx.r[15] = start.entry;
    ctx.thumb = start.thumb;
}

inline Outcome outcome_of(const orvane_cpu::CpuState& state, std::uint32_t pc, std::vector<std::uint8_t> memory) {
    Outcome o;
    for (std::size_t i = 0; i < 15; ++i) o.r[i] = state.regs[i];
    o.r[15] = pc;
    const auto& p = state.cpsr;
    o.flags = {p.n, p.z, p.c, p.v, p.q, p.ge, p.t};
    o.vfp = state.vfp;
    o.fpscr_flags = state.fpscr >> 28;
    o.memory = std::move(memory);
    return o;
}

// Registers and flags at a supervisor call.
using Snapshot = std::array<std::uint32_t, 21>;

struct Reference {
    Outcome end;
    std::vector<Snapshot> at_svc;
    std::size_t steps = 0;
    // With a trace asked for: the state before every instruction, r15 its address.
    std::vector<Snapshot> trace;
};

inline Snapshot snapshot(const std::uint32_t* r, std::uint32_t pc, const std::array<std::uint8_t, 7>& f) {
    Snapshot s{};
    for (std::size_t i = 0; i < 15; ++i) s[i] = r[i];
    s[15] = pc;
    for (std::size_t i = 0; i < 5; ++i) s[16 + i] = f[i];
    return s;
}

inline Reference run_interpreter(const Layout& layout, const CodeImage& image, const Start& start,
                                 bool trace = false) {
    auto state = start_state(layout, start);
    std::vector<std::uint8_t> memory = layout.memory;
    VectorBus bus{memory, layout.base, image};
    Reference reference;
    std::uint32_t pc = start.entry;
    for (; reference.steps < layout.step_limit && !(pc == layout.host_return && !state.cpsr.t); ++reference.steps) {
        const std::uint32_t length = state.cpsr.t ? 2 : 4;
        const auto& p = state.cpsr;
        if (trace) reference.trace.push_back(snapshot(state.regs.data(), pc, {p.n, p.z, p.c, p.v, p.q}));
        const auto exit = step(state, bus, pc, word_at(image, pc, length));
        if (exit.kind == orvane_cpu::StepKind::SupervisorCall) {
            reference.at_svc.push_back(snapshot(state.regs.data(), pc + length, {p.n, p.z, p.c, p.v, p.q}));
            serve_svc(exit.first, state.regs.data(), reference.steps + 1, start.answer);
        }
        pc = state.pc_written ? state.regs[15] : pc + length;
    }
    reference.end = outcome_of(state, pc, std::move(memory));
    return reference;
}

// ---- the native side ----

// Runs one instruction of the Context on the interpreter, as the host does
// for what the code hands back and for addresses it has no code for.
// A supervisor call is served there too, recorded in at_svc when given.
inline bool interpret_on(const CodeImage& image, testkit::CTestHost& host, Context& c, std::uint32_t address,
                  std::uint32_t opcode, std::vector<Snapshot>* at_svc = nullptr, std::uint64_t tick = 0,
                  bool answer = false) {
    orvane_cpu::CpuState state;
    state.cpsr.mode = orvane_cpu::Mode::System;
    for (std::size_t i = 0; i < 15; ++i) state.regs[i] = c.r[i];
    state.cpsr.t = c.thumb;
    state.cpsr.n = c.n, state.cpsr.z = c.z, state.cpsr.c = c.c, state.cpsr.v = c.v, state.cpsr.q = c.q;
    state.cpsr.ge = c.ge;
    state.vfp = host.vfp;
    state.fpscr = host.fpscr;
    VectorBus bus{host.window(), host.base(), image};
    const std::uint32_t length = c.thumb ? 2 : 4;
    const auto exit = step(state, bus, address, opcode);
    if (exit.kind == orvane_cpu::StepKind::SupervisorCall) {
        EXPECT_NE(at_svc, nullptr) << "a supervisor call handed back at " << address;
        const auto& p = state.cpsr;
        if (at_svc) at_svc->push_back(snapshot(state.regs.data(), address + length, {p.n, p.z, p.c, p.v, p.q}));
        serve_svc(exit.first, state.regs.data(), tick, answer);
    }
    for (std::size_t i = 0; i < 15; ++i) c.r[i] = state.regs[i];
    c.n = state.cpsr.n, c.z = state.cpsr.z, c.c = state.cpsr.c, c.v = state.cpsr.v, c.q = state.cpsr.q;
    c.ge = state.cpsr.ge;
    c.thumb = state.cpsr.t;
    host.vfp = state.vfp;
    host.fpscr = state.fpscr;
    if (state.pc_written) c.r[15] = state.regs[15];
    else c.r[15] = address + length;
    return state.pc_written;
}

// The Context as the host saw it at an interpret or lookup callback or at a
// budget stop; r15 is the instruction's address.
struct Seen {
    enum Kind { Interpret, Lookup, BudgetStop } kind;
    std::uint64_t charged = 0;  // at a budget stop, the instructions charged before it
    Snapshot state;
};

struct Native {
    Outcome end;
    std::vector<Snapshot> at_svc;
    std::vector<Seen> seen;
    std::string error;
    std::size_t host_steps = 0;  // instructions the host ran for want of code
    std::uint32_t answered = 0;  // supervisor calls the code answered
    std::size_t budget_stops = 0;
    std::size_t interpreted = 0;  // instructions the code handed back
};

class Library {
public:
    // edit, when given, changes the unit's text before it is compiled.
    Library(const CodeImage& image, const EmitOptions& options,
            const std::function<void(std::string&)>& edit = nullptr)
        : image_(image) {
        const auto discovery = vantrel::discover_functions(image);
        vantrel::codegen::NameMap names;
        for (const auto& [start, info] : discovery.functions)
            names[start | (info.thumb ? 1u : 0u)] = fmt::format("f_{:08X}", start);
        std::string starts, declarations, bodies;
        std::vector<std::pair<std::string, std::set<std::uint32_t>>> emitted;
        std::vector<std::uint32_t> function_starts;
        std::size_t index = 0;
        for (const auto& [start, info] : discovery.functions) {
            thumb_.push_back(info.thumb);
            function_starts.push_back(start);
            const std::string name = fmt::format("f_{:08X}", start);
            vantrel::codegen::TranslationContext context;
            context.names = &names;
            auto labels = vantrel::codegen::emit_function(bodies, image, context, start, info, index++, name, options);
            if (!labels) {
                error_ = labels.error().message;
                return;
            }
            starts += fmt::format("0x{:08X}u, ", start);
            declarations += fmt::format("uint32_t {}(Context *ctx);\n", name);
            emitted.emplace_back(name, *labels);
        }
        unit_ = fmt::format("#include \"recomp.h\"\n{}uint32_t recomp_starts[] = {{ {}}};\nuint8_t recomp_stale[{}];\n{}\n{}",
                            testkit::recomp_natives_definition, starts, index, declarations, bodies);
        if (edit) edit(unit_);
        testkit::CBuild build;
        build.files = {recomp_header_file(), {"functions.c", unit_}};
        auto library = testkit::compile_c_library(dir_, build);
        if (!library) {
            error_ = library.error();
            return;
        }
        library_.emplace(std::move(*library));
        read_ways();
        // Starts first, so that an address that is a start belongs to its function.
        for (std::size_t i = 0; i < emitted.size(); ++i)
            codes_.emplace_back(function_starts[i] | thumb_[i], library_->get<Fn>(emitted[i].first));
        for (std::size_t i = 0; i < emitted.size(); ++i)
            for (std::uint32_t label : emitted[i].second) codes_.emplace_back(label | thumb_[i], library_->get<Fn>(emitted[i].first));
    }

    const std::string& error() const { return error_; }
    // The unit's tables, which the host writes when a function goes stale.
    std::uint32_t* starts() const { return library_->get<std::uint32_t>("recomp_starts"); }
    std::uint8_t* stale() const { return library_->get<std::uint8_t>("recomp_stale"); }
    Fn* function(std::uint32_t start) const { return library_->get<Fn>(fmt::format("f_{:08X}", start)); }
    const std::string& unit() const { return unit_; }

    // Each Context the host saw against the interpreter's state before the
    // same instruction, found at or after the place the previous one matched:
    // the whole Context at interpret and lookup callbacks, r15 and the way's
    // write-back set at a budget stop. Empty when all agree, else the first
    // difference, named.
    std::string check_seen(const Reference& want, const Native& got) const {
        static constexpr const char* kinds[] = {"interpret", "lookup", "budget stop"};
        auto differs = [](const Snapshot& w, const Snapshot& g, const std::vector<std::size_t>& fields) {
            for (std::size_t i : fields)
                if (w[i] != g[i])
                    return i < 16 ? fmt::format("r{}: {:08X} vs {:08X}", i, w[i], g[i])
                                  : fmt::format("flag {}: {} vs {}", "nzcvq"[i - 16], w[i], g[i]);
            return std::string{};
        };
        std::vector<std::size_t> all(std::tuple_size_v<Snapshot>);
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        std::size_t cursor = 0;
        for (const Seen& seen : got.seen) {
            const std::uint32_t address = seen.state[15];
            const auto way = written_back_.find(address);
            const auto& fields = seen.kind == Seen::BudgetStop && way != written_back_.end() ? way->second : all;
            std::optional<std::size_t> first;
            std::size_t at = cursor;
            for (; at < want.trace.size(); ++at) {
                if (want.trace[at][15] != address) continue;
                if (!first) first = at;
                if (differs(want.trace[at], seen.state, fields).empty()) break;
            }
            if (at < want.trace.size()) {
                cursor = at;
                continue;
            }
            if (!first) return fmt::format("at the {} at {:08X}: the interpreter never gets there", kinds[seen.kind], address);
            return fmt::format("at the {} at {:08X}: {}", kinds[seen.kind], address,
                               differs(want.trace[*first], seen.state, fields));
        }
        return {};
    }

    // A run from the start state in slices of `budget` instructions (0:
    // plenty), each renewed when a call stops for it. A call that stops
    // before charging anything leaves one instruction to the host's
    // interpreter, so small budgets still make progress.
    Native run(const Layout& layout, const Start& start, std::int32_t budget = 0) const {
        testkit::CTestHost host(layout.base, layout.size());
        host.window() = layout.memory;
        for (const auto& [address, code] : codes_) host.add_code(address, code);
        Native native;
        host.on_svc = [&](Context& c, std::uint32_t number) {
            native.at_svc.push_back(snapshot(c.r, c.r[15], {c.n, c.z, c.c, c.v, c.q}));
            serve_svc(number, c.r, c.tick_end - static_cast<std::uint64_t>(static_cast<std::int64_t>(c.budget)), start.answer);
        };
        host.on_interpret = [&](Context& c, std::uint32_t address, std::uint32_t opcode) {
            native.seen.push_back({Seen::Interpret, 0, snapshot(c.r, address, {c.n, c.z, c.c, c.v, c.q})});
            if (interpret_on(image_, host, c, address, opcode)) c.exit = vantrel::abi::EXIT_UNWIND;
        };
        host.on_lookup = [&](Context& c, std::uint32_t address) {
            native.seen.push_back({Seen::Lookup, 0, snapshot(c.r, address & ~1u, {c.n, c.z, c.c, c.v, c.q})});
        };
        auto& ctx = host.context;
        set_start(ctx, layout, start);
        // Ticks are what the blocks charged; answering costs nothing more,
        // so both ways of serving a call give the same tick.
        ctx.tick_cost = 0;
        if (start.answer) {
            ctx.tick_at = start.answer_at[0];
            ctx.wait_at = start.answer_at[1];
            ctx.release_at = start.answer_at[2];
            ctx.held = mutex_handle;
            ctx.held_floor = 0;
        }
        std::uint64_t charged = 0;
        bool fresh = true;
        // One instruction on the host's interpreter; it counts on the clock too.
        auto host_step = [&] {
            const std::uint32_t at = ctx.r[15];
            interpret_on(image_, host, ctx, at, word_at(image_, at, ctx.thumb ? 2 : 4), &native.at_svc, charged + 1,
                         start.answer);
            ++charged;
        };
        const std::int32_t grant = budget > 0 ? budget : 1'000'000;
        // The step limit bounds the instructions charged, so a wrong guest loop ends too.
        while (charged < layout.step_limit && !(ctx.r[15] == layout.host_return && !ctx.thumb)) {
            const std::uint32_t entry = ctx.r[15];
            Fn* code = nullptr;
            for (const auto& [address, fn] : codes_) {
                if (address != (entry | ctx.thumb)) continue;
                code = fn;
                break;
            }
            if (!code) {
                ++native.host_steps;
                host_step();
                continue;
            }
            // A slice of `grant` instructions, renewed only once spent.
            if (fresh) ctx.budget = grant;
            fresh = false;
            ctx.tick_end = charged + static_cast<std::uint64_t>(static_cast<std::int64_t>(ctx.budget));
            ctx.exit = 0;
            const std::uint32_t result = code(&ctx);
            charged = ctx.tick_end - static_cast<std::uint64_t>(static_cast<std::int64_t>(ctx.budget));
            if (result != vantrel::abi::RECOMP_STOPPED) continue;
            if (ctx.exit == vantrel::abi::EXIT_BUDGET) {
                native.seen.push_back({Seen::BudgetStop, charged, snapshot(ctx.r, ctx.r[15], {ctx.n, ctx.z, ctx.c, ctx.v, ctx.q})});
                ++native.budget_stops;
                fresh = true;
            }
            if (ctx.exit == vantrel::abi::EXIT_BUDGET && ctx.r[15] == entry && ctx.budget == grant) {
                host_step();
            } else if (ctx.exit != vantrel::abi::EXIT_BUDGET && ctx.exit != vantrel::abi::EXIT_UNWIND) {
                native.error = fmt::format("stopped with exit {} at {:08X}", ctx.exit, ctx.r[15]);
            }
        }
        native.answered = ctx.done;
        native.interpreted = host.interprets.size();
        Outcome& o = native.end;
        for (std::size_t i = 0; i < 16; ++i) o.r[i] = ctx.r[i];
        o.flags = {ctx.n, ctx.z, ctx.c, ctx.v, ctx.q, ctx.ge, ctx.thumb};
        o.vfp = host.vfp;
        o.fpscr_flags = host.fpscr >> 28;
        o.memory = host.window();
        return native;
    }

private:
    // What a budget stop at each block's address writes back, from the
    // unit's text: the way its check jumps to and the SYNC_OUT in force at
    // that way. A way without its own SYNC_OUT leaves the Context complete.
    // An address with blocks in several functions keeps what all write back.
    void read_ways() {
        std::map<std::string, std::vector<std::size_t>> ways;  // function name + way
        std::vector<std::pair<std::uint32_t, std::string>> blocks;
        std::string function, sync;
        bool cached = false;
        auto fields_of = [](const std::string& text) {
            std::vector<std::size_t> fields = {15};
            for (std::size_t i = 0; i < 15; ++i)
                if (text.find(fmt::format("ctx->r[{}] =", i)) != std::string::npos) fields.push_back(i);
            for (std::size_t i = 0; i < 5; ++i)
                if (text.find(fmt::format("ctx->{} =", "nzcvq"[i])) != std::string::npos) fields.push_back(16 + i);
            return fields;
        };
        std::size_t from = 0;
        while (from < unit_.size()) {
            std::size_t end = unit_.find('\n', from);
            if (end == std::string::npos) end = unit_.size();
            const std::string_view line(unit_.data() + from, end - from);
            from = end + 1;
            if (line.starts_with("uint32_t f_") && line.ends_with("(Context *ctx) {")) {
                function = std::string(line.substr(9, 10));
                cached = false;
            } else if (line.starts_with("#define SYNC_OUT() do {")) {
                sync = std::string(line);
                cached = true;
            } else if (line.starts_with("    BLOCK")) {
                std::uint32_t address = 0;
                char way[64] = "out_of_budget";
                const std::string text(line);
                if (std::sscanf(text.c_str(), "    BLOCK_TO(0x%xu, %*d, %63[a-z_0-9]);", &address, way) < 1 &&
                    std::sscanf(text.c_str(), "    BLOCK(0x%xu, %*d);", &address) < 1)
                    continue;
                blocks.emplace_back(address, function + " " + way);
            } else if (line.starts_with("    OUT_OF_BUDGET")) {
                std::string way = "out_of_budget";
                if (const auto open = line.find('('); line.starts_with("    OUT_OF_BUDGET_AT("))
                    way = std::string(line.substr(open + 1, line.find(')') - open - 1));
                std::vector<std::size_t> fields(std::tuple_size_v<Snapshot>);
                for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = i;
                ways[function + " " + way] = cached ? fields_of(sync) : fields;
            }
        }
        for (const auto& [address, way] : blocks) {
            const auto found = ways.find(way);
            if (found == ways.end()) continue;
            auto [slot, fresh] = written_back_.try_emplace(address, found->second);
            if (fresh) continue;
            std::erase_if(slot->second, [&](std::size_t i) { return std::ranges::find(found->second, i) == found->second.end(); });
        }
    }

    const CodeImage& image_;
    std::map<std::uint32_t, std::vector<std::size_t>> written_back_;
    testkit::TempDir dir_;
    std::optional<testkit::CompiledLibrary> library_;
    std::vector<std::pair<std::uint32_t, Fn*>> codes_;
    std::vector<std::uint32_t> thumb_;  // per function in start order
    std::string unit_;
    std::string error_;
};

}  // namespace vantrel_tests::function_runner
