#pragma once
// A seeded source of test values, the same sequence for a seed everywhere.
#include <cstdint>
#include <random>

namespace shader_test {

struct Rng {
    explicit Rng(std::uint64_t seed) : engine(seed) {}
    std::uint32_t u32() { return static_cast<std::uint32_t>(engine()); }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(engine() % n); }
    bool chance(std::uint32_t in) { return below(in) == 0; }  // one in `in`
    std::mt19937_64 engine;
};

}  // namespace shader_test
