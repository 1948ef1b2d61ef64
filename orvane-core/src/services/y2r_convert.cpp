// The converter's work: input through the transfers, chroma terms once per
// chroma row, each pixel's channels from the coefficients, the pixels packed
// in the output format and laid out in lines or 8x8 tiles, and the output
// written back through its transfer in pieces.
#include <algorithm>
#include <array>

#include "orvane_core/gpu.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/services/y2r.h"
#include "platform/log.h"

namespace orvane_core::services {
namespace {

constexpr char y2r_log_target[] = "orvane_core::services::y2r";
constexpr std::uint64_t address_space_end = std::uint64_t{1} << 32;
// Contiguous transfers are moved this much at a time.
constexpr std::size_t contiguous_chunk = 0x10000;
constexpr std::uint32_t band_lines = 8;

bool is_yuyv(std::uint32_t input_format) { return input_format >= 4; }
bool is_420(std::uint32_t input_format) { return input_format == 1 || input_format == 3; }
std::uint32_t sample_size(std::uint32_t input_format) { return input_format == 2 || input_format == 3 ? 2 : 1; }

std::uint32_t bytes_per_pixel(std::uint32_t output_format) {
    switch (output_format) {
        case 0: return 4;
        case 1: return 3;
        default: return 2;
    }
}

// Pixel (x, y) of an 8x8 tile in the GPU's tiled order.
std::uint32_t tile_position(std::uint32_t x, std::uint32_t y) {
    return (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2 | (y & 4) << 3;
}

std::uint8_t channel(std::int32_t luma, std::int32_t term) {
    return static_cast<std::uint8_t>(std::clamp((luma + term) >> 8, 0, 255));
}

void put_pixel(std::uint8_t* at, std::uint32_t output_format, std::uint32_t alpha, std::uint8_t r, std::uint8_t g,
               std::uint8_t b) {
    switch (output_format) {
        case 0:
            at[0] = static_cast<std::uint8_t>(alpha);
            at[1] = b;
            at[2] = g;
            at[3] = r;
            return;
        case 1:
            at[0] = b;
            at[1] = g;
            at[2] = r;
            return;
        case 2: {
            const auto word = static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | ((alpha >> 7) & 1));
            at[0] = static_cast<std::uint8_t>(word);
            at[1] = static_cast<std::uint8_t>(word >> 8);
            return;
        }
        default: {
            const auto word = static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
            at[0] = static_cast<std::uint8_t>(word);
            at[1] = static_cast<std::uint8_t>(word >> 8);
            return;
        }
    }
}

// The terms of chroma row `row`, one set per chroma sample.
void chroma_terms(Y2rScratch& scratch, const Y2rCoefficients& c, std::size_t row, std::size_t chroma_width) {
    const std::uint8_t* u = scratch.u.data() + row * chroma_width;
    const std::uint8_t* v = scratch.v.data() + row * chroma_width;
    for (std::size_t k = 0; k < chroma_width; ++k) {
        const std::int32_t uk = u[k];
        const std::int32_t vk = v[k];
        scratch.r_terms[k] = 8 * c[5] + 192 + c[1] * vk;
        scratch.g_terms[k] = 8 * c[6] + 192 - c[3] * uk - c[2] * vk;
        scratch.b_terms[k] = 8 * c[7] + 192 + c[4] * uk;
    }
}

// The input as planes: `y` of width x padded_lines samples, `u` and `v` of
// chroma_rows rows of width / 2; what lies past the picture stays zero.
void read_input(memory::Memory& memory, Y2rState& state, std::size_t width, std::size_t lines,
                std::size_t padded_lines, std::size_t chroma_rows) {
    Y2rScratch& s = state.scratch;
    const std::size_t chroma_width = width / 2;
    s.y.assign(width * padded_lines, 0);
    s.u.assign(chroma_width * chroma_rows, 0);
    s.v.assign(chroma_width * chroma_rows, 0);
    if (is_yuyv(state.input_format)) {
        s.yuyv.assign(width * lines * 2, 0);
        read_transfer(memory, state.transfers[y2r_input_yuyv], 1, s.yuyv, s.piece);
        for (std::size_t i = 0; i < width * lines / 2; ++i) {
            s.y[2 * i] = s.yuyv[4 * i];
            s.u[i] = s.yuyv[4 * i + 1];
            s.y[2 * i + 1] = s.yuyv[4 * i + 2];
            s.v[i] = s.yuyv[4 * i + 3];
        }
        return;
    }
    const std::uint32_t size = sample_size(state.input_format);
    const std::size_t chroma_samples = chroma_width * (is_420(state.input_format) ? (lines + 1) / 2 : lines);
    read_transfer(memory, state.transfers[y2r_input_y], size, std::span{s.y}.first(width * lines), s.piece);
    read_transfer(memory, state.transfers[y2r_input_u], size, std::span{s.u}.first(chroma_samples), s.piece);
    read_transfer(memory, state.transfers[y2r_input_v], size, std::span{s.v}.first(chroma_samples), s.piece);
}

// The first `size` bytes of the output through the output transfer, after
// the GPU has written back what it holds of the span the pieces cover.
void write_output(Machine& machine, const Y2rTransfer& transfer, std::span<const std::uint8_t> output) {
    const std::uint64_t unit = std::max<std::uint64_t>(transfer.unit, 1);
    const std::uint64_t step = unit + transfer.gap;
    const std::uint64_t span = output.size() / unit * step;
    const std::uint64_t room = address_space_end - transfer.address;
    const std::uint64_t covered = std::min({span, room, std::uint64_t{0xFFFFFFFF}});
    gpu_write_back(machine, transfer.address, static_cast<std::uint32_t>(covered));

    const std::uint64_t piece = transfer.gap == 0 ? contiguous_chunk : unit;
    const std::uint64_t advance = transfer.gap == 0 ? contiguous_chunk : step;
    std::uint64_t address = transfer.address;
    for (std::size_t done = 0; done < output.size() && address < address_space_end; done += piece) {
        const std::uint64_t length = std::min({piece, output.size() - done, address_space_end - address});
        memory::write_bytes(machine.memory, static_cast<std::uint32_t>(address),
                            output.subspan(done, static_cast<std::size_t>(length)));
        address += advance;
    }
}

}  // namespace

void read_transfer(memory::Memory& memory, const Y2rTransfer& transfer, std::uint32_t sample_size,
                   std::span<std::uint8_t> out, std::vector<std::uint8_t>& piece) {
    const std::uint64_t size = sample_size == 2 ? 2 : 1;
    std::uint64_t unit = std::max<std::uint64_t>(transfer.unit, size);
    std::uint64_t step = unit + transfer.gap;
    // Without a gap the pieces follow one another; when each piece holds
    // whole samples, bigger pieces take the same bytes.
    if (transfer.gap == 0 && unit % size == 0) {
        unit = contiguous_chunk;
        step = contiguous_chunk;
    }
    std::uint64_t address = transfer.address;
    std::size_t gathered = 0;
    if (size == 1) {
        while (gathered < out.size() && address < address_space_end) {
            const std::uint64_t length = std::min({unit, out.size() - gathered, address_space_end - address});
            memory::read_bytes(memory, static_cast<std::uint32_t>(address),
                               out.subspan(gathered, static_cast<std::size_t>(length)));
            gathered += static_cast<std::size_t>(std::min<std::uint64_t>(unit, out.size() - gathered));
            address += step;
        }
        return;
    }
    piece.resize(static_cast<std::size_t>(unit));
    while (gathered < out.size() && address < address_space_end) {
        const auto length = static_cast<std::size_t>(std::min(unit, address_space_end - address));
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(length), piece.end(), 0);
        memory::read_bytes(memory, static_cast<std::uint32_t>(address), std::span{piece}.first(length));
        for (std::size_t at = 0; at < piece.size() && gathered < out.size(); at += 2) out[gathered++] = piece[at];
        address += step;
    }
}

void convert_yuv_to_rgb(Machine& machine) {
    Y2rState& state = machine.y2r;
    const std::uint32_t width = state.line_width;
    const std::uint32_t lines = state.lines;
    if (width == 0 || lines == 0 || width % 8 != 0) {
        platform::log::warn(y2r_log_target, "y2r: nothing to convert, {}x{}", width, lines);
        return;
    }
    if (width > y2r_max_line_width || lines > y2r_max_lines) {
        platform::log::warn(y2r_log_target, "y2r: a {}x{} picture is more than the converter takes", width, lines);
        return;
    }
    if (state.rotation != 0) {
        platform::log::warn(y2r_log_target, "y2r: rotation {} is not done, the image comes out upright",
                            state.rotation);
    }

    // A last, partial band is worked whole; only the picture's own bytes
    // are written out.
    const std::size_t padded_lines = (std::size_t{lines} + band_lines - 1) / band_lines * band_lines;
    const bool half_rows = is_420(state.input_format);
    const std::size_t chroma_rows = half_rows ? padded_lines / 2 : padded_lines;
    const std::size_t chroma_width = width / 2;
    read_input(machine.memory, state, width, lines, padded_lines, chroma_rows);

    Y2rScratch& s = state.scratch;
    const std::uint32_t bpp = bytes_per_pixel(state.output_format);
    s.output.assign(std::size_t{width} * padded_lines * bpp, 0);
    s.r_terms.resize(chroma_width);
    s.g_terms.resize(chroma_width);
    s.b_terms.resize(chroma_width);
    const Y2rCoefficients& c = state.coefficients;
    const std::size_t tiles_per_band = width / 8;
    std::size_t terms_row = chroma_rows;  // none yet
    for (std::size_t y = 0; y < padded_lines; ++y) {
        const std::size_t row = half_rows ? y / 2 : y;
        if (row != terms_row) {
            chroma_terms(s, c, row, chroma_width);
            terms_row = row;
        }
        const std::uint8_t* luma = s.y.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
            const std::int32_t scaled = c[0] * std::int32_t{luma[x]};
            const std::size_t k = x / 2;
            std::size_t pixel = y * width + x;
            if (state.block_alignment) {
                const std::size_t tile = y / 8 * tiles_per_band + x / 8;
                pixel = tile * 64 + tile_position(static_cast<std::uint32_t>(x % 8), static_cast<std::uint32_t>(y % 8));
            }
            put_pixel(s.output.data() + pixel * bpp, state.output_format, state.alpha, channel(scaled, s.r_terms[k]),
                      channel(scaled, s.g_terms[k]), channel(scaled, s.b_terms[k]));
        }
    }
    write_output(machine, state.transfers[y2r_output], std::span{s.output}.first(std::size_t{width} * lines * bpp));
}

}  // namespace orvane_core::services
