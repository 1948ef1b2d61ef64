#pragma once
// A block of host memory that reads as zero and costs nothing until touched:
// guest memory and its page tables are hundreds of MiB that a game mostly
// never reaches, and tests and the boot build them several times.
#include <cstddef>
#include <cstdint>

namespace platform {

class ZeroedReservation {
public:
    ZeroedReservation() = default;
    // An anonymous private mapping without swap reservation. Running out of
    // address space throws std::bad_alloc, like operator new.
    explicit ZeroedReservation(std::size_t size);
    ~ZeroedReservation();
    ZeroedReservation(ZeroedReservation&& other) noexcept;
    ZeroedReservation& operator=(ZeroedReservation&& other) noexcept;
    ZeroedReservation(const ZeroedReservation&) = delete;
    ZeroedReservation& operator=(const ZeroedReservation&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Zeroes the whole block by handing its pages back to the system.
    void zero_all();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
