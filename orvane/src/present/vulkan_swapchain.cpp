/*
 * Picks the surface format, present mode, size and image count for a window surface and builds the
 * swapchain with a view and framebuffer for each image. The format comes first, since the render
 * pass is made for it and choose_swapchain needs both. plan_swapchain only queries and decides;
 * choose_swapchain carries the plan out and keeps the results in SwapchainState. Running it again
 * replaces the old swapchain, whose objects the GPU must no longer be using. A surface of zero
 * size counts as success but builds nothing.
 */
#include "orvane/present/vulkan_swapchain.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane_gpu/backend/vulkan/enumerate.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane::present {

namespace {

// max(min(v, hi), lo): defined even when a driver reports lo above hi.
std::uint32_t clamp_side(std::uint32_t value, std::uint32_t lo, std::uint32_t hi) {
    // The lower bound wins when the two conflict: 500 with lo 400 and hi 300 becomes 300, then
    // 400. std::clamp would be undefined for such bounds.
    return std::max(std::min(value, hi), lo);
}

}  // namespace

// With a UNORM format the colours the shaders write are stored without an sRGB encoding step. If
// that pair is not offered, the first reported format is taken, which the empty check has made
// sure exists.
std::expected<VkSurfaceFormatKHR, std::string> pick_surface_format(std::span<const VkSurfaceFormatKHR> formats) {
    if (formats.empty()) return std::unexpected(std::string{"the surface reports no formats"});
    auto wanted = std::find_if(formats.begin(), formats.end(), [](const VkSurfaceFormatKHR& format) {
        return format.format == VK_FORMAT_B8G8R8A8_UNORM && format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    });
    return wanted != formats.end() ? *wanted : formats.front();
}

// The result has to be used for both the render pass and the swapchain's image views, because a
// framebuffer's view must match its render pass in format.
std::expected<VkSurfaceFormatKHR, std::string> choose_surface_format(const SurfaceFunctions& surface_functions,
                                                                     VkPhysicalDevice physical, VkSurfaceKHR surface) {
    auto formats = vulkan::enumerate<VkSurfaceFormatKHR>([&](std::uint32_t* count, VkSurfaceFormatKHR* items) {
        return surface_functions.vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, count, items);
    });
    if (!formats) return std::unexpected(step_failure("querying surface formats", formats.error()));
    return pick_surface_format(*formats);
}

// A current width of 0xFFFFFFFF is Vulkan's sign that the swapchain may choose its own size. Any
// other value is binding and returned as it is, even when it is zero. Otherwise the wanted size is
// raised to at least 1 and clamped: 0 by 600 with limits 1 to 4096 becomes 1 by 600. A maximum of
// 0 still gives 0, which plan_swapchain catches.
VkExtent2D swapchain_extent(const VkSurfaceCapabilitiesKHR& capabilities, VkExtent2D wanted) {
    if (capabilities.currentExtent.width != 0xFFFFFFFFu) return capabilities.currentExtent;
    return {clamp_side(std::max(wanted.width, 1u), capabilities.minImageExtent.width, capabilities.maxImageExtent.width),
            clamp_side(std::max(wanted.height, 1u), capabilities.minImageExtent.height,
                       capabilities.maxImageExtent.height)};
}

// Asks for one image above the minimum, so that acquiring one is less likely to wait for the
// driver to release another.
std::uint32_t swapchain_image_count(const VkSurfaceCapabilitiesKHR& capabilities) {
    // A driver's minimum at the top of the range must not wrap to 0.
    std::uint32_t count = capabilities.minImageCount == 0xFFFFFFFFu ? capabilities.minImageCount
                                                                     : capabilities.minImageCount + 1;
    // A maximum of 0 means no limit, so it must not be used as a bound. A minimum of 2 with
    // maximum 0 gives 3; a minimum and maximum of 3 give 3, not 4.
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count) count = capabilities.maxImageCount;
    return count;
}

// The match is exact and case-sensitive. An unset or unknown value gives the default order,
// mailbox before fifo.
std::vector<VkPresentModeKHR> preferred_present_modes(const std::optional<std::string>& variable) {
    if (variable == "immediate") return {VK_PRESENT_MODE_IMMEDIATE_KHR};
    if (variable == "mailbox") return {VK_PRESENT_MODE_MAILBOX_KHR};
    if (variable == "fifo") return {VK_PRESENT_MODE_FIFO_KHR};
    return {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
}

// FIFO is the one mode Vulkan requires every surface to support, so it can be returned without
// looking it up. A mode named by the variable but not supported falls straight to FIFO; mailbox is
// not tried in between.
VkPresentModeKHR pick_present_mode(std::span<const VkPresentModeKHR> supported,
                                   const std::optional<std::string>& variable) {
    for (VkPresentModeKHR mode : preferred_present_modes(variable))
        if (std::find(supported.begin(), supported.end(), mode) != supported.end()) return mode;
    return VK_PRESENT_MODE_FIFO_KHR;
}

std::string present_mode_text(VkPresentModeKHR mode) {
    switch (mode) {
        case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
        case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
        case VK_PRESENT_MODE_FIFO_KHR: return "fifo";
        case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "fifo relaxed";
        // Modes without a name here still appear in the log, by number.
        default: return fmt::format("mode {}", static_cast<std::int32_t>(mode));
    }
}

// For a surface with two modes the line reads "presenting in mailbox mode, of mailbox, fifo".
std::string present_modes_line(VkPresentModeKHR chosen, std::span<const VkPresentModeKHR> supported) {
    std::string all;
    for (VkPresentModeKHR mode : supported) {
        if (!all.empty()) all += ", ";
        all += present_mode_text(mode);
    }
    return fmt::format("presenting in {} mode, of {}", present_mode_text(chosen), all);
}

// Creates no Vulkan objects, so a failure here leaves the current swapchain as it was. The first
// flag only controls whether the chosen mode is logged.
std::expected<SwapchainPlan, std::string> plan_swapchain(const SurfaceFunctions& surface_functions,
                                                         VkPhysicalDevice physical, VkSurfaceKHR surface,
                                                         VkExtent2D wanted, bool first) {
    VkSurfaceCapabilitiesKHR capabilities{};
    if (VkResult result = surface_functions.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &capabilities);
        result != VK_SUCCESS)
        return std::unexpected(step_failure("querying surface capabilities", result));
    SwapchainPlan plan;
    plan.extent = swapchain_extent(capabilities, wanted);
    // Vulkan does not allow a swapchain with a zero side, and some platforms report one for a
    // minimized window. The plan returns early, so only its extent and zero_extent may be relied
    // on.
    if (plan.extent.width == 0 || plan.extent.height == 0) {
        plan.zero_extent = true;
        return plan;
    }
    plan.image_count = swapchain_image_count(capabilities);
    auto modes = vulkan::enumerate<VkPresentModeKHR>([&](std::uint32_t* count, VkPresentModeKHR* items) {
        return surface_functions.vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, count, items);
    });
    if (!modes) return std::unexpected(step_failure("querying present modes", modes.error()));
    // The variable is looked up for each plan, not once at startup.
    plan.present_mode = pick_present_mode(*modes, platform::env_var("ORVANE_PRESENT_MODE"));
    // True for plain FIFO only; relaxed FIFO would not count.
    plan.paced_by_fifo = plan.present_mode == VK_PRESENT_MODE_FIFO_KHR;
    // Passing the surface's own transform back as the pre-transform means the presentation engine
    // applies no rotation of its own.
    plan.transform = capabilities.currentTransform;
    if (first) platform::log::info(vulkan::log_target, "{}", present_modes_line(plan.present_mode, *modes));
    return plan;
}

// Depends on the format and not on the size, so the pass can be kept when the swapchain is rebuilt
// at another size in the same format.
std::expected<VkRenderPass, std::string> create_render_pass(VkDevice device, const VolkDeviceTable& functions,
                                                            VkFormat format) {
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The old contents are given up, which is fine because the pass clears the image anyway. The
    // final layout makes the end of the pass prepare the image for presenting, so record_present
    // needs no barrier for it.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    VkSubpassDependency dependency{};
    // Ties the pass's layout change to the colour output stage. When the submit waits for the
    // acquired image at that stage, the change cannot start before the image is available. There
    // is no earlier write to make visible, hence the empty source access.
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.srcAccessMask = 0;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (VkResult result = functions.vkCreateRenderPass(device, &info, nullptr, &pass); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the render pass", result));
    return pass;
}

// Success does not always mean a swapchain ready to draw to, so callers must also look at
// state.extent. If the call fails after the swapchain is created, state keeps what was made so far
// and destroy_swapchain can release it.
std::expected<void, std::string> choose_swapchain(SwapchainState& state, const SwapchainTarget& target) {
    auto plan = plan_swapchain(target.surface_functions, target.physical, target.surface, state.wanted_size,
                               state.swapchain == VK_NULL_HANDLE);
    if (!plan) return std::unexpected(plan.error());
    // Only the zero extent is recorded. An existing swapchain and the recreate flag stay as they
    // are.
    if (plan->zero_extent) {
        state.extent = plan->extent;
        return {};
    }
    state.paced_by_fifo = plan->paced_by_fifo;

    const VolkDeviceTable& f = target.functions;
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = target.surface;
    info.minImageCount = plan->image_count;
    info.imageFormat = target.format.format;
    info.imageColorSpace = target.format.colorSpace;
    info.imageExtent = plan->extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = plan->transform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = plan->present_mode;
    info.clipped = VK_TRUE;
    // Handing over the old swapchain lets the driver reuse its resources. It must still exist
    // during the creation call, so it is destroyed only afterwards; on the first run it is null.
    info.oldSwapchain = state.swapchain;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    if (VkResult result = f.vkCreateSwapchainKHR(target.device, &info, nullptr, &swapchain); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the swapchain", result));

    // This sets state.swapchain to null and empties both lists, so it has to come before the new
    // handle is stored.
    destroy_swapchain(state, target.device, f);
    state.swapchain = swapchain;
    state.extent = plan->extent;

    // The driver may create more images than were asked for, so the count is queried again. The
    // images belong to the swapchain and are never destroyed one by one.
    auto images = vulkan::enumerate<VkImage>([&](std::uint32_t* count, VkImage* items) {
        return f.vkGetSwapchainImagesKHR(target.device, swapchain, count, items);
    });
    if (!images) return std::unexpected(step_failure("getting swapchain images", images.error()));
    for (VkImage image : *images) {
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = target.format.format;
        view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        if (VkResult result = f.vkCreateImageView(target.device, &view_info, nullptr, &view); result != VK_SUCCESS)
            return std::unexpected(step_failure("creating a swapchain image view", result));
        // Stored at once, so that a failure later in the loop does not lose the view. Views and
        // framebuffers are added in image order, which lets the index of an acquired image select
        // its framebuffer.
        state.views.push_back(view);

        VkFramebufferCreateInfo framebuffer_info{};
        framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        framebuffer_info.renderPass = target.render_pass;
        framebuffer_info.attachmentCount = 1;
        framebuffer_info.pAttachments = &view;
        framebuffer_info.width = plan->extent.width;
        framebuffer_info.height = plan->extent.height;
        framebuffer_info.layers = 1;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        if (VkResult result = f.vkCreateFramebuffer(target.device, &framebuffer_info, nullptr, &framebuffer);
            result != VK_SUCCESS)
            return std::unexpected(step_failure("creating a framebuffer", result));
        state.framebuffers.push_back(framebuffer);
    }
    // Reached only when every image has its framebuffer. After an error or a zero extent the flag
    // keeps its value, so a requested rebuild stays requested.
    state.recreate_swapchain = false;
    return {};
}

// Releases in order of dependence: framebuffers refer to views, and views to the swapchain's
// images. The GPU must have finished with all of them. Cleared lists and the null handle make a
// second call do nothing. The extent and the recreate flag are left alone.
void destroy_swapchain(SwapchainState& state, VkDevice device, const VolkDeviceTable& functions) {
    for (VkFramebuffer framebuffer : state.framebuffers) functions.vkDestroyFramebuffer(device, framebuffer, nullptr);
    state.framebuffers.clear();
    for (VkImageView view : state.views) functions.vkDestroyImageView(device, view, nullptr);
    state.views.clear();
    if (state.swapchain != VK_NULL_HANDLE) functions.vkDestroySwapchainKHR(device, state.swapchain, nullptr);
    state.swapchain = VK_NULL_HANDLE;
}

}  // namespace orvane::present
