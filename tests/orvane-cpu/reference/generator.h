#pragma once
// Seeded random guest code over the encodings the interpreter executes and the
// reference CPU agrees on: data processing in every shifter form with and
// without S under any condition, MUL, MLA, CLZ, MRS, MSR of the flags, and
// forward B and BL that land inside the sequence; ARM loads and stores; Thumb
// sequences. The deliberate differences listed in deviations.md are kept out
// by construction.
#include <cstdint>
#include <optional>
#include <vector>

#include "reference_cpu.h"

namespace orvane_cpu_test {

// A small deterministic generator (splitmix64), the same on every host.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t word() { return static_cast<std::uint32_t>(next() >> 32); }
    // 0 to bound - 1; the slight bias of the modulo does not matter here.
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// A register value, often one of the awkward ones (0, 1, 31-33, the sign
// boundaries, all ones) or a small shift amount.
std::uint32_t awkward_value(Random& random);

// A start state: awkward registers and random flags, Q and GE.
GuestCase random_start(Random& random);

// `count` cases of one to eight instructions each.
std::vector<GuestCase> generate_cases(std::uint64_t seed, std::size_t count);

// One of the register-only instructions above (no branch), with the register
// it writes, if any, so that a generator following register values can
// forget it.
struct RegisterInstruction {
    std::uint32_t word;
    std::optional<unsigned> writes;
};
RegisterInstruction register_instruction(Random& random);

// ARM loads and stores over a 256-byte window: single, halfword, doubleword
// and block transfers, swaps, exclusive pairs and CLREX, between register
// instructions. Every base points into the window and every offset keeps the
// access inside it; deviations.md lists what stays out.
std::vector<GuestCase> generate_transfer_cases(std::uint64_t seed, std::size_t count);

// Thumb sequences over the 16-bit set, transfers inside the same window,
// forward branches and BL pairs inside the sequence.
std::vector<GuestCase> generate_thumb_cases(std::uint64_t seed, std::size_t count);

// The multiplies, saturating and media instructions between register
// instructions.
std::vector<GuestCase> generate_media_cases(std::uint64_t seed, std::size_t count);

// VFP code: scalar and short-vector arithmetic in both precisions, compares
// with FMSTAT, conversions, register transfers, and loads and stores over the
// window, from VFP registers drawn from a table of edge values and random bits.
std::vector<GuestCase> generate_vfp_cases(std::uint64_t seed, std::size_t count);

// Loads into r15, BX, BLX and POP {pc} in ARM and Thumb code, landing in
// either state on a pad of exits behind the code.
std::vector<GuestCase> generate_branch_cases(std::uint64_t seed, std::size_t count);

// The window of the transfer and Thumb cases, and where its addresses start.
inline constexpr std::uint32_t transfer_window_size = 0x100;

}  // namespace orvane_cpu_test
