/*
 * Checks SHA-256 against known digests, both in one call and through the incremental object, which
 * must give the same digest however the input is cut up. It also fixes the hexadecimal form the
 * comparisons rely on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256.h"

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Published test vectors (FIPS 180-2 and its usual companions).
TEST(Sha256, PublishedVectorsWholeAndInPieces) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(platform::hex_lower(platform::sha256(bytes_of(c.input))), c.digest);

        // Fed in uneven pieces, an empty one among them, then once more after
        // finish: the object starts over.
        platform::Sha256 hash;
        std::string_view rest = c.input;
        // Piece sizes grow 1, 4, 13, 40, 121 and so on, so on long inputs the cuts fall at varying
        // places within the 64-byte blocks. "abc" is fed as 1 and then 2 bytes, and the empty
        // input skips the loop and finishes without any update.
        for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
            const std::size_t take = std::min(piece, rest.size());
            hash.update(bytes_of(rest.substr(0, take)));
            hash.update({});
            rest.remove_prefix(take);
        }
        EXPECT_EQ(platform::hex_lower(hash.finish()), c.digest);
        hash.update(bytes_of(c.input));
        EXPECT_EQ(platform::hex_lower(hash.finish()), c.digest);
    }
}

TEST(Sha256, HexIsLowerCaseTwoDigitsAByte) {
    // 0x0A must become "0a"; dropping its leading zero would shorten the text and make it
    // ambiguous.
    const std::vector<std::uint8_t> bytes{0x00, 0x0A, 0xF0, 0xFF};
    EXPECT_EQ(platform::hex_lower(bytes), "000af0ff");
    EXPECT_EQ(platform::hex_lower({}), "");
}

}  // namespace
