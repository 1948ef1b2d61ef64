// Console messages through a room against hand-typed bytes: every variant
// both ways, bad payloads from a peer, the node block and the log text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orvane_core/room/net_message.h"

namespace {

using namespace orvane_core::room;
using orvane_core::state::EncodingError;
using Bytes = std::vector<std::uint8_t>;

// The two members differ in the last byte alone, so a decoder that mixes up or cuts short the
// addresses of two neighbouring peers gives an unequal message.
constexpr MacAddress member_one{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x01}};
constexpr MacAddress member_two{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x02}};

// Both child and size need two varint bytes: 0x1234 becomes B4 24 and 200 becomes C8 01. The
// DlpOffer golden row and the debug text test both rest on these values.
Offer busy_offer() { return Offer{0x1234, {0x01, 0x02, 0x03}, 200, 1, 4, true}; }

struct GoldenCase {
    std::string label;
    NetMessage message;
    Bytes bytes;
};

TEST(RoomNetMessage, EveryVariantEncodesAndDecodesItsBytes) {
    // Integers are varints, seven bits a byte with the low bits first: 300 is 0x2C with the
    // continue bit, then 2, giving AC 02. 65535 needs three bytes, FF FF 03. Byte lists and peer
    // lists start with their count, while a MAC address is six bare bytes. The leading byte is the
    // variant index.
    const std::vector<GoldenCase> cases = {
        {"Beacon", net::Beacon{6, {0xAA, 0xBB}}, {0x00, 0x06, 0x02, 0xAA, 0xBB}},
        {"Join", net::Join{300, true, {'p', 'w'}, {0x01, 0x02}},
         {0x01, 0xAC, 0x02, 0x01, 0x02, 0x70, 0x77, 0x02, 0x01, 0x02}},
        {"Welcome with two peers", net::Welcome{2, {0xFF}, {Peer{1, member_one, {0x0A}}, Peer{300, member_two, {}}}},
         {0x02, 0x02, 0x01, 0xFF, 0x02, 0x01, 0x02, 0x4F, 0x52, 0x00, 0x00, 0x01, 0x01, 0x0A, 0xAC, 0x02, 0x02, 0x4F,
          0x52, 0x00, 0x00, 0x02, 0x00}},
        {"Refused", net::Refused{}, {0x03}},
        {"Peers", net::Peers{{Peer{3, broadcast_mac, {}}}}, {0x04, 0x01, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {"Leave", net::Leave{}, {0x05}},
        {"Data", net::Data{1, 2, 1, 65535, {}}, {0x06, 0x01, 0x02, 0x01, 0xFF, 0xFF, 0x03, 0x00}},
        {"DlpOffer", net::DlpOffer{busy_offer()}, {0x07, 0xB4, 0x24, 0x03, 0x01, 0x02, 0x03, 0xC8, 0x01, 0x01, 0x04, 0x01}},
        {"DlpJoin", net::DlpJoin{{0x41, 0x00}}, {0x08, 0x02, 0x41, 0x00}},
        {"DlpTaken", net::DlpTaken{300}, {0x09, 0xAC, 0x02}},
        {"DlpRefused", net::DlpRefused{}, {0x0A}},
        {"DlpStart", net::DlpStart{}, {0x0B}},
        {"DlpNeed", net::DlpNeed{true}, {0x0C, 0x01}},
        {"DlpPiece", net::DlpPiece{128, 300, {0xDE, 0xAD}}, {0x0D, 0x80, 0x01, 0xAC, 0x02, 0x02, 0xDE, 0xAD}},
        {"DlpReady", net::DlpReady{}, {0x0E}},
        {"DlpBegin", net::DlpBegin{{'k'}}, {0x0F, 0x01, 0x6B}},
        {"DlpLeave", net::DlpLeave{}, {0x10}},
    };
    // Together with the index check in the loop this proves that each variant has exactly one row.
    // A variant added without a row stops the test here.
    ASSERT_EQ(cases.size(), net_message_variant_count);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const GoldenCase& c = cases[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.message.index(), i) << "the table is in index order";
        Bytes out;
        ASSERT_TRUE(encode_net_message(c.message, out).has_value());
        EXPECT_EQ(out, c.bytes);
        // Decoding starts from the typed bytes and not from the encoder's output, so a mistake
        // made the same way in both directions cannot cancel itself out.
        auto decoded = decode_net_message(c.bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.message);
    }
}

TEST(RoomNetMessage, EncodingAppendsToWhatTheListHolds) {
    // The byte already in the list must survive in front of the message, which lets a caller write
    // its own prefix first.
    Bytes out = {0xEE};
    ASSERT_TRUE(encode_net_message(net::DlpTaken{300}, out).has_value());
    EXPECT_EQ(out, (Bytes{0xEE, 0x09, 0xAC, 0x02}));
}

TEST(RoomNetMessage, BadPayloadsNameTheirKind) {
    struct Row {
        std::string label;
        Bytes bytes;
        EncodingError error;
    };
    // The varint limits follow from the width of the field. Four bytes carry 28 bits, so the fifth
    // byte of a 32-bit value may hold at most 0x0F, and 0x10 would be bit 32. For 16 bits the
    // third byte may hold at most 3. The Welcome row claims E8 07, which is 0x68 + 7 * 128 = 1000
    // peers, and runs out of input when the third is read.
    const std::vector<Row> rows = {
        {"index 17", {0x11}, EncodingError::ReadRefused},
        {"index too long", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, EncodingError::VarintTooLong},
        {"nothing at all", {}, EncodingError::InputEnded},
        {"DlpNeed bool 2", {0x0C, 0x02}, EncodingError::InvalidBool},
        {"DlpTaken u16 third byte 4", {0x09, 0xFF, 0xFF, 0x04}, EncodingError::VarintTooLong},
        {"Data network id six bytes", {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01}, EncodingError::VarintTooLong},
        {"DlpPiece cut after offset", {0x0D, 0x05}, EncodingError::InputEnded},
        {"Join spectator 2", {0x01, 0x00, 0x02}, EncodingError::InvalidBool},
        {"DlpOffer sends_child 3", {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}, EncodingError::InvalidBool},
        {"Beacon frame longer than the input", {0x00, 0x01, 0x05, 0xAA}, EncodingError::InputEnded},
        {"Peer mac cut short", {0x04, 0x01, 0x01, 0x02, 0x4F}, EncodingError::InputEnded},
        {"Welcome claiming 1000 peers with two present",
         {0x02, 0x02, 0x01, 0xFF, 0xE8, 0x07, 0x01, 0x02, 0x4F, 0x52, 0x00, 0x00, 0x01, 0x01, 0x0A, 0xAC, 0x02, 0x02,
          0x4F, 0x52, 0x00, 0x00, 0x02, 0x00},
         EncodingError::InputEnded},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // An expected equals an unexpected only when it holds an error of the same kind, so a
        // payload that decodes after all fails here too.
        EXPECT_EQ(decode_net_message(row.bytes), std::unexpected(row.error));
    }
}

TEST(RoomNetMessage, BytesAfterAMessageAreIgnored) {
    // DlpTaken ends after AC 02. The three bytes behind it would be a bad message by themselves,
    // yet they must not turn the result into an error.
    const Bytes bytes = {0x09, 0xAC, 0x02, 0xFF, 0xFF, 0x11};
    auto decoded = decode_net_message(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, NetMessage(net::DlpTaken{300}));
}

TEST(RoomNetMessage, RandomPayloadsDecodeOrFailWithAReaderKind) {
    // These are the only kinds that decoding may answer here; a different one fails the test and
    // is printed as its number.
    const std::vector<EncodingError> reader_kinds = {
        EncodingError::InputEnded,  EncodingError::VarintTooLong,    EncodingError::InvalidBool,
        EncodingError::InvalidUtf8, EncodingError::InvalidOptionTag, EncodingError::ReadRefused,
    };
    // The fixed seed repeats the same payloads on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(0x5EED);
    std::uniform_int_distribution<int> length(0, 64);
    std::uniform_int_distribution<int> byte(0, 255);
    // Indexes 0 to 16 are variants; 17 and 18 keep the refusal of an unknown index in the mix.
    std::uniform_int_distribution<int> index(0, 18);
    for (int round = 0; round < 10'000; ++round) {
        Bytes bytes(static_cast<std::size_t>(length(random)));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
        // Mostly a real variant index, so the field readers get exercised.
        if (!bytes.empty()) bytes[0] = static_cast<std::uint8_t>(index(random));
        auto decoded = decode_net_message(bytes);
        if (decoded) {
            // The second round compares messages and not bytes, because the random input may carry
            // trailing bytes that the encoder does not write back.
            Bytes again;
            ASSERT_TRUE(encode_net_message(*decoded, again).has_value());
            EXPECT_EQ(decode_net_message(again), decoded);
        } else {
            EXPECT_NE(std::find(reader_kinds.begin(), reader_kinds.end(), decoded.error()), reader_kinds.end())
                << static_cast<int>(decoded.error());
        }
    }
}

TEST(RoomNetMessage, NodeInfoHoldsIdentityAndNickname) {
    auto ann = make_node_info(1, "Ann");
    // The identity fills the first eight bytes, low byte first, and the nickname follows from byte
    // 8 as UTF-16 units, also low byte first. The rest of the 40 bytes is zero.
    Bytes expected = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x00, 0x6E, 0x00, 0x6E, 0x00};
    expected.resize(40, 0);
    EXPECT_EQ(Bytes(ann.begin(), ann.end()), expected);

    auto identity = make_node_info(0x1122334455667788, "");
    // Eight different bytes show the order of the whole identity, which the value 1 above could
    // not.
    EXPECT_EQ((Bytes(identity.begin(), identity.begin() + 8)), (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(RoomNetMessage, NodeInfoKeepsTenUnitsOfTheNickname) {
    struct Row {
        std::string label;
        std::string nickname;
        std::vector<char16_t> units;  // what the ten slots hold
    };
    // The cut counts UTF-16 units and not characters. The emoji takes two units, D83D and DE00, so
    // after nine letters only its first half fits into the tenth slot and stays there alone.
    const std::vector<Row> rows = {
        {"twelve letters", "ABCDEFGHIJKL", {u'A', u'B', u'C', u'D', u'E', u'F', u'G', u'H', u'I', u'J'}},
        {"emoji across the end", "abcdefghi\xF0\x9F\x98\x80",
         {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', char16_t{0xD83D}}},
        {"emoji inside", "\xF0\x9F\x98\x80z", {char16_t{0xD83D}, char16_t{0xDE00}, u'z', 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto info = make_node_info(7, row.nickname);
        for (std::size_t i = 0; i < 10; ++i) {
            // Slot i lies at byte 8 + 2 * i, so the last one, slot 9, takes bytes 26 and 27.
            char16_t unit = static_cast<char16_t>(info[8 + 2 * i] | (info[9 + 2 * i] << 8));
            EXPECT_EQ(unit, row.units[i]) << "slot " << i;
        }
        // Nothing of a nickname that is too long may spill past the ten slots.
        for (std::size_t i = 28; i < 40; ++i) EXPECT_EQ(info[i], 0) << "byte " << i;
        // A fresh block carries no node id yet, so both of its bytes are zero.
        EXPECT_EQ(info[node_info_node_id_offset], 0);
        EXPECT_EQ(info[node_info_node_id_offset + 1], 0);
    }
}

TEST(RoomNetMessage, DebugTextNamesEveryFieldInOrder) {
    // Byte lists print as two-digit hex. Plain numbers are decimal, but the child of an offer is
    // padded to sixteen hex digits.
    EXPECT_EQ(debug_net_message(net::Data{1, 2, 1, 65535, {0x01, 0x02}}),
              "Data { network_id: 1, channel: 2, from: 1, to: 65535, payload: [01, 02] }");
    EXPECT_EQ(debug_net_message(net::DlpOffer{busy_offer()}),
              "DlpOffer(Offer { child: 0000000000001234, smdh: [01, 02, 03], size: 200, guests: 1, most: 4, "
              "sends_child: true })");
    EXPECT_EQ(debug_peer(Peer{1, member_one, {0x0A}}), "Peer { node_id: 1, mac: 02:4F:52:00:00:01, node: [0A] }");
    // An empty list still prints its brackets, while a variant without fields prints its bare
    // name.
    EXPECT_EQ(debug_net_message(net::Peers{}), "Peers([])");
    EXPECT_EQ(debug_net_message(net::DlpLeave{}), "DlpLeave");
}

TEST(RoomNetMessage, NicknameWithLineFeedCannotBreakALogLine) {
    // The nickname goes into the node block as UTF-16, so the line feed becomes the bytes 0A 00
    // and reaches the log as hex digits, never as a character that starts a new line.
    auto node = make_node_info(1, "Ann\nFAKE LOG LINE");
    std::string text = debug_net_message(net::Join{1, false, {}, Bytes(node.begin(), node.end())});
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_NE(text.find("0A, 00"), std::string::npos) << text;
}

TEST(RoomNetMessage, HugePayloadGivesAShortLogLine) {
    // Printed in full, a thousand bytes would take about 4000 characters. The text stops after 64
    // of them and gives the rest as a number: 1000 - 64 = 936.
    std::string text = debug_net_message(net::DlpPiece{0, 1000, Bytes(1000, 0x41)});
    EXPECT_LT(text.size(), 500u) << text;
    EXPECT_NE(text.find("936 more]"), std::string::npos) << text;
}

}  // namespace
