// Reading requests from and writing replies into a command buffer.
#include "orvane_core/services/command_buffer.h"

#include <array>

namespace orvane_core::services {

// Addresses a command buffer as 32-bit words, word n lying at buffer.address + 4 * n, and builds
// whole replies from single word writes. Word 0 is the header: the command in the upper 16 bits,
// the number of normal words from bit 6 and the number of translate words in the low six bits.
// Word 1 of a reply holds the result. Replies land on the request's own words, so a caller must
// read the arguments it still needs before the first write.
std::uint32_t read_command_word(CommandBuffer buffer, memory::Memory& memory, std::uint32_t n) {
    return memory::read_u32(memory, buffer.address, 4 * n);
}

void write_command_word(CommandBuffer buffer, memory::Memory& memory, std::uint32_t n, std::uint32_t value) {
    memory::write_u32(memory, buffer.address, 4 * n, value);
}

std::uint64_t read_command_u64(CommandBuffer buffer, memory::Memory& memory, std::uint32_t n) {
    std::uint64_t low = read_command_word(buffer, memory, n);
    std::uint64_t high = read_command_word(buffer, memory, n + 1);
    return low | (high << 32);
}

void reply_result(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command, ResultCode result) {
    write_command_word(buffer, memory, 0, (command << 16) | 0x40);
    write_command_word(buffer, memory, 1, result.raw);
}

void reply_ok(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command,
              std::span<const std::uint32_t> values) {
    auto count = static_cast<std::uint32_t>(values.size());
    // The count covers the result word too: two values for command 5 give (5 << 16) | (3 << 6) =
    // 0x000500C0.
    write_command_word(buffer, memory, 0, (command << 16) | (((count + 1) << 6) & 0xFC0));
    write_command_word(buffer, memory, 1, 0);
    for (std::uint32_t i = 0; i < count; ++i) write_command_word(buffer, memory, 2 + i, values[i]);
}

void reply_moved_handle(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command, std::uint32_t handle) {
    // 0x42 announces one normal word, the result, and two translate words, the descriptor and the
    // handle.
    write_command_word(buffer, memory, 0, (command << 16) | 0x42);
    write_command_word(buffer, memory, 1, 0);
    write_command_word(buffer, memory, 2, move_one_handle);
    write_command_word(buffer, memory, 3, handle);
}

void reply_ok_echo_translate(CommandBuffer buffer, memory::Memory& memory, std::uint32_t header,
                             std::span<const std::uint32_t> values) {
    // The reply overwrites the request in place, so the translate words are
    // saved first; six bits allow at most 63 of them.
    const std::uint32_t normal = normal_words(header);
    const std::uint32_t translate = translate_words(header);
    std::array<std::uint32_t, 64> saved{};
    for (std::uint32_t i = 0; i < translate; ++i) saved[i] = read_command_word(buffer, memory, normal + 1 + i);

    auto count = static_cast<std::uint32_t>(values.size());
    // With header 0x00050042 and one value this gives 0x00050082, and the two saved words move
    // from words 2 and 3 to words 3 and 4.
    write_command_word(buffer, memory, 0, (header & 0xFFFF0000) + ((count + 1) << 6) + translate);
    write_command_word(buffer, memory, 1, 0);
    for (std::uint32_t i = 0; i < count; ++i) write_command_word(buffer, memory, 2 + i, values[i]);
    for (std::uint32_t i = 0; i < translate; ++i) write_command_word(buffer, memory, count + 2 + i, saved[i]);
}

StaticBuffer static_buffer(std::uint32_t tls, memory::Memory& memory, std::uint32_t i) {
    // Entries are 8 bytes apart, descriptor first and address second; the descriptor's low 14 bits
    // are dropped, so 0x00040002 yields 16.
    std::uint32_t descriptor = memory::read_u32(memory, tls, static_buffer_offset + 8 * i);
    std::uint32_t address = memory::read_u32(memory, tls, static_buffer_offset + 4 + 8 * i);
    return StaticBuffer{address, descriptor >> 14};
}

}  // namespace orvane_core::services
