// gsp::Gpu: the request table, GSP shared memory (relay queue, framebuffer
// information, GX queue), the DMA copy and the service's bad input.
#include <gtest/gtest.h>

#include <numeric>

#include "orvane_core/frame.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/gsp.h"
#include "orvane_core/services/handlers.h"
#include "services_fixture.h"
#include "testkit/counting_allocator.h"
#include "testkit/recording_rasterizer.h"

namespace {

using namespace services_test;
namespace kernel = orvane_core::kernel;

// The GSP block as the game maps it.
constexpr std::uint32_t block = 0x10002000;
// Page 0x40 of FCRAM, which starts at 0x20000000. The constructor maps the block here by hand,
// apart from the page that a registration request allocates for itself.
constexpr std::uint32_t block_physical = 0x20040000;
// The relay ring holds its read index in byte 0, its count in byte 1 and its full flag in byte 2.
// The 52 one-byte interrupt ids start at 0xC, so the ring ends at 0x40.
constexpr std::uint32_t relay = block;
// One 0x40-byte record per screen. Byte 0 is the entry index, byte 1 the new-data flag, and two
// 28-byte entries follow from offset 4.
constexpr std::uint32_t info = block + 0x200;
// The header has the index in byte 0 and the count in byte 1. Fifteen 32-byte slots start at 0x20.
constexpr std::uint32_t queue = block + 0x800;

// Stands in for a game that has already mapped the block and VRAM. Tests write the shared memory
// through put() and gx(), drive the service through handle() or the svc functions, then read the
// same memory back through byte(), read() and relay_ids().
struct GspMachine : ServiceMachine {
    GspMachine() {
        mem::map_range(memory(), block, block_physical, mem::page_size, 3, mem::MemoryState::Shared);
        // VRAM has to be reachable at its virtual address because the fill test reads its result
        // there. Elsewhere an address such as 0x1F046500 is expected back as physical 0x18046500.
        mem::map_range(memory(), 0x1F000000, mem::vram_base, mem::vram_size, 3, mem::MemoryState::Static);
        // The service finds the block through this address, and 0 means not mapped. Without this
        // line the queue, relay and framebuffer calls would do nothing.
        machine.gsp.shared_memory_address = block;
    }
    std::uint8_t byte(std::uint32_t address) { return mem::interp_read8(memory(), address); }
    std::uint32_t read(std::uint32_t address) { return mem::interp_read32(memory(), address); }
    void put(std::uint32_t address, std::uint32_t value) { mem::interp_write32(memory(), address, value); }
    void put8(std::uint32_t address, std::uint8_t value) { mem::interp_write8(memory(), address, value); }
    // Slot k of the GX queue.
    void gx(std::uint32_t k, std::uint32_t id, std::array<std::uint32_t, 7> p = {}) {
        // Slot k starts at 0x20 + 32 * k; the id and seven parameters fill its 32 bytes. Valid k
        // is 0 to 14: slot 14 starts at 0x1E0 and ends at 0x200.
        put(queue + 0x20 + 32 * k, id);
        for (std::uint32_t i = 0; i < 7; ++i) put(queue + 0x20 + 32 * k + 4 + 4 * i, p[i]);
    }
    // Writes the whole header word, so the two upper bytes become 0. Index 14 with count 2 gives
    // 0x20E.
    void gx_header(std::uint32_t index, std::uint32_t count) { put(queue, (count << 8) | index); }
    // Lists the queued interrupt ids oldest first without consuming them. The walk starts at the
    // ring's index and wraps at 52, so the result is in the order the interrupts were raised.
    std::vector<std::uint8_t> relay_ids() {
        std::vector<std::uint8_t> ids;
        std::uint32_t index = byte(relay), count = byte(relay + 1);
        for (std::uint32_t i = 0; i < count; ++i) ids.push_back(byte(relay + 0xC + (index + i) % 52));
        return ids;
    }
    // Calls the gsp handler directly, without the dispatcher, so the return value shows whether
    // the service itself took the request. The reply overwrites the request in the same buffer and
    // is read with word() or words().
    bool handle(std::initializer_list<std::uint32_t> request) {
        set_words(request);
        return svc::handle_gsp_gpu_request(machine, buffer(), word(0));
    }
    std::uint32_t new_event() { return kernel::create_named_event(machine.kernel, 0, "relay").handle; }
    // Resolves the handle on each call. A closed handle, or one that names another kind of object,
    // gives false rather than a crash, so a false answer alone does not prove that the event still
    // exists.
    bool signalled(std::uint32_t handle) {
        auto id = kernel::resolve_handle(machine.kernel, handle);
        auto* event = id ? kernel::object_as<kernel::Event>(machine.kernel, *id) : nullptr;
        return event != nullptr && event->signalled;
    }
};

// Checks the reply header of each listed request with zero arguments. The low half of a header
// counts the reply words in units of 0x40: 0x40 is the result alone, 0x80 two words and 0x240
// nine. Request 0x13 is left to the registration tests, since it answers a non-zero result.
TEST(GspRequests, EveryHandledRequestAnswersItsHeader) {
    struct Case {
        std::uint32_t id;
        std::uint32_t reply;
    };
    std::vector<Case> cases;
    for (std::uint32_t id : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                             0x0F, 0x10, 0x11, 0x14, 0x15, 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1E, 0x1F}) {
        // Id 0x0B, for example, must answer 0x000B0040.
        cases.push_back({id, (id << 16) | 0x40});
    }
    cases.push_back({0x12, 0x00120080});
    cases.push_back({0x18, 0x00180240});
    for (const Case& c : cases) {
        // A fresh machine per id keeps the state that one request leaves behind from reaching the
        // next.
        GspMachine m;
        m.fill(16, 0);
        EXPECT_TRUE(m.handle({c.id << 16})) << std::hex << c.id;
        EXPECT_EQ(m.word(0), c.reply) << std::hex << c.id;
        EXPECT_EQ(m.word(1), 0u) << std::hex << c.id;
    }
    GspMachine m;
    // For an id it does not handle the service returns false and leaves the answer to the
    // dispatcher, which the next test covers.
    EXPECT_FALSE(m.handle({0x001D0000}));
    EXPECT_FALSE(m.handle({0x00200000}));
    m.set_words({0x00120000});
    m.handle({0x00120000});
    EXPECT_EQ(m.word(2), 0u);
}

TEST(GspRequests, TheDispatcherRoutesToTheServiceAndAnswersWhatItDeclines) {
    GspMachine m;
    m.set_words({0x00170000});
    // A stub reply would carry the same header 0x00170040. Setting the right first and finding it
    // cleared is what shows that the request reached the service.
    m.machine.gsp.has_right = true;
    m.request("gsp::Gpu");
    EXPECT_EQ(m.word(0), 0x00170040u);
    EXPECT_FALSE(m.machine.gsp.has_right);
    // The service declines 0x1D, so this header comes from the dispatcher.
    m.set_words({0x001D0000});
    m.request("gsp::Gpu");
    EXPECT_EQ(m.word(0), 0x001D0040u);
}

// Registers the relay twice and expects identical replies: the first call allocates the block and
// its handle, the second reuses both.
TEST(GspRequests, RelayRegistrationMakesOneBlockOnAFreshPage) {
    GspMachine m;
    std::uint32_t event = m.new_event();
    // With pages 0 and 1 taken, the first free page is 2, which fixes the block's physical address
    // at 0x20000000 + 2 * 0x1000 = 0x20002000.
    m.machine.memory.physical.fcram_pages[0] = 1;
    m.machine.memory.physical.fcram_pages[1] = 1;
    std::vector<std::vector<std::uint32_t>> replies;
    for (int i = 0; i < 2; ++i) {
        // The filler makes the zeros expected in words 2 and 3 meaningful, since a word the
        // handler skipped would still show it.
        m.fill(16, untouched);
        m.handle({0x00130042, 1, 0, event});
        replies.push_back(m.words(5));
    }
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(replies[0][0], 0x00130082u);
    // A registration that works answers 0x2A07 here, not 0, so callers cannot treat a non-zero
    // result as a failure.
    EXPECT_EQ(replies[0][1], 0x2A07u);
    EXPECT_EQ(replies[0][2], 0u);
    EXPECT_EQ(replies[0][3], 0u);
    std::uint32_t handle = replies[0][4];
    auto id = kernel::resolve_handle(m.machine.kernel, handle);
    ASSERT_TRUE(id);
    auto* shared = kernel::object_as<kernel::SharedMemory>(m.machine.kernel, *id);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->name, "GSP");
    EXPECT_EQ(shared->size, 0x1000u);
    EXPECT_EQ(shared->physical, 0x20002000u);
    EXPECT_EQ(m.machine.memory.physical.fcram_pages[2], 1);
    // A second allocation would have taken page 3.
    EXPECT_EQ(m.machine.memory.physical.fcram_pages[3], 0);
    EXPECT_EQ(m.machine.kernel.handles.names.at(handle), "GSP shared memory");
}

// Follows the reference that the service takes on the event: one more after registration, back to
// the starting count after request 0x14.
TEST(GspRequests, UnregisteringReleasesTheHeldEvent) {
    GspMachine m;
    std::uint32_t event = m.new_event();
    std::uint32_t id = *kernel::resolve_handle(m.machine.kernel, event);
    // The event's handle already accounts for references, so the test compares with this starting
    // count instead of a fixed number.
    std::uint32_t refs = m.machine.kernel.objects.slots[id]->refs;
    m.handle({0x00130042, 1, 0, event});
    EXPECT_EQ(m.machine.kernel.objects.slots[id]->refs, refs + 1);
    m.handle({0x00140000});
    EXPECT_EQ(m.machine.kernel.objects.slots[id]->refs, refs);
    EXPECT_FALSE(m.machine.gsp.interrupt_event);
    EXPECT_FALSE(m.machine.gsp.interrupt_event_handle);
    // The game's handle keeps the event alive, so a signal sent through a stale id would be
    // visible here.
    svc::raise_gsp_interrupt(m.machine, 4);
    EXPECT_FALSE(m.signalled(event));
}

TEST(GspRequests, ForceBlackFollowsTheLowByte) {
    GspMachine m;
    // 0x100 is non-zero as a word but its low byte is 0, so the flag stays off.
    m.handle({0x000B0040, 0x100});
    EXPECT_FALSE(m.machine.gsp_force_black);
    m.handle({0x000B0040, 0x01});
    EXPECT_TRUE(m.machine.gsp_force_black);
}

// The log line keeps the addresses as the game passed them, while the stored configuration holds
// physical ones: 0x1F000000 becomes 0x18000000 and 0x14000100 becomes 0x20000100.
TEST(GspRequests, SetBufferSwapLogsTheVirtualAddressesThenSwaps) {
    testkit::LogCapture capture;
    GspMachine m;
    m.handle({0x00050200, 1, 1, 0x1F000000, 0x14000100, 240 * 3, 0x41});
    EXPECT_EQ(messages_at(capture, platform::log::Level::Debug, svc::gsp_log_target),
              std::vector<std::string>{"gsp: SetBufferSwap screen 1 active 1 left 0x1F000000 right 0x14000100 "
                                       "stride 720 format 0x41"});
    // Active 1 fills the second left and right pair and selects it; the first pair stays 0.
    core::FramebufferConfig expected{0, 0, 0x18000000, 0x20000100, 720, 0x41, 1};
    EXPECT_EQ(m.machine.gpu.framebuffers[1], expected);
}

TEST(GspRequests, RegisterWritesAndReads) {
    GspMachine m;
    m.put(data_start, 0x18000000);
    m.put(data_start + 4, 0x18100000);
    m.put(data_start + 8, 0x18200000);
    // Request 0x03 writes its data to one register over and over. Twelve bytes are three words, so
    // the last, 0x18200000, remains. Offset 0x400468 is mirror word 0x468 / 4 = 0x11A, and the
    // next word stays untouched.
    m.handle({0x00030082, 0x400468, 12, 0, data_start});
    EXPECT_EQ(m.machine.gpu.framebuffers[0].left0, 0x18200000u);
    EXPECT_EQ(m.machine.gpu.mmio[0x11A], 0x18200000u);
    EXPECT_EQ(m.machine.gpu.mmio[0x11B], 0u);

    m.machine.gpu.mmio[0] = 0xCAFE;
    // The read starts one word before the mirror's first offset, 0x400000. That word reads as 0
    // and the second comes from mmio[0], so a range that begins too low is still served.
    m.handle({0x00040080, 0x3FFFFC, 8, 0, data_start + 0x100});
    EXPECT_EQ(m.read(data_start + 0x100), 0u);
    EXPECT_EQ(m.read(data_start + 0x104), 0xCAFEu);

    // Masked: only the mask's bits come from the data.
    m.put(data_start + 0x200, 0x000000FF);
    m.put(data_start + 0x300, 0x0000FFFF);
    m.machine.gpu.mmio[0x11B] = 0x12345678;
    // Bits set in the mask come from the data and the rest keep their old value: (0x12345678 &
    // 0xFFFF0000) | (0x000000FF & 0x0000FFFF) = 0x123400FF.
    m.handle({0x00020084, 0x40046C, 4, 0, data_start + 0x200, 0, data_start + 0x300});
    EXPECT_EQ(m.machine.gpu.mmio[0x11B], 0x123400FFu);
    EXPECT_EQ(m.machine.gpu.framebuffers[0].right0, 0x123400FFu);
}

// Refused ranges answer result 0 and leave a warning, so the log and the unchanged memory are the
// evidence. The 7 in the data buffer serves twice: it must not reach the registers, and the
// refused read must not overwrite it.
TEST(GspRequests, RegisterRangesPastTheMirrorAreRefused) {
    testkit::LogCapture capture("warn");
    GspMachine m;
    m.put(data_start, 7);
    m.handle({0x00030082, 0x400000, 0x7FFFFFFC, 0, data_start});
    m.handle({0x00040080, 0x400000, 0x7FFFFFFC, 0, data_start});
    m.handle({0x00010082, 0x420000, 4, 0, data_start});
    // The offset is inside the mirror, but 132 bytes is more than one write may carry, so the size
    // is refused on its own account.
    m.handle({0x00010082, 0x400000, 132, 0, data_start});
    EXPECT_EQ(m.word(1), 0u);
    EXPECT_EQ(m.machine.gpu.mmio[0], 0u);
    EXPECT_EQ(m.read(data_start), 7u);
    EXPECT_EQ(messages_at(capture, platform::log::Level::Warn, svc::gsp_log_target),
              (std::vector<std::string>{"gsp command 0x03 out of range: offset 0x400000 size 0x7FFFFFFC",
                                        "gsp command 0x04 out of range: offset 0x400000 size 0x7FFFFFFC",
                                        "gsp WriteHWRegs out of range: offset 0x420000 size 0x4",
                                        "gsp WriteHWRegs out of range: offset 0x400000 size 0x84"}));
}

TEST(GspRequests, TheCaptureInfoShowsTheShownBuffers) {
    GspMachine m;
    // The stride comes before the format in this call, while the reply gives the format first:
    // 960, 2 comes back as 2, 960.
    orvane_gpu::set_buffer_swap(m.machine.gpu, 0, 1, 0x18000000, 0x18100000, 960, 2);
    orvane_gpu::set_buffer_swap(m.machine.gpu, 1, 0, 0x20000400, 0, 720, 3);
    // Each screen reports the pair it shows, translated back to virtual addresses: 0x18100000
    // gives 0x1F100000 and 0x20000400 gives 0x14000400. A zero address stays 0 instead of being
    // translated.
    m.handle({0x00180000});
    EXPECT_EQ(m.words(10), (std::vector<std::uint32_t>{0x00180240, 0, 0x1F000000, 0x1F100000, 2, 960, 0x14000400,
                                                       0, 3, 720}));
}

// Covers the two edges of the relay ring: an insert that wraps past slot 51, and one that finds no
// free slot.
TEST(GspSharedMemory, TheRelayRingWrapsAndReportsAFullQueue) {
    GspMachine m;
    std::uint32_t event = m.new_event();
    m.handle({0x00130042, 1, 0, event});
    // Index 50 with count 3 occupies slots 50, 51 and 0, so the new id belongs in slot (50 + 3) %
    // 52 = 1.
    m.put8(relay, 50);
    m.put8(relay + 1, 3);
    svc::raise_gsp_interrupt(m.machine, 5);
    EXPECT_EQ(m.byte(relay + 0xC + 1), 5);
    EXPECT_EQ(m.byte(relay + 1), 4);
    EXPECT_TRUE(m.signalled(event));

    GspMachine full;
    std::uint32_t other = full.new_event();
    full.handle({0x00130042, 1, 0, other});
    // All 52 slots are taken. The id is dropped, the full flag in byte 2 is set, and the event
    // stays unsignalled because nothing was queued.
    full.put8(relay + 1, 52);
    svc::raise_gsp_interrupt(full.machine, 5);
    EXPECT_EQ(full.byte(relay + 2), 1);
    EXPECT_EQ(full.byte(relay + 1), 52);
    EXPECT_FALSE(full.signalled(other));
}

TEST(GspSharedMemory, ARelayHandleThatIsNoEventHoldsNothing) {
    testkit::LogCapture capture("warn");
    GspMachine m;
    // A mutex gives a valid handle of the wrong kind. Registration still answers 0x2A07, but takes
    // no reference on the object, so there is nothing to release later.
    std::uint32_t id = kernel::insert_object(m.machine.kernel, kernel::Mutex{"lock", std::nullopt, 0});
    std::uint32_t handle = kernel::new_handle(m.machine.kernel, id, "lock");
    std::uint32_t refs = m.machine.kernel.objects.slots[id]->refs;
    m.handle({0x00130042, 1, 0, handle});
    EXPECT_EQ(m.word(1), 0x2A07u);
    EXPECT_FALSE(m.machine.gsp.interrupt_event);
    EXPECT_EQ(m.machine.kernel.objects.slots[id]->refs, refs);
    svc::raise_gsp_interrupt(m.machine, 2);
    EXPECT_EQ(m.byte(relay + 1), 1);  // queued, nothing signalled
    EXPECT_EQ(messages_at(capture, platform::log::Level::Warn, svc::gsp_log_target),
              std::vector<std::string>{fmt::format("gsp: the interrupt relay handle 0x{:08X} is not an event", handle)});
}

TEST(GspSharedMemory, WithEveryFcramPageUsedRegistrationAnswersHandleZero) {
    testkit::LogCapture capture("error");
    GspMachine m;
    // No page is left, so the block cannot be allocated. The reply keeps its usual header and
    // result, and handle 0 is the only sign of it for the caller.
    std::ranges::fill(m.machine.memory.physical.fcram_pages, 1);
    m.handle({0x00130042, 1, 0, m.new_event()});
    EXPECT_EQ(m.words(5), (std::vector<std::uint32_t>{0x00130082, 0x2A07, 0, 0, 0}));
    EXPECT_FALSE(m.machine.gsp.shared_memory_handle);
    EXPECT_EQ(messages_at(capture, platform::log::Level::Error, svc::gsp_log_target),
              std::vector<std::string>{"gsp: no free FCRAM page for the shared memory block"});
    // The failed attempt stored no handle, so the next registration tries again and finds page 9.
    m.machine.memory.physical.fcram_pages[9] = 0;
    m.handle({0x00130042, 1, 0, 0});
    EXPECT_NE(m.word(4), 0u);
}

TEST(GspSharedMemory, TheGxQueueRunsFromItsIndexAroundTheRing) {
    GspMachine m;
    // Starts at the last slot. Slot 14 runs, then slot 0, and the index ends at (14 + 2) % 15 = 1
    // with count 0, which makes the header word 1.
    m.gx_header(14, 2);
    m.gx(14, 5);
    m.gx(0, 5);
    svc::run_gx_queue(m.machine);
    EXPECT_EQ(m.read(queue), 1u);
}

TEST(GspSharedMemory, UnknownCommandsWarnAndTheNextOneRuns) {
    testkit::LogCapture capture("warn");
    GspMachine m;
    m.gx_header(0, 2);
    // Command 7 is unknown. It still uses up its place in the queue but raises no interrupt, so
    // the single 6 in the relay belongs to the copy after it.
    m.gx(0, 7);
    m.put(data_start, 0x11223344);
    m.gx(1, 0, {data_start, data_start + 0x100, 4});
    svc::run_gx_queue(m.machine);
    EXPECT_EQ(m.read(data_start + 0x100), 0x11223344u);
    EXPECT_EQ(messages_at(capture, platform::log::Level::Warn, svc::gsp_log_target),
              std::vector<std::string>{"unknown GX command 0x07"});
    EXPECT_EQ(m.relay_ids(), std::vector<std::uint8_t>{6});
}

TEST(GspSharedMemory, AFillWithStartZeroRaisesOnlyTheSecondInterrupt) {
    GspMachine m;
    m.gx_header(0, 1);
    // Slot 2 lies beyond the count of 1 and is not part of this run.
    m.gx(2, 2, {});
    // Two fills share one command, each given as start, value and end. The first start is 0, which
    // skips that fill and its interrupt. The second covers 0x1F000000 up to but not including
    // 0x1F000008, so the word at the end address stays 0.
    m.gx(0, 2, {0, 0x11, 0x1F000100, 0x1F000000, 0xAABBCCDD, 0x1F000008, 2u << 24});
    svc::run_gx_queue(m.machine);
    EXPECT_EQ(m.relay_ids(), std::vector<std::uint8_t>{1});
    EXPECT_EQ(m.read(0x1F000004), 0xAABBCCDDu);
    EXPECT_EQ(m.read(0x1F000008), 0u);
}

TEST(GspSharedMemory, FramebufferInformationIsAppliedAndAcknowledged) {
    GspMachine m;
    // Index 1 with the new-data flag set. Entry 1 starts at 4 + 28 = 0x20 in the record, and its
    // left address, right address, stride and format follow from 0x24.
    m.put(info, 0x00000101);
    m.put(info + 0x224 - 0x200, 0x1F000000);
    m.put(info + 0x228 - 0x200, 0x1F046500);
    m.put(info + 0x22C - 0x200, 720);
    m.put(info + 0x230 - 0x200, 0x42);
    svc::apply_framebuffer_info(m.machine);
    core::FramebufferConfig expected{0, 0, 0x18000000, 0x18046500, 720, 0x42, 1};
    EXPECT_EQ(m.machine.gpu.framebuffers[0], expected);
    // Only the flag byte is cleared, 0x101 becoming 1; the index stays for the game to read.
    EXPECT_EQ(m.read(info), 1u);
    // The second record has no flag set, so its screen keeps its defaults.
    EXPECT_EQ(m.machine.gpu.framebuffers[1], core::FramebufferConfig{});
}

// A record holds entries 0 and 1 only. An index byte past them names words
// far beyond the record (here two guard pages after the block, filled with
// framebuffer addresses): nothing is applied or recorded from them.
TEST(GspSharedMemory, AnEntryIndexPastTheRecordIsRefused) {
    GspMachine m;
    mem::map_range(m.memory(), block + mem::page_size, block_physical + mem::page_size, 2 * mem::page_size, 3,
                   mem::MemoryState::Shared);
    // Entry 255 would start at 4 + 28 * 255 = 0x1BE8 in the record, which is block + 0x1DE8 and
    // inside these pages. A read that followed the index would therefore find plausible addresses
    // instead of failing on unmapped memory.
    for (std::uint32_t at = block + mem::page_size; at < block + 3 * mem::page_size; at += 4) m.put(at, 0x1F000000);
    for (std::uint32_t screen = 0; screen < 2; ++screen) m.put(info + 0x40 * screen, 0x000001FF);
    svc::apply_framebuffer_info(m.machine);
    EXPECT_EQ(m.machine.gpu.framebuffers[0], core::FramebufferConfig{});
    EXPECT_EQ(m.machine.gpu.framebuffers[1], core::FramebufferConfig{});
    // A refused record is not acknowledged either, so the flag stays set.
    EXPECT_EQ(m.read(info), 0x1FFu);
    EXPECT_EQ(m.read(info + 0x40), 0x1FFu);

    m.put(data_start, 0xABCD);
    m.gx_header(0, 1);
    m.gx(0, 0, {data_start, data_start + 0x10, 4});
    // The trigger request looks at the same records. A bad index must not be noted as a pending
    // flip, and the queue has to run at once, not wait for the vblank.
    m.handle({0x000C0000});
    EXPECT_FALSE(m.machine.gsp.pending_flips[0]);
    EXPECT_FALSE(m.machine.gsp.pending_flips[1]);
    EXPECT_FALSE(m.machine.gsp.queue_deferred);
    EXPECT_EQ(m.read(data_start + 0x10), 0xABCDu);
}

TEST(GspSharedMemory, WhileTheBlockIsUnmappedNothingHappens) {
    GspMachine m;
    // Clears only the service's address. The memory itself stays mapped, so the test can still see
    // whether anything was written to it.
    m.machine.gsp.shared_memory_address = 0;
    m.gx_header(0, 1);
    m.put(info, 0x00000101);
    svc::raise_gsp_interrupt(m.machine, 2);
    svc::run_gx_queue(m.machine);
    svc::apply_framebuffer_info(m.machine);
    m.handle({0x000C0000});
    EXPECT_EQ(m.read(relay), 0u);
    // Still index 0 and count 1: the command was not consumed.
    EXPECT_EQ(m.read(queue), 0x100u);
    EXPECT_EQ(m.read(info), 0x101u);
    EXPECT_EQ(m.machine.gpu.framebuffers[0], core::FramebufferConfig{});
}

// The run has to be bounded by the ring size and not by the header, which commands can rewrite.
// Otherwise this queue would never drain.
TEST(GspSharedMemory, AQueueThatRewritesItsHeaderRunsOneRingAtMost) {
    GspMachine m;
    // The bytes 00 01 00 00 (index 0, count 1) copied over the header keep
    // the queue full after every command.
    m.put(data_start, 0x00000100);
    m.gx_header(0, 1);
    // Every slot holds the same copy, so whichever index the run continues from, it refills the
    // header again.
    for (std::uint32_t k = 0; k < 15; ++k) m.gx(k, 0, {data_start, queue, 4});
    m.handle({0x000C0000});
    EXPECT_EQ(m.word(0), 0x000C0040u);
    // One interrupt per copy, hence 15 commands, one pass of the ring.
    EXPECT_EQ(m.relay_ids().size(), 15u);
    EXPECT_EQ(m.read(queue), 0x100u);
}

// Overlapping copies in both directions, short and long. At 0x1800 the 0x3000-byte ranges still
// share half their length.
TEST(GspDma, CopiesGiveMemmovesBytesAfterBothWriteBacks) {
    for (std::int32_t shift : {8, -8, 0x1800, -0x1800}) {
        GspMachine m;
        auto owned = std::make_unique<testkit::RecordingRasterizer>();
        // Ownership moves to the GPU on the next line; this reference stays valid because the
        // machine outlives its use in the loop body.
        testkit::RecordingRasterizer& rasterizer = *owned;
        m.machine.gpu.rasterizer = std::move(owned);
        std::vector<std::uint8_t> bytes(data_size);
        std::iota(bytes.begin(), bytes.end(), 0);
        mem::write_bytes(m.memory(), data_start, bytes);
        std::uint32_t source = data_start + 0x2000;
        // The cast turns a negative shift into its value modulo 2^32, so adding it subtracts: -8
        // becomes 0xFFFFFFF8.
        std::uint32_t destination = source + static_cast<std::uint32_t>(shift);
        std::uint32_t size = 0x3000;
        std::vector<std::uint8_t> expected = bytes;
        std::memmove(expected.data() + (destination - data_start), expected.data() + 0x2000, size);
        m.handle({0x00070100, source, destination, size});
        EXPECT_EQ(m.bytes(data_start, data_size), expected) << shift;
        // Compares the whole call list, so the order, source before destination, and the absence
        // of other calls are both checked.
        EXPECT_EQ(rasterizer.calls,
                  (std::vector<std::string>{fmt::format("write_back_range 0x{:08X} {}", source, size),
                                            fmt::format("write_back_range 0x{:08X} {}", destination, size)}));
        EXPECT_EQ(m.relay_ids(), std::vector<std::uint8_t>{6});
    }
}

TEST(GspDma, UnmappedSourcePagesReadAsZeroAndUnmappedDestinationsAreSkipped) {
    GspMachine m;
    std::vector<std::uint8_t> ones(0x2000, 1);
    mem::write_bytes(m.memory(), data_start, ones);
    // Source: one unmapped page, then the data area; the bytes move as by
    // memmove.
    svc::gsp_dma_copy(m.machine, data_start - 0x1000, data_start, 0x2000);
    EXPECT_EQ(m.bytes(data_start, 0x1000), std::vector<std::uint8_t>(0x1000, 0));
    EXPECT_EQ(m.bytes(data_start + 0x1000, 0x1000), std::vector<std::uint8_t>(0x1000, 1));
    std::vector<std::uint8_t> twos(0x1000, 2);
    mem::write_bytes(m.memory(), data_start + 0x7000, twos);
    // The source page is mapped in full, but the destination runs past the data area after 0x800
    // bytes. The mapped half is written and the rest dropped.
    svc::gsp_dma_copy(m.machine, data_start + 0x7000, data_start + 0x7800, 0x1000);
    EXPECT_EQ(m.bytes(data_start + 0x7800, 0x800), std::vector<std::uint8_t>(0x800, 2));
}

TEST(GspDma, AHugeCopyFinishesWithSmallBuffers) {
    GspMachine m;
    testkit::mark_allocations();
    // The copy is 64 MiB and no single allocation may exceed 1 MiB, so the implementation has to
    // work in pieces instead of buffering the whole range.
    svc::gsp_dma_copy(m.machine, 0x14000000, 0x18000000, 64u << 20);
    EXPECT_LE(testkit::allocations_since_mark().largest, 1u << 20);
}

// Triggers the queue under two different flips within one frame. The first flip is noted and its
// queue runs at once; the second names another entry, so its queue has to wait until the vblank
// has applied the new information.
TEST(GspFrames, TwoDifferentFlipsInOneFrameDeferTheQueueToTheVblank) {
    GspMachine m;
    m.machine.gpu_hooks = std::make_unique<core::SoftwareGpuHooks>();
    // With no threads and no current one, run_frame executes no guest code, and the relay entries
    // checked below come from the queue and the vblank alone.
    m.machine.kernel.threads.clear();
    m.machine.kernel.current.reset();
    std::uint32_t event = m.new_event();
    m.handle({0x00130042, 1, 0, event});
    m.put(info, 0x00000100);
    m.put(info + 8, 0x1F000000);
    // Entries are 28 bytes apart, so this is the left address of entry 1.
    m.put(info + 8 + 28, 0x1F100000);
    m.put(data_start, 0xABCD);
    m.gx_header(0, 1);
    m.gx(0, 0, {data_start, data_start + 0x10, 4});
    m.handle({0x000C0000});
    EXPECT_EQ(m.read(data_start + 0x10), 0xABCDu);
    EXPECT_FALSE(m.machine.gsp.queue_deferred);

    // The index goes from 0 to 1 while flip 0 is still pending, and that difference causes the
    // deferral.
    m.put(info, 0x00000101);
    m.gx_header(1, 1);
    m.gx(1, 0, {data_start, data_start + 0x20, 4});
    m.handle({0x000C0000});
    EXPECT_TRUE(m.machine.gsp.queue_deferred);
    EXPECT_EQ(m.read(data_start + 0x20), 0u);
    // A third trigger in the same frame runs nothing either.
    m.handle({0x000C0000});
    EXPECT_EQ(m.read(data_start + 0x20), 0u);

    EXPECT_EQ(core::run_frame(m.machine), core::FrameOutcome::Completed);
    // The vblank applied the information, ran the queue, then raised 2 and 3.
    EXPECT_EQ(m.machine.gpu.framebuffers[0].left1, 0x18100000u);
    EXPECT_EQ(m.read(data_start + 0x20), 0xABCDu);
    // The first 6 is the copy that ran at once, the second the deferred one.
    EXPECT_EQ(m.relay_ids(), (std::vector<std::uint8_t>{6, 6, 2, 3}));
    EXPECT_FALSE(m.machine.gsp.queue_deferred);
    EXPECT_FALSE(m.machine.gsp.pending_flips[0]);
}

}  // namespace
