#pragma once
// The host C compiler (found, tried and recognised as gcc) and the compile
// and link steps that turn a title's C units into its native library. Every
// child starts from an argument vector, never through a shell; nothing here
// logs, failures come back as texts.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/error.h"

namespace vantrel {

// A program (a full path, or a bare name looked up on the search path) and
// the arguments that go right after it on every command line built with it.
struct Compiler {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool operator==(const Compiler&) const = default;
};

// The compiler "CC" names, else the first of "gcc", "clang", "cc" that
// answers. A compiler that "CC" names is not probed.
std::optional<Compiler> detect_compiler();
// It starts with "--version" added and exits with code 0.
bool compiler_answers(const Compiler& compiler);
// Its "--version" text on standard output carries gcc's mark.
bool identify_compiler(const Compiler& compiler);
// "program arg1 arg2", for messages.
std::string describe_compiler(const Compiler& compiler);
// The given compiler, else the detected one, when it answers; otherwise
// "there is no C compiler (NAME), ..., or name it in CC".
Result<Compiler> find_compiler(const std::optional<Compiler>& given = std::nullopt);

// What the scheduler asks the system; tests pass their own.
struct SystemFigures {
    unsigned processors = 0;                       // 0 counts as 4
    std::optional<std::uint64_t> available_memory;  // none: not reported
};
SystemFigures system_figures();

// Answers (sources finished, sources in all) with whether to go on; called
// from several workers at once.
using CompileProgress = std::function<bool(std::size_t, std::size_t)>;

// One number a source: its size in bytes times 600, 0 when unreadable.
std::vector<std::uint64_t> unit_estimates(const std::filesystem::path& work, std::span<const std::string> sources);
// Indices of the sources, largest estimate first, equal ones in source order.
std::vector<std::size_t> compile_order(std::span<const std::uint64_t> estimates);
// Compiler workers: the processor count (0 counts as 4), one less with
// background when there is more than one.
unsigned compile_workers(unsigned processors, bool background);
// The memory the compilers may take together: what is available less 1 GiB.
std::optional<std::uint64_t> compile_budget(std::optional<std::uint64_t> available);

// Shared by the workers under `lock`.
struct CompileQueue {
    std::size_t next = 0;          // position in the order of the next source
    std::uint64_t in_flight = 0;   // estimates of the sources being compiled
    std::size_t running = 0;       // compiler processes running
};

// Everything one compile_units call shares between its workers.
struct CompileRun {
    const Compiler* compiler = nullptr;
    bool gcc = false;
    bool background = false;
    std::filesystem::path work;  // absolute
    std::span<const std::string> sources;
    std::vector<std::uint64_t> estimates;
    std::vector<std::size_t> order;
    std::optional<std::uint64_t> budget;
    const CompileProgress* progress = nullptr;

    std::mutex lock;
    CompileQueue queue;
    std::atomic<std::uint32_t> wake{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> finished{0};
    std::mutex failed_lock;
    std::vector<std::string> failed;
};

// The compiler's command line for one source, object beside it.
std::vector<std::string> compile_command(const Compiler& compiler, bool gcc, const std::filesystem::path& work,
                                         const std::filesystem::path& source, const std::filesystem::path& object);
// The object of a source: its path with the extension "o".
std::filesystem::path object_path(const std::filesystem::path& work, const std::string& source);

// One worker's loop: takes sources in order while the budget allows, compiles
// them, reports progress, until none is left or a stop was asked for.
void compile_unit(CompileRun& run);

// Compiles every source of the work folder on worker threads; the objects in
// source order, "stopped", or "N failed to compile, a.c b.c".
Result<std::vector<std::filesystem::path>> compile_units(const Compiler& compiler, const std::filesystem::path& work,
                                                         std::span<const std::string> sources,
                                                         const CompileProgress& progress, bool background,
                                                         const SystemFigures& figures = system_figures());
// Links the objects into one shared library at `library`.
Result<void> link_library(const Compiler& compiler, std::span<const std::filesystem::path> objects,
                          const std::filesystem::path& library);
// compile_units, then link_library with its objects.
Result<void> compile_and_link(const Compiler& compiler, const std::filesystem::path& work,
                              std::span<const std::string> sources, const std::filesystem::path& library,
                              const CompileProgress& progress, bool background,
                              const SystemFigures& figures = system_figures());

}  // namespace vantrel
