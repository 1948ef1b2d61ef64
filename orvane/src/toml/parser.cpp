// The reader's structure: lines, keys, headers, arrays and inline tables.
// Scalars come from scan.cpp.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane/toml/reader.h"
#include "orvane/toml/writer.h"
#include "scan.h"

namespace orvane::toml {

namespace {

using detail::Cursor;
using detail::Failure;
using detail::Scan;

using Check = std::expected<void, Failure>;

// One part of a dotted key, with quotes and escapes already resolved, so a and "a" give the same
// text. The offset is where the part begins, and errors about that part point there.
struct KeyPart {
    std::string text;
    std::size_t offset = 0;
};

// The key path as a document would write it. A hostile file's path can be
// thousands of parts long; the message keeps its start.
std::string join_path(const std::vector<std::string>& path) {
    constexpr std::size_t shown = 120;
    std::string out;
    for (std::size_t k = 0; k < path.size(); ++k) {
        if (k > 0) out.push_back('.');
        // Tested before a part is added, so the limit can be overrun by one part. With parts of 50
        // characters the text is 153 long when the fourth is due, and the dots go in instead. A
        // single long part is written whole.
        if (out.size() > shown) {
            out += "...";
            break;
        }
        out += format_key(path[k]);
    }
    return out;
}

// A recursive-descent parser with one cursor that moves only forward, apart from run setting it
// past a byte order mark. It serves a single run, which moves the root table out at the end. It
// must not be copied or moved, since current_ points into its own root_.
class Parser {
public:
    Parser(std::string_view text, Version version) : c_{text, 0, version} {}

    Result<Table> run() {
        // The mark is stepped over and not cut off, so offsets still count from the start of the
        // text.
        if (c_.starts_with("\xEF\xBB\xBF")) c_.pos = 3;
        // The whole text is tested before parsing, so an invalid byte is reported even when a
        // syntax error stands earlier.
        if (std::size_t bad = detail::first_invalid_utf8(c_.text); bad != std::string_view::npos) {
            return to_error(Failure{bad, fmt::format("byte 0x{:02X}, not valid UTF-8", static_cast<unsigned char>(c_.text[bad]))});
        }
        if (auto ok = document(); !ok) return to_error(ok.error());
        return std::move(root_);
    }

private:
    Cursor c_;
    Table root_;
    // The table that "key = value" lines go into: the root until the first header, then the one
    // the last header named. Between headers, lines insert only into this table or below it, so
    // the tables that hold it do not change while the pointer is in use.
    Table* current_ = &root_;
    std::vector<std::string> current_path_;
    // Not simply the length of current_path_, because an array of tables counts as a level of its
    // own. After "[[a]]" the path has one part and the depth is 2.
    unsigned current_depth_ = 0;

    // Failures carry a byte offset through the parser, and only here is it turned into a line and
    // column.
    std::unexpected<Error> to_error(const Failure& failure) const {
        auto at = detail::line_and_column(c_.text, failure.offset);
        return std::unexpected(Error{fmt::format("line {}, column {}: {}", at.line, at.column, failure.message)});
    }

    static std::unexpected<Failure> keyed(std::size_t offset, const std::vector<std::string>& path, std::string_view cause) {
        // The true marks the message as naming its key already, so with_path leaves it alone on
        // the way out.
        return std::unexpected(Failure{offset, fmt::format("key {}, {}", join_path(path), cause), true});
    }

    static std::unexpected<Failure> table_error(std::size_t offset, bool array, const std::vector<std::string>& path,
                                                std::string_view cause) {
        std::string name = array ? fmt::format("array of tables [[{}]]", join_path(path))
                                 : fmt::format("table [{}]", join_path(path));
        return std::unexpected(Failure{offset, fmt::format("{}, {}", name, cause), true});
    }

    // Zero means that no line break stands here. A "\r" counts only with "\n" after it.
    std::size_t newline_length() const {
        if (c_.peek() == '\n') return 1;
        if (c_.peek() == '\r' && c_.peek(1) == '\n') return 2;
        return 0;
    }

    void skip_ws() {
        while (c_.peek() == ' ' || c_.peek() == '\t') ++c_.pos;
    }

    // At "#": to the end of the line, which stays.
    Check skip_comment() {
        ++c_.pos;
        // A lone "\r" does not end the comment; it goes through the control character test like
        // other characters.
        while (!c_.at_end() && newline_length() == 0) {
            if (detail::is_forbidden_control(static_cast<unsigned char>(c_.peek()))) {
                return c_.fail(fmt::format("comment, holds {}", detail::describe_char(c_)));
            }
            ++c_.pos;
        }
        return {};
    }

    // Space, line breaks and comments between array elements (and between
    // the entries of a 1.1 inline table).
    Check skip_blank() {
        // A comment leaves its line break standing, and the next round takes it. The loop ends at
        // the first character that is none of these, or at the end of the text.
        for (;;) {
            skip_ws();
            if (c_.peek() == '#') {
                if (auto ok = skip_comment(); !ok) return ok;
            } else if (std::size_t n = newline_length()) {
                c_.pos += n;
            } else {
                return {};
            }
        }
    }

    Check end_of_line() {
        skip_ws();
        if (c_.peek() == '#') {
            if (auto ok = skip_comment(); !ok) return ok;
        }
        // The end of the file serves as well as a line break, so the last line needs none. "a = 1
        // b = 2" fails below, at the b.
        if (c_.at_end()) return {};
        if (std::size_t n = newline_length()) {
            c_.pos += n;
            return {};
        }
        return c_.fail(fmt::format("expected the end of the line, found {}", detail::describe_char(c_)));
    }

    Check document() {
        for (;;) {
            skip_ws();
            if (c_.at_end()) return {};
            if (c_.peek() == '#') {
                if (auto ok = skip_comment(); !ok) return ok;
            } else if (std::size_t n = newline_length()) {
                // The break is consumed here, so end_of_line must be skipped; it would demand the
                // end of the following line as well.
                c_.pos += n;
                continue;
            } else if (c_.peek() == '[') {
                if (auto ok = header(); !ok) return ok;
            } else {
                if (auto ok = key_value(*current_, current_path_, current_depth_); !ok) return ok;
            }
            if (auto ok = end_of_line(); !ok) return ok;
        }
    }

    // Reads a dotted key such as a . "b c" into its parts and skips the space after it, so the
    // caller stands at "=" or "]". A successful result has at least one part, which the callers
    // rely on when they take the last.
    Scan<std::vector<KeyPart>> key() {
        std::vector<KeyPart> parts;
        for (;;) {
            skip_ws();
            KeyPart part{{}, c_.pos};
            char ch = c_.peek();
            if (ch == '"' || ch == '\'') {
                // Must come before the scan, as three quotes begin with an empty string and would
                // be read as an empty key.
                if (c_.starts_with(ch == '"' ? "\"\"\"" : "'''")) return c_.fail("key, a multi-line string cannot be one");
                auto text = ch == '"' ? detail::scan_basic_string(c_) : detail::scan_literal_string(c_);
                if (!text) return std::unexpected(text.error());
                part.text = std::move(*text);
            } else {
                std::size_t start = c_.pos;
                while (detail::is_bare_key_char(c_.peek())) ++c_.pos;
                // A bare part needs at least one character, so "a..b" and a line starting with "="
                // end here. An empty part can be written only in quotes.
                if (c_.pos == start) return c_.fail(fmt::format("expected a key, found {}", detail::describe_char(c_)));
                part.text = std::string(c_.text.substr(start, c_.pos - start));
            }
            parts.push_back(std::move(part));
            skip_ws();
            if (c_.peek() != '.') return parts;
            ++c_.pos;
        }
    }

    Check depth_check(std::size_t offset, const std::vector<std::string>& path, unsigned depth) const {
        // The limit itself is still allowed; the first level beyond it fails.
        if (depth > max_table_depth) {
            return keyed(offset, path, fmt::format("tables nested deeper than {} levels", max_table_depth));
        }
        return {};
    }

    // One "key = value" into `table`, whose own path is `table_path`.
    Check key_value(Table& table, const std::vector<std::string>& table_path, unsigned depth) {
        auto parts = key();
        if (!parts) return std::unexpected(parts.error());
        // The full path from the root serves the messages. The walk below uses the parts alone,
        // since it starts from the table given.
        std::vector<std::string> path = table_path;
        for (const KeyPart& part : *parts) path.push_back(part.text);
        skip_ws();
        if (c_.peek() != '=') {
            return c_.fail(fmt::format("expected \"=\" after key {}, found {}", join_path(path), detail::describe_char(c_)));
        }
        ++c_.pos;
        skip_ws();

        Table* target = &table;
        std::vector<std::string> walked = table_path;
        // Goes through the parts before the last, finding or making a table for each. Under [t],
        // "a.b.c = 1" walks t.a and t.a.b, then puts c into the latter. A key of one part skips
        // the loop.
        for (std::size_t k = 0; k + 1 < parts->size(); ++k) {
            const KeyPart& part = (*parts)[k];
            walked.push_back(part.text);
            ++depth;
            if (auto ok = depth_check(part.offset, walked, depth); !ok) return ok;
            Value* found = target->find(part.text);
            if (found == nullptr) {
                // The pointer is taken from the value as stored, so what follows is written into
                // the tree and not into the temporary.
                target = found_table(target->insert(part.text, Value{Table{TableKind::Dotted}}));
                continue;
            }
            Table* sub = found->get<Table>();
            if (sub == nullptr) {
                if (found->get<Array>() != nullptr) return keyed(part.offset, walked, "holds an array, which dotted keys cannot extend");
                return keyed(part.offset, walked, "holds a value, not a table");
            }
            switch (sub->kind) {
            case TableKind::Inline: return keyed(part.offset, walked, "is an inline table, which cannot be extended");
            // After "[a.b]" and then "[a]", the line "b.c = 1" is refused here, because b has a
            // header of its own.
            case TableKind::Header: return keyed(part.offset, walked, "a table defined by a header, which dotted keys cannot extend");
            // A table that so far existed only as the parent in some header now counts as defined
            // by dotted keys, so a later header naming it is refused.
            case TableKind::Implicit: sub->kind = TableKind::Dotted; break;
            case TableKind::Dotted: break;
            }
            target = sub;
        }
        const KeyPart& last = parts->back();
        // Tested before the value is read, so the error points at the second key. Parsing the
        // value does not touch the target, so the answer still holds at the insert below.
        if (target->find(last.text) != nullptr) return keyed(last.offset, path, "defined twice");
        // The value stands one level below its table. Nesting starts from 0 for each key, inside
        // an inline table too, while depth carries on.
        auto value = parse_value(path, depth + 1, 0);
        if (!value) return std::unexpected(value.error());
        target->insert(last.text, std::move(*value));
        return {};
    }

    static Table* found_table(Value& value) { return value.get<Table>(); }

    // `depth` is the level the value would stand at; `nesting` counts the
    // arrays and inline tables around it within this one value.
    Scan<Value> parse_value(const std::vector<std::string>& path, unsigned depth, unsigned nesting) {
        char ch = c_.peek();
        if (ch == '[' || ch == '{') {
            // Tested before going deeper, so a long run of "[" ends in an error and not in ever
            // deeper calls.
            if (nesting + 1 > max_value_depth) {
                return keyed(c_.pos, path, fmt::format("arrays and inline tables nested deeper than {} levels", max_value_depth));
            }
            if (auto ok = depth_check(c_.pos, path, depth); !ok) return std::unexpected(ok.error());
            return ch == '[' ? array(path, depth, nesting + 1) : inline_table(path, depth, nesting + 1);
        }
        Scan<std::string> text;
        // Three quotes are tried before one, since a multi-line string also begins with a single
        // quote character and would otherwise be read as an empty string.
        if (c_.starts_with("\"\"\"")) {
            text = detail::scan_multiline_basic_string(c_);
        } else if (c_.starts_with("'''")) {
            text = detail::scan_multiline_literal_string(c_);
        } else if (ch == '"') {
            text = detail::scan_basic_string(c_);
        } else if (ch == '\'') {
            text = detail::scan_literal_string(c_);
        } else {
            auto value = detail::scan_bare_value(c_);
            // The scanners do not know which key they read for, so the path is added here.
            if (!value) return with_path(value.error(), path);
            return value;
        }
        if (!text) return with_path(text.error(), path);
        return Value{std::move(*text)};
    }

    // Adds the key to a message that lacks one. The flag lets a failure pass through several
    // enclosing arrays and tables and still name only the innermost key.
    static std::unexpected<Failure> with_path(Failure failure, const std::vector<std::string>& path) {
        if (!failure.names_key) {
            failure.message = fmt::format("key {}, {}", join_path(path), failure.message);
            failure.names_key = true;
        }
        return std::unexpected(std::move(failure));
    }

    Scan<Value> array(const std::vector<std::string>& path, unsigned depth, unsigned nesting) {
        // Kept so that an array left open is reported at its "[" and not at the end of the file.
        std::size_t start = c_.pos;
        ++c_.pos;
        Array result;
        for (;;) {
            if (auto ok = skip_blank(); !ok) return with_path(ok.error(), path);
            // Reached both right after "[" and after a comma, which is what lets "[]" and "[1,
            // 2,]" through.
            if (c_.peek() == ']') {
                ++c_.pos;
                return Value{std::move(result)};
            }
            if (c_.at_end()) return keyed(start, path, "array, not closed before the end of the file");
            // Elements have no path of their own, so an error in one names the key of the whole
            // array.
            auto item = parse_value(path, depth + 1, nesting);
            if (!item) return std::unexpected(item.error());
            result.items.push_back(std::move(*item));
            if (auto ok = skip_blank(); !ok) return with_path(ok.error(), path);
            if (c_.peek() == ',') {
                ++c_.pos;
                continue;
            }
            if (c_.peek() == ']') {
                ++c_.pos;
                return Value{std::move(result)};
            }
            return keyed(c_.pos, path, fmt::format("expected \",\" or \"]\" in the array, found {}", detail::describe_char(c_)));
        }
    }

    Scan<Value> inline_table(const std::vector<std::string>& path, unsigned depth, unsigned nesting) {
        bool lenient = c_.version == Version::V1_1;
        ++c_.pos;
        // Built apart from the tree and marked inline from the start. The mark does not stop its
        // own entries, because key_value looks at the kind of the tables it walks through, not of
        // the one it starts from.
        Table result{TableKind::Inline};
        auto skip = [&]() -> Check {
            // Version 1.1 allows line breaks and comments here. Otherwise only spaces and tabs are
            // skipped, and a break is left standing for the tests below to find.
            if (lenient) return skip_blank();
            skip_ws();
            return {};
        };
        if (auto ok = skip(); !ok) return with_path(ok.error(), path);
        if (c_.peek() == '}') {
            ++c_.pos;
            return Value{std::move(result)};
        }
        auto line_break = [&]() { return keyed(c_.pos, path, "inline table, a line break inside one needs TOML 1.1"); };
        for (;;) {
            // Comes before key_value, which would only say that it expected a key and not name the
            // version needed.
            if (!lenient && newline_length() != 0) return line_break();
            // The same routine as for whole lines, so dotted keys, duplicates and depth follow the
            // same rules within braces. For "a = {x = 1}" the path in messages is a.x.
            if (auto ok = key_value(result, path, depth); !ok) return with_path(ok.error(), path);
            if (auto ok = skip(); !ok) return with_path(ok.error(), path);
            if (c_.peek() == ',') {
                ++c_.pos;
                if (auto ok = skip(); !ok) return with_path(ok.error(), path);
                if (c_.peek() == '}') {
                    if (lenient) {
                        ++c_.pos;
                        return Value{std::move(result)};
                    }
                    return keyed(c_.pos, path, "inline table, a comma before \"}\" needs TOML 1.1");
                }
                continue;
            }
            if (c_.peek() == '}') {
                ++c_.pos;
                return Value{std::move(result)};
            }
            if (!lenient && newline_length() != 0) return line_break();
            return keyed(c_.pos, path,
                         fmt::format("expected \",\" or \"}}\" in the inline table, found {}", detail::describe_char(c_)));
        }
    }

    // "[a.b]" or "[[a.b]]".
    Check header() {
        std::size_t start = c_.pos;
        // The two brackets must touch. "[ [a]]" is taken for a plain table header and fails when
        // the key is read.
        bool array = c_.starts_with("[[");
        c_.pos += array ? 2 : 1;
        auto parts = key();
        if (!parts) return std::unexpected(parts.error());
        std::vector<std::string> path;
        for (const KeyPart& part : *parts) path.push_back(part.text);
        skip_ws();
        if (array ? !c_.starts_with("]]") : c_.peek() != ']') {
            return table_error(start, array, path,
                               fmt::format("expected \"{}\" to close the header, found {}", array ? "]]" : "]",
                                           detail::describe_char(c_)));
        }
        c_.pos += array ? 2 : 1;

        // A header's path counts from the root, whatever table was current before.
        Table* target = &root_;
        unsigned depth = 0;
        std::vector<std::string> walked;
        for (std::size_t k = 0; k + 1 < parts->size(); ++k) {
            const KeyPart& part = (*parts)[k];
            walked.push_back(part.text);
            ++depth;
            if (auto ok = depth_check(part.offset, walked, depth); !ok) return ok;
            Value* found = target->find(part.text);
            if (found == nullptr) {
                // Parents not yet seen are marked implicit, which leaves them free to get a header
                // of their own later.
                target = found_table(target->insert(part.text, Value{Table{TableKind::Implicit}}));
                continue;
            }
            if (Table* sub = found->get<Table>()) {
                if (sub->kind == TableKind::Inline) {
                    return table_error(start, array, path, fmt::format("{} is an inline table, which cannot be extended", join_path(walked)));
                }
                target = sub;
                continue;
            }
            Array* items = found->get<Array>();
            // Only arrays built by "[[...]]" headers can be walked through. One written as a
            // value, such as "x = [{}]", lacks the mark.
            if (items == nullptr || !items->of_tables) {
                return table_error(start, array, path, fmt::format("{} holds a value, not a table", join_path(walked)));
            }
            // The path goes on in the newest element. There is one, because such an array gets its
            // first element in the same call that makes it. The array takes a level of its own:
            // after "[[a]]", the table of "[a.b]" stands at depth 3.
            ++depth;
            target = found_table(items->items.back());
        }
        const std::string& last = path.back();
        ++depth;
        // For an array the element is what must fit, and it stands one level below the array.
        if (auto ok = depth_check(parts->back().offset, path, array ? depth + 1 : depth); !ok) return ok;
        Value* found = target->find(last);
        if (array) {
            if (found == nullptr) {
                Array items;
                items.of_tables = true;
                found = &target->insert(last, Value{std::move(items)});
            }
            Array* items = found->get<Array>();
            if (items == nullptr || !items->of_tables) {
                return table_error(start, array, path, "the key holds something else already");
            }
            items->items.push_back(Value{Table{TableKind::Header}});
            // Taken only after the push, which may move the elements that were there before.
            current_ = found_table(items->items.back());
            ++depth;
        } else if (found == nullptr) {
            current_ = found_table(target->insert(last, Value{Table{TableKind::Header}}));
        } else if (Table* sub = found->get<Table>()) {
            switch (sub->kind) {
            // "[a.b]" followed by "[a]" is allowed once. The change of kind makes a second "[a]"
            // fail as defined twice.
            case TableKind::Implicit: sub->kind = TableKind::Header; break;
            case TableKind::Header: return table_error(start, array, path, "defined twice");
            case TableKind::Dotted: return table_error(start, array, path, "defined already by dotted keys");
            case TableKind::Inline: return table_error(start, array, path, "an inline table, which cannot be extended");
            }
            current_ = sub;
        } else {
            return table_error(start, array, path, "the key holds a value already");
        }
        // Path and depth are set together with current_, as key_value gets the three as one
        // description of the table.
        current_path_ = std::move(path);
        current_depth_ = depth;
        return {};
    }
};

}  // namespace

Result<Table> parse(std::string_view text, Version version) { return Parser(text, version).run(); }

}  // namespace orvane::toml
