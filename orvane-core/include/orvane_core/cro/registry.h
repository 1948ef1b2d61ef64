#pragma once
// The modules ldr:ro has loaded: the static module and every CRO since,
// linked both ways as each one arrives, and the guest-visible module lists
// in their headers (the static module's 0x88 heads the list of modules
// loaded with auto link, its 0x8C the list of the others).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane_core/cro/image.h"

namespace orvane_core::cro {

// At most this many unresolved names are kept.
inline constexpr std::size_t unresolved_limit = 64;

struct CroModule {
    std::string name;
    std::unordered_map<std::string, std::uint32_t> named_exports;
    std::vector<std::uint32_t> indexed_exports;
    std::vector<std::uint32_t> segment_addresses;
    std::uint32_t address = 0;
    std::uint32_t size = 0;  // from the module's load request
    bool auto_link = false;  // always set for the static module
    bool operator==(const CroModule&) const = default;
};

struct CroRegistry {
    std::vector<CroModule> modules;  // in the order they were registered
    // Named imports no module could resolve when their module was linked;
    // nothing reads them back, they travel with saved states.
    std::vector<std::string> unresolved;
    std::optional<std::uint32_t> static_module;
    bool operator==(const CroRegistry&) const = default;
};

// Registers the static module at `address` (Initialize).
std::expected<void, CroError> register_crs(CroRegistry& registry, memory::Memory& memory, std::uint32_t address,
                                           std::uint32_t size);

struct LinkRequest {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    SegmentBuffers buffers;
    bool auto_link = false;
    std::uint32_t fix_level = 0;
};

// Prepares, registers and links one module (LoadCRO); gives its fixed size,
// 0 when the fix level asks for none.
std::expected<std::uint32_t, CroError> link_cro(CroRegistry& registry, memory::Memory& memory,
                                                const LinkRequest& request);

// Unregisters the first module at `address`, undoes its links and its
// rebasing; an unknown address changes nothing.
void unlink_cro(CroRegistry& registry, memory::Memory& memory, std::uint32_t address);

// A copy of the module list, walked while the registry may change.
std::vector<CroModule> snapshot_modules(const CroRegistry& registry);

}  // namespace orvane_core::cro
