/*
 * Sends the replaced operator new forms through one counting function on top of malloc, with the
 * matching deletes going to free. Two global atomics hold the totals for all threads; a test
 * marks, runs the code in question and then reads them.
 */
#include "testkit/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Both are constant-initialized, so allocations made by other static constructors before main are
// counted correctly.
std::atomic<std::uint64_t> allocation_count{0};
std::atomic<std::size_t> largest_block{0};

void* counted(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = largest_block.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // this size is stored or another thread has stored one at least as large.
    while (size > seen && !largest_block.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, but operator new must return a non-null pointer, so one byte is
    // asked for.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace testkit {

void mark_allocations() {
    allocation_count.store(0, std::memory_order_relaxed);
    largest_block.store(0, std::memory_order_relaxed);
}

AllocationCounts allocations_since_mark() {
    return {allocation_count.load(std::memory_order_relaxed), largest_block.load(std::memory_order_relaxed)};
}

}  // namespace testkit
