// Pack pictures: PNG files decoded into RGBA8 with their mip chains.
#include <algorithm>
#include <array>
#include <csetjmp>
#include <limits>

#include <fmt/format.h>
#include <png.h>

#include "orvane_gpu/pack/texture_pack.h"
#include "platform/file.h"

namespace orvane_gpu::pack {
namespace {

constexpr std::uint32_t largest_picture_side = 8192;
constexpr std::size_t read_buffer_size = 8192;
// What the decoder may take for one picture.
constexpr png_alloc_size_t decoder_memory_limit = png_alloc_size_t{1} << 30;

// The file read through a buffer of read_buffer_size bytes.
struct PngSource {
    platform::File file;
    // Where the next refill reads from, which is past the bytes already in the buffer.
    std::uint64_t offset = 0;
    std::array<std::uint8_t, read_buffer_size> buffer{};
    // The unread bytes run from start up to end; when the two are equal the buffer is empty and
    // has to be refilled.
    std::size_t start = 0;
    std::size_t end = 0;
    // Kept here rather than in the reading function, so the text png_error is given outlives that
    // function's inner block.
    std::string failure;
};

// libpng reports errors by a long jump out of the decoder: nothing with a
// destructor may live on the frames it jumps over, so the decoder works in
// this record and in plain C frames only.
struct PngDecode {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string error;
};

void png_error_to_text(png_structp png, png_const_charp message) {
    auto* decode = static_cast<PngDecode*>(png_get_error_ptr(png));
    // The text is copied before the jump, since the message may lie in a frame that the jump
    // discards.
    decode->error = message;
    // Control goes to the setjmp in decode_png. libpng requires that an error handler does not
    // return.
    png_longjmp(png, 1);
}

// With no handler of its own libpng would print its warnings to standard error.
void png_warning_ignored(png_structp, png_const_charp) {}

void png_read_from(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // libpng expects exactly count bytes and has no way to be told of fewer, so the loop refills
    // until all are copied or ends in png_error. With 10 bytes left and 25 wanted, it copies 10,
    // refills and copies 15.
    while (count > 0) {
        if (source->start == source->end) {
            std::size_t read = 0;
            {
                // Gone before the long jump of png_error, which runs no destructor.
                auto got = source->file.read_at(source->offset, source->buffer);
                if (!got) source->failure = got.error().cause;
                else if (*got == 0) source->failure = "the file ends early";
                else read = *got;
            }
            // Zero stands for both a failed read and the end of the file; failure already says
            // which.
            if (read == 0) png_error(png, source->failure.c_str());
            source->offset += read;
            source->start = 0;
            source->end = read;
        }
        std::size_t take = std::min(count, source->end - source->start);
        std::copy_n(source->buffer.data() + source->start, take, out);
        source->start += take;
        out += take;
        count -= take;
    }
}

// Filled in as decoding goes, so after a false return the caller can still tell a refused size
// from a decoder error.
struct DecodedRows {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int colour_type = 0;
    std::size_t row_bytes = 0;
    bool refused = false;  // a side outside 1 to 8192
    bool too_big = false;
};

// Reads the header and, when the size is acceptable, every row into
// `pixels`. Returns false with the decoder's error or the refusal in
// `decode.error` or `rows`. No object with a destructor lives in this frame,
// and nothing in it makes or changes a string.
bool decode_png(PngDecode& decode, PngSource& source, DecodedRows& rows, std::vector<std::uint8_t>& pixels,
                std::vector<png_bytep>& row_pointers) {
    // The jump target has to be set before the libpng calls below, any of which may fail. An error
    // brings control back here with a nonzero value. What the references name belongs to the
    // caller, so it outlives the jump.
    if (setjmp(png_jmpbuf(decode.png)) != 0) return false;
    png_set_read_fn(decode.png, &source, png_read_from);
    png_set_chunk_malloc_max(decode.png, decoder_memory_limit);
    png_read_info(decode.png, decode.info);
    rows.width = png_get_image_width(decode.png, decode.info);
    rows.height = png_get_image_height(decode.png, decode.info);
    // Checked from the header alone, before memory is taken for the rows.
    if (rows.width < 1 || rows.width > largest_picture_side || rows.height < 1 ||
        rows.height > largest_picture_side) {
        rows.refused = true;
        return false;
    }
    png_set_expand(decode.png);  // palettes, transparency chunks, samples under 8 bits
    // Samples of 16 bits are cut to 8, so each channel is one byte, as to_rgba expects.
    png_set_strip_16(decode.png);
    // Lets png_read_image run the passes of an interlaced file itself.
    png_set_interlace_handling(decode.png);
    // The transformations have to be set before this call, and the colour type and row size asked
    // for after it: only then do they describe the converted rows. A palette picture, for one,
    // then reports RGB or RGBA.
    png_read_update_info(decode.png, decode.info);
    rows.colour_type = png_get_color_type(decode.png, decode.info);
    rows.row_bytes = png_get_rowbytes(decode.png, decode.info);
    // At most 8192 rows of 8192 pixels of 4 bytes: far inside size_t.
    if (rows.row_bytes > std::size_t{largest_picture_side} * 4) {
        rows.too_big = true;
        return false;
    }
    pixels.resize(rows.row_bytes * rows.height);
    row_pointers.resize(rows.height);
    // The pointers reach into pixels, which must not be resized until the image is read.
    for (std::uint32_t y = 0; y < rows.height; ++y) row_pointers[y] = pixels.data() + std::size_t{y} * rows.row_bytes;
    png_read_image(decode.png, row_pointers.data());
    // Reads on to the end of the file, so one cut off after its image data still fails.
    png_read_end(decode.png, nullptr);
    return true;
}

// The decoded rows as RGBA8, first file row first or last.
std::expected<std::vector<std::uint8_t>, std::string> to_rgba(const DecodedRows& rows,
                                                              std::vector<std::uint8_t>&& pixels, bool flip_rows) {
    unsigned channels = 0;
    switch (rows.colour_type) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: return std::unexpected(std::string("its palette was not expanded"));
    }
    // The loop below reads width * channels bytes from each row, so a shorter row has to be
    // refused.
    if (rows.row_bytes < std::size_t{rows.width} * channels) return std::unexpected(std::string("it is too big"));
    // Rows that are already RGBA, in the wanted order and without padding, are handed over without
    // a copy.
    if (channels == 4 && !flip_rows && rows.row_bytes == std::size_t{rows.width} * 4) return std::move(pixels);
    std::vector<std::uint8_t> out(std::size_t{rows.width} * rows.height * 4);
    for (std::uint32_t y = 0; y < rows.height; ++y) {
        // With a height of 4 and flip_rows set, output row 0 comes from file row 3.
        std::uint32_t from = flip_rows ? rows.height - 1 - y : y;
        const std::uint8_t* in = pixels.data() + std::size_t{from} * rows.row_bytes;
        std::uint8_t* to = out.data() + std::size_t{y} * rows.width * 4;
        for (std::uint32_t x = 0; x < rows.width; ++x, in += channels, to += 4) {
            switch (channels) {
            case 1: to[0] = to[1] = to[2] = in[0]; to[3] = 255; break;
            case 2: to[0] = to[1] = to[2] = in[0]; to[3] = in[1]; break;
            case 3: to[0] = in[0]; to[1] = in[1]; to[2] = in[2]; to[3] = 255; break;
            default: std::copy_n(in, 4, to); break;
            }
        }
    }
    return out;
}

}  // namespace

PackLevel halve_picture(std::span<const std::uint8_t> level, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& out) {
    // Halves round down but stay at least 1, so 5x1 becomes 2x1.
    const std::uint32_t new_width = std::max(width / 2, 1u);
    const std::uint32_t new_height = std::max(height / 2, 1u);
    std::vector<std::uint8_t> halved(std::size_t{new_width} * new_height * 4);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        // Clamping matters when a side is 1: 2 * x + 1 would be 1, outside the picture, and reads
        // pixel 0 again. For a longer odd side the last row or column is not read: a width of 5
        // uses columns 0 to 3.
        return level.data() + (std::size_t{std::min(y, height - 1)} * width + std::min(x, width - 1)) * 4;
    };
    std::uint8_t* to = halved.data();
    for (std::uint32_t y = 0; y < new_height; ++y) {
        for (std::uint32_t x = 0; x < new_width; ++x, to += 4) {
            const std::array<const std::uint8_t*, 4> four{pixel(2 * x, 2 * y), pixel(2 * x + 1, 2 * y),
                                                          pixel(2 * x, 2 * y + 1), pixel(2 * x + 1, 2 * y + 1)};
            std::uint32_t alpha_sum = 0;
            for (const std::uint8_t* p : four) alpha_sum += p[3];
            for (unsigned c = 0; c < 3; ++c) {
                std::uint32_t sum = 0;
                // Colours are weighted by alpha so that invisible pixels do not tint the edges.
                // One pixel of red 200 and alpha 255 beside three of alpha 0 gives (51000 + 127) /
                // 255 = 200, where a plain average with black would give 50. When all four alphas
                // are 0 the weights would divide by zero, so the plain average is taken.
                if (alpha_sum > 0) {
                    for (const std::uint8_t* p : four) sum += std::uint32_t{p[c]} * p[3];
                    to[c] = static_cast<std::uint8_t>((sum + alpha_sum / 2) / alpha_sum);
                } else {
                    for (const std::uint8_t* p : four) sum += p[c];
                    to[c] = static_cast<std::uint8_t>((sum + 2) / 4);
                }
            }
            // Adding 2 rounds to the nearest value: a sum of 255 gives 257 / 4 = 64.
            to[3] = static_cast<std::uint8_t>((alpha_sum + 2) / 4);
        }
    }
    // The level is added behind whatever out already holds, which lets read_pack_picture build the
    // whole chain in one buffer.
    out.insert(out.end(), halved.begin(), halved.end());
    // The offset is left at 0, and a caller that appends to earlier levels has to set it.
    return {0, new_width, new_height};
}

std::expected<PackPicture, std::string> read_pack_picture(const std::filesystem::path& path, bool flip_rows,
                                                          std::uint32_t largest_side) {
    auto file = platform::File::open(path);
    if (!file) return std::unexpected(file.error().cause.empty() ? file.error().message : file.error().cause);
    // On the heap, which keeps the 8192-byte buffer off the stack.
    auto source = std::make_unique<PngSource>();
    source->file = std::move(*file);

    PngDecode decode;
    // libpng keeps the address of decode for png_error_to_text, so the record has to stay in place
    // until the decoder is destroyed.
    decode.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decode, png_error_to_text, png_warning_ignored);
    if (decode.png) decode.info = png_create_info_struct(decode.png);
    if (!decode.png || !decode.info) {
        png_destroy_read_struct(decode.png ? &decode.png : nullptr, nullptr, nullptr);
        return std::unexpected(std::string("the decoder could not be made"));
    }
    DecodedRows rows;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> row_pointers;
    bool decoded = decode_png(decode, *source, rows, pixels, row_pointers);
    // Freed on success and failure alike, ahead of the returns below.
    png_destroy_read_struct(&decode.png, &decode.info, nullptr);
    // The two refusals come before decode.error, which is empty when decode_png stops for one of
    // them.
    if (rows.refused) return std::unexpected(fmt::format("it is {}x{}", rows.width, rows.height));
    if (rows.too_big) return std::unexpected(std::string("it is too big"));
    if (!decoded) return std::unexpected(decode.error);

    auto rgba = to_rgba(rows, std::move(pixels), flip_rows);
    if (!rgba) return std::unexpected(rgba.error());

    std::uint32_t width = rows.width;
    std::uint32_t height = rows.height;
    std::vector<std::uint8_t> level0 = std::move(*rgba);
    // A limit of 0 could not be met, as halving stops at 1, and the loop below would not end.
    largest_side = std::max(largest_side, 1u);
    // Both sides have to fit: 4096x1024 with a limit of 1024 goes through 2048x512 to 1024x256.
    // The result becomes the first level of the chain.
    while (width > largest_side || height > largest_side) {
        std::vector<std::uint8_t> smaller;
        PackLevel next = halve_picture(level0, width, height, smaller);
        level0 = std::move(smaller);
        width = next.width;
        height = next.height;
    }

    PackPicture picture;
    picture.width = width;
    picture.height = height;
    // Levels that each have a quarter of the one before add up to about a third more.
    picture.pixels.reserve(level0.size() + level0.size() / 3 + 64);
    picture.pixels.insert(picture.pixels.end(), level0.begin(), level0.end());
    picture.levels.push_back({0, width, height});
    // The chain runs down to 1x1, so 4x2 is followed by 2x1 and 1x1. A picture of 1x1 has just its
    // own level.
    while (picture.levels.back().width >= 2 || picture.levels.back().height >= 2) {
        const PackLevel last = picture.levels.back();
        const std::size_t bytes = std::size_t{last.width} * last.height * 4;
        // halve_picture appends to picture.pixels, which may move its storage, so it is given a
        // copy of the last level to read from.
        std::vector<std::uint8_t> source_level(picture.pixels.begin() + static_cast<std::ptrdiff_t>(last.offset),
                                               picture.pixels.begin() + static_cast<std::ptrdiff_t>(last.offset + bytes));
        PackLevel next = halve_picture(source_level, last.width, last.height, picture.pixels);
        // Levels lie end to end. For 4x2 the first takes 32 bytes, so the second starts at 32 and,
        // with its 8 bytes, the third at 40.
        next.offset = last.offset + bytes;
        picture.levels.push_back(next);
    }
    return picture;
}

}  // namespace orvane_gpu::pack
