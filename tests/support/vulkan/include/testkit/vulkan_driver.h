#pragma once

namespace testkit {

// The loader unloads the driver with the last instance, and lavapipe's
// one-time set-up is then reachable from nothing: the leak check would
// blame a block that is the driver's own. Keeping the library that
// VK_DRIVER_FILES names loaded for the whole run keeps that block
// reachable, and leaves every other allocation to the leak check.
void keep_vulkan_driver_loaded();

}  // namespace testkit
