// The built system archives: their file lists, the country files of the
// region manifest and the Mii resource search.
#include "orvane_core/services/system_archives.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvane_fs/romfs_build.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services::system_archives {

namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// Builds three archives in memory as lists of named files and hands each list to
// build_romfs_from_files, which gives the bytes returned. The word list is generated, the region
// manifest comes from the country table below, and the Mii archive wraps a file found on disk or a
// block of zeros. The manifest's files are first laid out by country_list_file and
// one_country_file, which share name_blocks, and then wrapped by lz11_literal.
struct Country {
    std::string_view region;
    std::uint8_t code = 0;
    std::string_view name;
};

// One country per region; the regions in the order their files are built.
constexpr Country countries[] = {
    {"CN", 160, "China"}, {"EU", 110, "United Kingdom"}, {"JP", 1, "Japan"},
    {"KR", 136, "Korea"}, {"TW", 128, "Taiwan"},         {"US", 49, "United States"},
};
// build_region_manifest matches these against the region field of the table above, so a country
// whose region is not listed here ends up in no file.
constexpr std::string_view regions[] = {"CN", "EU", "JP", "KR", "TW", "US"};

// Low byte first. A country code shifted left by 24 therefore lands in the fourth byte: 110 is
// written as 00 00 00 6E.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_repeated(std::vector<std::uint8_t>& out, std::size_t count, std::uint8_t value) {
    out.insert(out.end(), count, value);
}

// Two identical tables, each a count and its entries, then 16 bytes per entry that repeat its
// index, then zeroed words. Entries have a fixed size because name_blocks writes a fixed amount
// whatever the name.
std::vector<std::uint8_t> country_list_file(std::span<const Country> region) {
    std::vector<std::uint8_t> out;
    const auto count = static_cast<std::uint32_t>(region.size());
    for (int copy = 0; copy < 2; ++copy) {
        put_u32(out, count);
        for (std::uint32_t e = 0; e < count; ++e) {
            put_u32(out, std::uint32_t{region[e].code} << 24);
            put_u32(out, 1);
            put_u32(out, 0);
            name_blocks(region[e].name, out);
            put_repeated(out, 16, static_cast<std::uint8_t>(e));
            put_repeated(out, 32, 0);
        }
    }
    for (std::uint32_t e = 0; e < count; ++e) put_repeated(out, 16, static_cast<std::uint8_t>(e));
    // One 32-bit word for each full 32 entries and one more: a single country gives 4 bytes, 32
    // countries give 8.
    put_repeated(out, 4 * ((count >> 5) + 1), 0);
    return out;
}

// Two records that differ just in their leading index, 0 and 1, followed by a zeroed tail.
std::vector<std::uint8_t> one_country_file(const Country& country) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; i < 2; ++i) {
        put_u32(out, i);
        put_u32(out, std::uint32_t{country.code} << 24);
        name_blocks(country.name, out);
        put_repeated(out, 16 + 2 + 2, 0);
    }
    put_repeated(out, 16 + 4, 0);
    return out;
}

// A regular file's bytes; none when it can't be read.
std::optional<std::vector<std::uint8_t>> read_candidate(const fs::path& path) {
    std::error_code ec;
    // With the error_code a missing or unreadable path gives false and no exception, so
    // build_mii_data can move on to its next candidate.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

// Appends 16 copies of the name in UTF-16LE, each padded with zeros or cut to name_block_size. The
// fixed total keeps the fields after it at the same offset for every country.
void name_blocks(std::string_view name, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> block = platform::utf16le_encode(name);
    block.resize(name_block_size, 0);
    for (int i = 0; i < 16; ++i) out.insert(out.end(), block.begin(), block.end());
}

// Wraps data as a valid LZ11 stream without compressing it: the type byte 0x11, a 24-bit
// little-endian size, then groups of up to eight bytes behind a flag byte. Ten bytes become 4 + (1
// + 8) + (1 + 2) = 16. The size field means the data must be shorter than 16 MiB.
std::vector<std::uint8_t> lz11_literal(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + data.size() + data.size() / 8 + 1);
    const auto size = static_cast<std::uint32_t>(data.size());
    out.push_back(0x11);
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (std::size_t at = 0; at < data.size(); at += 8) {
        // Each flag bit describes one item, and a clear bit means a literal byte, so 0 announces
        // eight plain bytes. The last group may be shorter, as the size in the header ends the
        // stream.
        out.push_back(0);
        const std::size_t run = std::min<std::size_t>(8, data.size() - at);
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + run));
    }
    return out;
}

// The files 0.txt to 15.txt hold the same single line, which starts with a byte order mark; the
// version file is eight zero bytes.
std::vector<std::uint8_t> build_bad_word_list() {
    std::vector<std::uint8_t> word = platform::utf16le_encode("\uFEFFqzxqzxqzxqzx\n");
    Files files;
    files.emplace_back("badwordlist_ver.txt", std::vector<std::uint8_t>(8, 0));
    for (int i = 0; i < 16; ++i) files.emplace_back(fmt::format("{}.txt", i), word);
    return orvane_fs::build_romfs_from_files(files);
}

// Every region gets a list file and one file per country, named by the plain decimal code: for EU,
// EU/country_LZ.bin and EU/110_LZ.bin.
std::vector<std::uint8_t> build_region_manifest() {
    Files files;
    for (std::string_view region : regions) {
        std::vector<Country> members;
        for (const Country& country : countries) {
            if (country.region == region) members.push_back(country);
        }
        files.emplace_back(fmt::format("{}/country_LZ.bin", region), lz11_literal(country_list_file(members)));
        for (const Country& country : members) {
            files.emplace_back(fmt::format("{}/{}_LZ.bin", region, country.code),
                               lz11_literal(one_country_file(country)));
        }
    }
    return orvane_fs::build_romfs_from_files(files);
}

// Takes the first file that can be read and is not empty, the working folder before the data
// folder. The archive is built either way and holds one file, CFL_Res.dat.
std::vector<std::uint8_t> build_mii_data(const fs::path& working_folder, const std::optional<fs::path>& data_folder) {
    constexpr std::string_view names[] = {"sysdata/CFL_Res.dat", "CFL_Res.dat"};
    std::vector<fs::path> candidates;
    for (std::string_view name : names) candidates.push_back(working_folder / name);
    if (data_folder) {
        for (std::string_view name : names) candidates.push_back(*data_folder / name);
    }
    std::vector<std::uint8_t> contents;
    for (const fs::path& candidate : candidates) {
        auto bytes = read_candidate(candidate);
        // An empty file counts as missing. That lets contents.empty() below mean that no candidate
        // was used.
        if (!bytes || bytes->empty()) continue;
        platform::log::info(log_target, "using the dumped Mii resources ({} KiB)", bytes->size() / 1024);
        contents = std::move(*bytes);
        break;
    }
    if (contents.empty()) {
        platform::log::info(log_target, "no Mii resource file found, Miis will have nothing to be drawn from");
        // Zeros stand in for the resources, so the archive still has a CFL_Res.dat with a length
        // to read.
        contents.assign(4096, 0);
    }
    Files files;
    files.emplace_back("CFL_Res.dat", std::move(contents));
    return orvane_fs::build_romfs_from_files(files);
}

}  // namespace orvane_core::services::system_archives
