/*
 * Turns a VkResult code into text: result_name gives the short name and result_description a
 * sentence saying what the code means. Both look the code up in one constant table through find,
 * and both fall back to the code's decimal number when the table has no row for it, so an
 * unexpected code still yields something readable. The table is the sole data they share and it
 * doesn't change, so the functions can be called in any order and from several threads at once.
 */
#include "orvane_gpu/backend/vulkan/result.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace orvane_gpu::backend::vulkan {

namespace {

// One row of the lookup table. Its views point at string literals, which last as long as the
// program, so a row owns nothing and can be a compile-time constant. The array below deduces its
// element type and length from its rows, so a new row needs no count to be updated but has to be
// written out as a ResultText.
struct ResultText {
    // The key, compared for equality; the first row with a value wins. An alias such as
    // VK_ERROR_OUT_OF_POOL_MEMORY_KHR equals VK_ERROR_OUT_OF_POOL_MEMORY, so it finds that row and
    // comes out under the name without the suffix.
    VkResult result;
    // The enumerator without its VK_ prefix. It has to be filled in for each row, because
    // result_description falls back to it when the description is empty.
    std::string_view name;
    // The wording of the Vulkan specification's result list, shortened and
    // lower-cased; empty where it has none.
    std::string_view description;
};

// Every result of the 1.3 headers; the aliases share their values.
constexpr std::array result_texts{
    ResultText{VK_SUCCESS, "SUCCESS", "command successfully completed"},
    ResultText{VK_NOT_READY, "NOT_READY", "a fence or query has not yet completed"},
    ResultText{VK_TIMEOUT, "TIMEOUT", "a wait operation has not completed in the specified time"},
    ResultText{VK_EVENT_SET, "EVENT_SET", "an event is signaled"},
    ResultText{VK_EVENT_RESET, "EVENT_RESET", "an event is unsignaled"},
    ResultText{VK_INCOMPLETE, "INCOMPLETE", "a return array was too small for the result"},
    ResultText{VK_ERROR_OUT_OF_HOST_MEMORY, "ERROR_OUT_OF_HOST_MEMORY", "a host memory allocation has failed"},
    ResultText{VK_ERROR_OUT_OF_DEVICE_MEMORY, "ERROR_OUT_OF_DEVICE_MEMORY", "a device memory allocation has failed"},
    ResultText{VK_ERROR_INITIALIZATION_FAILED, "ERROR_INITIALIZATION_FAILED",
               "initialization of an object could not be completed for implementation-specific reasons"},
    ResultText{VK_ERROR_DEVICE_LOST, "ERROR_DEVICE_LOST", "the logical or physical device has been lost"},
    ResultText{VK_ERROR_MEMORY_MAP_FAILED, "ERROR_MEMORY_MAP_FAILED", "mapping of a memory object has failed"},
    ResultText{VK_ERROR_LAYER_NOT_PRESENT, "ERROR_LAYER_NOT_PRESENT",
               "a requested layer is not present or could not be loaded"},
    ResultText{VK_ERROR_EXTENSION_NOT_PRESENT, "ERROR_EXTENSION_NOT_PRESENT", "a requested extension is not supported"},
    ResultText{VK_ERROR_FEATURE_NOT_PRESENT, "ERROR_FEATURE_NOT_PRESENT", "a requested feature is not supported"},
    ResultText{VK_ERROR_INCOMPATIBLE_DRIVER, "ERROR_INCOMPATIBLE_DRIVER",
               "the requested version of Vulkan is not supported by the driver or is otherwise incompatible"},
    ResultText{VK_ERROR_TOO_MANY_OBJECTS, "ERROR_TOO_MANY_OBJECTS",
               "too many objects of the type have already been created"},
    ResultText{VK_ERROR_FORMAT_NOT_SUPPORTED, "ERROR_FORMAT_NOT_SUPPORTED",
               "a requested format is not supported on this device"},
    ResultText{VK_ERROR_FRAGMENTED_POOL, "ERROR_FRAGMENTED_POOL",
               "a pool allocation has failed due to fragmentation of the pool's memory"},
    ResultText{VK_ERROR_UNKNOWN, "ERROR_UNKNOWN", "an unknown error has occurred"},
    ResultText{VK_ERROR_OUT_OF_POOL_MEMORY, "ERROR_OUT_OF_POOL_MEMORY", "a pool memory allocation has failed"},
    ResultText{VK_ERROR_INVALID_EXTERNAL_HANDLE, "ERROR_INVALID_EXTERNAL_HANDLE",
               "an external handle is not a valid handle of the specified type"},
    ResultText{VK_ERROR_FRAGMENTATION, "ERROR_FRAGMENTATION",
               "a descriptor pool creation has failed due to fragmentation"},
    ResultText{VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, "ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS",
               "a buffer creation or memory allocation failed because the requested address is not available"},
    ResultText{VK_PIPELINE_COMPILE_REQUIRED, "PIPELINE_COMPILE_REQUIRED",
               "a requested pipeline creation would have required compilation, which was not allowed"},
    ResultText{VK_ERROR_SURFACE_LOST_KHR, "ERROR_SURFACE_LOST_KHR", "a surface is no longer available"},
    ResultText{VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "ERROR_NATIVE_WINDOW_IN_USE_KHR",
               "the requested window is already in use by Vulkan or another API"},
    ResultText{VK_SUBOPTIMAL_KHR, "SUBOPTIMAL_KHR",
               "a swapchain no longer matches the surface properties exactly, but can still present"},
    ResultText{VK_ERROR_OUT_OF_DATE_KHR, "ERROR_OUT_OF_DATE_KHR",
               "a surface has changed in such a way that it is no longer compatible with the swapchain"},
    ResultText{VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, "ERROR_INCOMPATIBLE_DISPLAY_KHR",
               "the display used by a swapchain does not use the same presentable image layout"},
    ResultText{VK_ERROR_VALIDATION_FAILED_EXT, "ERROR_VALIDATION_FAILED_EXT",
               "a command failed because invalid usage was detected by the implementation or a validation layer"},
    ResultText{VK_ERROR_INVALID_SHADER_NV, "ERROR_INVALID_SHADER_NV", "one or more shaders failed to compile or link"},
    ResultText{VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR, "ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR",
               "the requested image usage flags are not supported"},
    ResultText{VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR",
               "the requested video picture layout is not supported"},
    ResultText{VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR",
               "a video profile operation is not supported"},
    ResultText{VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR",
               "format parameters in a requested video profile are not supported"},
    ResultText{VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR",
               "codec-specific parameters in a requested video profile are not supported"},
    ResultText{VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR, "ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR",
               "the specified video standard header version is not supported"},
    ResultText{VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT,
               "ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT", ""},
    ResultText{VK_ERROR_NOT_PERMITTED_KHR, "ERROR_NOT_PERMITTED_KHR",
               "the driver denied a request for a priority above the default"},
    ResultText{VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT",
               "an operation on a swapchain failed as it did not have exclusive full-screen access"},
    ResultText{VK_THREAD_IDLE_KHR, "THREAD_IDLE_KHR",
               "a deferred operation is not complete but there is no work for this thread to do"},
    ResultText{VK_THREAD_DONE_KHR, "THREAD_DONE_KHR",
               "a deferred operation is not complete but there is no work left to assign to more threads"},
    ResultText{VK_OPERATION_DEFERRED_KHR, "OPERATION_DEFERRED_KHR",
               "a deferred operation was requested and at least some of the work was deferred"},
    ResultText{VK_OPERATION_NOT_DEFERRED_KHR, "OPERATION_NOT_DEFERRED_KHR",
               "a deferred operation was requested and no operations were deferred"},
    ResultText{VK_ERROR_COMPRESSION_EXHAUSTED_EXT, "ERROR_COMPRESSION_EXHAUSTED_EXT",
               "an image creation failed because the resources needed for compression are exhausted"},
};

// Returns a pointer into the table, valid for the whole run of the program and not to be freed, or
// null for a code without a row; both callers test for null before they read it.
const ResultText* find(VkResult result) {
    // The codes can't serve as array indices, since errors are negative and extension codes run
    // past 1000000000, so the rows are searched in turn. The loop variable must stay a reference:
    // the address of a copy would dangle once returned.
    for (const ResultText& text : result_texts)
        if (text.result == result) return &text;
    return nullptr;
}

}  // namespace

std::string result_name(VkResult result) {
    if (const ResultText* text = find(result)) return std::string(text->name);
    // The cast gives fmt a plain signed integer instead of an enum and keeps the sign, so an
    // unlisted code of -99 becomes "-99".
    return fmt::format("{}", static_cast<std::int32_t>(result));
}

// Prefers the description, then the name, then the number. VK_EVENT_SET gives "an event is
// signaled", while VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT has an empty description
// and gives its name.
std::string result_description(VkResult result) {
    const ResultText* text = find(result);
    if (text == nullptr) return fmt::format("{}", static_cast<std::int32_t>(result));
    // Both arms are string views, so no text is copied until the chosen one is turned into a
    // string that the caller owns.
    return std::string(text->description.empty() ? text->name : text->description);
}

}  // namespace orvane_gpu::backend::vulkan
