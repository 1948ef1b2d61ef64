/*
 * Turns TOML text at a cursor into strings, booleans, numbers and date-times, and maps byte
 * offsets to lines and columns. The string scanners walk character by character, handing
 * backslashes to the escape reader and ordinary characters to a copier that refuses control
 * characters. Bare values work the other way round: the whole token is cut out first, then tried
 * as a keyword, a date-time, an integer and a float, in that order. The scanners share the
 * Cursor's position and move it past what they consume. On failure they return an offset and a
 * message, and the cursor may already have moved.
 */
#include "platform/text.h"
#include "scan.h"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace orvane::toml::detail {

namespace {

// Compares with ASCII bounds, so the locale has no say, and a UTF-8 byte that is negative as a
// char is simply no digit; std::isdigit would be undefined for it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex_digit accepts. read_integer also uses it for decimal, octal and
// binary digits, which take the first branch. 'f' gives 102 - 97 + 10 = 15.
unsigned hex_value(char c) {
    if (is_digit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}


// A line break at the cursor: "\n" or "\r\n"; its length, or 0.
std::size_t newline_length(const Cursor& c) {
    if (c.peek() == '\n') return 1;
    // A lone carriage return is no line break: it yields 0, and the string scanners then pass it
    // to take_plain, which refuses it.
    if (c.peek() == '\r' && c.peek(1) == '\n') return 2;
    return 0;
}

// Copies one character that is no quote, backslash or line break; refuses
// raw control characters. Bytes of 0x80 and above were checked as UTF-8 for
// the whole document already.
std::expected<void, Failure> take_plain(Cursor& c, std::string& out, std::string_view what) {
    // peek answers '\0' past the end, which counts as a forbidden control, so callers test at_end
    // first. A multi-byte character is copied one byte per call.
    auto byte = static_cast<unsigned char>(c.peek());
    if (is_forbidden_control(byte)) return c.fail(fmt::format("{} holds {}", what, describe_char(c)));
    out.push_back(c.peek());
    ++c.pos;
    return {};
}

// At the backslash of an escape in a basic string.
std::expected<void, Failure> take_escape(Cursor& c, std::string& out) {
    // Errors below point at the backslash, while c.pos moves on to the escape letter.
    std::size_t start = c.pos;
    ++c.pos;
    char e = c.peek();
    auto simple = [&](char value) {
        out.push_back(value);
        ++c.pos;
        return std::expected<void, Failure>{};
    };
    switch (e) {
    case 'b': return simple('\b');
    case 't': return simple('\t');
    case 'n': return simple('\n');
    case 'f': return simple('\f');
    case 'r': return simple('\r');
    case '"': return simple('"');
    case '\\': return simple('\\');
    case 'e':
        if (c.version == Version::V1_1) return simple('\x1B');
        break;
    case 'x':
    case 'u':
    case 'U': {
        // Under versions other than 1.1, \x falls through to the same "not a valid one" error as
        // an unknown letter, just as \e does above.
        if (e == 'x' && c.version != Version::V1_1) break;
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t cp = 0;
        // Counts from 1 because c.pos stands on the letter. Past the end peek gives '\0', which is
        // no hex digit, so a cut-off escape ends in this error. Eight digits fill the 32 bits of
        // cp exactly, so the shift loses nothing.
        for (std::size_t k = 1; k <= digits; ++k) {
            if (!is_hex_digit(c.peek(k))) {
                return c.fail_at(start, fmt::format("escape \\{} needs {} hexadecimal digits", e, digits));
            }
            cp = (cp << 4) | hex_value(c.peek(k));
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return c.fail_at(start, fmt::format("escape {}, not a Unicode scalar value", c.text.substr(start, digits + 2)));
        }
        platform::append_utf8(out, cp);
        c.pos += digits + 1;
        return {};
    }
    default: break;
    }
    // The '\0' in e may be a real NUL byte or the end of the text; only at_end tells them apart.
    if (c.at_end()) return c.fail_at(start, "string, not closed before the end of the file");
    auto byte = static_cast<unsigned char>(e);
    // A visible ASCII character can be quoted as it is. A space, a control character or a
    // multi-byte character goes to describe_char, which words it readably.
    if (byte > 0x20 && byte < 0x7F) return c.fail_at(start, fmt::format("escape \\{}, not a valid one", e));
    return c.fail_at(start, fmt::format("escape, a backslash before {}", describe_char(c)));
}

}  // namespace

// Reads at the cursor without moving it. The end is tested first, because peek would make it look
// like a NUL character.
std::string describe_char(const Cursor& c) {
    if (c.at_end()) return "the end of the file";
    auto byte = static_cast<unsigned char>(c.peek());
    if (byte == '\n') return "a line break";
    if (byte == '\r') return "a carriage return";
    if (byte < 0x20 || byte == 0x7F) return fmt::format("control character U+{:04X}", byte);
    if (byte < 0x80) return fmt::format("\"{}\"", static_cast<char>(byte));
    // Whole UTF-8 sequence, for the error text only.
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // substr stops at the end of the text, so a sequence cut short there is not read beyond it.
    return fmt::format("\"{}\"", c.text.substr(c.pos, length));
}

Scan<std::string> scan_basic_string(Cursor& c) {
    std::size_t start = c.pos;
    ++c.pos;
    std::string out;
    for (;;) {
        // Tested before the character is looked at, so a line break never reaches take_plain. The
        // error points at the opening quote, which is where the mistake is easiest to find.
        if (c.at_end() || c.peek() == '\n' || (c.peek() == '\r' && c.peek(1) == '\n')) {
            return c.fail_at(start, "string, not closed on its line");
        }
        char ch = c.peek();
        if (ch == '"') {
            ++c.pos;
            return out;
        }
        if (ch == '\\') {
            // take_escape leaves the cursor behind the whole escape, so the quote of \" is never
            // taken for the closing one.
            if (auto ok = take_escape(c, out); !ok) return std::unexpected(ok.error());
            continue;
        }
        if (auto ok = take_plain(c, out, "string"); !ok) return std::unexpected(ok.error());
    }
}

// Has no escape branch: a backslash is copied like any other character, and the first single quote
// ends the string. 'C:\n' therefore yields four characters, the last two being a backslash and an
// n.
Scan<std::string> scan_literal_string(Cursor& c) {
    std::size_t start = c.pos;
    ++c.pos;
    std::string out;
    for (;;) {
        if (c.at_end() || c.peek() == '\n' || (c.peek() == '\r' && c.peek(1) == '\n')) {
            return c.fail_at(start, "literal string, not closed on its line");
        }
        if (c.peek() == '\'') {
            ++c.pos;
            return out;
        }
        if (auto ok = take_plain(c, out, "literal string"); !ok) return std::unexpected(ok.error());
    }
}

namespace {

// The shared body of both multi-line forms; `quote` is '"' or '\''.
Scan<std::string> scan_multiline(Cursor& c, char quote) {
    // The caller must have seen three quotes here already; they are skipped without a check.
    std::size_t start = c.pos;
    c.pos += 3;
    std::string_view what = quote == '"' ? "multi-line string" : "multi-line literal string";
    // A line break right after the opening quotes is no part of the text.
    c.pos += newline_length(c);
    std::string out;
    for (;;) {
        if (c.at_end()) return c.fail_at(start, fmt::format("{}, not closed before the end of the file", what));
        char ch = c.peek();
        if (ch == quote) {
            // Quotes are counted as a whole run, since only its length tells text from the closing
            // delimiter. One or two are text and scanning goes on.
            std::size_t run = 0;
            while (c.peek(run) == quote && c.has(run)) ++run;
            if (run < 3) {
                out.append(run, quote);
                c.pos += run;
                continue;
            }
            // Up to two quotes may stand right before the closing three.
            if (run > 5) {
                // Moves to the sixth quote, so that the error points at the first one that is too
                // many.
                c.pos += 5;
                return c.fail(fmt::format("{}, too many quotes at its end", what));
            }
            // The last three quotes close the string and the rest belong to it: a run of five adds
            // two quotes, a run of three adds none.
            out.append(run - 3, quote);
            c.pos += run;
            return out;
        }
        if (std::size_t nl = newline_length(c)) {
            // Kept as a line feed: a file saved with CRLF reads the same.
            out.push_back('\n');
            c.pos += nl;
            continue;
        }
        if (ch == '\\' && quote == '"') {
            // A backslash that ends a line swallows the line break and every
            // space, tab and line break after it.
            std::size_t k = 1;
            while (c.peek(k) == ' ' || c.peek(k) == '\t') ++k;
            // A copy serves as lookahead, so c stays on the backslash if no line break follows the
            // blanks.
            Cursor probe = c;
            probe.pos += k;
            if (newline_length(probe) != 0) {
                c.pos = probe.pos;
                // Starts on the line break just found and also eats the blank lines and
                // indentation after it. If this runs to the end of the text, the outer loop
                // reports the string as not closed.
                while (!c.at_end()) {
                    if (c.peek() == ' ' || c.peek() == '\t') {
                        ++c.pos;
                    } else if (std::size_t n = newline_length(c)) {
                        c.pos += n;
                    } else {
                        break;
                    }
                }
                continue;
            }
            // Reached too when blanks follow the backslash but no line break does; take_escape
            // then refuses the backslash before a space or tab.
            if (auto ok = take_escape(c, out); !ok) return std::unexpected(ok.error());
            continue;
        }
        if (auto ok = take_plain(c, out, what); !ok) return std::unexpected(ok.error());
    }
}

}  // namespace

Scan<std::string> scan_multiline_basic_string(Cursor& c) { return scan_multiline(c, '"'); }
Scan<std::string> scan_multiline_literal_string(Cursor& c) { return scan_multiline(c, '\''); }

namespace {

// The hyphen and underscore come in through is_bare_key_char. A space is left out, so
// scan_bare_value has to join a date and a time by itself.
bool is_token_char(char c) {
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

// Reads `count` digits at `at`; false when any is missing.
bool digits_at(std::string_view s, std::size_t at, std::size_t count, unsigned& value) {
    // Guards the indexing below, so callers may ask for digits beyond the end and get false. After
    // a failure `value` may hold a partial number.
    if (at + count > s.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (!is_digit(s[at + k])) return false;
        value = value * 10 + static_cast<unsigned>(s[at + k] - '0');
    }
    return true;
}

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the array. read_date checks that first in the same
// condition and relies on short-circuiting.
unsigned days_in_month(unsigned year, unsigned month) {
    static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return days[month - 1];
}

// "YYYY-MM-DD", exactly.
std::optional<Date> read_date(std::string_view s) {
    unsigned y = 0, m = 0, d = 0;
    // The exact length comes first, which makes the fixed positions 4 and 7 valid to index.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (!digits_at(s, 0, 4, y) || !digits_at(s, 5, 2, m) || !digits_at(s, 8, 2, d)) return std::nullopt;
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
    return Date{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

// "HH:MM:SS" with an optional fraction; 1.1 lets the seconds go. Returns the
// time and how many characters it took.
std::optional<std::pair<Time, std::size_t>> read_time(std::string_view s, Version version) {
    unsigned h = 0, m = 0, sec = 0;
    if (s.size() < 5 || s[2] != ':' || !digits_at(s, 0, 2, h) || !digits_at(s, 3, 2, m)) return std::nullopt;
    std::size_t used = 5;
    std::uint32_t nanos = 0;
    if (s.size() > 5 && s[5] == ':') {
        if (!digits_at(s, 6, 2, sec)) return std::nullopt;
        used = 8;
        if (s.size() > 8 && s[8] == '.') {
            std::size_t k = 9;
            std::uint32_t scale = 100'000'000;
            // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25"
            // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so longer
            // fractions are cut off, not rounded.
            while (k < s.size() && is_digit(s[k])) {
                nanos += static_cast<std::uint32_t>(s[k] - '0') * scale;  // digits past the ninth add 0
                scale /= 10;
                ++k;
            }
            // A point without a digit after it is refused.
            if (k == 9) return std::nullopt;
            used = k;
        }
    } else if (version != Version::V1_1) {
        return std::nullopt;
    }
    // Second 60 is a leap second, which RFC 3339 allows.
    if (h > 23 || m > 59 || sec > 60) return std::nullopt;
    return std::pair{Time{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(sec), nanos},
                     used};
}

// "Z", "z" or "+HH:MM" / "-HH:MM", exactly.
std::optional<std::int16_t> read_offset(std::string_view s) {
    if (s == "Z" || s == "z") return std::int16_t{0};
    unsigned h = 0, m = 0;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    if (!digits_at(s, 1, 2, h) || !digits_at(s, 4, 2, m) || h > 23 || m > 59) return std::nullopt;
    // The range checks above cap this at 23 * 60 + 59 = 1439, well within 16 bits. "-05:30"
    // becomes -330.
    auto minutes = static_cast<std::int16_t>(h * 60 + m);
    return s[0] == '-' ? static_cast<std::int16_t>(-minutes) : minutes;
}

// Tells the four forms apart by position: a colon at index 2 means a time alone. Otherwise ten
// characters of date come first, and what follows the time decides between local and offset.
std::optional<Value> read_date_time(std::string_view s, Version version) {
    if (s.size() >= 3 && s[2] == ':') {
        auto time = read_time(s, version);
        // read_time stops where the time ends, so a time alone must use up the whole text;
        // something like "07:32:00Z" is refused.
        if (!time || time->second != s.size()) return std::nullopt;
        return Value{time->first};
    }
    auto date = read_date(s.substr(0, 10));
    if (!date) return std::nullopt;
    if (s.size() == 10) return Value{*date};
    // Index 10 exists here: read_date accepted ten characters, and a text of exactly ten has
    // returned already.
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto time = read_time(s.substr(11), version);
    if (!time) return std::nullopt;
    std::string_view rest = s.substr(11 + time->second);
    if (rest.empty()) return Value{LocalDateTime{*date, time->first}};
    auto offset = read_offset(rest);
    if (!offset) return std::nullopt;
    return Value{OffsetDateTime{*date, time->first, *offset}};
}

// Digits with single underscores between them; appends the digits to `out`.
bool take_digits(std::string_view s, bool (*digit)(char), std::string& out) {
    // A digit is required at both ends, which rules out leading and trailing underscores. On a
    // later failure `out` may already hold some digits, so callers give up on it.
    if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '_') {
            if (!digit(s[k + 1])) return false;  // a digit before is known, and the last is a digit
            continue;
        }
        if (!digit(s[k])) return false;
        out.push_back(s[k]);
    }
    return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }

enum class IntegerResult { Ok, NotAnInteger, TooLarge };

// Sets `result` only on Ok. NotAnInteger lets the caller try the token as a float, while TooLarge
// is final, because the text was a proper integer.
IntegerResult read_integer(std::string_view s, Integer& result) {
    bool negative = false;
    unsigned base = 10;
    std::string digits;
    // Prefixed forms take no sign: in "+0x10" the sign is stripped by the other branch, which then
    // stops at the x. They may have leading zeros, as in "0x00FF".
    if (s.starts_with("0x") || s.starts_with("0o") || s.starts_with("0b")) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        bool (*digit)(char) = base == 16 ? is_hex_digit : base == 8 ? is_octal : is_binary;
        if (!take_digits(s.substr(2), digit, digits)) return IntegerResult::NotAnInteger;
    } else {
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        if (!take_digits(s, is_digit, digits)) return IntegerResult::NotAnInteger;
        if (digits.size() > 1 && digits[0] == '0') return IntegerResult::NotAnInteger;  // no leading zeros
    }
    constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    unsigned __int128 value = 0;
    for (char d : digits) {
        unsigned v = hex_value(d);
        // Tests before multiplying, as unsigned arithmetic would wrap silently. The condition is
        // value * base + v > max, rearranged so that it cannot overflow itself.
        if (value > (max - v) / base) return IntegerResult::TooLarge;
        value = value * base + v;
    }
    // "-0" is stored as plain zero, so that zero has one representation.
    result = Integer{negative && value != 0, value};
    return IntegerResult::Ok;
}

// TOML's float grammar: a decimal integer part without leading zeros, then a
// fraction, an exponent or both. Fills `plain` with the digits and signs
// that from_chars reads.
bool read_float_text(std::string_view s, std::string& plain) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        // A leading plus is dropped, because from_chars accepts a plus only in the exponent.
        if (s[0] == '-') plain.push_back('-');
        s.remove_prefix(1);
    }
    std::size_t end_int = s.find_first_of(".eE");
    // Without a point or an exponent the text is no float; integers were tried before.
    if (end_int == std::string_view::npos) return false;
    std::string whole;
    if (!take_digits(s.substr(0, end_int), is_digit, whole)) return false;
    if (whole.size() > 1 && whole[0] == '0') return false;
    plain += whole;
    s.remove_prefix(end_int);
    if (s.front() == '.') {
        s.remove_prefix(1);
        std::size_t end_frac = s.find_first_of("eE");
        plain.push_back('.');
        // Appends straight to `plain`. An empty fraction, as in "1." or "1.e5", fails in
        // take_digits.
        if (!take_digits(s.substr(0, end_frac), is_digit, plain)) return false;
        s = end_frac == std::string_view::npos ? std::string_view{} : s.substr(end_frac);
    }
    if (!s.empty()) {
        s.remove_prefix(1);  // the "e" or "E"
        plain.push_back('e');
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            plain.push_back(s[0]);
            s.remove_prefix(1);
        }
        // Leading zeros are allowed in the exponent, unlike in the integer part: "1e06" passes.
        if (!take_digits(s, is_digit, plain)) return false;
    }
    return true;
}

// Whether a decimal text that from_chars found out of range is too large
// (rather than too small): where its first significant digit stands.
bool overflows(std::string_view plain) {
    // Estimates the power of ten only. That is enough, because values out of range lie hundreds of
    // powers away from 1 on either side.
    if (plain.starts_with('-')) plain.remove_prefix(1);
    std::size_t e = plain.find('e');
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view exp = plain.substr(e + 1);
        bool negative = exp.starts_with('-');
        if (exp.starts_with('+') || exp.starts_with('-')) exp.remove_prefix(1);
        for (char d : exp) {
            // The cap keeps an absurdly long exponent from overflowing long long, and leaves its
            // sign and rough size intact.
            exponent = std::min<long long>(exponent * 10 + (d - '0'), 1'000'000'000'000LL);
        }
        if (negative) exponent = -exponent;
        plain = plain.substr(0, e);
    }
    std::size_t point = plain.find('.');
    std::string_view whole = plain.substr(0, point);
    std::size_t first = whole.find_first_not_of('0');
    // Counts the digits from the first significant one to the point. "1e400" gives 400 + 1 = 401,
    // too large; "1e-400" gives -399, too small.
    if (first != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - first) > 0;
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : plain.substr(point + 1);
    std::size_t zeros = fraction.find_first_not_of('0');
    if (zeros == std::string_view::npos) return false;
    // Zeros after the point lower the power: "0.001e-400" gives -400 - 2 = -402, so it is too
    // small.
    return exponent - static_cast<long long>(zeros) > 0;
}

}  // namespace

Scan<Value> scan_bare_value(Cursor& c) {
    std::size_t start = c.pos;
    std::size_t end = c.pos;
    while (end < c.text.size() && is_token_char(c.text[end])) ++end;
    // A date and a time may be parted by one space: "1979-05-27 07:32:00".
    if (end - start == 10 && c.text[start + 4] == '-' && end + 3 < c.text.size() && c.text[end] == ' ' &&
        is_digit(c.text[end + 1]) && is_digit(c.text[end + 2]) && c.text[end + 3] == ':') {
        // Takes in the space and then the time. Two digits and a colon had to follow it, so a date
        // with other text after the space stays a date alone.
        ++end;
        while (end < c.text.size() && is_token_char(c.text[end])) ++end;
    }
    std::string_view token = c.text.substr(start, end - start);
    if (token.empty()) return c.fail(fmt::format("expected a value, found {}", describe_char(c)));
    // The cursor passes the token before it is judged, so the errors below name `start`. What may
    // follow the value is not checked here.
    c.pos = end;

    if (token == "true") return Value{true};
    if (token == "false") return Value{false};
    for (std::string_view special : {"inf", "+inf", "-inf", "nan", "+nan", "-nan"}) {
        if (token == special) {
            double magnitude = token.ends_with("inf") ? std::numeric_limits<double>::infinity()
                                                      : std::numeric_limits<double>::quiet_NaN();
            return Value{token.starts_with('-') ? -magnitude : magnitude};
        }
    }
    // Two digits and a colon, or four digits and a hyphen, cannot begin a valid number. The token
    // is therefore committed to being a date-time, and gets an error that says so.
    bool looks_like_date = token.size() >= 5 && is_digit(token[0]) && is_digit(token[1]) &&
                           (token[2] == ':' || (is_digit(token[2]) && is_digit(token[3]) && token[4] == '-'));
    if (looks_like_date) {
        if (auto value = read_date_time(token, c.version)) return *value;
        return c.fail_at(start, fmt::format("date-time {}, not a valid one", token));
    }

    Integer integer;
    // Integers go before floats; a text such as "1e5" fails here as NotAnInteger and is read
    // below.
    switch (read_integer(token, integer)) {
    case IntegerResult::Ok: return Value{integer};
    case IntegerResult::TooLarge: return c.fail_at(start, fmt::format("integer {}, needs more than 128 bits", token));
    case IntegerResult::NotAnInteger: break;
    }

    std::string plain;
    bool hex_like = token.starts_with("0x") || token.starts_with("0o") || token.starts_with("0b");
    if (!hex_like && read_float_text(token, plain)) {
        double value = 0;
        auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
        // from_chars reports too large and too small alike and leaves `value` unset. Too large is
        // an error, while too small becomes zero with the sign kept: "-1e-400" reads as -0.0.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(plain)) return c.fail_at(start, fmt::format("float {}, beyond the double range", token));
            value = plain.starts_with('-') ? -0.0 : 0.0;
        } else if (ec != std::errc{} || ptr != plain.data() + plain.size()) {
            return c.fail_at(start, fmt::format("float {}, not a valid one", token));
        }
        return Value{value};
    }
    return c.fail_at(start, fmt::format("value {}, not a valid one", token));
}

// Decodes each sequence and returns the offset of its first byte when it is bad, even if a later
// byte is at fault.
std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size()) {
        auto b = static_cast<unsigned char>(text[k]);
        if (b < 0x80) {
            ++k;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2. For E2
        // 82 AC the three-byte branch starts with 2, and the loop makes it 0x82 and then 0x20AC.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return k;
        }
        // The whole sequence must fit before its continuation bytes are read.
        if (k + length > text.size()) return k;
        for (std::size_t j = 1; j < length; ++j) {
            auto cont = static_cast<unsigned char>(text[k + j]);
            if ((cont & 0xC0) != 0x80) return k;
            cp = (cp << 6) | (cont & 0x3F);
        }
        // Catches what the lead byte alone cannot: overlong forms such as E0 80 80, surrogates,
        // and values above U+10FFFF that start with F4.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return k;
        k += length;
    }
    return std::string_view::npos;
}

LineColumn line_and_column(std::string_view text, std::size_t offset) {
    // An offset past the end is treated as the end, so a failure at the end of the file still gets
    // a position.
    offset = std::min(offset, text.size());
    LineColumn at;
    for (std::size_t k = 0; k < offset; ++k) {
        auto b = static_cast<unsigned char>(text[k]);
        if (b == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((b & 0xC0) != 0x80) {
            // Continuation bytes are not counted, so a two-byte character followed by "=" puts the
            // "=" in column 2, though its offset is 2.
            ++at.column;
        }
    }
    return at;
}

}  // namespace orvane::toml::detail
