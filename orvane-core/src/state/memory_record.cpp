/*
 * Encodes a saved memory layout and decodes it again: the list of mappings, the list of pages, the
 * page use bytes and the region values, in that order. Each element has a writer and a reader that
 * must name its fields in the same sequence, since nothing in the data tells them apart.
 */
#include "orvane_core/state/memory_record.h"

#include "record_fields.h"

namespace orvane_core::state {

namespace {

// Must follow memory::MemoryState: a state added there needs a higher count here before it can be
// read back.
constexpr std::uint32_t memory_state_count = 12;

void write_mapping(Encoder& encoder, const memory::Mapping& mapping) {
    encoder.write_u32(mapping.start);
    encoder.write_u32(mapping.size);
    encoder.write_u32(mapping.physical);
    encoder.write_u32(mapping.permissions);
    encoder.write_variant(static_cast<std::uint32_t>(mapping.state));
}

// Decodes the state as a plain number first. It becomes the enum only after all five reads
// succeeded, so the cast relies on the count given to read_variant.
Encoded<memory::Mapping> read_mapping(Decoder& decoder) {
    memory::Mapping mapping;
    std::uint32_t state = 0;
    EncodingError error{};
    if (!take(decoder.read_u32(), mapping.start, error) || !take(decoder.read_u32(), mapping.size, error) ||
        !take(decoder.read_u32(), mapping.physical, error) || !take(decoder.read_u32(), mapping.permissions, error) ||
        !take(decoder.read_variant(memory_state_count), state, error)) {
        return std::unexpected(error);
    }
    mapping.state = static_cast<memory::MemoryState>(state);
    return mapping;
}

void write_page(Encoder& encoder, const memory::SavedPage& page) {
    encoder.write_u32(page.index);
    encoder.write_u32(page.read);
    encoder.write_u32(page.write);
}

// The three numbers come back in the order write_page put them: index, read, write.
Encoded<memory::SavedPage> read_page(Decoder& decoder) {
    auto triple = read_u32_triple(decoder);
    if (!triple) return std::unexpected(triple.error());
    return memory::SavedPage{(*triple)[0], (*triple)[1], (*triple)[2]};
}

}  // namespace

void write_memory_map(Encoder& encoder, const memory::SavedMemory& saved) {
    (void)write_list(encoder, saved.mappings, write_mapping);
    (void)write_list(encoder, saved.pages, write_page);
    encode_bytes(encoder, saved.page_use);
    // No count goes in front of these values. The reader takes exactly six, so a change in their
    // number has to be made on both sides.
    for (std::uint32_t value : saved.regions) encoder.write_u32(value);
}

Encoded<memory::SavedMemory> read_memory_map(Decoder& decoder) {
    memory::SavedMemory saved;
    EncodingError error{};
    if (!take(read_list<memory::Mapping>(decoder, read_mapping), saved.mappings, error) ||
        !take(read_list<memory::SavedPage>(decoder, read_page), saved.pages, error) ||
        !take(decode_bytes(decoder), saved.page_use, error) ||
        !take(read_fixed_array<std::uint32_t, 6>(decoder, read_u32_item), saved.regions, error)) {
        return std::unexpected(error);
    }
    return saved;
}

}  // namespace orvane_core::state
