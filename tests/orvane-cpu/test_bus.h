#pragma once
// A memory bus for tests: byte windows at guest addresses. Any alignment
// works and an access may straddle two windows; a byte outside every window
// reads 0 and a write to it is dropped, and such accesses are counted.
#include <cstdint>
#include <deque>
#include <vector>

namespace orvane_cpu_test {

struct Window {
    std::uint32_t base = 0;
    std::vector<std::uint8_t> bytes;
};

class TestBus {
public:
    // Adds a window of `size` zero bytes at `base` and returns its bytes.
    std::vector<std::uint8_t>& map(std::uint32_t base, std::size_t size) {
        windows_.push_back({base, std::vector<std::uint8_t>(size, 0)});
        return windows_.back().bytes;
    }
    void place_words(std::uint32_t address, const std::vector<std::uint32_t>& words) {
        for (std::size_t k = 0; k < words.size(); ++k) write32(address + static_cast<std::uint32_t>(4 * k), words[k]);
    }
    const std::deque<Window>& windows() const { return windows_; }

    std::uint8_t read8(std::uint32_t address) { return static_cast<std::uint8_t>(read(address, 1)); }
    std::uint16_t read16(std::uint32_t address) { return static_cast<std::uint16_t>(read(address, 2)); }
    std::uint32_t read32(std::uint32_t address) { return read(address, 4); }
    void write8(std::uint32_t address, std::uint8_t value) { write(address, value, 1); }
    void write16(std::uint32_t address, std::uint16_t value) { write(address, value, 2); }
    void write32(std::uint32_t address, std::uint32_t value) { write(address, value, 4); }

    // Accesses that touched at least one byte outside the windows, and every
    // write call (so a test can tell that an instruction wrote nothing).
    std::uint64_t unmapped_reads = 0;
    std::uint64_t unmapped_writes = 0;
    std::uint64_t writes = 0;

private:
    // Little-endian, byte by byte, so any alignment and window straddling work.
    std::uint32_t read(std::uint32_t address, unsigned size) {
        std::uint32_t value = 0;
        bool missed = false;
        for (unsigned k = 0; k < size; ++k) {
            const std::uint8_t* byte = find(address + k);
            if (byte == nullptr) {
                missed = true;
                continue;
            }
            value |= std::uint32_t{*byte} << (8 * k);
        }
        unmapped_reads += missed ? 1 : 0;
        return value;
    }
    void write(std::uint32_t address, std::uint32_t value, unsigned size) {
        ++writes;
        bool missed = false;
        for (unsigned k = 0; k < size; ++k) {
            std::uint8_t* byte = find(address + k);
            if (byte == nullptr) {
                missed = true;
                continue;
            }
            *byte = static_cast<std::uint8_t>(value >> (8 * k));
        }
        unmapped_writes += missed ? 1 : 0;
    }
    std::uint8_t* find(std::uint32_t address) {
        for (auto& window : windows_) {
            std::uint32_t offset = address - window.base;  // wraps below the base
            if (offset < window.bytes.size()) return &window.bytes[offset];
        }
        return nullptr;
    }
    std::deque<Window> windows_;  // stable references for map()
};

}  // namespace orvane_cpu_test
