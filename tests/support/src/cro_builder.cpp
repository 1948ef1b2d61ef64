#include "testkit/cro_builder.h"

namespace testkit {
namespace {

constexpr std::size_t header_size = 0x138;

void align(Bytes& out, std::size_t alignment) { out.resize(align_up(out.size(), alignment), 0); }

std::uint32_t here(const Bytes& out) { return static_cast<std::uint32_t>(out.size()); }

std::uint32_t put_string(Bytes& out, std::string_view text) {
    const std::uint32_t at = here(out);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return at;
}

void put_table(Bytes& out, std::uint32_t offset_word, std::uint32_t at, std::size_t count) {
    put_u32le(out, offset_word, at);
    put_u32le(out, offset_word + 4, static_cast<std::uint32_t>(count));
}

void put_patches(Bytes& out, std::uint32_t offset_word, const std::vector<CroPatchSpec>& patches) {
    align(out, 4);
    put_table(out, offset_word, here(out), patches.size());
    for (const auto& p : patches) {
        const std::size_t at = out.size();
        put_u32le(out, at, p.target);
        put_u8(out, at + 4, p.kind);
        put_u8(out, at + 5, p.segment);
        put_u8(out, at + 6, 0);
        put_u8(out, at + 7, 0);
        put_u32le(out, at + 8, p.addend);
    }
}

}  // namespace

BuiltCro build_cro(const CroSpec& spec) {
    BuiltCro built;
    Bytes& out = built.bytes;
    out.assign(header_size, 0);
    put_text(out, 0x80, "CRO0", 4);
    align(out, 16);
    for (const auto& s : spec.segments) {
        built.segment_offsets.push_back(here(out));
        out.insert(out.end(), s.data.begin(), s.data.end());
        align(out, 16);
    }
    put_u32le(out, 0xC0, put_string(out, spec.name));
    put_u32le(out, 0xC4, static_cast<std::uint32_t>(spec.name.size() + 1));

    align(out, 4);
    put_table(out, 0xC8, here(out), spec.segments.size());
    const std::uint32_t segments_at = here(out);
    out.resize(out.size() + 12 * spec.segments.size(), 0);
    for (std::size_t i = 0; i < spec.segments.size(); ++i) {
        const auto& s = spec.segments[i];
        put_u32le(out, segments_at + 12 * i, s.offset.value_or(built.segment_offsets[i]));
        put_u32le(out, segments_at + 12 * i + 4, s.size.value_or(static_cast<std::uint32_t>(s.data.size())));
        put_u32le(out, segments_at + 12 * i + 8, s.kind);
    }

    const std::uint32_t named_at = here(out);
    put_table(out, 0xD0, named_at, spec.named_exports.size());
    out.resize(out.size() + 8 * spec.named_exports.size(), 0);
    for (std::size_t i = 0; i < spec.named_exports.size(); ++i) {
        put_u32le(out, named_at + 8 * i + 4, spec.named_exports[i].tag);
    }
    put_table(out, 0xD8, here(out), spec.indexed_exports.size());
    for (std::uint32_t tag : spec.indexed_exports) put_u32le(out, out.size(), tag);

    put_patches(out, 0x128, spec.relocation_patches);
    put_patches(out, 0xF8, spec.import_patches);

    const std::uint32_t modules_at = here(out);
    put_table(out, 0xF0, modules_at, spec.imports.size());
    out.resize(out.size() + 20 * spec.imports.size(), 0);
    for (std::size_t i = 0; i < spec.imports.size(); ++i) {
        const auto& imp = spec.imports[i];
        const std::size_t entry = modules_at + 20 * i;
        put_u32le(out, entry + 0x0C, here(out));
        put_u32le(out, entry + 0x10, static_cast<std::uint32_t>(imp.tags.size()));
        for (std::uint32_t tag : imp.tags) {
            const std::size_t at = out.size();
            put_u32le(out, at, tag);
            put_u32le(out, at + 4, 0);
        }
    }
    // Strings last, so the tables above keep their places.
    for (std::size_t i = 0; i < spec.named_exports.size(); ++i) {
        put_u32le(out, named_at + 8 * i, put_string(out, spec.named_exports[i].name));
    }
    for (std::size_t i = 0; i < spec.imports.size(); ++i) {
        put_u32le(out, modules_at + 20 * i, put_string(out, spec.imports[i].module));
    }
    align(out, 4);
    return built;
}

}  // namespace testkit
