// Every prefix of a well-formed image, handed to every reader: each gives a
// value or an FsError (a cut-short image can only give ReadPastEnd), and the
// sanitizers see no read outside the prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "orvane_fs/cia.h"
#include "orvane_fs/exefs.h"
#include "orvane_fs/exheader.h"
#include "orvane_fs/ncch.h"
#include "orvane_fs/ncsd.h"
#include "testkit/dump_builder.h"

namespace {

using orvane_fs::FsError;
using testkit::Bytes;

enum class Container { Ncch, Ncsd, Cia };

// The image's own readers may only find it cut short.
template <class T>
void expect_value_or_past_end(const orvane_fs::FsResult<T>& r, const char* reader, std::size_t length) {
    if (!r) {
        EXPECT_TRUE(std::holds_alternative<FsError::ReadPastEnd>(r.error().value))
            << reader << " on " << length << " bytes: " << orvane_fs::to_string(r.error());
    }
}

std::span<const std::uint8_t> from(std::span<const std::uint8_t> data, std::uint64_t offset) {
    return offset <= data.size() ? data.subspan(offset) : std::span<const std::uint8_t>{};
}

// Every reader on `data`; the NCCH readers on the NCCH at `ncch_at`.
void read_all(Container kind, std::span<const std::uint8_t> data, std::uint64_t ncch_at,
              const testkit::BuiltNcch& layout) {
    const std::size_t n = data.size();
    auto ncsd = orvane_fs::parse_ncsd_header(data);
    auto cia = orvane_fs::parse_cia(data);
    auto icon = orvane_fs::cia_smdh(data);
    if (kind == Container::Ncsd) expect_value_or_past_end(ncsd, "ncsd", n);
    if (kind == Container::Cia) expect_value_or_past_end(cia, "cia", n);
    if (kind == Container::Cia && icon) {
        EXPECT_EQ(icon->size(), 0x36C0u);
    }

    auto ncch = from(data, ncch_at);
    expect_value_or_past_end(orvane_fs::parse_ncch_header(ncch), "ncch", n);
    expect_value_or_past_end(orvane_fs::parse_exheader(from(ncch, layout.exheader_offset)), "exheader", n);
    expect_value_or_past_end(orvane_fs::parse_exefs_header(from(ncch, layout.exefs_offset)), "exefs", n);
}

// Hands every prefix of `image` to the readers, each prefix placed at the
// very end of its own allocation so that one byte too far is an overflow.
void for_every_prefix(Container kind, const Bytes& image, std::uint64_t ncch_at, const testkit::BuiltNcch& layout) {
    auto buffer = std::make_unique<std::uint8_t[]>(image.size());
    for (std::size_t n = 0; n <= image.size(); ++n) {
        std::uint8_t* start = buffer.get() + (image.size() - n);
        std::memcpy(start, image.data(), n);
        read_all(kind, {start, n}, ncch_at, layout);
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "first failing prefix: " << n << " bytes";
            return;
        }
    }
}

testkit::BuiltNcch sample_ncch() {
    testkit::NcchSpec spec;
    spec.exheader = testkit::ExheaderSpec{};
    spec.exheader->services = {"APT:U", "fs:USER"};
    spec.exheader->descriptors = testkit::all_svc_descriptors();
    spec.exefs = {{".code", Bytes(0x240, 0x22)}, {"icon", Bytes(0x40, 0x33)}};  // the header is what is read
    spec.compress_code = true;
    spec.romfs = std::vector<testkit::RomfsFile>{{"demo/hello.txt", testkit::to_bytes("hello")}};
    spec.romfs_options.level3_log2 = 9;
    return testkit::build_ncch(spec);
}

TEST(FsContainersPrefixes, Ncch) {
    auto ncch = sample_ncch();
    ASSERT_TRUE(orvane_fs::parse_exefs_header(from(ncch.bytes, ncch.exefs_offset)));
    for_every_prefix(Container::Ncch, ncch.bytes, 0, ncch);
}

TEST(FsContainersPrefixes, Ncsd) {
    auto ncch = sample_ncch();
    testkit::NcsdSpec spec;
    spec.partitions[0] = ncch.bytes;
    spec.first_partition_offset = 0x200;  // a short header area keeps the loop quick
    auto ncsd = testkit::build_ncsd(spec);
    ASSERT_TRUE(orvane_fs::parse_ncsd_header(ncsd.bytes));
    for_every_prefix(Container::Ncsd, ncsd.bytes, ncsd.partition_offsets[0], ncch);
}

TEST(FsContainersPrefixes, Cia) {
    auto ncch = sample_ncch();
    testkit::CiaSpec spec;
    spec.contents = {{.id = 0, .index = 0, .data = ncch.bytes}, {.id = 1, .index = 1, .data = Bytes(0x30, 1)}};
    spec.meta_smdh = testkit::build_smdh({});
    auto cia = testkit::build_cia(spec);
    ASSERT_TRUE(orvane_fs::parse_cia(cia.bytes));
    ASSERT_TRUE(orvane_fs::cia_smdh(cia.bytes));
    for_every_prefix(Container::Cia, cia.bytes, cia.content_offsets[0], ncch);
}

}  // namespace
