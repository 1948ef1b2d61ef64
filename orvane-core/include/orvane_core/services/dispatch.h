#pragma once
// Routing a service request to the handler of its service, by the exact
// service name, and answering what no handler serves.
//
// Handler contract: a handler takes the machine, the command buffer and the
// request header and says whether it served the request. Serving means the
// whole reply is written; declining means nothing was written, and the
// dispatcher answers instead. The fs handler also gets the request, csnd:SND
// the session value, the small services the name.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_core/services/command_buffer.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

inline constexpr char log_target[] = "orvane_core::services";

// What SendSyncRequest hands over: the name the session or port carries, and
// the session's value (none on a port). The name is a copy: a handler may
// add kernel objects, which can move the one the name came from.
struct ServiceRequest {
    std::string name;
    std::optional<std::uint32_t> session;
    bool operator==(const ServiceRequest&) const = default;
};

// (service name, command id) -> how many requests no handler served. Keys
// order by the name's bytes (a shorter name first on a common prefix), then
// the command. A pair is logged only the first time.
using UnhandledCommands = std::map<std::pair<std::string, std::uint16_t>, std::uint32_t>;

enum class ServiceRoute : std::uint8_t {
    Srv,
    Apt,
    Cfg,
    Err,
    Y2r,
    Frd,
    Nfc,
    Cam,
    Mic,
    Fs,
    LdrRo,
    IrRst,
    Cecd,
    Boss,
    PlgLdr,
    Ir,
    GspGpu,
    Hid,
    Dsp,
    Csnd,
    Uds,
    Dlp,
    Misc,  // every name not matched exactly
};

ServiceRoute route_service(std::string_view name);

using Handler = bool (*)(Machine& machine, CommandBuffer buffer, std::uint32_t header);
using FsHandler = bool (*)(Machine& machine, CommandBuffer buffer, std::uint32_t header,
                           const ServiceRequest& request);
using CsndHandler = bool (*)(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::uint32_t session);
using MiscHandler = bool (*)(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::string_view name);

// One entry per route; a null entry declines.
struct ServiceHandlers {
    Handler srv = nullptr;
    Handler apt = nullptr;
    Handler cfg = nullptr;
    Handler err = nullptr;
    Handler y2r = nullptr;
    Handler frd = nullptr;
    Handler nfc = nullptr;
    Handler cam = nullptr;
    Handler mic = nullptr;
    FsHandler fs = nullptr;
    Handler ldr_ro = nullptr;
    Handler ir_rst = nullptr;
    Handler cecd = nullptr;
    Handler boss = nullptr;
    Handler plg_ldr = nullptr;
    Handler ir = nullptr;
    Handler gsp_gpu = nullptr;
    Handler hid = nullptr;
    Handler dsp = nullptr;
    CsndHandler csnd = nullptr;
    Handler uds = nullptr;
    Handler dlp = nullptr;
    MiscHandler misc = nullptr;
};

// The handlers of the running system.
const ServiceHandlers& system_service_handlers();

// Serves the request of the current thread; with no current thread nothing
// is read or written.
void dispatch_service_request(Machine& machine, const ServiceRequest& request);
void dispatch_service_request(Machine& machine, const ServiceRequest& request, const ServiceHandlers& handlers);

// The stub answer: success with words 1 to 7 zero, the request logged once.
void reply_unimplemented(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::string_view name);

}  // namespace orvane_core::services
