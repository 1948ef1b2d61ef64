// A dump file cut shorter and shorter: every length opens to an image or
// gives an FsError, and what an opened image serves stays inside the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvane_fs/open_dump.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace {

using testkit::Bytes;

Bytes code_bytes() {
    Bytes code(0x600);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 % 23);
    return code;
}

testkit::NcchSpec game() {
    testkit::NcchSpec spec;
    spec.exheader = testkit::ExheaderSpec{};
    spec.exefs = {{".code", code_bytes()}, {"icon", testkit::to_bytes("icon")}};
    spec.compress_code = true;
    spec.romfs = std::vector<testkit::RomfsFile>{{"dir/file.bin", testkit::to_bytes("file")}};
    spec.romfs_options.level3_log2 = 9;
    return spec;
}

Bytes cartridge() {
    testkit::NcsdSpec spec;
    spec.partitions[0] = testkit::build_ncch(game()).bytes;
    spec.first_partition_offset = 0x200;  // a short header area keeps the loop quick
    return testkit::build_ncsd(spec).bytes;
}

Bytes game_cia() {
    testkit::CiaSpec spec;
    spec.cert_chain_size = 0x40;
    spec.ticket_size = 0x40;
    spec.contents = {{.id = 0, .index = 0, .data = testkit::build_ncch(game()).bytes}};
    return testkit::build_cia(spec).bytes;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(OpenDumpTruncated, EveryLengthOfOneFile) {
    testkit::TempDir dir;
    for (const auto& [name, bytes] : {std::pair{"cartridge", cartridge()}, std::pair{"cia", game_cia()}}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        write(path, bytes);
        auto whole = orvane_fs::open_dump_mapped(path);
        ASSERT_TRUE(whole) << orvane_fs::to_string(whole.error());
        ASSERT_EQ(*orvane_fs::exefs_code(*whole), code_bytes());

        for (std::uintmax_t n = bytes.size(); n-- > 0;) {
            std::filesystem::resize_file(path, n);
            auto image = orvane_fs::open_dump_mapped(path);
            if (!image) continue;
            // Whatever opened lies inside the cut file.
            ASSERT_EQ(image->mapping->size(), n);
            if (auto code = orvane_fs::exefs_section(*image, ".code")) {
                EXPECT_LE(static_cast<std::uint64_t>(code->data() - image->mapping->data()) + code->size(), n);
            }
            // The ExeFS lies before the RomFS's tables, which an open reads:
            // an image that opens has its code whole, never a cut copy.
            auto code = orvane_fs::exefs_code(*image);
            ASSERT_TRUE(code) << n << ": " << orvane_fs::to_string(code.error());
            EXPECT_EQ(*code, code_bytes()) << n;
            if (image->romfs) (void)orvane_fs::romfs_find_file(*image->romfs, "dir/file.bin");
        }
    }
}

}  // namespace
