// The small services: ac, ptm, ssl:C's random bytes, ndm, act and http, and
// am:app's lists of downloadable content and the update.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvane_core/services/handlers.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
using platform::log::Level;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// Requests go through the dispatcher on a machine filled with marker values, and the tests compare
// the reply words and the bytes written to emulated memory. Where a refusal itself matters, they
// call the handler directly, since the dispatcher would answer in its place. The am:app tests
// attach one downloadable title with three contents and rebuild the expected 24-byte records by
// hand, so the layout is checked byte by byte. Input lists go to one address and output to
// another, and the output is refilled with 0xEE before a check for gaps.
constexpr std::uint64_t dlc_id = 0x0004008C00F1A200;
// Shares its low word with dlc_id and differs in the high word, 0x0004000E against 0x0004008C. A
// lookup that compared the low word alone would wrongly find the attached title.
constexpr std::uint64_t update_id = 0x0004000E00F1A200;
constexpr std::uint32_t destination = data_start + 0x1000;
constexpr std::uint32_t list = data_start + 0x100;
constexpr std::uint32_t not_found = 0xD8A083FA;

// Returns the first count words of the buffer after the call. Those the reply did not write still
// hold the request or the marker, so asking for one more word than the reply has shows where it
// ends.
Words ask(ServiceMachine& sm, const char* name, std::initializer_list<std::uint32_t> request, std::uint32_t count) {
    sm.fill(16, untouched);
    sm.set_words(request);
    sm.request(name);
    return sm.words(count);
}

TEST(MiscServices, ConstantAnswers) {
    struct Case {
        const char* name;
        Words request;
        Words reply;
    };
    // A marker at the end of a reply shows that nothing follows it. In the ssl:C and http:C rows
    // the last word is the request's own, left in place: 0x20 is the second parameter of the
    // http:C request.
    const Case cases[] = {
        {"ac:u", {0x00050000}, {0x00050040, 0, untouched}},
        {"ac:i", {0x003E0000}, {0x003E0080, 0, 0, untouched}},
        {"ptm:u", {0x00050000}, {0x00050080, 0, 1, untouched}},
        {"ptm:sysm", {0x00070000}, {0x00070080, 0, 5, untouched}},
        {"ptm:play", {0x000C0000}, {0x000C0080, 0, 0, untouched}},
        {"ssl:C", {0x00010002, 0x20, 0}, {0x00010040, 0, 0}},
        {"ndm:u", {0x00140000}, {0x00140040, 0, untouched}},
        {"act:a", {0x00010000}, {0x00010040, 0, untouched}},
        {"http:C", {0x00010044, 0x1000, 0x20, 0, 0, 0}, {0x00010040, 0, 0x20}},
        {"boss:U", {0x00010000}, {0x00010040, 0}},
    };
    for (const Case& c : cases) {
        // A fresh machine for each row keeps state set by one service out of the next answer.
        ServiceMachine sm;
        sm.fill(16, untouched);
        sm.set_word_list(c.request);
        sm.request(c.name);
        EXPECT_EQ(sm.words(static_cast<std::uint32_t>(c.reply.size())), c.reply) << c.name;
    }
}

TEST(MiscServices, WhatTheyDeclineGoesToTheDispatcher) {
    ServiceMachine sm;
    testkit::LogCapture log("info");
    // A network service without the command: no network.
    EXPECT_EQ(ask(sm, "ac:u", {0x00010000}, 2), (Words{0x00010040, 0xC8809C0C}));
    // A second command with the same answer shows that the error belongs to the service and not to
    // one command id.
    EXPECT_EQ(ask(sm, "ac:u", {0x00040000}, 2), (Words{0x00040040, 0xC8809C0C}));
    // The others: the logged stub's success with zeros.
    EXPECT_EQ(ask(sm, "ptm:u", {0x000A0000}, 3), (Words{0x000A0040, 0, 0}));
    // The third word is 0 and not the marker, so the stub clears words past the result.
    EXPECT_EQ(ask(sm, "ndm:u", {0x00030000}, 3), (Words{0x00030040, 0, 0}));
    EXPECT_TRUE(log.contains("unimplemented ptm:u command 0x000A"));
    EXPECT_TRUE(log.contains("unimplemented ndm:u command 0x0003"));
    // Names of fewer than four or more than eight bytes are declined.
    sm.set_words({0x00050000});
    EXPECT_FALSE(svc::handle_misc_request(sm.machine, sm.buffer(), 0x00050000, "ac:"));
    // Nine bytes, one more than the limit. The name starts like a known service and must be
    // declined all the same.
    EXPECT_FALSE(svc::handle_misc_request(sm.machine, sm.buffer(), 0x00050000, "ptm:sysmX"));
}

TEST(MiscServices, PtmZerosTwoBytesPerCountUpToItsCap) {
    constexpr std::uint32_t area = 0x09000000;
    // One page more than the cap of 0x10000 bytes, so the byte right behind the cleared part is
    // mapped and can be checked.
    constexpr std::uint32_t area_size = 0x11000;
    struct Case {
        std::uint32_t count;
        std::uint32_t zeroed;
    };
    // 3 clears 6 bytes. 0x10000 would be 0x20000 bytes and is cut to 0x10000. The largest count
    // must end at the same cap, without its doubled value wrapping to something else.
    for (const Case c : {Case{3, 6}, Case{0x10000, 0x10000}, Case{0xFFFFFFFF, 0x10000}}) {
        ServiceMachine sm;
        mem::map_range(sm.memory(), area, 0x20100000, area_size, 3, mem::MemoryState::Private);
        mem::write_bytes(sm.memory(), area, Bytes(area_size, 0xEE));
        EXPECT_EQ(ask(sm, "ptm:s", {0x000B0042, c.count, 0, 0, 0, area}, 2), (Words{0x000B0040, 0}));
        // Reads one byte past the cleared part, and that byte has to keep its 0xEE.
        Bytes written = sm.bytes(area, c.zeroed + 1);
        EXPECT_EQ(Bytes(written.begin(), written.end() - 1), Bytes(c.zeroed, 0)) << c.count;
        EXPECT_EQ(written.back(), 0xEE) << c.count;
    }
}

TEST(MiscServices, SslRandomBytesComeFromSplitMix64OfTheTick) {
    ServiceMachine sm;
    mem::write_bytes(sm.memory(), destination, Bytes(16, 0xEE));
    // The reply repeats the buffer's descriptor and address after the result.
    EXPECT_EQ(ask(sm, "ssl:C", {0x00110042, 13, 0x34, destination}, 4), (Words{0x00110042, 0, 0x34, destination}));
    // The generator yields eight bytes a step, so 13 bytes take one whole step and five bytes of
    // the next. The fourteenth must stay 0xEE. The values are fixed because the clock of a new
    // machine is too.
    EXPECT_EQ(sm.bytes(destination, 14), (Bytes{0xAF, 0xCD, 0x1D, 0x7B, 0x39, 0xA8, 0x20, 0xE2, 0xF4, 0x65, 0xB9, 0xA1,
                                                0x6A, 0xEE}));
    sm.machine.ticks = 12345;
    ask(sm, "ssl:C", {0x00110042, 13, 0x34, destination}, 4);
    Bytes later = sm.bytes(destination, 13);
    // The seed is the tick, so another tick must change the bytes. Requests at the same tick would
    // repeat them.
    EXPECT_NE(later, (Bytes{0xAF, 0xCD, 0x1D, 0x7B, 0x39, 0xA8, 0x20, 0xE2, 0xF4, 0x65, 0xB9, 0xA1, 0x6A}));
}

struct AmMachine : ServiceMachine {
    AmMachine() {
        core::loader::DlcImage dlc;
        dlc.title_id = dlc_id;
        dlc.title_version = 0x0410;
        for (std::uint16_t i = 0; i < 3; ++i) {
            orvane_fs::ContentRecord content;
            // Indexes start at 1 while positions in the list start at 0. The two differ on purpose
            // here, so a command that mixes them up returns the wrong record.
            content.index = static_cast<std::uint16_t>(i + 1);
            content.content_type = static_cast<std::uint16_t>(0x4000 + i);
            content.id = 0x100 + i;
            content.size = 0x1000u * (i + 1);
            // The middle content is listed but not present, which lets the tests see both values
            // of the flag.
            content.present = i != 1;
            dlc.contents.push_back(content);
        }
        machine.dlc.push_back(std::move(dlc));
    }
    // The content record of content i as am:app writes it.
    Bytes content_record(std::uint16_t i) {
        const orvane_fs::ContentRecord& c = machine.dlc[0].contents[i];
        // The layout is index at 0, type at 2, id at 4, size at 8 and flags at 16. The remaining
        // bytes are zero. The copies take the host's byte order, so the host has to be
        // little-endian like the emulated machine.
        Bytes out(24, 0);
        std::memcpy(out.data(), &c.index, 2);
        std::memcpy(out.data() + 2, &c.content_type, 2);
        std::memcpy(out.data() + 4, &c.id, 4);
        std::memcpy(out.data() + 8, &c.size, 8);
        // 3 for a content that is present and 2 for one that is not, so bit 0 carries the
        // presence.
        out[16] = c.present ? 3 : 2;
        return out;
    }
    void clear_destination() { mem::write_bytes(memory(), destination, Bytes(0x200, 0xEE)); }
};

// The id is at 0, the version at 16 and the type at 20. Bytes 8 to 15 and 18 to 19 stay zero.
Bytes title_record(std::uint64_t id, std::uint16_t version, std::uint32_t type) {
    Bytes out(24, 0);
    std::memcpy(out.data(), &id, 8);
    std::memcpy(out.data() + 16, &version, 2);
    std::memcpy(out.data() + 20, &type, 4);
    return out;
}

// Joins records so that an expected run of output can be written in order. The left side is taken
// by value and extended.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AmApp, ContentsOfTheAttachedDownloadableContent) {
    AmMachine am;
    const auto low = static_cast<std::uint32_t>(dlc_id);
    const auto high = static_cast<std::uint32_t>(dlc_id >> 32);
    // The count includes the content that is not present.
    EXPECT_EQ(ask(am, "am:app", {0x10010084, 0, low, high}, 3), (Words{0x10010080, 0, 3}));

    // By index: 3, then an index no content has, then 1.
    mem::write_bytes(am.memory(), list, Bytes{3, 0, 9, 0, 1, 0});
    am.clear_destination();
    EXPECT_EQ(ask(am, "am:app", {0x10020104, 0, low, high, 3, 0, list, 0, destination}, 2), (Words{0x10020040, 0}));
    // The unknown index leaves its 24-byte slot as it was and the next record still goes to the
    // third slot. Output slots follow the request list, and the call succeeds.
    EXPECT_EQ(am.bytes(destination, 72), am.content_record(2) + Bytes(24, 0xEE) + am.content_record(0));

    // By position: from 1, at most 5.
    am.clear_destination();
    // Three contents from position 1 leave two, so the count in the reply is 2 and the third slot
    // stays untouched.
    EXPECT_EQ(ask(am, "am:app", {0x10030104, 5, 0, low, high, 1, 0, destination}, 3), (Words{0x10030080, 0, 2}));
    EXPECT_EQ(am.bytes(destination, 72), am.content_record(1) + am.content_record(2) + Bytes(24, 0xEE));
    am.clear_destination();
    // A start past the end is no error: it succeeds with a count of 0 and writes nothing.
    EXPECT_EQ(ask(am, "am:app", {0x10030104, 5, 0, low, high, 5, 0, destination}, 3), (Words{0x10030080, 0, 0}));
    EXPECT_EQ(am.bytes(destination, 24), Bytes(24, 0xEE));
}

TEST(AmApp, TitleRecords) {
    AmMachine am;
    const auto dlc_low = static_cast<std::uint32_t>(dlc_id);
    const auto dlc_high = static_cast<std::uint32_t>(dlc_id >> 32);
    // The first request passes a count of 1 and so stops before the unknown id. The second takes
    // both.
    std::uint64_t ids[] = {dlc_id, 0x1234};
    mem::write_bytes(am.memory(), list, std::span(reinterpret_cast<const std::uint8_t*>(ids), sizeof ids));
    am.clear_destination();
    EXPECT_EQ(ask(am, "am:app", {0x10050084, 0, 1, 0, list, 0, destination}, 2), (Words{0x10050040, 0}));
    EXPECT_EQ(am.bytes(destination, 24), title_record(dlc_id, 0x0410, 0x40));
    // One unknown id fails the whole answer after the known one is written.
    am.clear_destination();
    EXPECT_EQ(ask(am, "am:app", {0x10050084, 0, 2, 0, list, 0, destination}, 2), (Words{0x10050040, not_found}));
    EXPECT_EQ(am.bytes(destination, 48), title_record(dlc_id, 0x0410, 0x40) + Bytes(24, 0xEE));

    am.clear_destination();
    // This command reports the same title with type 0, where 0x1005 above gave 0x40.
    EXPECT_EQ(ask(am, "am:app", {0x10070102, 1, dlc_low, dlc_high, 0, 0, destination}, 3), (Words{0x10070080, 0, 1}));
    EXPECT_EQ(am.bytes(destination, 24), title_record(dlc_id, 0x0410, 0));
    am.clear_destination();
    // Starting at 1 skips the one matching title, and a limit of 0 allows none. Both succeed with
    // a count of 0, and the single check of the memory below covers both.
    EXPECT_EQ(ask(am, "am:app", {0x10070102, 1, dlc_low, dlc_high, 1, 0, destination}, 3), (Words{0x10070080, 0, 0}));
    EXPECT_EQ(ask(am, "am:app", {0x10070102, 0, dlc_low, dlc_high, 0, 0, destination}, 3)[2], 0u);
    EXPECT_EQ(am.bytes(destination, 24), Bytes(24, 0xEE));
    EXPECT_EQ(ask(am, "am:app", {0x10060000}, 2), (Words{0x10060040, not_found}));
    EXPECT_EQ(ask(am, "am:app", {0x10090000}, 2), (Words{0x10090040, not_found}));
}

TEST(AmApp, UnknownTitlesWriteNothing) {
    AmMachine am;
    std::uint64_t ids[] = {update_id};
    mem::write_bytes(am.memory(), list, std::span(reinterpret_cast<const std::uint8_t*>(ids), sizeof ids));
    am.clear_destination();
    EXPECT_EQ(ask(am, "am:app", {0x100D0084, 0, 1, 0, list, 0, destination}, 2), (Words{0x100D0040, not_found}))
        << "no update attached";
    const auto low = static_cast<std::uint32_t>(update_id);
    const auto high = static_cast<std::uint32_t>(update_id >> 32);
    // The low word at the end is the request's own parameter, still in the buffer. An error reply
    // has one word after the header and must not add a count.
    EXPECT_EQ(ask(am, "am:app", {0x10010084, 0, low, high}, 3), (Words{0x10010040, not_found, low})) << "nothing past the result";
    mem::write_bytes(am.memory(), list, Bytes{1, 0});
    EXPECT_EQ(ask(am, "am:app", {0x10020104, 0, low, high, 1, 0, list, 0, destination}, 2),
              (Words{0x10020040, not_found}));
    EXPECT_EQ(ask(am, "am:app", {0x10030104, 5, 0, low, high, 0, 0, destination}, 3),
              (Words{0x10030040, not_found, 0}));
    // The destination was cleared once at the top, so this covers all the failed requests above.
    EXPECT_EQ(am.bytes(destination, 24), Bytes(24, 0xEE));
    // Commands in the range that are not served go to the dispatcher.
    for (std::uint32_t header : {0x10040000u, 0x10080000u, 0x100C0000u}) {
        am.set_words({header});
        EXPECT_FALSE(svc::handle_misc_request(am.machine, am.buffer(), header, "am:app")) << std::hex << header;
    }
}

TEST(AmAppBadInput, AHugeCountStopsAfter65536EntriesWithOneWarn) {
    AmMachine am;
    testkit::LogCapture log("info");
    const auto low = static_cast<std::uint32_t>(dlc_id);
    const auto high = static_cast<std::uint32_t>(dlc_id >> 32);
    // Without the limit the loop would run over four billion times. The excess is cut and the call
    // still reports success.
    EXPECT_EQ(ask(am, "am:app", {0x10020104, 0, low, high, 0xFFFFFFFF, 0, list, 0, destination}, 2),
              (Words{0x10020040, 0}));
    // Comparing the whole list shows there is one warning for the request and not one for each
    // entry.
    EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::services::misc"),
              (std::vector<std::string>{"am:app command 0x1002 asks for 4294967295 entries, answering 65536"}));
}

}  // namespace
