#pragma once
// IPS and BPS patches written from the formats, for the tests. The writers
// check nothing: a test can make a record run past the file, a relative
// offset go below zero or a size lie.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "testkit/dump_bytes.h"

namespace testkit {

// The standard CRC-32, bit by bit (slow and plainly independent of the one
// the code under test uses).
std::uint32_t reference_crc32(std::span<const std::uint8_t> bytes);

enum class IpsForm { classic, ips32 };

// "PATCH" or "IPS32", records in the order given, then the end marker.
class IpsBuilder {
public:
    explicit IpsBuilder(IpsForm form = IpsForm::classic);

    // A data record: `data` (at most 0xFFFF bytes, else cut) at `offset`.
    IpsBuilder& record(std::uint32_t offset, std::span<const std::uint8_t> data);
    // A run record: `count` copies of `fill` at `offset`.
    IpsBuilder& run(std::uint32_t offset, std::uint16_t count, std::uint8_t fill);
    // Raw bytes where the next record would start.
    IpsBuilder& raw(std::span<const std::uint8_t> bytes);

    // The patch without its end marker (a cut-short patch).
    Bytes unfinished() const { return bytes_; }
    // With the end marker and, when given, the classic form's three-byte
    // truncation length (written even for IPS32, where it must be ignored).
    Bytes finish(std::optional<std::uint32_t> truncate_to = std::nullopt) const;

private:
    void put_offset(std::uint32_t offset);

    IpsForm form_;
    Bytes bytes_;
};

// BPS actions. Relative offsets are given as signed moves; the writer encodes
// them as the format does (magnitude << 1, low bit set for a move backwards).
struct BpsSourceRead {
    std::uint64_t length = 0;
};
struct BpsTargetRead {
    Bytes bytes;
};
struct BpsSourceCopy {
    std::uint64_t length = 0;
    std::int64_t move = 0;
};
struct BpsTargetCopy {
    std::uint64_t length = 0;
    std::int64_t move = 0;
};
// Bytes put into the action area as they are (a damaged or cut-short action).
struct BpsRaw {
    Bytes bytes;
};
using BpsAction = std::variant<BpsSourceRead, BpsTargetRead, BpsSourceCopy, BpsTargetCopy, BpsRaw>;

struct BpsOptions {
    // The sizes written in the header; the source's and target's lengths
    // when not given.
    std::optional<std::uint64_t> source_size;
    std::optional<std::uint64_t> target_size;
    Bytes metadata;
};

// A whole patch: "BPS1", the three sizes, the metadata, the actions, and the
// checksums of `source`, `target` and the patch itself.
Bytes build_bps(std::span<const std::uint8_t> source, std::span<const std::uint8_t> target,
                const std::vector<BpsAction>& actions, const BpsOptions& options = {});

// One BPS number as the format writes it.
void put_bps_number(Bytes& out, std::uint64_t value);

}  // namespace testkit
