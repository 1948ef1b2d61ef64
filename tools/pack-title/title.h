#pragma once
// From a guest ELF to a title: the code image and the dump around it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "elf.h"
#include "testkit/dump_builder.h"

namespace pack_title {

inline constexpr std::uint32_t page_size = 0x1000;

// The ELF's three segments as the console's loader takes them: ".code" holds
// the text pages, the read-only pages and the data bytes; BSS is what the
// data segment maps beyond its bytes.
struct CodeLayout {
    testkit::Bytes code;
    std::uint32_t text_address = 0, text_pages = 0, text_size = 0;
    std::uint32_t rodata_address = 0, rodata_pages = 0, rodata_size = 0;
    std::uint32_t data_address = 0, data_pages = 0, data_size = 0;
    std::uint32_t bss_size = 0;
};

std::expected<CodeLayout, std::string> lay_out_code(const GuestElf& elf, std::span<const std::uint8_t> file);

enum class Container { Ncch, Ncsd, Cia };

struct TitleOptions {
    Container container = Container::Ncsd;
    std::uint64_t title_id = testkit::default_title_id;
    std::string title;         // extended header title and the icon's English short title
    std::string product_code;
    std::optional<std::filesystem::path> romfs;
    bool compress = false;
};

// The whole container file; an error names what could not be read.
std::expected<testkit::Bytes, std::string> build_title(const CodeLayout& code, const TitleOptions& options);

}  // namespace pack_title
