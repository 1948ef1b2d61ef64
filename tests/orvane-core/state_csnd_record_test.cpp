// The sound-channel service's saved record: a new machine's bytes, bad
// bytes, a session after Initialize read back and checked against the
// kernel, and channels that sound the same after a load.
#include <gtest/gtest.h>

#include "orvane_core/services/csnd.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/state/csnd_record.h"
#include "services_fixture.h"
#include "state_fixture.h"

namespace {

using namespace services_test;
using state_test::Bytes;
using state_test::cat;
using state_test::decoded;
using state_test::encoded;
using state_test::hex;
namespace st = orvane_core::state;
using st::EncodingError;

// Physical address that the fixture fills and that a played channel's start, loop and current
// addresses point to.
constexpr std::uint32_t sound_at = 0x20300000;
// Bits 14 and 15 of the control word. play ORs in the encoding and the loop mode, so a PCM16
// channel gets 0xD400 and an IMA one 0xE400.
constexpr std::uint16_t on_running = 0xC000;
constexpr std::uint16_t pcm16 = 1 << 12;
constexpr std::uint16_t ima = 2 << 12;
constexpr std::uint16_t loop_full = 1 << 10;

Bytes csnd_bytes(const svc::CsndState& state) {
    return encoded([&](st::Encoder& e) { st::write_csnd_state(e, state); });
}

// The record as a load reads and checks it, then put in place.
orvane_core::Result<void> load_csnd(core::Machine& machine, std::span<const std::uint8_t> bytes) {
    st::Decoder decoder(bytes);
    auto read = st::read_csnd_state(decoder);
    if (!read) return std::unexpected(st::read_failure(read.error()));
    if (auto checked = st::check_csnd_ids(*read, machine.kernel); !checked) return checked;
    // The move comes after both the decode and the id check, so a failure in either leaves
    // machine.csnd as it was.
    machine.csnd = std::move(*read);
    return {};
}

// A machine with IMA ADPCM bytes and a PCM16 sine in FCRAM.
struct SoundMachine : ServiceMachine {
    SoundMachine() {
        Bytes bytes;
        // In its low byte k * 37 repeats after 256 bytes; the k >> 3 term stretches the period to
        // 2048, so a position that is off by 256 reads other data.
        for (std::uint32_t k = 0; k < 0x4000; ++k) bytes.push_back(static_cast<std::uint8_t>((k * 37 + (k >> 3)) ^ 0x5A));
        EXPECT_TRUE(mem::write_physical(memory(), sound_at, bytes));
    }
    // Leaves the ADPCM fields alone and returns the channel, so a test can set its own decoder
    // state before the first mix.
    svc::CsndChannel& play(std::size_t i, std::uint16_t encoding, std::uint32_t period) {
        svc::CsndChannel& c = machine.csnd.channels[i];
        c.control = static_cast<std::uint16_t>(on_running | encoding | loop_full);
        // The timer holds the period's 16-bit two's complement: a period of 700 is stored as
        // 0xFD44.
        c.timer = static_cast<std::uint16_t>(0x10000 - period);
        // The two volumes differ so that left and right exchanged in the record would show.
        c.volume_left = 0x8000;
        c.volume_right = 0x4000;
        c.current_address = c.start_address = c.loop_address = sound_at;
        c.current_size = c.size = 0x4000;
        return c;
    }
    // Appends a silent frame before each mixer call. The channels advance as they are mixed, so a
    // second call on the same machine continues where the first stopped.
    std::vector<std::uint32_t> mix(int frames) {
        svc::SampleQueue queue;
        for (int f = 0; f < frames; ++f) {
            queue.frames.resize(queue.frames.size() + svc::dsp_frame_samples, 0);
            svc::mix_csnd_channels(machine.csnd, machine.memory.physical, queue);
        }
        return queue.frames;
    }
};

TEST(CsndRecord, ANewMachineIsItsChannelsThenTheServiceFields) {
    // A channel at its defaults takes 23 bytes, as zero numbers and false bools are one byte each,
    // which makes 736 bytes for the 32 channels.
    state_test::expect_golden({{"a new machine", csnd_bytes(svc::CsndState{}),
                                cat({Bytes(32 * 23, 0x00), {0x00, 0x01, 0x00, 0x00, 0x80, 0x80, 0x02}})}});
}

TEST(CsndRecord, BadBytesFailWithTheirKind) {
    const Bytes fresh = csnd_bytes(svc::CsndState{});
    Bytes bad_bool = fresh;
    // The offset holds because the fields before it are zero and one byte long. A bool byte other
    // than 0 or 1 must be refused.
    bad_bool[16] = 0x02;  // channel 0's hold
    // Replaces the record's first byte with a three-byte varint: 0x7F + (0x7F << 7) + (4 << 14) =
    // 81919, which does not fit in 16 bits.
    Bytes long_u16 = cat({{0xFF, 0xFF, 0x04}, Bytes(fresh.begin() + 1, fresh.end())});
    // The tail starts with 1 where a new machine has 0, so the reader goes on to an option tag and
    // finds 2, which is neither absent nor present.
    Bytes bad_tag = cat({Bytes(32 * 23, 0x00), {0x01, 0x01, 0x02}});
    Bytes cut(fresh.begin(), fresh.end() - 1);
    for (const auto& [bytes, kind] : std::vector<std::pair<Bytes, EncodingError>>{
             {bad_bool, EncodingError::InvalidBool},
             {long_u16, EncodingError::VarintTooLong},
             {bad_tag, EncodingError::InvalidOptionTag},
             {cut, EncodingError::InputEnded}}) {
        auto read = decoded(bytes, st::read_csnd_state);
        ASSERT_FALSE(read.has_value()) << hex(bytes);
        EXPECT_EQ(read.error(), kind);
    }
}

TEST(CsndRecord, ASessionAfterInitializeReadsBackAndNamesLiveObjects) {
    ServiceMachine m;
    const std::uint32_t session = svc::open_csnd_session(m.machine.csnd);
    // The command id is the upper half of the header word. Command 1 sets up the shared memory and
    // mutex, 5 hands out the channel mask and 7 takes a capture unit; the assertions below rely on
    // all three having run.
    m.set_words({0x00010140, 0x1000, 0x10, 0x100, 0x200, 0x300});
    m.request("csnd:SND", session);
    m.set_words({0x00050000});
    m.request("csnd:SND", session);
    m.set_words({0x00070000});
    m.request("csnd:SND", session);
    svc::CsndState& csnd = m.machine.csnd;
    ASSERT_TRUE(csnd.sessions.at(session).shared_memory.has_value());
    ASSERT_EQ(csnd.sessions.at(session).channel_mask, 0xFFFFFF00u);
    ASSERT_TRUE(csnd.capture_unit_taken[0]);
    // Values away from the defaults, one of them negative. 77 stays below the last step index, 88,
    // so the load has no reason to change it.
    csnd.channels[9].adpcm_index = 77;
    csnd.channels[9].previous_sample = -5;
    state_test::expect_record_round_trip(csnd, st::write_csnd_state, st::read_csnd_state);
    EXPECT_TRUE(st::check_csnd_ids(csnd, m.machine.kernel).has_value());

    // Each case spoils one object id of a good session: one names nothing, two name a live object
    // of the wrong kind, so a check for existence alone would not pass.
    struct Case {
        std::string label;
        std::function<void(svc::CsndSession&)> spoil;
    };
    const std::vector<Case> cases = {
        {"a mutex that is not there", [](svc::CsndSession& s) { s.mutex_object = 900; }},
        {"the mutex named as the shared memory", [](svc::CsndSession& s) { s.shared_memory_object = s.mutex_object; }},
        {"the shared memory named as the mutex", [](svc::CsndSession& s) { s.mutex_object = s.shared_memory_object; }},
    };
    for (const Case& c : cases) {
        svc::CsndState spoiled = csnd;
        c.spoil(spoiled.sessions.at(session));
        ServiceMachine target;
        const svc::CsndState before = target.machine.csnd;
        // With the same kernel objects in the target, the ids left alone still resolve and the
        // refusal can come from the spoiled one.
        target.machine.kernel = m.machine.kernel;
        auto loaded = load_csnd(target.machine, csnd_bytes(spoiled));
        ASSERT_FALSE(loaded.has_value()) << c.label;
        EXPECT_EQ(loaded.error().message, st::sound_ids_refused) << c.label;
        EXPECT_EQ(target.machine.csnd, before) << c.label;
    }
}

TEST(CsndRecord, AChannelMidSoundGoesOnWithTheSameSamples) {
    for (std::uint16_t encoding : {pcm16, ima}) {
        SoundMachine a;
        a.play(8, encoding, 700);
        // Starts channel 20 from a state word with 40 in its upper half and 0x0123 in its lower,
        // unlike channel 8.
        a.play(20, encoding, 2000).adpcm_state = (40u << 16) | 0x0123;
        a.mix(3);
        SoundMachine b;
        ASSERT_TRUE(load_csnd(b.machine, csnd_bytes(a.machine.csnd)).has_value());
        // Both machines advance by four frames here, so the fields compared below are taken at the
        // same point in the sound.
        EXPECT_EQ(b.mix(4), a.mix(4)) << encoding;
        for (std::size_t i : {8u, 20u}) {
            const svc::CsndChannel& got = b.machine.csnd.channels[i];
            const svc::CsndChannel& want = a.machine.csnd.channels[i];
            EXPECT_EQ(got.position, want.position) << i;
            EXPECT_EQ(got.adpcm_predictor, want.adpcm_predictor) << i;
            EXPECT_EQ(got.adpcm_index, want.adpcm_index) << i;
            EXPECT_EQ(got.adpcm_high_nibble, want.adpcm_high_nibble) << i;
            EXPECT_EQ(got, want) << i;
        }
    }
}

TEST(CsndRecord, AStepIndexPastTheTableSoundsAsTheLast) {
    SoundMachine high;
    // IMA ADPCM has 89 step sizes, so 88 is the last valid index and 200 would read past the
    // table. This machine is saved before it is ever mixed.
    high.play(8, ima, 1000).adpcm_index = 200;
    SoundMachine last;
    last.play(8, ima, 1000).adpcm_index = 88;
    SoundMachine loaded;
    ASSERT_TRUE(load_csnd(loaded.machine, csnd_bytes(high.machine.csnd)).has_value());
    // Checks the stored index as well as the sound, so the limit has to be applied by the time the
    // record is in place.
    EXPECT_EQ(loaded.machine.csnd.channels[8].adpcm_index, 88);
    EXPECT_EQ(loaded.mix(1), last.mix(1));
}

}  // namespace
