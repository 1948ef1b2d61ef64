// Kernel objects, their reference counts, handles and the pseudo-handles.
#include <gtest/gtest.h>

#include <vector>

#include "orvane_core/kernel/kernel.h"

namespace {

using namespace orvane_core::kernel;

Event event(const char* name) { return Event{name, false, ResetType::OneShot}; }

bool live(const Kernel& k, std::uint32_t id) { return object_at(k, id) != nullptr; }

// Only for ids known to be live: unlike object_at, it has no answer for an empty slot.
std::uint32_t refs(const Kernel& k, std::uint32_t id) { return k.objects.slots.at(id)->refs; }

// The kind number is the position in the variant, so reordering its alternatives would change
// these names. Anything past the last kind, 10, reads as Unknown.
TEST(KindName, NamesEveryKindInOrder) {
    const char* names[] = {"Thread",        "Event",         "Mutex",      "Semaphore", "Timer",        "AddressArbiter",
                           "SharedMemory",  "ClientSession", "ClientPort", "Process",   "ResourceLimit"};
    for (std::uint32_t kind = 0; kind < 11; ++kind) EXPECT_EQ(kind_name(kind), names[kind]) << kind;
    EXPECT_EQ(kind_name(11), "Unknown");
    EXPECT_EQ(kind_of(KernelObject{ClientPort{"srv:"}}), 8u);
    EXPECT_EQ(kind_of(KernelObject{ResourceLimit{}}), 10u);
}

// The whole word is compared: 0x101 would become Sticky if it were cut down to its low byte.
TEST(ResetTypeFromGuest, AnythingButOneAndTwoIsOneShot) {
    EXPECT_EQ(reset_type_from_guest(0), ResetType::OneShot);
    EXPECT_EQ(reset_type_from_guest(1), ResetType::Sticky);
    EXPECT_EQ(reset_type_from_guest(2), ResetType::Pulse);
    EXPECT_EQ(reset_type_from_guest(3), ResetType::OneShot);
    EXPECT_EQ(reset_type_from_guest(0x101), ResetType::OneShot);
}

// Numbering starts at 0x10000 and closing does not turn it back: after 0x10000 is closed the next
// handle is 0x10002. A stale handle therefore can't come to name a newer object. The name goes
// with the handle, while the object lives on through 0x10001.
TEST(Handles, CountUpAndAreNeverReused) {
    Kernel k = new_kernel();
    std::uint32_t id = insert_object(k, event("a"));
    EXPECT_EQ(new_handle(k, id, "a"), 0x10000u);
    EXPECT_EQ(new_handle(k, id, "a"), 0x10001u);
    close_handle(k, 0x10000);
    EXPECT_EQ(new_handle(k, id, "a"), 0x10002u);
    EXPECT_FALSE(resolve_handle(k, 0x10000));
    EXPECT_EQ(resolve_handle(k, 0x10001), id);
    EXPECT_FALSE(k.handles.names.contains(0x10000));
    EXPECT_EQ(k.handles.names.at(0x10002), "a");
}

// A new object starts without references and each handle adds one, so the second close is the one
// that frees the slot.
TEST(Handles, TwoHandlesKeepTheObjectUntilBothClose) {
    Kernel k = new_kernel();
    std::uint32_t id = insert_object(k, event("shared"));
    std::uint32_t first = new_handle(k, id, "shared");
    std::uint32_t second = new_handle(k, id, "copy");
    EXPECT_EQ(refs(k, id), 2u);
    close_handle(k, first);
    EXPECT_TRUE(live(k, id));
    close_handle(k, second);
    EXPECT_FALSE(live(k, id));
    EXPECT_EQ(k.objects.free, (std::vector<std::uint32_t>{id}));
    // Closing again, or closing a handle never made, changes nothing.
    close_handle(k, second);
    // A second entry for the same slot in the free list would later hand that slot to two objects.
    close_handle(k, 0x12345);
    EXPECT_EQ(k.objects.free, (std::vector<std::uint32_t>{id}));
}

// Freed slots form a stack. Releasing 0 and then 1 gives back 1, then 0, and only then does the
// table grow to slot 3.
TEST(ObjectTable, ReusesTheLastFreedSlotFirst) {
    Kernel k = new_kernel();
    EXPECT_EQ(insert_object(k, event("0")), 0u);
    EXPECT_EQ(insert_object(k, event("1")), 1u);
    EXPECT_EQ(insert_object(k, event("2")), 2u);
    // The event has no references, so a single release frees it at once instead of counting below
    // zero.
    release_object(k, 0);
    release_object(k, 1);
    EXPECT_EQ(insert_object(k, event("x")), 1u);
    EXPECT_EQ(insert_object(k, event("y")), 0u);
    EXPECT_EQ(insert_object(k, event("z")), 3u);
    EXPECT_EQ(std::get<Event>(*object_at(k, 0)).name, "y");
}

TEST(ObjectTable, ReleaseAtZeroFreesAndBadIdsAreIgnored) {
    Kernel k = new_kernel();
    std::uint32_t id = insert_object(k, event("never referenced"));
    std::uint32_t kept = insert_object(k, event("kept"));
    new_handle(k, kept, "kept");
    release_object(k, id);
    EXPECT_FALSE(live(k, id));
    // Comparing whole kernels also covers the free list and the other object's count, not just the
    // slot that was named.
    Kernel before = k;
    release_object(k, id);   // a freed slot
    release_object(k, 99);   // past the table
    EXPECT_EQ(k, before);
    EXPECT_EQ(refs(k, kept), 1u);
}

// Callers can test one null pointer for three cases: an object of another kind, an id past the
// table and a freed slot.
TEST(ObjectTable, WrongKindAndDeadIdsReadAsNoObject) {
    Kernel k = new_kernel();
    std::uint32_t id = insert_object(k, Mutex{"m", 3u, 1});
    EXPECT_NE(object_as<Mutex>(k, id), nullptr);
    EXPECT_EQ(object_as<Event>(k, id), nullptr);
    EXPECT_EQ(object_as<Mutex>(k, id + 1), nullptr);
    release_object(k, id);
    EXPECT_EQ(object_as<Mutex>(k, id), nullptr);
}

// The first use creates the object and later uses find it through process_object. Its one
// reference belongs to the kernel, since no handle was made, and keeps it alive between uses.
TEST(PseudoHandles, ProcessIsMadeOnceAndHeld) {
    Kernel k = new_kernel();
    auto first = resolve_handle(k, 0xFFFF8001);
    auto second = resolve_handle(k, 0xFFFF8001);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(k.objects.slots.size(), 1u);
    EXPECT_NE(object_as<Process>(k, *first), nullptr);
    EXPECT_EQ(refs(k, *first), 1u);
    EXPECT_EQ(k.process_object, first);
}

TEST(PseudoHandles, CurrentThreadNamesOneObjectPerThread) {
    Kernel k = new_kernel();
    // Without a current thread the pseudo-handle names nothing, and the failed lookup must not
    // leave an object behind.
    EXPECT_FALSE(resolve_handle(k, 0xFFFF8000));
    EXPECT_TRUE(k.objects.slots.empty());

    // Only the index is needed; no thread has to exist in the kernel for its object to be made.
    k.current = 0;
    auto a = resolve_handle(k, 0xFFFF8000);
    auto a_again = resolve_handle(k, 0xFFFF8000);
    k.current = 1;
    auto b = resolve_handle(k, 0xFFFF8000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, a_again);
    EXPECT_NE(a, b);
    EXPECT_EQ(k.objects.slots.size(), 2u);
    EXPECT_EQ(object_as<ThreadObject>(k, *b)->thread, 1u);
    // The single reference is the one held for the thread_objects map, and looking the object up
    // again adds none.
    EXPECT_EQ(refs(k, *a), 1u);
    EXPECT_EQ(thread_object(k, 0), *a);
}

// The map still holds the old id while the slot contains an event. An id being live is thus not
// proof enough: the kind has to be checked before the entry is used, or the thread would be named
// by an event.
TEST(ThreadObject, AStaleEntryIsReplacedRatherThanNamingAnotherObject) {
    Kernel k = new_kernel();
    std::uint32_t id = thread_object(k, 4);
    // A kernel that released the map's reference behind its back, as a
    // state that disagrees with itself could bring, and the slot reused.
    release_object(k, id);
    std::uint32_t other = insert_object(k, event("reused"));
    // The case only arises if the slot really was reused, so the test stops here otherwise.
    ASSERT_EQ(other, id);
    std::uint32_t fresh = thread_object(k, 4);
    EXPECT_NE(fresh, other);
    EXPECT_EQ(object_as<ThreadObject>(k, fresh)->thread, 4u);
    EXPECT_EQ(std::get<Event>(*object_at(k, other)).name, "reused");
}

// The number is read as a guest reset type: 2 gives Pulse, and 7 falls back to OneShot. The one
// reference is that of the returned handle.
TEST(CreateNamedEvent, MakesAnUnsignalledEventAndANamedHandle) {
    Kernel k = new_kernel();
    NamedEvent e = create_named_event(k, 2, "APT:Notification");
    EXPECT_EQ(e.handle, 0x10000u);
    EXPECT_EQ(resolve_handle(k, e.handle), e.object);
    EXPECT_EQ(k.handles.names.at(e.handle), "APT:Notification");
    EXPECT_EQ(*object_as<Event>(k, e.object), (Event{"APT:Notification", false, ResetType::Pulse}));
    EXPECT_EQ(refs(k, e.object), 1u);
    NamedEvent odd = create_named_event(k, 7, "odd");
    EXPECT_EQ(object_as<Event>(k, odd.object)->reset, ResetType::OneShot);
}

// Thread 1 waits twice on the first arbiter and once on the second, so stopping at the first match
// or the first arbiter would leave an entry for a thread that is gone. The remaining waiters keep
// their order.
TEST(ForgetThread, DropsItsObjectAndItsArbiterWaits) {
    Kernel k = new_kernel();
    std::uint32_t arbiter = insert_object(
        k, AddressArbiter{"", {{1, 0x100}, {2, 0x104}, {1, 0x108}, {3, 0x10C}}});
    std::uint32_t second = insert_object(k, AddressArbiter{"", {{1, 0x200}}});
    std::uint32_t thread = thread_object(k, 1);
    // The object now has two references, the map's and this handle's. Forgetting the thread drops
    // the first, and closing the handle frees the object.
    std::uint32_t handle = new_handle(k, thread, "thread1");

    forget_thread(k, 1);
    EXPECT_FALSE(k.thread_objects.contains(1));
    EXPECT_TRUE(live(k, thread));  // the handle still holds it
    EXPECT_EQ(object_as<AddressArbiter>(k, arbiter)->waiters,
              (std::vector<ArbiterWaiter>{{2, 0x104}, {3, 0x10C}}));
    EXPECT_TRUE(object_as<AddressArbiter>(k, second)->waiters.empty());
    close_handle(k, handle);
    EXPECT_FALSE(live(k, thread));

    // A thread the kernel never named is forgotten without effect.
    Kernel before = k;
    forget_thread(k, 9);
    EXPECT_EQ(k, before);
}

// The object is emptied in place and keeps its kind, so it can still be read as the same
// alternative afterwards.
TEST(DropKernelObject, FreesNamesAndWaiters) {
    KernelObject arbiter = AddressArbiter{"arb", {{1, 2}}};
    drop_kernel_object(arbiter);
    EXPECT_EQ(std::get<AddressArbiter>(arbiter), AddressArbiter{});
    KernelObject session = ClientSession{"fs:USER", 7};
    drop_kernel_object(session);
    EXPECT_TRUE(std::get<ClientSession>(session).name.empty());
}

}  // namespace
