// The status line, the profile's hot spots, the pass history, the GPU
// write-back hooks and the process-wide switches.
#include <algorithm>

#include "fmt/format.h"
#include "orvane_core/front_end.h"
#include "orvane_core/machine.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core {

namespace {

// Shared body of the two watch hooks. It works from the memory and linear base it is given, as no
// Machine reaches it, and context must be a Gpu pointer or null. The hooks return nothing, so a
// failed write-back is only logged and the CPU's access goes on.
void write_back_for_hook(void* context, std::uint32_t linear_base, memory::Memory& memory, std::uint32_t start,
                         std::uint32_t length, bool read) {
    // The end is summed in 64 bits, so a range that touches the top of the address space prints
    // 0x100000000 and not 0.
    platform::log::debug(memory::log_target, "the CPU {} 0x{:08X}..0x{:08X}, which the GPU drew, written back first",
                         read ? "reads" : "writes", start, std::uint64_t{start} + length);
    auto* gpu = static_cast<Gpu*>(context);
    HardwareRasterizer* rasterizer = gpu != nullptr ? gpu->rasterizer.get() : nullptr;
    if (rasterizer == nullptr) return;
    MachineGpuMemory view(memory, linear_base);
    auto written = read ? rasterizer->write_back_for_cpu(view, linear_base, start, length)
                        : rasterizer->write_back_range(view, linear_base, start, length);
    if (!written) platform::log::error(gpu_log_target, "the GPU could not write back a buffer, {}", written.error());
}

}  // namespace

std::string status_line(const Machine& machine) {
    // The thread list can hold threads that have exited, so its size would count too many.
    auto threads = std::ranges::count_if(machine.kernel.threads, [](const kernel::Thread& thread) {
        return thread.state != kernel::ThreadState::Exited;
    });
    std::size_t modules = machine.devices.module_count ? machine.devices.module_count(machine) : 0;
    const CommandStats& stats = machine.gpu.stats;
    // A negative duration is raised to 0 before the cast, which would otherwise turn -1 into about
    // 1.8e19 nanoseconds.
    auto gpu_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(stats.command_list_time.count(), 0));
    std::string line = fmt::format("frame {} | {} threads | {} modules | {} draws | {} transfers | {} fills | gpu {}",
                                   machine.frame_count, threads, modules, stats.draws, stats.display_transfers,
                                   stats.memory_fills, platform::format_duration(gpu_ns, 1));
    if (machine.gpu.interpolator) line += fmt::format(" | in between {}", machine.interpolated_frames);
    if (machine.runner) {
        double interpreted = static_cast<double>(machine.interpreted_count) +
                             static_cast<double>(machine.runner->interpreted());
        // With 900 native ticks, 100 interpreted by the machine and 50 by the runner, the line
        // shows 150 / 1000 = 15.00%. A total of 0 is replaced by 1 to avoid dividing by zero
        // before anything has run.
        double all = static_cast<double>(machine.native_ticks) + static_cast<double>(machine.interpreted_count);
        if (all == 0) all = 1;
        line += fmt::format(" | interpreted {:.2f}%", 100.0 * interpreted / all);
    }
    return line;
}

// Returns at most n entries, highest count first, and nothing when profiling is off.
std::vector<HotSpot> profile_hotspots(const Machine& machine, std::size_t n) {
    std::vector<HotSpot> spots;
    if (!machine.profile) return spots;
    for (const auto& [key, count] : *machine.profile) {
        auto [index, address] = key;
        const auto& threads = machine.kernel.threads;
        // The profile refers to threads by index, so an index beyond the list still gets a
        // printable name.
        std::string name = index < threads.size() ? threads[index].name : fmt::format("thread {}", index);
        spots.push_back(HotSpot{std::move(name), address, count});
    }
    // The stable sort leaves entries with equal counts in the profile's own order, so ties do not
    // change places between calls.
    std::ranges::stable_sort(spots, [](const HotSpot& a, const HotSpot& b) { return a.count > b.count; });
    if (spots.size() > n) spots.resize(n);
    return spots;
}

// Writes host data into guest memory. What the GPU drew over the range is written back first; done
// afterwards, it would overwrite the new bytes.
void write_guest_flush(Machine& machine, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // A range running past the top of the address space wraps for the
    // write; the write-back covers the part below the top.
    std::uint64_t length = std::min<std::uint64_t>(bytes.size(), 0x100000000ull - address);
    // For 0x20 bytes at 0xFFFFFFF0, the length passed here is 0x10, while the write below still
    // gets all 0x20.
    gpu_write_back(machine, address, static_cast<std::uint32_t>(length));
    memory::write_bytes(machine.memory, address, bytes);
}

void gpu_read_hook(void* gpu, std::uint32_t linear_base, memory::Memory& memory, std::uint32_t start,
                   std::uint32_t length) {
    write_back_for_hook(gpu, linear_base, memory, start, length, true);
}

void gpu_write_hook(void* gpu, std::uint32_t linear_base, memory::Memory& memory, std::uint32_t start,
                    std::uint32_t length) {
    write_back_for_hook(gpu, linear_base, memory, start, length, false);
}

// The context is the address of machine.gpu, which write_back_for_hook casts back to Gpu. The
// machine must therefore stay alive and in place for as long as the hooks are in use.
memory::WatchHooks machine_watch_hooks(Machine& machine) {
    return memory::WatchHooks{gpu_read_hook, gpu_write_hook, &machine.gpu, machine.kernel.linear_base};
}

// Unrolls the ring starting at pc_history_position: with 4 slots and position 2, it visits 2, 3,
// 0, 1. Zero entries are left out, and an empty history never reaches the modulo.
std::vector<std::uint32_t> history_in_order(const Machine& machine) {
    std::vector<std::uint32_t> entries;
    const auto& history = machine.pc_history;
    for (std::size_t k = 0; k < history.size(); ++k) {
        std::uint32_t entry = history[(machine.pc_history_position + k) % history.size()];
        if (entry != 0) entries.push_back(entry);
    }
    return entries;
}

// Only the exact text "0" switches it off; an unset variable, an empty one or "false" leaves it
// on.
bool svc_in_place_from(const std::optional<std::string>& value) { return value != std::optional<std::string>{"0"}; }

bool svc_in_place() {
    // Read once for the whole process; concurrent first uses wait for the
    // one that reads.
    static const bool on = svc_in_place_from(platform::env_var("ORVANE_SVC_IN_PLACE"));
    return on;
}

}  // namespace orvane_core
