// cfg: configuration blocks, region, unique value and model, all made up
// from the machine's configuration.
#include "orvane_core/services/cfg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services {

namespace {

constexpr std::uint32_t max_name_units = 10;

// Whole little-endian floats, as many as fit.
constexpr std::array<std::uint32_t, 8> block_50005_floats{
    0x42780000,  // 62.0
    0x43908000,  // 289.0
    0x4299999A,  // 76.8
    0x423851EC,  // 46.08
    0x41200000,  // 10.0
    0x40A00000,  // 5.0
    0x425E51EC,  // 55.58
    0x41AC8F5C,  // 21.57
};

void put_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The user name as UTF-16 code units, at most ten; a character outside the
// basic plane takes two and is left out whole when only one would fit.
std::vector<std::uint16_t> name_units(const std::string& name) {
    return platform::utf16_units_limited(name, max_name_units);
}

// The bytes of a block that fit in `size`; the rest of the answer is zeros.
std::vector<std::uint8_t> block_bytes(const MachineConfig& config, std::uint32_t block, std::uint32_t size) {
    std::vector<std::uint8_t> bytes;
    switch (block) {
        case 0x00050001:
        case 0x000C0000:
            break;
        case 0x00050005: {
            std::uint32_t count = std::min<std::uint32_t>(size / 4, block_50005_floats.size());
            for (std::uint32_t i = 0; i < count; ++i) put_u32(bytes, block_50005_floats[i]);
            break;
        }
        case 0x00070001:
            if (size >= 1) bytes = {1};
            break;
        case 0x00090000: {
            std::uint32_t count = std::min<std::uint32_t>(size, 8);
            for (std::uint32_t i = 0; i < count; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(config.console_id >> (8 * i)));
            }
            break;
        }
        case 0x000A0000:
            for (std::uint16_t unit : name_units(config.user_name)) {
                if (bytes.size() + 2 > size) break;
                bytes.push_back(static_cast<std::uint8_t>(unit));
                bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
            }
            break;
        case 0x000A0001:
        case 0x000D0000:
            if (size >= 2) bytes = {1, 1};
            break;
        case 0x000A0002:
            if (size >= 1) bytes = {config.language};
            break;
        case 0x000B0000:
        case 0x000B0001:
            if (size >= 4) bytes = {0, 0, 0, static_cast<std::uint8_t>(config.region == 1 ? 49 : 110)};
            break;
        default:
            platform::log::debug(cfg_log_target, "cfg: block 0x{:08X} is not implemented, returning zeroes", block);
            break;
    }
    return bytes;
}

// Writes `size` bytes at the destination: the block's bytes, then zeros. The
// size is the guest's, up to 4 GiB, so the answer is laid down one page-sized
// piece at a time; each piece ends at a page end, so an unmapped page is
// noted once.
void write_block(memory::Memory& memory, std::uint32_t destination, std::uint32_t size,
                 std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, memory::page_size> piece{};
    std::uint64_t done = 0;
    while (done < size) {
        const auto at = static_cast<std::uint32_t>(destination + done);
        const std::uint64_t length =
            std::min<std::uint64_t>(memory::page_size - (at & (memory::page_size - 1)), size - done);
        std::memset(piece.data(), 0, length);
        if (done < bytes.size()) {
            std::size_t from_block = std::min<std::size_t>(bytes.size() - done, length);
            std::memcpy(piece.data(), bytes.data() + done, from_block);
        }
        memory::write_bytes(memory, at, std::span<const std::uint8_t>(piece.data(), length));
        done += length;
    }
}

}  // namespace

std::uint64_t console_unique_value(const MachineConfig& config) { return config.console_id & 0x0000FFFFFFFFFFFF; }

bool handle_cfg_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    if (header < 0x00010000 || header > 0x0006FFFF) return false;
    memory::Memory& memory = machine.memory;
    const MachineConfig& config = machine.config;
    const std::uint32_t command = command_of(header);
    switch (command) {
        case 0x1: {  // a configuration block
            std::uint32_t size = read_command_word(buffer, memory, 1);
            std::uint32_t block = read_command_word(buffer, memory, 2);
            std::uint32_t destination = read_command_word(buffer, memory, 4);
            write_block(memory, destination, size, block_bytes(config, block, size));
            reply_result(buffer, memory, command, result_success);
            return true;
        }
        case 0x2: {  // region
            const std::uint32_t values[] = {config.region};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x3: {  // unique value
            std::uint64_t unique = console_unique_value(config);
            const std::uint32_t values[] = {static_cast<std::uint32_t>(unique),
                                            static_cast<std::uint32_t>(unique >> 32)};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x4: {  // whether the region is the Americas
            const std::uint32_t values[] = {config.region == 1 ? 1u : 0u};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x5: {  // model: 3 for a New 3DS
            const std::uint32_t values[] = {config.new_3ds ? 3u : 0u};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x6: {
            const std::uint32_t values[] = {1};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace orvane_core::services
