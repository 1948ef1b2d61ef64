// The pipeline cache's file.
#include "orvane_gpu/raster/vulkan/pipeline_cache.h"

#include <cstring>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "orvane_gpu/raster/vulkan/objects.h"
#include "orvane_gpu/raster/vulkan/pipelines.h"
#include "orvane_gpu/backend/vulkan/result.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/log.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// Keeps a pipeline cache on disk from one run to the next, with a separate file for each title id.
// pipeline_cache_path names the file, read_pipeline_cache loads its bytes, pipeline_cache_fits
// checks that they belong to the given device, and save_pipeline_cache writes the driver's present
// data back. A failure to read or save ends in an empty result or a log line, so it costs compile
// time and doesn't stop the caller.
constexpr std::uint32_t header_bytes = 32;

// The copy through memcpy works at any alignment and keeps the host's byte order. The caller must
// make sure that four bytes exist from the offset on.
std::uint32_t read_u32(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

}  // namespace

std::optional<std::filesystem::path> pipeline_cache_path(std::uint64_t title_id) {
    const std::optional<std::filesystem::path> base = platform::local_app_data_dir();
    if (!base || base->empty()) return std::nullopt;
    const std::filesystem::path folder = *base / "orvane";
    const std::filesystem::path old = folder / "pipelines.bin";
    std::error_code error;
    // symlink_status looks at the entry itself and doesn't follow it, so a link whose target is
    // gone is removed as well.
    if (std::filesystem::exists(std::filesystem::symlink_status(old, error))) {
        if (std::filesystem::remove(old, error))
            platform::log::info(log_target, "removed {}, each game keeps its own pipelines now", old.string());
        else
            platform::log::warn(log_target, "could not remove {}, {}", old.string(), error.message());
    }
    // The id is padded to sixteen hex digits: 0x1234 gives 0000000000001234.bin. The folder need
    // not exist yet, as saving creates it.
    return folder / "pipelines" / fmt::format("{:016X}.bin", title_id);
}

std::optional<std::vector<std::byte>> read_pipeline_cache(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    // A file over the limit is deleted, not cut short, because part of a cache is of no use to the
    // driver.
    if (size > pipeline_cache_limit) {
        platform::log::info(log_target, "the {} MB of pipelines in {} are compiled again", size / 1048576, path.string());
        std::filesystem::remove(path, error);
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The file can shrink between the size query and the read, so a short read counts as no cache.
    if (static_cast<std::uintmax_t>(file.gcount()) != size) return std::nullopt;
    return bytes;
}

// The size test comes first so that the reads below stay inside the bytes. The header holds its
// length at 0, its version at 4, the vendor at 8, the device at 12 and the UUID from 16 to 31.
bool pipeline_cache_fits(std::span<const std::byte> bytes, const VkPhysicalDeviceProperties& device) {
    if (bytes.size() < header_bytes) return false;
    return read_u32(bytes, 0) == header_bytes && read_u32(bytes, 4) == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
           read_u32(bytes, 8) == device.vendorID && read_u32(bytes, 12) == device.deviceID &&
           std::memcmp(bytes.data() + 16, device.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

void save_pipeline_cache(const VolkDeviceTable& functions, VkDevice device, VkPipelineCache cache,
                         const std::filesystem::path& path) {
    // 1. The data, asked for again while it grows between the two calls.
    std::vector<std::byte> data;
    for (;;) {
        std::size_t size = 0;
        VkResult result = functions.vkGetPipelineCacheData(device, cache, &size, nullptr);
        if (result == VK_SUCCESS) {
            data.resize(size);
            result = functions.vkGetPipelineCacheData(device, cache, &size, data.data());
            // The second call puts the number of bytes it wrote into size, which can be less than
            // was asked for, so the unused tail is cut off.
            data.resize(std::min(size, data.size()));
        }
        if (result == VK_INCOMPLETE) continue;
        if (result != VK_SUCCESS) {
            platform::log::warn(log_target, "could not read the pipeline cache, {}", backend::vulkan::result_description(result));
            return;
        }
        break;
    }
    // 2 and 3.
    std::filesystem::path temporary = path;
    // With process id 77, 0000000000001234.bin gets the temporary name
    // 0000000000001234.77.partial, so two processes saving the same title don't write to one
    // temporary file.
    temporary.replace_extension(fmt::format("{}.partial", ::getpid()));
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::optional<std::string> failure;
    if (error) {
        failure = error.message();
    } else if (auto written = platform::write_file_atomic(
                   path, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()},
                   platform::AtomicWrite{temporary.filename().string()});
               !written) {
        failure = written.error().cause.empty() ? written.error().message : written.error().cause;
    }
    if (failure) {
        platform::log::warn(log_target, "could not save the pipeline cache to {}, {}", path.string(), *failure);
        return;
    }
    // 4.
    platform::log::debug(pipelines_target, "kept {} KB of pipelines in {}", data.size() / 1024, path.string());
}

}  // namespace orvane_gpu::raster::vulkan
