/*
 * Keeps a fixed table of file mappings and handles the fatal signals of the process.
 * register_mapping fills a slot, and the handler looks a fault address up there: inside a mapping
 * it lays zero pages over it, marks the slot and lets the program go on. Other faults go to the
 * hook and then to the earlier handler or the default action. The table is made of atomics because
 * the handler may interrupt any thread and cannot take a lock.
 */
#include "signals.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

namespace platform::detail {
namespace {

// A start of 0 means free and 1 means claimed but not yet filled in.
struct MappingSlot {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> truncated{false};
};

constexpr std::size_t slot_count = 256;
// The crash hook's registry of our mappings: process-wide by nature, since a
// signal handler has nothing else to reach.
std::array<MappingSlot, slot_count> mapping_slots;
std::atomic<FatalSignalHook> fatal_hook{nullptr};

constexpr std::array<int, 4> fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// Same order as fatal_signals, so one index serves both.
std::array<struct sigaction, 4> previous_actions{};

bool absorb_mapping_fault(void* address) {
    auto where = reinterpret_cast<std::uintptr_t>(address);
    for (auto& slot : mapping_slots) {
        std::uintptr_t start = slot.start.load(std::memory_order_acquire);
        std::size_t length = slot.length.load(std::memory_order_acquire);
        // Subtracting after the lower bound is checked avoids the overflow that start + length
        // could have. A length of 0 matches nothing.
        if (start == 0 || where < start || where - start >= length) continue;
        // The file shrank under the mapping: put zero pages over all of it.
        void* replaced = ::mmap(reinterpret_cast<void*>(start), length, PROT_READ,
                                MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (replaced == MAP_FAILED) return false;
        slot.truncated.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
    // Returning makes the processor retry the faulting access, which now finds the zero pages.
    if ((number == SIGBUS || number == SIGSEGV) && info != nullptr && absorb_mapping_fault(info->si_addr)) return;
    if (FatalSignalHook hook = fatal_hook.load()) hook(number);
    // Hand the signal to whoever was there before us.
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        if (fatal_signals[i] != number) continue;
        const struct sigaction& old = previous_actions[i];
        if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction != nullptr) {
            old.sa_sigaction(number, info, context);
            return;
        }
        if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
            old.sa_handler(number);
            return;
        }
    }
    // The signal is blocked while its handler runs, so the raised one is delivered on return and
    // then takes the default action.
    std::signal(number, SIG_DFL);
    std::raise(number);
}

}  // namespace

int register_mapping(const void* start, std::size_t length) {
    install_signal_handlers();
    for (std::size_t i = 0; i < slot_count; ++i) {
        std::uintptr_t expected = 0;
        // The exchange lets just one thread take the slot. The real start is stored last, after
        // the length it belongs to.
        if (mapping_slots[i].start.compare_exchange_strong(expected, 1)) {
            mapping_slots[i].truncated.store(false);
            mapping_slots[i].length.store(length, std::memory_order_release);
            mapping_slots[i].start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Call this before unmapping, or a fault in whatever is mapped there next could be covered with
// zero pages.
void unregister_mapping(int slot) {
    if (slot < 0) return;
    // Length goes first: once start is 0 another thread may claim the slot, and a late store would
    // wipe its length.
    mapping_slots[slot].length.store(0, std::memory_order_release);
    mapping_slots[slot].start.store(0, std::memory_order_release);
}

// Ask before unregistering, since the next owner of the slot clears the mark.
bool mapping_truncated(int slot) {
    return slot >= 0 && mapping_slots[slot].truncated.load(std::memory_order_acquire);
}

void set_fatal_signal_hook(FatalSignalHook hook) {
    install_signal_handlers();
    fatal_hook.store(hook);
}

void install_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        // Runs on the alternate stack where a thread has set one, so an overflowed stack can still
        // be handled.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
            ::sigaction(fatal_signals[i], &action, &previous_actions[i]);
        }
    });
}

const char* signal_name(int number) {
    switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

}  // namespace platform::detail
