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
    EXPECT_EQ(file->read_at(3, buffer).value(), 4u);
    EXPECT_EQ(std::string(buffer, buffer + 4), "3456");
    EXPECT_EQ(file->read_at(8, buffer).value(), 2u);  // short at the end
    EXPECT_EQ(file->read_at(10, buffer).value(), 0u);
    EXPECT_EQ(file->read_at(0xFFFFFFFFFFFFFFF0, buffer).value(), 0u);
    // Growing the file later does not change the size it was opened with.
    dir.write("data.bin", "0123456789abcdef");
    EXPECT_EQ(file->size(), 10u);
    platform::File moved = std::move(*file);
    EXPECT_EQ(moved.read_at(0, buffer).value(), 4u);
}

TEST(OpenFiles, OnlyRegularFilesOpenAndAFifoDoesNotBlock) {
    testkit::TempDir dir;
    auto fifo = dir / "pipe";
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

}  // namespace
