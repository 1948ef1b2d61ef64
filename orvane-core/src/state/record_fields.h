#pragma once
// Reading a record field by field: each read lands in its slot, and the
// first failure ends the record with its error. Beside it, the item readers
// and writers the generic list, array and map forms take for plain values.
#include <cstdint>
#include <string>
#include <utility>

#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

template <class T, class U>
bool take(Encoded<T> read, U& slot, EncodingError& error) {
    if (!read) {
        error = read.error();
        return false;
    }
    slot = static_cast<U>(std::move(*read));
    return true;
}

inline Encoded<std::uint16_t> read_u16_item(Decoder& decoder) { return decoder.read_u16(); }
inline Encoded<std::uint32_t> read_u32_item(Decoder& decoder) { return decoder.read_u32(); }
inline Encoded<std::uint64_t> read_u64_item(Decoder& decoder) { return decoder.read_u64(); }
inline Encoded<std::string> read_text_item(Decoder& decoder) { return decoder.read_text(); }
inline void write_u16_item(Encoder& encoder, std::uint16_t value) { encoder.write_u16(value); }
inline void write_u32_item(Encoder& encoder, std::uint32_t value) { encoder.write_u32(value); }
inline void write_u64_item(Encoder& encoder, std::uint64_t value) { encoder.write_u64(value); }
inline void write_text_item(Encoder& encoder, const std::string& text) { encoder.write_text(text); }

}  // namespace orvane_core::state
