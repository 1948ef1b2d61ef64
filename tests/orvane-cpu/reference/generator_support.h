#pragma once
// What the transfer and Thumb generators share: the register values they
// follow, so that every base they pick points into the window, and the start
// of their cases.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "generator.h"
#include "reference_cpu.h"

namespace orvane_cpu_test::generation {

// True when the `size` bytes at `address` lie inside the window.
inline bool in_window(std::uint32_t address, std::uint32_t size) {
    return address - reference_window_base <= transfer_window_size - size;
}

// A random address in the window with room for `size` bytes, a multiple of `align`.
inline std::uint32_t window_address(Random& random, std::uint32_t size, std::uint32_t align) {
    std::uint32_t slots = (transfer_window_size - size) / align + 1;
    return reference_window_base + align * random.below(slots);
}

// The registers whose values the code is sure to hold at the point being
// generated: none after an instruction that may change one in a way the
// generator does not work out, or after paths that disagree.
struct Known {
    std::array<std::optional<std::uint32_t>, 16> value{};

    void forget(unsigned r) { value[r].reset(); }
    void set(unsigned r, std::uint32_t v) { value[r] = v; }
    // Where two paths meet only what both agree on stays known.
    void merge(const Known& other) {
        for (unsigned r = 0; r < 16; ++r) {
            if (value[r] != other.value[r]) value[r].reset();
        }
    }
    // Registers among `candidates` that hold an address with room for `size`
    // bytes in the window, a multiple of `align`.
    std::vector<unsigned> bases(const std::vector<unsigned>& candidates, std::uint32_t size, std::uint32_t align) const {
        std::vector<unsigned> found;
        for (unsigned r : candidates) {
            if (value[r] && in_window(*value[r], size) && *value[r] % align == 0) found.push_back(r);
        }
        return found;
    }
};

inline unsigned pick(Random& random, const std::vector<unsigned>& from) {
    return from[random.below(static_cast<std::uint32_t>(from.size()))];
}

// A start for a case over the window: random_start's registers and status,
// 256 random window bytes, and `pointers` of the `registers` pointing into
// the window (word-aligned, doubleword-aligned or anywhere) and `offsets`
// others holding small offsets.
inline GuestCase window_start(Random& random, const std::vector<unsigned>& registers, unsigned pointers,
                              unsigned offsets) {
    GuestCase c = random_start(random);
    c.window.resize(transfer_window_size);
    for (auto& byte : c.window) byte = static_cast<std::uint8_t>(random.below(256));
    std::vector<unsigned> unused = registers;
    for (unsigned k = 0; k < pointers + offsets && !unused.empty(); ++k) {
        std::size_t slot = random.below(static_cast<std::uint32_t>(unused.size()));
        unsigned r = unused[slot];
        unused.erase(unused.begin() + static_cast<std::ptrdiff_t>(slot));
        if (k < pointers) {
            static constexpr std::uint32_t aligns[] = {8, 4, 4, 1};
            c.regs[r] = window_address(random, 1, aligns[random.below(4)]);
        } else {
            c.regs[r] = random.chance(50) ? 4 * random.below(16) : random.below(64);
        }
    }
    return c;
}

}  // namespace orvane_cpu_test::generation
