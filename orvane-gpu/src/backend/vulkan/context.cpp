/*
 * Brings up Vulkan in steps: a loader gives one entry point, an instance is created through it, a
 * GPU and queue family are picked, and a device with its queue is created and returned in a shared
 * context. Each stage holds the one before it, so teardown runs backwards: device, then instance,
 * then loader. Functions are called through tables filled per instance and per device. Optional
 * abilities are queried before the device is created, because extensions and features must be
 * named at creation, and the context records which were turned on. Failures come back as values,
 * and a half-built stage is released on the way out.
 */
#include "orvane_gpu/backend/vulkan/context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane_gpu/backend/vulkan/enumerate.h"
#include "orvane_gpu/backend/vulkan/result.h"
#include "platform/env.h"
#include "platform/text.h"

namespace orvane_gpu::backend::vulkan {

namespace {

constexpr char portability_enumeration[] = "VK_KHR_portability_enumeration";
constexpr char portability_subset[] = "VK_KHR_portability_subset";
constexpr char push_descriptor[] = "VK_KHR_push_descriptor";
constexpr char dynamic_state3[] = "VK_EXT_extended_dynamic_state3";
constexpr char dynamic_state2[] = "VK_EXT_extended_dynamic_state2";

// Only the presence of the variable counts; its value is not looked at, so setting a switch to "0"
// still turns it on.
bool env_set(const char* name) { return platform::env_var(name).has_value(); }

// The operation is a verb phrase that completes the sentence: "create a device" gives "could not
// create a device, " followed by the description of the result.
std::string failure(std::string_view operation, VkResult result) {
    return fmt::format("could not {}, {}", operation, result_description(result));
}

// The pointer type is deduced from the field being filled, so name and field must match: the cast
// would hide a mix-up. An unknown name leaves the field null, which the caller has to test.
template <class Function>
void fetch(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name, Function& out) {
    out = reinterpret_cast<Function>(get(instance, name));
}

// Fetches every pointer before testing any of them, so even when it returns false
// vkDestroyInstance may be set, and create_instance relies on that to release the handle. A
// function added to the table needs both a fetch here and a term in the final test.
bool load_instance_functions(PFN_vkGetInstanceProcAddr get, VkInstance instance, InstanceFunctions& f) {
    f.vkGetInstanceProcAddr = get;
    fetch(get, instance, "vkDestroyInstance", f.vkDestroyInstance);
    fetch(get, instance, "vkEnumeratePhysicalDevices", f.vkEnumeratePhysicalDevices);
    fetch(get, instance, "vkGetPhysicalDeviceProperties", f.vkGetPhysicalDeviceProperties);
    fetch(get, instance, "vkGetPhysicalDeviceMemoryProperties", f.vkGetPhysicalDeviceMemoryProperties);
    fetch(get, instance, "vkGetPhysicalDeviceQueueFamilyProperties", f.vkGetPhysicalDeviceQueueFamilyProperties);
    fetch(get, instance, "vkGetPhysicalDeviceFeatures", f.vkGetPhysicalDeviceFeatures);
    fetch(get, instance, "vkGetPhysicalDeviceFeatures2", f.vkGetPhysicalDeviceFeatures2);
    fetch(get, instance, "vkGetPhysicalDeviceFormatProperties", f.vkGetPhysicalDeviceFormatProperties);
    fetch(get, instance, "vkEnumerateDeviceExtensionProperties", f.vkEnumerateDeviceExtensionProperties);
    fetch(get, instance, "vkCreateDevice", f.vkCreateDevice);
    fetch(get, instance, "vkGetDeviceProcAddr", f.vkGetDeviceProcAddr);
    return f.vkDestroyInstance && f.vkEnumeratePhysicalDevices && f.vkGetPhysicalDeviceProperties &&
           f.vkGetPhysicalDeviceMemoryProperties && f.vkGetPhysicalDeviceQueueFamilyProperties &&
           f.vkGetPhysicalDeviceFeatures && f.vkGetPhysicalDeviceFeatures2 && f.vkGetPhysicalDeviceFormatProperties &&
           f.vkEnumerateDeviceExtensionProperties && f.vkCreateDevice && f.vkGetDeviceProcAddr;
}

// Compares whole names, not prefixes. strnlen keeps the read inside the fixed-size array even when
// the name has no terminator.
bool lists(const std::vector<VkExtensionProperties>& extensions, std::string_view name) {
    return std::any_of(extensions.begin(), extensions.end(), [&](const VkExtensionProperties& extension) {
        return std::string_view(extension.extensionName, strnlen(extension.extensionName, VK_MAX_EXTENSION_NAME_SIZE)) ==
               name;
    });
}

// A failed listing knows no extension.
std::vector<VkExtensionProperties> device_extensions(const VulkanInstance& instance, VkPhysicalDevice physical) {
    auto listed = enumerate<VkExtensionProperties>([&](std::uint32_t* count, VkExtensionProperties* items) {
        return instance.functions.vkEnumerateDeviceExtensionProperties(physical, nullptr, count, items);
    });
    return listed ? std::move(*listed) : std::vector<VkExtensionProperties>{};
}

// The position in the returned vector is the queue family index that Vulkan expects, so the order
// must be kept.
std::vector<VkQueueFamilyProperties> queue_families(const VulkanInstance& instance, VkPhysicalDevice physical) {
    return enumerate_all<VkQueueFamilyProperties>([&](std::uint32_t* count, VkQueueFamilyProperties* items) {
        instance.functions.vkGetPhysicalDeviceQueueFamilyProperties(physical, count, items);
    });
}

// volk fills a device table through the loader entry points it keeps in
// globals of its own; one table is loaded at a time.
VolkDeviceTable load_device_functions(const VulkanInstance& instance, VkDevice device) {
    // Static, so one lock covers every instance and device in the process, as volk's globals do.
    static std::mutex volk_globals;
    std::lock_guard lock(volk_globals);
    // The order matters: the first call sets the loader entry point, the second uses it to load
    // this instance's functions, among them the vkGetDeviceProcAddr with which the table is
    // filled. Skipping them could fill the table through another instance's pointers.
    volkInitializeCustom(instance.loader->get_instance_proc_addr);
    volkLoadInstanceOnly(instance.handle);
    VolkDeviceTable table{};
    volkLoadDeviceTable(&table, device);
    return table;
}

// What the extended dynamic states offer, as create_device decides it.
struct DynamicStates {
    // Blend enable, blend equation and colour write mask as one: if any of the three is missing,
    // none is used.
    bool blend = false;
    // True only when blend is true too; create_device depends on this when it links the feature
    // structures.
    bool logic_op = false;
};

// Works out which dynamic states can be used, without enabling anything. ORVANE_STATIC_BLEND turns
// both off before the device is asked.
DynamicStates dynamic_states(const VulkanInstance& instance, VkPhysicalDevice physical,
                             const VkPhysicalDeviceFeatures& core) {
    if (env_set("ORVANE_STATIC_BLEND")) return {};
    const auto extensions = device_extensions(instance, physical);
    const bool offers3 = lists(extensions, dynamic_state3);
    const bool offers2 = lists(extensions, dynamic_state2);
    // The logic op needs extension 3 as well, for its enable switch, so extension 2 alone is of no
    // use here.
    if (!offers3) return {};
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT state3{};
    state3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT state2{};
    state2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT;
    // When extension 2 is not offered, state2 stays out of the query and keeps its zeroes, so its
    // features read as unsupported.
    if (offers2) state3.pNext = &state2;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &state3;
    instance.functions.vkGetPhysicalDeviceFeatures2(physical, &features);
    DynamicStates states;
    states.blend = state3.extendedDynamicState3ColorBlendEnable && state3.extendedDynamicState3ColorBlendEquation &&
                   state3.extendedDynamicState3ColorWriteMask;
    // The logic op draws on three places: the core feature makes it legal at all, extension 2
    // makes the operation dynamic, and extension 3 makes its on/off switch dynamic.
    states.logic_op = states.blend && offers2 && core.logicOp && state2.extendedDynamicState2LogicOp &&
                      state3.extendedDynamicState3LogicOpEnable;
    return states;
}

}  // namespace

// On failure the error text is the underlying cause when there is one, else the general message.
std::expected<SharedLoader, std::string> open_loader(const std::filesystem::path& name) {
    auto library = platform::DynamicLibrary::open(name);
    if (!library) return std::unexpected(library.error().cause.empty() ? library.error().message : library.error().cause);
    auto entry = library->symbol("vkGetInstanceProcAddr");
    if (!entry) return std::unexpected(entry.error().cause.empty() ? entry.error().message : entry.error().cause);
    auto loader = std::make_shared<VulkanLoader>();
    loader->get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(*entry);
    // The library moves into the same record as the entry point taken from it, so whoever holds
    // the loader also holds the library that the pointer leads into.
    loader->library = std::move(*library);
    return loader;
}

// For an entry point obtained elsewhere: no library is held, so the caller must keep the code
// behind the pointer loaded while the loader is in use.
SharedLoader loader_from(PFN_vkGetInstanceProcAddr get_instance_proc_addr) {
    auto loader = std::make_shared<VulkanLoader>();
    loader->get_instance_proc_addr = get_instance_proc_addr;
    return loader;
}

VulkanInstance::VulkanInstance(SharedLoader loader, VkInstance handle, InstanceFunctions functions)
    : loader(std::move(loader)), handle(handle), functions(functions) {}

// This body runs before the members are destroyed, so the loader is still held while
// vkDestroyInstance executes.
VulkanInstance::~VulkanInstance() {
    if (handle != VK_NULL_HANDLE) functions.vkDestroyInstance(handle, nullptr);
}

// A null loader, a null entry point or a missing vkCreateInstance all give
// VK_ERROR_INITIALIZATION_FAILED; otherwise a failure carries the result of vkCreateInstance
// itself.
std::expected<SharedInstance, VkResult> create_instance(SharedLoader loader, const VkApplicationInfo& application,
                                                        std::span<const char* const> extensions) {
    PFN_vkGetInstanceProcAddr get = loader ? loader->get_instance_proc_addr : nullptr;
    if (get == nullptr) return std::unexpected(VK_ERROR_INITIALIZATION_FAILED);
    // These two are fetched with a null instance, which Vulkan allows for the few functions needed
    // before an instance exists.
    auto enumerate_extensions =
        reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(get(nullptr, "vkEnumerateInstanceExtensionProperties"));
    auto create = reinterpret_cast<PFN_vkCreateInstance>(get(nullptr, "vkCreateInstance"));
    if (create == nullptr) return std::unexpected(VK_ERROR_INITIALIZATION_FAILED);

    std::vector<VkExtensionProperties> offered;
    // Listing is optional: if the function is missing or fails, `offered` stays empty and the
    // instance is created without portability enumeration.
    if (enumerate_extensions) {
        auto listed = enumerate<VkExtensionProperties>([&](std::uint32_t* count, VkExtensionProperties* items) {
            return enumerate_extensions(nullptr, count, items);
        });
        if (listed) offered = std::move(*listed);
    }
    std::vector<const char*> enabled(extensions.begin(), extensions.end());
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // Without this extension and its flag the loader leaves out drivers that offer only the
    // portability subset of Vulkan. The flag is valid only with the extension enabled, so the two
    // are set together.
    if (lists(offered, portability_enumeration)) {
        enabled.push_back(portability_enumeration);
        info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
    // Taken after the last push_back, since growing the vector could move its storage and leave
    // this pointer dangling.
    info.ppEnabledExtensionNames = enabled.data();

    VkInstance handle = VK_NULL_HANDLE;
    if (VkResult result = create(&info, nullptr, &handle); result != VK_SUCCESS) return std::unexpected(result);
    InstanceFunctions functions;
    if (!load_instance_functions(get, handle, functions)) {
        // Nothing owns the handle yet, so it is destroyed by hand, unless the missing function is
        // vkDestroyInstance itself.
        if (functions.vkDestroyInstance) functions.vkDestroyInstance(handle, nullptr);
        return std::unexpected(VK_ERROR_INITIALIZATION_FAILED);
    }
    return std::make_shared<const VulkanInstance>(std::move(loader), handle, functions);
}

// Takes ownership of the handle and loads a function table of its own for it, so calls need not go
// through volk's globals.
VulkanDevice::VulkanDevice(const VulkanInstance& instance, VkDevice device)
    : handle_(device), functions_(std::make_unique<VolkDeviceTable>(load_device_functions(instance, device))) {}

// Nulling the source's handle keeps the device from being destroyed twice. It also protects the
// source's destructor, whose function table is gone after the move.
VulkanDevice::VulkanDevice(VulkanDevice&& other) noexcept
    : handle_(std::exchange(other.handle_, VK_NULL_HANDLE)), functions_(std::move(other.functions_)) {}

VulkanDevice::~VulkanDevice() {
    if (handle_ == VK_NULL_HANDLE) return;
    // A device may not be destroyed while its queues still have work, so this blocks until they
    // are idle. Both pointers are tested because create_device can drop a device whose table is
    // incomplete.
    if (functions_->vkDeviceWaitIdle) functions_->vkDeviceWaitIdle(handle_);
    if (functions_->vkDestroyDevice) functions_->vkDestroyDevice(handle_, nullptr);
}

// Returns the first candidate usable as a depth-stencil attachment with optimal tiling: D24S8 and
// then D32S8, or the reverse when ORVANE_FLOAT_DEPTH is set. The variable changes only the
// preference, so the other format is still the fallback.
std::optional<VkFormat> pick_depth_format(PFN_vkGetPhysicalDeviceFormatProperties get_format_properties,
                                          VkPhysicalDevice physical) {
    std::array candidates{VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT};
    if (env_set("ORVANE_FLOAT_DEPTH")) std::swap(candidates[0], candidates[1]);
    for (VkFormat format : candidates) {
        VkFormatProperties properties{};
        get_format_properties(physical, format, &properties);
        if (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return format;
    }
    return std::nullopt;
}

// Checks what create_device turns on without asking, depth clamp and push descriptors, and that a
// depth format can be had. A device that skips this test may fail at creation.
bool device_is_suitable(const VulkanInstance& instance, VkPhysicalDevice physical) {
    VkPhysicalDeviceProperties properties{};
    instance.functions.vkGetPhysicalDeviceProperties(physical, &properties);
    // Versions are packed with the major number highest, so a plain comparison orders them and any
    // 1.3 patch level passes. Version 1.3 also obliges a device to support synchronization2 and
    // dynamicRendering.
    if (properties.apiVersion < VK_API_VERSION_1_3) return false;
    VkPhysicalDeviceFeatures features{};
    instance.functions.vkGetPhysicalDeviceFeatures(physical, &features);
    if (!features.depthClamp) return false;
    if (!lists(device_extensions(instance, physical), push_descriptor)) return false;
    return pick_depth_format(instance.functions.vkGetPhysicalDeviceFormatProperties, physical).has_value();
}

// For a device and family chosen by the caller. An index past the end is answered with false.
bool queue_family_suits_rasterizer(const VulkanInstance& instance, VkPhysicalDevice physical, std::uint32_t family) {
    const auto families = queue_families(instance, physical);
    if (family >= families.size()) return false;
    constexpr VkQueueFlags needed = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // Both bits must be present: with graphics 1 and compute 2 the mask is 3, so a family with
    // graphics and transfer (1 + 4 = 5) leaves 5 & 3 = 1 and is refused.
    if ((families[family].queueFlags & needed) != needed) return false;
    return device_is_suitable(instance, physical);
}

// Looks for the portability subset alone and returns its name, a static string that stays valid.
// Vulkan requires a device that lists this extension to have it enabled.
std::optional<const char*> device_has_extension(const VulkanInstance& instance, VkPhysicalDevice physical) {
    if (lists(device_extensions(instance, physical), portability_subset)) return portability_subset;
    return std::nullopt;
}

std::string device_name(const VkPhysicalDeviceProperties& properties) {
    return platform::utf8_lossy(
        std::string_view(properties.deviceName, strnlen(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)));
}

// Expects a device that passed device_is_suitable and a valid family index; neither is checked
// again. The caller's extensions are added to the ones chosen here.
std::expected<SharedContext, std::string> create_device(SharedInstance instance, VkPhysicalDevice physical,
                                                        std::uint32_t family, std::span<const char* const> extensions) {
    const InstanceFunctions& f = instance->functions;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;

    std::vector<const char*> enabled{push_descriptor};
    enabled.insert(enabled.end(), extensions.begin(), extensions.end());
    if (auto subset = device_has_extension(*instance, physical)) enabled.push_back(*subset);

    VkPhysicalDeviceFeatures core{};
    f.vkGetPhysicalDeviceFeatures(physical, &core);
    const DynamicStates states = dynamic_states(*instance, physical, core);
    if (states.blend) enabled.push_back(dynamic_state3);
    if (states.logic_op) enabled.push_back(dynamic_state2);
    // Statistics queries are requested only when timing is asked for by the variable and the GPU
    // supports them.
    const bool statistics = env_set("ORVANE_GPU_TIMES") && core.pipelineStatisticsQuery;

    VkPhysicalDeviceFeatures2 wanted{};
    wanted.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    wanted.features.depthClamp = VK_TRUE;
    // Copied from what the GPU reports, since requesting an unsupported feature makes device
    // creation fail.
    wanted.features.logicOp = core.logicOp;
    wanted.features.pipelineStatisticsQuery = statistics ? VK_TRUE : VK_FALSE;
    VkPhysicalDeviceVulkan13Features vulkan13{};
    vulkan13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    vulkan13.pipelineCreationCacheControl = VK_TRUE;
    vulkan13.synchronization2 = VK_TRUE;
    vulkan13.dynamicRendering = VK_TRUE;
    wanted.pNext = &vulkan13;
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT state3{};
    state3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT state2{};
    state2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT;
    // The chain grows to match the enabled extensions: wanted, vulkan13, then state3 for blend,
    // then state2 for the logic op. A structure whose extension is not enabled stays unlinked.
    if (states.blend) {
        state3.extendedDynamicState3ColorBlendEnable = VK_TRUE;
        state3.extendedDynamicState3ColorBlendEquation = VK_TRUE;
        state3.extendedDynamicState3ColorWriteMask = VK_TRUE;
        state3.extendedDynamicState3LogicOpEnable = states.logic_op ? VK_TRUE : VK_FALSE;
        vulkan13.pNext = &state3;
    }
    // state3 is already in the chain at this point, because logic_op implies blend; otherwise
    // state2 would hang from a structure nobody reads.
    if (states.logic_op) {
        state2.extendedDynamicState2LogicOp = VK_TRUE;
        state3.pNext = &state2;
    }

    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The core features travel in this chain inside `wanted`, so pEnabledFeatures must stay null;
    // Vulkan forbids giving both.
    info.pNext = &wanted;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
    info.ppEnabledExtensionNames = enabled.data();
    VkDevice handle = VK_NULL_HANDLE;
    if (VkResult result = f.vkCreateDevice(physical, &info, nullptr, &handle); result != VK_SUCCESS)
        return std::unexpected(failure("create a device", result));

    // From here the handle has an owner, so an early return cleans up through the destructor,
    // while the `instance` parameter still keeps the instance alive.
    VulkanDevice device(*instance, handle);
    if (device.functions().vkGetDeviceQueue == nullptr || device.functions().vkDestroyDevice == nullptr)
        return std::unexpected(failure("create a device", VK_ERROR_INITIALIZATION_FAILED));
    VkQueue queue_handle = VK_NULL_HANDLE;
    // Index 0 is the one queue requested above.
    device.functions().vkGetDeviceQueue(handle, family, 0, &queue_handle);
    // Moving the instance pointer leaves the instance itself in place. The context declares it
    // before the device, and members are destroyed in reverse, so the device goes first, as Vulkan
    // demands.
    return std::make_shared<const VulkanContext>(VulkanContext{
        .instance = std::move(instance),
        .physical_device = physical,
        .device = std::move(device),
        .queue = queue_handle,
        .queue_family = family,
        .dynamic_blend = states.blend,
        .dynamic_logic_op = states.logic_op,
        .logic_op_feature = core.logicOp == VK_TRUE,
        .pipeline_statistics = statistics,
    });
}

std::expected<SharedContext, std::string> create_vulkan_context(const std::filesystem::path& loader_name) {
    auto loader = open_loader(loader_name);
    if (!loader) return std::unexpected(fmt::format("no Vulkan loader, {}", loader.error()));
    return create_vulkan_context(std::move(*loader));
}

std::expected<SharedContext, std::string> create_vulkan_context(SharedLoader loader) {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "orvane";
    application.apiVersion = VK_API_VERSION_1_3;
    auto instance = create_instance(std::move(loader), application, {});
    if (!instance) return std::unexpected(failure("create an instance", instance.error()));
    const InstanceFunctions& f = (*instance)->functions;

    auto devices = enumerate<VkPhysicalDevice>([&](std::uint32_t* count, VkPhysicalDevice* items) {
        return f.vkEnumeratePhysicalDevices((*instance)->handle, count, items);
    });
    if (!devices) return std::unexpected(failure("list the GPUs", devices.error()));

    // A candidate GPU with its first graphics family; a lower rank is better.
    struct Choice {
        VkPhysicalDevice physical;
        std::uint32_t family;
        int rank;
    };
    std::optional<Choice> choice;
    for (VkPhysicalDevice physical : *devices) {
        VkPhysicalDeviceProperties properties{};
        f.vkGetPhysicalDeviceProperties(physical, &properties);
        const auto families = queue_families(**instance, physical);
        auto graphics = std::find_if(families.begin(), families.end(), [](const VkQueueFamilyProperties& family) {
            return (family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
        });
        // Unfit GPUs are passed over without an error; only when none remains does the call fail.
        if (graphics == families.end() || !device_is_suitable(**instance, physical)) continue;
        const int rank = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 0
                         : properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 1
                                                                                           : 2;
        // The strict comparison keeps the earlier GPU on a tie: ranks 1, 0, 0 in listing order
        // select the second device.
        if (!choice || rank < choice->rank)
            choice = Choice{physical, static_cast<std::uint32_t>(graphics - families.begin()), rank};
    }
    // Dropping the instance here destroys it on every failure path.
    if (!choice) return std::unexpected(std::string{"no GPU with Vulkan 1.3, push descriptors and a D24S8 depth format"});
    return create_device(std::move(*instance), choice->physical, choice->family, {});
}

}  // namespace orvane_gpu::backend::vulkan
