// A texture pack's pack.json: its hash mode, the rows' order of its PNG
// files and file names given hashes by hand.
#include <nlohmann/json.hpp>

#include "orvane_gpu/pack/pack_files.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_gpu::pack {
namespace {

using Json = nlohmann::json;

// This comes to 16 MiB, or 16777216 bytes.
constexpr std::uint64_t max_pack_json_bytes = std::uint64_t{16} << 20;

// Stops a document nested deeper than max_json_depth before the tree is built.
class DepthCheck : public nlohmann::json_sax<Json> {
public:
    // Tells a stop by enter apart from a syntax error, since sax_parse returns false for both.
    bool too_deep = false;

    // The value handlers return true to let the parser go on and keep nothing, so this pass holds
    // no tree in memory.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // The text is kept for read_pack_json's warning, and returning false ends the parse.
        message = error.what();
        return false;
    }

    std::string message;

private:
    bool enter() {
        // Counting comes before comparing, so max_json_depth levels pass and the next opening
        // bracket stops the parse.
        if (++depth_ > max_json_depth) {
            too_deep = true;
            return false;
        }
        return true;
    }
    bool leave() {
        // The parser reports an end only after its matching start, so the unsigned count does not
        // drop below zero.
        --depth_;
        return true;
    }
    unsigned depth_ = 0;
};

// The decoder's words without its "[json.exception.parse_error.101] " tag.
std::string without_tag(std::string message) {
    if (message.starts_with("[json.exception.")) {
        // A message with no closing bracket and space stays whole.
        if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view last_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::uint64_t> key_hash(std::string_view key) {
    // Leading white space only: what follows the digits is not looked at.
    std::string_view rest = platform::trim_white_space(key);
    if (rest.starts_with("0x") || rest.starts_with("0X")) rest.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < rest.size() && is_hex(rest[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    // Unlike name_hash, this asks for nothing after the digits: a key of "0x1F old" gives 31.
    return platform::parse_hex_u64(rest.substr(0, digits));
}

PackDescription read_pack_json(const std::filesystem::path& path) {
    PackDescription description;
    // Only a regular file, read without blocking: a FIFO or a device named
    // pack.json must not hang or swamp the game's start.
    auto bytes = platform::read_regular_file(path, max_pack_json_bytes);
    // A file that is missing, cannot be read or is empty gives the default description without a
    // warning.
    if (!bytes || bytes->empty()) return description;
    std::string text = platform::utf8_lossy(*bytes);
    // The view points into text, which has to live until both parses are done.
    std::string_view body = text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);

    auto refuse = [&](const std::string& why) {
        platform::log::warn(log_target, "could not read {}, {}, taking the pack as one without it", path.string(),
                            why);
        // A fresh description is returned, so a refused file leaves no half-read settings behind.
        return PackDescription{};
    };
    DepthCheck check;
    // This pass has to come before Json::parse: it bounds the nesting, so the tree built
    // afterwards is no deeper than max_json_depth.
    if (!Json::sax_parse(body, &check)) {
        // Depth is asked about first, because a stop by enter does not go through parse_error and
        // leaves the message empty.
        if (check.too_deep) return refuse(fmt::format("it nests more than {} levels deep", max_json_depth));
        return refuse(without_tag(check.message));
    }
    // The last argument turns exceptions off, so a failure comes back as a discarded value.
    Json root = Json::parse(body, nullptr, false);
    if (root.is_discarded()) return refuse("it is not valid JSON");

    // Once the file has parsed, Raw holds unless use_new_hash is a boolean false. A missing
    // option, or one that is a string or a number, leaves it so, as does a root that is not an
    // object.
    description.mode = HashMode::Raw;
    if (root.is_object()) {
        auto options = root.find("options");
        if (options != root.end() && options->is_object()) {
            auto new_hash = options->find("use_new_hash");
            if (new_hash != options->end() && new_hash->is_boolean() && !new_hash->get<bool>()) {
                description.mode = HashMode::Decoded;
            }
            auto flip = options->find("flip_png_files");
            if (flip != options->end() && flip->is_boolean()) description.flip_png_files = flip->get<bool>();
        }
        auto textures = root.find("textures");
        if (textures != root.end() && textures->is_object()) {
            // The tree keeps an object's members sorted by their keys' bytes.
            for (auto member = textures->begin(); member != textures->end(); ++member) {
                auto hash = key_hash(member.key());
                // One bad key costs only its own names; the members after it are still read.
                if (!hash) {
                    platform::log::warn(log_target, "the texture pack's pack.json maps {}, which is not a hash",
                                        member.key());
                    continue;
                }
                auto add = [&](const Json& name) {
                    if (name.is_string()) {
                        // Hashes gather under the file name, so one picture can serve several
                        // textures: if 0x1 and 0x2 both map to a.png, its list is 1, 2. Values
                        // that are not strings are passed over silently.
                        description.names[std::string(last_name(name.get_ref<const std::string&>()))].push_back(*hash);
                    }
                };
                // A key may map to a list of names or to a single one.
                if (member->is_array()) {
                    for (const Json& name : *member) add(name);
                } else {
                    add(*member);
                }
            }
        }
    }
    return description;
}

}  // namespace orvane_gpu::pack
