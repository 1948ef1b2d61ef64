/*
 * Checks the two ways of reading files: an open File that is read at offsets, and
 * read_regular_file, which takes a whole file up to a size limit. Real pipes, folders, links and a
 * device are put in place of files, because opening or reading those can block or go on without
 * end. Errors are compared by cause and by message, as users get to see that text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "testkit/testkit.h"

namespace {

TEST(OpenFiles, ReadsAtOffsetsWithinTheSizeTakenAtOpen) {
    testkit::TempDir dir;
    auto path = dir.write("data.bin", "0123456789");
    auto file = platform::File::open(path);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->size(), 10u);
    std::uint8_t buffer[4] = {};
    // The length asked for is that of the buffer, and the value returned is how many bytes were
    // filled in.
    EXPECT_EQ(file->read_at(3, buffer).value(), 4u);
    EXPECT_EQ(std::string(buffer, buffer + 4), "3456");
    // Two of the four bytes remain from offset 8 in a file of 10, so 2 is returned. Reading at or
    // past the end gives 0 and is not an error.
    EXPECT_EQ(file->read_at(8, buffer).value(), 2u);  // short at the end
    EXPECT_EQ(file->read_at(10, buffer).value(), 0u);
    // As a signed 64-bit file offset this would be -16, so it has to be compared with the size
    // before it reaches the system.
    EXPECT_EQ(file->read_at(0xFFFFFFFFFFFFFFF0, buffer).value(), 0u);
    // Growing the file later does not change the size it was opened with.
    dir.write("data.bin", "0123456789abcdef");
    EXPECT_EQ(file->size(), 10u);
    platform::File moved = std::move(*file);
    // The open file moves along with its size, so reads go on through the new object.
    EXPECT_EQ(moved.read_at(0, buffer).value(), 4u);
}

TEST(OpenFiles, OnlyRegularFilesOpenAndAFifoDoesNotBlock) {
    testkit::TempDir dir;
    auto fifo = dir / "pipe";
    // Nobody writes to this pipe, so an ordinary blocking open for reading would wait here forever
    // and hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::string cause;
    };
    const Case cases[] = {{fifo, "not a regular file"},
                          {dir.path(), "Is a directory"},
                          {dir / "missing", "No such file or directory"}};
    for (const auto& c : cases) {
        auto file = platform::File::open(c.path);
        ASSERT_FALSE(file) << c.path;
        EXPECT_EQ(file.error().cause, c.cause);
        EXPECT_EQ(file.error().message, "could not open " + c.path.string() + ", " + c.cause);
    }
}

// What a user or a pack leaves in place of a file: each bad case is refused
// at once, without blocking and without reading what it would give.
TEST(RegularFiles, OnlyRegularFilesWithinTheLimitAreRead) {
    testkit::TempDir dir;
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto zero = dir / "zero";
    // /dev/zero never ends, so a reader that trusted the end of the file would not stop. Together
    // with linked.txt it shows that links are followed and the target's type decides.
    std::filesystem::create_symlink("/dev/zero", zero);
    auto large = dir.write("large.bin", "x");
    // One byte over the limit, 4,194,305 in all, to pin the exact boundary; the last check shrinks
    // the file to 4,194,304 and it is read.
    std::filesystem::resize_file(large, (std::uint64_t{4} << 20) + 1);  // sparse
    auto good = dir.write("good.txt", "[cheat]\n");
    auto linked = dir / "linked.txt";
    std::filesystem::create_symlink(good, linked);
    struct Case {
        std::filesystem::path path;
        std::string cause;  // empty: read
    };
    const Case cases[] = {{fifo, "not a regular file"},
                          {zero, "not a regular file"},
                          {large, "larger than 4 MiB"},
                          {dir.path(), "Is a directory"},
                          {dir / "missing", "No such file or directory"},
                          {good, ""},
                          {linked, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto bytes = platform::read_regular_file(c.path, std::uint64_t{4} << 20);
        if (c.cause.empty()) {
            ASSERT_TRUE(bytes) << bytes.error().message;
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "[cheat]\n");
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().cause, c.cause);
            EXPECT_TRUE(bytes.error().message.ends_with(", " + c.cause)) << bytes.error().message;
        }
    }
    // Exactly at the limit is still read.
    std::filesystem::resize_file(large, std::uint64_t{4} << 20);
    EXPECT_EQ(platform::read_regular_file(large, std::uint64_t{4} << 20).value().size(), std::size_t{4} << 20);
}

// A unit is used only if it divides the limit evenly: 3,072 is 3 KiB, while 1,048,577, one more
// than a MiB, is given in bytes so that the text stays exact.
TEST(RegularFiles, LimitsAreShownInTheirLargestWholeUnit) {
    EXPECT_EQ(platform::size_limit_text(std::uint64_t{64} << 20), "64 MiB");
    EXPECT_EQ(platform::size_limit_text(std::uint64_t{3} << 10), "3 KiB");
    EXPECT_EQ(platform::size_limit_text((std::uint64_t{1} << 20) + 1), "1048577 bytes");
}

}  // namespace
