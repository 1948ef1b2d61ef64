/*
 * Describes a game dump, writes bytes to disk and opens them through the real reader. A test can
 * build bytes from game_ncch, pass them to open_bytes, and compare either the opened Dump or the
 * text from error_text.
 */
#pragma once
// Small builder dumps for the recompiler's reader, written to temporary files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testkit/dump_builder.h"
#include "testkit/testkit.h"
#include "vantrel/rom.h"

namespace vantrel_test {

using testkit::Bytes;

// Byte i is seed + 7 * i modulo 256. As 7 is odd, the values repeat only after 256 bytes, so a
// misplaced slice shows up. With seed 0, byte 37 is 259 - 256 = 3.
inline Bytes counting_bytes(std::size_t n, std::uint8_t seed = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// A decrypted game NCCH with a code set, a ".code" section and a RomFS.
inline testkit::NcchSpec game_ncch(Bytes code = counting_bytes(0x300),
                                   std::optional<std::vector<testkit::RomfsFile>> romfs =
                                       std::vector<testkit::RomfsFile>{{"static.crs", Bytes(64, 1)},
                                                                       {"dir/sub/file.bin", Bytes(10, 2)}}) {
    testkit::NcchSpec spec;
    spec.program_id = 0x0004000000F1A200;
    testkit::ExheaderSpec ex;
    ex.title = "game";
    // Each of the three sections takes one page of 0x1000 bytes, so their addresses follow on,
    // while their sizes in bytes stay below a page.
    ex.text_address = 0x00100000;
    ex.text_pages = 1;
    ex.text_size = 0x100;
    ex.rodata_address = 0x00101000;
    ex.rodata_pages = 1;
    ex.rodata_size = 0x80;
    ex.data_address = 0x00102000;
    ex.data_pages = 1;
    ex.data_size = 0x40;
    spec.exheader = ex;
    spec.exefs = {{"icon", Bytes(0x20, 9)}, {".code", std::move(code)}};
    spec.romfs = std::move(romfs);
    return spec;
}

inline std::filesystem::path write_file(const testkit::TempDir& dir, const std::string& name, const Bytes& bytes) {
    auto path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline vantrel::Result<vantrel::Dump> open_bytes(const Bytes& bytes) {
    // The directory is local and is destroyed when the function returns, so callers get the result
    // but no path to go back to.
    testkit::TempDir dir;
    return vantrel::open_dump(write_file(dir, "dump.bin", bytes));
}

inline std::string error_text(const vantrel::Result<vantrel::Dump>& dump) {
    // Success gets a text of its own, so a test that expects an error shows a readable mismatch
    // and does not ask an opened dump for its error.
    return dump ? std::string("(opened)") : dump.error().message;
}

}  // namespace vantrel_test
