// Loading a texture pack: the folder walk, the names' hashes and the slots.
#include <algorithm>

#include "orvane_gpu/pack/pack_files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_gpu::pack {
namespace {

namespace fs = std::filesystem;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain comparisons hold for negative char values too, for which std::isxdigit is undefined; bytes
// of UTF-8 names can be negative where char is signed.
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only A to Z change, so the result does not depend on the locale and the bytes of longer UTF-8
// characters stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Skips one or more digits; false when there is none.
bool skip_digits(std::string_view& text) {
    std::size_t count = 0;
    while (count < text.size() && is_digit(text[count])) ++count;
    text.remove_prefix(count);
    return count > 0;
}

bool skip(std::string_view& text, char c) {
    // On a mismatch the view is left where it was.
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// Equal names by their paths, compared component by component.
bool entry_before(const FolderEntry& a, const FolderEntry& b) {
    if (a.name != b.name) return a.name < b.name;  // byte order, a prefix first
    // Names that read the same after the lossy conversion still get a fixed order from their
    // paths.
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// The count is of path parts, so pack/pack.json has 2 and pack/a/pack.json has 3;
// load_texture_pack uses it to find the shallowest file.
std::size_t component_count(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

}  // namespace

std::string_view hash_mode_text(HashMode mode) {
    return mode == HashMode::Raw ? "by their bytes" : "as Darar uploaded them";
}

std::optional<std::vector<FolderEntry>> list_folder_sorted(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // Only a folder that cannot be opened gives nullopt. An error later in the listing ends the
    // loop, and the entries read until then are still returned.
    if (error) return std::nullopt;
    std::vector<FolderEntry> entries;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::path& path = it->path();
        entries.push_back({platform::utf8_lossy(path.filename().native()), path});
    }
    // A directory is listed in no particular order. Sorting fixes which file comes first, and so
    // which one keeps a hash that two files share.
    std::sort(entries.begin(), entries.end(), entry_before);
    return entries;
}

void walk_pack_folder(const fs::path& folder, unsigned depth, std::set<fs::path>& seen, std::vector<fs::path>& files) {
    auto entries = list_folder_sorted(folder);
    if (!entries) return;
    // A subfolder is walked at its own place in the order, so its files land between those of the
    // names around it.
    for (const FolderEntry& entry : *entries) {
        std::error_code error;
        fs::file_status status = fs::status(entry.path, error);  // links followed
        // A link to nothing or an entry that cannot be examined is passed over, and the walk goes
        // on with the next one.
        if (error) continue;
        if (fs::is_directory(status)) {
            fs::path canonical = fs::canonical(entry.path, error);
            if (error) continue;
            // Canonical paths make a folder reached by two links count once and stop a link to a
            // parent from looping. That needs the root in seen before the walk, which
            // load_texture_pack sees to. The root has depth 0, so folders are read down to
            // max_walk_depth levels below it.
            if (seen.insert(canonical).second && depth < max_walk_depth) {
                walk_pack_folder(entry.path, depth + 1, seen, files);
            }
        } else if (fs::is_regular_file(status)) {
            files.push_back(entry.path);
        }
    }
}

std::optional<std::uint64_t> name_hash(std::string_view stem) {
    // The form is tex1_, width, x, height, _, hash, _, number. From tex1_64x32_1F_5 the result is
    // 0x1F, or 31. The two sizes and the last number must be there, but their values are not used,
    // and text after the last number is ignored.
    if (!stem.starts_with("tex1_")) return std::nullopt;
    std::string_view rest = stem.substr(5);
    if (!skip_digits(rest) || !skip(rest, 'x') || !skip_digits(rest) || !skip(rest, '_')) return std::nullopt;
    if (rest.size() >= 2 && (rest.starts_with("0x") || rest.starts_with("0X"))) rest.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < rest.size() && is_hex(rest[digits])) ++digits;
    // Digits are counted after the optional 0x, so a bare 0x followed by an underscore is no hash.
    if (digits == 0) return std::nullopt;
    auto hash = platform::parse_hex_u64(rest.substr(0, digits));
    if (!hash) return std::nullopt;
    rest.remove_prefix(digits);
    if (!skip(rest, '_') || !skip_digits(rest)) return std::nullopt;
    return hash;
}

NameHashes hashes_of_file(std::string_view file_name, const PackDescription& description) {
    NameHashes result;
    if (!platform::utf8_valid(file_name)) return result;
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dot = file_name.find('.', start);
        // Empty parts are kept, so a name that starts with a dot has an empty first part.
        parts.push_back(file_name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Two parts are stem and extension, three have a word between them. Names with no dot or more
    // than two get no hashes, even when pack.json lists them.
    if (parts.size() != 2 && parts.size() != 3) return result;
    std::string extension = ascii_lower(parts.back());
    if (extension == "dds" || extension == "ktx") {
        // The flag carries no hash; load_texture_pack counts these files for its warning.
        result.dds_or_ktx = true;
        return result;
    }
    if (extension != "png") return result;
    if (parts.size() == 3 && ascii_lower(parts[1]) == "norm") return result;
    // The lookup takes the whole file name with its letter case as it stands, unlike the
    // extension, which is compared in lower case.
    if (auto named = description.names.find(std::string(file_name)); named != description.names.end()) {
        result.hashes = named->second;
    }
    if (auto own = name_hash(parts[0])) {
        // A hash that pack.json already gave this file is not added again, or load_texture_pack
        // would count the file as left out because of itself.
        if (std::find(result.hashes.begin(), result.hashes.end(), *own) == result.hashes.end()) {
            result.hashes.push_back(*own);
        }
    }
    return result;
}

std::shared_ptr<TexturePack> load_texture_pack(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(fs::status(folder, error)) || error) return nullptr;

    std::set<fs::path> seen;
    if (fs::path root = fs::canonical(folder, error); !error) seen.insert(root);
    std::vector<fs::path> files;
    walk_pack_folder(folder, 0, seen, files);

    fs::path json = folder / "pack.json";
    fs::file_status top = fs::status(json, error);
    // A pack.json at the top wins. Without one, or with a folder of that name, the one nearest the
    // top among the walked files is taken.
    if (error || !fs::exists(top) || fs::is_directory(top)) {
        const fs::path* chosen = nullptr;
        for (const fs::path& file : files) {
            if (file.filename() != "pack.json") continue;
            // The strict comparison keeps the earlier file in walk order when two lie equally
            // deep.
            if (!chosen || component_count(file) < component_count(*chosen)) chosen = &file;
        }
        if (chosen) {
            json = *chosen;
            platform::log::info(log_target, "the texture pack's pack.json is {}", json.string());
        }
    }
    PackDescription description = read_pack_json(json);

    auto pack = std::make_shared<TexturePack>();
    pack->mode = description.mode;
    std::uint64_t left_out = 0;
    std::uint64_t dds_or_ktx = 0;
    for (const fs::path& file : files) {
        NameHashes named = hashes_of_file(file.filename().native(), description);
        if (named.dds_or_ktx) ++dds_or_ktx;
        for (std::uint64_t hash : named.hashes) {
            // The first file in walk order keeps the hash. The count goes up once for each hash
            // refused, so a file with several hashes can add more than one.
            if (pack->slots.contains(hash)) {
                ++left_out;
                continue;
            }
            // Each hash gets a slot of its own, even when one file has several. Just the path and
            // the row order are noted; the PNG is not opened here.
            auto slot = std::make_shared<PictureSlot>();
            slot->path = file;
            // The flag is turned round: without flip_png_files the rows are reversed when the
            // picture is decoded, and with it they stay in file order.
            slot->flip_rows = !description.flip_png_files;
            pack->slots.emplace(hash, std::move(slot));
        }
    }
    if (dds_or_ktx > 0) {
        platform::log::warn(log_target,
                            "{} pictures of the texture pack in {} are DDS or KTX, which Orvane does not read, only PNG",
                            dds_or_ktx, folder.string());
    }
    // This comes after the warning, so a folder holding nothing but DDS or KTX files still gets
    // its message before it counts as no pack.
    if (pack->slots.empty()) return nullptr;
    std::string note = left_out > 0 ? fmt::format(", {} files left out for another of the same hash", left_out) : "";
    platform::log::info(log_target, "texture pack in {}, {} pictures, textures hashed {}{}", folder.string(),
                        pack->slots.size(), hash_mode_text(pack->mode), note);
    return pack;
}

}  // namespace orvane_gpu::pack
