/*
 * Builds a CRO module image from a spec by appending sections to one growing buffer. Header words
 * at fixed offsets are filled in as each section's place becomes known, and rows that need later
 * data are reserved as zeros and patched afterwards. Import patches are written before the import
 * tables, because those tables store the offsets at which the batches start. A shared batch
 * counter links the two, so batches must be collected and consumed in the same order.
 */
#include "testkit/cro_builder.h"

namespace testkit {
namespace {

constexpr std::size_t header_size = 0x138;

void align(Bytes& out, std::size_t alignment) { out.resize(align_up(out.size(), alignment), 0); }

std::uint32_t here(const Bytes& out) { return static_cast<std::uint32_t>(out.size()); }

// Returns the offset of the text, which is stored with a terminating zero.
std::uint32_t put_string(Bytes& out, std::string_view text) {
    const std::uint32_t at = here(out);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return at;
}

// A table is described by two neighbouring words, offset then count. An empty table still gets its
// current offset, with a count of 0.
void put_table(Bytes& out, std::uint32_t offset_word, std::uint32_t at, std::size_t count) {
    put_u32le(out, offset_word, at);
    put_u32le(out, offset_word + 4, static_cast<std::uint32_t>(count));
}

void put_patch(Bytes& out, const CroPatchSpec& p, std::uint8_t byte5) {
    // Taken once up front, since each put below grows the buffer and moves its end.
    const std::size_t at = out.size();
    put_u32le(out, at, p.target);
    put_u8(out, at + 4, p.kind);
    // Plain patches carry their segment in this byte; batch patches carry the last flag.
    put_u8(out, at + 5, byte5);
    put_u8(out, at + 6, 0);
    put_u8(out, at + 7, 0);
    put_u32le(out, at + 8, p.addend);
}

// The plain patches, then each batch with the last flag on its final patch;
// gives where each batch starts.
std::vector<std::uint32_t> put_patches(Bytes& out, std::uint32_t offset_word, const std::vector<CroPatchSpec>& patches,
                                       const std::vector<const CroBatchSpec*>& batches = {}) {
    align(out, 4);
    std::size_t count = patches.size();
    for (const CroBatchSpec* batch : batches) count += batch->size();
    // One count covers both groups: two plain patches with batches of three and zero give 5.
    put_table(out, offset_word, here(out), count);
    for (const auto& p : patches) put_patch(out, p, p.segment);
    std::vector<std::uint32_t> starts;
    for (const CroBatchSpec* batch : batches) {
        starts.push_back(here(out));
        // A batch of three gets the flags 0, 0, 1. An empty batch writes nothing, and its recorded
        // start is where the next one begins.
        for (std::size_t i = 0; i < batch->size(); ++i) put_patch(out, (*batch)[i], i + 1 == batch->size() ? 1 : 0);
    }
    return starts;
}

// The entries of one kind of import of every import module, in one table
// at `offset_word` (named imports aside); each module's entry points at its
// slice through the words at `slice_word` and `slice_word + 4`.
void put_listed(Bytes& out, std::uint32_t offset_word, std::uint32_t modules_at, std::uint32_t slice_word,
                const std::vector<CroImportSpec>& imports, bool anonymous, const std::vector<std::uint32_t>& starts,
                std::size_t& next_batch) {
    std::size_t count = 0;
    // Tags share the anonymous table with the batched entries, so both add to its count.
    for (const auto& imp : imports) count += anonymous ? imp.tags.size() + imp.anonymous.size() : imp.indexed.size();
    put_table(out, offset_word, here(out), count);
    for (std::size_t i = 0; i < imports.size(); ++i) {
        const auto& imp = imports[i];
        // The 20-byte module rows must already be reserved, as this patches them in place.
        const std::size_t entry = modules_at + 20 * i;
        const std::vector<std::uint32_t> plain = anonymous ? imp.tags : std::vector<std::uint32_t>{};
        const auto& listed = anonymous ? imp.anonymous : imp.indexed;
        put_u32le(out, entry + slice_word, here(out));
        put_u32le(out, entry + slice_word + 4, static_cast<std::uint32_t>(plain.size() + listed.size()));
        // Tags come first in the module's slice, with a zero batch word, and do not advance the
        // batch counter.
        for (std::uint32_t word : plain) {
            const std::size_t at = out.size();
            put_u32le(out, at, word);
            put_u32le(out, at + 4, 0);
        }
        for (const auto& l : listed) {
            const std::size_t at = out.size();
            put_u32le(out, at, l.word);
            put_u32le(out, at + 4, l.batch.empty() ? 0 : starts[next_batch]);
            // Advances for empty batches as well, because `starts` has an entry for every batch.
            ++next_batch;
        }
    }
}

}  // namespace

BuiltCro build_cro(const CroSpec& spec) {
    BuiltCro built;
    Bytes& out = built.bytes;
    out.assign(header_size, 0);
    put_text(out, 0x80, spec.magic, 4);
    put_u32le(out, 0xAC, spec.handler);
    align(out, 16);
    bool code_placed = false;
    bool data_placed = false;
    for (const auto& s : spec.segments) {
        built.segment_offsets.push_back(here(out));
        // Only the first segment of kind 0 and the first of kind 2 are entered in the header;
        // later ones appear in the segment table alone.
        bool& placed = s.kind == 2 ? data_placed : code_placed;
        if ((s.kind == 0 || s.kind == 2) && !placed) {
            placed = true;
            put_u32le(out, s.kind == 0 ? 0xB0 : 0xB8, here(out));
            put_u32le(out, s.kind == 0 ? 0xB4 : 0xBC, static_cast<std::uint32_t>(s.data.size()));
        }
        out.insert(out.end(), s.data.begin(), s.data.end());
        align(out, 16);
    }
    put_u32le(out, 0xC0, put_string(out, spec.name));
    // The length includes the terminator: a three-letter name stores 4.
    put_u32le(out, 0xC4, static_cast<std::uint32_t>(spec.name.size() + 1));

    align(out, 4);
    put_table(out, 0xC8, here(out), spec.segments.size());
    const std::uint32_t segments_at = here(out);
    out.resize(out.size() + 12 * spec.segments.size(), 0);
    for (std::size_t i = 0; i < spec.segments.size(); ++i) {
        const auto& s = spec.segments[i];
        // The spec may state another offset or size than the real one. The data stays where it was
        // put, and `segment_offsets` keeps the true place.
        put_u32le(out, segments_at + 12 * i, s.offset.value_or(built.segment_offsets[i]));
        put_u32le(out, segments_at + 12 * i + 4, s.size.value_or(static_cast<std::uint32_t>(s.data.size())));
        put_u32le(out, segments_at + 12 * i + 8, s.kind);
    }

    const std::uint32_t named_at = here(out);
    put_table(out, 0xD0, named_at, spec.named_exports.size());
    out.resize(out.size() + 8 * spec.named_exports.size(), 0);
    for (std::size_t i = 0; i < spec.named_exports.size(); ++i) {
        // Only the second word is known now; the name offset in the first is patched in once the
        // strings are written.
        put_u32le(out, named_at + 8 * i + 4, spec.named_exports[i].tag);
    }
    put_table(out, 0xD8, here(out), spec.indexed_exports.size());
    for (std::uint32_t tag : spec.indexed_exports) put_u32le(out, out.size(), tag);

    put_patches(out, 0x128, spec.relocation_patches);
    // Batches in the order `batch_offsets` lists them; an empty batch has
    // no patches and its import's batch word stays 0.
    std::vector<const CroBatchSpec*> batches;
    // The tables below step through these groups in the same order. One named import and two
    // modules with one indexed and one anonymous entry each use batches 0, then 1 and 2, then 3
    // and 4; reordering one side alone would attach patches to the wrong imports.
    for (const auto& imp : spec.named_imports) batches.push_back(&imp.batch);
    for (const auto& imp : spec.imports) {
        for (const auto& listed : imp.indexed) batches.push_back(&listed.batch);
    }
    for (const auto& imp : spec.imports) {
        for (const auto& listed : imp.anonymous) batches.push_back(&listed.batch);
    }
    built.batch_offsets = put_patches(out, 0xF8, spec.import_patches, batches);
    std::size_t next_batch = 0;

    const std::uint32_t named_imports_at = here(out);
    put_table(out, 0x100, named_imports_at, spec.named_imports.size());
    out.resize(out.size() + 8 * spec.named_imports.size(), 0);
    for (std::size_t i = 0; i < spec.named_imports.size(); ++i) {
        const bool empty = spec.named_imports[i].batch.empty();
        put_u32le(out, named_imports_at + 8 * i + 4, empty ? 0 : built.batch_offsets[next_batch]);
        ++next_batch;
    }

    const std::uint32_t modules_at = here(out);
    put_table(out, 0xF0, modules_at, spec.imports.size());
    // In each 20-byte row, word 0 is the name offset, 0x04 and 0x08 the indexed slice, 0x0C and
    // 0x10 the anonymous slice.
    out.resize(out.size() + 20 * spec.imports.size(), 0);
    // Indexed before anonymous: both calls advance the same `next_batch`.
    put_listed(out, 0x108, modules_at, 0x04, spec.imports, false, built.batch_offsets, next_batch);
    put_listed(out, 0x110, modules_at, 0x0C, spec.imports, true, built.batch_offsets, next_batch);
    // Strings last, so the tables above keep their places.
    for (std::size_t i = 0; i < spec.named_exports.size(); ++i) {
        put_u32le(out, named_at + 8 * i, put_string(out, spec.named_exports[i].name));
    }
    for (std::size_t i = 0; i < spec.imports.size(); ++i) {
        put_u32le(out, modules_at + 20 * i, put_string(out, spec.imports[i].module));
    }
    for (std::size_t i = 0; i < spec.named_imports.size(); ++i) {
        put_u32le(out, named_imports_at + 8 * i, put_string(out, spec.named_imports[i].name));
    }
    align(out, 4);
    // The total size, so it has to follow the last string and the final padding.
    put_u32le(out, 0x90, here(out));
    return built;
}

}  // namespace testkit
