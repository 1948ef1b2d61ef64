/*
 * Reads a CRO module image from memory into a CroModule, and gathers such modules from a dump or
 * from replacement files. Tables are bounds-checked through cro_table first; read_cro then copies
 * names and expands import lists under a Budget sized by the file. collect_modules and
 * read_static_crs choose a file's bytes, with a replacement going before the dump's copy, and hand
 * them to parse, which pairs the module with its bytes. resolve_tag later turns a packed segment
 * and offset into one offset, using the segments that read_cro stored.
 */
#include "vantrel/cro.h"

#include "platform/text.h"
#include "rom_bytes.h"

namespace vantrel {
namespace {

// The first two members are positions of header words that hold the table's offset and count, not
// the values themselves; entry_size is the stride in bytes.
struct Table {
    std::uint32_t offset_word;
    std::uint32_t count_word;
    std::uint32_t entry_size;
};
constexpr Table segment_table{0xC8, 0xCC, 12};
constexpr Table named_export_table{0xD0, 0xD4, 8};
constexpr Table indexed_export_table{0xD8, 0xDC, 4};
constexpr Table relocation_patch_table{0x128, 0x12C, 12};
constexpr Table import_patch_table{0xF8, 0xFC, 12};
constexpr Table import_module_table{0xF0, 0xF4, 20};

std::optional<std::vector<std::span<const std::uint8_t>>> table(std::span<const std::uint8_t> bytes, Table t) {
    return cro_table(bytes, t.offset_word, t.count_word, t.entry_size);
}

}  // namespace

// Splits a table into one view per entry. The views point into bytes, which must outlive them. An
// offset of 0x200 with a count of 3 and 12-byte entries needs 36 bytes and yields views at 0x200,
// 0x20C and 0x218.
std::optional<std::vector<std::span<const std::uint8_t>>> cro_table(std::span<const std::uint8_t> bytes,
                                                                    std::uint32_t offset_word,
                                                                    std::uint32_t count_word,
                                                                    std::uint32_t entry_size) {
    if (!fits(bytes, offset_word, 4) || !fits(bytes, count_word, 4)) return std::nullopt;
    const std::uint64_t count = le32(bytes, count_word);
    std::vector<std::span<const std::uint8_t>> entries;
    // A zero count returns before the offset is looked at, so an empty table may carry any offset
    // without failing the module.
    if (count == 0) return entries;
    // The table's end in 64 bits: a huge count fails here, before any walk.
    const std::uint64_t offset = le32(bytes, offset_word);
    if (!fits(bytes, offset, count * entry_size)) return std::nullopt;
    // Reserving only after the fit check keeps the allocation in proportion to the file, whatever
    // count the header claims.
    entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) entries.push_back(bytes.subspan(offset + i * entry_size, entry_size));
    return entries;
}

// An offset at or past the end gives an empty string, which a caller cannot tell from a name that
// is really empty.
std::string cro_string(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (offset >= bytes.size()) return {};
    return platform::utf8_lossy(cut_at_zero(bytes.subspan(offset)));
}

std::vector<CroPatch> read_patches(std::span<const std::span<const std::uint8_t>> entries) {
    std::vector<CroPatch> out;
    out.reserve(entries.size());
    for (auto e : entries) {
        // Each entry must hold at least 12 bytes, as in both patch tables. The kind is byte 4 and
        // the segment byte 5; bytes 6 and 7 are not read.
        out.push_back(CroPatch{.target = le32(e, 0), .segment = byte_at(e, 5), .addend = le32(e, 8), .kind = byte_at(e, 4)});
    }
    return out;
}

namespace {

// What one file may make read_cro keep. Tables are bounded by the file, but
// many entries may name one long string or one long import list, so the
// names copied and the import records made are charged against a budget in
// proportion to the file; past it the module is taken as damaged. Real
// modules use a small fraction of it.
class Budget {
public:
    // Widened before multiplying so the product is formed in 64 bits. A file of 1000 bytes gets
    // 16000 + 65536 = 81536 units.
    explicit Budget(std::size_t file_size) : left_(16 * std::uint64_t{file_size} + 0x10000) {}
    // Comparing before subtracting keeps the unsigned balance from wrapping, and a refused amount
    // leaves it unchanged.
    bool spend(std::uint64_t amount) {
        if (amount > left_) return false;
        left_ -= amount;
        return true;
    }
    // cro_string, charged by its length; nothing when over budget.
    std::optional<std::string> string(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
        if (offset >= bytes.size()) return std::string();
        auto rest = bytes.subspan(offset);
        // Looks at one byte more than the budget allows: enough for spend to refuse a name that is
        // too long, without scanning the rest of the file. With 10 units left, a 50-byte name is
        // cut to 11 bytes and refused.
        auto text = cut_at_zero(rest.first(std::min<std::uint64_t>(rest.size(), left_ + 1)));
        if (!spend(text.size())) return std::nullopt;
        return platform::utf8_lossy(text);
    }

private:
    std::uint64_t left_;
};

// A flat charge for each import record, so that records with an empty module name still use up
// budget.
constexpr std::uint64_t record_cost = 16;

}  // namespace

std::optional<CroModule> read_cro(std::span<const std::uint8_t> bytes) {
    // The length test must come first, since the magic occupies bytes 0x80 to 0x83.
    if (bytes.size() < 0x84 || !std::equal(bytes.begin() + 0x80, bytes.begin() + 0x84, "CRO0")) return std::nullopt;
    auto segments = table(bytes, segment_table);
    if (!segments) return std::nullopt;
    auto named = table(bytes, named_export_table);
    if (!named) return std::nullopt;
    auto indexed = table(bytes, indexed_export_table);
    if (!indexed) return std::nullopt;
    auto relocations = table(bytes, relocation_patch_table);
    if (!relocations) return std::nullopt;
    auto import_patches = table(bytes, import_patch_table);
    if (!import_patches) return std::nullopt;
    auto import_modules = table(bytes, import_module_table);
    if (!import_modules) return std::nullopt;

    Budget budget(bytes.size());
    CroModule m;
    for (auto e : *segments) m.segments.push_back({le32(e, 0), le32(e, 4), le32(e, 8)});
    for (auto e : *named) {
        auto name = budget.string(bytes, le32(e, 0));
        if (!name) return std::nullopt;
        m.named_exports.push_back({std::move(*name), le32(e, 4)});
    }
    for (auto e : *indexed) m.indexed_exports.push_back(le32(e, 0));
    m.relocation_patches = read_patches(*relocations);
    m.import_patches = read_patches(*import_patches);
    for (auto e : *import_modules) {
        auto module = budget.string(bytes, le32(e, 0));
        if (!module) return std::nullopt;
        const std::uint64_t list = le32(e, 0x0C);
        const std::uint64_t count = le32(e, 0x10);
        // An import module without a list adds no records, though its name has already been
        // charged.
        if (count == 0) continue;
        // The list's last word must lie in the file; checked once, in 64 bits.
        if (!fits(bytes, list + 8 * (count - 1), 4)) return std::nullopt;
        // The module name is copied into each record, so it is charged once per record: 100
        // imports from a 12-byte name cost 100 * (16 + 12) = 2800. Charging before the loop means
        // an oversized list makes no records at all.
        if (!budget.spend(count * (record_cost + module->size()))) return std::nullopt;
        // List entries are 8 bytes apart and only the first word of each is kept, so a list at
        // 0x300 with three entries reads 0x300, 0x308 and 0x310.
        for (std::uint64_t k = 0; k < count; ++k) m.imports.push_back({*module, le32(bytes, list + 8 * k)});
    }
    // This read needs no check of its own: the table calls above have already required header
    // words up to 0x12C to lie in the file.
    auto name = budget.string(bytes, le32(bytes, 0xC0));
    if (!name) return std::nullopt;
    m.name = std::move(*name);
    return m;
}

namespace {

std::optional<Bytes> source_bytes(const FileSource* source, std::string_view path) {
    if (source == nullptr) return std::nullopt;
    return source->read(path);
}

// The file's bytes from the dump, when it has a RomFS and the read works.
std::optional<Bytes> dump_bytes(const Dump& dump, std::uint64_t data_offset, std::uint64_t data_size,
                                std::uint64_t max_file_bytes) {
    // The size is tested before the read, so a file over the limit is never loaded.
    if (!dump.romfs || data_size > max_file_bytes) return std::nullopt;
    const std::uint64_t at = dump.romfs->data_offset + data_offset;
    if (at < data_offset) return std::nullopt;  // wrapped
    auto bytes = read_dump_bytes(dump, at, data_size);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<ModuleFile> parse(std::optional<Bytes> bytes, std::uint64_t max_file_bytes) {
    // For a replacement this is the first size check, because its length is unknown until it has
    // been read.
    if (!bytes || bytes->size() > max_file_bytes) return std::nullopt;
    auto module = read_cro(*bytes);
    if (!module) return std::nullopt;
    return ModuleFile{std::move(*module), std::move(*bytes)};
}

}  // namespace

std::optional<ModuleFile> read_module_file(const FileSource* source, const Dump& dump, const FoundModuleFile& found,
                                           std::uint64_t max_file_bytes) {
    // A replacement that does not parse leaves the module out: the dump's
    // copy is not tried.
    if (auto replaced = source_bytes(source, found.path)) return parse(std::move(replaced), max_file_bytes);
    return parse(dump_bytes(dump, found.data_offset, found.data_size, max_file_bytes), max_file_bytes);
}

std::vector<ModuleFile> collect_modules(std::span<const FoundModuleFile> found, const FileSource* source,
                                        const Dump& dump, ModuleLimits limits) {
    std::vector<ModuleFile> out;
    std::uint64_t kept = 0;
    for (const auto& f : found) {
        // Cannot go below zero, since each kept file was limited to the room left at that time.
        // With a total of 100 and 70 kept, a file of 40 is passed over but a later one of 20 still
        // fits, so the loop goes on after a skip.
        const std::uint64_t room = limits.total_bytes - kept;
        // Known before reading for the dump's copies; a replacement is
        // measured once it is in hand.
        if (f.data_size > room && !source_bytes(source, f.path)) continue;
        auto module = read_module_file(source, dump, f, std::min(limits.file_bytes, room));
        if (!module) continue;
        kept += module->bytes.size();
        out.push_back(std::move(*module));
    }
    return out;
}

std::optional<CroModule> read_static_crs(const Dump& dump, const FileSource* source, std::uint64_t max_file_bytes) {
    if (!dump.romfs) return std::nullopt;
    // The entry must exist in the RomFS even when a replacement supplies the bytes; without it the
    // replacement is not consulted.
    auto file = romfs_file(*dump.romfs, "static.crs");
    if (!file) return std::nullopt;
    std::optional<ModuleFile> parsed;
    if (auto replaced = source_bytes(source, "static.crs")) {
        parsed = parse(std::move(replaced), max_file_bytes);
    } else {
        parsed = parse(dump_bytes(dump, file->data_offset, file->data_size, max_file_bytes), max_file_bytes);
    }
    if (!parsed) return std::nullopt;
    // The module is a member of a local rather than the local itself, so it would be copied
    // without the explicit move.
    return std::move(parsed->module);
}

// The low four bits of a tag pick the segment and the upper 28 are the offset in it. Tag 0x1232
// means offset 0x123 in segment 2; if that segment starts at 0x1000 and has size 0x400, the result
// is 0x1123. With code_only set, segments of a kind other than 0 give nothing.
std::optional<std::uint32_t> resolve_tag(const CroModule& module, std::uint32_t tag, bool code_only) {
    const std::uint32_t index = tag & 0xF;
    const std::uint32_t offset = tag >> 4;
    if (index >= module.segments.size()) return std::nullopt;
    const CroSegment& s = module.segments[index];
    if (code_only && s.kind != 0) return std::nullopt;
    // An offset equal to the size is already outside, so an empty segment resolves no tag.
    if (offset >= s.size) return std::nullopt;
    return s.offset + offset;
}

}  // namespace vantrel
