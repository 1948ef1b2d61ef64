#pragma once
// The guest kernel's objects: eleven kinds, numbered by their position in
// KernelObject (saved states and the SVC trace use those numbers).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane_core::kernel {

// How a signalled Event or Timer behaves when a wait is satisfied.
enum class ResetType : std::uint8_t {
    OneShot = 0,  // a satisfied wait clears the object
    Sticky = 1,   // stays signalled until cleared
    Pulse = 2,    // cleared at the next scheduling pass after the signal
};

// The guest's number for a reset type; anything but 1 and 2 is one-shot.
ResetType reset_type_from_guest(std::uint32_t value);

struct ThreadObject {
    std::uint32_t thread = 0;  // thread index
    bool operator==(const ThreadObject&) const = default;
};

struct Event {
    std::string name;
    bool signalled = false;
    ResetType reset = ResetType::OneShot;
    bool operator==(const Event&) const = default;
};

struct Mutex {
    std::string name;
    std::optional<std::uint32_t> owner;  // thread index; held while present
    std::uint32_t count = 0;             // how many times the owner took it
    bool operator==(const Mutex&) const = default;
};

struct Semaphore {
    std::string name;
    std::int32_t count = 0;
    std::int32_t max = 0;
    bool operator==(const Semaphore&) const = default;
};

struct Timer {
    std::string name;
    std::optional<std::uint64_t> deadline;  // armed while present
    std::uint64_t interval = 0;             // ticks; 0 for one shot
    bool signalled = false;
    ResetType reset = ResetType::OneShot;
    bool operator==(const Timer&) const = default;
};

struct ArbiterWaiter {
    std::uint32_t thread = 0;
    std::uint32_t address = 0;
    bool operator==(const ArbiterWaiter&) const = default;
};

struct AddressArbiter {
    std::string name;
    std::vector<ArbiterWaiter> waiters;  // in the order the waits began
    bool operator==(const AddressArbiter&) const = default;
};

struct SharedMemory {
    std::string name;
    std::optional<std::uint32_t> mapped_at;  // address of its last MapMemoryBlock
    std::uint32_t address = 0;               // given at creation; 0 when the kernel took fresh memory
    std::uint32_t size = 0;
    std::uint32_t physical = 0;
    bool operator==(const SharedMemory&) const = default;
};

struct ClientSession {
    std::string name;  // the service name
    std::uint32_t session = 0;
    bool operator==(const ClientSession&) const = default;
};

struct ClientPort {
    std::string name;
    bool operator==(const ClientPort&) const = default;
};

struct Process {
    bool operator==(const Process&) const = default;
};

struct ResourceLimit {
    bool operator==(const ResourceLimit&) const = default;
};

// The alternative's index is the kind number.
using KernelObject = std::variant<ThreadObject, Event, Mutex, Semaphore, Timer, AddressArbiter, SharedMemory,
                                  ClientSession, ClientPort, Process, ResourceLimit>;

inline constexpr std::uint32_t kind_count = std::variant_size_v<KernelObject>;

inline std::uint32_t kind_of(const KernelObject& object) { return static_cast<std::uint32_t>(object.index()); }

// "Thread", "Event", ... "ResourceLimit"; "Unknown" past the eleven kinds.
std::string_view kind_name(std::uint32_t kind);

// Frees what the object owns (its name, an arbiter's waiters) and leaves it
// empty.
void drop_kernel_object(KernelObject& object);

}  // namespace orvane_core::kernel
