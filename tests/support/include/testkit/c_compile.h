#pragma once
// Compiles C text written by a test (generated code, "recomp.h") with the
// system's gcc or clang, as C, and loads the result. The compiler is started
// from an argument vector; on failure the error holds its command line and
// everything it printed, so a broken unit can be read in the test's output.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dylib.h"
#include "testkit/testkit.h"

namespace testkit {

// The flags the build pipeline compiles every generated unit with; a library
// is linked with "-shared" besides.
std::vector<std::string> c_unit_flags();

struct CFile {
    std::string name;  // relative to the build folder
    std::string text;
};

struct CBuild {
    std::string compiler = "gcc";
    // Written into the folder before compiling; those whose names end in ".c"
    // are compiled, in this order. The folder is on the include path.
    std::vector<CFile> files;
    std::vector<std::string> flags = c_unit_flags();
    std::vector<std::filesystem::path> include_dirs;
    // A name for the output inside the folder; each build in one folder needs its own.
    std::string output = "unit";
};

class CompiledLibrary {
public:
    CompiledLibrary(platform::DynamicLibrary library, std::filesystem::path path)
        : library_(std::move(library)), path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    // The symbol, or null when the library has none by that name.
    void* find(const std::string& name) const;
    template <class T>
    T* get(const std::string& name) const {
        return reinterpret_cast<T*>(find(name));
    }

private:
    platform::DynamicLibrary library_;
    std::filesystem::path path_;
};

// Compiles and links the build as a shared library ("-shared") and loads it.
std::expected<CompiledLibrary, std::string> compile_c_library(const TempDir& dir, const CBuild& build);

// Compiles and links the build as a program; gives its path.
std::expected<std::filesystem::path, std::string> compile_c_program(const TempDir& dir, const CBuild& build);

// Only checks the build ("-fsyntax-only").
std::expected<void, std::string> check_c_syntax(const TempDir& dir, const CBuild& build);

}  // namespace testkit
