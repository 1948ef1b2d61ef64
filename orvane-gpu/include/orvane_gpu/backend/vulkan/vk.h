#pragma once
// The Vulkan declarations of the backend: types and function-pointer types
// only. No Vulkan function is linked; every call goes through a table filled
// from the loader (instance functions) or volk's per-device table.
//
// Include this before anything else that brings in the Vulkan headers.
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <volk.h>
