#pragma once
// Saving a machine's records and loading them into another machine, as a
// saved state does: the processor record and the kernel record first, then
// the parts a test adds (a service's state, kept in a member of the
// machine). A load reads every record and runs every check against the
// kernel it brings before it replaces anything, so a refused load leaves
// the machine as it was.
//
//   auto srv = state_test::saved_part("srv", &Machine::srv, write_srv_state,
//                                     read_srv_state, check_srv_ids);
//   state_test::expect_round_trip(source, fresh, {srv});
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/machine.h"
#include "orvane_core/state/cpu_record.h"
#include "orvane_core/state/kernel_record.h"
#include "orvane_core/state/refusals.h"
#include "state_fixture.h"

namespace state_test {

namespace core = orvane_core;
namespace k = orvane_core::kernel;

// One more record of the machine, saved after the kernel.
struct SavedPart {
    std::string name;
    std::function<void(st::Encoder&, const core::Machine&)> write;
    // Reads the record and checks it against the kernel being loaded; gives
    // what puts it in place.
    std::function<core::Result<std::function<void(core::Machine&)>>(st::Decoder&, const k::Kernel&)> read;
};

// The part kept in `member`, written by `write(Encoder&, const T&)` and read
// by `read(Decoder&)`; `check(const T&, const Kernel&)`, when given, returns
// Result<void> like the records' own checks.
template <class T, class W, class R, class C = std::nullptr_t>
SavedPart saved_part(std::string name, T core::Machine::*member, W write, R read, C check = nullptr) {
    SavedPart part;
    part.name = std::move(name);
    part.write = [member, write](st::Encoder& encoder, const core::Machine& machine) {
        write(encoder, machine.*member);
    };
    part.read = [member, read, check](st::Decoder& decoder,
                                      const k::Kernel& kernel) -> core::Result<std::function<void(core::Machine&)>> {
        auto value = read(decoder);
        if (!value) return std::unexpected(st::read_failure(value.error()));
        if constexpr (!std::is_null_pointer_v<C>) {
            if (auto checked = check(*value, kernel); !checked) return std::unexpected(checked.error());
        }
        return [member, held = std::make_shared<T>(std::move(*value))](core::Machine& machine) {
            machine.*member = std::move(*held);
        };
    };
    return part;
}

inline Bytes save(const core::Machine& machine, const std::vector<SavedPart>& parts = {}) {
    return encoded([&](st::Encoder& encoder) {
        st::write_cpu_state(encoder, machine.cpu, machine.ticks);
        st::write_kernel(encoder, machine.kernel);
        for (const SavedPart& part : parts) part.write(encoder, machine);
    });
}

inline core::Result<void> load(core::Machine& machine, std::span<const std::uint8_t> bytes,
                               const std::vector<SavedPart>& parts = {}) {
    st::Decoder decoder(bytes);
    auto cpu = st::read_cpu_state(decoder);
    if (!cpu) return std::unexpected(st::read_failure(cpu.error()));
    auto kernel = st::read_kernel(decoder);
    if (!kernel) return std::unexpected(st::read_failure(kernel.error()));
    if (auto checked = st::check_kernel_record(*kernel); !checked) return checked;
    std::vector<std::function<void(core::Machine&)>> steps;
    for (const SavedPart& part : parts) {
        auto step = part.read(decoder, *kernel);
        if (!step) return std::unexpected(step.error());
        steps.push_back(std::move(*step));
    }
    st::restore_cpu_state(std::move(*cpu), machine.cpu, machine.ticks);
    machine.kernel = std::move(*kernel);
    for (auto& step : steps) step(machine);
    return {};
}

// Saves `source`, loads that into `fresh` and saves `fresh`: the same bytes.
// Gives the first save.
inline Bytes expect_round_trip(const core::Machine& source, core::Machine& fresh,
                               const std::vector<SavedPart>& parts = {}) {
    Bytes first = save(source, parts);
    auto loaded = load(fresh, first, parts);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message);
    EXPECT_EQ(hex(save(fresh, parts)), hex(first));
    return first;
}

// What the processor and kernel records cover, to see that a refused load
// left it alone.
struct CoreParts {
    orvane_cpu::CpuState cpu;
    std::uint64_t ticks = 0;
    k::Kernel kernel;
    bool operator==(const CoreParts&) const = default;
};

inline CoreParts core_parts(const core::Machine& machine) { return {machine.cpu, machine.ticks, machine.kernel}; }

}  // namespace state_test
