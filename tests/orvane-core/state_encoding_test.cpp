// The compact encoding against hand-typed bytes: every value read and
// written, every limit of the varint reader, the error kinds and messages,
// the shared record operations and the cautious list reservation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane_core/state/encoding.h"

namespace {

using namespace orvane_core::state;
using Bytes = std::vector<std::uint8_t>;

// Runs a writer on an encoder over an empty vector and hands back what it appended. The writer's
// own result is dropped here, so a write that can fail has to be checked inside the lambda passed
// in, as w_char does.
template <class F>
Bytes encode(F write) {
    Bytes out;
    Encoder encoder(out);
    write(encoder);
    return out;
}

// One value of one type: how it is written, how it is read back, and the
// bytes both must agree on.
struct ValueCase {
    std::string label;
    Bytes bytes;
    std::function<void(Encoder&)> write;
    std::function<bool(Decoder&)> reads_back;  // the read gives the value
};

// Binds one value to its writer and reader and hides their types behind std::function, so values
// of different types fit in one table. The lambdas capture by copy because the case outlives this
// call's arguments. T is deduced from the argument, which is why the rows spell out types such as
// std::uint8_t{0xAB}.
template <class T, class W, class R>
ValueCase value_case(std::string label, T value, Bytes bytes, W write, R read) {
    return {std::move(label), std::move(bytes), [=](Encoder& e) { write(e, value); },
            [=](Decoder& d) {
                auto got = read(d);
                // A failed read has to count as a mismatch, so has_value() is tested before the
                // value is taken out.
                return got.has_value() && *got == value;
            }};
}

// These pairs give each encoder and decoder method a plain callable with a fixed parameter type.
// The value table, the bad-input table and the map tests share them.
auto w_u16 = [](Encoder& e, std::uint16_t v) { e.write_u16(v); };
auto r_u16 = [](Decoder& d) { return d.read_u16(); };
auto w_u32 = [](Encoder& e, std::uint32_t v) { e.write_u32(v); };
auto r_u32 = [](Decoder& d) { return d.read_u32(); };
auto w_u64 = [](Encoder& e, std::uint64_t v) { e.write_u64(v); };
auto r_u64 = [](Decoder& d) { return d.read_u64(); };
auto w_i16 = [](Encoder& e, std::int16_t v) { e.write_i16(v); };
auto r_i16 = [](Decoder& d) { return d.read_i16(); };
auto w_i32 = [](Encoder& e, std::int32_t v) { e.write_i32(v); };
auto r_i32 = [](Decoder& d) { return d.read_i32(); };
auto w_i64 = [](Encoder& e, std::int64_t v) { e.write_i64(v); };
auto r_i64 = [](Decoder& d) { return d.read_i64(); };
auto w_text = [](Encoder& e, const std::string& v) { e.write_text(v); };
auto r_text = [](Decoder& d) { return d.read_text(); };
// ASSERT_TRUE leaves the enclosing function with a bare return, so it can stand here only because
// the lambda returns nothing. A refused character fails the test at this point instead of leaving
// short bytes to explain.
auto w_char = [](Encoder& e, char32_t v) { ASSERT_TRUE(e.write_char(v).has_value()); };
auto r_char = [](Decoder& d) { return d.read_char(); };
auto w_u32_list = [](Encoder& e, const std::vector<std::uint32_t>& v) { write_u32_list(e, v); };
auto r_u32_list = [](Decoder& d) { return read_u32_list(d); };
auto w_opt_u32 = [](Encoder& e, std::optional<std::uint32_t> v) { write_optional_u32(e, v); };
auto r_opt_u32 = [](Decoder& d) { return read_optional_u32(d); };

// Each row is checked in both directions against the same typed bytes, so a mistake made alike in
// the writer and the reader still shows.
TEST(StateEncoding, ValuesReadAndWriteTheirBytes) {
    // Wide integers go seven bits at a time, low bits first: 300 gives 0x2C with the continuation
    // bit, 0xAC, then 2. Signed ones are folded first, so 0, -1, 1, -2 become 0, 1, 2, 3, and i16
    // -32768 becomes 65535, FF FF 03. u8 and i8 stay one raw byte: 0xAB as a varint would need
    // two. Floats are little-endian, 1.5f being 0x3FC00000. Text and characters carry a length in
    // bytes, so U+00E9 starts with 2.
    const std::vector<ValueCase> cases = {
        value_case("u8", std::uint8_t{0xAB}, {0xAB}, [](Encoder& e, std::uint8_t v) { e.write_u8(v); },
                   [](Decoder& d) { return d.read_u8(); }),
        value_case("i8 -1", std::int8_t{-1}, {0xFF}, [](Encoder& e, std::int8_t v) { e.write_i8(v); },
                   [](Decoder& d) { return d.read_i8(); }),
        value_case("bool true", true, {0x01}, [](Encoder& e, bool v) { e.write_bool(v); },
                   [](Decoder& d) { return d.read_bool(); }),
        value_case("bool false", false, {0x00}, [](Encoder& e, bool v) { e.write_bool(v); },
                   [](Decoder& d) { return d.read_bool(); }),
        value_case("u32 0", std::uint32_t{0}, {0x00}, w_u32, r_u32),
        value_case("u32 127", std::uint32_t{127}, {0x7F}, w_u32, r_u32),
        value_case("u32 128", std::uint32_t{128}, {0x80, 0x01}, w_u32, r_u32),
        value_case("u32 300", std::uint32_t{300}, {0xAC, 0x02}, w_u32, r_u32),
        value_case("u32 max", std::uint32_t{0xFFFFFFFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, w_u32, r_u32),
        value_case("u64 max", std::numeric_limits<std::uint64_t>::max(),
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, w_u64, r_u64),
        value_case("u16 max", std::uint16_t{65535}, {0xFF, 0xFF, 0x03}, w_u16, r_u16),
        value_case("i16 min", std::int16_t{-32768}, {0xFF, 0xFF, 0x03}, w_i16, r_i16),
        value_case("i32 0", std::int32_t{0}, {0x00}, w_i32, r_i32),
        value_case("i32 -1", std::int32_t{-1}, {0x01}, w_i32, r_i32),
        value_case("i32 1", std::int32_t{1}, {0x02}, w_i32, r_i32),
        value_case("i32 -2", std::int32_t{-2}, {0x03}, w_i32, r_i32),
        value_case("i32 min", std::numeric_limits<std::int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, w_i32, r_i32),
        value_case("i32 max", std::numeric_limits<std::int32_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, w_i32, r_i32),
        value_case("i64 min", std::numeric_limits<std::int64_t>::min(),
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, w_i64, r_i64),
        value_case("f32 1.5", 1.5f, {0x00, 0x00, 0xC0, 0x3F}, [](Encoder& e, float v) { e.write_f32(v); },
                   [](Decoder& d) { return d.read_f32(); }),
        value_case("f64 -2.0", -2.0, {0, 0, 0, 0, 0, 0, 0x00, 0xC0}, [](Encoder& e, double v) { e.write_f64(v); },
                   [](Decoder& d) { return d.read_f64(); }),
        value_case("text abc", std::string("abc"), {0x03, 0x61, 0x62, 0x63}, w_text, r_text),
        value_case("empty text", std::string(), {0x00}, w_text, r_text),
        value_case("char e acute", char32_t{0xE9}, {0x02, 0xC3, 0xA9}, w_char, r_char),
        value_case("char emoji", char32_t{0x1F600}, {0x04, 0xF0, 0x9F, 0x98, 0x80}, w_char, r_char),
        value_case("empty list", std::vector<std::uint32_t>{}, {0x00}, w_u32_list, r_u32_list),
        value_case("u32 list", std::vector<std::uint32_t>{1, 300}, {0x02, 0x01, 0xAC, 0x02}, w_u32_list, r_u32_list),
        value_case("optional absent", std::optional<std::uint32_t>{}, {0x00}, w_opt_u32, r_opt_u32),
        value_case("optional u32 5", std::optional<std::uint32_t>{5}, {0x01, 0x05}, w_opt_u32, r_opt_u32),
        value_case("byte string", Bytes{0x00, 0xFF}, {0x02, 0x00, 0xFF},
                   [](Encoder& e, const Bytes& v) { e.write_byte_string(v); },
                   [](Decoder& d) { return d.read_byte_string(); }),
        value_case("variant 2", std::uint32_t{2}, {0x02}, [](Encoder& e, std::uint32_t v) { e.write_variant(v); },
                   [](Decoder& d) { return d.read_variant(3); }),
        value_case("path", std::filesystem::path("a/b"), {0x03, 0x61, 0x2F, 0x62},
                   [](Encoder& e, const std::filesystem::path& v) { ASSERT_TRUE(write_path(e, v).has_value()); },
                   [](Decoder& d) { return d.read_path(); }),
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(encode(c.write), c.bytes);
        Decoder decoder(c.bytes);
        EXPECT_TRUE(c.reads_back(decoder));
        // Records are read field after field from one decoder, so a reader that stops early or
        // takes a byte too many would spoil the next field even when its own value is right.
        EXPECT_EQ(decoder.remaining(), 0u) << "the read must take exactly the value's bytes";
    }
}

// The writer gives zero as a single 00, yet a padded form is read as the same value as long as it
// stays within the type's byte limit. Reading and writing again may therefore shorten the bytes.
TEST(StateEncoding, LongerFormsWithinTheLimitsAreRead) {
    const Bytes bytes = {0x80, 0x00};
    Decoder decoder(bytes);
    EXPECT_EQ(decoder.read_u32(), 0u);
    // Three bytes is the most a u16 can take, as 16 bits split into 7, 7 and 2. This zero uses the
    // full length.
    const Bytes u16_long_zero = {0x80, 0x80, 0x00};
    Decoder u16_decoder(u16_long_zero);
    EXPECT_EQ(u16_decoder.read_u16(), 0u);
}

// Bytes that one reader must refuse, with the kind it names.
struct BadCase {
    std::string label;
    Bytes bytes;
    std::function<std::optional<EncodingError>(Decoder&)> read;  // the error, or nothing on success
    EncodingError expected;
};

// Wraps a reader of any result type so that only its error remains, which lets readers of numbers,
// text and lists share one table. A read that succeeds gives nullopt.
template <class R>
std::function<std::optional<EncodingError>(Decoder&)> failing(R read) {
    // The return type is spelled out because the two branches return different types, nullopt and
    // an EncodingError, from which none could be deduced.
    return [=](Decoder& d) -> std::optional<EncodingError> {
        auto got = read(d);
        if (got) return std::nullopt;
        return got.error();
    };
}

TEST(StateEncoding, BadInputNamesItsKind) {
    using enum EncodingError;
    // The last byte of a varint may hold just the bits still missing. Four bytes give a u32 28
    // bits, so the fifth may be at most 0x0F; nine give a u64 63, so the tenth may be at most 1; a
    // u16's third may be at most 3. A variant count of 3 allows 0 to 2. ED A0 80 spells the
    // surrogate U+D800. Where a character's length runs past the input, InputEnded is expected
    // rather than InvalidChar.
    const std::vector<BadCase> cases = {
        {"u32 fifth byte 0x10", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, failing(r_u32), VarintTooLong},
        {"u32 six bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01}, failing(r_u32), VarintTooLong},
        {"u64 tenth byte 2", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, failing(r_u64),
         VarintTooLong},
        {"u16 third byte 4", {0xFF, 0xFF, 0x04}, failing(r_u16), VarintTooLong},
        {"i32 fifth byte 0x10", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, failing(r_i32), VarintTooLong},
        {"variant index fifth byte 0x10", {0x80, 0x80, 0x80, 0x80, 0x10},
         failing([](Decoder& d) { return d.read_variant(3); }), VarintTooLong},
        {"varint cut short", {0x80}, failing(r_u32), InputEnded},
        {"optional tag 2", {0x02}, failing(r_opt_u32), InvalidOptionTag},
        {"bool 2", {0x02}, failing([](Decoder& d) { return d.read_bool(); }), InvalidBool},
        {"text C3 28", {0x02, 0xC3, 0x28}, failing(r_text), InvalidUtf8},
        {"text cut short", {0x03, 0x61}, failing(r_text), InputEnded},
        {"u8 from nothing", {}, failing([](Decoder& d) { return d.read_u8(); }), InputEnded},
        {"f64 cut short", {0, 0, 0, 0}, failing([](Decoder& d) { return d.read_f64(); }), InputEnded},
        {"variant at the count", {0x03}, failing([](Decoder& d) { return d.read_variant(3); }), ReadRefused},
        {"char surrogate", {0x03, 0xED, 0xA0, 0x80}, failing(r_char), InvalidChar},
        {"char two characters", {0x02, 0x61, 0x62}, failing(r_char), InvalidChar},
        {"char empty", {0x00}, failing(r_char), InvalidChar},
        {"char cut short", {0x02, 0xC3}, failing(r_char), InputEnded},
        {"u32 list item cut short", {0x02, 0x01}, failing(r_u32_list), InputEnded},
        {"string list bad item", {0x01, 0x01, 0xFF}, failing([](Decoder& d) { return read_string_list(d); }),
         InvalidUtf8},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.label);
        Decoder decoder(c.bytes);
        // An empty optional never equals an error kind, so a reader that wrongly accepts the bytes
        // fails this comparison too.
        EXPECT_EQ(c.read(decoder), c.expected);
    }
}

TEST(StateEncoding, FixedMessagesAreTheEncodingsOwn) {
    using enum EncodingError;
    // These messages are pinned word for word. The other kinds are held only to the looser rules
    // of the loop below: a message that is not empty and not shared.
    const std::vector<std::pair<EncodingError, std::string_view>> fixed = {
        {OutputFull, "The serialize buffer is full"},
        {LengthUnknown, "The length of a sequence must be known"},
        {InputEnded, "Hit the end of buffer, expected more data"},
        {InvalidBool, "Found a bool that wasn't 0 or 1"},
        {InvalidChar, "Found an invalid unicode char"},
        {InvalidUtf8, "Tried to parse invalid utf-8"},
        {InvalidOptionTag, "Found an Option discriminant that wasn't 0 or 1"},
        {MalformedInput, "The original data was not well encoded"},
        {ChecksumMismatch, "Bad CRC while deserializing"},
    };
    for (auto [kind, message] : fixed) EXPECT_EQ(encoding_error_message(kind), message);
    // The kinds keep their numbering; every one has a message of its own.
    EXPECT_EQ(static_cast<int>(TextFormatFailed), 15);
    // Pinning 13 and 15 catches a kind inserted or removed earlier in the enum, which would shift
    // the numbers after it.
    EXPECT_EQ(static_cast<int>(WriteRefused), 13);
    std::vector<std::string_view> all;
    // Casting each index works because the kinds are numbered from 0 without gaps. A kind added
    // without a message of its own fails here, provided encoding_error_kind_count grows with it.
    for (std::size_t i = 0; i < encoding_error_kind_count; ++i) {
        auto message = encoding_error_message(static_cast<EncodingError>(i));
        EXPECT_FALSE(message.empty());
        // string_view compares by content, so two kinds with the same wording are caught even if
        // they use separate literals. The message is checked before it is added, or it would find
        // itself.
        EXPECT_EQ(std::count(all.begin(), all.end(), message), 0) << message;
        all.push_back(message);
    }
}

TEST(StateEncoding, WritingACharThatIsNoScalarValueIsRefused) {
    // The values are both ends of the surrogate range and the first number past the last code
    // point, 0x10FFFF. A char32_t can hold them, so the type alone does not keep them out.
    for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        Bytes out;
        Encoder encoder(out);
        EXPECT_EQ(encoder.write_char(c), std::unexpected(EncodingError::WriteRefused));
    }
}

// A record with a host path in the middle: one bad path fails the whole write.
struct PathRecord {
    std::uint32_t id;
    std::filesystem::path folder;
};

// The id is written before the path can be refused, so a failure arrives when part of the record
// is already out. The path's result is returned as it is, which is how write_list learns of it.
Encoded<void> write_path_record(Encoder& encoder, const PathRecord& record) {
    encoder.write_u32(record.id);
    return write_path(encoder, record.folder);
}

TEST(StateEncoding, HostPathThatIsNotUtf8RefusesTheWholeWrite) {
    // The byte FF occurs in no UTF-8 text. The bad path sits in the second record, so the error
    // has to come through after one record has been written successfully.
    std::vector<PathRecord> records = {{1, "fine"}, {2, std::string("bad\xFF", 4)}};
    Bytes out;
    Encoder encoder(out);
    EXPECT_EQ(write_list(encoder, records, write_path_record),
              std::unexpected(EncodingError::WriteRefused));
}

// A count read from input is not believed before memory is set aside for it. The reservation is
// only a head start for the list, so a row that gives 0 does not mean that the read is refused.
TEST(StateEncoding, CautiousCapacityTable) {
    struct Row {
        std::uint64_t count;
        std::size_t bytes_left, item_size, reserved;
    };
    // An item takes at least one byte, so 11 items in 10 bytes reserve nothing while 10 in 10
    // reserve 10. Large counts stop at 1,048,576 bytes: 262,144 items of 4, or 16,384 of 64. An
    // item of 2,000,000 bytes is larger than that, so not even one is reserved.
    const Row rows[] = {
        {1'000'000'000, 10, 4, 0},
        {300'000, 2'000'000, 4, 262'144},
        {300'000, 2'000'000, 64, 16'384},
        {10, 10, 4, 10},
        {11, 10, 1, 0},
        {5, 10, 2'000'000, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cautious_capacity(row.count, row.bytes_left, row.item_size), row.reserved)
            << row.count << " items of " << row.item_size << " with " << row.bytes_left << " bytes left";
    }
}

// The operations write one after another into a single buffer and are then read back in the same
// order. A read added, removed or moved below shifts the ones after it.
TEST(StateEncoding, SharedOperationsKeepTheirForms) {
    Bytes out;
    Encoder encoder(out);
    write_u32_pair(encoder, {1, 300});
    // Fixed groups carry no count, just their numbers in a row. That lets the read side take these
    // five as a triple and then a pair.
    write_u32_quintet(encoder, {1, 2, 3, 4, 5});
    write_optional_u32_pair(encoder, U32Pair{7, 8});
    write_optional_u32_pair(encoder, std::nullopt);
    write_optional_u64(encoder, 0x80);
    write_u32_pair_list(encoder, std::vector<U32Pair>{{9, 10}});
    encode_bytes(encoder, Bytes{0xAA});
    write_byte_string(encoder, std::string_view("hi"));
    write_byte_string_list(encoder, std::vector<std::string>{"x", ""});
    // In order: the pair 1, 300; the five numbers; tag 1 with 7, 8; tag 0 alone; tag 1 with 0x80
    // as 80 01; one pair 9, 10 behind its count; one byte AA behind its length; "hi" behind its
    // length; and two strings, the second just a length of 0.
    const Bytes expected = {0x01, 0xAC, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x07, 0x08, 0x00,
                            0x01, 0x80, 0x01, 0x01, 0x09, 0x0A, 0x01, 0xAA, 0x02, 0x68, 0x69, 0x02,
                            0x01, 0x78, 0x00};
    // The reads below use these very bytes, so the test stops here on a mismatch instead of
    // reporting a string of failures that follow from it.
    ASSERT_EQ(out, expected);

    Decoder decoder(out);
    EXPECT_EQ(read_u32_pair(decoder), (U32Pair{1, 300}));
    EXPECT_EQ(read_u32_triple(decoder), (std::array<std::uint32_t, 3>{1, 2, 3}));
    EXPECT_EQ(read_u32_pair(decoder), (U32Pair{4, 5}));
    // The full type is spelled out to tell two layers apart: the outer says that the read
    // succeeded, the inner whether a value was present. An absent pair is a success that holds an
    // empty optional, not an error.
    EXPECT_EQ(read_optional_u32_pair(decoder), Encoded<std::optional<U32Pair>>(U32Pair{7, 8}));
    EXPECT_EQ(read_optional_u32_pair(decoder), Encoded<std::optional<U32Pair>>(std::nullopt));
    EXPECT_EQ(read_optional_u64(decoder), Encoded<std::optional<std::uint64_t>>(0x80));
    EXPECT_EQ(read_u32_pair_list(decoder), (std::vector<U32Pair>{{9, 10}}));
    EXPECT_EQ(decode_bytes(decoder), Bytes{0xAA});
    EXPECT_EQ(read_text(decoder), "hi");
    EXPECT_EQ(read_string_list(decoder), (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(decoder.remaining(), 0u);
}

TEST(StateEncoding, ArrayOfThirtyTwoReadsNoCount) {
    Bytes bytes;
    for (std::uint8_t i = 0; i < 32; ++i) bytes.push_back(i);
    // This extra byte shows where the reader stops. Had a count been expected, the leading 0 would
    // have been taken for it and the elements and the remainder would no longer match.
    bytes.push_back(0x99);
    Decoder decoder(bytes);
    auto array = read_u32_array32(decoder);
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ((*array)[31], 31u);
    EXPECT_EQ(decoder.remaining(), 1u);
}

TEST(StateEncoding, CountedReaderRefusesAnElementPastItsCount) {
    // Five bytes make four elements: 5, then 03 unfolding to -2, then an optional of tag 1 and
    // value 7, then 9. The optional counts as one element although it takes two bytes.
    const Bytes bytes = {0x05, 0x03, 0x01, 0x07, 0x09};
    Decoder decoder(bytes);
    CountedReader record(decoder, 4);
    EXPECT_EQ(record.next_u32(), 5u);
    EXPECT_EQ(record.next_i16(), -2);
    EXPECT_EQ(record.next_optional_u32(), Encoded<std::optional<std::uint32_t>>(7));
    EXPECT_EQ(record.next_u16(), 9u);
    EXPECT_EQ(record.left(), 0u);
    // The bytes have run out as well, so a plain read would say InputEnded. ReadRefused shows that
    // the count is looked at before the decoder is touched.
    EXPECT_EQ(record.next_u32(), std::unexpected(EncodingError::ReadRefused));
    EXPECT_EQ(record.next_optional_u32_pair(), std::unexpected(EncodingError::ReadRefused));
}

// A hash map's iteration order is unspecified, so the same contents could otherwise be saved as
// different bytes from one run to the next.
TEST(StateEncoding, MapsAreWrittenInAscendingKeyOrder) {
    std::unordered_map<std::uint32_t, std::uint32_t> hashed;
    std::map<std::uint32_t, std::uint32_t> sorted;
    for (std::uint32_t key : {300u, 5u, 70u, 1u, 200u}) {
        hashed[key] = key + 1;
        sorted[key] = key + 1;
    }
    auto write_hashed = encode([&](Encoder& e) { (void)write_map(e, hashed, w_u32, w_u32); });
    auto write_sorted = encode([&](Encoder& e) { (void)write_map(e, sorted, w_u32, w_u32); });
    EXPECT_EQ(write_hashed, write_sorted);
    // The order goes by the number and not by its encoded bytes: 200 (C8 01) comes before 300 (AC
    // 02), though AC is less than C8.
    const Bytes expected = {0x05, 0x01, 0x02, 0x05, 0x06, 0x46, 0x47, 0xC8, 0x01, 0xC9, 0x01, 0xAC, 0x02, 0xAD, 0x02};
    EXPECT_EQ(write_sorted, expected);

    Decoder decoder(write_hashed);
    EXPECT_EQ((read_hash_map<std::unordered_map<std::uint32_t, std::uint32_t>>(decoder, r_u32, r_u32)), hashed);
}

TEST(StateEncoding, MapKeyGivenTwiceKeepsTheLaterValue) {
    // Two entries, both with key 1, holding 10 and then 11. A plain insert would keep the 10, and
    // the finished map is smaller than the count said.
    const Bytes bytes = {0x02, 0x01, 0x0A, 0x01, 0x0B};
    Decoder sorted_decoder(bytes);
    auto sorted = read_sorted_map<std::map<std::uint32_t, std::uint32_t>>(sorted_decoder, r_u32, r_u32);
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(*sorted, (std::map<std::uint32_t, std::uint32_t>{{1, 11}}));
    Decoder hashed_decoder(bytes);
    auto hashed = read_hash_map<std::unordered_map<std::uint32_t, std::uint32_t>>(hashed_decoder, r_u32, r_u32);
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(hashed->at(1), 11u);
}

TEST(StateEncoding, NanKeepsItsBits) {
    // A NaN is unequal to itself, so the == in value_case could not test it. The lowest bit is set
    // to show that the payload survives, not merely that some NaN comes back.
    const float quiet = std::bit_cast<float>(0x7FC00001u);
    auto bytes = encode([&](Encoder& e) { e.write_f32(quiet); });
    Decoder decoder(bytes);
    auto back = decoder.read_f32();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), 0x7FC00001u);
}

}  // namespace
