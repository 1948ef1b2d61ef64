// The mic:u service: sampling into the game's shared memory, the four
// encodings, once through and round and round, and bad requests.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/mic.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Words = std::vector<std::uint32_t>;

// A source that plays back a script, then a constant, and notes every call.
struct ScriptedMic {
    // Samples handed out first, one by one across reads. When they run out, the source repeats the
    // constant in after, so an empty script gives a steady level.
    std::vector<float> script;
    float after = 0.0f;
    std::size_t at = 0;
    // One entry for each on or off call, in order, so tests can tell a single start from a
    // restart.
    std::vector<bool> listening;
    // Rate and sample count of each read, which shows how the service splits its work.
    std::vector<std::pair<double, std::size_t>> reads;
    // Points at a flag in the test that outlives the source, or is null when nobody wants to know
    // about the deletion.
    bool* released = nullptr;

    static const core::MicrophoneOps ops;
};

// Outside the class, where ScriptedMic is complete and can be deleted.
const core::MicrophoneOps ScriptedMic::ops{
    [](void* self, bool on) { static_cast<ScriptedMic*>(self)->listening.push_back(on); },
    [](void* self, double rate, std::span<float> out) {
        auto& m = *static_cast<ScriptedMic*>(self);
        m.reads.emplace_back(rate, out.size());
        // The position is kept in the object, so the next read goes on where this one ended.
        for (float& x : out) x = m.at < m.script.size() ? m.script[m.at++] : m.after;
    },
    [](void* self) {
        auto* m = static_cast<ScriptedMic*>(self);
        // Has to happen before the delete, as the pointer is read from the object itself.
        if (m->released) *m->released = true;
        delete m;
    },
};

struct MicMachine : ServiceMachine {
    ScriptedMic* mic = nullptr;

    MicMachine() {
        auto owned = std::make_unique<ScriptedMic>();
        // A plain pointer for looking at the source. The machine owns it from the next line on, so
        // it dangles once machine.microphone is reset or replaced.
        mic = owned.get();
        machine.microphone.emplace(&ScriptedMic::ops, owned.release());
    }
    Words ask(std::initializer_list<std::uint32_t> request, std::uint32_t count = 2) {
        fill(64, untouched);
        set_words(request);
        // The parameter hides the base class method of the same name, so the call needs this.
        this->request("mic:u");
        return words(count);
    }
    // A shared memory block over the data area and a handle to it.
    std::uint32_t block(std::uint32_t size = data_size) {
        // The object lies on the physical memory of the data area, so tests read what the service
        // wrote through data_start. The object's size can differ from the size later given to the
        // service.
        std::uint32_t id = k::insert_object(machine.kernel, k::SharedMemory{"block", std::nullopt, 0, size, data_physical});
        return k::new_handle(machine.kernel, id, "block");
    }
    void give(std::uint32_t handle, std::uint32_t size) {
        EXPECT_EQ(ask({0x00010042, size, 0, handle}), (Words{0x00010040, 0}));
    }
    // The offset and size are in bytes for all encodings. The rate is a code and not a frequency.
    void start(std::uint32_t encoding, std::uint32_t rate, std::uint32_t offset, std::uint32_t size, bool loop) {
        EXPECT_EQ(ask({0x00030140, encoding, rate, offset, size, loop ? 1u : 0u}), (Words{0x00030040, 0}));
    }
    void tick(std::uint64_t ticks = core::device_ticks) {
        // Time moves first, so a sample due exactly at the new tick is taken in this update.
        machine.ticks += ticks;
        svc::update_microphone(machine);
    }
    std::uint32_t u32_at(std::uint32_t offset) {
        auto b = bytes(data_start + offset, 4);
        // Assembles the word little-endian. The top byte is widened to unsigned first, because
        // shifting a promoted int by 24 could run into its sign bit.
        return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
    }
    bool event_signalled() {
        return k::object_as<k::Event>(machine.kernel, *machine.mic.buffer_full_event)->signalled;
    }
};

TEST(MicService, Conversions) {
    struct Case {
        std::uint8_t encoding;
        std::vector<std::uint16_t> expected;  // for -1, -0.5, 0, 0.5, 1, then 2 and -3 clamped
    };
    // The values fit x times 127 or 32767, added to the midpoint for the unsigned encodings 0 and
    // 1, then rounded to nearest. For encoding 0, -0.5 gives 128 - 63.5 = 64.5 and so 65. Full
    // negative input gives 1 and not 0. Signed 8-bit results come back without sign extension, as
    // 0x81 and not 0xFF81.
    const Case cases[] = {
        {0, {1, 65, 128, 192, 255, 255, 1}},
        {1, {1, 16385, 32768, 49152, 65535, 65535, 1}},
        {2, {0x81, 0xC0, 0, 64, 127, 127, 0x81}},
        {3, {0x8001, 0xC000, 0, 16384, 32767, 32767, 0x8001}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint16_t> got;
        for (float x : {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f, -3.0f}) got.push_back(svc::mic_sample(c.encoding, x));
        // The encoding is converted to int because a uint8_t would be printed as a character.
        EXPECT_EQ(got, c.expected) << int{c.encoding};
    }
}

TEST(MicService, RateZeroBrings160SamplesATickAndCountsTheOneDueNow) {
    MicMachine m;
    m.give(m.block(), data_size);
    m.start(3, 0, 0, 0x4000, true);
    EXPECT_EQ(m.mic->listening, std::vector<bool>{true});
    ASSERT_TRUE(m.machine.mic.sampling);
    // The clock starts at 0, and the first sample is due one period after the start, not at once.
    EXPECT_EQ(m.machine.mic.sampling->next_sample_tick, 8192u);
    m.tick(8192);  // exactly the first sample's tick
    ASSERT_EQ(m.mic->reads.size(), 1u);
    EXPECT_EQ(m.mic->reads[0].second, 1u);
    // The rate is the tick frequency divided by the period: 32728.498046875 times 8192 is
    // 268111856 ticks a second.
    EXPECT_NEAR(m.mic->reads[0].first, 32728.498046875, 1e-9);
    EXPECT_EQ(m.machine.mic.sampling->next_sample_tick, 16384u);
    for (int i = 0; i < 3; ++i) m.tick();
    // The first read was the single sample above, so the loop starts at 1. The position check
    // below fixes the total, which would also catch a missing read.
    for (std::size_t i = 1; i < m.mic->reads.size(); ++i) EXPECT_EQ(m.mic->reads[i].second, 160u) << i;
    // The position is in bytes: 1 + 480 samples of two bytes each make 962.
    EXPECT_EQ(m.machine.mic.sampling->position, 2u * (1 + 3 * 160));
    // The last four bytes of the shared memory carry the write position for the game.
    EXPECT_EQ(m.u32_at(data_size - 4), 2u * (1 + 3 * 160));
}

TEST(MicService, ASilentSourceWritesEachEncodingsZero) {
    struct Case {
        std::uint32_t encoding;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {0, {0x80, 0x80, 0x80, 0x80}},
        {1, {0x00, 0x80, 0x00, 0x80}},
        {2, {0, 0, 0, 0}},
        {3, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        MicMachine m;
        // This deletes the source, so m.mic must not be used in the rest of the loop.
        m.machine.microphone.reset();  // no source at all
        // The pattern differs from each expected byte, so a service that skips the write without a
        // source would fail.
        mem::write_bytes(m.memory(), data_start, std::vector<std::uint8_t>(8, 0x55));
        m.give(m.block(), data_size);
        m.start(c.encoding, 0, 0, 0x1000, true);
        m.tick();
        // Silence is the midpoint for the unsigned encodings, 0x80 and the little-endian 0x8000,
        // and plain zero for the signed ones.
        EXPECT_EQ(m.bytes(data_start, 4), c.expected) << c.encoding;
    }
}

TEST(MicService, AThreeByteSixteenBitAreaHoldsOneSample) {
    MicMachine m;
    m.mic->after = 0.5f;
    m.give(m.block(), data_size);
    mem::write_bytes(m.memory(), data_start + 0x100, std::vector<std::uint8_t>(3, 0x55));
    m.start(3, 0, 0x100, 3, true);
    m.tick();
    // 3 / 2 leaves room for one whole sample, so the read is one sample long although 160 are due.
    EXPECT_EQ(m.mic->reads.back().second, 1u);
    // 0.5 becomes 16384, or 0x4000, stored low byte first. The odd third byte belongs to no sample
    // and stays.
    EXPECT_EQ(m.bytes(data_start + 0x100, 3), (std::vector<std::uint8_t>{0x00, 0x40, 0x55}));
    EXPECT_EQ(m.machine.mic.sampling->position, 0u);  // wrapped
}

// The log has to be captured at debug level, since the message about the full buffer is below the
// usual ones.
TEST(MicService, AOnceThroughAreaFillsSignalsAndStops) {
    testkit::LogCapture log("debug");
    MicMachine m;
    m.mic->after = 1.0f;
    mem::write_bytes(m.memory(), data_start, std::vector<std::uint8_t>(0x200, 0x55));
    m.give(m.block(), data_size);
    m.start(0, 0, 0x10, 100, false);
    EXPECT_FALSE(m.event_signalled());
    m.tick();
    // 160 samples are due in the tick but the area has 100 bytes, one for each sample, so the read
    // is cut to 100.
    EXPECT_EQ(m.mic->reads.back().second, 100u);
    // Reads one byte more than the area to show that the write ends exactly at its edge.
    EXPECT_EQ(m.bytes(data_start + 0x10, 101), [] {
        std::vector<std::uint8_t> v(100, 255);
        v.push_back(0x55);
        return v;
    }());
    EXPECT_TRUE(m.event_signalled());
    EXPECT_FALSE(m.machine.mic.sampling);
    // The source is told to stop listening as soon as the area is full, without a stop command
    // from the game.
    EXPECT_EQ(m.mic->listening, (std::vector<bool>{true, false}));
    // The published position counts from the start of the shared memory and so includes the area's
    // offset, unlike sampling->position.
    EXPECT_EQ(m.u32_at(data_size - 4), 0x10u + 100);
    EXPECT_EQ(messages_at(log, platform::log::Level::Debug, "orvane_core::services::mic").back(),
              "mic: the buffer is full, sampling stops");
    EXPECT_EQ(m.ask({0x00060000}, 3), (Words{0x00060080, 0, 0}));
}

TEST(MicService, RoundAndRoundSignalsInEachTickThatReachesTheEnd) {
    MicMachine m;
    m.give(m.block(), data_size);
    m.start(2, 0, 0, 300, true);  // 300 samples: the end comes in ticks 2 and 4
    std::vector<bool> signalled;
    std::vector<std::uint32_t> positions;
    for (int i = 0; i < 5; ++i) {
        auto* event = k::object_as<k::Event>(m.machine.kernel, *m.machine.mic.buffer_full_event);
        // Cleared by hand before each tick, so a set flag comes from this tick and not from an
        // earlier one.
        event->signalled = false;
        m.tick();
        signalled.push_back(event->signalled);
        positions.push_back(m.machine.mic.sampling->position);
        EXPECT_EQ(m.u32_at(data_size - 4), positions.back());
    }
    EXPECT_EQ(signalled, (std::vector<bool>{false, true, false, true, false}));
    // Each tick adds 160 and wraps at 300: 320 becomes 20 in the second tick, 340 becomes 40 in
    // the fourth. The event follows those two wraps.
    EXPECT_EQ(positions, (Words{160, 20, 180, 40, 200}));
    EXPECT_EQ(m.ask({0x00060000}, 3), (Words{0x00060080, 0, 1}));
}

TEST(MicService, RequestsThatSetAndAnswer) {
    MicMachine m;
    EXPECT_EQ(m.ask({0x00040040, 2}), (Words{0x00040040, 0}));
    EXPECT_FALSE(m.machine.mic.sampling) << "0x4 while not sampling";
    EXPECT_EQ(m.ask({0x00060000}, 3), (Words{0x00060080, 0, 0}));
    m.ask({0x00080040, 0x1234});
    // Only the low byte of 0x1234 is kept.
    EXPECT_EQ(m.ask({0x00090000}, 3), (Words{0x00090080, 0, 0x34}));
    m.ask({0x000A0040, 0x100});
    // 0x100 has a zero low byte and so reads back as 0, where a test of the whole word would give
    // 1.
    EXPECT_EQ(m.ask({0x000B0000}, 3), (Words{0x000B0080, 0, 0}));
    m.ask({0x000A0040, 1});
    EXPECT_EQ(m.ask({0x000B0000}, 3), (Words{0x000B0080, 0, 1}));
    m.ask({0x000D0040, 7});
    // The value is kept as a flag, so 7 comes back as 1.
    EXPECT_EQ(m.ask({0x000E0000}, 3), (Words{0x000E0080, 0, 1}));
    m.ask({0x000F0040, 1});
    m.ask({0x00100040, 0xABCD});
    EXPECT_TRUE(m.machine.mic.allow_shell_closed);
    EXPECT_EQ(m.machine.mic.client_version, 0xABCDu);
    EXPECT_EQ(m.ask({0x000C0002, 0x11, 0x22}, 4), (Words{0x000C0042, 0, 0x11, 0x22}));

    // 0x4 while sampling moves the rate and the next sample.
    m.start(3, 0, 0, 0x100, true);
    m.machine.ticks = 1000;
    m.ask({0x00040040, 6});
    // 6 is 110 in binary, and its low two bits leave rate 2.
    EXPECT_EQ(m.machine.mic.sampling->rate, 2u);
    // The next sample counts from the current tick, not from the start. Rate 2 has three times the
    // period of rate 0, so it is due at 1000 + 24576 = 25576.
    EXPECT_EQ(m.machine.mic.sampling->next_sample_tick, 1000u + 3 * 8192);
    m.ask({0x00050000});
    EXPECT_FALSE(m.machine.mic.sampling);
    // The change of rate added no entry: the source hears of the start and the stop alone.
    EXPECT_EQ(m.mic->listening, (std::vector<bool>{true, false}));
}

TEST(MicService, TheEventHasOneObjectAndFreshHandles) {
    MicMachine m;
    Words first = m.ask({0x00070000}, 4);
    Words second = m.ask({0x00070000}, 4);
    // The first three words are the same for each request. The fourth is the handle and is
    // compared separately.
    EXPECT_EQ(Words(first.begin(), first.begin() + 3), (Words{0x00070042, 0, 0}));
    EXPECT_NE(first[3], second[3]);
    const auto& map = m.machine.kernel.handles.map;
    // Two different handles lead to one object id, so a signal reaches a waiter on either handle.
    EXPECT_EQ(map.at(first[3]), map.at(second[3]));
    EXPECT_EQ(map.at(first[3]), *m.machine.mic.buffer_full_event);
    EXPECT_EQ(k::object_as<k::Event>(m.machine.kernel, map.at(first[3]))->name, "MIC:BufferFull");
    EXPECT_EQ(m.machine.kernel.handles.names.at(first[3]), "mic event");
}

TEST(MicService, HandlesThatAreNoSharedMemoryAreRefused) {
    for (std::uint32_t handle : {0xFFFF8000u, 0xFFFF8001u, 0x1234u}) {
        MicMachine m;
        EXPECT_EQ(m.ask({0x00010042, 0x1000, 0, handle}), (Words{0x00010040, 0xD8E007F7})) << std::hex << handle;
        EXPECT_FALSE(m.machine.mic.shared_memory);
        mem::write_bytes(m.memory(), data_start, std::vector<std::uint8_t>(0x1000, 0x55));
        m.mic->after = 1.0f;
        // Sampling still starts and runs without shared memory. Neither samples nor the position
        // word may then be written anywhere.
        m.start(0, 0, 0, 0x100, true);
        m.tick();
        EXPECT_EQ(m.bytes(data_start, 0x1000), std::vector<std::uint8_t>(0x1000, 0x55));
    }
}

TEST(MicService, GivingAnotherBlockReleasesTheOld) {
    MicMachine m;
    std::uint32_t handle = m.block();
    // The id has to be looked up now, because the handle's entry is gone once it is closed.
    std::uint32_t id = m.machine.kernel.handles.map.at(handle);
    m.give(handle, 0x1000);
    k::close_handle(m.machine.kernel, handle);
    ASSERT_NE(k::object_as<k::SharedMemory>(m.machine.kernel, id), nullptr) << "the service holds it";
    // Command 0x2 drops the service's own reference. It was the last one after the handle was
    // closed, so the object goes with it.
    EXPECT_EQ(m.ask({0x00020000}), (Words{0x00020040, 0}));
    EXPECT_EQ(k::object_as<k::SharedMemory>(m.machine.kernel, id), nullptr);
    EXPECT_EQ(m.machine.mic.shared_memory_size, 0u);
}

TEST(MicService, TheEchoStaysInsideTheCommandBuffer) {
    MicMachine m;
    // Word 64 and on lie past the buffer: they must stay as they are.
    for (std::uint32_t i = 64; i < 70; ++i) svc::write_command_word(m.buffer(), m.memory(), i, untouched);
    // The largest request that fits: a header and 63 words fill the 64-word buffer.
    std::vector<std::uint32_t> request{0x000C003F};
    for (std::uint32_t i = 1; i < 64; ++i) request.push_back(0x1000 + i);
    m.set_word_list(request);
    m.request("mic:u");
    // The result word moves the echo up by one place, so 62 of the 63 words fit. The header is
    // 0x000C007E, and the last word, 0x103F, is dropped.
    EXPECT_EQ(m.word(0), 0x000C0040u | 62);
    EXPECT_EQ(m.word(1), 0u);
    for (std::uint32_t i = 0; i < 62; ++i) ASSERT_EQ(m.word(2 + i), 0x1001 + i) << i;
    for (std::uint32_t i = 64; i < 70; ++i) EXPECT_EQ(m.word(i), untouched) << i;
}

TEST(MicService, AreasPastTheBlockTakeSamplesButWriteNothing) {
    struct Case {
        const char* name;
        std::uint32_t object_size;
        std::uint32_t shared_size;
        std::uint32_t offset;
        std::uint32_t size;
        std::uint32_t written_end;  // bytes of the data area that may change
    };
    // The first area ends at 0xF00 + 0x200 = 0x1100, past the given 0x1000. In the second case the
    // given size is no limit, so the object's own 0x1000 bytes must be. In the third, 0xFFFFFF00 +
    // 0x200 wraps to 0x100, which would pass a check done in 32 bits.
    const Case cases[] = {
        {"area past the given size", data_size, 0x1000, 0xF00, 0x200, 0x1000},
        {"a huge given size on a 4 KiB object", 0x1000, 0xFFFFFFFF, 0, 0x800, 0x1000},
        {"an offset that wraps", data_size, data_size, 0xFFFFFF00, 0x200, data_size},
    };
    for (const Case& c : cases) {
        MicMachine m;
        mem::write_bytes(m.memory(), data_start, std::vector<std::uint8_t>(data_size, 0x55));
        m.mic->after = 1.0f;
        m.give(m.block(c.object_size), c.shared_size);
        m.start(0, 0, c.offset, c.size, true);
        for (int i = 0; i < 4; ++i) m.tick();
        // The position advances even where nothing is written: 640 samples of one byte leave 128
        // in a 0x200-byte area and 640 in a 0x800-byte one.
        EXPECT_EQ(m.machine.mic.sampling->position, (4 * 160) % c.size) << c.name;
        auto after = m.bytes(data_start, data_size);
        for (std::uint32_t i = c.written_end; i < data_size; ++i) ASSERT_EQ(after[i], 0x55) << c.name << " " << i;
        // The second case is left out because its area lies inside the object and may be written.
        // In the others the last four bytes before written_end are spared, since the position word
        // may go there.
        if (std::string(c.name) != "a huge given size on a 4 KiB object") {
            for (std::uint32_t i = 0; i < c.written_end - 4; ++i) ASSERT_EQ(after[i], 0x55) << c.name << " " << i;
        }
    }
}

TEST(MicService, AnHourSkippedCostsOneReadOfAtMostTheArea) {
    MicMachine m;
    m.give(m.block(), data_size);
    m.start(3, 0, 0, 0x1000, true);
    m.tick(core::ticks_per_second * 3600);
    ASSERT_EQ(m.mic->reads.size(), 1u);
    // The area holds 0x1000 / 2 = 0x800 samples. More would just be overwritten, so the work does
    // not grow with the time skipped.
    EXPECT_EQ(m.mic->reads[0].second, 0x800u);
    // The next sample must lie ahead of the clock by at most one period, or the following tick
    // would try to catch up again.
    EXPECT_GT(m.machine.mic.sampling->next_sample_tick, m.machine.ticks);
    EXPECT_LE(m.machine.mic.sampling->next_sample_tick, m.machine.ticks + 8192);
}

TEST(MicService, ReplacingTheSourceReleasesTheOld) {
    MicMachine m;
    bool released = false;
    m.mic->released = &released;
    auto other = std::make_unique<ScriptedMic>();
    // The new source's released pointer stays null, so deleting it with the machine does not touch
    // the flag, which goes out of scope before the machine does.
    m.machine.microphone.emplace(&ScriptedMic::ops, other.release());
    EXPECT_TRUE(released);
}

}  // namespace
