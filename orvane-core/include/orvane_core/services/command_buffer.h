#pragma once
// The requesting thread's IPC command buffer at its TLS address + 0x80. A
// service reads the request from it and overwrites it with the reply, so a
// handler reads every parameter before it writes the first reply word.
//
// Request header (word 0): command id in bits 16-31, normal words in bits
// 6-11, translate words in bits 0-5. Reply header: (command << 16) |
// (normal words << 6) | translate words, the normal words counting the result
// in word 1; reply values follow from word 2.
//
// Every word goes through guest memory's read and write paths: a word across
// a page end takes the slow road, an unmapped word reads 0 and a write to it
// is dropped (the page is noted once). Nothing here fails.
#include <cstdint>
#include <span>

#include "orvane_core/memory/memory.h"
#include "orvane_core/services/result_code.h"

namespace orvane_core::services {

inline constexpr std::uint32_t command_buffer_offset = 0x80;
inline constexpr std::uint32_t static_buffer_offset = 0x180;

// Translate descriptors of replies.
inline constexpr std::uint32_t move_one_handle = 0x10;
inline constexpr std::uint32_t copy_one_handle = 0x00000000;
inline constexpr std::uint32_t copy_two_handles = 0x04000000;

struct CommandBuffer {
    std::uint32_t address = 0;  // word 0
    bool operator==(const CommandBuffer&) const = default;
};

inline CommandBuffer command_buffer_at(std::uint32_t tls) { return CommandBuffer{tls + command_buffer_offset}; }

inline constexpr std::uint32_t command_of(std::uint32_t header) { return header >> 16; }
inline constexpr std::uint32_t normal_words(std::uint32_t header) { return (header >> 6) & 0x3F; }
inline constexpr std::uint32_t translate_words(std::uint32_t header) { return header & 0x3F; }

// Word n is at address + 4 * n, wrapping at 32 bits.
std::uint32_t read_command_word(CommandBuffer buffer, memory::Memory& memory, std::uint32_t n);
void write_command_word(CommandBuffer buffer, memory::Memory& memory, std::uint32_t n, std::uint32_t value);
// Word n is the low half, word n + 1 the high half.
std::uint64_t read_command_u64(CommandBuffer buffer, memory::Memory& memory, std::uint32_t n);

// (command << 16) | 0x40, then the result.
void reply_result(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command, ResultCode result);
// Success with the values from word 2; the header's normal count is masked
// to six bits.
void reply_ok(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command,
              std::span<const std::uint32_t> values = {});
// Success moving one handle: (command << 16) | 0x42, 0, 0x10, handle.
void reply_moved_handle(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command, std::uint32_t handle);
// Success with the values, followed by the request's own translate words
// unchanged; they are read before anything is written.
void reply_ok_echo_translate(CommandBuffer buffer, memory::Memory& memory, std::uint32_t header,
                             std::span<const std::uint32_t> values = {});

struct StaticBuffer {
    std::uint32_t address = 0;
    std::uint32_t size = 0;  // bytes
    bool operator==(const StaticBuffer&) const = default;
};

// Static buffer i of the thread whose TLS is given: its descriptor word at
// TLS + 0x180 + 8 * i (size in bits 14-31), its address in the word after.
StaticBuffer static_buffer(std::uint32_t tls, memory::Memory& memory, std::uint32_t i);

}  // namespace orvane_core::services
