#pragma once
// The extended header: how the title's code is laid out and what it may do.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_fs/error.h"

namespace orvane_fs {

struct Exheader {
    // System control info (0x000-0x1FF).
    std::string title;
    bool code_compressed = false;
    bool sd_application = false;
    std::uint16_t remaster_version = 0;
    std::uint32_t text_address = 0;
    std::uint32_t text_pages = 0;
    std::uint32_t text_size = 0;
    std::uint32_t stack_size = 0;
    std::uint32_t rodata_address = 0;
    std::uint32_t rodata_pages = 0;
    std::uint32_t rodata_size = 0;
    std::uint32_t data_address = 0;
    std::uint32_t data_pages = 0;
    std::uint32_t data_size = 0;
    std::uint32_t bss_size = 0;
    std::vector<std::uint64_t> dependencies;  // zero ids dropped, order kept
    std::uint64_t save_data_size = 0;
    std::uint64_t jump_id = 0;

    // Access control info (0x200 on).
    std::uint64_t aci_program_id = 0;
    std::uint32_t core_version = 0;
    std::uint8_t flag1_upper = 0;  // bits 4-7 of 0x20C, shifted down
    bool flag2_bit0 = false;
    bool flag2_bit1 = false;
    std::uint8_t ideal_processor = 0;
    std::uint8_t affinity_mask = 0;
    std::uint8_t memory_mode = 0;  // the system mode mapped to 0..4, see memory_mode_of
    std::uint8_t priority = 0;
    std::vector<std::string> services;  // empty names dropped, order kept
    std::uint8_t resource_limit_category = 0;

    // Kernel capabilities.
    std::array<std::uint32_t, 6> svc_mask{};  // bit n in word n / 32 at position n % 32
    std::uint16_t kernel_version = 0;
    std::uint32_t handle_table_size = 0x200;
    std::uint8_t memory_type = 0;  // 0 application, 1 system, 2 base
    bool shared_device_memory = false;

    bool svc_enabled(unsigned call) const { return call < 192 && ((svc_mask[call / 32] >> (call % 32)) & 1); }
};

// The system mode (bits 4-7 of 0x20E) as the boot sizes memory from it:
// 0 64 MiB, 1 96 MiB, 2 80 MiB, 3 72 MiB, 4 32 MiB.
constexpr std::uint8_t memory_mode_of(std::uint8_t system_mode) {
    switch (system_mode) {
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    default: return 0;  // 0, 1 and anything past 5
    }
}

inline constexpr std::size_t exheader_min_size = 0x3E0;
inline constexpr std::size_t exheader_read_size = 0x400;

// Takes the extended header's bytes (0x400 are normally handed over).
FsResult<Exheader> parse_exheader(std::span<const std::uint8_t> data);

}  // namespace orvane_fs
