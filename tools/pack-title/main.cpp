// pack-title: lays a guest ELF out as a title and writes it as a bare NCCH
// (".cxi"), a cartridge image (".3ds", ".cci") or a CIA (".cia").
//
//   pack-title [--container ncch|ncsd|cia] [--title-id HEX] [--title TEXT]
//              [--product-code TEXT] [--romfs FOLDER] [--compress] IN.elf OUT
//
// A problem with the input prints one line and exits with 1, writing nothing;
// a usage error exits with 2.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "elf.h"
#include "platform/file.h"
#include "platform/text.h"
#include "title.h"

namespace {

constexpr const char* usage =
    "usage: pack-title [--container ncch|ncsd|cia] [--title-id HEX] [--title TEXT] "
    "[--product-code TEXT] [--romfs FOLDER] [--compress] IN.elf OUT";

// Hands the code back so that main can print and leave in one return statement.
int fail(int code, const std::string& message) {
    fmt::print(stderr, "pack-title: {}\n", message);
    return code;
}

std::optional<pack_title::Container> container_named(std::string_view name) {
    if (name == "ncch") return pack_title::Container::Ncch;
    if (name == "ncsd") return pack_title::Container::Ncsd;
    if (name == "cia") return pack_title::Container::Cia;
    return std::nullopt;
}

// The match is case-sensitive: "game.CIA" gives no container, and main then asks for --container.
std::optional<pack_title::Container> container_for(const std::filesystem::path& out) {
    std::string ext = out.extension().string();
    if (ext == ".cxi") return pack_title::Container::Ncch;
    if (ext == ".3ds" || ext == ".cci") return pack_title::Container::Ncsd;
    if (ext == ".cia") return pack_title::Container::Cia;
    return std::nullopt;
}

// Changes ASCII letters only, whatever the locale; digits, dashes and bytes of other characters
// stay as they are.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

// Settles every option before it touches a file, then reads, parses, lays out and builds the whole
// title in memory. The output is written last, so a failure in an earlier step leaves an existing
// output file as it was.
int main(int argc, char** argv) {
    pack_title::TitleOptions options;
    std::optional<pack_title::Container> container;
    std::optional<std::string> title, product_code;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on to the value, so the loop doesn't see it again as an argument. The next
        // argument is taken whatever it looks like, even if it starts with "--". Call it once per
        // option.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--compress") {
            options.compress = true;
        } else if (arg == "--container" || arg == "--title-id" || arg == "--title" || arg == "--product-code" ||
                   arg == "--romfs") {
            auto v = value();
            if (!v) return fail(2, fmt::format("{} needs a value\n{}", arg, usage));
            if (arg == "--container") {
                container = container_named(*v);
                if (!container) return fail(2, fmt::format("unknown container {}\n{}", *v, usage));
            } else if (arg == "--title-id") {
                auto id = platform::parse_hex_u64(*v);
                if (!id) return fail(2, fmt::format("bad title id {}", *v));
                options.title_id = *id;
            } else if (arg == "--title") {
                title = *v;
            } else if (arg == "--product-code") {
                product_code = *v;
            } else {
                options.romfs = std::filesystem::path(*v);
            }
        } else if (arg.starts_with("--")) {
            return fail(2, fmt::format("unknown option {}\n{}", arg, usage));
        } else {
            // An argument with a single dash lands here too and counts as a path.
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2) return fail(2, usage);
    const std::filesystem::path input = paths[0], output = paths[1];
    // An explicit --container wins over the output's extension, so any file name will do with it.
    if (!container) container = container_for(output);
    if (!container) return fail(2, fmt::format("{}: give --container or a .cxi, .3ds, .cci or .cia name", output.string()));
    options.container = *container;
    // Only the default is cut to 8 bytes: "homebrew_demo.elf" gives "homebrew". A title from
    // --title is passed on whole.
    options.title = title.value_or(input.stem().string().substr(0, 8));
    // Built from the final title, so this must follow the line above. The prefix takes 6 of the 16
    // bytes: the title "Long Adventure" gives "CTR-P-LONG ADVEN". A code from --product-code is
    // neither cut nor put in upper case here.
    options.product_code = product_code.value_or(upper("CTR-P-" + options.title).substr(0, 16));

    auto file = platform::read_file(input);
    if (!file) return fail(1, file.error().message);
    auto elf = pack_title::read_guest_elf(*file);
    // The parser sees only bytes and its errors name no file, so the input's name is added here.
    if (!elf) return fail(1, fmt::format("{}: {}", input.string(), elf.error()));
    // Needs the file's bytes as well, because the parsed segments hold offsets into the file and
    // not the contents.
    auto code = pack_title::lay_out_code(*elf, *file);
    if (!code) return fail(1, fmt::format("{}: {}", input.string(), code.error()));
    auto title_bytes = pack_title::build_title(*code, options);
    if (!title_bytes) return fail(1, title_bytes.error());
    if (auto written = platform::write_file_atomic(output, *title_bytes); !written)
        return fail(1, written.error().message);
    return 0;
}
