// The commands of the "fs:USER" session.
#include "orvane_core/machine.h"
#include "orvane_core/services/fs.h"

namespace orvane_core::services::fs {

bool handle_fs_user(Machine&, CommandBuffer, std::uint32_t) { return false; }

}  // namespace orvane_core::services::fs
