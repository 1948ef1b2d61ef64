// What guest memory costs in resident memory: a 256 MiB machine should cost
// little until the guest touches it (the boot builds memory twice, the tests
// build many). Run from the release tree; the counters are bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "orvane_core/memory/memory.h"

namespace {

namespace mem = orvane_core::memory;

// The process's resident size from /proc/self/statm (its second field, in pages).
double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

benchmark::Counter bytes(double value) {
    return benchmark::Counter(value, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}

void memory_footprint(benchmark::State& state) {
    const std::vector<std::uint8_t> page(mem::page_size, 0xA5);
    for (auto _ : state) {
        double before = resident_bytes();
        mem::Memory memory = mem::new_memory(1, 0x4000000);
        double built = resident_bytes();
        for (std::uint32_t base : {mem::fcram_base, mem::vram_base, mem::dsp_ram_base, mem::axi_wram_base}) {
            mem::write_physical(memory, base, page);
        }
        double touched = resident_bytes();
        benchmark::DoNotOptimize(memory.physical.fcram.data());

        state.counters["resident_before"] = bytes(before);
        state.counters["resident_built"] = bytes(built);
        state.counters["resident_touched"] = bytes(touched);
        state.counters["built_growth"] = bytes(built - before);
        state.counters["touched_growth"] = bytes(touched - built);
    }
}
BENCHMARK(memory_footprint)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
