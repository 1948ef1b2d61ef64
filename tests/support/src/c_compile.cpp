/*
 * Writes C sources into a temporary directory and runs an external compiler on them, to get a
 * loaded shared library, a program or just a syntax check. The three public entry points share one
 * runner and differ in the output kind they pass and in what they do with the path it returns.
 * Failures come back as text in the `expected` and are not thrown.
 */
#include "testkit/c_compile.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process.h"

namespace testkit {
namespace {

enum class Output { Library, Program, SyntaxOnly };

std::expected<std::filesystem::path, std::string> run_compiler(const TempDir& dir, const CBuild& build,
                                                               Output output) {
    // `-x c` applies to the inputs named after it, so it stands before the sources.
    std::vector<std::string> argv = {build.compiler, "-x", "c"};
    argv.insert(argv.end(), build.flags.begin(), build.flags.end());
    argv.push_back("-I" + dir.path().string());
    for (const auto& include : build.include_dirs) argv.push_back("-I" + include.string());
    for (const auto& file : build.files) {
        dir.write(file.name, file.text);
        // Every file is written, but only names ending in `.c` reach the command line; headers are
        // found through the `-I` of the directory.
        if (file.name.ends_with(".c")) argv.push_back((dir / file.name).string());
    }
    std::filesystem::path out = dir / build.output;
    switch (output) {
    case Output::Library:
        // `+=` extends the file name without adding a path component: `unit` becomes `unit.so`.
        out += ".so";
        argv.insert(argv.end(), {"-shared", "-o", out.string()});
        break;
    case Output::Program:
        argv.insert(argv.end(), {"-o", out.string()});
        break;
    case Output::SyntaxOnly:
        // The compiler writes no file in this mode, so the path returned below names nothing it
        // made.
        argv.push_back("-fsyntax-only");
        break;
    }
    platform::ProcessOptions options;
    options.argv = argv;
    options.cwd = dir.path();
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    // Generous: a big generated unit at -O2 on a loaded two-core machine
    // takes minutes; the limit is only there so a hung compiler ends.
    options.timeout = std::chrono::minutes(10);
    auto result = platform::run_process(options);
    // A compiler that cannot be started is reported apart from one that ran and failed.
    if (!result) return std::unexpected(fmt::format("could not start {}, {}", build.compiler, result.error().message));
    if (!result->success()) {
        // Carries the full command line and both captured streams, so a failing test shows what
        // was run and what the compiler said.
        return std::unexpected(fmt::format("{} failed (exit {}, signal {}{}):\n{}\n{}{}", build.compiler,
                                           result->exit_code, result->signal,
                                           result->timed_out ? ", timed out" : "", fmt::join(argv, " "),
                                           result->out, result->err));
    }
    return out;
}

}  // namespace

// `-ffp-contract=off` stops multiply and add from being fused, which would change rounding;
// `-fPIC` is for use in a shared library. The runner does not add these itself, so a build has to
// list them in its flags.
std::vector<std::string> c_unit_flags() { return {"-O2", "-ffp-contract=off", "-fno-math-errno", "-w", "-fPIC"}; }

// A missing symbol gives null, and the lookup's error text is dropped.
void* CompiledLibrary::find(const std::string& name) const {
    auto symbol = library_.symbol(name);
    return symbol ? *symbol : nullptr;
}

std::expected<CompiledLibrary, std::string> compile_c_library(const TempDir& dir, const CBuild& build) {
    auto path = run_compiler(dir, build, Output::Library);
    if (!path) return std::unexpected(path.error());
    auto library = platform::DynamicLibrary::open(*path);
    if (!library) return std::unexpected(library.error().message);
    return CompiledLibrary(std::move(*library), *path);
}

std::expected<std::filesystem::path, std::string> compile_c_program(const TempDir& dir, const CBuild& build) {
    return run_compiler(dir, build, Output::Program);
}

std::expected<void, std::string> check_c_syntax(const TempDir& dir, const CBuild& build) {
    // Only success or the error text matters here; the path is discarded.
    auto result = run_compiler(dir, build, Output::SyntaxOnly);
    if (!result) return std::unexpected(result.error());
    return {};
}

}  // namespace testkit
