// frd, the friend service, answered as a console with no friends and no
// network.
#include <algorithm>
#include <array>
#include <vector>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/text.h"

namespace orvane_core::services {

namespace {

// The normal word count of each plain reply; every word after the header
// is 0, the result included.
struct ZeroReply {
    std::uint32_t command;
    std::uint32_t normal;
};

constexpr ZeroReply zero_replies[] = {
    {0x1, 2},  {0x2, 2},  {0x11, 2}, {0x22, 2}, {0x4, 1},  {0x20, 1}, {0x21, 1},  {0x32, 1}, {0x5, 5},
    {0x6, 4},  {0x8, 1},  {0xA, 25}, {0xC, 5},  {0xD, 5},  {0xE, 2},  {0xF, 10},  {0x12, 1}, {0x13, 1},
    {0x14, 1}, {0x15, 1}, {0x16, 1}, {0x17, 1}, {0x18, 1}, {0x19, 1}, {0x1A, 1},  {0x1B, 2}, {0x27, 2},
};

// Byte 0 the region, byte 1 0x31 for the Americas else 0x6E, byte 3 the
// language.
std::uint32_t profile_word(const MachineConfig& config) {
    std::uint32_t country = config.region == 1 ? 0x31 : 0x6E;
    return config.region | (country << 8) | (std::uint32_t{config.language} << 24);
}

// "Orvane" in UTF-16, zero-padded to 24 bytes, as six words.
std::array<std::uint32_t, 6> name_words() {
    std::vector<std::uint8_t> name = platform::utf16le_encode("Orvane");
    name.resize(24, 0);
    std::array<std::uint32_t, 6> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = name[4 * i] | (name[4 * i + 1] << 8) | (name[4 * i + 2] << 16) |
                   (static_cast<std::uint32_t>(name[4 * i + 3]) << 24);
    }
    return words;
}

}  // namespace

bool handle_frd_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    switch (command) {
        case 0x7: {
            const std::uint32_t values[] = {profile_word(machine.config), 2};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x9:
            reply_ok(buffer, memory, command, name_words());
            return true;
        case 0xB: {
            const std::uint32_t values[] = {1};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x23: {
            const std::uint32_t values[] = {result_not_connected.raw};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            break;
    }
    const auto* row = std::find_if(std::begin(zero_replies), std::end(zero_replies),
                                   [command](const ZeroReply& r) { return r.command == command; });
    if (row == std::end(zero_replies)) return false;
    write_command_word(buffer, memory, 0, (command << 16) | (row->normal << 6));
    for (std::uint32_t i = 1; i <= row->normal; ++i) write_command_word(buffer, memory, i, 0);
    return true;
}

}  // namespace orvane_core::services
