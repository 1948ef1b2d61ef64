/*
 * Draws a vertex shader's output into a one-row image and reads it back as plain floats. The
 * create step sets up one Vulkan instance, device and queue, and compiles a fixed fragment shader,
 * all kept in State for the harness's lifetime. Each run then builds its own buffers, images,
 * pipeline and command buffer, submits once, waits on a fence and unpacks the mapped readback
 * buffer into one record per pixel. Whatever a run creates is registered with a Cleanup as it is
 * made, so early error returns and normal exits release it the same way. State has to outlive
 * every Cleanup, because the release steps use its device.
 */
#include "harness.h"

#include <cstring>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <vulkan/vulkan.h>

#include "platform/process.h"
#include "testkit/testkit.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace shader_test {

namespace {

// The driver's allocations (some made by its generated code) are its own
// business, not leaks of ours.
struct DriverAllocations {
#if defined(__SANITIZE_ADDRESS__)
    // Leak tracking is off for as long as the object lives, so declare it before anything whose
    // destructor calls the driver: locals die in reverse order and those calls then still fall
    // inside. Without the address sanitizer the struct is empty and does nothing.
    DriverAllocations() { __lsan_disable(); }
    ~DriverAllocations() { __lsan_enable(); }
#endif
};

// Five vec4 targets hold the 19 floats of a StageOutputs: 4 + 4 + 3 + 4 + 4, with one component of
// the third left as padding. The fragment shader's outputs, the render pass, the blend states and
// the unpacking loop in run all depend on this count.
constexpr std::uint32_t attachment_count = 5;

// The flat qualifier turns interpolation off, so a pixel gets the exact values of the triangle's
// provoking vertex, which in Vulkan is the first one by default. The input locations and types
// must match what the vertex shader under test declares. The vec2 and the depth share out2 to save
// a target, and run has to unpack them in the same order.
constexpr std::string_view fragment_text = R"(#version 450
layout(location = 0) flat in vec4 color;
layout(location = 1) flat in vec4 texcoords01;
layout(location = 2) flat in vec2 texcoord2;
layout(location = 3) flat in float depth;
layout(location = 4) flat in vec4 quaternion;
layout(location = 5) flat in vec4 view;
layout(location = 0) out vec4 out0;
layout(location = 1) out vec4 out1;
layout(location = 2) out vec4 out2;
layout(location = 3) out vec4 out3;
layout(location = 4) out vec4 out4;
void main() {
    out0 = color;
    out1 = texcoords01;
    out2 = vec4(texcoord2, depth, 0.0);
    out3 = quaternion;
    out4 = view;
}
)";

// The result is printed as its number, to be looked up in VkResult.
std::string failure(std::string_view call, VkResult result) { return fmt::format("{} failed with {}", call, static_cast<int>(result)); }

// Releases what a run made, last first.
struct Cleanup {
    // Steps capture handles by value, since the locals that held them may be gone by the time the
    // steps run.
    std::vector<std::function<void()>> steps;
    ~Cleanup() {
        // Reverse order takes dependents down before what they were built from: a view before its
        // image, a framebuffer before its render pass and views.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    }
    // Call this right after each successful creation, before the next step that can return early,
    // or that object is leaked on the error path.
    void add(std::function<void()> step) { steps.push_back(std::move(step)); }
};

}  // namespace

// Everything that outlives a single run. It is filled in step by step by create, so its destructor
// has to cope with a half-built one.
struct DeviceHarness::State {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // Index of the queue family the queue came from; command pools in run must be made for the
    // same family.
    std::uint32_t family = 0;
    // Read once in create and searched by allocate, so it must be filled before the first
    // allocation.
    VkPhysicalDeviceMemoryProperties memory{};
    // SPIR-V words of the fragment shader, compiled once in create and turned into a new module by
    // each run.
    std::vector<std::uint32_t> fragment;

    // The device goes before the instance it came from. Either handle is still null if create gave
    // up before making it.
    ~State() {
        if (device) vkDestroyDevice(device, nullptr);
        if (instance) vkDestroyInstance(instance, nullptr);
    }

    // Takes the first memory type that the resource allows and that has all the requested flags.
    // The caller owns the result and must free it. A failed allocation is reported at once,
    // without trying later types.
    std::expected<VkDeviceMemory, std::string> allocate(VkMemoryRequirements needs, VkMemoryPropertyFlags flags) {
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            // Bit i of memoryTypeBits says whether type i is allowed: with 0b101, types 0 and 2
            // are candidates and type 1 is skipped. Extra property flags on a type do no harm, and
            // flags of 0 accept any allowed type.
            if (!((needs.memoryTypeBits >> i) & 1) || (memory.memoryTypes[i].propertyFlags & flags) != flags) continue;
            VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, i};
            VkDeviceMemory out;
            if (VkResult r = vkAllocateMemory(device, &info, nullptr, &out); r != VK_SUCCESS) return std::unexpected(failure("vkAllocateMemory", r));
            return out;
        }
        return std::unexpected(std::string("no suitable memory type"));
    }

    // Plain handles with no destructor; the Cleanup given to host_buffer owns them. The mapped
    // pointer is valid until that Cleanup frees the memory.
    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
    };
    // Creates a buffer, backs it with memory the CPU can reach and leaves it mapped. Both release
    // steps capture this, so the Cleanup must run while the State is alive.
    std::expected<Buffer, std::string> host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, Cleanup& cleanup) {
        Buffer b;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = usage;
        if (VkResult r = vkCreateBuffer(device, &info, nullptr, &b.buffer); r != VK_SUCCESS) return std::unexpected(failure("vkCreateBuffer", r));
        cleanup.add([this, buffer = b.buffer] { vkDestroyBuffer(device, buffer, nullptr); });
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(device, b.buffer, &needs);
        // Coherent memory spares the callers explicit flushes after writing and invalidates before
        // reading through the mapped pointer.
        auto mem = allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (!mem) return std::unexpected(mem.error());
        b.memory = *mem;
        // Freeing the memory also ends the mapping, so there is no separate unmap step.
        cleanup.add([this, m = b.memory] { vkFreeMemory(device, m, nullptr); });
        vkBindBufferMemory(device, b.buffer, b.memory, 0);
        vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
        return b;
    }
};

DeviceHarness::DeviceHarness(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The state is reset by hand because members are otherwise destroyed after the body, when the leak
// guard would already be gone.
DeviceHarness::~DeviceHarness() {
    DriverAllocations driver;
    state_.reset();
}

// Builds the State in dependency order: instance, physical device, queue family, device, queue,
// then the fragment shader. On any failure the unique_ptr destroys what exists so far, still under
// the leak guard declared before it.
std::expected<std::unique_ptr<DeviceHarness>, std::string> DeviceHarness::create() {
    const std::string no_device =
        "no Vulkan device: lavapipe comes with mesa-vulkan-drivers and the loader with libvulkan-dev, both installed by "
        "scripts/setup.sh";
    DriverAllocations driver;
    auto state = std::make_unique<State>();
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    // A failure here is reported as a missing device, because without an installed driver the
    // loader can already refuse to create the instance.
    if (vkCreateInstance(&instance_info, nullptr, &state->instance) != VK_SUCCESS) return std::unexpected(no_device);
    std::uint32_t count = 0;
    // The first call only asks for the count; the second fills an array of that size.
    vkEnumeratePhysicalDevices(state->instance, &count, nullptr);
    if (count == 0) return std::unexpected(no_device);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(state->instance, &count, devices.data());
    // The first device listed is used, with no check that it is a software one.
    state->physical = devices[0];
    vkGetPhysicalDeviceMemoryProperties(state->physical, &state->memory);
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(state->physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(state->physical, &families, props.data());
    bool found = false;
    // Stops at the first family with graphics support. Such a family can also do transfers, so one
    // queue serves both the draw and the copies.
    for (std::uint32_t i = 0; i < families && !found; ++i)
        if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            state->family = i;
            found = true;
        }
    if (!found) return std::unexpected(no_device);
    // Must stay alive until vkCreateDevice, which reads it through a pointer.
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = state->family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    if (VkResult r = vkCreateDevice(state->physical, &device_info, nullptr, &state->device); r != VK_SUCCESS)
        return std::unexpected(failure("vkCreateDevice", r));
    vkGetDeviceQueue(state->device, state->family, 0, &state->queue);

    // The fragment shader, compiled once by glslang's own tool.
    testkit::TempDir dir;
    auto text = dir / "copy.frag";
    auto spv = dir / "copy.spv";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the compiler opens the file.
    std::ofstream(text) << fragment_text;
    platform::ProcessOptions options;
    // The target environment matches the API version asked for at instance creation.
    options.argv = {"glslangValidator", "-V", "--target-env", "vulkan1.3", "-S", "frag", text.string(), "-o", spv.string()};
    options.stdout_mode = platform::Stream::Capture;
    auto compiled = platform::run_process(options);
    // Covers both a tool that could not be started and one that rejected the shader.
    if (!compiled || !compiled->success()) return std::unexpected(std::string("could not compile the fragment shader with glslangValidator"));
    std::ifstream in(spv, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // SPIR-V is a stream of 32-bit words, so 400 bytes become 100 words. Copying into a uint32_t
    // vector also gives the alignment that vkCreateShaderModule requires of its code pointer.
    state->fragment.resize(bytes.size() / 4);
    std::memcpy(state->fragment.data(), bytes.data(), state->fragment.size() * 4);
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<DeviceHarness>(new DeviceHarness(std::move(state)));
}

// Uploads the inputs, builds the targets and pipeline, draws once, copies every target into one
// buffer and unpacks it. Nothing but the State is kept between calls, so runs with different
// vertex counts or shaders do not affect each other.
std::expected<std::vector<StageOutputs>, std::string> DeviceHarness::run(std::span<const std::uint32_t> spirv, ShadingBlock shading,
                                                                         std::span<const std::uint32_t> vertex_bytes,
                                                                         std::uint32_t vertices) {
    DriverAllocations driver;
    State& s = *state_;
    VkDevice device = s.device;
    // Declared after the leak guard so that its release steps run while the guard is still active.
    Cleanup cleanup;
    // One pixel for each whole triangle: 12 vertices give 4 pixels, 17 give 5 with two vertices
    // left over. An image cannot be zero wide, so fewer than 3 vertices still give one pixel,
    // which then holds only the clear value.
    std::uint32_t width = std::max<std::uint32_t>(1, vertices / 3);
    // The block was passed by value, so the caller's copy keeps its own viewport.
    shading.viewport[0] = 0;
    shading.viewport[1] = 0;
    shading.viewport[2] = float(width);
    shading.viewport[3] = 1;

    auto shading_buffer = s.host_buffer(sizeof(ShadingBlock), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, cleanup);
    if (!shading_buffer) return std::unexpected(shading_buffer.error());
    std::memcpy(shading_buffer->mapped, &shading, sizeof shading);
    // Vulkan does not allow empty buffers. The minimum only matters when there are no input words,
    // and the zero fill then gives the shader a defined word to read.
    VkDeviceSize input_size = std::max<VkDeviceSize>(4, vertex_bytes.size_bytes());
    auto input_buffer = s.host_buffer(input_size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, cleanup);
    if (!input_buffer) return std::unexpected(input_buffer.error());
    std::memset(input_buffer->mapped, 0, input_size);
    std::memcpy(input_buffer->mapped, vertex_bytes.data(), vertex_bytes.size_bytes());
    // Bytes in one target's row: four 32-bit floats per pixel. With width 4 a row is 64 bytes and
    // the readback buffer 320.
    VkDeviceSize row = VkDeviceSize(width) * 16;
    auto readback = s.host_buffer(row * attachment_count, VK_BUFFER_USAGE_TRANSFER_DST_BIT, cleanup);
    if (!readback) return std::unexpected(readback.error());

    std::array<VkImage, attachment_count> images{};
    std::array<VkImageView, attachment_count> views{};
    for (std::uint32_t i = 0; i < attachment_count; ++i) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        // A 32-bit float target stores the shader's values without rounding or clamping them to a
        // range.
        info.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        info.extent = {width, 1, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // Optimal tiling has no layout the CPU could read directly, which is why the results go
        // through the readback buffer.
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (VkResult r = vkCreateImage(device, &info, nullptr, &images[i]); r != VK_SUCCESS) return std::unexpected(failure("vkCreateImage", r));
        cleanup.add([device, image = images[i]] { vkDestroyImage(device, image, nullptr); });
        VkMemoryRequirements needs;
        vkGetImageMemoryRequirements(device, images[i], &needs);
        auto mem = s.allocate(needs, 0);
        if (!mem) return std::unexpected(mem.error());
        cleanup.add([device, m = *mem] { vkFreeMemory(device, m, nullptr); });
        // Memory has to be bound before a view of the image can be created.
        vkBindImageMemory(device, images[i], *mem, 0);
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = images[i];
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (VkResult r = vkCreateImageView(device, &view, nullptr, &views[i]); r != VK_SUCCESS) return std::unexpected(failure("vkCreateImageView", r));
        cleanup.add([device, v = views[i]] { vkDestroyImageView(device, v, nullptr); });
    }

    std::array<VkAttachmentDescription, attachment_count> attachments{};
    std::array<VkAttachmentReference, attachment_count> refs{};
    for (std::uint32_t i = 0; i < attachment_count; ++i) {
        // Clearing makes pixels that no triangle covers read as zero, and the old contents can be
        // dropped, hence the undefined initial layout. The final layout is the one the copy
        // commands name, so the pass does the transition itself.
        attachments[i] = {0, VK_FORMAT_R32G32B32A32_SFLOAT, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                          VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                          VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
        // Reference i points to attachment i, so the fragment shader's output location i ends up
        // in images[i].
        refs[i] = {i, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    }
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = attachment_count;
    subpass.pColorAttachments = refs.data();
    VkRenderPassCreateInfo pass_info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass_info.attachmentCount = attachment_count;
    pass_info.pAttachments = attachments.data();
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    VkRenderPass pass;
    if (VkResult r = vkCreateRenderPass(device, &pass_info, nullptr, &pass); r != VK_SUCCESS) return std::unexpected(failure("vkCreateRenderPass", r));
    cleanup.add([device, pass] { vkDestroyRenderPass(device, pass, nullptr); });
    VkFramebufferCreateInfo fb_info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb_info.renderPass = pass;
    fb_info.attachmentCount = attachment_count;
    // The views must be in the same order as the attachment descriptions.
    fb_info.pAttachments = views.data();
    fb_info.width = width;
    fb_info.height = 1;
    fb_info.layers = 1;
    VkFramebuffer framebuffer;
    if (VkResult r = vkCreateFramebuffer(device, &fb_info, nullptr, &framebuffer); r != VK_SUCCESS) return std::unexpected(failure("vkCreateFramebuffer", r));
    cleanup.add([device, framebuffer] { vkDestroyFramebuffer(device, framebuffer, nullptr); });

    // Binding 6 is the Shading block and 7 the raw vertex words, both in set 0. The shader under
    // test must declare the same numbers.
    VkDescriptorSetLayoutBinding bindings[2] = {
        {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
        {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout;
    vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout);
    cleanup.add([device, set_layout] { vkDestroyDescriptorSetLayout(device, set_layout, nullptr); });
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    VkPipelineLayout layout;
    vkCreatePipelineLayout(device, &layout_info, nullptr, &layout);
    cleanup.add([device, layout] { vkDestroyPipelineLayout(device, layout, nullptr); });
    // Exactly enough for the single set with its two storage buffers.
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool pool;
    vkCreateDescriptorPool(device, &pool_info, nullptr, &pool);
    // Destroying the pool also frees the set allocated from it.
    cleanup.add([device, pool] { vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &set_layout;
    VkDescriptorSet set;
    vkAllocateDescriptorSets(device, &alloc, &set);
    VkDescriptorBufferInfo buffer_infos[2] = {{shading_buffer->buffer, 0, VK_WHOLE_SIZE}, {input_buffer->buffer, 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet writes[2]{};
    for (int i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        // Pairs buffer_infos[0] with binding 6 and buffer_infos[1] with binding 7, so the order of
        // that array matters.
        writes[i].dstBinding = 6 + i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &buffer_infos[i];
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);

    // Wraps SPIR-V words in a module and hands its release to the run's Cleanup. The code size is
    // in bytes, although the pointer is to words.
    auto module = [&](std::span<const std::uint32_t> code) -> std::expected<VkShaderModule, std::string> {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = code.size_bytes();
        info.pCode = code.data();
        VkShaderModule out;
        if (VkResult r = vkCreateShaderModule(device, &info, nullptr, &out); r != VK_SUCCESS) return std::unexpected(failure("vkCreateShaderModule", r));
        cleanup.add([device, out] { vkDestroyShaderModule(device, out, nullptr); });
        return out;
    };
    auto vertex_module = module(spirv);
    if (!vertex_module) return std::unexpected(vertex_module.error());
    auto fragment_module = module(s.fragment);
    if (!fragment_module) return std::unexpected(fragment_module.error());
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, *vertex_module, "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, *fragment_module, "main", nullptr};
    // Left empty on purpose: there are no vertex attributes, and the shader gets its data from the
    // storage buffers.
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Viewport and scissor are fixed in the pipeline and cover the whole row, the same rectangle
    // that was written into the Shading block.
    VkViewport viewport{0, 0, float(width), 1, 0, 1};
    VkRect2D scissor{{0, 0}, {width, 1}};
    VkPipelineViewportStateCreateInfo viewport_state{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding of a triangle cannot make its pixel disappear.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    std::array<VkPipelineColorBlendAttachmentState, attachment_count> blend{};
    // All four channels are written and blending stays off, so the fragment shader's values land
    // unchanged.
    for (auto& b : blend) b.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend_state{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend_state.attachmentCount = attachment_count;
    blend_state.pAttachments = blend.data();
    VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipeline_info.stageCount = 2;
    pipeline_info.pStages = stages;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blend_state;
    pipeline_info.layout = layout;
    pipeline_info.renderPass = pass;
    VkPipeline pipeline;
    if (VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline); r != VK_SUCCESS)
        return std::unexpected(failure("vkCreateGraphicsPipelines", r));
    cleanup.add([device, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });

    VkCommandPoolCreateInfo pool_create{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_create.queueFamilyIndex = s.family;
    VkCommandPool command_pool;
    vkCreateCommandPool(device, &pool_create, nullptr, &command_pool);
    // Destroying the pool frees the command buffer too.
    cleanup.add([device, command_pool] { vkDestroyCommandPool(device, command_pool, nullptr); });
    VkCommandBufferAllocateInfo cb_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cb_info.commandPool = command_pool;
    cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb_info.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(device, &cb_info, &cb);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &begin);
    // All zeros, which is what an undrawn pixel reports in every output.
    std::array<VkClearValue, attachment_count> clears{};
    VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rp.renderPass = pass;
    rp.framebuffer = framebuffer;
    rp.renderArea = scissor;
    rp.clearValueCount = attachment_count;
    rp.pClearValues = clears.data();
    vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    // No vertex buffer is bound; the shader sees vertex indices from 0 to vertices - 1 and fetches
    // its own data.
    vkCmdDraw(cb, vertices, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    for (std::uint32_t i = 0; i < attachment_count; ++i) {
        VkBufferImageCopy copy{};
        // The rows sit one after another in the buffer: with width 4, targets 0 to 4 start at
        // bytes 0, 64, 128, 192 and 256.
        copy.bufferOffset = row * i;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, 1, 1};
        vkCmdCopyImageToBuffer(cb, images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &copy);
    }
    vkEndCommandBuffer(cb);
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    vkCreateFence(device, &fence_info, nullptr, &fence);
    cleanup.add([device, fence] { vkDestroyFence(device, fence, nullptr); });
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if (VkResult r = vkQueueSubmit(s.queue, 1, &submit, fence); r != VK_SUCCESS) return std::unexpected(failure("vkQueueSubmit", r));
    // Waits without a time limit. The mapped results are complete only after this, and the Cleanup
    // may destroy the objects only once the queue has finished with them.
    if (VkResult r = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS) return std::unexpected(failure("vkWaitForFences", r));

    std::vector<StageOutputs> out(width);
    const auto* data = static_cast<const float*>(readback->mapped);
    for (std::uint32_t p = 0; p < width; ++p) {
        // Indexes floats, not bytes, so a row is row / 4 long. With width 4, target 2, pixel 3 and
        // component 1 this reads 16 * 2 + 12 + 1 = 45.
        auto at = [&](std::uint32_t attachment, std::uint32_t c) { return data[(row / 4) * attachment + p * 4 + c]; };
        StageOutputs& o = out[p];
        for (std::uint32_t c = 0; c < 4; ++c) o[c] = at(0, c);        // out_color
        for (std::uint32_t c = 0; c < 4; ++c) o[4 + c] = at(1, c);    // out_texcoords01
        // The fourth component is the padding written by the fragment shader and is dropped, so
        // the next target starts at slot 11.
        for (std::uint32_t c = 0; c < 3; ++c) o[8 + c] = at(2, c);    // out_texcoord2, out_depth
        for (std::uint32_t c = 0; c < 4; ++c) o[11 + c] = at(3, c);   // out_quaternion
        for (std::uint32_t c = 0; c < 4; ++c) o[15 + c] = at(4, c);   // out_view
    }
    // The records are copies, so they stay valid after the Cleanup frees the mapped memory.
    return out;
}

}  // namespace shader_test
