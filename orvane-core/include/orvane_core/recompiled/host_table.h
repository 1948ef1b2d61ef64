#pragma once
// The callbacks generated code calls the host through during a real run:
// memory slow paths, instructions left to the interpreter, code lookups and
// supervisor calls, some of which are served without leaving native code.
#include <cstdint>
#include <optional>

#include "vantrel/abi/recomp_abi.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::recompiled {

class LibraryRunner;

// The table `run_native` puts into every context it builds.
const vantrel::abi::Host& main_host_table();

// Whether `number` is one of the supervisor calls served between two
// stretches of native code.
bool served_in_place(std::uint32_t number);

// Where native code goes on after a call served in place.
struct InPlaceGo {
    std::optional<std::uint64_t> event_at;
    std::uint64_t budget = 0;
    std::uint64_t deadline = 0;
    bool operator==(const InPlaceGo&) const = default;
};

// Serves one supervisor call on the machine's processor state; none when
// native code must unwind to the run loop (a thread switch, a deadline, no
// native code where the thread goes on).
std::optional<InPlaceGo> run_svc_in_place(Machine& machine, std::uint32_t number,
                                          std::optional<std::uint64_t> event_at, std::optional<std::uint64_t> stop_at,
                                          LibraryRunner& runner);

// The smallest period from 1 to 16 with which the pass history repeats;
// with `at`, also the i-th newest entry must be `at`.
std::optional<std::uint64_t> history_period(const Machine& machine, std::optional<std::uint32_t> at);

}  // namespace orvane_core::recompiled
