// The Vulkan declarations come first, so SDL does not declare its own.
#include "orvane/present/vulkan_presenter.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace orvane::present {

namespace {

PresentError failed(std::string text) { return PresentFailed{std::move(text)}; }

SwapchainTarget swapchain_target(const VulkanPresenter& p) {
    return SwapchainTarget{p.surface_functions, p.device->physical, p.surface,          p.device->device(),
                           p.device->functions(), p.surface_format,  p.render_pass};
}

bool zero_extent(const SwapchainState& state) { return state.extent.width == 0 || state.extent.height == 0; }

// A device whose table lacks one of these cannot present; calling through a
// missing one would take the process down.
bool has_swapchain_functions(const VolkDeviceTable& f) {
    return f.vkCreateSwapchainKHR && f.vkDestroySwapchainKHR && f.vkGetSwapchainImagesKHR &&
           f.vkAcquireNextImageKHR && f.vkQueuePresentKHR;
}

// The instance extensions the window system needs, as the library names
// them: "no window handle: {}" with its text.
std::expected<std::vector<const char*>, std::string> window_extensions(SDL_Window* window) {
    unsigned count = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr))
        return std::unexpected(fmt::format("no window handle: {}", SDL_GetError()));
    std::vector<const char*> names(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names.data()))
        return std::unexpected(fmt::format("no window handle: {}", SDL_GetError()));
    names.resize(count);
    return names;
}

std::expected<void, std::string> make_drawing_objects(VulkanPresenter& p) {
    const VkDevice d = p.device->device();
    const VolkDeviceTable& f = p.device->functions();

    auto pass = create_render_pass(d, f, p.surface_format.format);
    if (!pass) return std::unexpected(pass.error());
    p.render_pass = *pass;

    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.mipLodBias = 0.0f;
    sampler.anisotropyEnable = VK_FALSE;
    sampler.compareEnable = VK_FALSE;
    sampler.minLod = 0.0f;
    sampler.maxLod = 0.0f;
    sampler.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    sampler.unnormalizedCoordinates = VK_FALSE;
    if (VkResult result = f.vkCreateSampler(d, &sampler, nullptr, &p.sampler); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the sampler", result));

    // Three screen sets and a stereo set per frame, the three screen slots'
    // own, and room to spare.
    const VkDescriptorPoolSize samplers{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool.maxSets = 14;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &samplers;
    if (VkResult result = f.vkCreateDescriptorPool(d, &pool, nullptr, &p.descriptor_pool); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the descriptor pool", result));

    VkCommandPoolCreateInfo command_pool{};
    command_pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    command_pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    command_pool.queueFamilyIndex = p.device->queue_family;
    if (VkResult result = f.vkCreateCommandPool(d, &command_pool, nullptr, &p.command_pool); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the command pool", result));
    VkCommandBufferAllocateInfo buffers{};
    buffers.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffers.commandPool = p.command_pool;
    buffers.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffers.commandBufferCount = frames_in_flight;
    std::array<VkCommandBuffer, frames_in_flight> commands{};
    if (VkResult result = f.vkAllocateCommandBuffers(d, &buffers, commands.data()); result != VK_SUCCESS)
        return std::unexpected(step_failure("allocating command buffers", result));
    for (std::uint32_t i = 0; i < frames_in_flight; ++i) p.frames[i].commands = commands[i];

    VkSemaphoreCreateInfo semaphore{};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    for (FrameObjects& frame : p.frames) {
        for (VkSemaphore* made : {&frame.image_available, &frame.render_finished})
            if (VkResult result = f.vkCreateSemaphore(d, &semaphore, nullptr, made); result != VK_SUCCESS)
                return std::unexpected(step_failure("creating a semaphore", result));
        if (VkResult result = f.vkCreateFence(d, &fence, nullptr, &frame.fence); result != VK_SUCCESS)
            return std::unexpected(step_failure("creating a fence", result));
    }
    return {};
}

// The frame's commands: the render pass alone, clearing the image to opaque
// black.
std::expected<void, std::string> record_present(const VulkanPresenter& p, VkCommandBuffer commands,
                                                VkFramebuffer framebuffer) {
    const VolkDeviceTable& f = p.device->functions();
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult result = f.vkBeginCommandBuffer(commands, &begin); result != VK_SUCCESS)
        return std::unexpected(step_failure("begin command buffer", result));

    VkClearValue clear{};
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = p.render_pass;
    pass.framebuffer = framebuffer;
    pass.renderArea = {{0, 0}, p.swapchain.extent};
    pass.clearValueCount = 1;
    pass.pClearValues = &clear;
    f.vkCmdBeginRenderPass(commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    f.vkCmdEndRenderPass(commands);
    if (VkResult result = f.vkEndCommandBuffer(commands); result != VK_SUCCESS)
        return std::unexpected(step_failure("end command buffer", result));
    return {};
}

}  // namespace

VulkanPresenter::~VulkanPresenter() {
    if (device) {
        const VkDevice d = device->device();
        const VolkDeviceTable& f = device->functions();
        f.vkDeviceWaitIdle(d);
        destroy_swapchain(swapchain, d, f);
        for (FrameObjects& frame : frames) {
            if (frame.image_available != VK_NULL_HANDLE) f.vkDestroySemaphore(d, frame.image_available, nullptr);
            if (frame.render_finished != VK_NULL_HANDLE) f.vkDestroySemaphore(d, frame.render_finished, nullptr);
            if (frame.fence != VK_NULL_HANDLE) f.vkDestroyFence(d, frame.fence, nullptr);
        }
        // The pool takes its command buffers with it.
        if (command_pool != VK_NULL_HANDLE) f.vkDestroyCommandPool(d, command_pool, nullptr);
        if (sampler != VK_NULL_HANDLE) f.vkDestroySampler(d, sampler, nullptr);
        if (descriptor_pool != VK_NULL_HANDLE) f.vkDestroyDescriptorPool(d, descriptor_pool, nullptr);
        if (render_pass != VK_NULL_HANDLE) f.vkDestroyRenderPass(d, render_pass, nullptr);
        device->own.reset();
    }
    if (surface != VK_NULL_HANDLE) surface_functions.vkDestroySurfaceKHR(instance->handle, surface, nullptr);
    // A shared device and its instance stay while the rasterizer holds them.
    device.reset();
    instance.reset();
}

void VulkanPresenterDeleter::operator()(VulkanPresenter* presenter) const { delete presenter; }

std::expected<VulkanPresenterBox, std::string> create_vulkan_presenter(const window::Window& window) {
    VulkanPresenterBox p(new VulkanPresenter);
    const auto [width, height] = window::inner_size(window);
    p->swapchain.wanted_size = {std::max(width, 1u), std::max(height, 1u)};

    auto loader = load_presenter_loader();
    if (!loader) return std::unexpected(loader.error());
    auto extensions = window_extensions(window.handle.get());
    if (!extensions) return std::unexpected(extensions.error());
    auto instance = create_presenter_instance(std::move(*loader), *extensions);
    if (!instance) return std::unexpected(instance.error());
    p->instance = std::move(*instance);

    auto surface_functions = load_surface_functions(*p->instance);
    if (!surface_functions) return std::unexpected(step_failure("creating the surface", VK_ERROR_EXTENSION_NOT_PRESENT));
    p->surface_functions = *surface_functions;
    if (!SDL_Vulkan_CreateSurface(window.handle.get(), p->instance->handle, &p->surface)) {
        p->surface = VK_NULL_HANDLE;
        return std::unexpected(fmt::format("creating the surface: {}", SDL_GetError()));
    }

    auto choice = choose_present_device(*p->instance, p->surface_functions, p->surface);
    if (!choice) return std::unexpected(choice.error());
    auto device = open_presenter_device(p->instance, *choice);
    if (!device) return std::unexpected(device.error());
    p->device.emplace(std::move(*device));
    if (!has_swapchain_functions(p->device->functions()))
        return std::unexpected(step_failure("loading the swapchain functions", VK_ERROR_EXTENSION_NOT_PRESENT));
    auto format = choose_surface_format(p->surface_functions, p->device->physical, p->surface);
    if (!format) return std::unexpected(format.error());
    p->surface_format = *format;

    if (auto made = make_drawing_objects(*p); !made) return std::unexpected(made.error());

    p->swapchain.extent = p->swapchain.wanted_size;
    p->frame_index = 0;
    p->swapchain.recreate_swapchain = false;
    if (auto made = choose_swapchain(p->swapchain, swapchain_target(*p)); !made) return std::unexpected(made.error());
    return p;
}

std::optional<PresentError> present_frame(VulkanPresenter& p, const FrameScreens&, const OverlayFrame&) {
    const VkDevice d = p.device->device();
    const VolkDeviceTable& f = p.device->functions();
    SwapchainState& chain = p.swapchain;

    if (chain.recreate_swapchain) {
        if (VkResult result = f.vkDeviceWaitIdle(d); result != VK_SUCCESS)
            return failed(step_failure("waiting for idle", result));
        if (auto made = choose_swapchain(chain, swapchain_target(p)); !made) return failed(made.error());
        if (zero_extent(chain)) return std::nullopt;
        return OutOfDate{};
    }
    if (zero_extent(chain)) return std::nullopt;

    FrameObjects& frame = p.frames[p.frame_index];
    if (VkResult result = f.vkWaitForFences(d, 1, &frame.fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        result != VK_SUCCESS)
        return failed(step_failure("waiting for a fence", result));
    std::uint32_t image = 0;
    const VkResult acquired = f.vkAcquireNextImageKHR(d, chain.swapchain, std::numeric_limits<std::uint64_t>::max(),
                                                      frame.image_available, VK_NULL_HANDLE, &image);
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
        chain.recreate_swapchain = true;
        return OutOfDate{};
    }
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR)
        return failed(step_failure("acquiring an image", acquired));
    // The driver's index picks a framebuffer.
    if (image >= chain.framebuffers.size()) return failed(step_failure("acquiring an image", VK_ERROR_UNKNOWN));
    const bool suboptimal = acquired == VK_SUBOPTIMAL_KHR;
    if (VkResult result = f.vkResetFences(d, 1, &frame.fence); result != VK_SUCCESS)
        return failed(step_failure("resetting a fence", result));

    if (VkResult result = f.vkResetCommandBuffer(frame.commands, 0); result != VK_SUCCESS)
        return failed(step_failure("resetting a command buffer", result));
    if (auto recorded = record_present(p, frame.commands, chain.framebuffers[image]); !recorded)
        return failed(recorded.error());

    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &frame.image_available;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &frame.render_finished;
    if (VkResult result = f.vkQueueSubmit(p.device->queue, 1, &submit, frame.fence); result != VK_SUCCESS)
        return failed(step_failure("submitting", result));

    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &frame.render_finished;
    present.swapchainCount = 1;
    present.pSwapchains = &chain.swapchain;
    present.pImageIndices = &image;
    const VkResult presented = f.vkQueuePresentKHR(p.device->queue, &present);
    p.frame_index = 1 - p.frame_index;
    if (presented == VK_SUCCESS && !suboptimal) return std::nullopt;
    if (presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR) {
        chain.recreate_swapchain = true;
        return std::nullopt;
    }
    if (presented == VK_ERROR_OUT_OF_DATE_KHR) {
        chain.recreate_swapchain = true;
        return OutOfDate{};
    }
    return failed(step_failure("presenting", presented));
}

void resize(VulkanPresenter& presenter, std::uint32_t width, std::uint32_t height) {
    presenter.swapchain.wanted_size = {std::max(width, 1u), std::max(height, 1u)};
    presenter.swapchain.recreate_swapchain = true;
}

vulkan::SharedContext shared_context(const VulkanPresenter& presenter) {
    return presenter.device ? presenter.device->shared_context : nullptr;
}

}  // namespace orvane::present
