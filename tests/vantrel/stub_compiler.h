#pragma once
// A stub C compiler on a PATH of the test's own: it records every compile
// and link it is asked for and writes empty outputs, so the compile and
// build steps can be checked without a real compiler.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "testkit/stub_program.h"
#include "testkit/testkit.h"

namespace vantrel_test {

namespace fs = std::filesystem;
using testkit::write_program;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline constexpr std::string_view gcc_mark = "Free Software Foundation";

// How a stub compiler behaves.
struct Stub {
    std::string version = "stub cc 1.0";  // printed on standard output for "--version"
    bool version_on_stderr = false;
    int version_exit = 0;
    std::string sleep = "0";        // seconds each compile takes
    std::size_t wait_for_starts = 0;  // holds every compile until this many have started
    std::vector<std::string> fail;    // source names that fail to compile
    int link_exit = 0;
};

// A folder on PATH holding stub programs. Each compile or link appends
// "start NAME" and "end NAME" to the log (NAME the source's file name, or
// "link"), and leaves NAME.args (one argument a line), NAME.cwd and NAME.nice.
class StubPath {
public:
    StubPath() : path_env_("PATH", bin().string()), cc_env_("CC", std::nullopt) {}

    fs::path bin() const { return dir_ / "bin"; }
    fs::path log() const { return dir_ / "log"; }
    fs::path record(std::string_view name, std::string_view what) const {
        return dir_ / "records" / fmt::format("{}.{}", name, what);
    }

    fs::path add(const std::string& program, const Stub& stub = {}) {
        std::string fails;
        for (const auto& name : stub.fail) fails += fmt::format("  '{}') fail=1 ;;\n", name);
        const std::string version =
            fmt::format("printf '%s\\n' '{}'{}; exit {}", stub.version, stub.version_on_stderr ? " >&2" : "",
                        stub.version_exit);
        const std::string text = fmt::format(
            R"SH(#!/bin/sh
PATH=/usr/bin:/bin
log='{log}'
records='{records}'
last=
for a; do last=$a; done
if [ "$last" = "--version" ]; then echo "version" >> "$log.versions"; {version}; fi
src=; out=; prev=
for a; do
  [ "$prev" = "-c" ] && src=$a
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
name=link
[ -n "$src" ] && name=${{src##*/}}
mkdir -p "$records"
fail=0
[ -n "$src" ] && [ ! -e "$src" ] && fail=1
printf '%s\n' "$@" > "$records/$name.args"
pwd > "$records/$name.cwd"
echo "start $name" >> "$log"
n=0
while [ "$(grep -c '^start' "$log")" -lt {wait} ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n+1)); done
sleep {sleep}
nice > "$records/$name.nice"
case "$name" in
{fails}esac
if [ "$name" = link ] && [ {link_exit} -ne 0 ]; then fail={link_exit}; fi
echo "end $name" >> "$log"
[ $fail -ne 0 ] && exit $fail
: > "$out"
exit 0
)SH",
            fmt::arg("log", log().string()), fmt::arg("records", (dir_ / "records").string()),
            fmt::arg("version", version), fmt::arg("wait", stub.wait_for_starts), fmt::arg("sleep", stub.sleep),
            fmt::arg("fails", fails), fmt::arg("link_exit", stub.link_exit));
        return write_program(dir_, fs::path("bin") / program, text);
    }

    std::vector<std::string> events() const { return lines_of(read_text(log())); }
    std::vector<std::string> starts() const {
        std::vector<std::string> names;
        for (const auto& e : events()) {
            if (e.starts_with("start ")) names.push_back(e.substr(6));
        }
        return names;
    }
    // The most compiles that ran at once.
    std::size_t most_at_once() const {
        std::size_t running = 0, most = 0;
        for (const auto& e : events()) {
            if (e.starts_with("start ")) most = std::max(most, ++running);
            if (e.starts_with("end ")) --running;
        }
        return most;
    }
    std::vector<std::string> args(std::string_view name) const { return lines_of(read_text(record(name, "args"))); }
    bool versions_asked() const { return fs::exists(dir_ / "log.versions"); }

    const testkit::TempDir& dir() const { return dir_; }

private:
    testkit::TempDir dir_;  // before the variables that name it
    testkit::ScopedEnv path_env_;
    testkit::ScopedEnv cc_env_;
};

}  // namespace vantrel_test
