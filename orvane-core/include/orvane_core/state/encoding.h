#pragma once
// The compact binary encoding shared by save states and room messages: no
// names, tags or record lengths, integers as LEB128 varints (signed ones
// zigzagged first), texts and lists as a count and their items. Writer and
// reader agree on every record's layout; each record has one hand-written
// function per direction that walks its fields in declaration order.
//
// Nothing here logs: callers wrap `encoding_error_message` in their own texts.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <type_traits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane_core::state {

// The kinds in their numbering order. Readers produce InputEnded,
// VarintTooLong, InvalidBool, InvalidChar, InvalidUtf8, InvalidOptionTag and
// ReadRefused; writers WriteRefused. The rest exist so that every error of the
// encoding has a kind; nothing here raises them.
enum class EncodingError : std::uint8_t {
    Unsupported,
    NotYetSupported,
    OutputFull,
    LengthUnknown,
    InputEnded,
    VarintTooLong,
    InvalidBool,
    InvalidChar,
    InvalidUtf8,
    InvalidOptionTag,
    VariantIndexTooLarge,
    MalformedInput,
    ChecksumMismatch,
    WriteRefused,
    ReadRefused,
    TextFormatFailed,
};

inline constexpr std::size_t encoding_error_kind_count = 16;

std::string_view encoding_error_message(EncodingError error);

template <class T>
using Encoded = std::expected<T, EncodingError>;

// The value of a successful read passed through `f`; the error unchanged.
template <class T, class F>
auto map_encoded(Encoded<T>&& result, F f) -> Encoded<std::invoke_result_t<F, T>> {
    if (!result) return std::unexpected(result.error());
    return f(std::move(*result));
}

// A list or map read with a count reserves at most this many bytes of items
// before they arrive.
inline constexpr std::size_t cautious_byte_limit = 1024 * 1024;

// Items to reserve for a list of `count` items of `item_size` bytes when
// `bytes_left` bytes of input remain: nothing when the count cannot be true
// (every item takes at least one byte), else at most 1 MiB of items.
constexpr std::size_t cautious_capacity(std::uint64_t count, std::size_t bytes_left, std::size_t item_size) {
    if (count > bytes_left || item_size == 0) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, cautious_byte_limit / item_size));
}

// Appends to a growable byte list; no write fails for want of room. On a
// failed record write the caller drops the partly written list.
class Encoder {
public:
    explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}

    void write_u8(std::uint8_t value) { out_.push_back(value); }
    void write_i8(std::int8_t value) { out_.push_back(static_cast<std::uint8_t>(value)); }
    void write_bool(bool value) { out_.push_back(value ? 1 : 0); }
    void write_u16(std::uint16_t value) { write_varint(value); }
    void write_u32(std::uint32_t value) { write_varint(value); }
    void write_u64(std::uint64_t value) { write_varint(value); }
    void write_usize(std::uint64_t value) { write_varint(value); }
    void write_i16(std::int16_t value);
    void write_i32(std::int32_t value);
    void write_i64(std::int64_t value);
    void write_f32(float value);
    void write_f64(double value);
    // WriteRefused for a surrogate or a value past U+10FFFF.
    Encoded<void> write_char(char32_t value);
    // Length, then the bytes as they are (the reader checks texts as UTF-8).
    void write_text(std::string_view text);
    void write_byte_string(std::span<const std::uint8_t> bytes);
    // The tag of an optional value: 0 absent, 1 present (the value follows).
    void write_option_tag(bool present) { write_u8(present ? 1 : 0); }
    // An enumeration's variant index; its fields follow as a record.
    void write_variant(std::uint32_t index) { write_u32(index); }
    // Raw bytes with no count: fixed blocks such as a MAC address.
    void write_raw(std::span<const std::uint8_t> bytes);

    std::vector<std::uint8_t>& bytes() { return out_; }

private:
    void write_varint(std::uint64_t value);
    std::vector<std::uint8_t>& out_;
};

// A cursor over a byte slice. Each read consumes exactly its value's bytes;
// after an error the position is of no further use.
class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}

    Encoded<std::uint8_t> read_u8();
    Encoded<std::int8_t> read_i8();
    Encoded<bool> read_bool();
    Encoded<std::uint16_t> read_u16();
    Encoded<std::uint32_t> read_u32();
    Encoded<std::uint64_t> read_u64();
    Encoded<std::uint64_t> read_usize() { return read_u64(); }
    Encoded<std::int16_t> read_i16();
    Encoded<std::int32_t> read_i32();
    Encoded<std::int64_t> read_i64();
    Encoded<float> read_f32();
    Encoded<double> read_f64();
    // A text holding exactly one Unicode scalar value, else InvalidChar.
    Encoded<char32_t> read_char();
    Encoded<std::string> read_text();
    Encoded<std::vector<std::uint8_t>> read_byte_string();
    // The bytes of a byte string, borrowed from the input.
    Encoded<std::span<const std::uint8_t>> read_byte_string_view();
    Encoded<bool> read_option_tag();
    // ReadRefused for an index at or past `variant_count`.
    Encoded<std::uint32_t> read_variant(std::uint32_t variant_count);
    Encoded<std::filesystem::path> read_path();
    // Exactly `size` raw bytes.
    Encoded<std::span<const std::uint8_t>> read_raw(std::size_t size);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return input_.size() - position_; }

private:
    Encoded<std::uint64_t> read_varint(unsigned max_bytes, std::uint8_t last_byte_max);
    std::span<const std::uint8_t> input_;
    std::size_t position_ = 0;
};

// --- Generic forms -----------------------------------------------------------
// `write_item(Encoder&, const T&)` returns void or Encoded<void>;
// `read_item(Decoder&)` returns Encoded<T>.

namespace detail {
template <class F, class... Args>
Encoded<void> call_writer(F& write_item, Args&&... args) {
    if constexpr (std::is_void_v<decltype(write_item(std::forward<Args>(args)...))>) {
        write_item(std::forward<Args>(args)...);
        return {};
    } else {
        return write_item(std::forward<Args>(args)...);
    }
}
}  // namespace detail

template <class T, class F>
Encoded<void> write_list(Encoder& encoder, std::span<const T> items, F write_item) {
    encoder.write_usize(items.size());
    for (const T& item : items) {
        if (auto written = detail::call_writer(write_item, encoder, item); !written) return written;
    }
    return {};
}

template <class T, class A, class F>
Encoded<void> write_list(Encoder& encoder, const std::vector<T, A>& items, F write_item) {
    return write_list(encoder, std::span<const T>(items), write_item);
}

// Reserves by the cautious rule, then grows as items arrive.
template <class T, class F>
Encoded<std::vector<T>> read_list(Decoder& decoder, F read_item) {
    auto count = decoder.read_usize();
    if (!count) return std::unexpected(count.error());
    std::vector<T> items;
    items.reserve(cautious_capacity(*count, decoder.remaining(), sizeof(T)));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto item = read_item(decoder);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

template <class T, std::size_t N, class F>
Encoded<void> write_fixed_array(Encoder& encoder, const std::array<T, N>& items, F write_item) {
    for (const T& item : items) {
        if (auto written = detail::call_writer(write_item, encoder, item); !written) return written;
    }
    return {};
}

template <class T, std::size_t N, class F>
Encoded<std::array<T, N>> read_fixed_array(Decoder& decoder, F read_item) {
    std::array<T, N> items{};
    for (T& slot : items) {
        auto item = read_item(decoder);
        if (!item) return std::unexpected(item.error());
        slot = std::move(*item);
    }
    return items;
}

template <class T, class F>
Encoded<void> write_optional(Encoder& encoder, const std::optional<T>& value, F write_item) {
    encoder.write_option_tag(value.has_value());
    if (!value) return {};
    return detail::call_writer(write_item, encoder, *value);
}

template <class T, class F>
Encoded<std::optional<T>> read_optional(Decoder& decoder, F read_item) {
    auto present = decoder.read_option_tag();
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<T>{};
    auto item = read_item(decoder);
    if (!item) return std::unexpected(item.error());
    return std::optional<T>{std::move(*item)};
}

// Maps are written in ascending key order, hash maps included, so that saving
// the same value twice gives the same bytes. Readers take any order; a key
// given twice keeps the later value.
template <class K, class V, class C, class A, class FK, class FV>
Encoded<void> write_map(Encoder& encoder, const std::map<K, V, C, A>& map, FK write_key, FV write_value) {
    encoder.write_usize(map.size());
    for (const auto& [key, value] : map) {
        if (auto written = detail::call_writer(write_key, encoder, key); !written) return written;
        if (auto written = detail::call_writer(write_value, encoder, value); !written) return written;
    }
    return {};
}

template <class K, class V, class H, class E, class A, class FK, class FV>
Encoded<void> write_map(Encoder& encoder, const std::unordered_map<K, V, H, E, A>& map, FK write_key,
                        FV write_value) {
    std::vector<const std::pair<const K, V>*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    encoder.write_usize(entries.size());
    for (const auto* entry : entries) {
        if (auto written = detail::call_writer(write_key, encoder, entry->first); !written) return written;
        if (auto written = detail::call_writer(write_value, encoder, entry->second); !written) return written;
    }
    return {};
}

namespace detail {
template <class Map, class FK, class FV>
Encoded<Map> read_map_entries(Decoder& decoder, Map map, std::uint64_t count, FK read_key, FV read_value) {
    for (std::uint64_t i = 0; i < count; ++i) {
        auto key = read_key(decoder);
        if (!key) return std::unexpected(key.error());
        auto value = read_value(decoder);
        if (!value) return std::unexpected(value.error());
        map.insert_or_assign(std::move(*key), std::move(*value));
    }
    return map;
}
}  // namespace detail

// A sorted map reserves nothing.
template <class Map, class FK, class FV>
Encoded<Map> read_sorted_map(Decoder& decoder, FK read_key, FV read_value) {
    auto count = decoder.read_usize();
    if (!count) return std::unexpected(count.error());
    return detail::read_map_entries(decoder, Map{}, *count, read_key, read_value);
}

template <class Map, class FK, class FV>
Encoded<Map> read_hash_map(Decoder& decoder, FK read_key, FV read_value) {
    auto count = decoder.read_usize();
    if (!count) return std::unexpected(count.error());
    Map map;
    map.reserve(cautious_capacity(*count, decoder.remaining(), sizeof(typename Map::value_type)));
    return detail::read_map_entries(decoder, std::move(map), *count, read_key, read_value);
}

// --- Fixed-length records ----------------------------------------------------
// Reads a record or array of a known number of elements, counting them down.
// An element asked for past the count is "no element left", which the record
// reader reports as ReadRefused.
class CountedReader {
public:
    CountedReader(Decoder& decoder, std::size_t elements) : decoder_(decoder), left_(elements) {}

    Encoded<std::uint32_t> next_u32();
    Encoded<std::uint16_t> next_u16();
    Encoded<std::int16_t> next_i16();
    Encoded<std::optional<std::uint32_t>> next_optional_u32();
    Encoded<std::optional<std::pair<std::uint32_t, std::uint32_t>>> next_optional_u32_pair();

    std::size_t left() const { return left_; }

private:
    template <class F>
    auto take(F read) -> decltype(read()) {
        if (left_ == 0) return std::unexpected(EncodingError::ReadRefused);
        --left_;
        return read();
    }
    Decoder& decoder_;
    std::size_t left_;
};

// --- Shared operations of the records -----------------------------------------
using U32Pair = std::pair<std::uint32_t, std::uint32_t>;

// Byte list: the count, then the bytes one by one (the same bytes as a byte
// string).
void encode_bytes(Encoder& encoder, std::span<const std::uint8_t> bytes);
Encoded<std::vector<std::uint8_t>> decode_bytes(Decoder& decoder);
void write_byte_string(Encoder& encoder, std::span<const std::uint8_t> bytes);
void write_byte_string(Encoder& encoder, std::string_view text);
void write_byte_string_list(Encoder& encoder, std::span<const std::vector<std::uint8_t>> list);
void write_byte_string_list(Encoder& encoder, std::span<const std::string> list);
void write_u32_list(Encoder& encoder, std::span<const std::uint32_t> list);
Encoded<std::vector<std::uint32_t>> read_u32_list(Decoder& decoder);
void write_u32_pair_list(Encoder& encoder, std::span<const U32Pair> list);
Encoded<std::vector<U32Pair>> read_u32_pair_list(Decoder& decoder);
void write_u32_pair(Encoder& encoder, U32Pair pair);
Encoded<U32Pair> read_u32_pair(Decoder& decoder);
Encoded<std::array<std::uint32_t, 3>> read_u32_triple(Decoder& decoder);
void write_u32_quintet(Encoder& encoder, const std::array<std::uint32_t, 5>& values);
Encoded<std::array<std::uint32_t, 32>> read_u32_array32(Decoder& decoder);
void write_optional_u32(Encoder& encoder, std::optional<std::uint32_t> value);
Encoded<std::optional<std::uint32_t>> read_optional_u32(Decoder& decoder);
void write_optional_u32_pair(Encoder& encoder, std::optional<U32Pair> value);
Encoded<std::optional<U32Pair>> read_optional_u32_pair(Decoder& decoder);
void write_optional_u64(Encoder& encoder, std::optional<std::uint64_t> value);
Encoded<std::optional<std::uint64_t>> read_optional_u64(Decoder& decoder);
// WriteRefused when the path's bytes are not valid UTF-8.
Encoded<void> write_path(Encoder& encoder, const std::filesystem::path& path);
Encoded<std::string> read_text(Decoder& decoder);
Encoded<std::vector<std::string>> read_string_list(Decoder& decoder);

}  // namespace orvane_core::state
