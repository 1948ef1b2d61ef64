// Forged counts cost no memory: a list, a map or a byte string claiming a
// billion items, followed by ten bytes, fails with InputEnded and never asks
// for more than a few KiB at once. The test kit's counting allocator (which
// replaces the global operator new of this program and works under ASan and
// UBSan, unlike an address-space limit) records the largest request.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvane_core/state/encoding.h"
#include "testkit/counting_allocator.h"

namespace {

using namespace orvane_core::state;

TEST(StateEncodingAllocation, ForgedCountsReserveNothing) {
    // 1,000,000,000 as a usize varint, then ten bytes of items.
    std::vector<std::uint8_t> bytes = {0x80, 0x94, 0xEB, 0xDC, 0x03};
    bytes.insert(bytes.end(), 10, 0x01);

    auto r_u32 = [](Decoder& d) { return d.read_u32(); };
    struct Reader {
        const char* label;
        std::function<std::optional<EncodingError>(Decoder&)> read;
    };
    auto error_of = [](const auto& result) -> std::optional<EncodingError> {
        return result ? std::nullopt : std::optional(result.error());
    };
    const std::vector<Reader> readers = {
        {"list of u32", [&](Decoder& d) { return error_of(read_u32_list(d)); }},
        {"sorted map",
         [&](Decoder& d) { return error_of(read_sorted_map<std::map<std::uint32_t, std::uint32_t>>(d, r_u32, r_u32)); }},
        {"hash map",
         [&](Decoder& d) {
             return error_of(read_hash_map<std::unordered_map<std::uint32_t, std::uint32_t>>(d, r_u32, r_u32));
         }},
        {"byte string", [&](Decoder& d) { return error_of(d.read_byte_string()); }},
        {"text list", [&](Decoder& d) { return error_of(read_string_list(d)); }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.label);
        Decoder decoder(bytes);
        std::optional<EncodingError> error;
        testkit::mark_allocations();
        error = reader.read(decoder);
        std::size_t largest = testkit::allocations_since_mark().largest;
        EXPECT_EQ(error, EncodingError::InputEnded);
        EXPECT_LE(largest, 4096u);
    }
}

}  // namespace
