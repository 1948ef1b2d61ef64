#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "fs_test_util.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/rom_image.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace {

using orvane_fs::FsError;
using testkit::Bytes;

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether any of our descriptors still refers to `path` (a removed file
// shows as the path with " (deleted)" after it).
bool descriptor_open_on(const std::filesystem::path& path) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().starts_with(path.string())) return true;
    }
    return false;
}

testkit::BuiltNcch sample(bool compressed) {
    testkit::NcchSpec spec;
    spec.exheader = testkit::ExheaderSpec{};
    Bytes code(0x3000, 0);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i % 61);
    spec.exefs = {{".code", code}, {"icon", testkit::to_bytes("icon")}};
    spec.compress_code = compressed;
    spec.romfs = std::vector<testkit::RomfsFile>{{"a/b.txt", testkit::to_bytes("contents of b")}};
    return testkit::build_ncch(spec);
}

TEST(FsMappedDump, OwnedBytes) {
    auto dump = orvane_fs::MappedDump::from_bytes(testkit::to_bytes("abc"), "memory");
    EXPECT_EQ(dump->size(), 3u);
    EXPECT_EQ(dump->path(), "memory");
    EXPECT_EQ(as_text(Bytes(dump->bytes().begin(), dump->bytes().end())), "abc");
    EXPECT_FALSE(dump->truncated());
    EXPECT_EQ(orvane_fs::MappedDump::from_bytes({})->size(), 0u);
}

TEST(FsMappedDump, MapFailures) {
    testkit::TempDir dir;
    auto missing = orvane_fs::MappedDump::map(dir / "missing.3ds");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<FsError::Io>());
    auto text = orvane_fs::to_string(missing.error());
    // The caller names the dump; the error carries the cause alone.
    EXPECT_EQ(text, "i/o error: No such file or directory");
    EXPECT_FALSE(orvane_fs::MappedDump::map(dir.path()));

    auto empty = orvane_fs::MappedDump::map(dir.write("empty.3ds", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->size(), 0u);
    EXPECT_FALSE(orvane_fs::open_ncch(*empty, 0));
}

TEST(FsMappedDump, ImageOutlivesTheCallersReferenceAndTheFileName) {
    testkit::TempDir dir;
    auto built = sample(true);
    auto path = dir.write("game.cxi", as_text(built.bytes));
    // The probe sees a descriptor that is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(descriptor_open_on(path));
    ::close(fd);

    auto dump = orvane_fs::MappedDump::map(path);
    ASSERT_TRUE(dump) << orvane_fs::to_string(dump.error());
    EXPECT_EQ((*dump)->path(), path);
    EXPECT_EQ((*dump)->size(), built.bytes.size());
    EXPECT_FALSE(descriptor_open_on(path));

    std::weak_ptr<const orvane_fs::MappedDump> watch = *dump;
    auto image = orvane_fs::open_ncch(std::move(*dump), 0);
    ASSERT_TRUE(image) << orvane_fs::to_string(image.error());
    dump->reset();
    std::filesystem::remove(path);
    EXPECT_FALSE(descriptor_open_on(path));
    EXPECT_EQ(watch.use_count(), 1);

    auto code = orvane_fs::exefs_code(*image);
    ASSERT_TRUE(code) << orvane_fs::to_string(code.error());
    EXPECT_EQ(code->size(), 0x3000u);
    EXPECT_EQ((*code)[0x1234], 0x1234 % 61);
    auto file = orvane_fs::romfs_find_file(*image->romfs, "a/b.txt");
    ASSERT_TRUE(file);
    const auto& romfs = *image->romfs;
    auto bytes = image->mapping->bytes().subspan(romfs.level3_offset + romfs.file_data_offset + file->data_offset,
                                                 file->data_size);
    EXPECT_EQ(as_text(Bytes(bytes.begin(), bytes.end())), "contents of b");

    // The last holder takes the mapping with it.
    { auto gone = std::move(*image); }
    EXPECT_TRUE(watch.expired());
}

TEST(FsMappedDump, AFileTruncatedUnderTheImage) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed code" : "plain code");
        testkit::TempDir dir;
        auto built = sample(compressed);
        ASSERT_EQ(built.code_compressed, compressed);
        auto path = dir.write("game.cxi", as_text(built.bytes));
        auto dump = orvane_fs::MappedDump::map(path);
        ASSERT_TRUE(dump);
        auto image = orvane_fs::open_ncch(std::move(*dump), 0);
        ASSERT_TRUE(image);
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);

        // The pages read as zeros: the code is an error or zeros, never a crash.
        auto code = orvane_fs::exefs_code(*image);
        if (code) {
            EXPECT_TRUE(std::all_of(code->begin(), code->end(), [](std::uint8_t b) { return b == 0; }));
        }
        EXPECT_TRUE(image->mapping->truncated());
        EXPECT_EQ(image->mapping->size(), built.bytes.size());  // the length known at open
        auto exheader = orvane_fs::exheader_bytes(*image);
        EXPECT_EQ(exheader.size(), 0x400u);
        EXPECT_EQ(exheader[0], 0);
        // What was parsed at opening stays.
        EXPECT_TRUE(orvane_fs::romfs_find_file(*image->romfs, "a/b.txt"));
        // Opening the shrunk mapping again fails cleanly.
        EXPECT_FALSE(orvane_fs::open_ncch(image->mapping, 0));
    }
}

}  // namespace
