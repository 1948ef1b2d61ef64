// The frame step and the end-of-frame work.
#include <algorithm>

#include "orvane_core/config_pages.h"
#include "orvane_core/frame.h"
#include "orvane_core/front_end.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/machine.h"
#include "run/passes.h"

namespace orvane_core {

namespace {

// Advances the machine one frame at a time. run_frame hands input and cheats to the devices, runs
// passes until the ticks reach frame_deadline, then moves the deadline and calls vblank for the
// end-of-frame work. An exit or fault ends the frame early, with the deadline unmoved and no
// vblank. Device and GPU callbacks are optional, so each is tested before its call.
constexpr std::uint64_t hints_save_period = 3600;  // frames, about a minute

// Ids are slot indices, so the list comes out in ascending order; empty slots are skipped.
void rebuild_timer_list(kernel::Kernel& kernel) {
    kernel.timers.clear();
    const auto& slots = kernel.objects.slots;
    for (std::uint32_t id = 0; id < slots.size(); ++id) {
        if (slots[id] && std::holds_alternative<kernel::Timer>(slots[id]->object)) kernel.timers.push_back(id);
    }
}

void interpolation_step(Machine& machine) {
    machine.interpolation_frames += 1;
    machine.interpolate_now = false;
    HardwareRasterizer* rasterizer = machine.gpu.rasterizer.get();
    ScreenSurface top = screen_framebuffer(machine, Screen::Top, false);
    // Taken before last_change_frame moves below: a change at step 10 and the next at step 12 give
    // 2, which counts as half rate.
    std::uint64_t since_change = kernel::ticks_since(machine.interpolation_frames, machine.last_change_frame);

    if (top.format == no_surface_format || top == machine.last_top_framebuffer) {
        // At half rate the same buffer is seen again between changes, so one or two unchanged
        // steps leave the drawing mode alone.
        if (since_change > 2 && rasterizer != nullptr) rasterizer->set_drawing_mode(false);
        return;
    }
    machine.last_change_frame = machine.interpolation_frames;
    machine.last_top_framebuffer = top;
    orvane_gpu::InterpolationCounters ended = orvane_gpu::begin_interpolation_frame(*machine.gpu.interpolator);
    std::array<std::uint32_t, 5> counts{ended.draws, ended.matched, ended.interpolated, ended.broken,
                                        ended.broken_again};
    machine.last_interpolation_counts = counts;
    // Wide sums: the counts come from the GPU and may be anything.
    std::uint64_t c1 = counts[0], c2 = counts[1], c3 = counts[2], c4 = counts[3];
    bool half_rate = since_change == 2;
    // With 100 draws and 60 matched, 15 broken still pass (60 <= 60) but 16 do not (64 > 60); zero
    // interpolated draws also rule it out.
    machine.interpolate_now = half_rate && c3 != 0 && 2 * c2 >= c1 && 4 * c4 <= c2;
    machine.interpolated_frames += machine.interpolate_now ? 1 : 0;
    if (rasterizer != nullptr) rasterizer->set_drawing_mode(half_rate);
}

}  // namespace

std::string_view frame_outcome_name(FrameOutcome outcome) {
    switch (outcome) {
    case FrameOutcome::Completed: return "Completed";
    case FrameOutcome::Exited: return "Exited";
    case FrameOutcome::Faulted: return "Faulted";
    }
    return "Completed";
}

FrameOutcome run_frame(Machine& machine) {
    if (machine.exited) return FrameOutcome::Exited;
    if (machine.faulted) return FrameOutcome::Faulted;

    ConsoleInput input = machine.input;
    cancel_spin_snapshot(machine);
    if (machine.devices.update_hid) machine.devices.update_hid(machine, input);
    if (machine.devices.run_cheats) machine.devices.run_cheats(machine);

    while (machine.ticks < machine.frame_deadline) {
        FrameOutcome outcome = run_passes(machine, machine.frame_deadline);
        if (outcome != FrameOutcome::Completed) return outcome;
    }
    // Counted from the ticks actually reached, so a pass that overshoots the old deadline does not
    // shorten the next frame.
    machine.frame_deadline = kernel::saturating_add(machine.ticks, frame_ticks);
    vblank(machine);
    return FrameOutcome::Completed;
}

void vblank(Machine& machine) {
    cancel_spin_snapshot(machine);

    machine.frame_count += 1;
    if (machine.frame_count % hints_save_period == 0 && machine.hints) save_interpreted_hints(*machine.hints.get());

    write_shared_page(shared_page(machine.memory.physical), machine.rtc_base_ms, machine.ticks);
    rebuild_timer_list(machine.kernel);
    if (machine.gpu_hooks) machine.gpu_hooks->frame_end();

    GpuCalls& gpu = machine.gpu_calls;
    if (gpu.apply_framebuffer_info) gpu.apply_framebuffer_info(machine);
    bool deferred = gpu.take_gx_queue_deferred && gpu.take_gx_queue_deferred(machine);
    if (deferred && gpu.run_gx_queue) gpu.run_gx_queue(machine);

    // Comes after the framebuffer info is applied, since the step compares the top screen's
    // framebuffer with the last one seen.
    if (machine.gpu.interpolator) interpolation_step(machine);

    if (gpu.raise_gsp_interrupt) {
        gpu.raise_gsp_interrupt(machine, gsp_interrupt_vblank_top);
        gpu.raise_gsp_interrupt(machine, gsp_interrupt_vblank_bottom);
    }
}

}  // namespace orvane_core
