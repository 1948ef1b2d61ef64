#pragma once
// The compiled guest program (sort_checksum.c), shared by its agreement test
// and the cpu_ips benchmark: built with arm-none-eabi-gcc at 0x00100000 as a
// bare image for the interpreter and, linked with program_start.s, as a Linux
// executable for qemu-arm, which prints the result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../ips_workload.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/text.h"

namespace orvane_cpu_program {

inline constexpr std::uint32_t base = 0x00100000;
// The image, its data page and the stack, which grows down from the top.
inline constexpr std::uint32_t memory_size = 0x10000;
// Where program_main returns to: outside the memory, so the run stops there
// before fetching from it.
inline constexpr std::uint32_t return_address = 0x00FFFFF0;

struct Built {
    std::vector<std::uint8_t> image;  // the code and constants from `base`
    std::filesystem::path qemu_executable;
    bool thumb = false;               // program_main is Thumb code
};

// How the program is compiled: ARM code without floating point (what the
// benchmark runs), or one of the forms that reach other parts of the core.
struct Variant {
    const char* name;
    std::vector<std::string> flags;
    bool thumb = false;
    // The C source, beside the start-up code or at a path of its own.
    std::filesystem::path source = "sort_checksum.c";
};

inline const Variant arm_variant{"arm", {"-marm"}};
inline const std::vector<Variant>& variants() {
    static const std::vector<Variant> all = {
        arm_variant,
        {"thumb", {"-mthumb"}, true},
        {"vfp", {"-marm", "-mfloat-abi=hard", "-mfpu=vfp", "-DWITH_FLOAT"}},
        {"division", {"-marm", "-DWITH_DIVISION"}},
    };
    return all;
}

namespace detail {

inline platform::Result<void> run_tool(std::vector<std::string> argv) {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = std::chrono::seconds(60);
    const std::string tool = options.argv.front();
    auto ran = platform::run_process(options);
    if (!ran) return std::unexpected(platform::Error{fmt::format("could not start {}, {}", tool, ran.error().message)});
    if (!ran->success()) {
        return std::unexpected(platform::Error{fmt::format("{} failed, exit {}: {}", tool, ran->exit_code, ran->err)});
    }
    return {};
}

}  // namespace detail

// Builds both forms from `sources` (the folder of program.ld and
// program_start.s, and of the variant's source unless that is absolute) into
// `out`.
// libgcc comes last, for the division routines of that variant.
inline platform::Result<Built> build(const std::filesystem::path& sources, const std::filesystem::path& out,
                                     const Variant& variant = arm_variant) {
    std::vector<std::string> flags = {"-O2", "-mcpu=mpcore", "-ffreestanding", "-nostdlib"};
    flags.insert(flags.end(), variant.flags.begin(), variant.flags.end());
    auto gcc = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"arm-none-eabi-gcc"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return detail::run_tool(std::move(argv));
    };
    const std::string script = (sources / "program.ld").string();
    const std::string stem = variant.source.stem().string();
    const std::string program = (out / (stem + ".o")).string();
    const std::string start = (out / "program_start.o").string();
    const std::string image_elf = (out / (stem + ".elf")).string();
    const std::string image = (out / (stem + ".bin")).string();
    const std::string executable = (out / (stem + "-qemu")).string();
    if (auto step = gcc({"-c", (sources / variant.source).string(), "-o", program}); !step) {
        return std::unexpected(step.error());
    }
    if (auto step = gcc({"-c", (sources / "program_start.s").string(), "-o", start}); !step) {
        return std::unexpected(step.error());
    }
    if (auto step = gcc({"-T", script, "-Wl,-e,program_main", "-o", image_elf, program, "-lgcc"}); !step) {
        return std::unexpected(step.error());
    }
    if (auto step = detail::run_tool({"arm-none-eabi-objcopy", "-O", "binary", image_elf, image}); !step) {
        return std::unexpected(step.error());
    }
    if (auto step = gcc({"-T", script, "-Wl,-e,_start", "-o", executable, start, program, "-lgcc"}); !step) {
        return std::unexpected(step.error());
    }
    auto bytes = platform::read_file(image);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > 0x1000) return std::unexpected(platform::Error{"the compiled program outgrew its code page"});
    return Built{std::move(*bytes), executable, variant.thumb};
}

// The guest memory of one run, made before the run so the run allocates
// nothing.
struct Machine {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(memory_size);
    orvane_cpu_workload::PagedBus bus;
    orvane_cpu::CpuState state;

    explicit Machine(const std::vector<std::uint8_t>& image) {
        std::copy(image.begin(), image.end(), memory.begin());
        bus.map(base, memory);
    }
};

// program_main(rounds) on the interpreter, from a fresh machine made from
// `image` (the data page zeroed); returns r0 and adds the instructions run.
// `thumb` enters program_main in Thumb state; `either` runs the loop that
// follows switches between the sets (the library's routines may be Thumb),
// else the ARM-only loop the benchmark measures.
inline std::uint32_t run_on_interpreter(Machine& machine, std::uint32_t rounds, std::uint64_t& instructions,
                                        bool thumb = false, bool either = false) {
    auto& state = machine.state;
    state = orvane_cpu::CpuState{};
    state.cpsr.mode = orvane_cpu::Mode::User;
    state.cpsr.t = thumb;
    std::fill(machine.memory.begin() + 0x1000, machine.memory.end(), std::uint8_t{0});
    state.regs[0] = rounds;
    state.regs[13] = base + memory_size;
    state.regs[14] = return_address;
    state.regs[15] = base;
    instructions += thumb || either ? orvane_cpu_workload::run_until_either(state, machine.bus, return_address)
                          : orvane_cpu_workload::run_until(state, machine.bus, return_address);
    return state.regs[0];
}

// The value the executable prints under qemu-arm -cpu arm11mpcore.
inline platform::Result<std::uint32_t> run_on_qemu(const std::filesystem::path& executable, std::uint32_t rounds) {
    platform::ProcessOptions options;
    options.argv = {"qemu-arm", "-cpu", "arm11mpcore", executable.string(), std::to_string(rounds)};
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = std::chrono::seconds(120);
    auto ran = platform::run_process(options);
    if (!ran) return std::unexpected(platform::Error{fmt::format("could not start qemu-arm, {}", ran.error().message)});
    if (!ran->success() || ran->out.size() != 11 || ran->out.compare(0, 2, "0x") != 0) {
        return std::unexpected(platform::Error{fmt::format("qemu-arm did not print a result, exit {}: {}{}",
                                                           ran->exit_code, ran->out, ran->err)});
    }
    auto value = platform::parse_hex_u32(std::string_view(ran->out).substr(2, 8));
    if (!value) return std::unexpected(platform::Error{"qemu-arm printed " + ran->out});
    return *value;
}

}  // namespace orvane_cpu_program
