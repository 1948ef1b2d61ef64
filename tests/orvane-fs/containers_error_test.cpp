/*
 * Fixes the exact wording of FsError messages. A table pairs hand-built errors with their literal
 * text, and one loop sends each through both orvane_fs::to_string and the fmt formatter, which
 * must give the same string. The loop also marks the variant index it met, so the last step can
 * tell which kinds of error have no row. A second test follows a platform error through io_error
 * into the same text path.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvane_fs/error.h"

namespace {

using orvane_fs::FsError;

// An alternative added to FsError needs a row here: once fs_error_variant_count includes it, the
// final loop fails and prints its index.
TEST(FsContainersErrorText, EveryVariant) {
    struct Case {
        FsError error;
        const char* text;
    };
    // Magic bytes print in decimal, so 'N' shows as 78, while offsets print as unpadded upper-case
    // hex and region sizes in decimal. The crypto method keeps two hex digits, which is why 0x0B
    // has a row beside 0xA1.
    const Case cases[] = {
        {FsError{FsError::Io{"could not read /a/b, No such file or directory"}},
         "i/o error: could not read /a/b, No such file or directory"},
        {FsError{FsError::BadMagic{0x100, {'N', 'C', 'S', 'D'}, {'N', 'C', 'C', 'H'}}},
         "bad magic at 0x100: expected [78, 67, 83, 68], got [78, 67, 67, 72]"},
        {FsError{FsError::BadMagic{0xABC0, {'I', 'V', 'F', 'C'}, {0, 0, 255, 9}}},
         "bad magic at 0xABC0: expected [73, 86, 70, 67], got [0, 0, 255, 9]"},
        {FsError{FsError::ReadPastEnd{0x104, 4}}, "read past end of data: offset 0x104 in a 4-byte region"},
        {FsError{FsError::ReadPastEnd{0xFFFFFFFFFFFFFFFF, 0}},
         "read past end of data: offset 0xFFFFFFFFFFFFFFFF in a 0-byte region"},
        {FsError{FsError::UnrecognizedFormat{}}, "unrecognized ROM format"},
        {FsError{FsError::NoExecutablePartition{}}, "cartridge has no executable partition"},
        {FsError{FsError::NcchEncrypted{0x0B}},
         "this NCCH is encrypted (crypto method 0x0B); Orvane needs a decrypted dump"},
        {FsError{FsError::NcchEncrypted{0xA1}},
         "this NCCH is encrypted (crypto method 0xA1); Orvane needs a decrypted dump"},
        {FsError{FsError::CiaEncrypted{}}, "this .cia is encrypted; Orvane needs a decrypted one"},
        {FsError{FsError::CiaNotGame{orvane_fs::cia_kind::update}}, "this .cia is an update, not a game"},
        {FsError{FsError::CiaNotGame{orvane_fs::cia_kind::downloadable_content}},
         "this .cia is downloadable content, not a game"},
        {FsError{FsError::MalformedCia{orvane_fs::reason::unknown_tmd_signature_type}},
         "malformed CIA: unknown TMD signature type"},
        {FsError{FsError::RomfsUnreadable{"bad magic at 0x0: expected [73, 86, 70, 67], got [0, 0, 0, 0]"}},
         "the RomFS can't be read, the dump is still partly encrypted or damaged: bad magic at 0x0: expected "
         "[73, 86, 70, 67], got [0, 0, 0, 0]"},
        {FsError{FsError::NoCodeSection{}}, "ExeFS has no .code section"},
        {FsError{FsError::MalformedBlz{orvane_fs::reason::blz_run_past_output}},
         "malformed BLZ stream: run reads past the output"},
        {FsError{FsError::MalformedRomfs{orvane_fs::reason::level3_header_size}},
         "malformed RomFS: level 3 header is not 0x28 bytes"},
        {FsError{FsError::PathNotFound{"//Demo/Hello.TXT"}}, "path not found in RomFS: //Demo/Hello.TXT"},
        {FsError{FsError::MalformedPatch{orvane_fs::reason::patch_cut_short}},
         "malformed patch: the patch is cut short"},
        {FsError{FsError::PatchForOtherVersion{}}, "the patch is for another version of the file"},
    };
    bool seen[orvane_fs::fs_error_variant_count] = {};
    for (const auto& c : cases) {
        EXPECT_EQ(orvane_fs::to_string(c.error), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        // Rows that share an alternative, such as the two CiaNotGame ones, mark the same slot, so
        // extra rows for other arguments do no harm.
        seen[c.error.value.index()] = true;
    }
    for (std::size_t i = 0; i < orvane_fs::fs_error_variant_count; ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

TEST(FsContainersErrorText, IoCarriesThePlatformText) {
    platform::Error e{"could not open x.3ds, Permission denied"};
    // The platform text must come through unchanged behind the prefix, since it holds the file
    // name and the cause.
    EXPECT_EQ(orvane_fs::to_string(orvane_fs::io_error(e)), "i/o error: could not open x.3ds, Permission denied");
}

}  // namespace
