/*
 * Finds a C compiler, compiles a list of sources in parallel and links the objects into a shared
 * library. compile_and_link runs compile_units and then link_library, passing on the first error.
 * compile_units fills one CompileRun and starts worker threads that all run compile_unit on it,
 * taking sources largest first while their estimated memory fits a budget. run.lock guards the
 * queue and failed_lock the list of failures, while stop, finished and wake are atomics. The
 * results are read after all workers have been joined.
 */
#include "vantrel/compile.h"

#include <algorithm>
#include <numeric>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/words.h"

namespace vantrel {
namespace {

// Looked for in the --version output, because a program called gcc may really be clang. It decides
// whether gcc's own options are passed.
constexpr std::string_view gcc_mark = "Free Software Foundation";
constexpr std::string_view no_compiler_advice = "install gcc or clang with the system's package manager";
// Turns source size into expected compiler memory: a source of 1,000,000 bytes is estimated at
// 600,000,000.
constexpr std::uint64_t bytes_per_source_byte = 600;
// One GiB that compile_budget keeps out of the workers' reach.
constexpr std::uint64_t memory_reserve = std::uint64_t{1} << 30;

// Each argument stays a separate element, so blanks inside a path need no quoting.
std::vector<std::string> command_of(const Compiler& compiler) {
    std::vector<std::string> argv{compiler.program.string()};
    argv.insert(argv.end(), compiler.args.begin(), compiler.args.end());
    return argv;
}

// One mode serves both output streams: Null when just the exit status matters, Capture when the
// text is to be read.
platform::Result<platform::ProcessResult> run_version(const Compiler& compiler, platform::Stream output) {
    platform::ProcessOptions options;
    options.argv = command_of(compiler);
    options.argv.emplace_back("--version");
    options.stdin_mode = platform::Stream::Inherit;
    options.stdout_mode = output;
    options.stderr_mode = output;
    return platform::run_process(options);
}

// "exit code: 1", "exit code: 0x80000003" (a code with its top bit set), or
// "killed by signal 9".
std::string exit_text(const platform::ProcessResult& result) {
    if (result.signal != 0) return fmt::format("killed by signal {}", result.signal);
    // The unsigned view makes the top bit testable: an exit code of -2147483645 is printed as
    // 0x80000003.
    const auto code = static_cast<std::uint32_t>(result.exit_code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:X}", code);
    return fmt::format("exit code: {}", result.exit_code);
}

// The system's own words for a start failure.
std::string start_failure_text(const platform::Error& error) {
    return error.cause.empty() ? error.message : error.cause;
}

}  // namespace

std::optional<Compiler> detect_compiler() {
    // A CC that is unset, blank or not valid UTF-8 is passed over and the usual names are tried.
    // The blank check also ensures that words.front() below has an element.
    if (auto cc = platform::env_var("CC"); cc && platform::utf8_valid(*cc) && !platform::trim_white_space(*cc).empty()) {
        std::error_code ec;
        // A path with blanks in it stands alone.
        if (std::filesystem::exists(std::filesystem::path(*cc), ec)) return Compiler{*cc, {}};
        // "ccache gcc -m32" gives the program ccache with the arguments gcc and -m32. The result
        // is returned without being run; find_compiler does that check.
        auto words = platform::split_white_space(*cc);
        Compiler named{std::string(words.front()), {}};
        for (std::size_t i = 1; i < words.size(); ++i) named.args.emplace_back(words[i]);
        return named;
    }
    for (const char* name : {"gcc", "clang", "cc"}) {
        Compiler candidate{name, {}};
        if (compiler_answers(candidate)) return candidate;
    }
    return std::nullopt;
}

// Failing to start, dying from a signal and a nonzero exit all count as no answer.
bool compiler_answers(const Compiler& compiler) {
    auto result = run_version(compiler, platform::Stream::Null);
    return result && result->signal == 0 && result->exit_code == 0;
}

// A compiler that cannot be run counts as not gcc, which just leaves out the gcc options.
bool identify_compiler(const Compiler& compiler) {
    auto result = run_version(compiler, platform::Stream::Capture);
    return result && platform::utf8_lossy(result->out).find(gcc_mark) != std::string::npos;
}

// Joins with plain blanks and no quoting, so the text suits a message but cannot be split back
// into arguments reliably.
std::string describe_compiler(const Compiler& compiler) {
    std::string text = platform::utf8_lossy(compiler.program.string());
    for (const auto& arg : compiler.args) text += " " + arg;
    return text;
}

Result<Compiler> find_compiler(const std::optional<Compiler>& given) {
    // A given compiler, or one named in CC, is not replaced by another when it does not answer:
    // the search ends in the error below, which names it.
    std::optional<Compiler> candidate = given ? given : detect_compiler();
    if (candidate && compiler_answers(*candidate)) return *candidate;
    const std::string name = candidate ? describe_compiler(*candidate) : std::string("gcc");
    return fail(fmt::format("there is no C compiler ({}), {}, or name it in CC", name, no_compiler_advice));
}

SystemFigures system_figures() { return {platform::processor_count(), platform::available_memory()}; }

std::vector<std::uint64_t> unit_estimates(const std::filesystem::path& work, std::span<const std::string> sources) {
    std::vector<std::uint64_t> estimates;
    estimates.reserve(sources.size());
    for (const auto& source : sources) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(work / source, ec);
        // A size that cannot be read counts as 0, so the source is still queued and the compiler
        // run itself shows whether it fails.
        estimates.push_back(ec ? 0 : static_cast<std::uint64_t>(size) * bytes_per_source_byte);
    }
    return estimates;
}

// Returns indexes, not sizes, largest estimate first. Equal estimates keep their source order: 5,
// 9, 5 gives 1, 0, 2.
std::vector<std::size_t> compile_order(std::span<const std::uint64_t> estimates) {
    std::vector<std::size_t> order(estimates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return estimates[a] > estimates[b]; });
    return order;
}

// An unknown processor count of 0 is taken as 4. Background work leaves one processor free but
// keeps at least one worker: 4 becomes 3, and 1 stays 1.
unsigned compile_workers(unsigned processors, bool background) {
    if (processors == 0) processors = 4;
    return background && processors > 1 ? processors - 1 : processors;
}

// No figure means no limit, which differs from a budget of 0: with that, a source with a nonzero
// estimate waits until nothing else is running. 3 GiB available gives a budget of 2 GiB.
std::optional<std::uint64_t> compile_budget(std::optional<std::uint64_t> available) {
    if (!available) return std::nullopt;
    return *available > memory_reserve ? *available - memory_reserve : 0;
}

// The extension is replaced, not added, so sources in one folder must differ in more than their
// extension or they would share an object.
std::filesystem::path object_path(const std::filesystem::path& work, const std::string& source) {
    return (work / source).replace_extension("o");
}

std::vector<std::string> compile_command(const Compiler& compiler, bool gcc, const std::filesystem::path& work,
                                         const std::filesystem::path& source, const std::filesystem::path& object) {
    std::vector<std::string> argv = command_of(compiler);
    // -fPIC: the objects of a shared library must be position-independent.
    for (const char* flag : {"-O2", "-ffp-contract=off", "-fno-math-errno", "-w", "-fPIC"}) argv.emplace_back(flag);
    if (gcc) {
        // Keeps gcc's collector from growing its heap on the huge units.
        for (const char* flag : {"--param", "ggc-min-expand=20", "--param", "ggc-min-heapsize=65536"}) {
            argv.emplace_back(flag);
        }
    }
    argv.insert(argv.end(), {"-I", work.string(), "-c", source.string(), "-o", object.string()});
    return argv;
}

// The loop of one worker; several run it at once on the same run. It returns when the queue is
// used up or a stop is asked for, and a failed source does not end it, so all failures are
// gathered.
void compile_unit(CompileRun& run) {
    const std::size_t total = run.sources.size();
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock guard(run.lock);
            if (run.stop.load() || run.queue.next == total) return;
            index = run.order[run.queue.next];
            const std::uint64_t estimate = run.estimates[index];
            // With a budget of 2000 and 1500 in flight, an estimate of 600 has to wait. When
            // nothing is running the source starts whatever its size; otherwise one larger than
            // the budget would wait forever. The queue is not searched for a smaller source that
            // fits.
            if (run.queue.running != 0 && run.budget && *run.budget < run.queue.in_flight + estimate) {
                // Sleep until some source has finished, then look again.
                const std::uint32_t seen = run.wake.load();
                guard.unlock();
                run.wake.wait(seen);
                continue;
            }
            ++run.queue.next;
            run.queue.in_flight += estimate;
            ++run.queue.running;
        }

        const std::string& source = run.sources[index];
        platform::ProcessOptions options;
        options.argv = compile_command(*run.compiler, run.gcc, run.work, run.work / source, object_path(run.work, source));
        options.stdin_mode = platform::Stream::Inherit;
        options.background = run.background;
        auto result = platform::run_process(options);
        // Covers both a compiler that could not be started and one that ran and failed.
        if (!result || !result->success()) {
            std::lock_guard guard(run.failed_lock);
            run.failed.push_back(source);
        }

        // Failed sources count as finished too. The callback runs on worker threads with no lock
        // held, so calls can overlap and counts can arrive out of order. A false result sets stop
        // before wake is raised below, so sleeping workers wake up and see it.
        const std::size_t finished = run.finished.fetch_add(1) + 1;
        if (!(*run.progress)(finished, total)) run.stop.store(true);

        {
            std::lock_guard guard(run.lock);
            // Takes back exactly the estimate added when the source was claimed; a mismatch would
            // skew the budget for the rest of the run.
            run.queue.in_flight -= run.estimates[index];
            --run.queue.running;
            run.wake.fetch_add(1);
        }
        // Wakes all sleepers, since the memory given back may make room for more than one.
        run.wake.notify_all();
    }
}

Result<std::vector<std::filesystem::path>> compile_units(const Compiler& compiler, const std::filesystem::path& work,
                                                         std::span<const std::string> sources,
                                                         const CompileProgress& progress, bool background,
                                                         const SystemFigures& figures) {
    std::error_code ec;
    // Absolute, so no path on a command line can start with "-".
    std::filesystem::path folder = work.empty() ? work : std::filesystem::absolute(work, ec);
    if (work.empty() || ec) {
        return fail(fmt::format("could not find the work folder {}, {}", work.string(),
                                ec ? ec.message() : std::string("it is empty")));
    }

    CompileRun run;
    // compiler and progress are held by pointer, so the caller's objects must outlive the workers,
    // which the join below ensures.
    run.compiler = &compiler;
    run.gcc = identify_compiler(compiler);
    run.background = background;
    run.work = folder;
    run.sources = sources;
    run.estimates = unit_estimates(folder, sources);
    // Needs the estimates from the line before; the order holds indexes into both sources and
    // estimates.
    run.order = compile_order(run.estimates);
    run.budget = compile_budget(figures.available_memory);
    run.progress = &progress;

    const unsigned workers = compile_workers(figures.processors, background);
    {
        // The inner block ends the life of the threads: a jthread joins when destroyed, so past
        // the closing brace no worker touches run and its fields can be read without locks.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&run] { compile_unit(run); });
    }

    // Checked before the failures, so a stopped run reports the stop even if some sources failed.
    if (run.stop.load()) return fail("stopped");
    if (!run.failed.empty()) {
        return fail(fmt::format("{} failed to compile, {}", run.failed.size(), fmt::join(run.failed, " ")));
    }
    std::vector<std::filesystem::path> objects;
    objects.reserve(sources.size());
    // Follows the order of sources, not the order of compilation, so the link command does not
    // depend on timing.
    for (const auto& source : sources) objects.push_back(object_path(folder, source));
    return objects;
}

Result<void> link_library(const Compiler& compiler, std::span<const std::filesystem::path> objects,
                          const std::filesystem::path& library) {
    std::error_code ec;
    if (library.empty()) return fail("linking failed, the library path is empty");
    // Made absolute because the linker may run in the objects' folder, where a relative path would
    // point somewhere else.
    const std::filesystem::path output = std::filesystem::absolute(library, ec);
    if (ec) return fail(fmt::format("linking failed, {}", ec.message()));

    platform::ProcessOptions options;
    options.argv = command_of(compiler);
    // Puts gcc's support code into the library, so that it does not need the shared libgcc at load
    // time.
    if (identify_compiler(compiler)) options.argv.emplace_back("-static-libgcc");
    options.argv.insert(options.argv.end(), {"-shared", "-o", output.string()});

    // Testing for an empty list first is what makes front() valid here.
    const bool one_folder =
        !objects.empty() && objects.front().has_parent_path() &&
        std::all_of(objects.begin(), objects.end(),
                    [&](const std::filesystem::path& o) { return o.parent_path() == objects.front().parent_path(); });
    if (one_folder) {
        // Running in the shared folder lets bare file names stand for the objects, which shortens
        // the command line: /w/a.o and /w/b.o become a.o and b.o.
        options.cwd = objects.front().parent_path();
        for (const auto& object : objects) options.argv.push_back(object.filename().string());
    } else {
        for (const auto& object : objects) options.argv.push_back(object.string());
    }
    options.stdin_mode = platform::Stream::Inherit;

    auto result = platform::run_process(options);
    // A linker that never started has no exit code, so the system's error text is used; the next
    // line handles one that ran and failed.
    if (!result) return fail(fmt::format("linking failed, {}", start_failure_text(result.error())));
    if (!result->success()) return fail(fmt::format("linking failed, {}", exit_text(*result)));
    return {};
}

Result<void> compile_and_link(const Compiler& compiler, const std::filesystem::path& work,
                              std::span<const std::string> sources, const std::filesystem::path& library,
                              const CompileProgress& progress, bool background, const SystemFigures& figures) {
    auto objects = compile_units(compiler, work, sources, progress, background, figures);
    // Nothing is linked unless every source compiled, and the error is passed on unchanged.
    if (!objects) return std::unexpected(objects.error());
    return link_library(compiler, *objects, library);
}

}  // namespace vantrel
