#pragma once
// Spin detection by probing native code: a thread's native code is run ahead
// in time from a snapshot, on a private context whose stores are journaled
// and undone, to find out whether each pass of a polling loop does exactly
// the same thing. If it does, whole passes are skipped at once.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_core/spin/spin_seam.h"
#include "platform/zeroed_reservation.h"
#include "vantrel/abi/recomp_abi.h"

namespace orvane_core::spin {

inline constexpr char log_target[] = "orvane_core::spin";

// What a probe may run: 1,048,576 ticks, the starting GetSystemTick's 150
// included.
inline constexpr std::uint64_t probe_ticks = 1'048'576;
inline constexpr std::int32_t probe_budget = 1'048'426;

// One supervisor call a probe saw.
struct SvcEntry {
    std::uint64_t offset = 0;   // ticks since the probe's start
    std::uint32_t address = 0;  // return address, Thumb bit set for Thumb
    std::uint32_t number = 0;
    bool operator==(const SvcEntry&) const = default;
};

// The bytes a probe wrote on one page: one bit per byte.
using PageBits = std::array<std::uint64_t, 64>;

struct WrittenPage {
    std::uint32_t page = 0;  // page index
    PageBits bits{};
    bool operator==(const WrittenPage&) const = default;
};

// What the workspace keeps of a page probed code stored to.
struct TouchedPage {
    PageBits bits{};
    std::uint32_t page = 0;
    std::uint8_t* host = nullptr;
};

struct UndoEntry {
    std::uint8_t* host = nullptr;
    std::uint32_t address = 0;
    std::uint8_t before = 0;
};

// Kept in the machine between probes; empty between them. Its write table
// has no entry, so every store of probed code reaches the probe's callbacks;
// untouched, it costs no resident memory.
struct ProbeWorkspace {
    platform::ZeroedReservation write_table{std::size_t{0x100000} * sizeof(std::uint8_t*)};
    std::vector<TouchedPage> pages;
    std::size_t pages_used = 0;
    std::size_t last_page = 0;
    std::vector<UndoEntry> undo;

    std::uint8_t* const* table() const { return reinterpret_cast<std::uint8_t* const*>(write_table.data()); }
};

struct ProbeResult {
    std::vector<SvcEntry> svcs;
    ProbeSnapshot end;
    std::uint64_t period = 0;
    std::vector<WrittenPage> pages;  // by page index
};

// The last loop found, as the spin decision keeps it.
struct SpinRecord {
    std::optional<std::uint64_t> proven_until;  // a pass start seen to behave otherwise
    std::vector<SvcEntry> svcs;                 // one pass
    std::vector<WrittenPage> pages;             // one pass
    std::uint64_t period = 0;                   // ticks per pass
    std::uint64_t mutex = 0;                    // seen flag in bit 32, handle below
    std::array<std::uint32_t, 16> registers{};  // of the snapshot
    std::uint64_t work = 0;                     // guest work per pass
    std::uint64_t start = 0;                    // a pass start known to behave like the record
    std::uint32_t thread = 0;
    std::uint16_t same_registers = 0;  // bit i: r_i the same in the snapshot and after two passes
    bool thumb = false;
    bool operator==(const SpinRecord&) const = default;
};

// One pass of the probed thread's code from `snapshot` at tick `start`, on
// the machine's workspace (made on first use). `n` supervisor calls make a
// pass; `mutex` carries the mutex the passes use in and out. None when the
// pass could not be simulated. Its stores stay until the probe is undone.
std::optional<ProbeResult> probe_once(Machine& machine, recompiled::LibraryRunner& runner,
                                      const ProbeSnapshot& snapshot, std::uint64_t start, std::uint64_t n,
                                      std::uint64_t& mutex);

// Three probes: two passes in a row and the second pass again from the
// start. A record when the thread does exactly the same each pass. The
// machine is left as it was, whatever happens.
std::optional<SpinRecord> probe_spin(Machine& machine, recompiled::LibraryRunner& runner, std::uint32_t thread,
                                     const ProbeSnapshot& snapshot, std::uint64_t start, std::uint64_t n);

// Whether one pass started at tick `t` behaves exactly like the record.
bool still_spinning_at(Machine& machine, recompiled::LibraryRunner& runner, const SpinRecord& record,
                       const ProbeSnapshot& snapshot, std::uint64_t t);

// Skips `k` passes starting at tick `a`: their calls go into the pass
// history, the time slice moves on where a skipped call would have ended it.
SpinSkip skip_spin(Machine& machine, const SpinRecord& record, std::uint64_t a, std::uint64_t k);

// The callback table probed code runs with.
const vantrel::abi::Host& probe_host_table();

// How many passes of the polling loop at the GetSystemTick returning to `at`
// can be skipped from `now`; none when it must run. The machine's spin
// decision slot holds it.
std::optional<SpinSkip> decide_spin_skip(Machine& machine, const ProbeSnapshot& snapshot, std::uint64_t now,
                                         std::uint32_t at, std::uint64_t n, std::optional<std::uint64_t> stop,
                                         std::optional<std::uint64_t> event, recompiled::LibraryRunner& runner);

}  // namespace orvane_core::spin
