/*
 * Turns values into a compact byte stream and back: Encoder appends to out_, and Decoder moves
 * position_ forward through input_. Integers wider than a byte are varints with 7 bits per byte,
 * signed ones folded by zigzag first; floats have a fixed width with the lowest byte first, and
 * strings and byte blocks have their length in front. Reads check bounds and ranges and report bad
 * input as an EncodingError, without rewinding what was already consumed. The free functions at
 * the end combine these steps into the pairs, lists, optionals and paths that other records use.
 */
#include "orvane_core/state/encoding.h"

#include <bit>

#include "platform/text.h"

namespace orvane_core::state {

namespace {

// Indexed by the numeric value of EncodingError, so the order must follow the enumerators. An
// entry too many does not compile, but one too few leaves an empty message at the end.
constexpr std::array<std::string_view, encoding_error_kind_count> messages = {
    "This feature will never be supported",
    "This feature is not supported yet",
    "The serialize buffer is full",
    "The length of a sequence must be known",
    "Hit the end of buffer, expected more data",
    "A varint did not terminate within its type's length",
    "Found a bool that wasn't 0 or 1",
    "Found an invalid unicode char",
    "Tried to parse invalid utf-8",
    "Found an Option discriminant that wasn't 0 or 1",
    "An enumeration index exceeded 32 bits",
    "The original data was not well encoded",
    "Bad CRC while deserializing",
    "A value could not be serialized",
    "A value could not be deserialized",
    "A value could not be formatted as text",
};

// Moves the sign into the lowest bit so that small negative numbers stay small as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3.
template <class U, class S>
constexpr U zigzag(S value) {
    constexpr int bits = sizeof(S) * 8;
    // The right shift spreads the sign over all bits, giving 0 or all ones. For a 16-bit -3 the
    // left shift leaves 0xFFFA, the mask is 0xFFFF and the XOR gives 5; for 3 the mask is 0 and
    // the result is 6.
    return static_cast<U>((static_cast<U>(value) << 1) ^ static_cast<U>(value >> (bits - 1)));
}

template <class S, class U>
constexpr S unzigzag(U value) {
    // The low bit becomes a mask of zeros or ones that undoes the folding. For a 16-bit 5, 5 >> 1
    // is 2, the mask is 0xFFFF, and 2 ^ 0xFFFF is 0xFFFD, which is -3.
    return static_cast<S>(static_cast<U>(value >> 1) ^ static_cast<U>(0 - static_cast<U>(value & 1)));
}

// Surrogates, 0xD800 to 0xDFFF, are excluded because they have no valid UTF-8 form.
bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// One Unicode scalar value in exactly `bytes`, or nothing.
std::optional<char32_t> decode_single_char(std::span<const std::uint8_t> bytes) {
    // Validation has to come first, as the steps below rely on a proper lead byte and proper
    // continuation bytes.
    if (bytes.empty() || bytes.size() > 4 || !platform::utf8_valid(bytes)) return std::nullopt;
    std::uint8_t lead = bytes[0];
    // Valid UTF-8 never starts with a byte from 0x80 to 0xC1, so these comparisons are enough to
    // tell the length.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Two characters in a row, such as "ab", are valid UTF-8 but stop here: the lead byte gives
    // length 1 while the size is 2.
    if (length != bytes.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    // Each continuation byte adds 6 bits. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (bytes[i] & 0x3F);
    return c;
}

}  // namespace

std::string_view encoding_error_message(EncodingError error) {
    auto index = static_cast<std::size_t>(error);
    // A value beyond the table, which a cast from a number can produce, gets the fallback text
    // instead of an access out of range.
    return index < messages.size() ? messages[index] : std::string_view{"Unknown encoding error"};
}

// --- Encoder -----------------------------------------------------------------

void Encoder::write_varint(std::uint64_t value) {
    // The lowest 7 bits go first, and the high bit says that more follow. 300 gives 0xAC, which is
    // 0x2C with the flag, then 300 >> 7 = 2 gives 0x02. Zero skips the loop and still takes one
    // byte.
    while (value >= 0x80) {
        out_.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
}

// Zigzag works at the width of the type, so each reader must undo it at the same width.
void Encoder::write_i16(std::int16_t value) { write_varint(zigzag<std::uint16_t>(value)); }
void Encoder::write_i32(std::int32_t value) { write_varint(zigzag<std::uint32_t>(value)); }
void Encoder::write_i64(std::int64_t value) { write_varint(zigzag<std::uint64_t>(value)); }

void Encoder::write_f32(float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    // Shifting the value, not copying its memory, gives the same bytes on every machine: 1.0f is
    // 0x3F800000 and goes out as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Encoder::write_f64(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

Encoded<void> Encoder::write_char(char32_t value) {
    // The check comes before any output, so a refused character leaves out_ unchanged. An accepted
    // one is stored as a text, which is why read_char starts with a length.
    if (!is_scalar_value(value)) return std::unexpected(EncodingError::WriteRefused);
    std::string utf8;
    platform::append_utf8(utf8, value);
    write_text(utf8);
    return {};
}

// The length counts bytes, not characters. The text is not checked here while read_text refuses
// invalid UTF-8, so callers must pass valid UTF-8 if it is to be read back as text.
void Encoder::write_text(std::string_view text) {
    write_usize(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
}

void Encoder::write_byte_string(std::span<const std::uint8_t> bytes) {
    write_usize(bytes.size());
    write_raw(bytes);
}

// No length is written, so whoever reads this back with read_raw must already know the size.
void Encoder::write_raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

// --- Decoder -----------------------------------------------------------------

Encoded<std::uint64_t> Decoder::read_varint(unsigned max_bytes, std::uint8_t last_byte_max) {
    // Each byte adds 7 bits above those already read, so AC 02 gives 0x2C + (2 << 7) = 300. For
    // the widest caller, max_bytes is 10 and the largest shift is 63, which stays inside the 64
    // bits of result.
    std::uint64_t result = 0;
    for (unsigned i = 0;; ++i) {
        if (position_ >= input_.size()) return std::unexpected(EncodingError::InputEnded);
        std::uint8_t byte = input_[position_++];
        // The last allowed byte must end the varint and keep it in range; as
        // every limit is below 0x80 the loop stops here at the latest.
        if (i + 1 == max_bytes && byte > last_byte_max) return std::unexpected(EncodingError::VarintTooLong);
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return result;
    }
}

Encoded<std::uint8_t> Decoder::read_u8() {
    if (position_ >= input_.size()) return std::unexpected(EncodingError::InputEnded);
    return input_[position_++];
}

Encoded<std::int8_t> Decoder::read_i8() {
    return map_encoded(read_u8(), [](std::uint8_t b) { return static_cast<std::int8_t>(b); });
}

// Being strict about 0 and 1 helps to catch a reader that is out of step with the stream, where a
// loose test would take any other byte as true.
Encoded<bool> Decoder::read_bool() {
    auto byte = read_u8();
    if (!byte) return std::unexpected(byte.error());
    if (*byte > 1) return std::unexpected(EncodingError::InvalidBool);
    return *byte == 1;
}

Encoded<std::uint16_t> Decoder::read_u16() {
    // Two bytes give 14 bits and the third may add 2 more, so its limit is 3: 0x3FFF + (3 << 14) =
    // 65535. The narrowing cast therefore loses nothing.
    return map_encoded(read_varint(3, 3), [](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
}

Encoded<std::uint32_t> Decoder::read_u32() {
    // Four bytes give 28 bits, which leaves 4 bits for the fifth and a limit of 15.
    return map_encoded(read_varint(5, 15), [](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}

// Nine bytes give 63 bits, so the tenth may only be 0 or 1.
Encoded<std::uint64_t> Decoder::read_u64() { return read_varint(10, 1); }

Encoded<std::int16_t> Decoder::read_i16() {
    return map_encoded(read_u16(), [](std::uint16_t v) { return unzigzag<std::int16_t>(v); });
}

Encoded<std::int32_t> Decoder::read_i32() {
    return map_encoded(read_u32(), [](std::uint32_t v) { return unzigzag<std::int32_t>(v); });
}

Encoded<std::int64_t> Decoder::read_i64() {
    return map_encoded(read_u64(), [](std::uint64_t v) { return unzigzag<std::int64_t>(v); });
}

Encoded<float> Decoder::read_f32() {
    // Taking all four bytes at once means that a short input fails without consuming some of them.
    // The bit pattern itself is not restricted, so NaN values pass.
    auto bytes = read_raw(4);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>((*bytes)[i]) << (8 * i);
    return std::bit_cast<float>(bits);
}

Encoded<double> Decoder::read_f64() {
    auto bytes = read_raw(8);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

Encoded<char32_t> Decoder::read_char() {
    auto bytes = read_byte_string_view();
    if (!bytes) return std::unexpected(bytes.error());
    auto c = decode_single_char(*bytes);
    // An empty text or one with several characters ends here too, not just malformed bytes.
    if (!c) return std::unexpected(EncodingError::InvalidChar);
    return *c;
}

// The span points into input_ and copies nothing, so it is valid only as long as that buffer.
// Comparing size with remaining(), and not position_ + size with the end, keeps a huge size from
// overflowing.
Encoded<std::span<const std::uint8_t>> Decoder::read_raw(std::size_t size) {
    if (size > remaining()) return std::unexpected(EncodingError::InputEnded);
    auto bytes = input_.subspan(position_, size);
    position_ += size;
    return bytes;
}

Encoded<std::span<const std::uint8_t>> Decoder::read_byte_string_view() {
    auto length = read_usize();
    if (!length) return std::unexpected(length.error());
    // Checked before anything is taken, so a forged length allocates nothing.
    if (*length > remaining()) return std::unexpected(EncodingError::InputEnded);
    // The cast loses nothing, as the length is known to be no more than remaining().
    return read_raw(static_cast<std::size_t>(*length));
}

Encoded<std::vector<std::uint8_t>> Decoder::read_byte_string() {
    return map_encoded(read_byte_string_view(), 
        [](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

Encoded<std::string> Decoder::read_text() {
    auto bytes = read_byte_string_view();
    if (!bytes) return std::unexpected(bytes.error());
    if (!platform::utf8_valid(*bytes)) return std::unexpected(EncodingError::InvalidUtf8);
    return std::string(bytes->begin(), bytes->end());
}

// Works like read_bool but has its own error, so a bad option tag can be told from a bad bool.
Encoded<bool> Decoder::read_option_tag() {
    auto tag = read_u8();
    if (!tag) return std::unexpected(tag.error());
    if (*tag > 1) return std::unexpected(EncodingError::InvalidOptionTag);
    return *tag == 1;
}

// variant_count is exclusive: with 3, index 2 passes and 3 is refused.
Encoded<std::uint32_t> Decoder::read_variant(std::uint32_t variant_count) {
    auto index = read_u32();
    if (!index) return std::unexpected(index.error());
    if (*index >= variant_count) return std::unexpected(EncodingError::ReadRefused);
    return *index;
}

Encoded<std::filesystem::path> Decoder::read_path() {
    return map_encoded(read_text(), [](std::string text) { return std::filesystem::path(std::move(text)); });
}

// --- Counted records -----------------------------------------------------------

Encoded<std::uint32_t> CountedReader::next_u32() {
    // The read is passed as a function and not as a finished result, so take decides whether and
    // when the decoder moves.
    return take([&] { return decoder_.read_u32(); });
}

Encoded<std::uint16_t> CountedReader::next_u16() {
    return take([&] { return decoder_.read_u16(); });
}

Encoded<std::int16_t> CountedReader::next_i16() {
    return take([&] { return decoder_.read_i16(); });
}

Encoded<std::optional<std::uint32_t>> CountedReader::next_optional_u32() {
    return take([&] { return read_optional_u32(decoder_); });
}

Encoded<std::optional<U32Pair>> CountedReader::next_optional_u32_pair() {
    return take([&] { return read_optional_u32_pair(decoder_); });
}

// --- Shared operations -----------------------------------------------------------

namespace {
// Shared by the list, array and optional helpers below, so both directions use the same varint
// form for an item.
auto read_u32_item = [](Decoder& d) { return d.read_u32(); };
auto write_u32_item = [](Encoder& e, std::uint32_t v) { e.write_u32(v); };
}  // namespace

void encode_bytes(Encoder& encoder, std::span<const std::uint8_t> bytes) { encoder.write_byte_string(bytes); }

Encoded<std::vector<std::uint8_t>> decode_bytes(Decoder& decoder) { return decoder.read_byte_string(); }

void write_byte_string(Encoder& encoder, std::span<const std::uint8_t> bytes) { encoder.write_byte_string(bytes); }

// Has the same layout as the overload for bytes, a length and then the content.
void write_byte_string(Encoder& encoder, std::string_view text) { encoder.write_text(text); }

// The count comes first and each item has its own length, so empty items and an empty list keep
// their place in the stream.
void write_byte_string_list(Encoder& encoder, std::span<const std::vector<std::uint8_t>> list) {
    encoder.write_usize(list.size());
    for (const auto& bytes : list) encoder.write_byte_string(bytes);
}

void write_byte_string_list(Encoder& encoder, std::span<const std::string> list) {
    encoder.write_usize(list.size());
    for (const auto& text : list) encoder.write_text(text);
}

void write_u32_list(Encoder& encoder, std::span<const std::uint32_t> list) {
    (void)write_list(encoder, list, write_u32_item);
}

Encoded<std::vector<std::uint32_t>> read_u32_list(Decoder& decoder) {
    return read_list<std::uint32_t>(decoder, read_u32_item);
}

void write_u32_pair_list(Encoder& encoder, std::span<const U32Pair> list) {
    (void)write_list(encoder, list, write_u32_pair);
}

Encoded<std::vector<U32Pair>> read_u32_pair_list(Decoder& decoder) {
    return read_list<U32Pair>(decoder, read_u32_pair);
}

void write_u32_pair(Encoder& encoder, U32Pair pair) {
    encoder.write_u32(pair.first);
    encoder.write_u32(pair.second);
}

// The first error returns before the second value is read, so the caller sees the original cause.
Encoded<U32Pair> read_u32_pair(Decoder& decoder) {
    auto first = decoder.read_u32();
    if (!first) return std::unexpected(first.error());
    auto second = decoder.read_u32();
    if (!second) return std::unexpected(second.error());
    return U32Pair{*first, *second};
}

Encoded<std::array<std::uint32_t, 3>> read_u32_triple(Decoder& decoder) {
    return read_fixed_array<std::uint32_t, 3>(decoder, read_u32_item);
}

void write_u32_quintet(Encoder& encoder, const std::array<std::uint32_t, 5>& values) {
    (void)write_fixed_array(encoder, values, write_u32_item);
}

Encoded<std::array<std::uint32_t, 32>> read_u32_array32(Decoder& decoder) {
    return read_fixed_array<std::uint32_t, 32>(decoder, read_u32_item);
}

void write_optional_u32(Encoder& encoder, std::optional<std::uint32_t> value) {
    (void)write_optional(encoder, value, write_u32_item);
}

Encoded<std::optional<std::uint32_t>> read_optional_u32(Decoder& decoder) {
    return read_optional<std::uint32_t>(decoder, read_u32_item);
}

void write_optional_u32_pair(Encoder& encoder, std::optional<U32Pair> value) {
    (void)write_optional(encoder, value, write_u32_pair);
}

Encoded<std::optional<U32Pair>> read_optional_u32_pair(Decoder& decoder) {
    return read_optional<U32Pair>(decoder, read_u32_pair);
}

void write_optional_u64(Encoder& encoder, std::optional<std::uint64_t> value) {
    (void)write_optional(encoder, value, [](Encoder& e, std::uint64_t v) { e.write_u64(v); });
}

Encoded<std::optional<std::uint64_t>> read_optional_u64(Decoder& decoder) {
    return read_optional<std::uint64_t>(decoder, [](Decoder& d) { return d.read_u64(); });
}

Encoded<void> write_path(Encoder& encoder, const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // Refused here because read_path goes through read_text, which would reject such a path when
    // loading. Nothing has been written at this point.
    if (!platform::utf8_valid(bytes)) return std::unexpected(EncodingError::WriteRefused);
    encoder.write_text(bytes);
    return {};
}

Encoded<std::string> read_text(Decoder& decoder) { return decoder.read_text(); }

Encoded<std::vector<std::string>> read_string_list(Decoder& decoder) {
    return read_list<std::string>(decoder, [](Decoder& d) { return d.read_text(); });
}

}  // namespace orvane_core::state
