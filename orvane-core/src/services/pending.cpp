// Services that are not emulated yet. Each handler declines every request,
// so the dispatcher answers with its logged stub success, or with its
// no-network or wireless-off reply for the network services. A service's
// handler leaves this file when the service gets its own.
#include "orvane_core/services/handlers.h"

namespace orvane_core::services {

bool handle_dlp_request(Machine&, CommandBuffer, std::uint32_t) { return false; }

}  // namespace orvane_core::services
