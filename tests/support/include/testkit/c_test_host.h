#pragma once
// A host for generated C in tests: a Context over one flat window of guest
// memory reached through read_pages and write_pages, and Host callbacks that
// serve what the fast paths leave to them and record what the code asked for.
//
// Pages of the window can be taken out of the tables (null pointers) while
// their bytes stay served by the callbacks, so a test sees the slow path give
// the same answers as the fast one. Outside the window reads give 0 and
// writes are dropped; both are counted.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "vantrel/abi/recomp_abi.h"

namespace testkit {

using vantrel::abi::Code;
using vantrel::abi::Context;
using vantrel::abi::Host;

// "recomp.h" declares the byte that turns the division natives off; a unit
// run on this host defines it with this text (after including the header).
inline constexpr std::string_view recomp_natives_definition = "uint8_t recomp_natives = 1;\n";

struct SvcCall {
    std::uint32_t number;
    std::uint32_t pc;  // r15 when the call reached the host
    std::array<std::uint32_t, 4> r;  // r0 to r3
};

struct InterpretCall {
    std::uint32_t address;
    std::uint32_t opcode;
};

// Which callback served an access, for the counts.
struct AccessCounts {
    std::uint32_t read8 = 0, read16 = 0, read32 = 0;
    std::uint32_t write8 = 0, write16 = 0, write32 = 0;
    std::uint32_t unmapped_reads = 0, unmapped_writes = 0;
    std::uint32_t reads() const { return read8 + read16 + read32; }
    std::uint32_t writes() const { return write8 + write16 + write32; }
};

class CTestHost {
public:
    static constexpr std::uint32_t page_size = 0x1000;

    // A window of `size` bytes (whole pages) from `base` (page-aligned), zero-filled.
    explicit CTestHost(std::uint32_t base = 0x00200000, std::uint32_t size = 0x10000);
    CTestHost(const CTestHost&) = delete;
    CTestHost& operator=(const CTestHost&) = delete;

    // Ready to run: the tables, VFP registers, fpscr and callbacks set; budget
    // 1,000,000; tick_end 1,000,000; held_floor INT32_MAX; tick_floor 0; tick_cost 150.
    Context context{};
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;

    // Puts context back as the constructor left it (memory and records stay).
    void reset_context();

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(window_.size()); }
    std::vector<std::uint8_t>& window() { return window_; }
    bool in_window(std::uint32_t address, std::uint32_t bytes = 1) const;
    // Little-endian access to the window; outside it reads 0 and writes nothing.
    std::uint32_t peek(std::uint32_t address, std::uint32_t bytes = 4) const;
    void poke(std::uint32_t address, std::uint32_t value, std::uint32_t bytes = 4);

    // Takes the page holding address out of the read table, the write table,
    // or both, or puts it back; its bytes stay reachable through the callbacks.
    void set_direct(std::uint32_t address, bool read, bool write);

    AccessCounts counts;
    std::vector<SvcCall> svcs;
    std::vector<InterpretCall> interprets;
    std::vector<std::uint32_t> lookups;  // the addresses asked for, Thumb bit included

    // Run after a call is recorded; unset, svc and interpret do nothing more.
    std::function<void(Context&, std::uint32_t number)> on_svc;
    std::function<void(Context&, std::uint32_t address, std::uint32_t opcode)> on_interpret;
    // Run when lookup is asked, before it answers.
    std::function<void(Context&, std::uint32_t address)> on_lookup;

    // The lookup table: address with the Thumb bit to code.
    void add_code(std::uint32_t address, Code code) { codes_.push_back({address, code}); }
    void clear_codes() { codes_.clear(); }

    // The host whose context this is.
    static CTestHost& of(Context* context) { return *static_cast<CTestHost*>(context->user); }

private:
    struct Table {
        void operator()(std::uint8_t** table) const;
    };

    std::uint32_t base_;
    std::vector<std::uint8_t> window_;
    // 2^20 entries each, as generated code indexes them with any address.
    std::unique_ptr<std::uint8_t*[], Table> read_pages_;
    std::unique_ptr<std::uint8_t*[], Table> write_pages_;
    std::vector<std::pair<std::uint32_t, Code>> codes_;
    Host host_{};

    template <class T, std::uint32_t AccessCounts::*count>
    static T read(Context*, std::uint32_t);
    template <class T, std::uint32_t AccessCounts::*count>
    static void write(Context*, std::uint32_t, T);
    static void interpret(Context*, std::uint32_t, std::uint32_t);
    static Code lookup(Context*, std::uint32_t);
    static void svc(Context*, std::uint32_t);
    std::uint32_t slow_read(std::uint32_t address, std::uint32_t bytes);
    void slow_write(std::uint32_t address, std::uint32_t value, std::uint32_t bytes);
};

}  // namespace testkit
