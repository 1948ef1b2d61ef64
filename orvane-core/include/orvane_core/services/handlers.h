#pragma once
// The request handler of every service the dispatcher routes to. Each says
// whether it served the request (see dispatch.h for the contract).
#include <cstdint>
#include <string_view>

#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/dispatch.h"

namespace orvane_core::services {

// "srv:" and "srv:pm".
bool handle_srv_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
// "cfg:u", "cfg:s" and "cfg:i".
bool handle_cfg_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);

bool handle_apt_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_err_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_frd_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_cecd_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_boss_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
// Every name routed nowhere else.
bool handle_misc_request(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::string_view name);
// "fs:USER", "FSFile" and "FSDirectory"; the session value numbers the open
// file or directory.
bool handle_fs(Machine& machine, CommandBuffer buffer, std::uint32_t header, const ServiceRequest& request);
bool handle_ldr_ro(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_plg_ldr(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_gsp_gpu_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_hid_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_ir_rst_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_ir_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_cam_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_y2r_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_mic_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_nfc_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_dsp_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
// The session value is the one srv numbered the session with, 0 on a port.
bool handle_csnd_request(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::uint32_t session);
bool handle_uds_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);
bool handle_dlp_request(Machine& machine, CommandBuffer buffer, std::uint32_t header);

}  // namespace orvane_core::services
