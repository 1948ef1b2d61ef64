// The public TOML test suite, each list in its own version: every valid case
// must give the values of its ".json" file, every invalid one an error with a
// line and a column.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.h"
#include "orvane/toml/reader.h"

namespace {

namespace toml = orvane::toml;
using nlohmann::json;

// Checks the TOML reader against a folder of sample files. run_list walks a list of names, parses
// each file in the list's version and sorts the outcome by folder: files under "invalid/" must
// give an error with a position, the others must match the JSON file beside them. compare walks
// the parsed tree and the JSON together and returns the first difference as text, or an empty
// string. Expected dates, floats and integers are read by small helpers here, so a mistake in the
// reader is not repeated on the expected side.
const std::filesystem::path suite_dir = TOML_TEST_DIR;

std::string read_bytes(const std::filesystem::path& path) {
    // Binary mode keeps line ends and other control bytes as they are, which matters to a parser
    // test. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The expected side, read independently of the reader under test.
struct ExpectedDateTime {
    // Parts that a form does not have stay at -1, so a date alone is not mistaken for one with a
    // time of midnight.
    int year = -1, month = -1, day = -1;
    int hour = -1, minute = -1, second = -1;
    std::uint32_t nanosecond = 0;
    std::optional<int> offset_minutes;
};

// "1987-07-05T17:45:56.6+08:00" and its local and partial forms.
std::optional<ExpectedDateTime> parse_expected(std::string_view text, bool date, bool time, bool offset) {
    ExpectedDateTime out;
    std::string s(text);
    std::size_t at = 0;
    if (date) {
        if (std::sscanf(s.c_str(), "%4d-%2d-%2d", &out.year, &out.month, &out.day) != 3) return std::nullopt;
        // "1987-07-05" is ten characters, and a time that follows begins one later, after the
        // separator.
        at = 10;
        if (time) ++at;  // "T", "t" or " "
    }
    if (time) {
        if (std::sscanf(s.c_str() + at, "%2d:%2d:%2d", &out.hour, &out.minute, &out.second) != 3) return std::nullopt;
        // "17:45:56" is eight characters, so this points at the fraction, the offset or the end.
        at += 8;
        if (at < s.size() && s[at] == '.') {
            // The first digit is worth 100,000,000 ns and each later one a tenth of that, so ".6"
            // gives 600,000,000 and ".123" gives 123,000,000. After nine digits the scale is 0 and
            // further digits add nothing.
            std::uint32_t scale = 100'000'000;
            for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at) {
                out.nanosecond += static_cast<std::uint32_t>(s[at] - '0') * scale;
                scale /= 10;
            }
        }
    }
    if (offset) {
        std::string_view rest = std::string_view(s).substr(at);
        if (rest == "Z" || rest == "z") {
            out.offset_minutes = 0;
        } else {
            int h = 0, m = 0;
            // A numeric offset is exactly six characters, such as "+08:00"; the digits are read
            // from just after the sign.
            if (rest.size() != 6 || std::sscanf(s.c_str() + at + 1, "%2d:%2d", &h, &m) != 2) return std::nullopt;
            // The sign covers hours and minutes together: "+08:00" gives 480 and "-07:30" gives
            // -450.
            out.offset_minutes = (rest[0] == '-' ? -1 : 1) * (h * 60 + m);
        }
    } else if (at != s.size()) {
        // Text left over where no offset is expected means the value is not of this form.
        return std::nullopt;
    }
    return out;
}

bool same_date(const toml::Date& d, const ExpectedDateTime& e) {
    return d.year == e.year && d.month == e.month && d.day == e.day;
}
bool same_time(const toml::Time& t, const ExpectedDateTime& e) {
    return t.hour == e.hour && t.minute == e.minute && t.second == e.second && t.nanosecond == e.nanosecond;
}

std::optional<double> parse_expected_float(std::string text) {
    // The sign of a NaN is dropped, because the comparison asks just whether both sides are NaN.
    if (text == "nan" || text == "+nan" || text == "-nan") return std::nan("");
    if (text == "inf" || text == "+inf") return INFINITY;
    if (text == "-inf") return -INFINITY;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "1.5x" is refused rather than read as 1.5.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

std::string normalise_integer(std::string text) {
    // The parsed integer is compared as text, so spellings of one value must agree: "+99" becomes
    // "99" and "-0" becomes "0".
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    if (text == "-0") text = "0";
    return text;
}

// A JSON object standing for one scalar: exactly a string "type" and a string "value".
bool is_scalar(const json& j) {
    // The exact size and the string checks keep real tables apart from scalars. A TOML table with
    // the keys "type" and "value" has an object or an array under each in the JSON, not a bare
    // string, so it is still compared as a table.
    return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") && j["type"].is_string() &&
           j["value"].is_string();
}

// Where the parsed value and the expected JSON part ways, or empty.
std::string compare(const toml::Value& value, const json& expected, const std::string& path) {
    if (is_scalar(expected)) {
        std::string type = expected["type"];
        std::string text = expected["value"];
        // Uses the type, text and path of this call, so each branch below supplies just what was
        // found.
        auto mismatch = [&](std::string_view got) { return fmt::format("{}: expected {} {}, got {}", path, type, text, got); };
        if (type == "string") {
            const std::string* s = value.as_string();
            if (s == nullptr || *s != text) return mismatch(s ? *s : toml::describe(value.type()));
        } else if (type == "integer") {
            const toml::Integer* i = value.as_integer();
            // Comparing the text avoids choosing a C++ integer type for the expected number,
            // whatever its size.
            if (i == nullptr || i->to_string() != normalise_integer(text)) {
                return mismatch(i ? i->to_string() : std::string(toml::describe(value.type())));
            }
        } else if (type == "float") {
            const double* d = value.as_float();
            auto want = parse_expected_float(text);
            if (d == nullptr || !want) return mismatch(toml::describe(value.type()));
            // NaN is not equal to itself, so that case is tested apart. Infinities compare equal
            // in the usual way, and so do 0.0 and -0.0, which means the sign of a zero is not
            // checked.
            bool same = (std::isnan(*d) && std::isnan(*want)) || *d == *want;
            if (!same) return mismatch(fmt::format("{}", *d));
        } else if (type == "bool") {
            const bool* b = value.as_bool();
            if (b == nullptr || (*b ? "true" : "false") != text) return mismatch(toml::describe(value.type()));
        } else if (type == "datetime") {
            auto e = parse_expected(text, true, true, true);
            const auto* v = value.get<toml::OffsetDateTime>();
            // The order of the tests matters: e and v are used after they are known to be there.
            // The offset can be read without a check, as parse_expected fills it whenever it
            // succeeds with an offset asked for.
            if (!e || v == nullptr || !same_date(v->date, *e) || !same_time(v->time, *e) ||
                v->offset_minutes != *e->offset_minutes) {
                return mismatch(toml::describe(value.type()));
            }
        } else if (type == "datetime-local") {
            auto e = parse_expected(text, true, true, false);
            const auto* v = value.get<toml::LocalDateTime>();
            if (!e || v == nullptr || !same_date(v->date, *e) || !same_time(v->time, *e)) {
                return mismatch(toml::describe(value.type()));
            }
        } else if (type == "date-local") {
            auto e = parse_expected(text, true, false, false);
            const auto* v = value.get<toml::Date>();
            if (!e || v == nullptr || !same_date(*v, *e)) return mismatch(toml::describe(value.type()));
        } else if (type == "time-local") {
            auto e = parse_expected(text, false, true, false);
            const auto* v = value.get<toml::Time>();
            if (!e || v == nullptr || !same_time(*v, *e)) return mismatch(toml::describe(value.type()));
        } else {
            // A type name not handled above is reported as a failure, so it cannot pass unnoticed.
            return fmt::format("{}: unknown expected type {}", path, type);
        }
        return {};
    }
    if (expected.is_array()) {
        const toml::Array* array = value.as_array();
        if (array == nullptr) return fmt::format("{}: expected an array, got {}", path, toml::describe(value.type()));
        // The lengths must agree before the loop, which uses one index for both sides.
        if (array->items.size() != expected.size()) {
            return fmt::format("{}: expected {} elements, got {}", path, expected.size(), array->items.size());
        }
        for (std::size_t k = 0; k < expected.size(); ++k) {
            // The path grows with each level, so a message can point to a place such as
            // root.a[2].b.
            if (auto m = compare(array->items[k], expected[k], fmt::format("{}[{}]", path, k)); !m.empty()) return m;
        }
        return {};
    }
    const toml::Table* table = value.as_table();
    if (table == nullptr) return fmt::format("{}: expected a table, got {}", path, toml::describe(value.type()));
    // With equal counts, finding each expected key below also proves that the parsed table has no
    // extra ones.
    if (table->size() != expected.size()) {
        return fmt::format("{}: expected {} keys, got {}", path, expected.size(), table->size());
    }
    for (const auto& [key, item] : expected.items()) {
        const toml::Value* found = table->find(key);
        if (found == nullptr) return fmt::format("{}: key {} missing", path, key);
        if (auto m = compare(*found, item, path + "." + key); !m.empty()) return m;
    }
    return {};
}

// Runs one list; returns one line per case that went wrong.
std::vector<std::string> run_list(const std::string& list, toml::Version version, std::size_t& cases) {
    std::vector<std::string> failures;
    // If the list cannot be opened, the loop does not run and the count stays as it was, which the
    // test then reports as a missing list.
    std::ifstream names(suite_dir / list);
    std::string name;
    while (std::getline(names, name)) {
        // Lines that name other kinds of file are passed over and not counted; the JSON file is
        // found from the TOML name instead.
        if (!name.ends_with(".toml")) continue;
        ++cases;
        std::string text = read_bytes(suite_dir / name);
        auto parsed = toml::parse(text, version);
        if (name.starts_with("invalid/")) {
            if (parsed) {
                // Reading an invalid file without an error is itself the failure, and its contents
                // are not looked at.
                failures.push_back(fmt::format("{}: read, but is invalid", name));
            } else if (!parsed.error().message.starts_with("line ") ||
                       parsed.error().message.find(", column ") == std::string::npos) {
                failures.push_back(fmt::format("{}: error without line and column: {}", name, parsed.error().message));
            }
            continue;
        }
        if (!parsed) {
            failures.push_back(fmt::format("{}: refused: {}", name, parsed.error().message));
            continue;
        }
        std::filesystem::path json_path = suite_dir / name;
        json_path.replace_extension(".json");
        // The last argument turns exceptions off: a broken JSON file gives a discarded value, and
        // the list goes on with the next case.
        json expected = json::parse(read_bytes(json_path), nullptr, false);
        if (expected.is_discarded()) {
            failures.push_back(fmt::format("{}: its .json does not parse", name));
            continue;
        }
        // The parsed document is wrapped in a Value so that compare can treat the root like any
        // nested table.
        toml::Value root{std::move(*parsed)};
        if (auto m = compare(root, expected, "root"); !m.empty()) failures.push_back(fmt::format("{}: {}", name, m));
    }
    return failures;
}

TEST(TomlConformance, EveryCaseOfBothListsInItsVersion) {
    struct Case {
        std::string list;
        toml::Version version;
    };
    const Case cases[] = {
        {"files-toml-1.0.0", toml::Version::V1_0},
        {"files-toml-1.1.0", toml::Version::V1_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Starts from zero for each list, as run_list adds to the number it is given.
        std::size_t count = 0;
        auto failures = run_list(c.list, c.version, count);
        EXPECT_GT(count, 0u) << "the list was not found in " << suite_dir;
        std::string report;
        // All failures of a list go into one report, and since these are EXPECTs the second list
        // still runs when the first has failed.
        for (const std::string& f : failures) report += f + "\n";
        EXPECT_TRUE(failures.empty()) << failures.size() << " cases failed:\n" << report;
    }
}

}  // namespace
