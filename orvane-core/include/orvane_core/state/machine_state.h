#pragma once
// The one record a saved state's first section holds: the running machine
// less its physical memories, which travel in sections of their own, and
// less what a load rebuilds or keeps. A save writes it straight from the
// machine with the few parts made for the save; a load reads it into a value
// of its own, checks that whole, and only then moves its parts in.
#include <cstdint>

#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/memory/saved_memory.h"
#include "orvane_core/services/boss.h"
#include "orvane_core/services/cam_state.h"
#include "orvane_core/services/cecd.h"
#include "orvane_core/services/csnd_state.h"
#include "orvane_core/services/dispatch.h"
#include "orvane_core/services/dlp_state.h"
#include "orvane_core/services/fs.h"
#include "orvane_core/services/gsp_state.h"
#include "orvane_core/services/ir_rst_state.h"
#include "orvane_core/services/ir_user_state.h"
#include "orvane_core/services/ldr_ro.h"
#include "orvane_core/services/mic_state.h"
#include "orvane_core/services/nfc_state.h"
#include "orvane_core/services/plugin_loader_state.h"
#include "orvane_core/services/srv.h"
#include "orvane_core/services/uds_state.h"
#include "orvane_core/services/y2r_state.h"
#include "orvane_core/state/apt_record.h"
#include "orvane_core/state/cpu_record.h"
#include "orvane_core/state/dsp_record.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/hid_record.h"
#include "orvane_core/state/open_files_record.h"
#include "orvane_core/state/run_record.h"
#include "orvane_gpu/gpu_state.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::state {

// The services' states, in the order they are encoded.
struct ServiceBlock {
    services::SrvState srv;
    SavedApt apt;  // with the software keyboard waiting for an answer
    services::GspState gsp;
    SavedHid hid;  // with the frame's console input
    services::fs::FsState fs;
    SavedDsp dsp;
    services::IrUserState ir_user;
    services::IrRstState ir_rst;
    services::Y2rState y2r;
    services::NfcState nfc;
    services::CecdState cecd;
    services::BossState boss;
    services::CamState cam;
    services::MicState mic;
    services::UdsState uds;
    services::DlpServer dlp;
    services::UnhandledCommands unhandled_commands;
    services::CsndState csnd;
    services::PluginLoaderState plugin_loader;
};

// The record as a load reads it, fields in encoded order.
struct MachineState {
    SavedCpu cpu;  // with the tick counter
    kernel::Kernel kernel;
    ServiceBlock services;
    SavedOpenFiles saved_open_files;
    services::LdrRoState modules;
    orvane_gpu::GpuSnapshot gpu;
    memory::SavedMemory memory_map;
    MachineRunState run_state;
};

// What a save makes for the record; the rest it reads from the machine.
struct SaveParts {
    SavedOpenFiles open_files;
    orvane_gpu::GpuSnapshot gpu;
    memory::SavedMemory memory_map;
    MachineRunState run_state;
};

// Stops at the first field that cannot be written (a host path that is not
// UTF-8 is WriteRefused).
Encoded<void> write_machine_state(Encoder& encoder, const Machine& machine, const SaveParts& parts);
// Bytes after the record are left unread.
Encoded<MachineState> read_machine_state(Decoder& decoder);

// Every check a load makes before it replaces anything, in the order the
// parts are put in place: the memory map against the machine's memory, the
// GPU snapshot against its GPU, the kernel record, then each service's state
// in the service block's order against the kernel the record brings. Open
// files are checked as they are reopened, before this.
Result<void> check_machine_state(const MachineState& state, const Machine& machine);

}  // namespace orvane_core::state
