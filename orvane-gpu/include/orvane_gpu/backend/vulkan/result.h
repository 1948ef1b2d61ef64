#pragma once
// Names and descriptions of Vulkan results, for failure texts.
#include <string>

#include "orvane_gpu/backend/vulkan/vk.h"

namespace orvane_gpu::backend::vulkan {

// The enumerator without its leading "VK_" ("ERROR_INITIALIZATION_FAILED");
// a value the headers do not know prints as its number.
std::string result_name(VkResult result);
// A short lower-case wording of what the result means ("a host memory
// allocation has failed"); the name where there is no wording, the number
// for an unknown value.
std::string result_description(VkResult result);

}  // namespace orvane_gpu::backend::vulkan
