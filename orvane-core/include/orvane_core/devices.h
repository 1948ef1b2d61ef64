#pragma once
// What the frame step calls of the devices and services that live in other
// parts of the console: the periodic device ticks, the frame's HID update
// and the cheats. Each part fills in its own calls when it is built; a call
// left empty does nothing (and the DSP counts as stopped), so a machine
// without those parts still steps frames.
#include <cstddef>
#include <functional>

#include "orvane_core/console_input.h"

namespace orvane_core {

struct Machine;

struct DeviceCalls {
    // The DSP state's running flag, which the dsp::DSP service sets.
    std::function<bool(const Machine&)> dsp_running;
    // Every 1,310,720 ticks: the first two only while the DSP runs, then
    // the others always, in this order.
    std::function<void(Machine&)> dsp_tick;
    std::function<void(Machine&)> signal_dsp_interrupt;
    std::function<void(Machine&)> csnd_tick;
    std::function<void(Machine&)> update_ir_rst;
    std::function<void(Machine&)> update_circle_pad_pro;
    std::function<void(Machine&)> update_cameras;
    std::function<void(Machine&)> update_microphone;
    std::function<void(Machine&)> uds_room_pump;
    std::function<void(Machine&)> dlp_host_pump;
    // Once a frame, before any guest code of the frame runs.
    std::function<void(Machine&, const ConsoleInput&)> update_hid;
    std::function<void(Machine&)> run_cheats;
    // The status line's module count: the modules ldr:ro has registered,
    // the static module included. Empty counts none.
    std::function<std::size_t(const Machine&)> module_count;
};

}  // namespace orvane_core
