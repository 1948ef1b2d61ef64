// The y2r:u service: the converter's settings, its transfers and the end
// event; a conversion runs whole inside the request that starts it.
#include <array>
#include <initializer_list>
#include <span>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/services/y2r.h"
#include "service_objects.h"

namespace orvane_core::services {
namespace {

constexpr char end_event_name[] = "y2r:u end";
constexpr char end_event_handle_name[] = "y2r:u end event";

std::uint32_t end_event(Machine& machine) {
    Y2rState& state = machine.y2r;
    if (!state.end_event) state.end_event = insert_held_object(machine.kernel, kernel::Event{end_event_name});
    return *state.end_event;
}

// Two coefficients a word: the even one in the low half.
std::array<std::uint32_t, 4> packed(const Y2rCoefficients& c) {
    std::array<std::uint32_t, 4> words{};
    for (std::size_t k = 0; k < words.size(); ++k) {
        words[k] = static_cast<std::uint32_t>(c[2 * k + 1]) << 16 | (static_cast<std::uint32_t>(c[2 * k]) & 0xFFFF);
    }
    return words;
}

std::int32_t signed_half(std::uint32_t half) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(half)); }

void choose_standard(Y2rState& state, std::uint32_t index) {
    state.standard_coefficient = index & 0xFF;
    state.coefficients = y2r_standard_coefficients[index & 3];
}

}  // namespace

bool handle_y2r_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    Y2rState& state = machine.y2r;
    const std::uint32_t command = command_of(header);
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    auto low_byte = [&](std::uint32_t n) { return word(n) & 0xFF; };
    auto answer = [&](std::initializer_list<std::uint32_t> values) {
        reply_ok(buffer, memory, command, std::span{values.begin(), values.size()});
    };
    auto answer_words = [&](std::span<const std::uint32_t> values) { reply_ok(buffer, memory, command, values); };
    auto set_transfer = [&](std::size_t index) {
        state.transfers[index] = Y2rTransfer{word(1), static_cast<std::uint16_t>(word(3)),
                                             static_cast<std::uint16_t>(word(4))};
    };

    switch (command) {
        case 0x01: state.input_format = low_byte(1); break;
        case 0x02: answer({state.input_format}); return true;
        case 0x03: state.output_format = low_byte(1); break;
        case 0x04: answer({state.output_format}); return true;
        case 0x05: state.rotation = low_byte(1); break;
        case 0x06: answer({state.rotation}); return true;
        case 0x07: state.block_alignment = low_byte(1) != 0; break;
        case 0x08: answer({state.block_alignment ? 1u : 0u}); return true;
        case 0x09: state.spatial_dithering = low_byte(1); break;
        case 0x0A: answer({state.spatial_dithering}); return true;
        case 0x0B: state.temporal_dithering = low_byte(1); break;
        case 0x0C: answer({state.temporal_dithering}); return true;
        case 0x0D: state.transfer_end_interrupt = low_byte(1) != 0; break;
        case 0x0E: answer({state.transfer_end_interrupt ? 1u : 0u}); return true;
        case 0x0F: {
            const std::uint32_t event = end_event(machine);
            reply_copied_handle(buffer, memory, command, kernel::new_handle(machine.kernel, event, end_event_handle_name));
            return true;
        }
        case 0x10: set_transfer(y2r_input_y); break;
        case 0x11: set_transfer(y2r_input_u); break;
        case 0x12: set_transfer(y2r_input_v); break;
        case 0x13: set_transfer(y2r_input_yuyv); break;
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x19: answer({1}); return true;  // finished: conversions never run on
        case 0x18: set_transfer(y2r_output); break;
        case 0x1A: state.line_width = word(1) & 0xFFFF; break;
        case 0x1B: answer({state.line_width}); return true;
        case 0x1C: state.lines = word(1) & 0xFFFF; break;
        case 0x1D: answer({state.lines}); return true;
        case 0x1E:
            for (std::uint32_t k = 0; k < 4; ++k) {
                const std::uint32_t value = word(k + 1);
                state.coefficients[2 * k] = signed_half(value);
                state.coefficients[2 * k + 1] = signed_half(value >> 16);
            }
            break;
        case 0x1F: answer_words(packed(state.coefficients)); return true;
        case 0x20: choose_standard(state, word(1)); break;
        case 0x21: answer_words(packed(y2r_standard_coefficients[word(1) & 3])); return true;
        case 0x22: state.alpha = word(1) & 0xFFFF; break;
        case 0x23: answer({state.alpha}); return true;
        case 0x24:
        case 0x27: break;  // dithering weights are not kept; stopping has nothing to stop
        case 0x25: answer_words(std::array<std::uint32_t, 8>{}); return true;
        case 0x26:
            convert_yuv_to_rgb(machine);
            kernel::signal_event(machine.kernel, end_event(machine));
            break;
        case 0x28:
        case 0x2A: answer({0}); return true;
        case 0x29: {
            const std::uint32_t formats = word(1);
            const std::uint32_t size = word(2);
            const std::uint32_t choice = word(3);
            state.input_format = formats & 0xFF;
            state.output_format = (formats >> 8) & 0xFF;
            state.rotation = (formats >> 16) & 0xFF;
            state.block_alignment = formats > 0xFFFFFF;
            state.line_width = size & 0xFFFF;
            state.lines = size >> 16;
            choose_standard(state, choice);
            state.alpha = choice >> 16;
            break;
        }
        case 0x2B:
        case 0x2C: {
            Y2rState fresh;
            fresh.end_event = state.end_event;
            state = std::move(fresh);
            break;
        }
        case 0x2D:
            answer({(state.input_format & 0xFF) | (state.output_format & 0xFF) << 8 | (state.rotation & 0xFF) << 16 |
                        (state.block_alignment ? 1u : 0u) << 24,
                    (state.line_width & 0xFFFF) | (state.lines & 0xFFFF) << 16,
                    (state.standard_coefficient & 0xFF) | (state.alpha & 0xFFFF) << 16});
            return true;
        default: return false;
    }
    reply_ok(buffer, memory, command);
    return true;
}

}  // namespace orvane_core::services
