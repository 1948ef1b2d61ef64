// The replaced operator new behind AllocationWatch: one process-wide record
// of the largest request while a watch is alive.
#include "testkit/allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> watches{0};
// Holds the size as requested, so a zero-byte request never raises it.
std::atomic<std::size_t> largest_seen{0};

void* allocate(std::size_t size) {
    if (watches.load(std::memory_order_relaxed) > 0) {
        std::size_t seen = largest_seen.load(std::memory_order_relaxed);
        // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored
        // a size at least as large.
        while (size > seen && !largest_seen.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc{};
    return p;
}

}  // namespace

namespace testkit {

AllocationWatch::AllocationWatch() {
    // Clears the shared record before counting is switched on; this also clears it for a watch
    // that is already alive.
    largest_seen.store(0);
    watches.fetch_add(1);
}

AllocationWatch::~AllocationWatch() { watches.fetch_sub(1); }

std::size_t AllocationWatch::largest() const { return largest_seen.load(); }

}  // namespace testkit

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Goes through the same counting path and turns the bad_alloc into the null that nothrow callers
// expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
// Every form of new above takes its memory from malloc, so every form of delete has to return it
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
