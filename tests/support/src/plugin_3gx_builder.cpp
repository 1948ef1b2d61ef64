/*
 * Builds a 3GX plugin image: a 0x94-byte header, then the strings, sections, check words and
 * targets the spec has. Each part is appended first and its offset then written into the header,
 * so the fields of an absent part stay zero.
 */
#include "testkit/plugin_3gx_builder.h"

namespace testkit {

BuiltPlugin3gx build_3gx(const Plugin3gxSpec& spec) {
    BuiltPlugin3gx built;
    Bytes& out = built.bytes;
    out.assign(0x94, 0);
    put_text(out, 0, "3GX$0002", 8);
    put_u32le(out, 0x08, spec.version);

    // Each part goes to the end of what is written so far.
    auto append = [&](std::span<const std::uint8_t> bytes) {
        // Taken before put_bytes grows the buffer. Nothing is padded, so a part can start at any
        // byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        put_bytes(out, offset, bytes);
        return offset;
    };
    const std::string* strings[] = {&spec.author, &spec.title, &spec.summary, &spec.description};
    for (std::size_t i = 0; i < 4; ++i) {
        if (strings[i]->empty()) continue;
        Bytes text = to_bytes(*strings[i]);
        // The stored size counts this zero: "abc" has size 4.
        text.push_back(0);
        const std::uint32_t offset = append(text);
        if (i == 1) built.title_offset = offset;
        put_u32le(out, 0x10 + 8 * i, static_cast<std::uint32_t>(text.size()));
        put_u32le(out, 0x14 + 8 * i, offset);
    }

    std::uint32_t flags = 0;
    if (!spec.check_words.empty()) flags |= 1;
    // The mask keeps each value in its two bits, so an index of 5 is stored as 1 and does not
    // reach the compatibility bits.
    flags |= std::uint32_t{spec.memory_region_index & 3u} << 2;
    flags |= std::uint32_t{spec.compatibility & 3u} << 4;
    if (spec.private_memory) flags |= 1u << 8;
    if (spec.homebrew_allowed) flags |= 1u << 9;
    put_u32le(out, 0x30, flags);
    put_u32le(out, 0x34, spec.checksum);
    for (std::size_t i = 0; i < 4; ++i) put_u32le(out, 0x38 + 4 * i, spec.check_arguments[i]);

    const Bytes* sections[] = {&spec.code, &spec.rodata, &spec.data};
    for (std::size_t i = 0; i < 3; ++i) {
        // An empty section gets offset 0, not the current end of the file.
        const std::uint32_t offset = sections[i]->empty() ? 0 : append(*sections[i]);
        if (i == 0) built.code_offset = offset;
        put_u32le(out, 0x58 + 4 * i, offset);
        put_u32le(out, 0x64 + 4 * i, static_cast<std::uint32_t>(sections[i]->size()));
    }
    put_u32le(out, 0x70, spec.bss_size);

    if (!spec.check_words.empty()) {
        Bytes words;
        for (std::uint32_t word : spec.check_words) put_u32le(words, words.size(), word);
        // One fixed word closes the list, so 3 check words take 16 bytes.
        put_u32le(words, words.size(), 0xE320F000);
        built.check_offset = append(words);
        put_u32le(out, 0x74, built.check_offset);
    }

    if (!spec.targets.empty()) {
        Bytes table;
        for (std::uint32_t target : spec.targets) put_u32le(table, table.size(), target);
        built.targets_offset = append(table);
        // Counts entries, not bytes.
        put_u32le(out, 0x80, static_cast<std::uint32_t>(spec.targets.size()));
        put_u32le(out, 0x84, built.targets_offset);
    }
    return built;
}

}  // namespace testkit
