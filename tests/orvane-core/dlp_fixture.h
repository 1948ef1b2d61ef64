#pragma once
// Download Play cards: a synthetic cartridge whose partition 2 RomFS holds
// the files given (the child CIA among them), put into a machine as the
// image it was booted from.
#include <cstdint>
#include <utility>
#include <vector>

#include "orvane_core/machine.h"
#include "orvane_fs/mapped_dump.h"
#include "testkit/dump_builder.h"

namespace dlp_test {

inline constexpr std::uint64_t child_id = 0x00040001000F1A20;

inline std::vector<std::uint8_t> cartridge(const std::vector<testkit::RomfsFile>& files) {
    testkit::NcchSpec game;
    game.exheader = testkit::ExheaderSpec{};
    game.exefs = {{".code", std::vector<std::uint8_t>(0x40, 1)}};
    testkit::NcchSpec child;
    child.program_id = 0x0004000100F1A200;
    child.romfs = files;
    testkit::NcsdSpec spec;
    spec.partitions[0] = testkit::build_ncch(game).bytes;
    spec.partitions[2] = testkit::build_ncch(child).bytes;
    return testkit::build_ncsd(spec).bytes;
}

inline void put_card(orvane_core::Machine& machine, std::vector<std::uint8_t> bytes) {
    machine.title.emplace();
    machine.title->mapping = orvane_fs::MappedDump::from_bytes(std::move(bytes), "card.3ds");
}

}  // namespace dlp_test
