#pragma once
// ldr:ro's state: the CRO registry and the modules LoadCRO copied into FCRAM
// pages of their own. Fields in the order saved states record them.
#include <cstddef>
#include <cstdint>
#include <map>

#include "orvane_core/cro/registry.h"

namespace orvane_core {
class NativeRunner;
}

namespace orvane_core::services {

inline constexpr char ldr_ro_log_target[] = "orvane_core::services::ldr_ro";

// A module copied into FCRAM pages of its own.
struct CroMapping {
    std::uint32_t physical = 0;     // start of its pages
    std::uint32_t mapped_size = 0;  // bytes mapped at the key address, whole pages
    std::uint32_t buffer = 0;       // the title's buffer it was read from
    // The module size of the request; after a successful link the fixed
    // size when that is not 0.
    std::uint32_t length = 0;
    bool operator==(const CroMapping&) const = default;
};

struct LdrRoState {
    cro::CroRegistry registry;
    std::map<std::uint32_t, CroMapping> mappings;  // by the address the module was mapped at
    bool operator==(const LdrRoState&) const = default;
};

// The status line's count: the registered modules, the static one included.
inline std::size_t ldr_ro_module_count(const LdrRoState& state) { return state.registry.modules.size(); }

// Tells the runner's library where every registered module lies, so that
// its functions for them are checked against guest memory (after a library
// is attached or a state is loaded). Nothing for a runner without a library.
void report_cro_modules(const LdrRoState& state, NativeRunner& runner, memory::Memory& memory);

}  // namespace orvane_core::services
