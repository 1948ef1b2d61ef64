// The csnd:SND service: initialise, channels and capture units, command
// lists and the status area.
#include <gtest/gtest.h>

#include "orvane_core/kernel/svc_csnd.h"
#include "orvane_core/services/csnd.h"
#include "orvane_core/services/handlers.h"
#include "services_fixture.h"

namespace services_test {
namespace {

// The session is opened by a member initialiser, so it exists before a test body runs. It starts
// with no block, no channels and no capture units; tests ask for those by command.
struct CsndMachine : ServiceMachine {
    std::uint32_t session = svc::open_csnd_session(machine.csnd);

    // Puts `words` in the command buffer, header first, and sends them by service name, so the
    // tests go through the dispatcher and read the reply from the same buffer.
    void csnd(std::initializer_list<std::uint32_t> words, std::optional<std::uint32_t> id = std::nullopt) {
        set_words(words);
        request("csnd:SND", id.value_or(session));
    }
    svc::CsndSession& client() { return machine.csnd.sessions[session]; }
    // Initialise with the status words at 0, channel entries at 0x100 and
    // capture entries at 0x200.
    void initialise(std::uint32_t size = 0x1000) { csnd({0x00010140, size, 0, 0x100, 0x200, 0x300}); }
    // Needs a block: call it only after a successful initialise, or after a test has planted
    // `shared_memory` itself.
    std::uint32_t block() { return client().shared_memory->physical; }

    // A 32-byte entry at `offset` of the block.
    void entry(std::uint32_t offset, std::uint16_t next, std::uint16_t id, std::array<std::uint32_t, 6> p) {
        // Layout: next offset in bytes 0-1, command id in 2-3, six little-endian parameters from
        // byte 8. Bytes 4-7 stay zero, so a later 1 in byte 4 can only come from the walk.
        std::array<std::uint8_t, 32> bytes{};
        bytes[0] = static_cast<std::uint8_t>(next);
        bytes[1] = static_cast<std::uint8_t>(next >> 8);
        bytes[2] = static_cast<std::uint8_t>(id);
        bytes[3] = static_cast<std::uint8_t>(id >> 8);
        for (std::size_t i = 0; i < 6; ++i) {
            for (std::size_t b = 0; b < 4; ++b) bytes[8 + 4 * i + b] = static_cast<std::uint8_t>(p[i] >> (8 * b));
        }
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(mem::write_physical(memory(), block() + offset, bytes));
    }
    void run_list(std::uint32_t first) { csnd({0x00030040, first}); }
    std::uint8_t block_byte(std::uint32_t offset) {
        std::array<std::uint8_t, 1> b{};
        mem::read_physical(memory().physical, block() + offset, b);
        return b[0];
    }
    std::uint32_t block_word(std::uint32_t offset) {
        std::array<std::uint8_t, 4> b{};
        mem::read_physical(memory().physical, block() + offset, b);
        // The top byte is widened before the shift because a plain byte promotes to int, where
        // 0x80 << 24 would reach the sign bit.
        return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
    }
};

TEST(Csnd, InitialiseRoundsTheBlockAndHandsOutBothHandles) {
    struct Case {
        std::uint32_t size;
        std::uint32_t block;
    };
    // Size 0 still gets one page, an exact page stays as it is, and one byte more (4097) takes a
    // second page.
    for (Case c : {Case{0, 0x1000}, Case{4096, 0x1000}, Case{4097, 0x2000}}) {
        CsndMachine m;
        m.initialise(c.size);
        std::vector<std::uint32_t> reply = m.words(5);
        // 0x10043 is command 1 with one normal word and three translate words: the descriptor in
        // word 2 and the two handles it announces.
        EXPECT_EQ(reply[0], 0x10043u);
        EXPECT_EQ(reply[1], 0u);
        EXPECT_EQ(reply[2], 0x04000010u);
        const svc::CsndSession& s = m.client();
        ASSERT_TRUE(s.shared_memory);
        EXPECT_EQ(s.shared_memory->size, c.block) << c.size;
        EXPECT_EQ(reply[3], s.mutex_handle);
        EXPECT_EQ(reply[4], s.shared_memory_handle);
        EXPECT_EQ(m.machine.kernel.handles.names[s.mutex_handle], "csnd:SND mutex");
        EXPECT_EQ(m.machine.kernel.handles.names[s.shared_memory_handle], "csnd:SND shared memory");
        const auto* shared = core::kernel::object_as<core::kernel::SharedMemory>(m.machine.kernel, *s.shared_memory_object);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->name, "CSND");
        EXPECT_EQ(shared->size, c.block);
        EXPECT_EQ(shared->physical, s.shared_memory->physical);
        EXPECT_EQ(m.machine.kernel.objects.slots[*s.mutex_object]->refs, 2u);
        // The four offsets are kept just as sent in words 2 to 5.
        EXPECT_EQ((std::array<std::uint32_t, 4>{s.status_offset, s.channel_info_offset, s.capture_info_offset, s.fourth_offset}),
                  (std::array<std::uint32_t, 4>{0, 0x100, 0x200, 0x300}));
    }
}

TEST(Csnd, InitialiseRefusals) {
    CsndMachine m;
    m.initialise();
    // The second call overwrites the first reply, so only the refusal is read below. Its header,
    // 0x10040, promises no handles.
    m.initialise();
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x10040, 0xE0A0183B}));

    // Two ways to run out: size 0 needs only one page but finds none free, while 0xFFFFFFFF asks
    // for more than there is with memory still free.
    for (std::uint32_t size : {0u, 0xFFFFFFFFu}) {
        CsndMachine full;
        if (size == 0) {
            const auto& region = full.machine.memory.physical.regions[mem::region_base];
            // Marks each page of the region as taken, so not even the smallest block can be
            // placed.
            for (std::uint32_t p = 0; p < region.page_count; ++p) full.machine.memory.physical.fcram_pages[region.first_page + p] = 1;
        }
        // Taken before the call, to show that a failed initialise leaves no mutex or memory object
        // behind.
        std::size_t objects = full.machine.kernel.objects.slots.size();
        full.initialise(size);
        EXPECT_EQ(full.words(2), (std::vector<std::uint32_t>{0x10040, 0xD86007F3})) << size;
        EXPECT_EQ(full.machine.kernel.objects.slots.size(), objects);
        EXPECT_FALSE(full.client().shared_memory);
    }
}

TEST(Csnd, ChannelsAndCaptureUnits) {
    CsndMachine m;
    // The session has neither a block nor channels yet, so running a list is refused.
    m.csnd({0x00030040, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x30040, 0xC8A0B7FF}));
    m.csnd({0x00050000});
    // The mask 0xFFFFFF00 has bits 8 to 31 set: channels 0 to 7 are not handed out.
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x50080, 0, 0xFFFFFF00}));
    EXPECT_EQ(m.client().channel_mask, 0xFFFFFF00u);
    m.csnd({0x00060000});
    EXPECT_EQ(m.client().channel_mask, 0u);
    // Units are given out lowest first, 0 then 1, and a third request is refused.
    m.csnd({0x00070000});
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x70080, 0, 0}));
    m.csnd({0x00070000});
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x70080, 0, 1}));
    m.csnd({0x00070000});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x70040, 0xC8A0B7FF}));
    m.csnd({0x00080040, 1});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x80040, 0}));
    // Releasing a unit that is already free gives the same error as a unit number that does not
    // exist, such as 5 below.
    m.csnd({0x00080040, 1});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x80040, 0xC8A0B7FF}));
    m.csnd({0x00080040, 5});
    EXPECT_EQ(m.word(1), 0xC8A0B7FFu);
    // Unit 1 is the only free one, so it comes back. With units 0 and 1 both held, the bit mask is
    // 3.
    m.csnd({0x00070000});
    EXPECT_EQ(m.word(2), 1u);
    EXPECT_EQ(m.client().capture_units, 3);
}

TEST(Csnd, RangeChecks) {
    struct Case {
        std::uint32_t address;
        std::uint32_t size;
        std::uint32_t result;
    };
    // A range must lie wholly inside one window. 0x14000000 + 0x08000000 ends exactly at
    // 0x1C000000 and passes; 0x1BFFFFFF + 2 ends one byte later and fails. 0xFFFFFF00 + 0x200
    // wraps to 0x100 in 32 bits, so a check on the wrapped sum alone would be misled.
    const Case cases[] = {
        {0x13FFF000, 0x2000, 0xE0E3FFF6}, {0x30000000, 0x10000000, 0}, {0xFFFFFF00, 0x200, 0xE0E3FFF6},
        {0x14000000, 0x08000000, 0},      {0x1BFFFFFF, 2, 0xE0E3FFF6},  {0x20000000, 0x10, 0xE0E3FFF6},
    };
    // The three commands share these rules, and none of them needs an initialised session.
    for (std::uint32_t id : {0x9u, 0xAu, 0xBu}) {
        for (const Case& c : cases) {
            CsndMachine m;
            m.csnd({(id << 16) | 0x80, c.address, c.size});
            EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{(id << 16) | 0x40, c.result})) << c.address;
        }
    }
}

TEST(Csnd, ShutdownCommandStopsEveryChannel) {
    CsndMachine m;
    for (auto& c : m.machine.csnd.channels) {
        c.control = 0xC000;
        c.volume_left = 0x8000;
        c.adpcm_predictor = -5;
        c.adpcm_index = 7;
    }
    m.csnd({0x000C0000});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0xC0040, 0}));
    for (const auto& c : m.machine.csnd.channels) {
        // Only bit 15 is cleared; bit 14 of 0xC000 survives as 0x4000.
        EXPECT_EQ(c.control, 0x4000);
        EXPECT_EQ(c.volume_left, 0);
        // Predictor and index are packed into one word: -5 is 0xFFFB in the low half and 7 sits
        // above it.
        EXPECT_EQ(c.adpcm_state, 0x0007FFFBu);
    }
}

TEST(Csnd, UnservedAndReleasedSessions) {
    CsndMachine m;
    // Calls the handler directly, because the dispatcher would answer a declined command itself
    // and hide the false.
    EXPECT_FALSE(svc::handle_csnd_request(m.machine, m.buffer(), 0x00040000, m.session));
    m.initialise();
    std::uint32_t first = m.block();
    m.csnd({0x00020000});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x20040, 0}));
    EXPECT_FALSE(m.machine.csnd.sessions.contains(m.session));
    m.initialise();
    EXPECT_EQ(m.word(1), 0u);
    // Getting the same address again shows that the release gave the block's pages back.
    EXPECT_EQ(m.block(), first);
}

TEST(Csnd, ListPointingAtItselfEnds) {
    CsndMachine m;
    m.initialise();
    m.csnd({0x00050000});
    // The entry names its own offset as the next one. Without a stop in the walk, `run_list` would
    // not return.
    m.entry(0x400, 0x400, 0x008, {8, 0x800, 0, 0, 0, 0});
    m.run_list(0x400);
    EXPECT_EQ(m.word(1), 0u);
    // The timer holds 0x10000 minus the period: 0x10000 - 0x800 = 0xF800.
    EXPECT_EQ(m.machine.csnd.channels[8].timer, 0xF800);
    EXPECT_EQ(m.block_byte(0x404), 1);
}

TEST(Csnd, CommandsNeedTheChannelInTheMask) {
    CsndMachine m;
    m.initialise();
    m.csnd({0x00050000});
    // Channel 3 is outside the mask 0xFFFFFF00, so this entry has no effect, yet the walk still
    // follows it to 0x420. A next offset of 0xFFFF ends the list.
    m.entry(0x400, 0x420, 0x008, {3, 0x800, 0, 0, 0, 0});
    m.entry(0x420, 0xFFFF, 0x008, {8, 0x800, 0, 0, 0, 0});
    m.run_list(0x400);
    EXPECT_EQ(m.machine.csnd.channels[3].timer, 0);
    EXPECT_EQ(m.machine.csnd.channels[8].timer, 0xF800);
}

TEST(Csnd, WholeChannelStartsAdpcmAndWritesTheStatus) {
    CsndMachine m;
    m.initialise();
    m.csnd({0x00050000});
    m.entry(0x400, 0x420, 0x00B, {9, 0x1234, 20, 0, 0, 0});  // ADPCM start state
    // Channel in the low bits, format and flags in the middle, period in the high half:
    // 0x02006409.
    std::uint32_t p0 = 9 | 0x4000 | (2 << 12) | (1 << 10) | (0x0200u << 16);
    // The second parameter carries both volumes, left 0x4000 low and right 0x9000 high; the right
    // one exceeds the limit of 0x8000.
    m.entry(0x420, 0xFFFF, 0x00E, {p0, 0x90004000, 7, 0x20300000, 0x20300100, 0x200});
    m.run_list(0x400);
    const svc::CsndChannel& c = m.machine.csnd.channels[9];
    // Bit 15 is added by the start, giving 0xE400 in all.
    EXPECT_EQ(c.control, 0xC000 | (2 << 12) | (1 << 10));
    EXPECT_EQ(c.timer, 0x10000 - 0x200);
    EXPECT_EQ(c.adpcm_state, (20u << 16) | 0x1234);
    EXPECT_EQ(c.adpcm_predictor, 0x1234);
    EXPECT_EQ(c.adpcm_index, 20);
    EXPECT_EQ(c.volume_left, 0x4000);
    EXPECT_EQ(c.volume_right, 0x8000);  // capped
    EXPECT_EQ(c.current_address, 0x20300000u);
    EXPECT_EQ(c.current_size, 0x200u);
    EXPECT_EQ(c.loop_address, 0x20300100u);
    // Channel 9 is the second held channel: its entry at 0x100 + 12.
    EXPECT_EQ(m.block_byte(0x100 + 12), 1);
    // Predictor in the low half, index 20 (0x14) in the third byte. The top byte is masked off
    // because it is not under test.
    EXPECT_EQ(m.block_word(0x100 + 12 + 4) & 0xFFFFFF, 0x141234u);
    EXPECT_EQ(m.block_byte(0x100), 0);
    // One bit for each running channel, by channel number and not by position among the held ones.
    EXPECT_EQ(m.block_word(0), 1u << 9);
    // Only the first entry of a list is marked done; the second keeps its 0.
    EXPECT_EQ(m.block_byte(0x404), 1);
    EXPECT_EQ(m.block_byte(0x424), 0);
}

TEST(Csnd, WalkEndsAtTheBlockEndOrUnbackedMemory) {
    CsndMachine m;
    m.initialise();
    m.csnd({0x00050000});
    // 0xFF0 + 32 is 0x1010, past the 0x1000-byte block, though the offset itself lies inside.
    m.entry(0x400, 0xFF0, 0x008, {8, 0x100, 0, 0, 0, 0});  // the next one would straddle the end
    m.run_list(0x400);
    EXPECT_EQ(m.machine.csnd.channels[8].timer, 0xFF00);
    EXPECT_EQ(m.block_byte(0x404), 1);

    // A block whose second page lies past FCRAM's end.
    CsndMachine u;
    u.csnd({0x00050000});
    std::uint32_t end = mem::fcram_base + static_cast<std::uint32_t>(u.machine.memory.physical.fcram.size());
    // Planted by hand: the block's size claims two pages but only the first has memory behind it.
    // The entry at 0xFE0 fills its last 32 bytes, and the next offset, 0x1000, passes a check on
    // the size alone.
    u.client().shared_memory = svc::CsndSharedMemory{end - 0x1000, 0x2000};
    u.entry(0xFE0, 0x1000, 0x008, {8, 0x100, 0, 0, 0, 0});
    u.run_list(0xFE0);
    EXPECT_EQ(u.word(1), 0u);
    EXPECT_EQ(u.machine.csnd.channels[8].timer, 0xFF00);
    EXPECT_EQ(u.block_byte(0xFE4), 1);
}

TEST(Csnd, ListsStartedPastTheBlockEndAtOnce) {
    // 0xFFE0 is far outside, 0xFFFF is the end mark, and 0xFE1 + 32 overruns by a single byte. The
    // entry at 0xFE0 would fit, so its untouched timer and done byte show that no offset was
    // rounded or wrapped onto it. The command still reports success.
    for (std::uint32_t first : {0xFFE0u, 0xFFFFu, 0xFE1u}) {
        CsndMachine m;
        m.initialise();
        m.csnd({0x00050000});
        m.entry(0xFE0, 0xFFFF, 0x008, {8, 0x100, 0, 0, 0, 0});
        m.run_list(first);
        EXPECT_EQ(m.word(1), 0u);
        EXPECT_EQ(m.machine.csnd.channels[8].timer, 0) << first;
        EXPECT_EQ(m.block_byte(0xFE4), 0) << first;
    }
}

TEST(Csnd, StatusWritesStayInsideTheBlock) {
    CsndMachine m;
    // Status words at 0xFFC and channel entries at 0xFFA overlap the block's end; the capture
    // offset 0xFFFFFFF0 would wrap if added in 32 bits.
    m.csnd({0x00010140, 0, 0xFFC, 0xFFA, 0xFFFFFFF0, 0});
    m.csnd({0x00050000});
    // Holds a capture unit, so that its bad offset comes into play too.
    m.csnd({0x00070000});
    // Guards the 16 bytes just past the block; any write that spills over changes them.
    std::vector<std::uint8_t> sentinel(16, 0xAA);
    ASSERT_TRUE(mem::write_physical(m.memory(), m.block() + 0x1000, sentinel));
    m.machine.csnd.channels[8].control = 0xC000;
    m.machine.csnd.channels[8].adpcm_predictor = 0x0102;
    m.machine.csnd.channels[8].adpcm_index = 9;
    svc::update_csnd_status(m.memory(), m.machine.csnd, m.client());
    // Channel 8's entry: its byte at 0xFFA and its predictor at 0xFFE fit;
    // its index and its zero word would not. The status words come first.
    EXPECT_EQ(m.block_byte(0xFFA), 1);
    EXPECT_EQ(m.block_byte(0xFFE), 0x02);
    EXPECT_EQ(m.block_byte(0xFFF), 0x01);
    EXPECT_EQ(m.block_byte(0xFFC), 0x00);  // the mask's low byte, 1 << 8
    EXPECT_EQ(m.block_byte(0xFFD), 0x01);
    std::array<std::uint8_t, 16> after{};
    mem::read_physical(m.memory().physical, m.block() + 0x1000, after);
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.end()), sentinel);
}

}  // namespace
}  // namespace services_test
