// What guest memory costs in resident memory: a 256 MiB machine should cost
// little until the guest touches it (the boot builds memory twice, the tests
// build many). Run from the release tree; the counters are bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "orvane_core/kernel/scheduler.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/recompiled/runner.h"
#include "orvane_core/spin/probe.h"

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

namespace abi = vantrel::abi;

constexpr std::uint32_t loop_start = 0x00100000;  // GetSystemTick
constexpr std::uint32_t loop_after = 0x00100004;  // where it returns

// A polling loop in the shape of recompiled code: a block, GetSystemTick,
// again. Enough for a probe to find one pass.
std::uint32_t polling_loop(abi::Context* c) {
    if (reinterpret_cast<std::uintptr_t>(&c) < c->stack_limit) {
        c->exit = abi::EXIT_UNWIND;
        return abi::RECOMP_STOPPED;
    }
    for (;;) {
        const std::uint32_t block = c->r[15];
        if (c->budget - 2 < 0) {
            c->exit = abi::EXIT_BUDGET;
            return abi::RECOMP_STOPPED;
        }
        c->budget -= 2;
        if (block == loop_start) {
            c->r[15] = loop_after;
            c->host->svc(c, 0x28);
            if (c->exit != abi::EXIT_NONE) return abi::RECOMP_STOPPED;
        } else {
            c->r[15] = loop_start;
        }
    }
}

const abi::Entry polling_entries[] = {{loop_start, polling_loop}, {loop_after, polling_loop}};

// A machine with one polling thread, before and after its first probe: the
// probe's workspace keeps an 8 MiB write table that costs nothing untouched.
void machine_after_first_probe(benchmark::State& state) {
    namespace core = orvane_core;
    for (auto _ : state) {
        double before = resident_bytes();
        core::Machine machine = core::new_machine(core::default_machine_config());
        mem::map_range(machine.memory, loop_start, mem::fcram_base, mem::page_size, 5, mem::MemoryState::Code);
        abi::NativeLibrary library;
        library.entries = polling_entries;
        library.entry_count = 2;
        library.abi = abi::RECOMP_ABI;
        core::recompiled::LibraryRunner runner(std::move(library));
        const std::uint32_t thread =
            core::kernel::create_thread(machine.kernel, "main", loop_start, 0x10000000, 0, 0x30, 0);
        core::kernel::schedule(machine);
        double built = resident_bytes();

        core::spin::ProbeSnapshot snapshot;
        snapshot.r[15] = loop_after;
        auto record = core::spin::probe_spin(machine, runner, thread, snapshot, 0, 1);
        double probed = resident_bytes();
        benchmark::DoNotOptimize(record);

        state.counters["resident_machine"] = bytes(built - before);
        state.counters["resident_after_probe"] = bytes(probed - before);
        state.counters["probe_growth"] = bytes(probed - built);
        state.counters["found_loop"] = record ? 1 : 0;
    }
}
BENCHMARK(machine_after_first_probe)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
