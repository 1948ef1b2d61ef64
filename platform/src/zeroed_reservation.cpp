/*
 * Owns one private anonymous mapping that reads as zero when made and can be returned to zeros in
 * place. A null data_ stands for owning nothing, as after a move, and the code that unmaps or
 * clears tests it first.
 */
#include "platform/zeroed_reservation.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace platform {

ZeroedReservation::ZeroedReservation(std::size_t size) : size_(size) {
    if (size == 0) return;
    // MAP_NORESERVE asks the kernel not to set swap aside up front, so a large size takes memory
    // only as its pages are touched.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(data);
}

ZeroedReservation::~ZeroedReservation() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

ZeroedReservation::ZeroedReservation(ZeroedReservation&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ZeroedReservation& ZeroedReservation::operator=(ZeroedReservation&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ZeroedReservation::zero_all() {
    if (data_ == nullptr) return;
    // Private anonymous pages read as zero again after MADV_DONTNEED; should
    // the advice ever be refused, clearing by hand keeps the promise.
    if (::madvise(data_, size_, MADV_DONTNEED) != 0) std::memset(data_, 0, size_);
}

}  // namespace platform
