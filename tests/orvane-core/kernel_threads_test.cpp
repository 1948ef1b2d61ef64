// Creating and ending threads, their TLS pages and the resource-limit
// figures.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kernel_fixture.h"
#include "orvane_core/kernel/resources.h"

namespace {

using namespace orvane_core::kernel;
namespace mem = orvane_core::memory;
using kernel_test::add_mutex;
using kernel_test::add_thread;
using kernel_test::block_on;

// Registers not named in the expected array must be zero: only r0 (the argument), r13 (stack), r14
// and r15 (entry) are set. The status word 0x1F is System mode with the Thumb bit and the
// interrupt masks clear, and fpexc has only bit 30, the VFP enable bit. The processor number -2 is
// kept as given, not turned into a core index.
TEST(CreateThread, StartsWithTheRecordAThreadBeginsWith) {
    testkit::LogCapture log;
    Kernel k = new_kernel();
    std::uint32_t index = create_thread(k, "main", 0x00100000, 0x10000000, 0xAB, 48, -2);
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(log.contains("created thread 0 'main' entry=0x00100000 sp=0x10000000 prio=48"));
    const Thread& t = k.threads[0];
    std::array<std::uint32_t, 16> regs{};
    regs[0] = 0xAB;
    regs[13] = 0x10000000;
    regs[14] = 0xFFFFFFF0;
    regs[15] = 0x00100000;
    EXPECT_EQ(t.regs, regs);
    EXPECT_EQ(t.flags.mode, orvane_cpu::Mode::System);
    EXPECT_EQ(orvane_cpu::psr_word(t.flags), 0x1Fu);
    EXPECT_EQ(t.fpexc, 0x40000000u);
    EXPECT_EQ(t.fpscr, 0u);
    EXPECT_EQ(t.tls, 0x1FF82000u);
    EXPECT_EQ(t.thread_register, 0x1FF82000u);
    EXPECT_EQ(t.state, ThreadState::Ready);
    EXPECT_EQ(t.processor, -2);
    EXPECT_TRUE(t.fresh_slice);
    EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(k.thread_count, 1u);
    EXPECT_TRUE(k.reschedule);
}

// Bit 0 of the entry selects Thumb and is removed from the program counter, while `entry` keeps
// the raw value: 0x00200003 gives Thumb, pc 0x00200002 and entry 0x00200003. The priority is
// compared as unsigned, so 0xFFFFFFFF ends up at 63 like any other value above the range, not at 0
// as a signed clamp would give.
TEST(CreateThread, TakesTheThumbBitFromTheEntryAndClampsThePriorityUnsigned) {
    struct Case {
        std::uint32_t entry;
        std::uint32_t priority;
        bool thumb;
        std::uint32_t pc;
        std::uint32_t clamped;
    };
    const Case cases[] = {
        {0x00100001, 0xFFFFFFFF, true, 0x00100000, 63},  // -1 from the guest
        {0x00100000, 64, false, 0x00100000, 63},
        {0x00200003, 63, true, 0x00200002, 63},
        {0x00100000, 0, false, 0x00100000, 0},
        {0x00100000, 0x18, false, 0x00100000, 0x18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.entry << " " << c.priority);
        Kernel k = new_kernel();
        create_thread(k, "t", c.entry, 0x10000000, 0, c.priority, 0);
        const Thread& t = k.threads[0];
        EXPECT_EQ(t.flags.t, c.thumb);
        EXPECT_EQ(t.regs[15], c.pc);
        EXPECT_EQ(t.entry, c.entry);
        EXPECT_EQ(t.priority, c.clamped);
    }
}

// Blocks lie 0x200 apart, so new ones come at 0x1FF82000, 0x1FF82200 and 0x1FF82400. An ended
// thread's block goes into `free_tls`, and creation takes from there before it extends the range.
TEST(CreateThread, HandsOutTlsBlocksAndReusesThoseOfEndedThreads) {
    Kernel k = new_kernel();
    EXPECT_EQ(k.threads[add_thread(k)].tls, 0x1FF82000u);
    EXPECT_EQ(k.threads[add_thread(k)].tls, 0x1FF82200u);
    exit_thread(k, 0);
    EXPECT_EQ(k.free_tls.count(0x1FF82000), 1u);
    std::uint32_t third = add_thread(k);
    EXPECT_EQ(k.threads[third].tls, 0x1FF82000u);
    EXPECT_TRUE(k.free_tls.empty());
    EXPECT_EQ(k.threads[add_thread(k)].tls, 0x1FF82400u);
    // Four threads were created but one took over a freed block, so the count stands at 3. It
    // counts distinct blocks handed out, and reuse must not raise it, or the next new address
    // would skip a block.
    EXPECT_EQ(k.tls_count, 3u);
}

// An exited thread keeps its table slot for as long as its Thread object is referenced, because a
// holder of the handle may still ask about the ended thread. Giving the index away earlier would
// make that handle name a different thread.
TEST(CreateThread, ReusesAnExitedIndexOnlyOnceNobodyHoldsItsThreadObject) {
    Kernel k = new_kernel();
    add_thread(k);
    std::uint32_t object = thread_object(k, 0);
    std::uint32_t handle = new_handle(k, object, "Thread");
    exit_thread(k, 0);

    // The handle still names the ended thread: a new index.
    EXPECT_EQ(add_thread(k), 1u);
    EXPECT_EQ(k.threads.size(), 2u);

    // Closing the handle drops the last outside reference. The next creation may then take index 0
    // again, and the table stays at two entries.
    close_handle(k, handle);
    std::uint32_t reused = add_thread(k);
    EXPECT_EQ(reused, 0u);
    EXPECT_EQ(k.threads.size(), 2u);
    EXPECT_EQ(object_at(k, object), nullptr);  // the old Thread object dropped
    EXPECT_FALSE(k.thread_objects.contains(0));
    // Ids keep counting across reuse: the threads got 0, 1 and now 2, although the last one sits
    // at index 0. An id therefore tells two successive owners of a slot apart, which the index
    // alone cannot.
    EXPECT_EQ(k.threads[0].id, 2u);
    EXPECT_EQ(k.threads[0].state, ThreadState::Ready);
    EXPECT_EQ(k.threads[0].index, 0u);
}

// Arbiter waiters are stored as pairs of thread index and address. Entries left by the ended
// thread would be taken for waits of the new thread at the same index, so both entries of thread 0
// must go while the one of thread 1 keeps its place.
TEST(CreateThread, ReusingAnIndexDropsItFromArbiterQueues) {
    Kernel k = new_kernel();
    add_thread(k);
    add_thread(k);
    std::uint32_t arbiter =
        insert_object(k, AddressArbiter{"", {{0, 0x100}, {1, 0x104}, {0, 0x108}}});
    exit_thread(k, 0);
    add_thread(k);
    EXPECT_EQ(std::get<AddressArbiter>(*object_at(k, arbiter)).waiters,
              (std::vector<ArbiterWaiter>{{1, 0x104}}));
}

// Cause: an entry of `thread_objects` whose slot had been reused by another
// object was released as if it were the thread's own.
TEST(CreateThread, AStaleThreadObjectEntryDoesNotReleaseAnotherObject) {
    Kernel k = new_kernel();
    add_thread(k);
    exit_thread(k, 0);
    std::uint32_t event = kernel_test::add_event(k);
    std::uint32_t handle = new_handle(k, event, "Event");
    k.thread_objects[0] = event;  // as a state that disagrees with itself might hold
    // The index is still reused although its entry names an object with an open handle, since that
    // object is an event and not the Thread object of index 0. The handle's single reference must
    // survive untouched.
    EXPECT_EQ(add_thread(k), 0u);
    EXPECT_EQ(resolve_handle(k, handle), event);
    EXPECT_EQ(kernel_test::refs(k, event), 1u);
}

// A thread that ends while blocked has to be taken out of its wait as well as marked Exited.
// Otherwise a later scheduling pass could wake it, and the references its wait holds would never
// be given back.
TEST(ExitThread, EndsTheWaitFreesItsMutexesAndLeavesNoCurrentThread) {
    testkit::LogCapture log;
    Kernel k = new_kernel();
    create_thread(k, "worker", 0x00100000, 0x10000000, 0, 0x30, 0);
    add_thread(k);
    // Owner 0 with a lock count of 3. Exit clears owner and count in one go, however deeply the
    // mutex was locked, while `other`, owned by thread 1, must stay as it is.
    std::uint32_t held = insert_object(k, Mutex{"lock", 0, 3});
    std::uint32_t other = add_mutex(k, 1, 1);
    std::uint32_t event = kernel_test::add_event(k);
    // The event has no handle, so this wait holds the only reference to it. Ending the wait is
    // what frees it, hence the null lookup further down.
    block_on(k, 0, {event}, false, 100, 0);
    k.threads[0].wait_kind = WaitKind::WaitSynchronization1;
    k.current = 0;
    // Creating threads sets this flag, so it is cleared here to show that the exit itself asks for
    // a new scheduling pass.
    k.reschedule = false;

    exit_thread(k, 0);
    const Thread& t = k.threads[0];
    EXPECT_EQ(t.state, ThreadState::Exited);
    EXPECT_TRUE(t.wait_list.empty());
    EXPECT_FALSE(t.wake_tick);
    EXPECT_FALSE(t.wait_kind);
    EXPECT_FALSE(t.outcome);
    EXPECT_EQ(object_at(k, event), nullptr);
    EXPECT_FALSE(std::get<Mutex>(*object_at(k, held)).owner);
    EXPECT_EQ(std::get<Mutex>(*object_at(k, held)).count, 0u);
    EXPECT_EQ(std::get<Mutex>(*object_at(k, other)).owner, 1u);
    EXPECT_FALSE(k.current);
    EXPECT_TRUE(k.reschedule);
    EXPECT_TRUE(log.contains("thread worker ended holding lock, it goes to whoever waits on it"));

    exit_thread(k, 40);  // past the table: nothing
    EXPECT_EQ(k.threads.size(), 2u);
}

// Both Ready and Running count as runnable, Sleeping does not. With no current thread nothing is
// excluded, so a single Ready thread is enough; once that thread is current, the answer turns
// false until another one can run.
TEST(OtherRunnable, LooksAtEveryThreadButTheCurrentOne) {
    Kernel k = new_kernel();
    EXPECT_FALSE(other_runnable(k));
    add_thread(k);
    EXPECT_TRUE(other_runnable(k));
    k.current = 0;
    EXPECT_FALSE(other_runnable(k));
    add_thread(k);
    k.threads[1].state = ThreadState::Sleeping;
    EXPECT_FALSE(other_runnable(k));
    k.threads[1].state = ThreadState::Running;
    EXPECT_TRUE(other_runnable(k));
    EXPECT_EQ(current_thread(k), &k.threads[0]);
}

// TLS pages.

std::uint8_t guest_byte(mem::Memory& memory, std::uint32_t address) {
    std::array<std::uint8_t, 1> b{};
    mem::read_bytes(memory, address, b);
    return b[0];
}

// The page holds the blocks of several threads, so only the first call maps it. Each call zeroes
// just the 0x200 bytes of its own thread; clearing the whole page on a later call would wipe the
// TLS of threads already running.
TEST(AllocTlsPage, MapsTheFirstFreeBasePageAndLaterOnlyZeroesTheBlock) {
    orvane_core::Machine m = kernel_test::fresh_machine();
    Kernel& k = m.kernel;
    add_thread(k);
    add_thread(k);
    const mem::Region base = m.memory.physical.regions[mem::region_base];
    // The first base page is taken already; the next one is free.
    m.memory.physical.fcram_pages[base.first_page] = 1;
    // One page past the start of the base region, because the region's first page was just marked
    // as taken.
    std::uint32_t expected = mem::fcram_base + mem::page_size * (base.first_page + 1);
    // Stale bytes in the physical page must not show through.
    *mem::physical_pointer(m.memory.physical, expected + 0x10, 1) = 0xEE;

    alloc_tls_page(m.memory, k.threads[0]);
    auto mapping = mem::find_mapping(m.memory, 0x1FF82000);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->physical, expected);
    EXPECT_EQ(mapping->size, 0x1000u);
    EXPECT_EQ(mapping->permissions, 3u);
    EXPECT_EQ(mapping->state, mem::MemoryState::Locked);
    EXPECT_EQ(m.memory.physical.fcram_pages[base.first_page + 1], 1);
    EXPECT_EQ(guest_byte(m.memory, 0x1FF82010), 0);

    // Fill the page, then make the second thread's block usable.
    std::vector<std::uint8_t> junk(0x1000, 0x5A);
    mem::write_bytes(m.memory, 0x1FF82000, junk);
    // The usage is noted before the second call, as an unchanged figure proves that the existing
    // mapping was reused.
    std::uint32_t used = mem::fcram_region_used(m.memory.physical, mem::region_base);
    alloc_tls_page(m.memory, k.threads[1]);
    EXPECT_EQ(mem::fcram_region_used(m.memory.physical, mem::region_base), used);  // no page taken
    // The second block covers 0x1FF82200 to 0x1FF823FF. The four reads take its first and last
    // byte, which must be zero, and the bytes directly on either side, which must still hold the
    // junk.
    EXPECT_EQ(guest_byte(m.memory, 0x1FF821FF), 0x5A);
    EXPECT_EQ(guest_byte(m.memory, 0x1FF82200), 0);
    EXPECT_EQ(guest_byte(m.memory, 0x1FF823FF), 0);
    EXPECT_EQ(guest_byte(m.memory, 0x1FF82400), 0x5A);
}

// Running out of pages is reported through the log alone: the call returns normally and leaves no
// mapping behind, not even a partial one. The thread still has its TLS address, but nothing backs
// it.
TEST(AllocTlsPage, AnEmptyBaseRegionMapsNothingAndLogs) {
    testkit::LogCapture log;
    orvane_core::Machine m = kernel_test::fresh_machine();
    m.memory = mem::new_memory(0, 0x6000000);  // 96 MiB for the application
    ASSERT_EQ(m.memory.physical.regions[mem::region_base].page_count, 0u);
    add_thread(m.kernel);
    alloc_tls_page(m.memory, m.kernel.threads[0]);
    EXPECT_FALSE(mem::find_mapping(m.memory, 0x1FF82000));
    EXPECT_TRUE(m.memory.mappings.empty());
    EXPECT_EQ(log.messages("orvane_core"), (std::vector<std::string>{"created thread 0 'thread0' entry=0x00100000 "
                                                                     "sp=0x10000000 prio=48",
                                                                     "out of memory allocating a TLS page"}));
}

// Resource limits.

constexpr std::uint32_t arrays = 0x08000000;  // categories here, values a page above
constexpr std::uint32_t values = arrays + 0x1000;

// The two pages come from the application region and so count as memory in use there. The test of
// the values in use relies on exactly these 0x2000 bytes, so a change of size here changes its
// expected result.
orvane_core::Machine machine_with_arrays() {
    orvane_core::Machine m = kernel_test::fresh_machine();
    auto block = mem::fcram_alloc_bottom(m.memory.physical, mem::region_application, 0x2000);
    mem::map_range(m.memory, arrays, block->address, 0x2000, 3, mem::MemoryState::Private);
    return m;
}

// Also loads the registers the call reads: r0 the output array, r2 the category array, r3 the
// number of entries.
void set_categories(orvane_core::Machine& m, const std::vector<std::uint32_t>& categories) {
    for (std::size_t i = 0; i < categories.size(); ++i) {
        mem::write_u32(m.memory, arrays, static_cast<std::uint32_t>(4 * i), categories[i]);
    }
    m.cpu.regs[0] = values;
    m.cpu.regs[2] = arrays;
    m.cpu.regs[3] = static_cast<std::uint32_t>(categories.size());
}

// Each value is 64 bits wide, stored as two words with the low one first, so entry i starts at
// byte 8 * i.
std::vector<std::uint64_t> read_values(orvane_core::Machine& m, std::size_t count) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t low = mem::read_u32(m.memory, values, static_cast<std::uint32_t>(8 * i));
        std::uint64_t high = mem::read_u32(m.memory, values, static_cast<std::uint32_t>(8 * i + 4));
        out.push_back(low | high << 32);
    }
    return out;
}

TEST(ResourceLimitValues, WritesTheLimitsOfEveryCategory) {
    orvane_core::Machine m = machine_with_arrays();
    std::vector<std::uint32_t> categories{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    set_categories(m, categories);
    // Offset 76 is the high word of entry 9, whose category has a limit of 0. If only low words
    // were written, the entry would read back as 0xFFFFFFFF00000000.
    mem::write_u32(m.memory, values, 8 * 9 + 4, 0xFFFFFFFF);  // overwritten with the high word
    resource_limit_values(m, false);
    std::uint64_t region = std::uint64_t{m.memory.physical.regions[0].page_count} * 4096;
    EXPECT_EQ(read_values(m, categories.size()),
              (std::vector<std::uint64_t>{24, region, 128, 128, 64, 32, 16, 32, 8, 0, 0}));
    EXPECT_EQ(region, 0x4000000u);
    EXPECT_EQ(m.cpu.regs[0], 0u);
}

// Category 1 gives the two pages taken by the array setup, and category 2 gives 2 because one of
// the three threads has exited. Category 0 reports 24 here just as it does for the limits, and an
// unknown category gives 0 without failing the call.
TEST(ResourceLimitValues, WritesWhatIsInUse) {
    orvane_core::Machine m = machine_with_arrays();
    m.kernel.memory_region = mem::region_application;
    add_thread(m.kernel);
    add_thread(m.kernel);
    add_thread(m.kernel);
    exit_thread(m.kernel, 1);
    set_categories(m, {1, 2, 3, 0, 0xFFFFFFFF});
    resource_limit_values(m, true);
    EXPECT_EQ(read_values(m, 5), (std::vector<std::uint64_t>{0x2000, 2, 0, 24, 0}));
    EXPECT_EQ(m.cpu.regs[0], 0u);
}

TEST(ResourceLimitValues, ACountOfZeroReadsAndWritesNothing) {
    orvane_core::Machine m = machine_with_arrays();
    m.cpu.regs[0] = 0x00700000;  // unmapped: any access would be noted
    m.cpu.regs[2] = 0x00600000;
    m.cpu.regs[3] = 0;
    resource_limit_values(m, false);
    EXPECT_EQ(m.memory.unmapped_accesses, 0u);
    EXPECT_EQ(m.cpu.regs[0], 0u);
}

// Reads of unmapped memory give 0, so every entry is taken as category 0 and yields 24. All three
// accesses are counted against the page, but the log gets a single message.
TEST(ResourceLimitValues, AnUnmappedCategoryArrayReadsCategoryZero) {
    testkit::LogCapture log;
    orvane_core::Machine m = machine_with_arrays();
    m.cpu.regs[0] = values;
    m.cpu.regs[2] = 0x00600000;
    m.cpu.regs[3] = 3;
    resource_limit_values(m, false);
    EXPECT_EQ(read_values(m, 3), (std::vector<std::uint64_t>{24, 24, 24}));
    EXPECT_EQ(m.memory.unmapped_pages.at(0x00600000), 3u);
    EXPECT_EQ(log.messages("orvane_core::memory"),
              (std::vector<std::string>{"access to unmapped guest address 0x00600000"}));
}

TEST(ResourceLimitValues, AnUnmappedOutputArrayDropsTheWrites) {
    orvane_core::Machine m = machine_with_arrays();
    set_categories(m, {2, 4});
    m.cpu.regs[0] = 0x00700000;
    resource_limit_values(m, false);
    // Two values of two words each make four dropped writes. The call still reports success in r0.
    EXPECT_EQ(m.memory.unmapped_pages.at(0x00700000), 4u);
    EXPECT_EQ(m.cpu.regs[0], 0u);
}

// The region number indexes a table of three, so it has to be checked before use. With 7, both the
// limit and the amount in use come out as 0.
TEST(ResourceLimitValues, ARegionNumberPastTheThreeRegionsCommitsNothing) {
    orvane_core::Machine m = machine_with_arrays();
    m.kernel.memory_region = 7;
    EXPECT_EQ(resource_limit_value(m, 1, false), 0u);
    EXPECT_EQ(resource_limit_value(m, 1, true), 0u);
}

}  // namespace
