// err:f: the fatal error a game reports before it stops, logged in full and
// kept for the run's report.
#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services {

namespace {

// Answers the err:f requests. handle_err_request picks the command, and for 0x1 report_fatal_error
// decodes the command words, logs them and adds a one-line summary to machine.fatal_errors before
// the success reply is written. What follows the first five words depends on the error type:
// exception details and registers, or a message text.
constexpr char err_log_target[] = "orvane_core::services::err";
constexpr std::uint32_t cpu_exception = 3;
constexpr std::uint32_t message_size = 96;

std::string_view error_type_name(std::uint32_t type) {
    constexpr std::array<std::string_view, 6> names{"generic",      "corrupted",      "card removed",
                                                    "CPU exception", "result failure", "logged"};
    // The bound check matters because the type is a raw guest byte that can reach 255.
    return type < names.size() ? names[type] : "unknown";
}

void report_fatal_error(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    std::uint32_t word1 = read_command_word(buffer, memory, 1);
    std::uint32_t result = read_command_word(buffer, memory, 2);
    std::uint32_t pc = read_command_word(buffer, memory, 3);
    std::uint32_t process = read_command_word(buffer, memory, 4);
    // Word 1 packs three fields: 0x00020103 gives type 3 and revision 1.2.
    std::uint32_t type = word1 & 0xFF;
    std::uint32_t revision_high = (word1 >> 8) & 0xFF;
    std::uint32_t revision_low = word1 >> 16;
    std::string_view name = error_type_name(type);

    platform::log::error(err_log_target, "=== the title reported a fatal error ===");
    platform::log::error(err_log_target, "  type    {} ({})", name, type);
    platform::log::error(err_log_target, "  result  0x{:08X}", result);
    platform::log::error(err_log_target, "  pc      0x{:08X}", pc);
    platform::log::error(err_log_target, "  process 0x{:08X}", process);
    platform::log::error(err_log_target, "  rev     {}.{}", revision_high, revision_low);
    if (type == cpu_exception) {
        std::uint32_t exception = read_command_word(buffer, memory, 5) & 0xFF;
        std::uint32_t fault = read_command_word(buffer, memory, 6);
        platform::log::error(err_log_target, "  exception type {}, fault 0x{:08X}", exception, fault);
        // Registers r0 to r7 are in words 7 to 14.
        for (std::uint32_t r = 0; r < 8; ++r) {
            platform::log::error(err_log_target, "  r{} = 0x{:08X}", r, read_command_word(buffer, memory, 7 + r));
        }
    } else {
        // The message area: an unmapped page reads as zeros, so it gives no
        // message at all.
        std::array<std::uint8_t, message_size> area{};
        // Word 5 starts 20 bytes into the buffer; here the words that hold exception details for
        // the other type are text.
        memory::read_bytes(memory, buffer.address + 4 * 5, area);
        // The text ends at the first zero byte, or after all 96 bytes if there is none.
        auto end = std::find(area.begin(), area.end(), std::uint8_t{0});
        std::string text = platform::utf8_lossy(std::span<const std::uint8_t>(area.begin(), end));
        std::string_view trimmed = platform::trim_white_space(text);
        if (!trimmed.empty()) platform::log::error(err_log_target, "  message \"{}\"", trimmed);
    }
    // Kept for every type, unknown ones included, and without the message text.
    machine.fatal_errors.push_back(fmt::format("{} error 0x{:08X} at pc 0x{:08X}", name, result, pc));
}

}  // namespace

bool handle_err_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    const std::uint32_t command = command_of(header);
    switch (command) {
        // The report must be read before the reply, because both use the same command buffer.
        case 0x1:
            report_fatal_error(machine, buffer);
            reply_result(buffer, machine.memory, command, result_success);
            return true;
        case 0x2:
            reply_result(buffer, machine.memory, command, result_success);
            return true;
        default:
            // False tells the caller that the command was not handled; no reply has been written.
            return false;
    }
}

}  // namespace orvane_core::services
