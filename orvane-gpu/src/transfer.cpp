/*
 * Two ways of moving pixels within guest memory: display_transfer converts between pixel formats
 * and layouts, with optional halving and flipping, and texture_copy moves raw bytes between lines
 * with gaps. A display transfer decodes its flags into a layout and a shape, then offers the job
 * to the rasterizer. If that declines or fails, both ranges are written back and the CPU reads
 * them into buffers, converts, and writes the output buffer back whole. texture_copy runs on the
 * CPU whether or not there is a rasterizer, after the same write-back. Completed jobs of both
 * kinds add to one counter.
 */
#include "orvane_gpu/transfer.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane_gpu {

namespace {

// The largest guest memory: a transfer needing a bigger buffer cannot be
// real and is refused rather than allocated.
constexpr std::uint64_t largest_buffer = 256u << 20;
constexpr std::size_t copy_buffer_bytes = 64 * 1024;
constexpr std::size_t trace_samples = 5;

// Byte counts are computed in 64 bits and clamped here, since a plain cast would wrap: 32768 x
// 32768 pixels of 4 bytes would become 0.
std::uint32_t saturate32(std::uint64_t value) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFF)); }

std::string_view layout_name(bool tiled) { return tiled ? "tiled" : "linear"; }

void write_back_logged(Gpu& gpu, GpuMemory& memory, std::uint32_t address, std::uint64_t size) {
    write_back(gpu, memory, address, saturate32(size));
}

struct TransferShape {
    std::uint32_t input_width, input_height, output_width, output_height;  // output after scaling
    // The area converted, in output pixels: the smaller of the output and the scaled input. Output
    // pixels beyond it keep their old contents.
    std::uint32_t columns, rows;
};

// 2x2 Rgba8 tiled to tiled: each output tile from four input tiles, 16
// input bytes averaged into 4 output bytes, with the general path's
// rounding.
void fast_halve(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const TransferShape& shape) {
    // Tiles are 8x8 pixels, so 256 bytes in Rgba8. Nothing here is bounds-checked: the caller
    // takes this path only when the widths, columns and rows are multiples of 8 and the input
    // covers twice the columns and rows.
    std::uint32_t input_tiles_per_row = shape.input_width / 8;
    std::uint32_t output_tiles_per_row = shape.output_width / 8;
    for (std::uint32_t ty = 0; ty < shape.rows / 8; ++ty) {
        for (std::uint32_t tx = 0; tx < shape.columns / 8; ++tx) {
            std::uint8_t* out = output.data() + (std::uint64_t{ty} * output_tiles_per_row + tx) * 256;
            for (std::uint32_t q = 0; q < 4; ++q) {
                // Bit 0 of q picks the right-hand tile and bit 1 the lower one. With 16 input
                // tiles per row, tx = 3, ty = 1 and q = 2 give 3 * 16 + 6 + 0 = tile 54.
                std::uint64_t tile = std::uint64_t{2 * ty + (q >> 1)} * input_tiles_per_row + 2 * tx + (q & 1);
                const std::uint8_t* in = input.data() + tile * 256;
                for (std::uint32_t k = 0; k < 16; ++k) {
                    for (std::uint32_t byte = 0; byte < 4; ++byte) {
                        // Tile order keeps a 2x2 block in four consecutive pixels, so block k is
                        // the 16 bytes at 16 * k. Averaging byte by byte needs no decoding, as
                        // both sides have the same format.
                        std::uint32_t sum = in[16 * k + byte] + in[16 * k + 4 + byte] + in[16 * k + 8 + byte] +
                                            in[16 * k + 12 + byte];
                        // Input tile q fills quarter q of the output tile, 16 pixels each: q = 2,
                        // k = 5 is pixel 37, at byte 148. Adding 2 rounds halves up, so a sum of 6
                        // gives 2.
                        out[(16 * q + k) * 4 + byte] = static_cast<std::uint8_t>((sum + 2) >> 2);
                    }
                }
            }
        }
    }
}

void general_transfer(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const TransferShape& shape,
                      const TransferLayout& layout, std::uint32_t input_physical) {
    bool tracing = platform::env_var("ORVANE_TRACE_PIXELS").has_value();
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t in_bpp = bytes_per_pixel(layout.input_format);
    std::uint32_t out_bpp = bytes_per_pixel(layout.output_format);
    for (std::uint32_t r = 0; r < shape.rows; ++r) {
        // Flipping counts from the bottom of the whole output, not of the converted rows. With 200
        // rows in an output 240 high, row 0 lands on 239 and row 199 on 40, leaving 0 to 39 as
        // they were.
        std::uint32_t y = layout.flip ? shape.output_height - 1 - r : r;
        for (std::uint32_t c = 0; c < shape.columns; ++c) {
            std::uint64_t out_index = layout.output_tiled ? tiled_index(c, y, shape.output_width)
                                                          : std::uint64_t{y} * shape.output_width + c;
            std::uint64_t out_offset = out_index * out_bpp;
            // A tiled index can pass the end of the buffer when the height is not a whole number
            // of tiles; such pixels are dropped.
            if (out_offset + out_bpp > output.size()) continue;
            std::array<std::uint32_t, 4> sums{};
            std::uint32_t count = 0;
            for (std::uint32_t sy = 0; sy < layout.fy; ++sy) {
                for (std::uint32_t sx = 0; sx < layout.fx; ++sx) {
                    std::uint32_t ix = c * layout.fx + sx;
                    std::uint32_t iy = r * layout.fy + sy;
                    std::uint64_t in_index = layout.input_linear ? std::uint64_t{iy} * shape.input_width + ix
                                                                 : tiled_index(ix, iy, shape.input_width);
                    std::uint64_t in_offset = in_index * in_bpp;
                    // Samples outside the input are left out of the average instead of counting as
                    // black, which is why the divisor is count and not fx * fy.
                    if (in_offset + in_bpp > input.size()) continue;
                    std::uint32_t color = decode_color(layout.input_format, input.subspan(in_offset, in_bpp));
                    for (std::uint32_t ch = 0; ch < 4; ++ch) sums[ch] += (color >> (8 * ch)) & 0xFF;
                    count += 1;
                }
            }
            // Without a sample the pixel keeps the bytes read from memory, and the division below
            // never sees zero.
            if (count == 0) continue;
            std::uint32_t color = 0;
            // Rounds halves up: a sum of 7 over 2 samples gives 4. An average stays within 255, so
            // no channel spills into the next.
            for (std::uint32_t ch = 0; ch < 4; ++ch) color |= ((sums[ch] + count / 2) / count) << (8 * ch);
            if (tracing) seen.insert(color);
            encode_color(layout.output_format, color, output.subspan(out_offset, out_bpp));
        }
    }
    if (tracing && platform::log::enabled(platform::log::Level::Debug, log_target)) {
        std::vector<std::uint32_t> sample;
        // The set has no defined order, so the sample is an arbitrary handful, not the first
        // pixels of the picture.
        for (std::uint32_t color : seen) {
            if (sample.size() == trace_samples) break;
            sample.push_back(color);
        }
        platform::log::debug(log_target, "display transfer input 0x{:08X}: {} distinct pixel(s), sample [{}]",
                             input_physical, seen.size(), fmt::join(sample, ", "));
    }
}

}  // namespace

TransferLayout transfer_layout(std::uint32_t flags) {
    TransferLayout layout;
    layout.flip = (flags & 1) != 0;
    layout.input_linear = (flags & 2) != 0;
    // Bit 5 keeps the input's layout and its absence switches it: tiled input becomes linear when
    // the bit is clear and stays tiled when it is set.
    layout.output_tiled = layout.input_linear != ((flags & 0x20) != 0);
    layout.input_format = transfer_format(flags >> 8);
    layout.output_format = transfer_format(flags >> 12);
    std::uint32_t scaling = (flags >> 24) & 3;
    // Value 1 halves the width only, 2 halves both directions, and 0 and 3 leave the size alone.
    layout.fx = scaling == 1 || scaling == 2 ? 2 : 1;
    layout.fy = scaling == 2 ? 2 : 1;
    return layout;
}

void display_transfer(Gpu& gpu, GpuMemory& memory, std::uint32_t input, std::uint32_t output,
                      std::uint32_t input_dimensions, std::uint32_t output_dimensions, std::uint32_t flags) {
    TransferLayout layout = transfer_layout(flags);
    TransferShape shape{};
    shape.input_width = input_dimensions & 0xFFFF;
    shape.input_height = input_dimensions >> 16;
    std::uint32_t raw_output_width = output_dimensions & 0xFFFF;
    // The output dimensions arrive unscaled, so a width of 480 halved horizontally is 240 pixels
    // in memory.
    shape.output_width = raw_output_width / layout.fx;
    shape.output_height = (output_dimensions >> 16) / layout.fy;
    shape.columns = std::min(shape.output_width, shape.input_width / layout.fx);
    shape.rows = std::min(shape.output_height, shape.input_height / layout.fy);
    std::uint32_t in_bpp = bytes_per_pixel(layout.input_format);
    std::uint32_t out_bpp = bytes_per_pixel(layout.output_format);

    // With bits 0 and 2 both set, the output start moves forward by the width difference for each
    // line but one. Input width 256, output width 240, 400 lines and 3 bytes per pixel give 16 *
    // 399 * 3 = 19152 bytes. This must precede the address translation below, so that the
    // rasterizer and the CPU path use the same start.
    if ((flags & 5) == 5) {
        std::uint64_t narrower = shape.input_width > raw_output_width ? shape.input_width - raw_output_width : 0;
        std::uint64_t lines = shape.output_height > 0 ? shape.output_height - 1 : 0;
        output += static_cast<std::uint32_t>(narrower * lines * out_bpp);
    }
    std::uint32_t input_virtual = gpu_virtual_address(input, memory.linear_base());
    std::uint32_t output_virtual = gpu_virtual_address(output, memory.linear_base());

    if (platform::log::enabled(platform::log::Level::Debug, log_target)) {
        platform::log::debug(log_target, "display transfer: 0x{:08X} {}x{} {} {} -> 0x{:08X} {}x{} {} {} (flags 0x{:08X})",
                             input, shape.input_width, shape.input_height, color_format_name(layout.input_format),
                             layout_name(!layout.input_linear), output, shape.output_width, shape.output_height,
                             color_format_name(layout.output_format), layout_name(layout.output_tiled), flags);
    }
    if (gpu.rasterizer) {
        TransferRequest request{shape.columns,       shape.rows,          layout.fx,           layout.fy,
                                input_virtual,       output_virtual,      shape.input_width,   shape.output_width,
                                shape.output_height, layout.input_format, layout.output_format, layout.flip,
                                layout.input_linear, layout.output_tiled};
        auto done = gpu.rasterizer->gpu_display_transfer(memory, request);
        // An error and a plain false both fall through to the CPU path; only true ends the
        // transfer here.
        if (!done) {
            platform::log::error(log_target, "the GPU could not transfer a buffer, {}", done.error());
        } else if (*done) {
            gpu.stats.display_transfers += 1;
            return;
        }
        // The CPU path works from guest memory, so this has to come before the reads. The output
        // range is included because its old contents are read too.
        write_back_logged(gpu, memory, input_virtual, std::uint64_t{shape.input_width} * shape.input_height * 4);
        write_back_logged(gpu, memory, output_virtual, std::uint64_t{shape.output_width} * shape.output_height * 4);
    }
    // Halving can also leave nothing, as with an input 1 pixel wide. Such a transfer is not
    // counted.
    if (shape.columns == 0 || shape.rows == 0) return;

    std::uint64_t input_bytes = std::uint64_t{shape.input_width} * shape.input_height * in_bpp;
    std::uint64_t output_bytes = std::uint64_t{shape.output_width} * shape.output_height * out_bpp;
    if (input_bytes > largest_buffer || output_bytes > largest_buffer) {
        platform::log::warn(log_target, "display transfer of {}x{} to {}x{} pixels does not fit in guest memory",
                            shape.input_width, shape.input_height, shape.output_width, shape.output_height);
        return;
    }
    std::vector<std::uint8_t> in(static_cast<std::size_t>(input_bytes));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(output_bytes));
    memory.read_bytes(input_virtual, in);
    // The whole output buffer is written back at the end, so it starts from the present contents;
    // otherwise pixels that are not converted would turn to zero.
    memory.read_bytes(output_virtual, out);

    // The flag tests demand no flip, tiled on both sides and 2x2 scaling. The input height need
    // not be a multiple of 8, because the rows are, and twice their number fits in it.
    bool fast = layout.input_format == ColorFormat::Rgba8 && layout.output_format == ColorFormat::Rgba8 &&
                (flags & 0x23) == 0x20 && ((flags >> 24) & 3) == 2 && shape.input_width % 8 == 0 &&
                shape.columns % 8 == 0 && shape.output_width % 8 == 0 && shape.rows % 8 == 0 &&
                2 * std::uint64_t{shape.columns} <= shape.input_width &&
                2 * std::uint64_t{shape.rows} <= shape.input_height;
    if (fast) {
        fast_halve(in, out, shape);
    } else {
        general_transfer(in, out, shape, layout, input);
    }
    memory.write_bytes(output_virtual, out);
    gpu.stats.display_transfers += 1;
}

void texture_copy(Gpu& gpu, GpuMemory& memory, std::uint32_t input, std::uint32_t output, std::uint32_t size_word,
                  std::uint32_t input_line, std::uint32_t output_line) {
    // Only whole 16-byte blocks are copied: 0x2F becomes 0x20.
    std::uint32_t size = size_word & ~0xFu;
    if (size == 0) {
        platform::log::warn(log_target, "texture copy: size 0x{:X} is smaller than one 16-byte block", size_word);
        return;
    }
    struct Side {
        std::uint32_t width, gap;
    };
    auto side = [size](std::uint32_t line) {
        // The low half is the line width and the high half the gap after it, both in 16-byte
        // units: 0x00040010 is 256 bytes, then 64 skipped.
        Side s{(line & 0xFFFF) * 16, (line >> 16) * 16};
        // Without a gap the lines are contiguous, so the whole copy counts as one line and the
        // given width, even zero, does not matter.
        if (s.gap == 0) s.width = size;
        return s;
    };
    Side in = side(input_line);
    Side out = side(output_line);
    // Reached only by a zero width with a gap; it would divide by zero below.
    if (in.width == 0 || out.width == 0) {
        platform::log::warn(log_target, "texture copy: invalid line width (input {}, output {})", in.width, out.width);
        return;
    }
    std::uint32_t input_virtual = gpu_virtual_address(input, memory.linear_base());
    std::uint32_t output_virtual = gpu_virtual_address(output, memory.linear_base());
    if (gpu.rasterizer) {
        for (auto [address, s] : {std::pair{input_virtual, in}, std::pair{output_virtual, out}}) {
            // The span includes the gaps between lines but not one after the last: 512 bytes in
            // lines of 256 with gaps of 64 cover 512 + 64 * 1 = 576.
            write_back_logged(gpu, memory, address, size + std::uint64_t{s.gap} * ((size - 1) / s.width));
        }
    }
    if (platform::log::enabled(platform::log::Level::Debug, log_target)) {
        platform::log::debug(log_target, "texture copy: 0x{:08X} -> 0x{:08X} size 0x{:X}, input {}+{}, output {}+{}",
                             input, output, size, in.width, in.gap, out.width, out.gap);
    }
    // Line segments go through one buffer of at most 64 KiB: the same bytes
    // as a buffer of the shorter line, without its guest-sized allocation.
    std::vector<std::uint8_t> buffer(std::min<std::size_t>({in.width, out.width, copy_buffer_bytes}));
    std::uint32_t in_left = in.width, out_left = out.width, remaining = size;
    while (remaining > 0) {
        // The longest run unbroken on both sides. Input lines of 256 and output lines of 384 give
        // runs of 256, 128, 128 and 256, then repeat.
        std::uint32_t n = std::min(in_left, out_left);
        if (n == 0) {
            platform::log::warn(log_target, "texture copy: stopped on an empty line segment");
            return;
        }
        std::uint32_t chunk = std::min(n, remaining);
        for (std::uint32_t done = 0; done < chunk;) {
            auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), chunk - done));
            auto bytes = std::span(buffer.data(), piece);
            memory.read_bytes(input_virtual + done, bytes);
            memory.write_bytes(output_virtual + done, bytes);
            done += piece;
        }
        // Each side moves on by itself: the gap is skipped only when its own line is used up. The
        // chunk never exceeds what is left of either line, so the subtraction cannot wrap.
        auto advance = [chunk](std::uint32_t& left, std::uint32_t& address, const Side& s) {
            left -= chunk;
            if (left == 0) {
                left = s.width;
                address += chunk + s.gap;
            } else {
                address += chunk;
            }
        };
        advance(in_left, input_virtual, in);
        advance(out_left, output_virtual, out);
        remaining -= chunk;
    }
    gpu.stats.display_transfers += 1;
}

}  // namespace orvane_gpu
