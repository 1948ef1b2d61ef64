#pragma once
// What the machine keeps of the YUV-to-RGB converter "y2r:u": the formats,
// the picture size, the coefficients, the alpha value and the five guest
// transfers the game set, in the order saved states record them, and the
// conversion's working buffers, which are not state.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane_core::services {

// A guest-memory transfer: pieces of `unit` bytes, `gap` bytes skipped after
// each.
struct Y2rTransfer {
    std::uint32_t address = 0;  // guest virtual
    std::uint16_t unit = 0;
    std::uint16_t gap = 0;
    bool operator==(const Y2rTransfer&) const = default;
};

// Indices of `Y2rState::transfers`.
enum Y2rTransferIndex : std::size_t { y2r_input_y, y2r_input_u, y2r_input_v, y2r_input_yuyv, y2r_output };

// A conversion's working buffers, kept between conversions so that repeated
// conversions of one size allocate nothing. Their contents mean nothing
// outside a conversion, so any two compare equal.
struct Y2rScratch {
    std::vector<std::uint8_t> y;     // luma samples, whole bands
    std::vector<std::uint8_t> u;     // chroma samples, whole chroma rows
    std::vector<std::uint8_t> v;
    std::vector<std::uint8_t> yuyv;  // interleaved input before it is split
    std::vector<std::uint8_t> piece;  // one transfer piece of 16-bit samples
    std::vector<std::int32_t> r_terms;  // one chroma row's terms
    std::vector<std::int32_t> g_terms;
    std::vector<std::int32_t> b_terms;
    std::vector<std::uint8_t> output;   // the converted picture, whole bands
    bool operator==(const Y2rScratch&) const { return true; }
};

using Y2rCoefficients = std::array<std::int32_t, 8>;

// The console's four standard sets (c0 to c7), chosen by index modulo 4.
inline constexpr std::array<Y2rCoefficients, 4> y2r_standard_coefficients{{
    {256, 358, 182, 88, 453, -5743, 4334, -7259},
    {256, 403, 119, 47, 475, -6451, 2684, -7505},
    {298, 408, 208, 100, 516, -7134, 4338, -8859},
    {298, 458, 136, 54, 540, -7940, 2460, -9249},
}};

struct Y2rState {
    std::uint32_t input_format = 0;   // 0 4:2:2 8-bit, 1 4:2:0 8-bit, 2 4:2:2 16-bit, 3 4:2:0 16-bit, 4+ YUYV
    std::uint32_t output_format = 0;  // 0 RGB32, 1 RGB24, 2 RGB555, 3+ RGB565
    std::uint32_t rotation = 0;       // only 0 is carried out
    bool block_alignment = false;     // 8x8 tiles instead of lines
    std::uint32_t line_width = 0;     // 16-bit
    std::uint32_t lines = 0;          // 16-bit
    Y2rCoefficients coefficients = y2r_standard_coefficients[0];
    std::uint32_t standard_coefficient = 0;  // the index last chosen
    std::uint32_t alpha = 0xFF;              // 16-bit
    std::uint32_t spatial_dithering = 0;     // stored and read back only
    std::uint32_t temporal_dithering = 0;
    std::uint32_t reserved = 0;  // no command sets or reads it
    bool transfer_end_interrupt = false;  // stored and read back only
    std::array<Y2rTransfer, 5> transfers{};  // Y, U, V, YUYV, output
    std::optional<std::uint32_t> end_event;  // "y2r:u end", one reference held
    Y2rScratch scratch;
    bool operator==(const Y2rState&) const = default;
};

}  // namespace orvane_core::services
