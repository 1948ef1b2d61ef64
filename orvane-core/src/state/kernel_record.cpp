// The saved kernel and its objects. The record's names differ from the
// kernel's in places: the handle map is `objects`, a slot's `refs` its
// `references`; `current` is `current_thread`, `tls_count` and
// `thread_count` are `tls_blocks_made` and `next_thread_id`, `program_id` is
// `title_id`, `linear_end` is `linear_heap_end`, `shared_device_memory`
// `blocks_in_own_region`, `reschedule` `reschedule_needed` and `rotate`
// `slice_toggle`. Object fields go in the record's order, not the structs'.
#include <set>
#include <utility>
#include <vector>

#include "orvane_core/state/kernel_record.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

namespace k = kernel;

// The limit given to read_variant for a reset type. It must grow with ResetType, or states with
// the new value could not be read.
constexpr std::uint32_t reset_type_count = 3;
constexpr std::uint32_t memory_region_count = 3;

// The enum's number is what gets stored, so renumbering ResetType would change the meaning of
// states already saved.
void write_reset(Encoder& encoder, k::ResetType reset) { encoder.write_variant(static_cast<std::uint32_t>(reset)); }

// Each kind's fields, in the record's order.
void write_fields(Encoder& encoder, const k::ThreadObject& object) { encoder.write_u32(object.thread); }

// One of the overloads that write_kernel_object chooses between by the type the variant holds. The
// kind number is already out by then, so only the fields follow.
void write_fields(Encoder& encoder, const k::Event& event) {
    encoder.write_text(event.name);
    write_reset(encoder, event.reset);
    encoder.write_bool(event.signalled);
}

// The owner is an index into the kernel's thread list. It is optional because index 0 is a real
// thread and cannot stand for "not owned".
void write_fields(Encoder& encoder, const k::Mutex& mutex) {
    encoder.write_text(mutex.name);
    write_optional_u32(encoder, mutex.owner);
    encoder.write_u32(mutex.count);
}

void write_fields(Encoder& encoder, const k::Semaphore& semaphore) {
    encoder.write_text(semaphore.name);
    // Both numbers are signed and must be read with read_i32.
    encoder.write_i32(semaphore.count);
    encoder.write_i32(semaphore.max);
}

void write_fields(Encoder& encoder, const k::Timer& timer) {
    encoder.write_text(timer.name);
    write_reset(encoder, timer.reset);
    encoder.write_bool(timer.signalled);
    // A timer with no deadline is kept apart from one whose deadline is 0.
    write_optional_u64(encoder, timer.deadline);
    encoder.write_u64(timer.interval);
}

void write_fields(Encoder& encoder, const k::AddressArbiter& arbiter) {
    encoder.write_text(arbiter.name);
    // Writes by hand the form that read_list expects, a count and then the items. Waiters {3,
    // 0x100} and {5, 0x200} go out as 2, 3, 0x100, 5, 0x200. Their order is kept.
    encoder.write_usize(arbiter.waiters.size());
    for (const k::ArbiterWaiter& waiter : arbiter.waiters) write_u32_pair(encoder, {waiter.thread, waiter.address});
}

void write_fields(Encoder& encoder, const k::SharedMemory& block) {
    encoder.write_text(block.name);
    encoder.write_u32(block.address);
    encoder.write_u32(block.size);
    encoder.write_u32(block.physical);
    // Absent when the block has no mapping address, which differs from being mapped at 0.
    write_optional_u32(encoder, block.mapped_at);
}

void write_fields(Encoder& encoder, const k::ClientSession& session) {
    encoder.write_text(session.name);
    encoder.write_u32(session.session);
}

void write_fields(Encoder& encoder, const k::ClientPort& port) { encoder.write_text(port.name); }
// These two kinds have no fields in the record, so their kind number is all that is stored. The
// empty overloads are still needed, because std::visit must be able to call write_fields for each
// alternative.
void write_fields(Encoder&, const k::Process&) {}
void write_fields(Encoder&, const k::ResourceLimit&) {}

Encoded<k::ThreadObject> read_thread_object(Decoder& decoder) {
    return map_encoded(decoder.read_u32(), [](std::uint32_t thread) { return k::ThreadObject{thread}; });
}

// Like the readers after it, this one starts after the kind number, which read_kernel_object has
// already taken.
Encoded<k::Event> read_event(Decoder& decoder) {
    k::Event event;
    EncodingError error{};
    // The reset type arrives as a plain number, and the limit passed to read_variant is what ties
    // it to the values of ResetType.
    if (!take(decoder.read_text(), event.name, error) ||
        !take(decoder.read_variant(reset_type_count), event.reset, error) ||
        !take(decoder.read_bool(), event.signalled, error)) {
        return std::unexpected(error);
    }
    return event;
}

Encoded<k::Mutex> read_mutex(Decoder& decoder) {
    k::Mutex mutex;
    EncodingError error{};
    if (!take(decoder.read_text(), mutex.name, error) || !take(read_optional_u32(decoder), mutex.owner, error) ||
        !take(decoder.read_u32(), mutex.count, error)) {
        return std::unexpected(error);
    }
    return mutex;
}

Encoded<k::Semaphore> read_semaphore(Decoder& decoder) {
    k::Semaphore semaphore;
    EncodingError error{};
    if (!take(decoder.read_text(), semaphore.name, error) || !take(decoder.read_i32(), semaphore.count, error) ||
        !take(decoder.read_i32(), semaphore.max, error)) {
        return std::unexpected(error);
    }
    return semaphore;
}

Encoded<k::Timer> read_timer(Decoder& decoder) {
    k::Timer timer;
    EncodingError error{};
    if (!take(decoder.read_text(), timer.name, error) ||
        !take(decoder.read_variant(reset_type_count), timer.reset, error) ||
        !take(decoder.read_bool(), timer.signalled, error) ||
        !take(read_optional_u64(decoder), timer.deadline, error) ||
        !take(decoder.read_u64(), timer.interval, error)) {
        return std::unexpected(error);
    }
    return timer;
}

Encoded<k::ArbiterWaiter> read_waiter(Decoder& decoder) {
    // The waiter is filled by position from two words of the same type. Reordering the members of
    // ArbiterWaiter would swap thread and address here without a compile error.
    return map_encoded(read_u32_pair(decoder), [](U32Pair pair) { return k::ArbiterWaiter{pair.first, pair.second}; });
}

Encoded<k::AddressArbiter> read_arbiter(Decoder& decoder) {
    k::AddressArbiter arbiter;
    EncodingError error{};
    if (!take(decoder.read_text(), arbiter.name, error) ||
        !take(read_list<k::ArbiterWaiter>(decoder, read_waiter), arbiter.waiters, error)) {
        return std::unexpected(error);
    }
    return arbiter;
}

Encoded<k::SharedMemory> read_shared_memory(Decoder& decoder) {
    k::SharedMemory block;
    EncodingError error{};
    if (!take(decoder.read_text(), block.name, error) || !take(decoder.read_u32(), block.address, error) ||
        !take(decoder.read_u32(), block.size, error) || !take(decoder.read_u32(), block.physical, error) ||
        !take(read_optional_u32(decoder), block.mapped_at, error)) {
        return std::unexpected(error);
    }
    return block;
}

Encoded<k::ClientSession> read_client_session(Decoder& decoder) {
    k::ClientSession session;
    EncodingError error{};
    if (!take(decoder.read_text(), session.name, error) || !take(decoder.read_u32(), session.session, error)) {
        return std::unexpected(error);
    }
    return session;
}

Encoded<k::ClientPort> read_client_port(Decoder& decoder) {
    return map_encoded(decoder.read_text(), [](std::string name) { return k::ClientPort{std::move(name)}; });
}

// The readers return different types, but read_kernel_object needs one. This wraps a successful
// read in the variant, moving the object so that its strings and lists are not copied.
template <class Kind>
Encoded<k::KernelObject> as_object(Encoded<Kind> read) {
    return map_encoded(std::move(read), [](Kind kind) { return k::KernelObject{std::move(kind)}; });
}

// The count of references belongs to the slot and not to the object, so it comes after whatever
// fields the object's kind has.
void write_slot(Encoder& encoder, const k::ObjectSlot& slot) {
    write_kernel_object(encoder, slot.object);
    encoder.write_u32(slot.refs);
}

Encoded<k::ObjectSlot> read_slot(Decoder& decoder) {
    k::ObjectSlot slot;
    EncodingError error{};
    if (!take(read_kernel_object(decoder), slot.object, error) || !take(decoder.read_u32(), slot.refs, error)) {
        return std::unexpected(error);
    }
    return slot;
}

// Gives read_list an item reader for slots that may be empty.
Encoded<std::optional<k::ObjectSlot>> read_optional_slot(Decoder& decoder) {
    return read_optional<k::ObjectSlot>(decoder, read_slot);
}

void write_objects(Encoder& encoder, const k::ObjectTable& table) {
    encoder.write_usize(table.slots.size());
    // Empty slots are written too, because an object's id is its place in this list. With slots A,
    // empty, B and free list {1}, the record has count 3, A, an empty entry, B, and then the list
    // with 1. Leaving the gap out would move B from id 2 to id 1 and break the handles that name
    // it.
    for (const auto& slot : table.slots) (void)write_optional(encoder, slot, write_slot);
    write_u32_list(encoder, table.free);
}

Encoded<k::ObjectTable> read_objects(Decoder& decoder) {
    k::ObjectTable table;
    EncodingError error{};
    // Slots and free list are read as they stand, without comparing them. Whether they agree is
    // tested by check_kernel_record.
    if (!take(read_list<std::optional<k::ObjectSlot>>(decoder, read_optional_slot), table.slots, error) ||
        !take(read_u32_list(decoder), table.free, error)) {
        return std::unexpected(error);
    }
    return table;
}

// next_handle sits between the two maps in the record, and read_handles takes the three in that
// order.
void write_handles(Encoder& encoder, const k::HandleTable& handles) {
    (void)write_map(encoder, handles.map, write_u32_item, write_u32_item);
    encoder.write_u32(handles.next_handle);
    (void)write_map(encoder, handles.names, write_u32_item, write_text_item);
}

Encoded<k::HandleTable> read_handles(Decoder& decoder) {
    k::HandleTable handles;
    EncodingError error{};
    // The item readers must match the writer's key and value types: number to number for `map`,
    // number to text for `names`.
    if (!take(read_hash_map<k::U32Map<std::uint32_t>>(decoder, read_u32_item, read_u32_item), handles.map, error) ||
        !take(decoder.read_u32(), handles.next_handle, error) ||
        !take(read_hash_map<k::U32Map<std::string>>(decoder, read_u32_item, read_text_item), handles.names, error)) {
        return std::unexpected(error);
    }
    return handles;
}

Encoded<std::set<std::uint32_t>> read_u32_set(Decoder& decoder) {
    // Building the set sorts the addresses and drops repeats, so a list of 5, 3, 5 becomes {3, 5}.
    return map_encoded(read_u32_list(decoder), [](std::vector<std::uint32_t> list) {
        return std::set<std::uint32_t>(list.begin(), list.end());
    });
}

}  // namespace

void write_kernel_object(Encoder& encoder, const k::KernelObject& object) {
    // The kind goes first because the reader must know it before it can tell which fields follow.
    encoder.write_variant(k::kind_of(object));
    // The generic lambda calls the overload for the type held. A kind added to the variant without
    // a write_fields overload does not compile, but nothing makes the compiler ask for a matching
    // case in read_kernel_object.
    std::visit([&encoder](const auto& kind) { write_fields(encoder, kind); }, object);
}

Encoded<k::KernelObject> read_kernel_object(Decoder& decoder) {
    auto kind = decoder.read_variant(k::kind_count);
    if (!kind) return std::unexpected(kind.error());
    // The case numbers are the stored kind numbers and have to agree with kind_of. If the
    // variant's order changes, the cases must change with it, or an object would be decoded with
    // another kind's fields.
    switch (*kind) {
        case 0: return as_object(read_thread_object(decoder));
        case 1: return as_object(read_event(decoder));
        case 2: return as_object(read_mutex(decoder));
        case 3: return as_object(read_semaphore(decoder));
        case 4: return as_object(read_timer(decoder));
        case 5: return as_object(read_arbiter(decoder));
        case 6: return as_object(read_shared_memory(decoder));
        case 7: return as_object(read_client_session(decoder));
        case 8: return as_object(read_client_port(decoder));
        // Nothing more is read for a Process, just as its write_fields writes nothing.
        case 9: return k::KernelObject{k::Process{}};
        // Takes the one kind that has no case of its own and gives the switch a return on each
        // path. A new kind needs its case above, or it would load as a ResourceLimit with its
        // fields left unread.
        default: return k::KernelObject{k::ResourceLimit{}};
    }
}

// The order of these calls is the saved format, and read_kernel repeats it. Many neighbours have
// the same width, such as heap_end, linear_end and linear_base, so a swap on one side would load
// without an error.
void write_kernel(Encoder& encoder, const k::Kernel& kernel) {
    write_objects(encoder, kernel.objects);
    write_handles(encoder, kernel.handles);
    (void)write_list(encoder, kernel.threads, write_thread);
    // An index into the thread list, absent when no thread is current, since 0 names the first
    // thread.
    write_optional_u32(encoder, kernel.current);
    encoder.write_u32(kernel.tls_count);
    // A set goes out in ascending order.
    encoder.write_usize(kernel.free_tls.size());
    // With the count before them, the addresses form the list that read_u32_set reads back.
    for (std::uint32_t address : kernel.free_tls) encoder.write_u32(address);
    encoder.write_u32(kernel.thread_count);
    encoder.write_u32(kernel.process_id);
    encoder.write_u64(kernel.program_id);
    // Stored as a variant number, so the reader can hold it to memory_region_count.
    encoder.write_variant(kernel.memory_region);
    encoder.write_u32(kernel.heap_end);
    encoder.write_u32(kernel.linear_end);
    encoder.write_u32(kernel.linear_base);
    encoder.write_bool(kernel.shared_device_memory);
    encoder.write_bool(kernel.reschedule);
    encoder.write_bool(kernel.idle);
    encoder.write_bool(kernel.rotate);
    (void)write_map(encoder, kernel.thread_objects, write_u32_item, write_u32_item);
    write_optional_u32(encoder, kernel.process_object);
    write_u32_list(encoder, kernel.timers);
    write_u32_list(encoder, kernel.pulsed);
}

// A result here means that the bytes could be decoded, not that the tables fit together. Thread
// indices, object ids and TLS addresses are taken as read, and check_kernel_record has to pass
// before the kernel is put to use.
Encoded<k::Kernel> read_kernel(Decoder& decoder) {
    k::Kernel kernel;
    EncodingError error{};
    // The && chain fixes the order of the reads and stops at the first failure. The tables filled
    // up to then are dropped with the local kernel, so the caller gets a whole kernel or an error.
    bool read =
        take(read_objects(decoder), kernel.objects, error) && take(read_handles(decoder), kernel.handles, error) &&
        take(read_list<k::Thread>(decoder, read_thread), kernel.threads, error) &&
        take(read_optional_u32(decoder), kernel.current, error) && take(decoder.read_u32(), kernel.tls_count, error) &&
        take(read_u32_set(decoder), kernel.free_tls, error) && take(decoder.read_u32(), kernel.thread_count, error) &&
        take(decoder.read_u32(), kernel.process_id, error) && take(decoder.read_u64(), kernel.program_id, error) &&
        take(decoder.read_variant(memory_region_count), kernel.memory_region, error) &&
        take(decoder.read_u32(), kernel.heap_end, error) && take(decoder.read_u32(), kernel.linear_end, error) &&
        take(decoder.read_u32(), kernel.linear_base, error) &&
        take(decoder.read_bool(), kernel.shared_device_memory, error) &&
        take(decoder.read_bool(), kernel.reschedule, error) && take(decoder.read_bool(), kernel.idle, error) &&
        take(decoder.read_bool(), kernel.rotate, error) &&
        take(read_hash_map<k::U32Map<std::uint32_t>>(decoder, read_u32_item, read_u32_item), kernel.thread_objects,
             error) &&
        take(read_optional_u32(decoder), kernel.process_object, error) &&
        take(read_u32_list(decoder), kernel.timers, error) && take(read_u32_list(decoder), kernel.pulsed, error);
    if (!read) return std::unexpected(error);
    return kernel;
}

}  // namespace orvane_core::state
