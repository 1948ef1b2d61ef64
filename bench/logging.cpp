// What a log record costs: one the filter drops against one written.
#include <benchmark/benchmark.h>

#include "platform/log.h"

namespace {

// The static's initialiser runs once per process, so both benchmarks, and the repeated calls the
// library makes while settling an iteration count, share one logger.
void install_quiet_logger() {
    static bool done = [] {
        platform::log::LoggerOptions options;
        options.to_stderr = false;
        platform::log::replace(std::make_unique<platform::log::Logger>(options));
        return true;
    }();
    (void)done;
}

void dropped_record(benchmark::State& state) {
    install_quiet_logger();
    int value = 0;
    for (auto _ : state) {
        // The options above set no filter, so the drop rests on the defaults; the arguments,
        // value++ included, are still evaluated on every pass.
        platform::log::trace("orvane_core::services", "request {:08X} from {}", value++, "srv:");
    }
}
BENCHMARK(dropped_record);

void written_record(benchmark::State& state) {
    install_quiet_logger();
    int value = 0;
    for (auto _ : state) {
        platform::log::info("orvane_core::services", "request {:08X} from {}", value++, "srv:");
    }
}
BENCHMARK(written_record);

}  // namespace

BENCHMARK_MAIN();
