#pragma once
// The console's 32-bit result code: what a service writes into word 1 of a
// reply and what a supervisor call leaves in r0. 0 is success.
#include <cstdint>
#include <string>

namespace orvane_core::services {

struct ResultCode {
    std::uint32_t raw = 0;

    constexpr std::uint32_t level() const { return raw >> 27; }
    constexpr std::uint32_t summary() const { return (raw >> 21) & 0x3F; }
    constexpr std::uint32_t module() const { return (raw >> 10) & 0xFF; }
    constexpr std::uint32_t description() const { return raw & 0x3FF; }
    constexpr bool success() const { return raw == 0; }
    bool operator==(const ResultCode&) const = default;
};

inline constexpr ResultCode result_success{0};
// What network services answer when no handler serves a command.
inline constexpr ResultCode result_not_connected{0xC8809C0C};
// What the local-wireless and download-play services answer likewise.
inline constexpr ResultCode result_wireless_off{0xC9411002};

// "0xC8809C0C": eight upper-case digits.
std::string short_text(ResultCode result);
// "ResultCode(0xC8809C0C level=25 summary=4 module=39 desc=12)".
std::string long_text(ResultCode result);

}  // namespace orvane_core::services
