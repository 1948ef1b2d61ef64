#include "vantrel/rom.h"

#include <limits>

#include "orvane_fs/lz77.h"
#include "platform/text.h"
#include "rom_bytes.h"

namespace vantrel {
namespace {

constexpr std::uint64_t cia_header_size = 0x2020;
constexpr std::uint64_t content_index_offset = 0x20;
constexpr std::uint64_t content_index_size = 0x2000;
constexpr std::uint64_t content_record_size = 48;
constexpr std::uint8_t no_crypto = 0x04;
constexpr std::uint8_t no_romfs_mount = 0x02;

bool has_magic(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
    if (at + magic.size() > bytes.size()) return false;
    return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

std::unexpected<Error> short_read() { return fail(std::string(short_read_text)); }

// The running content position of a CIA, walked as the TMD's records say.
Result<std::uint64_t> cia_ncch_offset(const platform::File& file, std::span<const std::uint8_t> header) {
    auto index = read_at(file, content_index_offset, content_index_size);
    if (!index) return std::unexpected(index.error());
    const std::uint64_t cert_size = le32(header, 0x08);
    const std::uint64_t ticket_size = le32(header, 0x0C);
    const std::uint64_t tmd_size = le32(header, 0x10);
    // Every term is below 2^33, so the sum cannot overflow.
    const std::uint64_t tmd_offset = 0x2040 + align_up(cert_size, 64) + align_up(ticket_size, 64);
    auto tmd = read_at(file, tmd_offset, tmd_size);
    if (!tmd) return std::unexpected(tmd.error());
    const auto cut_short = [] { return fail("the .cia's TMD is cut short"); };

    if (tmd->size() < 4) return cut_short();
    const std::uint32_t signature = be32(*tmd, 0);
    static constexpr std::uint64_t block_sizes[] = {0x240, 0x140, 0x80, 0x240, 0x140, 0x80};
    if ((signature & 0xFFFF) >= 6) return fail("the .cia's TMD has an unknown signature");
    const std::uint64_t h = block_sizes[signature & 0xFFFF];

    if (tmd->size() < h + 0x54) return cut_short();
    const std::uint32_t title_kind = be32(*tmd, h + 0x4C);
    if (title_kind == 0x0004000E) return fail("this .cia is an update, not a game");
    if (title_kind == 0x0004008C) return fail("this .cia is downloadable content, not a game");

    if (tmd->size() < h + 0xA0) return cut_short();
    const std::uint32_t count = be16(*tmd, h + 0x9E);
    std::uint64_t position = align_up(tmd_offset + tmd_size, 64);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t record = h + 0x9C4 + content_record_size * k;
        if (record + content_record_size > tmd->size()) return cut_short();
        const std::uint16_t content = be16(*tmd, record + 4);
        const std::uint16_t type = be16(*tmd, record + 6);
        const std::uint64_t size = be64(*tmd, record + 8);
        const bool present = ((*index)[content / 8] >> (7 - content % 8)) & 1;
        if (!present) continue;
        if (content == 0) {
            if (type & 1) return fail("the .cia is encrypted, it has to be decrypted first");
            return position;
        }
        constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max() - 63;
        if (size > top || position > top - size) return short_read();
        position = align_up(position + size, 64);
    }
    return fail("the .cia has no executable");
}

std::string no_code_error(std::uint8_t flags7) {
    if (flags7 & no_crypto) return "the ExeFS has no .code";
    return "the dump is encrypted, it has to be decrypted first (the ExeFS has no .code)";
}

}  // namespace

Result<void> read_exact(const platform::File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto got = file.read_at(offset + done, buffer.subspan(done));
        if (!got) return fail(got.error().cause.empty() ? got.error().message : got.error().cause);
        if (*got == 0) return short_read();
        done += *got;
    }
    return {};
}

Result<Bytes> read_at(const platform::File& file, std::uint64_t offset, std::uint64_t length) {
    if (offset > file.size() || length > file.size() - offset) return short_read();
    Bytes bytes(static_cast<std::size_t>(length));
    if (auto filled = read_exact(file, offset, bytes); !filled) return std::unexpected(filled.error());
    return bytes;
}

Result<Dump> open_dump(const std::filesystem::path& path) {
    auto opened = platform::File::open(path);
    if (!opened) return fail(opened.error().cause.empty() ? opened.error().message : opened.error().cause);
    platform::File file = std::move(*opened);

    auto first = read_at(file, 0, 512);
    if (!first) return std::unexpected(first.error());
    std::uint64_t ncch = 0;
    if (has_magic(*first, 0x100, "NCCH")) {
        ncch = 0;
    } else if (has_magic(*first, 0x100, "NCSD")) {
        ncch = std::uint64_t{le32(*first, 0x120)} * 512;
    } else if (le32(*first, 0) == cia_header_size) {
        auto found = cia_ncch_offset(file, *first);
        if (!found) return std::unexpected(found.error());
        ncch = *found;
    } else {
        return fail("not a 3DS cartridge image, .cia or executable");
    }

    auto header = read_at(file, ncch, 512);
    if (!header) return std::unexpected(header.error());
    if (!has_magic(*header, 0x100, "NCCH")) return fail("the executable partition has no NCCH header");
    const std::uint8_t flags7 = (*header)[0x18F];
    const std::uint8_t crypto_method = (*header)[0x18B];
    if (!(flags7 & no_crypto) && crypto_method != 0) return fail("the dump is encrypted, it has to be decrypted first");

    const std::uint64_t program_id = le64(*header, 0x118);
    const std::uint64_t exefs = std::uint64_t{le32(*header, 0x1A0)} * 512;
    const std::uint64_t romfs = std::uint64_t{le32(*header, 0x1B0)} * 512;
    const bool has_romfs = le32(*header, 0x1B4) != 0;
    // ncch is below the file's size, the other terms below 2^42: no overflow.
    auto exheader = read_at(file, ncch + 0x200, 0x400);
    if (!exheader) return std::unexpected(exheader.error());
    CodeSetInfo code_set = read_code_set_info(*exheader);

    auto exefs_header = read_at(file, ncch + exefs, 0x200);
    if (!exefs_header) return std::unexpected(exefs_header.error());
    auto code = find_code_header(*exefs_header);
    if (!code) return fail(no_code_error(flags7));

    std::optional<RomfsTables> tables;
    if (!(flags7 & no_romfs_mount) && has_romfs) {
        if (auto opened_romfs = open_romfs(file, ncch + romfs)) tables = std::move(*opened_romfs);
    }
    return Dump{.code_set = std::move(code_set),
                .romfs = std::move(tables),
                .file = LockedFile(std::move(file)),
                .program_id = program_id,
                .code_offset = ncch + exefs + 0x200 + code->offset,
                .code_size = code->size};
}

Result<Bytes> read_dump_bytes(const Dump& dump, std::uint64_t offset, std::uint64_t length) {
    return dump.file.with_file([&](const platform::File& file) { return read_at(file, offset, length); });
}

Result<Bytes> read_module_code(const Dump& dump) {
    auto bytes = read_dump_bytes(dump, dump.code_offset, dump.code_size);
    if (!bytes || !dump.code_set.compressed) return bytes;
    return decompress_code(*bytes);
}

Result<Bytes> decompress_code(std::span<const std::uint8_t> input) {
    auto out = orvane_fs::blz_decompress(input);
    if (out) return std::move(*out);
    namespace reason = orvane_fs::reason;
    struct Text {
        std::string_view reason;
        std::string_view text;
    };
    static constexpr Text texts[] = {
        {reason::blz_shorter_than_footer, "compressed code shorter than its footer"},
        {reason::blz_footer_outside, "the compressed code's footer points outside it"},
        {reason::blz_reference_truncated, "a back reference is cut short"},
        {reason::blz_run_underflows, "a run goes past the start"},
        {reason::blz_run_past_output, "a run reads past the end"},
        {reason::blz_output_too_large, "the compressed code would be too large"},
    };
    if (const auto* malformed = out.error().get<orvane_fs::FsError::MalformedBlz>()) {
        for (const auto& t : texts) {
            if (t.reason == malformed->reason) return fail(std::string(t.text));
        }
    }
    return fail(orvane_fs::to_string(out.error()));
}

CodeSetInfo read_code_set_info(std::span<const std::uint8_t> exheader) {
    CodeSetInfo info;
    info.name = platform::utf8_lossy(cut_at_zero(exheader.subspan(0, std::min<std::size_t>(8, exheader.size()))));
    info.compressed = (byte_at(exheader, 0x0D) & 1) != 0;
    info.text_address = le32(exheader, 0x10);
    info.text_pages = le32(exheader, 0x14);
    info.text_size = le32(exheader, 0x18);
    info.ro_address = le32(exheader, 0x20);
    info.ro_pages = le32(exheader, 0x24);
    info.ro_size = le32(exheader, 0x28);
    info.data_address = le32(exheader, 0x30);
    info.data_pages = le32(exheader, 0x34);
    info.data_size = le32(exheader, 0x38);
    info.bss_size = le32(exheader, 0x3C);
    return info;
}

namespace {

// `size` bytes at `offset` when non-empty and inside the code, else nothing.
Bytes segment(std::span<const std::uint8_t> code, std::uint64_t offset, std::uint32_t size) {
    if (size == 0 || offset > code.size() || size > code.size() - offset) return {};
    return Bytes(code.begin() + static_cast<std::ptrdiff_t>(offset),
                 code.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

}  // namespace

CodeSegments code_segments(const CodeSetInfo& code_set, std::span<const std::uint8_t> code) {
    // The page counts, not the sizes, place the read-only and data segments.
    const std::uint64_t ro_at = std::uint64_t{code_set.text_pages} * 4096;
    const std::uint64_t data_at = (std::uint64_t{code_set.text_pages} + code_set.ro_pages) * 4096;
    return CodeSegments{.text = segment(code, 0, code_set.text_size),
                        .text_address = code_set.text_address,
                        .ro = segment(code, ro_at, code_set.ro_size),
                        .ro_address = code_set.ro_address,
                        .data = segment(code, data_at, code_set.data_size),
                        .data_address = code_set.data_address,
                        .base = code_set.text_address};
}

std::optional<ExefsFileHeader> find_code_header(std::span<const std::uint8_t> exefs_header) {
    const std::size_t count = std::min<std::size_t>(exefs_header.size() / 16, 10);
    for (std::size_t i = 0; i < count; ++i) {
        auto entry = exefs_header.subspan(16 * i, 16);
        auto name = cut_at_zero(entry.subspan(0, 8));
        if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == ".code") {
            return ExefsFileHeader{".code", le32(entry, 8), le32(entry, 12)};
        }
    }
    return std::nullopt;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace vantrel
