// Whole recompiled functions against the interpreter: small ARM functions
// (assembled at build time) are discovered, emitted through the pipeline with
// hoisting off, with caching off and in full, compiled as one unit and run on
// the C test host, which enters them through dispatch and runs what they hand
// back on the interpreter. Every run must end in the interpreter's state,
// with the same Context at every supervisor call, and so must runs cut by
// every budget and resumed through dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "probe_unit.h"
#include "testkit/c_compile.h"
#include "testkit/c_test_host.h"
#include "vantrel/codegen/function.h"

namespace vantrel_tests {
namespace {

using vantrel::CodeImage;
using vantrel::FunctionInfo;
using vantrel::codegen::EmitOptions;
using Fn = std::uint32_t(Context*);

constexpr std::uint32_t code_base = 0x00100000;
constexpr std::uint32_t window_base = 0x00200000;
constexpr std::uint32_t window_size = 0x4000;
constexpr std::uint32_t stack_top = window_base + window_size - 0x100;
// Where the functions return to: no code there.
constexpr std::uint32_t host_return = 0x00F00000;

CodeImage test_image() {
    std::ifstream in(VANTREL_TEST_FUNCTIONS, std::ios::binary);
    CodeImage image;
    image.name = "executable";
    image.base = code_base;
    image.code.assign(std::istreambuf_iterator<char>(in), {});
    for (std::uint32_t at = 0; at < 0x900; at += 0x100) image.starts.push_back({code_base + at, vantrel::StartKind::EntryPoint});
    image.starts.push_back({code_base + 0x901, vantrel::StartKind::EntryPoint});
    image.starts.push_back({code_base + 0xA00, vantrel::StartKind::EntryPoint});
    return image;
}

std::uint32_t word_at(const CodeImage& image, std::uint32_t address, std::uint32_t bytes = 4) {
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
void serve_svc(std::uint32_t number, std::uint32_t* r, std::uint64_t tick, bool answer) {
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

std::string describe(const Outcome& o) {
    return fmt::format("r0-r15 {:08X}\n  n z c v q ge thumb {}\n  s0-s31 {:08X}  fpscr {:X}", fmt::join(o.r, " "),
                       fmt::join(o.flags, " "), fmt::join(o.vfp, " "), o.fpscr_flags);
}

// The first difference, named.
std::string difference(const Outcome& want, const Outcome& got) {
    for (std::size_t i = 0; i < 16; ++i)
        if (want.r[i] != got.r[i]) return fmt::format("r{}: {:08X} vs {:08X}", i, want.r[i], got.r[i]);
    for (std::size_t i = 0; i < want.memory.size() && i < got.memory.size(); ++i)
        if (want.memory[i] != got.memory[i])
            return fmt::format("byte {:08X}: {:02X} vs {:02X}", window_base + i, want.memory[i], got.memory[i]);
    return fmt::format("\n  {}\nvs\n  {}", describe(want), describe(got));
}

struct Start {
    std::uint32_t entry = code_base;
    std::array<std::uint32_t, 4> args{};
    bool thumb = false;
    // The code may answer the tick, wait and release of the `calls` function itself.
    bool answer = false;
};

// ---- the interpreter's side ----

// The test window, and the image's code for reads (literals and tables).
struct VectorBus {
    std::vector<std::uint8_t>& bytes;
    const CodeImage& image;
    std::uint8_t* at(std::uint32_t address, std::uint32_t size) {
        if (address < window_base || std::uint64_t{address} - window_base + size > bytes.size()) return nullptr;
        return bytes.data() + (address - window_base);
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

orvane_cpu::CpuState start_state(const Start& start) {
    orvane_cpu::CpuState state;
    state.cpsr.mode = orvane_cpu::Mode::System;
    for (std::size_t i = 0; i < 4; ++i) state.regs[i] = start.args[i];
    state.regs[13] = stack_top;
    state.regs[14] = host_return;
    state.cpsr.t = start.thumb;
    return state;
}

Outcome outcome_of(const orvane_cpu::CpuState& state, std::uint32_t pc, std::vector<std::uint8_t> memory) {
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
};

Snapshot snapshot(const std::uint32_t* r, std::uint32_t pc, const std::array<std::uint8_t, 7>& f) {
    Snapshot s{};
    for (std::size_t i = 0; i < 15; ++i) s[i] = r[i];
    s[15] = pc;
    for (std::size_t i = 0; i < 5; ++i) s[16 + i] = f[i];
    return s;
}

Reference run_interpreter(const CodeImage& image, const Start& start) {
    auto state = start_state(start);
    std::vector<std::uint8_t> memory(window_size);
    VectorBus bus{memory, image};
    Reference reference;
    std::uint32_t pc = start.entry;
    for (; reference.steps < 100000 && !(pc == host_return && !state.cpsr.t); ++reference.steps) {
        const std::uint32_t length = state.cpsr.t ? 2 : 4;
        const auto exit = step(state, bus, pc, word_at(image, pc, length));
        if (exit.kind == orvane_cpu::StepKind::SupervisorCall) {
            const auto& p = state.cpsr;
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
bool interpret_on(const CodeImage& image, testkit::CTestHost& host, Context& c, std::uint32_t address,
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
    VectorBus bus{host.window(), image};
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

struct Native {
    Outcome end;
    std::vector<Snapshot> at_svc;
    std::string error;
    std::size_t host_steps = 0;  // instructions the host ran for want of code
    std::uint32_t answered = 0;  // supervisor calls the code answered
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
        // Starts first, so that an address that is a start belongs to its function.
        for (std::size_t i = 0; i < emitted.size(); ++i)
            codes_.emplace_back(function_starts[i] | thumb_[i], library_->get<Fn>(emitted[i].first));
        for (std::size_t i = 0; i < emitted.size(); ++i)
            for (std::uint32_t label : emitted[i].second) codes_.emplace_back(label | thumb_[i], library_->get<Fn>(emitted[i].first));
    }

    const std::string& error() const { return error_; }
    const std::string& unit() const { return unit_; }

    // A run from the start state; every call gets `budget` (0: plenty). A
    // call that stops before charging anything leaves one instruction to the
    // host's interpreter, so small budgets still make progress.
    Native run(const Start& start, std::int32_t budget = 0) const {
        testkit::CTestHost host(window_base, window_size);
        for (const auto& [address, code] : codes_) host.add_code(address, code);
        Native native;
        host.on_svc = [&](Context& c, std::uint32_t number) {
            native.at_svc.push_back(snapshot(c.r, c.r[15], {c.n, c.z, c.c, c.v, c.q}));
            serve_svc(number, c.r, c.tick_end - static_cast<std::uint64_t>(static_cast<std::int64_t>(c.budget)), start.answer);
        };
        host.on_interpret = [&](Context& c, std::uint32_t address, std::uint32_t opcode) {
            if (interpret_on(image_, host, c, address, opcode)) c.exit = vantrel::abi::EXIT_UNWIND;
        };
        auto& ctx = host.context;
        for (std::size_t i = 0; i < 4; ++i) ctx.r[i] = start.args[i];
        ctx.r[13] = stack_top;
        ctx.r[14] = host_return;
        ctx.r[15] = start.entry;
        ctx.thumb = start.thumb;
        // Ticks are what the blocks charged; answering costs nothing more,
        // so both ways of serving a call give the same tick.
        ctx.tick_cost = 0;
        if (start.answer) {
            ctx.tick_at = code_base + 0x60C;
            ctx.wait_at = code_base + 0x628;
            ctx.release_at = code_base + 0x634;
            ctx.held = mutex_handle;
            ctx.held_floor = 0;
        }
        std::uint64_t charged = 0;
        // One instruction on the host's interpreter; it counts on the clock too.
        auto host_step = [&] {
            const std::uint32_t at = ctx.r[15];
            interpret_on(image_, host, ctx, at, word_at(image_, at, ctx.thumb ? 2 : 4), &native.at_svc, charged + 1,
                         start.answer);
            ++charged;
        };
        const std::int32_t grant = budget > 0 ? budget : 1'000'000;
        for (int calls = 0; calls < 100000 && !(ctx.r[15] == host_return && !ctx.thumb); ++calls) {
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
            ctx.budget = grant;
            ctx.tick_end = charged + static_cast<std::uint64_t>(grant);
            ctx.exit = 0;
            const std::uint32_t result = code(&ctx);
            charged = ctx.tick_end - static_cast<std::uint64_t>(static_cast<std::int64_t>(ctx.budget));
            if (result != vantrel::abi::RECOMP_STOPPED) continue;
            if (ctx.exit == vantrel::abi::EXIT_BUDGET && ctx.r[15] == entry && ctx.budget == grant) {
                host_step();
            } else if (ctx.exit != vantrel::abi::EXIT_BUDGET && ctx.exit != vantrel::abi::EXIT_UNWIND) {
                native.error = fmt::format("stopped with exit {} at {:08X}", ctx.exit, ctx.r[15]);
            }
        }
        native.answered = ctx.done;
        Outcome& o = native.end;
        for (std::size_t i = 0; i < 16; ++i) o.r[i] = ctx.r[i];
        o.flags = {ctx.n, ctx.z, ctx.c, ctx.v, ctx.q, ctx.ge, ctx.thumb};
        o.vfp = host.vfp;
        o.fpscr_flags = host.fpscr >> 28;
        o.memory = host.window();
        return native;
    }

private:
    const CodeImage& image_;
    testkit::TempDir dir_;
    std::optional<testkit::CompiledLibrary> library_;
    std::vector<std::pair<std::uint32_t, Fn*>> codes_;
    std::vector<std::uint32_t> thumb_;  // per function in start order
    std::string unit_;
    std::string error_;
};

struct Case {
    const char* name;
    Start start;
};

const Case cases[] = {
    {"loop", {code_base + 0x000, {10}}},
    {"loop_once", {code_base + 0x000, {1}}},
    {"nested_calls", {code_base + 0x100, {5}}},
    {"returned_elsewhere", {code_base + 0x200, {}}},
    {"conditional_calls_taken", {code_base + 0x300, {7}}},
    {"conditional_calls_not_taken", {code_base + 0x300, {2}}},
    {"branch_table", {code_base + 0x400, {2}}},
    {"branch_table_last", {code_base + 0x400, {7}}},
    {"address_table", {code_base + 0x500, {1}}},
    {"svc", {code_base + 0x600, {4}}},
    {"svc_answered", {code_base + 0x600, {4}, false, true}},
    {"vfp", {code_base + 0x700, {3}}},
    {"vfp_negative", {code_base + 0x700, {static_cast<std::uint32_t>(-2)}}},
    {"interpreted_mid_function", {code_base + 0x800, {6, 7}}},
    {"interpreted_carry", {code_base + 0x800, {0x40000000, 2}}},
    {"thumb_loop", {code_base + 0x900, {5}, true}},
    {"thumb_loop_small", {code_base + 0x900, {2}, true}},
    {"arm_calls_thumb", {code_base + 0xA00, {7}}},
};

class FunctionRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        image_ = new CodeImage(test_image());
        full_ = new Library(*image_, {});
        no_hoisting_ = new Library(*image_, {.hoisting = false});
        no_caching_ = new Library(*image_, {.caching = false});
    }
    static void TearDownTestSuite() {
        delete full_;
        delete no_hoisting_;
        delete no_caching_;
        delete image_;
    }
    void SetUp() override {
        ASSERT_GT(image_->code.size(), 0x800u) << "no test functions at " << VANTREL_TEST_FUNCTIONS;
        for (const Library* library : {full_, no_hoisting_, no_caching_})
            ASSERT_EQ(library->error(), "") << library->unit();
    }

    static Native expect_agrees(const Library& library, const Case& c, std::int32_t budget = 0) {
        const Reference want = run_interpreter(*image_, c.start);
        EXPECT_EQ(want.end.r[15], host_return) << c.name << ": the interpreter did not return";
        const Native got = library.run(c.start, budget);
        EXPECT_EQ(got.error, "") << c.name;
        EXPECT_TRUE(want.end == got.end) << c.name << " with budget " << budget << ": " << difference(want.end, got.end);
        // Calls the code answers never reach the host.
        if (!c.start.answer) {
            EXPECT_EQ(want.at_svc, got.at_svc) << c.name << ": the Context at a supervisor call";
        }
        return got;
    }

    static CodeImage* image_;
    static Library* full_;
    static Library* no_hoisting_;
    static Library* no_caching_;
};

CodeImage* FunctionRun::image_ = nullptr;
Library* FunctionRun::full_ = nullptr;
Library* FunctionRun::no_hoisting_ = nullptr;
Library* FunctionRun::no_caching_ = nullptr;

TEST_F(FunctionRun, EveryPipelineEndsInTheInterpretersState) {
    for (const Case& c : cases) {
        // Only a return past the call's return point has no code to go on in.
        const std::size_t host_steps = std::string_view(c.name) == "returned_elsewhere" ? 2 : 0;
        EXPECT_EQ(expect_agrees(*full_, c).answered, c.start.answer ? 3u : 0u) << c.name;
        EXPECT_EQ(expect_agrees(*full_, c).host_steps, host_steps) << c.name;
        EXPECT_EQ(expect_agrees(*no_hoisting_, c).host_steps, host_steps) << c.name;
        EXPECT_EQ(expect_agrees(*no_caching_, c).host_steps, host_steps) << c.name;
    }
}

TEST_F(FunctionRun, EveryBudgetResumedThroughDispatchEndsTheSame) {
    for (const Case& c : cases) {
        const std::size_t steps = run_interpreter(*image_, c.start).steps;
        for (std::size_t budget = 1; budget <= steps + 1; ++budget)
            expect_agrees(*full_, c, static_cast<std::int32_t>(budget));
    }
}

TEST_F(FunctionRun, AWrongTranslationIsCaught) {
    // One carry flipped in the unit's text: the run disagrees, and the
    // report names the first register that differs with both values.
    const Case& c = *std::ranges::find_if(cases, [](const Case& k) { return std::string_view(k.name) == "interpreted_carry"; });
    const Library wrong(*image_, {}, [&](std::string& unit) {
        const auto function = unit.find(fmt::format("uint32_t f_{:08X}(Context *ctx) {{", c.start.entry));
        const std::string carry = "flag_c_ = r < a;";
        const auto at = unit.find(carry, function);
        ASSERT_NE(at, std::string::npos);
        unit.replace(at, carry.size(), "flag_c_ = !(r < a);");
    });
    ASSERT_EQ(wrong.error(), "");
    const Reference want = run_interpreter(*image_, c.start);
    const Native got = wrong.run(c.start);
    EXPECT_FALSE(want.end == got.end);
    EXPECT_EQ(difference(want.end, got.end), "r1: 00000002 vs 00000009");
}

}  // namespace
}  // namespace vantrel_tests
