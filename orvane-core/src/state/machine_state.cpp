/*
 * Puts the state of a whole machine into an encoder, reads it back into a separate MachineState,
 * and checks that state against a machine. Writer and reader go through the same sections in the
 * same order: processor, kernel, services, open files, modules, graphics, memory map, run state.
 * Reading only decodes; whether the values fit together and fit the machine is decided by the
 * check, which changes neither of them.
 */
#include "orvane_core/state/machine_state.h"

#include <utility>

#include "orvane_core/machine.h"
#include "orvane_core/state/boss_record.h"
#include "orvane_core/state/cam_record.h"
#include "orvane_core/state/cecd_record.h"
#include "orvane_core/state/cro_record.h"
#include "orvane_core/state/csnd_record.h"
#include "orvane_core/state/dlp_record.h"
#include "orvane_core/state/fs_record.h"
#include "orvane_core/state/gpu_record.h"
#include "orvane_core/state/gsp_record.h"
#include "orvane_core/state/ir_records.h"
#include "orvane_core/state/kernel_record.h"
#include "orvane_core/state/memory_record.h"
#include "orvane_core/state/mic_record.h"
#include "orvane_core/state/nfc_record.h"
#include "orvane_core/state/plugin_loader_record.h"
#include "orvane_core/state/refusals.h"
#include "orvane_core/state/srv_record.h"
#include "orvane_core/state/uds_record.h"
#include "orvane_core/state/y2r_record.h"

namespace orvane_core::state {

namespace {

// The order of these calls is the layout of the service section. A service added, dropped or moved
// here needs the same change in read_services, or each later record is read from the wrong bytes.
Encoded<void> write_services(Encoder& encoder, const Machine& machine) {
    write_srv_state(encoder, machine.srv);
    // The keyboard request travels inside this record, as the input does in the hid record below,
    // so neither has a call of its own.
    write_apt_state(encoder, machine.apt, machine.keyboard_request);
    write_gsp_state(encoder, machine.gsp);
    write_hid_state(encoder, machine.hid, machine.input);
    // Of the service records this is the one whose writer can report a failure, which ends the
    // section at once. The records written before it are not taken back here.
    if (auto written = write_fs_state(encoder, machine.fs); !written) return written;
    write_dsp_state(encoder, machine.dsp);
    write_ir_user_state(encoder, machine.ir_user);
    write_ir_rst_state(encoder, machine.ir_rst);
    write_y2r_state(encoder, machine.y2r);
    write_nfc_state(encoder, machine.nfc);
    write_cecd_state(encoder, machine.cecd);
    write_boss_state(encoder, machine.boss);
    write_cam_state(encoder, machine.cam);
    write_mic_state(encoder, machine.mic);
    write_uds_state(encoder, machine.uds);
    write_dlp_server(encoder, machine.dlp);
    write_unhandled_commands(encoder, machine.unhandled_commands);
    write_csnd_state(encoder, machine.csnd);
    write_plugin_loader_state(encoder, machine.plugin_loader);
    return {};
}

// Reads one member into `slot`; false on an error, which is kept.
template <class T, class R>
bool read_into(Decoder& decoder, T& slot, R read, EncodingError& error) {
    auto value = read(decoder);
    if (!value) {
        error = value.error();
        return false;
    }
    slot = std::move(*value);
    return true;
}

// Fills the block in place, so after an error it may hold some records already read. The caller
// drops the whole state in that case.
Encoded<void> read_services(Decoder& decoder, ServiceBlock& block) {
    EncodingError error{};
    // The && runs the reads from left to right and stops at the first failure. That keeps the
    // decoder in step with the writer's order and leaves the first error in `error`.
    const bool read = read_into(decoder, block.srv, read_srv_state, error) &&
                      read_into(decoder, block.apt, read_apt_state, error) &&
                      read_into(decoder, block.gsp, read_gsp_state, error) &&
                      read_into(decoder, block.hid, read_hid_state, error) &&
                      read_into(decoder, block.fs, read_fs_state, error) &&
                      read_into(decoder, block.dsp, read_dsp_state, error) &&
                      read_into(decoder, block.ir_user, read_ir_user_state, error) &&
                      read_into(decoder, block.ir_rst, read_ir_rst_state, error) &&
                      read_into(decoder, block.y2r, read_y2r_state, error) &&
                      read_into(decoder, block.nfc, read_nfc_state, error) &&
                      read_into(decoder, block.cecd, read_cecd_state, error) &&
                      read_into(decoder, block.boss, read_boss_state, error) &&
                      read_into(decoder, block.cam, read_cam_state, error) &&
                      read_into(decoder, block.mic, read_mic_state, error) &&
                      read_into(decoder, block.uds, read_uds_state, error) &&
                      read_into(decoder, block.dlp, read_dlp_server, error) &&
                      read_into(decoder, block.unhandled_commands, read_unhandled_commands, error) &&
                      read_into(decoder, block.csnd, read_csnd_state, error) &&
                      read_into(decoder, block.plugin_loader, read_plugin_loader_state, error);
    if (!read) return std::unexpected(error);
    return {};
}

}  // namespace

// Open files, graphics, memory map and run state come from `parts`, prepared by the caller; the
// rest is taken straight from the machine. On an error the encoder holds an incomplete state,
// which read_machine_state cannot use.
Encoded<void> write_machine_state(Encoder& encoder, const Machine& machine, const SaveParts& parts) {
    write_cpu_state(encoder, machine.cpu, machine.ticks);
    write_kernel(encoder, machine.kernel);
    if (auto written = write_services(encoder, machine); !written) return written;
    if (auto written = write_open_files(encoder, parts.open_files); !written) return written;
    write_cro_state(encoder, machine.ldr_ro);
    write_gpu_snapshot(encoder, parts.gpu);
    write_memory_map(encoder, parts.memory_map);
    write_run_state(encoder, parts.run_state);
    return {};
}

// The state is built in a local and handed over only when the last section has been read, so a
// caller gets a complete one or an error.
Encoded<MachineState> read_machine_state(Decoder& decoder) {
    MachineState state;
    EncodingError error{};
    const bool read = read_into(decoder, state.cpu, read_cpu_state, error) &&
                      read_into(decoder, state.kernel, read_kernel, error);
    if (!read) return std::unexpected(error);
    // The services have a step of their own between two chains because read_services returns its
    // error instead of filling the shared one.
    if (auto services = read_services(decoder, state.services); !services) return std::unexpected(services.error());
    const bool rest = read_into(decoder, state.saved_open_files, read_open_files, error) &&
                      read_into(decoder, state.modules, read_cro_state, error) &&
                      read_into(decoder, state.gpu, read_gpu_snapshot, error) &&
                      read_into(decoder, state.memory_map, read_memory_map, error) &&
                      read_into(decoder, state.run_state, read_run_state, error);
    if (!rest) return std::unexpected(error);
    return state;
}

// Stops at the first refusal among memory, graphics and kernel, and goes on to the services only
// when these three pass.
Result<void> check_machine_state(const MachineState& state, const Machine& machine) {
    if (auto checked = memory::check_saved_memory(machine.memory, state.memory_map); !checked) return checked;
    // This check has an error type of its own, which is turned into a refusal to match the other
    // results.
    if (auto checked = orvane_gpu::check_gpu_snapshot(machine.gpu, state.gpu); !checked) {
        return std::unexpected(refusal(checked.error()));
    }
    const kernel::Kernel& kernel = state.kernel;
    // The service checks below look up their ids in this saved kernel, not in the machine's
    // present one, so its record has to pass first.
    if (auto checked = check_kernel_record(kernel); !checked) return checked;
    const ServiceBlock& s = state.services;
    // Building the array runs every check in it; the loop then returns the first refusal in the
    // order listed. The archives are the exception in what they are compared with: the machine's
    // own user folder and program id.
    const Result<void> checks[] = {
        check_apt_ids(s.apt, kernel),
        check_gsp_ids(s.gsp, kernel),
        check_hid_ids(s.hid, kernel),
        check_fs_archives(s.fs, machine.fs.user_folder, machine.kernel.program_id),
        check_dsp_state(s.dsp, kernel),
        check_ir_user_ids(s.ir_user, kernel),
        check_ir_rst_ids(s.ir_rst, kernel),
        check_y2r_ids(s.y2r, kernel),
        check_nfc_ids(s.nfc, kernel),
        check_cecd_ids(s.cecd, kernel),
        check_boss_ids(s.boss, kernel),
        check_cam_ids(s.cam, kernel),
        check_mic_ids(s.mic, kernel),
        check_uds_ids(s.uds, kernel),
        check_csnd_ids(s.csnd, kernel),
    };
    for (const Result<void>& checked : checks) {
        if (!checked) return checked;
    }
    return {};
}

}  // namespace orvane_core::state
