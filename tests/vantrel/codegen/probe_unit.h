#pragma once
// The header probe (c/header_probe.c) compiled once per compiler with the
// pipeline's flags and kept loaded for the whole test program.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "build_paths.h"
#include "testkit/c_compile.h"
#include "testkit/c_test_host.h"
#include "vantrel/codegen/recomp_header.h"

namespace vantrel_tests {

using testkit::Context;

// A bus with no memory, for checks where only the decode matters.
struct NoBus {
    std::uint8_t read8(std::uint32_t) { return 0; }
    std::uint16_t read16(std::uint32_t) { return 0; }
    std::uint32_t read32(std::uint32_t) { return 0; }
    void write8(std::uint32_t, std::uint8_t) {}
    void write16(std::uint32_t, std::uint16_t) {}
    void write32(std::uint32_t, std::uint32_t) {}
};

inline std::string read_test_c(const std::string& name) {
    std::ifstream in(std::filesystem::path(VANTREL_TEST_C_DIR) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "recomp.h" as the recompiler writes it, for a build folder.
inline testkit::CFile recomp_header_file() {
    return {std::string(vantrel::codegen::recomp_header_name), std::string(vantrel::codegen::recomp_header())};
}

class ProbeUnit {
public:
    // Compiled on first use; a compile failure fails the calling test with
    // the compiler's output.
    static const ProbeUnit* get(const std::string& compiler) {
        static std::map<std::string, std::unique_ptr<ProbeUnit>> units;
        auto& unit = units[compiler];
        if (!unit) unit.reset(new ProbeUnit(compiler));
        if (!unit->error_.empty()) {
            ADD_FAILURE() << unit->error_;
            return nullptr;
        }
        return unit.get();
    }

    template <class F>
    F* fn(const char* name) const {
        auto* f = library_->get<F>(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    std::uint8_t& natives() const { return *library_->get<std::uint8_t>("recomp_natives"); }

private:
    explicit ProbeUnit(const std::string& compiler) {
        testkit::CBuild build;
        build.compiler = compiler;
        build.files = {recomp_header_file(), {"header_probe.c", read_test_c("header_probe.c")}};
        auto library = testkit::compile_c_library(dir_, build);
        if (!library) error_ = library.error();
        else library_.emplace(std::move(*library));
    }

    testkit::TempDir dir_;
    std::optional<testkit::CompiledLibrary> library_;
    std::string error_;
};

// Tests that run on the probe as each compiler built it.
class ProbeTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        unit = ProbeUnit::get(GetParam());
        if (!unit) GTEST_SKIP() << "the probe did not compile";
    }
    const ProbeUnit* unit = nullptr;
    testkit::CTestHost host;
    Context& ctx = host.context;
};

#define VANTREL_PROBE_COMPILERS(suite) \
    INSTANTIATE_TEST_SUITE_P(Compilers, suite, ::testing::Values(std::string("gcc"), std::string("clang")), \
                             [](const auto& info) { return info.param; })

}  // namespace vantrel_tests
