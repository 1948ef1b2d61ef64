/*
 * Encodes generated pixels into image files and checks what the picture loader makes of them: the
 * format it finds, the size it scales to, the error text for files it can't read, and the result
 * delivered from another thread. The pixels are made by pattern(), turned into file bytes by
 * encode() and stored by write_file(), so expected values follow from known input. The thread test
 * goes through receive(), which polls the one-shot channel until the result arrives or the wait
 * runs out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <fstream>
#include <thread>

#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include "orvane/library/pictures.h"
#include "testkit/counting_allocator.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::library;

// A picture whose every pixel differs from its neighbours.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height, int channels) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
    // Byte 40 is 280 + 3 = 283, kept as 27; the i / 13 term stops the pattern from repeating after
    // every 256 bytes.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
    return pixels;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    // The encoder may call this several times with parts of one file, so each part is appended.
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

enum class Format { Png, Jpeg, Bmp, Webp };

std::vector<std::uint8_t> encode(Format format, std::uint32_t width, std::uint32_t height,
                                 const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    switch (format) {
        case Format::Png: stbi_write_png_to_func(append_bytes, &out, w, h, 4, rgba.data(), w * 4); break;
        case Format::Jpeg: stbi_write_jpg_to_func(append_bytes, &out, w, h, 4, rgba.data(), 95); break;
        case Format::Bmp: stbi_write_bmp_to_func(append_bytes, &out, w, h, 4, rgba.data()); break;
        case Format::Webp: {
            std::uint8_t* encoded = nullptr;
            // The library allocates the output; it is copied into the vector and must be released
            // with WebPFree.
            const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &encoded);
            out.assign(encoded, encoded + size);
            WebPFree(encoded);
            break;
        }
    }
    return out;
}

TEST(LibraryPictures, FormatsAreKnownByTheirContent) {
    testkit::TempDir dir;
    // None of these 24 alpha values is 0, which matters for WebP: its lossless mode may alter the
    // colours of fully transparent pixels.
    const std::vector<std::uint8_t> rgba = pattern(6, 4, 4);
    struct Case {
        std::string name;
        Format format;
        bool exact;  // lossless
    };
    // Each extension names a different format from the content, so a loader that went by the name
    // would fail.
    const std::vector<Case> cases = {
        {"png.jpg", Format::Png, true},
        {"jpeg.png", Format::Jpeg, false},
        {"webp.bmp", Format::Webp, true},
        {"bmp.webp", Format::Bmp, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, encode(c.format, 6, 4, rgba));
        auto picture = load_picture(dir / c.name);
        ASSERT_TRUE(picture) << picture.error().message;
        EXPECT_EQ((*picture)->width, 6u);
        EXPECT_EQ((*picture)->height, 4u);
        ASSERT_EQ((*picture)->rgba.size(), rgba.size());
        if (c.exact && c.format != Format::Bmp) EXPECT_EQ((*picture)->rgba, rgba);
    }
}

TEST(LibraryPictures, LargePicturesAreScaledToTheLimit) {
    testkit::TempDir dir;
    struct Case {
        std::uint32_t width, height;
        bool background;
        std::uint32_t expect_width, expect_height;
    };
    // The longer side is brought down to 2560 for the background or 1280 for the camera, and the
    // other follows: 4000x1000 is scaled by 0.64 to 2560x640, 1000x4000 by 0.32 to 320x1280. In
    // 1281x3 the height comes to 2.998 and must round to 3, not be cut to 2. A side equal to the
    // limit stays.
    const std::vector<Case> cases = {
        {4000, 1000, true, 2560, 640},
        {1000, 4000, false, 320, 1280},
        {1281, 3, false, 1280, 3},
        {5000, 1, false, 1280, 1},  // 0.256 rounds to 0, kept at 1
        {2560, 2560, true, 2560, 2560},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const fs::path path = dir / "big.bmp";
        write_file(path, encode(Format::Bmp, c.width, c.height, pattern(c.width, c.height, 4)));
        auto picture = decode_picture(path, c.background ? background_picture_limit : camera_picture_limit);
        ASSERT_TRUE(picture) << picture.error().message;
        EXPECT_EQ(picture->width, c.expect_width);
        EXPECT_EQ(picture->height, c.expect_height);
        EXPECT_EQ(picture->rgba.size(), std::size_t{c.expect_width} * c.expect_height * 4);
    }
    // One that fits is the decoded picture itself, not resampled.
    const std::vector<std::uint8_t> rgba = pattern(1280, 720, 4);
    write_file(dir / "fits.png", encode(Format::Png, 1280, 720, rgba));
    auto fits = load_picture(dir / "fits.png");
    ASSERT_TRUE(fits);
    EXPECT_EQ((*fits)->width, 1280u);
    EXPECT_EQ((*fits)->rgba, rgba);
}

TEST(LibraryPictures, BadFilesGiveTheirPathAndCause) {
    testkit::TempDir dir;
    const auto failure = [&](const fs::path& path) {
        auto picture = load_picture(path);
        EXPECT_FALSE(picture);
        // A picture that loads against expectation gives an empty text, which fails the caller's
        // check too.
        return picture ? std::string() : picture.error().message;
    };
    // The header's size is refused before any pixel is decoded.
    std::vector<std::uint8_t> wide = encode(Format::Png, 20'000, 10, std::vector<std::uint8_t>(20'000 * 10 * 4, 9));
    write_file(dir / "wide.png", wide);
    // Marked after the encoding, whose own large buffers would otherwise count. The decoded
    // picture would take 20000 * 10 * 4 = 800,000 bytes, far above the 65,536 that bound a single
    // allocation here.
    testkit::mark_allocations();
    const std::string wide_text = failure(dir / "wide.png");
    EXPECT_LT(testkit::allocations_since_mark().largest, std::size_t{64} << 10);
    EXPECT_EQ(wide_text, "could not open " + (dir / "wide.png").string() + ", it is 20000x10, larger than Orvane reads");
    std::vector<std::uint8_t> jpeg = encode(Format::Jpeg, 64, 64, pattern(64, 64, 4));
    jpeg.resize(150);
    write_file(dir / "cut.jpg", jpeg);
    EXPECT_TRUE(failure(dir / "cut.jpg").starts_with("could not open " + (dir / "cut.jpg").string() + ", "));

    write_file(dir / "text.png", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'});
    EXPECT_TRUE(failure(dir / "text.png").starts_with("could not open " + (dir / "text.png").string() + ", "));
    EXPECT_TRUE(failure(dir / "missing.png").starts_with("could not open " + (dir / "missing.png").string() + ", "));
    // A FIFO is never opened for reading, which would wait for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    EXPECT_TRUE(failure(dir / "pipe.png").starts_with("could not open " + (dir / "pipe.png").string() + ", "));
    fs::create_directory(dir / "folder.png");
    EXPECT_TRUE(failure(dir / "folder.png").starts_with("could not open " + (dir / "folder.png").string() + ", "));
}

template <class T>
T receive(OneShotReceiver<T>& receiver) {
    // Waits at least 6000 * 5 ms = 30 s before giving up. The value is looked at before gone, so a
    // result still counts when its sender has already ended.
    for (int i = 0; i < 6000; ++i) {
        Received<T> got = receiver.try_receive();
        if (got.value) return std::move(*got.value);
        EXPECT_FALSE(got.gone);
        if (got.gone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "nothing arrived";
    return T{};
}

TEST(LibraryPictures, TheBackgroundArrivesPremultipliedFromItsThread) {
    testkit::TempDir dir;
    // Colours are multiplied by alpha / 255: 200 * 128 / 255 is 100.4, stored as 100. Alpha 0
    // turns white into 0, 0, 0 and alpha 255 leaves the pixel as it was.
    const std::vector<std::uint8_t> rgba{200, 100, 50, 128, 255, 255, 255, 0, 10, 20, 30, 255};
    write_file(dir / "bg.png", encode(Format::Png, 3, 1, rgba));
    auto receiver = start_picture_thread(dir / "bg.png");
    BackgroundPicture picture = receive(receiver);
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_EQ(picture->rgba, (std::vector<std::uint8_t>{100, 50, 25, 128, 0, 0, 0, 0, 10, 20, 30, 255}));

    // A failure is sent as the one result too, so receive() succeeds and the error sits inside the
    // value.
    auto failing = start_picture_thread(dir / "missing.png");
    BackgroundPicture missing = receive(failing);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("could not open " + (dir / "missing.png").string() + ", "));
    // After its one result the sender is gone.
    for (int i = 0; i < 200 && !failing.try_receive().gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The thread may still be ending after it has sent, so the loop above gives it about a second
    // first; gone must then hold on a further call.
    EXPECT_TRUE(failing.try_receive().gone);
}

}  // namespace
