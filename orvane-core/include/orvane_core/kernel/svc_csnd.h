#pragma once
// Giving back what the sound-channel service "csnd:SND" handed a session:
// its shared memory (unmapped, its handle closed), its mutex, its FCRAM
// pages and its capture units.
#include <cstdint>

namespace orvane_core {
struct Machine;
}

namespace orvane_core::kernel {

// Takes the session's entry out of the service's map and releases all of
// it; an unknown session id does nothing. Runs when the last handle to the
// session is closed.
void release_csnd_session(Machine& machine, std::uint32_t session);

// Every session, lowest id first; when the guest process exits.
void release_csnd(Machine& machine);

}  // namespace orvane_core::kernel
