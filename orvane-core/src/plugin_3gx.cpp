// Reading a 3GX plugin file.
#include "orvane_core/plugin_3gx.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/text.h"

namespace orvane_core::plugin_3gx {

namespace {

constexpr std::string_view signature = "3GX$0002";

using Kind = PluginFileErrorKind;

// Does no bounds check: the caller must have shown that four bytes lie at the offset. memcpy is
// used because offsets taken from the file need not be aligned.
std::uint32_t u32_at(std::span<const std::uint8_t> file, std::uint64_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, file.data() + offset, 4);
    return value;
}

// Whether [offset, offset + size) lies in the file, without wrapping.
bool inside(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t size) {
    // The subtraction is reached only when the offset is within the file, so it can't go below
    // zero. In a file of 100 bytes, offset 90 with size 20 fails because only 10 bytes are left.
    return offset <= file.size() && size <= file.size() - offset;
}

std::unexpected<PluginFileError> refuse(Kind kind, std::string_view subject = {}) {
    return std::unexpected(PluginFileError{kind, std::string{subject}});
}

// One metadata string's place in the fixed header. The word after the length, at + 4, holds the
// string's offset in the file.
struct Field {
    const char* name;
    std::uint32_t at;  // of the length or size word
};

}  // namespace

// The subject is put into the text only for the string and section kinds; the other kinds ignore
// it.
std::string to_string(const PluginFileError& error) {
    switch (error.kind) {
        case Kind::TooShort: return "the file is shorter than the fixed 3GX header";
        case Kind::BadSignature: return "the file does not have the 3GX$0002 signature";
        case Kind::StringTooLarge: return fmt::format("the {} metadata string is larger than 0x400 bytes", error.subject);
        case Kind::StringOutside:
            return fmt::format("the {} metadata string points outside the plugin file", error.subject);
        case Kind::TargetsTooLarge: return "the target-title table is too large";
        case Kind::TargetsOutside: return "the target-title table points outside the plugin file";
        case Kind::SectionTooLarge: return fmt::format("the {} section is larger than the supported limit", error.subject);
        case Kind::SectionOutside: return fmt::format("the {} section points outside the plugin file", error.subject);
        case Kind::EmptyCode: return "the plugin has an empty code section";
        case Kind::BadSectionSize: return fmt::format("the {} section size is not valid", error.subject);
        case Kind::DoesNotFit: return "plugin executable and bootloader do not fit its declared memory region";
    }
    return "unknown 3GX file error";
}

// The mask keeps any index inside the table, so index 4 reads entry 0. Index 2 gives 10 * 0x100000
// = 0xA00000 bytes.
std::uint32_t memory_region_size(std::uint8_t index) {
    constexpr std::array<std::uint32_t, 4> mebibytes{5, 2, 10, 5};
    return mebibytes[index & 3] * 0x100000;
}

// The first failed check ends the parse, so no partly filled header is returned. Strings and
// sections are copied out, so the result doesn't depend on the file's bytes staying alive. On
// success the code is not empty and the parts fit the declared region, which plugin_layout relies
// on.
std::expected<PluginHeader, PluginFileError> parse_3gx(std::span<const std::uint8_t> file) {
    // 1. The fixed header.
    if (file.size() < fixed_header_size) return refuse(Kind::TooShort);
    // The length test above has to come first: this view and the u32_at calls at fixed offsets
    // below read without a check of their own.
    if (std::string_view(reinterpret_cast<const char*>(file.data()), signature.size()) != signature) {
        return refuse(Kind::BadSignature);
    }
    PluginHeader header;
    header.version = u32_at(file, 0x08);
    const std::uint32_t flags = u32_at(file, 0x30);
    header.executable_checksum = u32_at(file, 0x34);
    for (std::size_t i = 0; i < 4; ++i) header.check_arguments[i] = u32_at(file, 0x38 + 4 * i);
    // Flags of 0x118 read as: no check routine, region index (0x118 >> 2) & 3 = 2, compatibility
    // (0x118 >> 4) & 3 = 1, private memory, and no homebrew.
    header.has_check_routine = (flags & 1) != 0;
    header.memory_region_index = static_cast<std::uint8_t>((flags >> 2) & 3);
    header.compatibility = static_cast<std::uint8_t>((flags >> 4) & 3);
    header.private_memory = (flags & (1u << 8)) != 0;
    header.homebrew_allowed = (flags & (1u << 9)) != 0;

    // 2. Metadata strings: length, then offset.
    constexpr std::array<Field, 4> strings{{{"author", 0x10}, {"title", 0x18}, {"summary", 0x20}, {"description", 0x28}}};
    std::string* texts[] = {&header.author, &header.title, &header.summary, &header.description};
    for (std::size_t i = 0; i < strings.size(); ++i) {
        const std::uint32_t length = u32_at(file, strings[i].at);
        const std::uint32_t offset = u32_at(file, strings[i].at + 4);
        // A zero length or offset means the string is absent: its text stays empty and the file is
        // still accepted.
        if (length == 0 || offset == 0) continue;
        if (length > string_limit) return refuse(Kind::StringTooLarge, strings[i].name);
        if (!inside(file, offset, length)) return refuse(Kind::StringOutside, strings[i].name);
        auto bytes = file.subspan(offset, length);
        // The text ends at the first zero byte, or at the full length when there is none, so
        // padding doesn't end up in the string.
        bytes = bytes.first(static_cast<std::size_t>(std::find(bytes.begin(), bytes.end(), 0) - bytes.begin()));
        *texts[i] = platform::utf8_lossy(bytes);
    }

    // 3. Target titles.
    const std::uint32_t target_count = u32_at(file, 0x80);
    const std::uint32_t target_offset = u32_at(file, 0x84);
    // The count is limited before anything is reserved for it, so a wild number in the file can't
    // ask for a huge vector.
    if (target_count > target_limit) return refuse(Kind::TargetsTooLarge);
    if (target_count != 0) {
        if (!inside(file, target_offset, std::uint64_t{4} * target_count)) return refuse(Kind::TargetsOutside);
        header.target_titles.reserve(target_count);
        for (std::uint32_t i = 0; i < target_count; ++i) {
            header.target_titles.push_back(u32_at(file, std::uint64_t{target_offset} + 4 * i));
        }
    }

    // 4. Sections: offsets at 0x58, sizes at 0x64.
    constexpr std::array<const char*, 3> section_names{"code", "rodata", "data"};
    std::vector<std::uint8_t>* sections[] = {&header.code, &header.rodata, &header.data};
    for (std::size_t i = 0; i < section_names.size(); ++i) {
        const std::uint32_t offset = u32_at(file, 0x58 + 4 * i);
        const std::uint32_t size = u32_at(file, 0x64 + 4 * i);
        if (size > section_limit) return refuse(Kind::SectionTooLarge, section_names[i]);
        // An empty section's offset is not looked at, so it may hold anything. The section's
        // vector simply stays empty.
        if (size == 0) continue;
        if (!inside(file, offset, size)) return refuse(Kind::SectionOutside, section_names[i]);
        const auto bytes = file.subspan(offset, size);
        sections[i]->assign(bytes.begin(), bytes.end());
    }

    // 5 and 6.
    if (header.code.empty()) return refuse(Kind::EmptyCode);
    // BSS has no bytes in the file, so there is a size to limit but no range to check.
    header.bss_size = u32_at(file, 0x70);
    if (header.bss_size > section_limit) return refuse(Kind::BadSectionSize, "BSS");

    // 7. The executable with its header block, and the bootloader's page,
    // inside the declared region. Each part is at most 0x5000000 bytes, so
    // the 64-bit sum cannot overflow.
    const std::uint64_t total = std::uint64_t{header.code.size()} + 0x100 + header.rodata.size() +
                                header.data.size() + header.bss_size;
    // The total is rounded down to a page, then two pages are added: one for the tail of the
    // executable and one for the bootloader. A total of 0x12345 needs 0x12000 + 0x2000 = 0x14000
    // bytes. A total already on a page boundary still gets both pages.
    if ((total & ~std::uint64_t{0xFFF}) + 0x2000 > memory_region_size(header.memory_region_index)) {
        return refuse(Kind::DoesNotFit);
    }

    // 8. The executable-check routine, up to its no-operation or 32 words.
    const std::uint32_t routine = u32_at(file, 0x74);
    if (header.has_check_routine && routine != 0) {
        // The address is kept in 64 bits so that adding 4 near 0xFFFFFFFF can't wrap back into the
        // file. The no-operation that ends the routine is not stored, so a routine that starts
        // with one leaves the list empty, and load_3gx_plugin refuses that.
        for (std::uint64_t at = routine; header.check_words.size() < check_word_limit; at += 4) {
            if (!inside(file, at, 4)) return refuse(Kind::SectionOutside, "executable-check");
            const std::uint32_t word = u32_at(file, at);
            if (word == arm_nop) break;
            header.check_words.push_back(word);
        }
    }
    return header;
}

// Targets are compared by the low 32 bits of the id: 0x0004000000123400 is looked up as
// 0x00123400. An empty list accepts every title.
bool targets_title(const PluginHeader& header, std::uint64_t title_id) {
    const auto low = static_cast<std::uint32_t>(title_id);
    return header.target_titles.empty() ||
           std::find(header.target_titles.begin(), header.target_titles.end(), low) != header.target_titles.end();
}

}  // namespace orvane_core::plugin_3gx
