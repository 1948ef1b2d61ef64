// The dsp::DSP service's commands, its pipes and events, and the audio
// frame that feeds the sample queue.
#include <gtest/gtest.h>

#include "orvane_core/kernel/threads.h"
#include "orvane_core/services/dsp.h"
#include "orvane_core/services/handlers.h"
#include "run_loop_fixture.h"
#include "services_fixture.h"
#include "testkit/dsp_ram.h"

namespace services_test {
namespace {

// Kept well above data_start, where write_pipe puts its bytes: the largest write here is 5000
// bytes, below 0x4000.
constexpr std::uint32_t static_target = data_start + 0x4000;

// Adds to the service fixture what the DSP commands need: DSP RAM mapped for the shared
// structures, and a static buffer on the thread to receive pipe reads.
struct DspService : ServiceMachine {
    DspService() {
        mem::map_range(machine.memory, mem::dsp_ram_base, mem::dsp_ram_base, mem::dsp_ram_size, 3,
                       mem::MemoryState::Static);
        // Static buffer 0 of the thread: 0x100 bytes at static_target.
        mem::interp_write32(memory(), tls + svc::static_buffer_offset, (0x100u << 14) | 2);
        // The descriptor holds the size from bit 14 up and the type 2 in its low bits; this second
        // word is the address. Without the pair a pipe read has no place to put its bytes.
        mem::interp_write32(memory(), tls + svc::static_buffer_offset + 4, static_target);
    }
    // The first word is the command header: the id in the upper half, the count of plain words
    // from bit 6 and the count of translated words in the low six bits. The reply overwrites the
    // same buffer, so read it before the next call.
    void dsp(std::initializer_list<std::uint32_t> words) {
        set_words(words);
        request("dsp::DSP");
    }
    // The size is passed apart from the data, as the guest does. Each call writes over data_start,
    // so an earlier write's bytes do not survive there.
    void write_pipe(std::uint32_t pipe, std::vector<std::uint8_t> data, std::uint32_t size) {
        mem::write_bytes(memory(), data_start, data);
        dsp({0x000D0082, pipe, size, 0, data_start});
    }
    // A state change is a one-byte write to pipe 2; 0 starts the DSP and publishes its structure
    // addresses.
    void state(std::uint8_t value) { write_pipe(2, {value}, 1); }
    // The five words are the header, the result, the number of bytes read, the static buffer
    // descriptor and its address. Commands 0x000E and 0x0010 take the same words, so the id is a
    // parameter.
    std::vector<std::uint32_t> read_pipe(std::uint32_t pipe, std::uint32_t size, std::uint32_t id = 0x000E) {
        dsp({(id << 16) | 0xC0, pipe, 0, size});
        return words(5);
    }
};

// The answer is inverted against the running flag: 1 while the DSP is stopped and 0 once it runs.
// Command 0x0012 stops it as well, which brings the 1 back.
TEST(DspService, RunningAnswerFollowsStartAndStop) {
    DspService s;
    s.dsp({0x00010000});
    EXPECT_EQ(s.words(3), (std::vector<std::uint32_t>{0x00010080, 0, 1}));
    s.state(0);
    EXPECT_TRUE(s.machine.dsp.running);
    s.dsp({0x00010000});
    EXPECT_EQ(s.word(2), 0u);
    s.dsp({0x00120000});
    EXPECT_EQ(s.words(2), (std::vector<std::uint32_t>{0x00120040, 0}));
    s.dsp({0x00010000});
    EXPECT_EQ(s.word(2), 1u);
}

TEST(DspService, ConstantReplies) {
    struct Case {
        std::uint32_t id;
        std::vector<std::uint32_t> reply;
    };
    const Case cases[] = {
        {0x0002, {0x00020080, 0, 1}}, {0x0003, {0x00030040, 0}}, {0x0004, {0x00040080, 0, 1}},
        {0x0006, {0x00060080, 0, 0}}, {0x000B, {0x000B0080, 0, 1}}, {0x0014, {0x00140040, 0}},
        {0x001F, {0x001F0080, 0, 0}}, {0x0020, {0x00200040, 0}},    {0x0021, {0x00210080, 0, 0}},
    };
    // A fresh machine each time shows that no reply depends on an earlier command or on a started
    // DSP. Headers ending in 0x80 carry a result and a value, those ending in 0x40 a result alone.
    for (const Case& c : cases) {
        DspService s;
        s.dsp({c.id << 16});
        EXPECT_EQ(s.words(static_cast<std::uint32_t>(c.reply.size())), c.reply) << c.id;
    }
}

// DSP addresses count 16-bit words: 0x8680 * 2 = 0x10D00, and added to 0x1FF40000 that gives
// 0x1FF50D00.
TEST(DspService, AddressConversion) {
    DspService s;
    s.dsp({0x000C0040, 0x8680});
    EXPECT_EQ(s.words(3), (std::vector<std::uint32_t>{0x000C0080, 0, 0x1FF50D00}));
}

TEST(DspService, Pipe2PublishesTheStructuresInTwoReads) {
    DspService s;
    s.state(0);
    EXPECT_EQ(s.read_pipe(2, 16), (std::vector<std::uint32_t>{0x000E0082, 0, 16, (16u << 14) | 2, static_target}));
    // Little-endian halfwords: the count 15 first, then 15 DSP addresses, 32 bytes in all. The
    // first address, 0xBFFF, converts to 0x1FF57FFE, the frame counter; the next, 0x9E92, converts
    // to the voice configurations.
    EXPECT_EQ(s.bytes(static_target, 8), (std::vector<std::uint8_t>{0x0F, 0x00, 0xFF, 0xBF, 0x92, 0x9E, 0x80, 0x86}));
    // The other read command takes from the same pipe and goes on where the first one stopped; its
    // first halfword, 0x9492, is the intermediate mix.
    s.read_pipe(2, 16, 0x0010);
    EXPECT_EQ(s.word(0), 0x00100082u);
    EXPECT_EQ(s.bytes(static_target, 16),
              (std::vector<std::uint8_t>{0x92, 0x94, 0x10, 0x87, 0x10, 0x84, 0x12, 0xA9, 0x12, 0xAA, 0xD2, 0xAA, 0x52,
                                         0xAC, 0x5C, 0xAC}));
    // After 32 bytes the pipe is empty, and a read answers with zero bytes instead of failing.
    EXPECT_EQ(s.read_pipe(2, 16)[2], 0u);
    // Zero bytes asked: n 0 and the descriptor's 2.
    s.state(0);
    EXPECT_EQ(s.read_pipe(2, 0), (std::vector<std::uint32_t>{0x000E0082, 0, 0, 2, static_target}));
}

// A read never writes past the thread's static buffer, whatever size it
// asks for; what did not fit stays in the pipe for the next read.
TEST(DspService, PipeReadsStopAtTheStaticBuffer) {
    DspService s;
    mem::interp_write32(s.memory(), tls + svc::static_buffer_offset, (16u << 14) | 2);
    // The 64 bytes behind the shortened buffer are filled with a marker, so a write past its 16
    // bytes shows.
    mem::write_bytes(s.memory(), static_target + 16, std::vector<std::uint8_t>(64, 0xEE));
    s.state(0);
    EXPECT_EQ(s.read_pipe(2, 0xFFFF), (std::vector<std::uint32_t>{0x000E0082, 0, 16, (16u << 14) | 2, static_target}));
    EXPECT_EQ(s.bytes(static_target + 16, 64), std::vector<std::uint8_t>(64, 0xEE));
    EXPECT_EQ(s.bytes(static_target, 2), (std::vector<std::uint8_t>{0x0F, 0x00}));
    // Command 0x000F tells how many bytes are waiting without taking them.
    s.dsp({0x000F0040, 2});
    EXPECT_EQ(s.word(2), 16u) << "the other half stays in the pipe";
    EXPECT_EQ(s.read_pipe(2, 0xFFFF)[2], 16u);
    EXPECT_EQ(s.bytes(static_target + 16, 64), std::vector<std::uint8_t>(64, 0xEE));
}

TEST(DspService, StartTwicePublishesAgainAndCountsBytes) {
    DspService s;
    s.state(0);
    s.read_pipe(2, 10);
    // Reading 10 bytes leaves 22. A second start replaces them, so 32 are waiting and not 54.
    s.state(0);
    s.dsp({0x000F0040, 2});
    EXPECT_EQ(s.words(3), (std::vector<std::uint32_t>{0x000F0080, 0, 32}));
    // Pipe 9 answers as an empty pipe, both when counted and when read.
    s.dsp({0x000F0040, 9});
    EXPECT_EQ(s.word(2), 0u);
    EXPECT_EQ(s.read_pipe(9, 16)[2], 0u);
}

// The DSP is started first, so the table shows which bytes stop it: 1 and 3 do, 2 and the unknown
// 7 leave it running.
TEST(DspService, StateBytes) {
    struct Case {
        std::uint8_t state;
        bool running;
        const char* line;
    };
    const Case cases[] = {
        {1, false, "dsp: shut down"},
        {2, true, nullptr},
        {3, false, nullptr},
        {7, true, "dsp: unknown audio pipe state change 7"},
    };
    for (const Case& c : cases) {
        DspService s;
        s.state(0);
        testkit::LogCapture log("debug");
        // Set after the start, so the 0x55 found in the semaphore can only come from the interrupt
        // raised by the state change under test.
        s.machine.dsp.semaphore_mask = 0x55;
        s.state(c.state);
        EXPECT_EQ(s.machine.dsp.running, c.running) << int(c.state);
        EXPECT_EQ(s.machine.dsp.semaphore, 0x55u) << "the interrupt is raised after " << int(c.state);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << int(c.state);
        }
    }
}

// The request sets no component words and still succeeds: the upload only raises a flag and logs a
// line, and 0x0012 clears the flag again.
TEST(DspService, FirmwareUploadAndUnload) {
    DspService s;
    testkit::LogCapture log("info");
    s.dsp({0x00110082});
    EXPECT_EQ(s.words(5), (std::vector<std::uint32_t>{0x00110082, 0, 1, 0x0100000A, 0}));
    EXPECT_TRUE(s.machine.dsp.component_loaded);
    EXPECT_TRUE(log.contains("dsp: the title uploaded a firmware component; using the HLE audio path"));
    s.dsp({0x00120000});
    EXPECT_FALSE(s.machine.dsp.component_loaded);
}

// Each call makes a new handle, but both lead to the same one-shot event. Closing one handle
// therefore leaves the event alive for the other and for the service.
TEST(DspService, SemaphoreEventIsOneEventBehindFreshHandles) {
    DspService s;
    s.dsp({0x00160000});
    EXPECT_EQ(s.words(3), (std::vector<std::uint32_t>{0x00160042, 0, 0}));
    std::uint32_t first = s.word(3);
    s.dsp({0x00160000});
    std::uint32_t second = s.word(3);
    EXPECT_NE(first, second);
    auto a = core::kernel::resolve_handle(s.machine.kernel, first);
    auto b = core::kernel::resolve_handle(s.machine.kernel, second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    const auto* event = core::kernel::object_as<core::kernel::Event>(s.machine.kernel, *a);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name, "DSP:semaphore");
    EXPECT_EQ(event->reset, core::kernel::ResetType::OneShot);
    // Two handles and the service's own reference.
    EXPECT_EQ(s.machine.kernel.objects.slots[*a]->refs, 3u);
    svc::signal_dsp_interrupt(s.machine);
    EXPECT_TRUE(event->signalled);
}

TEST(DspService, EventRegisteredTwiceIsHeldOnce) {
    DspService s;
    auto made = core::kernel::create_named_event(s.machine.kernel, 0, "game");
    s.dsp({0x00150082, 2, 0, 0, made.handle});
    s.dsp({0x00150082, 2, 0, 0, made.handle});
    EXPECT_EQ(s.words(2), (std::vector<std::uint32_t>{0x00150040, 0}));
    EXPECT_EQ(s.machine.dsp.interrupt_events, (std::vector<std::uint32_t>{made.object}));
    // One reference belongs to the handle and one to the service. A second registration that added
    // its own would make this 3 and keep the event from being freed.
    EXPECT_EQ(s.machine.kernel.objects.slots[made.object]->refs, 2u);
    s.dsp({0x00150082, 2, 0, 0, 0});  // does not resolve: ignored
    EXPECT_EQ(s.machine.dsp.interrupt_events.size(), 1u);
    svc::signal_dsp_interrupt(s.machine);
    EXPECT_TRUE(core::kernel::object_as<core::kernel::Event>(s.machine.kernel, made.object)->signalled);
}

// Calls the handler directly because its return value is what matters: false tells the caller that
// the command was not served.
TEST(DspService, UnservedCommandsAreLeftToTheDispatcher) {
    for (std::uint32_t id : {0x0000u, 0x0018u, 0x0019u, 0x001Eu, 0x0022u}) {
        DspService s;
        EXPECT_FALSE(svc::handle_dsp_request(s.machine, s.buffer(), id << 16)) << id;
    }
}

TEST(DspService, PipeWrites) {
    DspService s;
    testkit::LogCapture log("debug");
    std::vector<std::uint8_t> data(5000, 0xEE);
    data[0] = 1;  // codec 1, command 0: a reset
    data[1] = 0;
    data[2] = 0;
    data[3] = 0;
    s.write_pipe(3, data, 5000);
    EXPECT_EQ(s.words(2), (std::vector<std::uint32_t>{0x000D0040, 0}));
    // The 5000 bytes written are not stored; the pipe holds only the 32-byte answer to the codec
    // request, ready for the next read.
    EXPECT_EQ(s.machine.dsp.pipes[3].size(), 32u);
    EXPECT_TRUE(log.contains("dsp: pipe 3 takes 5000 bytes [01, 00, 00, 00, EE, EE"));
    s.write_pipe(5, {1, 2, 3}, 3);
    // Data for a pipe with no handler is logged and dropped, so it cannot come back in a later
    // read.
    EXPECT_TRUE(s.machine.dsp.pipes[5].empty());
    EXPECT_TRUE(log.contains("dsp: pipe 5 takes 3 bytes [01, 02, 03]"));
}

// The region whose counter is ahead is read, and a tie goes to region 1. The counter wraps, so
// 0xFFFF against 0 means region 1 has just stepped past the end and is the newer, although 0 is
// the smaller number.
TEST(DspFrame, ReadRegionRule) {
    struct Case {
        std::uint16_t counter_0;
        std::uint16_t counter_1;
        std::uint32_t region;
    };
    const Case cases[] = {{0xFFFF, 0, 1},      {0, 0xFFFF, 0}, {0xFFFF, 0xFFFE, 0}, {0xFFFE, 0xFFFF, 1},
                          {0xFFFF, 0xFFFF, 1}, {7, 7, 1},      {8, 7, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(svc::dsp_read_region(c.counter_0, c.counter_1), c.region) << c.counter_0 << " " << c.counter_1;
        DspService s;
        testkit::DspRam ram(s.memory());
        ram.frame_counter(0, c.counter_0);
        ram.frame_counter(1, c.counter_1);
        // The overload that reads guest memory must find both counters, one in each region, and
        // reach the same choice.
        EXPECT_EQ(svc::dsp_read_region(s.memory(), svc::dsp_structure_address(svc::DspStructureId::FrameCounter)),
                  c.region);
    }
}

TEST(DspFrame, QueueKeepsTheNewest32768) {
    DspService s;
    s.state(0);
    // 205 ticks of 160 samples are 32800, the first total above the limit of 32768: 204 ticks give
    // only 32640.
    for (int i = 0; i < 205; ++i) {
        svc::dsp_tick(s.machine);
        // Mark each frame's first sample to tell the frames apart.
        s.machine.dsp.samples.frames[s.machine.dsp.samples.frames.size() - 160] = static_cast<std::uint32_t>(i);
    }
    ASSERT_EQ(s.machine.dsp.samples.frames.size(), 32768u);
    // 32800 appended: the oldest 32 went, so the newest frame's mark is at 32768 - 160.
    EXPECT_EQ(s.machine.dsp.samples.frames[32768 - 160], 204u);
    // Frame 1 began at index 160 and moved down by the 32 samples dropped. Frame 0 lost its first
    // sample, and its mark with it.
    EXPECT_EQ(s.machine.dsp.samples.frames[160 - 32], 1u);
    EXPECT_EQ(svc::take_frames(s.machine.dsp.samples).size(), 32768u);
    EXPECT_TRUE(s.machine.dsp.samples.frames.empty());
}

TEST(DspFrame, StoppedTickTouchesNothing) {
    DspService s;
    // Both counters are zero, and a tie reads region 1, so the voice and the volume are set where
    // a running tick would find them. A tick that ignored the stop would then change memory or the
    // voice.
    testkit::DspRam ram(s.memory(), 1);
    ram.enable(0, true);
    ram.master_volume(1.0f);
    std::vector<std::uint8_t> before = s.bytes(mem::dsp_ram_base, mem::dsp_ram_size);
    svc::dsp_tick(s.machine);
    EXPECT_EQ(s.bytes(mem::dsp_ram_base, mem::dsp_ram_size), before);
    EXPECT_TRUE(s.machine.dsp.samples.frames.empty());
    EXPECT_FALSE(s.machine.dsp.voices[0].enabled);
}

TEST(DspFrame, RunLoopTicksTheStartedDsp) {
    run_test::RunMachine r;
    core::Machine& m = r.machine;
    // The machine's own audio calls, not the recording ones.
    core::Machine fresh = core::new_machine(run_test::quiet_config(), r.clock);
    m.devices.dsp_running = fresh.devices.dsp_running;
    m.devices.dsp_tick = fresh.devices.dsp_tick;
    m.devices.signal_dsp_interrupt = fresh.devices.signal_dsp_interrupt;
    m.devices.csnd_tick = fresh.devices.csnd_tick;
    mem::map_range(m.memory, mem::dsp_ram_base, mem::dsp_ram_base, mem::dsp_ram_size, 3, mem::MemoryState::Static);
    // The thread sleeps until the last moment before never, so no guest code runs among the device
    // ticks.
    r.add_sleeper(core::never - 1);
    auto semaphore = core::kernel::create_named_event(m.kernel, 0, "DSP:semaphore");
    // The event and the mask are set by hand, in place of the service commands, to test the run
    // loop alone.
    m.dsp.semaphore_event = semaphore.object;
    m.dsp.semaphore_mask = 3;
    m.dsp.running = true;
    // One step past the third device tick, so exactly three audio frames of 160 samples are
    // queued.
    r.run_until(3 * core::device_ticks + 1);
    EXPECT_EQ(m.dsp.samples.frames.size(), 3u * 160);
    EXPECT_EQ(m.dsp.semaphore, 3u);
    EXPECT_TRUE(core::kernel::object_as<core::kernel::Event>(m.kernel, semaphore.object)->signalled);
    // Stopped: the queue stays. (Passes end at the frame deadline, which
    // only the frame step moves.)
    m.dsp.running = false;
    m.frame_deadline = 8 * core::device_ticks;
    // Three more tick times pass with the DSP stopped, and the queue must still hold the same 480
    // samples.
    r.run_until(6 * core::device_ticks + 1);
    EXPECT_EQ(m.dsp.samples.frames.size(), 3u * 160);
}

}  // namespace
}  // namespace services_test
