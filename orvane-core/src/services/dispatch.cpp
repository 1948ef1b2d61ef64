// The service dispatcher: the routing table, the no-network replies and the
// logged stub success for everything no handler serves.
#include "orvane_core/services/dispatch.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"

namespace orvane_core::services {

namespace {

// Takes the current thread's service request to the handler for its service name and makes sure a
// reply is written when no handler serves it. route_service turns the name into a route and
// call_handler calls the matching entry of a ServiceHandlers table. If that entry is null or
// returns false, the services in the network lists get a failure code and the rest get a stubbed
// success. Those fallbacks share machine.unhandled_commands, which limits each warning to the
// first time a service and command pair is seen.
struct RouteRow {
    std::string_view name;
    ServiceRoute route;
};

// Exact names only: "srv:x" or "fs:USER\0" are not "srv:" or "fs:USER".
constexpr RouteRow route_rows[] = {
    {"srv:", ServiceRoute::Srv},
    {"APT:U", ServiceRoute::Apt},
    {"APT:A", ServiceRoute::Apt},
    {"APT:S", ServiceRoute::Apt},
    {"cfg:u", ServiceRoute::Cfg},
    {"cfg:s", ServiceRoute::Cfg},
    {"cfg:i", ServiceRoute::Cfg},
    {"err:f", ServiceRoute::Err},
    {"y2r:u", ServiceRoute::Y2r},
    {"frd:u", ServiceRoute::Frd},
    {"frd:a", ServiceRoute::Frd},
    {"nfc:u", ServiceRoute::Nfc},
    {"nfc:m", ServiceRoute::Nfc},
    {"cam:u", ServiceRoute::Cam},
    {"cam:s", ServiceRoute::Cam},
    {"mic:u", ServiceRoute::Mic},
    {"srv:pm", ServiceRoute::Srv},
    {"FSFile", ServiceRoute::Fs},
    {"ldr:ro", ServiceRoute::LdrRo},
    {"ir:rst", ServiceRoute::IrRst},
    {"cecd:u", ServiceRoute::Cecd},
    {"cecd:s", ServiceRoute::Cecd},
    {"boss:U", ServiceRoute::Boss},
    {"boss:P", ServiceRoute::Boss},
    {"fs:USER", ServiceRoute::Fs},
    {"plg:ldr", ServiceRoute::PlgLdr},
    {"ir:USER", ServiceRoute::Ir},
    {"gsp::Gpu", ServiceRoute::GspGpu},
    {"hid:USER", ServiceRoute::Hid},
    {"hid:SPVR", ServiceRoute::Hid},
    {"dsp::DSP", ServiceRoute::Dsp},
    {"csnd:SND", ServiceRoute::Csnd},
    {"nwm::UDS", ServiceRoute::Uds},
    {"dlp:SRVR", ServiceRoute::Dlp},
    {"FSDirectory", ServiceRoute::Fs},
};

// The result to send, with the name shown for it in the log.
struct NetworkReply {
    std::string_view result_name;
    ResultCode result;
};

// Being listed here does not bypass a handler: frd:u and frd:a also have a route, and this reply
// is used only for commands their handler declines.
constexpr std::array<std::string_view, 12> not_connected_names{
    "ac:u", "ac:i", "frd:u", "frd:a", "ssl:C", "nim:s", "nim:u", "olv:u", "act:u", "act:a", "http:C", "nim:aoc",
};
constexpr std::array<std::string_view, 2> wireless_off_names{"nwm::UDS", "dlp:SRVR"};

std::optional<NetworkReply> network_reply(std::string_view name) {
    // Generic because the two arrays differ in length and so in type.
    auto listed = [name](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (listed(not_connected_names)) return NetworkReply{"NOT_CONNECTED", result_not_connected};
    if (listed(wireless_off_names)) return NetworkReply{"WIRELESS_OFF", result_wireless_off};
    return std::nullopt;
}

// Raises the pair's count and says whether this is its first time. The count
// stops at its maximum rather than wrapping back to a first time.
bool count_unhandled(UnhandledCommands& commands, std::string_view name, std::uint32_t command) {
    // Indexing creates a zero count for a new pair, which is how a first time is recognised. The
    // reference lets the same entry be raised without a second lookup.
    std::uint32_t& count = commands[{std::string{name}, static_cast<std::uint16_t>(command)}];
    bool first = count == 0;
    if (count != std::numeric_limits<std::uint32_t>::max()) count += 1;
    return first;
}

// Returns true only if a handler exists and reports that it answered. A null entry and a declined
// command look the same to the caller, which then falls back.
bool call_handler(Machine& machine, CommandBuffer buffer, std::uint32_t header, const ServiceRequest& request,
                  const ServiceHandlers& h) {
    auto plain = [&](Handler handler) { return handler != nullptr && handler(machine, buffer, header); };
    switch (route_service(request.name)) {
        case ServiceRoute::Srv: return plain(h.srv);
        case ServiceRoute::Apt: return plain(h.apt);
        case ServiceRoute::Cfg: return plain(h.cfg);
        case ServiceRoute::Err: return plain(h.err);
        case ServiceRoute::Y2r: return plain(h.y2r);
        case ServiceRoute::Frd: return plain(h.frd);
        case ServiceRoute::Nfc: return plain(h.nfc);
        case ServiceRoute::Cam: return plain(h.cam);
        case ServiceRoute::Mic: return plain(h.mic);
        case ServiceRoute::Fs: return h.fs != nullptr && h.fs(machine, buffer, header, request);
        case ServiceRoute::LdrRo: return plain(h.ldr_ro);
        case ServiceRoute::IrRst: return plain(h.ir_rst);
        case ServiceRoute::Cecd: return plain(h.cecd);
        case ServiceRoute::Boss: return plain(h.boss);
        case ServiceRoute::PlgLdr: return plain(h.plg_ldr);
        case ServiceRoute::Ir: return plain(h.ir);
        case ServiceRoute::GspGpu: return plain(h.gsp_gpu);
        case ServiceRoute::Hid: return plain(h.hid);
        case ServiceRoute::Dsp: return plain(h.dsp);
        case ServiceRoute::Csnd:
            // open_csnd_session hands out ids from 1 and skips 0 when it wraps, so 0 cannot be
            // mistaken for a session it opened.
            return h.csnd != nullptr && h.csnd(machine, buffer, header, request.session.value_or(0));
        case ServiceRoute::Uds: return plain(h.uds);
        case ServiceRoute::Dlp: return plain(h.dlp);
        // Names without a row in the table end up here too, so the handler is given the name to
        // tell them apart.
        case ServiceRoute::Misc: return h.misc != nullptr && h.misc(machine, buffer, header, request.name);
    }
    return false;
}

// Designated initialisers must follow the member order of ServiceHandlers; a new handler goes at
// the position its member has in that struct.
constexpr ServiceHandlers system_handlers{
    .srv = handle_srv_request,
    .apt = handle_apt_request,
    .cfg = handle_cfg_request,
    .err = handle_err_request,
    .y2r = handle_y2r_request,
    .frd = handle_frd_request,
    .nfc = handle_nfc_request,
    .cam = handle_cam_request,
    .mic = handle_mic_request,
    .fs = handle_fs,
    .ldr_ro = handle_ldr_ro,
    .ir_rst = handle_ir_rst_request,
    .cecd = handle_cecd_request,
    .boss = handle_boss_request,
    .plg_ldr = handle_plg_ldr,
    .ir = handle_ir_request,
    .gsp_gpu = handle_gsp_gpu_request,
    .hid = handle_hid_request,
    .dsp = handle_dsp_request,
    .csnd = handle_csnd_request,
    .uds = handle_uds_request,
    .dlp = handle_dlp_request,
    .misc = handle_misc_request,
};

}  // namespace

// Searches linearly and takes the first match, so a name listed twice would use its earlier row.
// string_view equality includes the length, which makes the match exact.
ServiceRoute route_service(std::string_view name) {
    for (const RouteRow& row : route_rows) {
        if (row.name == name) return row.route;
    }
    return ServiceRoute::Misc;
}

const ServiceHandlers& system_service_handlers() { return system_handlers; }

// Uses the built-in table; the overload below accepts another table, which may leave entries null.
void dispatch_service_request(Machine& machine, const ServiceRequest& request) {
    dispatch_service_request(machine, request, system_handlers);
}

// Tries the handler first, then the network replies, then the stub. When a thread is current, each
// path after a declined request writes one reply.
void dispatch_service_request(Machine& machine, const ServiceRequest& request, const ServiceHandlers& handlers) {
    const kernel::Kernel& kernel = machine.kernel;
    // A current index past the thread list would be the kernel's own fault;
    // like no current thread at all, there is no buffer to answer in.
    if (!kernel.current || *kernel.current >= kernel.threads.size()) return;
    // The command buffer is located from the current thread's own tls address, so the request must
    // be dispatched while its sender is still current.
    const CommandBuffer buffer = command_buffer_at(kernel.threads[*kernel.current].tls);

    // Kept in a local because a handler's reply overwrites word 0.
    const std::uint32_t header = read_command_word(buffer, machine.memory, 0);
    const std::uint32_t command = command_of(header);
    platform::log::trace(log_target, "IPC {} cmd 0x{:04X} ({} normal, {} translate)", request.name, command,
                         normal_words(header), translate_words(header));

    // A handler that returns false should have left the buffer alone: the fallback logs the
    // argument words from it and writes the reply itself.
    if (call_handler(machine, buffer, header, request, handlers)) return;

    if (auto reply = network_reply(request.name)) {
        // Only the warning is limited to the first time; the failure reply below is sent on every
        // call.
        if (count_unhandled(machine.unhandled_commands, request.name, command)) {
            platform::log::warn(log_target,
                                "network service {} command 0x{:04X}: no network, replying {} ({}) instead of "
                                "stubbing success",
                                request.name, command, reply->result_name, short_text(reply->result));
        }
        reply_result(buffer, machine.memory, command, reply->result);
        return;
    }
    reply_unimplemented(machine, buffer, header, request.name);
}

// Answers with success and zeros, and logs the arguments the first time a pair is seen. The log
// must come before the writes, since it reads the same words they clear.
void reply_unimplemented(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::string_view name) {
    const std::uint32_t command = command_of(header);
    if (count_unhandled(machine.unhandled_commands, name, command)) {
        // Limits the log line to eight words. Only normal words are counted, so translate words do
        // not appear.
        const std::uint32_t shown = std::min<std::uint32_t>(normal_words(header), 8);
        std::string words;
        // Starts at 1 because word 0 is the header.
        for (std::uint32_t i = 1; i <= shown; ++i) {
            if (i > 1) words += ", ";
            words += fmt::format("0x{:08X}", read_command_word(buffer, machine.memory, i));
        }
        platform::log::warn(log_target, "unimplemented {} command 0x{:04X}({})", name, command, words);
    }
    // Zeros where the game may look for values.
    write_command_word(buffer, machine.memory, 0, (command << 16) | 0x40);
    // Word 1 is the success result. The header declares just that one word, so command 0x0801 is
    // answered with 0x08010040, yet words 2 to 7 are cleared as well so that request arguments are
    // not read back as results.
    for (std::uint32_t i = 1; i <= 7; ++i) write_command_word(buffer, machine.memory, i, 0);
}

}  // namespace orvane_core::services
