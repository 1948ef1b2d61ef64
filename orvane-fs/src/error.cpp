#include "orvane_fs/error.h"

#include <fmt/format.h>

namespace orvane_fs {
namespace {

// "[78, 67, 83, 68]": the four byte values in decimal.
std::string magic_text(const Magic& magic) {
    return fmt::format("[{}, {}, {}, {}]", magic[0], magic[1], magic[2], magic[3]);
}

struct Text {
    std::string operator()(const FsError::Io& e) const { return "i/o error: " + e.message; }
    std::string operator()(const FsError::BadMagic& e) const {
        return fmt::format("bad magic at 0x{:X}: expected {}, got {}", e.offset, magic_text(e.expected),
                           magic_text(e.found));
    }
    std::string operator()(const FsError::ReadPastEnd& e) const {
        return fmt::format("read past end of data: offset 0x{:X} in a {}-byte region", e.offset, e.region_size);
    }
    std::string operator()(const FsError::UnrecognizedFormat&) const { return "unrecognized ROM format"; }
    std::string operator()(const FsError::NoExecutablePartition&) const {
        return "cartridge has no executable partition";
    }
    std::string operator()(const FsError::NcchEncrypted& e) const {
        return fmt::format("this NCCH is encrypted (crypto method 0x{:02X}); Orvane needs a decrypted dump",
                           e.crypto_method);
    }
    std::string operator()(const FsError::CiaEncrypted&) const {
        return "this .cia is encrypted; Orvane needs a decrypted one";
    }
    std::string operator()(const FsError::CiaNotGame& e) const {
        return fmt::format("this .cia is {}, not a game", e.kind);
    }
    std::string operator()(const FsError::MalformedCia& e) const { return fmt::format("malformed CIA: {}", e.reason); }
    std::string operator()(const FsError::RomfsUnreadable& e) const {
        return "the RomFS can't be read, the dump is still partly encrypted or damaged: " + e.text;
    }
    std::string operator()(const FsError::NoCodeSection&) const { return "ExeFS has no .code section"; }
    std::string operator()(const FsError::MalformedBlz& e) const {
        return fmt::format("malformed BLZ stream: {}", e.reason);
    }
    std::string operator()(const FsError::MalformedRomfs& e) const {
        return fmt::format("malformed RomFS: {}", e.reason);
    }
    std::string operator()(const FsError::PathNotFound& e) const { return "path not found in RomFS: " + e.path; }
    std::string operator()(const FsError::MalformedPatch& e) const {
        return fmt::format("malformed patch: {}", e.reason);
    }
    std::string operator()(const FsError::PatchForOtherVersion&) const {
        return "the patch is for another version of the file";
    }
};

}  // namespace

std::string to_string(const FsError& error) { return std::visit(Text{}, error.value); }

}  // namespace orvane_fs
