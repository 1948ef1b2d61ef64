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

// Gathers what choose_swapchain needs from the presenter. The device must be open and the render
// pass made, so this is of use only after create_drawing_objects.
SwapchainTarget swapchain_target(const VulkanPresenter& p) {
    return SwapchainTarget{p.surface_functions, p.device->physical, p.surface,          p.device->device(),
                           p.device->functions(), p.surface_format,  p.render_pass};
}

// A swapchain cannot have a zero side, so with such an extent present_frame draws nothing.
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
    // Asked twice: the first call, with no array, gives the count, and the second fills an array
    // of that size.
    unsigned count = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr))
        return std::unexpected(fmt::format("no window handle: {}", SDL_GetError()));
    std::vector<const char*> names(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names.data()))
        return std::unexpected(fmt::format("no window handle: {}", SDL_GetError()));
    // The second call may write fewer names than the first announced; the unused null entries must
    // not reach instance creation.
    names.resize(count);
    return names;
}

}  // namespace

// Each object goes into `p` as soon as it exists, so an early return leaves the presenter's
// destructor to free what was made. The order follows the dependencies: the render pass and set
// layouts come before the pipelines, and the sampler and descriptor pool before the slots.
std::expected<void, std::string> create_drawing_objects(VulkanPresenter& p) {
    const VkDevice d = p.device->device();
    const VolkDeviceTable& f = p.device->functions();

    auto pass = create_render_pass(d, f, p.surface_format.format);
    if (!pass) return std::unexpected(pass.error());
    p.render_pass = *pass;

    auto screen_layout = create_screen_set_layout(d, f, 1);
    if (!screen_layout) return std::unexpected(screen_layout.error());
    p.screen_set_layout = *screen_layout;
    auto screen = create_screen_pipeline(d, f, p.render_pass, p.screen_set_layout, screen_fragment_program(),
                                         screen_push_size);
    if (!screen) return std::unexpected(screen.error());
    p.screen_pipeline = *screen;
    // The stereo program samples two images, one for each eye, hence two bindings in place of one.
    auto stereo_layout = create_screen_set_layout(d, f, 2);
    if (!stereo_layout) return std::unexpected(stereo_layout.error());
    p.stereo_set_layout = *stereo_layout;
    auto stereo = create_screen_pipeline(d, f, p.render_pass, p.stereo_set_layout, stereo_fragment_program(),
                                         stereo_push_size);
    if (!stereo) return std::unexpected(stereo.error());
    p.stereo_pipeline = *stereo;
    const VkFormat format = p.surface_format.format;
    // Targets of these formats encode linear colour to sRGB when written, so the painter has to
    // know which kind it draws to.
    const bool srgb = format == VK_FORMAT_R8G8B8A8_SRGB || format == VK_FORMAT_B8G8R8A8_SRGB;
    auto painter = create_overlay_painter(OverlayDevice{d, &f, p.device->memory}, p.render_pass, frames_in_flight, srgb);
    if (!painter) return std::unexpected(painter.error());
    p.overlay.emplace(std::move(*painter));

    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Linear filtering smooths a screen drawn at another size than its image. Clamping keeps the
    // filter from mixing in the opposite edge at the border.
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
    // With both level limits at 0, only the base image is sampled.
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
    // Allows a single set to be returned with vkFreeDescriptorSets, which a pool without this flag
    // forbids.
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    // With two frames, 2 * (3 + 1) frame sets and the slots' 3 make 11 sets. A screen set uses one
    // descriptor and a stereo set two, so that is 6 + 4 + 3 = 13 descriptors. Raising the number
    // of frames or slots means raising both limits.
    pool.maxSets = 14;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &samplers;
    if (VkResult result = f.vkCreateDescriptorPool(d, &pool, nullptr, &p.descriptor_pool); result != VK_SUCCESS)
        return std::unexpected(step_failure("creating the descriptor pool", result));

    // Three screen sets for each frame, frame 0's first, then a stereo set
    // for each.
    std::array<VkDescriptorSetLayout, frames_in_flight * (screen_slots + 1)> layouts{};
    std::fill_n(layouts.begin(), frames_in_flight * screen_slots, p.screen_set_layout);
    std::fill(layouts.begin() + frames_in_flight * screen_slots, layouts.end(), p.stereo_set_layout);
    std::array<VkDescriptorSet, layouts.size()> sets{};
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = p.descriptor_pool;
    allocate.descriptorSetCount = static_cast<std::uint32_t>(layouts.size());
    allocate.pSetLayouts = layouts.data();
    if (VkResult result = f.vkAllocateDescriptorSets(d, &allocate, sets.data()); result != VK_SUCCESS)
        return std::unexpected(step_failure("allocating descriptor sets", result));
    // With two frames and three slots, frame 0 takes sets 0 to 2 and frame 1 sets 3 to 5, while
    // the stereo sets are 6 and 7. Separate sets let one frame's be rewritten while the GPU still
    // reads the other's.
    for (std::uint32_t i = 0; i < frames_in_flight; ++i) {
        std::copy_n(sets.begin() + i * screen_slots, screen_slots, p.frames[i].screen_sets.begin());
        p.frames[i].stereo_set = sets[frames_in_flight * screen_slots + i];
    }

    VkCommandPoolCreateInfo command_pool{};
    command_pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // present_frame resets each command buffer by itself, which a pool without this flag does not
    // allow.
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
    // The first wait on each fence comes before anything was submitted with it. Created
    // unsignaled, it would never be signaled and that wait would not end.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    for (FrameObjects& frame : p.frames) {
        // One semaphore orders drawing after the image is acquired, the other orders presenting
        // after drawing.
        for (VkSemaphore* made : {&frame.image_available, &frame.render_finished})
            if (VkResult result = f.vkCreateSemaphore(d, &semaphore, nullptr, made); result != VK_SUCCESS)
                return std::unexpected(step_failure("creating a semaphore", result));
        if (VkResult result = f.vkCreateFence(d, &fence, nullptr, &frame.fence); result != VK_SUCCESS)
            return std::unexpected(step_failure("creating a fence", result));
    }

    const SlotTarget target{d, &f, &p.device->memory, p.descriptor_pool, p.screen_set_layout, p.sampler};
    // The order is that of the inputs in prepare_screens: top, bottom, then the right eye, which
    // has the size of the top screen.
    constexpr std::array<VkExtent2D, screen_slots> sizes{{{400, 240}, {320, 240}, {400, 240}}};
    for (std::uint32_t i = 0; i < screen_slots; ++i) {
        auto slot = create_screen_slot(target, sizes[i].width, sizes[i].height);
        if (!slot) return std::unexpected(slot.error());
        p.slots[i] = *slot;
    }
    return {};
}

// Also runs for a presenter whose creation stopped halfway, so handles are tested before they are
// destroyed. Children go before what they were made from: device objects, then the device, the
// surface and last the instance.
VulkanPresenter::~VulkanPresenter() {
    if (device) {
        const VkDevice d = device->device();
        const VolkDeviceTable& f = device->functions();
        // Submitted frames may still use the objects below, and destroying one in use is not
        // allowed.
        f.vkDeviceWaitIdle(d);
        // Slots are destroyed first because their target names the descriptor pool, set layout and
        // sampler, which go further down.
        const SlotTarget target{d, &f, &device->memory, descriptor_pool, screen_set_layout, sampler};
        for (ScreenSlot& slot : slots) destroy_screen_slot(slot, target);
        destroy_swapchain(swapchain, d, f);
        for (FrameObjects& frame : frames) {
            if (frame.image_available != VK_NULL_HANDLE) f.vkDestroySemaphore(d, frame.image_available, nullptr);
            if (frame.render_finished != VK_NULL_HANDLE) f.vkDestroySemaphore(d, frame.render_finished, nullptr);
            if (frame.fence != VK_NULL_HANDLE) f.vkDestroyFence(d, frame.fence, nullptr);
        }
        if (overlay) destroy_overlay_painter(*overlay);
        overlay.reset();
        // The pool takes its command buffers with it.
        if (command_pool != VK_NULL_HANDLE) f.vkDestroyCommandPool(d, command_pool, nullptr);
        if (sampler != VK_NULL_HANDLE) f.vkDestroySampler(d, sampler, nullptr);
        destroy_screen_pipeline(screen_pipeline, d, f);
        destroy_screen_pipeline(stereo_pipeline, d, f);
        for (VkDescriptorSetLayout layout : {screen_set_layout, stereo_set_layout})
            if (layout != VK_NULL_HANDLE) f.vkDestroyDescriptorSetLayout(d, layout, nullptr);
        // The pool takes the frames' sets with it.
        if (descriptor_pool != VK_NULL_HANDLE) f.vkDestroyDescriptorPool(d, descriptor_pool, nullptr);
        if (render_pass != VK_NULL_HANDLE) f.vkDestroyRenderPass(d, render_pass, nullptr);
        // Comes after the last device object is gone, and before the surface and instance are
        // released.
        device->own.reset();
    }
    // A surface exists only if the instance was made, so the handle can be read here. It has to
    // outlive the swapchain and go before the instance.
    if (surface != VK_NULL_HANDLE) surface_functions.vkDestroySurfaceKHR(instance->handle, surface, nullptr);
    // A shared device and its instance stay while the rasterizer holds them.
    device.reset();
    instance.reset();
}

void VulkanPresenterDeleter::operator()(VulkanPresenter* presenter) const { delete presenter; }

// From the first line on the box owns the presenter, so each early return destroys what was made
// so far. The surface comes before the device, because a device is chosen by whether it can
// present to that surface.
std::expected<VulkanPresenterBox, std::string> create_vulkan_presenter(const window::Window& window) {
    VulkanPresenterBox p(new VulkanPresenter);
    const auto [width, height] = window::inner_size(window);
    // A window may report a zero side, which a swapchain cannot have, so 0 by 600 becomes 1 by
    // 600.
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
        // Keeps the destructor from destroying a surface that was not created.
        p->surface = VK_NULL_HANDLE;
        return std::unexpected(fmt::format("creating the surface: {}", SDL_GetError()));
    }

    auto choice = choose_present_device(*p->instance, p->surface_functions, p->surface);
    if (!choice) return std::unexpected(choice.error());
    auto device = open_presenter_device(p->instance, *choice);
    if (!device) return std::unexpected(device.error());
    p->device.emplace(std::move(*device));
    // Checked before the first swapchain call, which comes at the end of this function.
    if (!has_swapchain_functions(p->device->functions()))
        return std::unexpected(step_failure("loading the swapchain functions", VK_ERROR_EXTENSION_NOT_PRESENT));
    auto format = choose_surface_format(p->surface_functions, p->device->physical, p->surface);
    if (!format) return std::unexpected(format.error());
    p->surface_format = *format;

    // Has to follow the choice of surface format, since the render pass and the overlay painter
    // are built for it.
    if (auto made = create_drawing_objects(*p); !made) return std::unexpected(made.error());

    p->swapchain.extent = p->swapchain.wanted_size;
    p->frame_index = 0;
    p->swapchain.recreate_swapchain = false;
    // Last, because the target it is given includes the render pass made by
    // create_drawing_objects.
    if (auto made = choose_swapchain(p->swapchain, swapchain_target(*p)); !made) return std::unexpected(made.error());
    return p;
}

// Readies the image for each slot and notes whether there is a right eye. present_frame calls it
// after the fence wait, when the GPU no longer uses this frame's sets, and before recording, which
// reads the sources.
std::expected<PreparedScreens, std::string> prepare_screens(VulkanPresenter& p, const FrameScreens& screens) {
    // Clears marks from the previous frame, so that mark_copied sees only copies asked for by this
    // one.
    for (ScreenSlot& slot : p.slots) slot.copy_pending = false;
    PreparedScreens prepared;
    const ScreenImage& right = screens.right_eye;
    // A size alone is not enough: a 400 by 240 image with no `gpu` and an empty pixel buffer
    // counts as absent.
    prepared.right_eye_present =
        right.width != 0 && right.height != 0 && (right.gpu || (right.pixels && !right.pixels->empty()));
    const ScreenImage* inputs[] = {&screens.top, &screens.bottom, &screens.right_eye};
    for (std::uint32_t i = 0; i < screen_slots; ++i) {
        auto source = prepare_screen_slot(p, i, *inputs[i]);
        if (!source) return std::unexpected(source.error());
        prepared.sources[i] = *source;
    }
    // These two modes combine both eyes in one draw and so need the set with two images. Other
    // modes leave the stereo set as it was, as does a frame with no right eye.
    const bool mixed = p.options.stereo == settings::StereoMode::Anaglyph ||
                       p.options.stereo == settings::StereoMode::Interlaced;
    if (prepared.right_eye_present && mixed) write_stereo_set(p, prepared.sources);
    return prepared;
}

// Runs once recording has succeeded, so a failed recording leaves `initialized` as it was. Slots
// without a pending copy keep their state.
void mark_copied(VulkanPresenter& p) {
    for (ScreenSlot& slot : p.slots)
        if (slot.copy_pending) slot.initialized = true;
}

// Draws and presents one frame. An empty result means it was handed over or there was no area to
// draw to; OutOfDate means the frame was not shown because the swapchain no longer fits the
// surface; other failures carry text. The order is wait, acquire, prepare, record, submit,
// present.
std::optional<PresentError> present_frame(VulkanPresenter& p, const FrameScreens& screens,
                                          const OverlayFrame& overlay) {
    const VkDevice d = p.device->device();
    const VolkDeviceTable& f = p.device->functions();
    SwapchainState& chain = p.swapchain;
    // A frame that is not drawn keeps the overlay's texture changes for the
    // next one that is.
    const auto not_drawn = [&] {
        if (p.overlay) queue_overlay_changes(*p.overlay, overlay);
    };

    if (chain.recreate_swapchain) {
        not_drawn();
        // The old swapchain and its framebuffers may still be in use by earlier frames, so the
        // queues are drained before they are replaced.
        if (VkResult result = f.vkDeviceWaitIdle(d); result != VK_SUCCESS)
            return failed(step_failure("waiting for idle", result));
        if (auto made = choose_swapchain(chain, swapchain_target(p)); !made) return failed(made.error());
        if (zero_extent(chain)) return std::nullopt;
        // The swapchain is new, but this frame was not drawn, and OutOfDate tells the caller so.
        return OutOfDate{};
    }
    if (zero_extent(chain)) {
        not_drawn();
        return std::nullopt;
    }

    FrameObjects& frame = p.frames[p.frame_index];
    // Signaled when this frame's last submission has finished. Only then may its command buffer,
    // sets and semaphores be used again.
    if (VkResult result = f.vkWaitForFences(d, 1, &frame.fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        result != VK_SUCCESS)
        return failed(step_failure("waiting for a fence", result));
    std::uint32_t image = 0;
    // Returns before the image is necessarily ready; `image_available` is signaled when it is, and
    // the submission waits on that.
    const VkResult acquired = f.vkAcquireNextImageKHR(d, chain.swapchain, std::numeric_limits<std::uint64_t>::max(),
                                                      frame.image_available, VK_NULL_HANDLE, &image);
    // No image was acquired and the semaphore stays unsignaled, so it can be used again by the
    // next call.
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
        chain.recreate_swapchain = true;
        not_drawn();
        return OutOfDate{};
    }
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) {
        not_drawn();
        return failed(step_failure("acquiring an image", acquired));
    }
    // The driver's index picks a framebuffer.
    if (image >= chain.framebuffers.size()) {
        not_drawn();
        return failed(step_failure("acquiring an image", VK_ERROR_UNKNOWN));
    }
    // A suboptimal image is still acquired and its semaphore will be signaled, so the frame is
    // finished and presented, and the swapchain is rebuilt afterwards.
    const bool suboptimal = acquired == VK_SUBOPTIMAL_KHR;
    // Reset comes after the acquire, so that the returns above leave the fence signaled and the
    // next wait on it passes.
    if (VkResult result = f.vkResetFences(d, 1, &frame.fence); result != VK_SUCCESS)
        return failed(step_failure("resetting a fence", result));

    auto prepared = prepare_screens(p, screens);
    if (!prepared) return failed(prepared.error());

    if (VkResult result = f.vkResetCommandBuffer(frame.commands, 0); result != VK_SUCCESS)
        return failed(step_failure("resetting a command buffer", result));
    OverlayPainter* painter = p.overlay ? &*p.overlay : nullptr;
    if (painter) begin_overlay_frame(*painter, p.frame_index);
    // The framebuffer follows the driver's image index and the command buffer follows
    // `frame_index`; the two need not be equal.
    auto recorded = record_present(p, frame.commands, chain.framebuffers[image], painter, overlay, prepared->sources,
                                   prepared->right_eye_present);
    // Closes the overlay frame before the result is looked at, so that begin and end stay paired
    // when recording fails.
    if (painter) end_overlay_frame(*painter, p.frame_index, overlay);
    if (!recorded) return failed(recorded.error());
    mark_copied(p);

    // Only writing colour has to wait for the image; earlier stages may run before it is ready.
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
    // Switches between 0 and 1, which works only with two frames in flight. It happens whatever
    // presenting returned, since the submission already holds this frame's objects.
    p.frame_index = 1 - p.frame_index;
    if (presented == VK_SUCCESS && !suboptimal) return std::nullopt;
    // The frame was accepted, but the acquire or the present found the swapchain a poor match, so
    // the next call rebuilds it.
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

// Touches no Vulkan object: the next present_frame sees the flag and rebuilds, so several resizes
// between two frames cost one rebuild, with the last size.
void resize(VulkanPresenter& presenter, std::uint32_t width, std::uint32_t height) {
    presenter.swapchain.wanted_size = {std::max(width, 1u), std::max(height, 1u)};
    presenter.swapchain.recreate_swapchain = true;
}

// Null when no device is open.
vulkan::SharedContext shared_context(const VulkanPresenter& presenter) {
    return presenter.device ? presenter.device->shared_context : nullptr;
}

}  // namespace orvane::present
