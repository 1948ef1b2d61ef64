// Writing the settings document through the TOML DocumentWriter. The order of
// tables is the order they are created in, so walking the fields in
// declaration order gives the file's order: the root lines of the fields
// after the four tables still land in the root's body, right after
// background_opacity.
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "fields.h"
#include "orvane/settings/document.h"
#include "orvane/toml/writer.h"
#include "platform/text.h"

namespace orvane::settings {

namespace {

using toml::DocumentWriter;
using TableId = DocumentWriter::TableId;
using OptionalPath = std::optional<std::filesystem::path>;

template <class>
inline constexpr bool unsupported = false;

template <class T>
void write_scalar(DocumentWriter& writer, TableId table, std::string_view key, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        writer.write_bool(table, key, value);
    } else if constexpr (std::is_enum_v<T>) {
        writer.write_string(table, key, enum_name(value));
    } else if constexpr (std::is_same_v<T, float>) {
        writer.write_f32(table, key, value);
    } else if constexpr (std::is_unsigned_v<T>) {
        writer.write_u64(table, key, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        writer.write_string(table, key, value);
    } else if constexpr (std::is_same_v<T, OptionalPath>) {
        // An absent path writes no line at all.
        if (!value) return;
        // On this host a path is its bytes; the document can only hold UTF-8.
        const std::string& bytes = value->native();
        if (!platform::utf8_valid(bytes)) {
            writer.fail(Error{fmt::format("{} {}, not valid UTF-8", key, platform::utf8_lossy(bytes))});
            return;
        }
        writer.write_string(table, key, bytes);
    } else {
        static_assert(unsupported<T>, "no written form for this field type");
    }
}

void write_game_settings(DocumentWriter& writer, TableId table, const GameSettings& game) {
    detail::for_each_game_field([&](std::string_view key, auto game_member, auto) {
        if (const auto& value = game.*game_member) write_scalar(writer, table, key, *value);
    });
}

}  // namespace

Result<std::string> serialize_settings(const Settings& settings) {
    DocumentWriter writer;
    detail::for_each_settings_field([&](std::string_view key, auto member) {
        const auto& value = settings.*member;
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Keys>) {
            write_keys(writer, writer.add_table(DocumentWriter::root, key), value);
        } else if constexpr (std::is_same_v<T, PadButtons>) {
            write_pad_buttons(writer, writer.add_table(DocumentWriter::root, key), value);
        } else if constexpr (std::is_same_v<T, decltype(Settings::enhancements)>) {
            TableId table = writer.add_table(DocumentWriter::root, key);
            for (const auto& [title, names] : value) writer.write_string_array(table, title, names);
        } else if constexpr (std::is_same_v<T, decltype(Settings::per_game)>) {
            // The table itself stays empty; it is printed only when no entry
            // gives it a sub-table, as the lone [per_game].
            TableId table = writer.add_table(DocumentWriter::root, key);
            for (const auto& [title, game] : value) write_game_settings(writer, writer.add_table(table, title), game);
        } else {
            write_scalar(writer, DocumentWriter::root, key, value);
        }
    });
    return writer.finish();
}

}  // namespace orvane::settings
