#pragma once
// CityHash64, version 1.1: a fast non-cryptographic 64-bit hash. The texture
// cache compares textures' bytes by it.
#include <cstdint>
#include <span>

namespace platform {

std::uint64_t cityhash64(std::span<const std::uint8_t> bytes);

}  // namespace platform
