#pragma once
// The two-call listings of Vulkan (count, then data) with their answers kept
// in bounds: a driver's count is capped, a shrinking or growing answer is
// taken at its word only up to what was handed over, and VK_INCOMPLETE
// starts the listing again a few times before it counts as a failure.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <vector>

#include "orvane_gpu/backend/vulkan/vk.h"

namespace orvane_gpu::backend::vulkan {

// More than any driver lists of anything; past it the list is cut short.
inline constexpr std::uint32_t listing_limit = 4096;
inline constexpr int listing_attempts = 8;

// `call(count*, items*)` returns a VkResult.
template <class T, class Call>
std::expected<std::vector<T>, VkResult> enumerate(Call call) {
    for (int attempt = 0; attempt < listing_attempts; ++attempt) {
        std::uint32_t count = 0;
        VkResult result = call(&count, nullptr);
        if (result != VK_SUCCESS && result != VK_INCOMPLETE) return std::unexpected(result);
        const bool capped = count > listing_limit;
        count = std::min(count, listing_limit);
        std::vector<T> items(count, T{});
        result = call(&count, items.data());
        if (result == VK_INCOMPLETE && !capped) continue;
        if (result != VK_SUCCESS && result != VK_INCOMPLETE) return std::unexpected(result);
        items.resize(std::min<std::size_t>(count, items.size()));
        return items;
    }
    return std::unexpected(VK_INCOMPLETE);
}

// The same for a listing call that returns nothing.
template <class T, class Call>
std::vector<T> enumerate_all(Call call) {
    std::uint32_t count = 0;
    call(&count, nullptr);
    count = std::min(count, listing_limit);
    std::vector<T> items(count, T{});
    call(&count, items.data());
    items.resize(std::min<std::size_t>(count, items.size()));
    return items;
}

}  // namespace orvane_gpu::backend::vulkan
