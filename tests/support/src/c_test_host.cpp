/*
 * Provides a window of guest memory and a set of host callbacks for running C code against, and
 * records what that code asks for. The page tables give direct pointers into the window, while the
 * access callbacks count each call and check its range. The context ties these together: it holds
 * the tables, the callback table and, in `user`, the host object itself. The interpret, lookup and
 * svc callbacks log their arguments before running an optional hook.
 */
#include "testkit/c_test_host.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace testkit {
namespace {

// One entry per 4 KiB page of the 32-bit address space, so `address >> 12` is always a valid
// index.
constexpr std::size_t page_count = std::size_t{1} << 20;

std::uint8_t** new_table() {
    // calloc: the 8 MiB of null pointers come from untouched zero pages.
    auto* table = static_cast<std::uint8_t**>(std::calloc(page_count, sizeof(std::uint8_t*)));
    if (!table) throw std::bad_alloc();
    return table;
}

}  // namespace

void CTestHost::Table::operator()(std::uint8_t** table) const { std::free(table); }

// The base is rounded down and the size up to whole pages, since the tables can only map full
// pages: a size of 0x1001 becomes 0x2000.
CTestHost::CTestHost(std::uint32_t base, std::uint32_t size)
    : base_(base & ~(page_size - 1)),
      window_((size + page_size - 1) & ~(page_size - 1)),
      read_pages_(new_table()),
      write_pages_(new_table()) {
    host_ = Host{read<std::uint8_t, &AccessCounts::read8>,    read<std::uint16_t, &AccessCounts::read16>,
                 read<std::uint32_t, &AccessCounts::read32>,  write<std::uint8_t, &AccessCounts::write8>,
                 write<std::uint16_t, &AccessCounts::write16>, write<std::uint32_t, &AccessCounts::write32>,
                 interpret, lookup, svc};
    for (std::uint32_t offset = 0; offset < window_.size(); offset += page_size) {
        std::uint32_t page = (base_ + offset) >> 12;
        // Both tables point at the same bytes, so a direct write is seen by direct reads and by
        // peek.
        read_pages_[page] = window_.data() + offset;
        write_pages_[page] = window_.data() + offset;
    }
    reset_context();
}

void CTestHost::reset_context() {
    // Starts from a zeroed context and then reattaches the pointers. Memory, page mappings, counts
    // and logs keep their state.
    context = Context{};
    context.read_pages = read_pages_.get();
    context.write_pages = write_pages_.get();
    context.vfp = vfp.data();
    context.fpscr = &fpscr;
    context.host = &host_;
    context.user = this;
    context.budget = 1'000'000;
    context.tick_end = 1'000'000;
    context.tick_cost = 150;
    context.held_floor = std::numeric_limits<std::int32_t>::max();
}

bool CTestHost::in_window(std::uint32_t address, std::uint32_t bytes) const {
    // 64-bit sums keep an access at the top of memory from wrapping: 0xFFFFFFFE + 4 is
    // 0x100000002, not 2.
    std::uint64_t start = address, end = start + bytes;
    return start >= base_ && end <= std::uint64_t{base_} + window_.size();
}

std::uint32_t CTestHost::peek(std::uint32_t address, std::uint32_t bytes) const {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < bytes && i < 4; ++i) {
        std::uint32_t at = address + i;
        // Little-endian, byte by byte; a byte outside the window contributes zero. Nothing is
        // counted here.
        if (in_window(at)) value |= std::uint32_t{window_[at - base_]} << (8 * i);
    }
    return value;
}

void CTestHost::poke(std::uint32_t address, std::uint32_t value, std::uint32_t bytes) {
    for (std::uint32_t i = 0; i < bytes && i < 4; ++i) {
        std::uint32_t at = address + i;
        // Bytes outside the window are dropped one by one, while those inside are still stored.
        if (in_window(at)) window_[at - base_] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void CTestHost::set_direct(std::uint32_t address, bool read, bool write) {
    std::uint32_t page = address >> 12;
    // Any address within a page selects that whole page. With a base of 0x08000000, 0x08001234
    // maps to window offset 0x1000; outside the window both entries become null.
    std::uint8_t* bytes = in_window(address) ? window_.data() + ((address & ~(page_size - 1)) - base_) : nullptr;
    read_pages_[page] = read ? bytes : nullptr;
    write_pages_[page] = write ? bytes : nullptr;
}

std::uint32_t CTestHost::slow_read(std::uint32_t address, std::uint32_t bytes) {
    // The whole access must fit. One that straddles the edge counts as unmapped and gives 0, where
    // peek would return the part inside.
    if (!in_window(address, bytes)) {
        ++counts.unmapped_reads;
        return 0;
    }
    return peek(address, bytes);
}

void CTestHost::slow_write(std::uint32_t address, std::uint32_t value, std::uint32_t bytes) {
    if (!in_window(address, bytes)) {
        ++counts.unmapped_writes;
        return;
    }
    poke(address, value, bytes);
}

// One callback per access size, each counting into its own field.
template <class T, std::uint32_t AccessCounts::*count>
T CTestHost::read(Context* c, std::uint32_t address) {
    auto& host = of(c);
    // Counted before the range check, so an unmapped access shows up both here and in
    // `unmapped_reads`.
    ++(host.counts.*count);
    return static_cast<T>(host.slow_read(address, sizeof(T)));
}

template <class T, std::uint32_t AccessCounts::*count>
void CTestHost::write(Context* c, std::uint32_t address, T value) {
    auto& host = of(c);
    ++(host.counts.*count);
    host.slow_write(address, value, sizeof(T));
}

void CTestHost::interpret(Context* c, std::uint32_t address, std::uint32_t opcode) {
    auto& host = of(c);
    host.interprets.push_back({address, opcode});
    if (host.on_interpret) host.on_interpret(*c, address, opcode);
}

Code CTestHost::lookup(Context* c, std::uint32_t address) {
    auto& host = of(c);
    host.lookups.push_back(address);
    // Runs before the search, so an entry the hook adds is found by this same call. If an address
    // is listed twice, the first entry wins.
    if (host.on_lookup) host.on_lookup(*c, address);
    for (const auto& [at, code] : host.codes_)
        if (at == address) return code;
    return nullptr;
}

void CTestHost::svc(Context* c, std::uint32_t number) {
    auto& host = of(c);
    // The registers are copied before the hook runs, so the log keeps the call's arguments even if
    // the hook overwrites them.
    host.svcs.push_back({number, c->r[15], {c->r[0], c->r[1], c->r[2], c->r[3]}});
    if (host.on_svc) host.on_svc(*c, number);
}

}  // namespace testkit
