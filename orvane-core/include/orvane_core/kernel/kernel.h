#pragma once
// The guest process's kernel state: the object table with its reference
// counts, the handles that name objects, the threads and the scheduler's
// flags, and a few values of the process.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane_core/kernel/objects.h"
#include "orvane_core/kernel/thread.h"

namespace orvane_core::kernel {

inline constexpr char log_target[] = "orvane_core::kernel";

inline constexpr std::uint32_t first_handle = 0x10000;
inline constexpr std::uint32_t current_thread_handle = 0xFFFF8000;
inline constexpr std::uint32_t current_process_handle = 0xFFFF8001;
inline constexpr std::uint32_t guest_process_id = 34;
inline constexpr std::uint32_t initial_heap_end = 0x08000000;
inline constexpr std::uint32_t initial_linear_base = 0x14000000;

// The multiplicative hash of u32 keys the kernel's maps use.
struct FxHash {
    std::size_t operator()(std::uint32_t key) const {
        return static_cast<std::size_t>(std::uint64_t{key} * 0x517CC1B727220A95ull);
    }
};

template <class Value>
using U32Map = std::unordered_map<std::uint32_t, Value, FxHash>;

struct ObjectSlot {
    KernelObject object;
    std::uint32_t refs = 0;
    bool operator==(const ObjectSlot&) const = default;
};

// An object id is the index of its slot. Freed slots are empty and their
// indices wait on `free`, the most recently freed reused first.
struct ObjectTable {
    std::vector<std::optional<ObjectSlot>> slots;
    std::vector<std::uint32_t> free;
    bool operator==(const ObjectTable&) const = default;
};

// Handles count up from 0x10000 and are never given out twice.
struct HandleTable {
    U32Map<std::uint32_t> map;   // handle -> object id
    U32Map<std::string> names;   // handle -> the name it was made with
    std::uint32_t next_handle = first_handle;
    bool operator==(const HandleTable&) const = default;
};

struct Kernel {
    ObjectTable objects;
    HandleTable handles;
    std::vector<Thread> threads;           // by thread index
    std::optional<std::uint32_t> current;  // whose registers are in the CPU state
    std::uint32_t tls_count = 0;           // TLS blocks ever given out new
    std::set<std::uint32_t> free_tls;      // TLS addresses of ended threads, lowest first
    std::uint32_t thread_count = 0;        // the id of the next thread
    std::uint32_t process_id = guest_process_id;
    std::uint64_t program_id = 0;  // the running title
    std::uint8_t memory_region = 0;  // FCRAM region: 0 application, 1 system, 2 base
    std::uint32_t heap_end = initial_heap_end;
    std::uint32_t linear_end = initial_linear_base;
    std::uint32_t linear_base = initial_linear_base;  // virtual address of physical 0x20000000
    bool shared_device_memory = false;
    bool reschedule = false;
    bool idle = false;
    bool rotate = false;
    U32Map<std::uint32_t> thread_objects;  // thread index -> its Thread object
    std::optional<std::uint32_t> process_object;
    std::vector<std::uint32_t> timers;  // Timer object ids
    std::vector<std::uint32_t> pulsed;  // pulse events and timers to clear at the next pass

    bool operator==(const Kernel&) const = default;
};

Kernel new_kernel();

// Stores the object with no reference yet and gives its id.
std::uint32_t insert_object(Kernel& kernel, KernelObject object);
// Drops one reference; the last one (or a release at 0) frees the slot. An
// empty slot or an id past the table is left alone.
void release_object(Kernel& kernel, std::uint32_t id);

// The live object behind an id; null for an empty slot or an id past the
// table. Callers check the kind themselves.
KernelObject* object_at(Kernel& kernel, std::uint32_t id);
const KernelObject* object_at(const Kernel& kernel, std::uint32_t id);
template <class Kind>
Kind* object_as(Kernel& kernel, std::uint32_t id) {
    KernelObject* object = object_at(kernel, id);
    return object != nullptr ? std::get_if<Kind>(object) : nullptr;
}
template <class Kind>
const Kind* object_as(const Kernel& kernel, std::uint32_t id) {
    const KernelObject* object = object_at(kernel, id);
    return object != nullptr ? std::get_if<Kind>(object) : nullptr;
}

inline bool is_pseudo_handle(std::uint32_t handle) {
    return handle == current_thread_handle || handle == current_process_handle;
}

std::uint32_t new_handle(Kernel& kernel, std::uint32_t id, std::string_view name);
// An unknown handle is not an error.
void close_handle(Kernel& kernel, std::uint32_t handle);
// The object a handle names, the two pseudo-handles included.
std::optional<std::uint32_t> resolve_handle(Kernel& kernel, std::uint32_t handle);
// The thread's Thread object, made on first use and held by the kernel.
std::uint32_t thread_object(Kernel& kernel, std::uint32_t thread);

struct NamedEvent {
    std::uint32_t object = 0;
    std::uint32_t handle = 0;
};
// A fresh Event (not signalled) and a handle to it, both with the name.
NamedEvent create_named_event(Kernel& kernel, std::uint8_t reset, std::string_view name);

// What the kernel keeps of an ended thread, dropped before its index is used
// again: its Thread object's reference and its place in arbiter queues.
void forget_thread(Kernel& kernel, std::uint32_t thread);

}  // namespace orvane_core::kernel
