#pragma once
// Small builder titles for the recompile job's tests: a game of one of the
// three releases (or another title) whose text is a few instructions, with
// an optional RomFS, and update CIAs of it.
#include <cstdint>
#include <optional>
#include <vector>

#include "../vantrel/dump_fixture.h"
#include "testkit/dump_builder.h"

namespace orvane_test {

inline constexpr std::uint64_t game_id = 0x0004000000F1A200;
inline constexpr std::uint64_t update_id = 0x0004000E00F1A200;

// mov r0, #1; add r0, r0, #1; bx lr
inline testkit::Bytes small_code() {
    testkit::Bytes code(12);
    testkit::put_u32le(code, 0, 0xE3A00001);
    testkit::put_u32le(code, 4, 0xE2800001);
    testkit::put_u32le(code, 8, 0xE12FFF1E);
    return code;
}

// A title whose text is all of `code`.
inline testkit::NcchSpec title_spec(std::uint64_t program_id, testkit::Bytes code = small_code(),
                                    std::optional<std::vector<testkit::RomfsFile>> files = std::nullopt) {
    testkit::NcchSpec spec = vantrel_test::game_ncch(std::move(code), std::move(files));
    spec.program_id = spec.partition_id = program_id;
    auto& ex = *spec.exheader;
    ex.text_size = static_cast<std::uint32_t>(spec.exefs[1].data.size());
    ex.text_pages = (ex.text_size + 0xFFF) / 0x1000;
    ex.rodata_address = ex.text_address + 0x1000 * ex.text_pages;
    ex.rodata_size = ex.rodata_pages = 0;
    ex.data_address = ex.rodata_address;
    ex.data_size = ex.data_pages = 0;
    return spec;
}

inline testkit::Bytes title(std::uint64_t program_id = game_id,
                            std::optional<std::vector<testkit::RomfsFile>> files = std::nullopt) {
    return testkit::build_ncch(title_spec(program_id, small_code(), std::move(files))).bytes;
}

// An update of the game at `version`, its RomFS of `files`.
inline testkit::Bytes update_cia(std::uint16_t version,
                                 std::optional<std::vector<testkit::RomfsFile>> files = std::nullopt) {
    testkit::CiaSpec spec;
    spec.cert_chain_size = 0x40;
    spec.ticket_size = 0x40;
    spec.title_id = update_id;
    spec.title_version = version;
    spec.contents = {{.id = 0, .index = 0, .data = title(update_id, std::move(files))}};
    return testkit::build_cia(spec).bytes;
}

}  // namespace orvane_test
