/*
 * Writes TOML documents: it formats keys and values, collects them by table, and joins the tables
 * into one text. Each write formats its value and appends a finished line to the body of its
 * table, so tables may be filled in turns. Errors don't interrupt the caller: the first one is
 * stored, and finish returns it instead of the text. String formatting first inspects the content
 * and then picks a quoting style that needs little or no escaping.
 */
#include "orvane/toml/writer.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace orvane::toml {

namespace {

// Control characters in the sense of the string forms: below 32 and 127,
// except tab and line feed; carriage return counts.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// What inspect finds in a text; format_key and format_string choose the quotes from it.
struct Content {
    bool control = false;
    bool backslash = false;
    bool double_quote = false;
    bool single_quote = false;
    bool line_feed = false;
    bool three_double = false;  // a run of three or more
    bool three_single = false;
};

Content inspect(std::string_view text) {
    Content c;
    std::size_t run_double = 0;
    std::size_t run_single = 0;
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        c.control |= is_control(b);
        c.backslash |= ch == '\\';
        c.line_feed |= ch == '\n';
        // A run restarts at 0 on a different character, so `""a"` has three quotes but never sets
        // three_double.
        run_double = ch == '"' ? run_double + 1 : 0;
        run_single = ch == '\'' ? run_single + 1 : 0;
        c.double_quote |= run_double > 0;
        c.single_quote |= run_single > 0;
        c.three_double |= run_double >= 3;
        c.three_single |= run_single >= 3;
    }
    return c;
}

// A basic string's body. In the multi-line form line feeds stand as they are
// and a double quote is escaped only after two unescaped ones, which is
// enough to keep three from ever closing the string early.
std::string escape_basic(std::string_view text, bool multi_line) {
    std::string out;
    std::size_t quotes = 0;
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        if (ch == '"') {
            // Four quotes in a row come out as `""\""`: two plain, one escaped, then the count
            // starts again. At the end of the text up to two plain quotes may touch the closing
            // three, which TOML allows. A single-line string escapes each quote.
            if (multi_line && quotes < 2) {
                out.push_back('"');
                ++quotes;
            } else {
                out += "\\\"";
                quotes = 0;
            }
            continue;
        }
        quotes = 0;
        switch (ch) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += multi_line ? "\n" : "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                out += fmt::format("\\u{:04X}", b);
            } else {
                out.push_back(ch);
            }
        }
    }
    return out;
}

bool is_bare(std::string_view key) {
    // An empty key has to be quoted, so it is written as "".
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Error not_utf8(std::string_view what) { return Error{fmt::format("{}, not valid UTF-8", what)}; }

}  // namespace

// A key such as a.b must not stay bare, as the point would split it into two keys. The text is not
// checked for UTF-8 here; DocumentWriter does that itself.
std::string format_key(std::string_view key) {
    if (is_bare(key)) return std::string(key);
    Content c = inspect(key);
    // A literal string cannot hold a line feed either, so one sends the key to
    // the escaped form too.
    if ((c.backslash || c.double_quote) && !c.single_quote && !c.control && !c.line_feed) {
        return fmt::format("'{}'", key);
    }
    return fmt::format("\"{}\"", escape_basic(key, false));
}

Result<std::string> format_string(std::string_view text) {
    if (!platform::utf8_valid(text)) return std::unexpected(not_utf8("text"));
    Content c = inspect(text);
    // A reader drops a line break right after the opening quotes, so this one is not part of the
    // value. It also protects a text that itself begins with a line feed.
    std::string_view lead = c.line_feed ? "\n" : "";
    // Single quotes and tabs may stand in a basic string as they are.
    if (!c.backslash && !c.double_quote && !c.line_feed && !c.control) return fmt::format("\"{}\"", text);
    // A backslash or double quote is present here, and a literal string holds both unescaped.
    if (!c.single_quote && !c.line_feed && !c.control) return fmt::format("'{}'", text);
    // Marks what cannot stand raw between three double quotes. Control characters and runs of
    // three single quotes rule out the literal form as well, which leaves only escaping.
    bool awkward = c.control || c.backslash || c.three_double;
    if (awkward && (c.control || c.three_single)) {
        if (c.line_feed) return fmt::format("\"\"\"{}{}\"\"\"", lead, escape_basic(text, true));
        return fmt::format("\"{}\"", escape_basic(text, false));
    }
    if (awkward) return fmt::format("'''{}{}'''", lead, text);
    // At most two double quotes stand together here, so the text cannot close the string early:
    // `it's "x"` is written with no escape at all.
    return fmt::format("\"\"\"{}{}\"\"\"", lead, text);
}

std::string format_bool(bool value) { return value ? "true" : "false"; }

std::string format_u64(std::uint64_t value) { return fmt::format("{}", value); }

std::string format_f32(float value) { return platform::format_f32(value); }

// One element stays on a single line; more get a line each with a trailing comma, which TOML
// allows in arrays. The first element that is not UTF-8 fails the whole array.
Result<std::string> format_string_array(std::span<const std::string> items) {
    if (items.empty()) return std::string("[]");
    std::vector<std::string> written;
    for (const std::string& item : items) {
        auto text = format_string(item);
        if (!text) return std::unexpected(not_utf8("array element"));
        written.push_back(std::move(*text));
    }
    if (written.size() == 1) return fmt::format("[{}]", written.front());
    std::string out = "[\n";
    for (const std::string& item : written) out += fmt::format("    {},\n", item);
    out += "]";
    return out;
}

// The root exists from the start as the first table, with an empty path, so top-level keys need no
// add_table call.
DocumentWriter::DocumentWriter() { tables_.push_back(Table{}); }

DocumentWriter::TableId DocumentWriter::add_table(TableId parent, std::string_view key) {
    if (parent >= tables_.size()) {
        // The error is recorded and the root returned, so the caller can go on with a valid id;
        // finish will refuse the document anyway.
        fail(Error{fmt::format("table {}, no such parent table", parent)});
        return root;
    }
    if (!platform::utf8_valid(key)) fail(not_utf8("table key"));
    Table table;
    table.path = tables_[parent].path;
    table.path.emplace_back(key);
    // Set before push_back, and by index, since growing the list may move its elements.
    tables_[parent].has_sub_tables = true;
    tables_.push_back(std::move(table));
    return tables_.size() - 1;
}

// `value` must be finished TOML already, as it is copied without quoting or checks.
void DocumentWriter::write_raw(TableId table, std::string_view key, std::string_view value) {
    if (table >= tables_.size()) {
        fail(Error{fmt::format("table {}, no such table", table)});
        return;
    }
    if (!platform::utf8_valid(key)) {
        // The bad key is made valid by utf8_lossy before it goes into the message.
        fail(not_utf8(fmt::format("key {}", format_key(platform::utf8_lossy(key)))));
        return;
    }
    std::string& body = tables_[table].body;
    body += format_key(key);
    body += " = ";
    body += value;
    body += '\n';
}

void DocumentWriter::write_bool(TableId table, std::string_view key, bool value) { write_raw(table, key, format_bool(value)); }

void DocumentWriter::write_u64(TableId table, std::string_view key, std::uint64_t value) {
    write_raw(table, key, format_u64(value));
}

void DocumentWriter::write_f32(TableId table, std::string_view key, float value) { write_raw(table, key, format_f32(value)); }

void DocumentWriter::write_string(TableId table, std::string_view key, std::string_view value) {
    // Formatting comes first, so a bad text is recorded and no half-written line gets into the
    // body.
    auto text = format_string(value);
    if (!text) {
        fail(not_utf8(fmt::format("text of key {}", format_key(platform::utf8_lossy(key)))));
        return;
    }
    write_raw(table, key, *text);
}

void DocumentWriter::write_string_array(TableId table, std::string_view key, std::span<const std::string> items) {
    auto text = format_string_array(items);
    if (!text) {
        fail(not_utf8(fmt::format("an element of key {}", format_key(platform::utf8_lossy(key)))));
        return;
    }
    write_raw(table, key, *text);
}

void DocumentWriter::fail(Error error) {
    // Later errors are dropped, so the first cause is the one reported.
    if (!error_) error_ = std::move(error);
}

// Prints tables in the order they were added, with a blank line between those printed. It changes
// nothing, so it may be called again after more writes.
Result<std::string> DocumentWriter::finish() const {
    if (error_) return std::unexpected(*error_);
    std::string out;
    bool first = true;
    for (std::size_t k = 0; k < tables_.size(); ++k) {
        const Table& table = tables_[k];
        // The root shows only its body; a table with nothing of its own but
        // sub-tables is left to their headers.
        bool printed = k == root ? !table.body.empty() : !table.body.empty() || !table.has_sub_tables;
        // If table a holds only the sub-table b, just [a.b] is printed; a table with neither keys
        // nor sub-tables still gets its header, or it would vanish.
        if (!printed) continue;
        if (!first) out += '\n';
        first = false;
        if (k != root) {
            out += '[';
            for (std::size_t p = 0; p < table.path.size(); ++p) {
                if (p > 0) out += '.';
                // Each part is quoted separately, so a point inside a key is not confused with the
                // separators.
                out += format_key(table.path[p]);
            }
            out += "]\n";
        }
        out += table.body;
    }
    return out;
}

}  // namespace orvane::toml
