#pragma once
// What the fake driver's files share: the current fake, handles, and the
// tables of entry points each file contributes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "testkit/fake_vulkan.h"

namespace testkit::fake_vulkan {

extern FakeVulkan* current;

struct Entry {
    std::string_view name;
    PFN_vkVoidFunction function;
};

template <class F>
PFN_vkVoidFunction as_void(F function) {
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

// Handles are numbers dressed as pointers (or plain numbers, for the
// non-dispatchable ones); the fake never follows them.
template <class Handle>
Handle new_handle() {
    return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(current->next_handle++));
}

template <class Handle>
std::string handle_text(Handle handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

// The index in `devices` of a device the fake made.
std::size_t device_index(VkDevice device);

// The device calls of fake_vulkan_objects.cpp, the recorded commands of
// fake_vulkan_commands.cpp and the presenter's calls of fake_vulkan_present.cpp.
std::span<const Entry> object_entries();
std::span<const Entry> command_entries();
std::span<const Entry> present_entries();

}  // namespace testkit::fake_vulkan
