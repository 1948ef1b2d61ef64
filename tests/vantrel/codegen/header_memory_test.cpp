// The header's guest-memory paths on the C test host: page fast paths, the
// callbacks for page-crossing and null pages, spans and the span macros.
#include <gtest/gtest.h>

#include "probe_unit.h"

namespace vantrel_tests {
namespace {

using Read = std::uint32_t(Context*, std::uint32_t, std::uint32_t);
using Write = void(Context*, std::uint32_t, std::uint32_t, std::uint32_t);
using Span = const std::uint8_t*(Context*, std::uint32_t, std::uint32_t, std::uint32_t);
using SpanRead = std::uint32_t(Context*, std::uint32_t, std::uint32_t, std::uint32_t);
using SpanWrite = void(Context*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);

constexpr std::uint32_t page = 0x00201000;  // the window's second page; its neighbours are mapped

struct AccessCase {
    std::uint32_t offset;
    std::uint32_t bytes;
    bool direct;  // served from the page, no callback
};

// A 4-byte access fits at 0xFFC, a 2-byte one at 0xFFE; past that the access
// would cross into the next page and goes to the host.
const AccessCase access_cases[] = {
    {0x000, 4, true},  {0xFFC, 4, true},  {0xFFD, 4, false}, {0xFFE, 4, false}, {0xFFF, 4, false},
    {0xFFE, 2, true},  {0xFFF, 2, false}, {0xFFF, 1, true},  {0x001, 2, true},  {0x003, 4, true},
};

class HeaderMemory : public ProbeTest {
protected:
    void fill_pattern() {
        for (std::uint32_t i = 0; i < host.size(); ++i) host.window()[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
};

TEST_P(HeaderMemory, ReadsUseThePageOnlyWhereTheAccessFits) {
    auto* read = unit->fn<Read>("t_read");
    fill_pattern();
    for (const auto& c : access_cases) {
        SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << c.offset << " bytes " << c.bytes);
        host.counts = {};
        std::uint32_t address = page + c.offset;
        EXPECT_EQ(read(&ctx, address, c.bytes), host.peek(address, c.bytes));
        EXPECT_EQ(host.counts.reads(), c.direct ? 0u : 1u);
        if (!c.direct) {
            EXPECT_EQ(c.bytes == 4 ? host.counts.read32 : host.counts.read16, 1u);
        }
    }
}

TEST_P(HeaderMemory, StoresUseThePageOnlyWhereTheAccessFits) {
    auto* write = unit->fn<Write>("t_write");
    for (const auto& c : access_cases) {
        SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << c.offset << " bytes " << c.bytes);
        host.counts = {};
        std::uint32_t address = page + c.offset;
        std::uint32_t value = 0xA1B2C3D4u ^ c.offset;
        write(&ctx, address, value, c.bytes);
        std::uint32_t mask = c.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * c.bytes)) - 1;
        EXPECT_EQ(host.peek(address, c.bytes), value & mask);
        EXPECT_EQ(host.counts.writes(), c.direct ? 0u : 1u);
    }
}

TEST_P(HeaderMemory, NullPageGoesToTheHostWithTheSameBytes) {
    auto* read = unit->fn<Read>("t_read");
    auto* write = unit->fn<Write>("t_write");
    fill_pattern();
    host.set_direct(page, false, false);
    for (std::uint32_t bytes : {1u, 2u, 4u}) {
        host.counts = {};
        EXPECT_EQ(read(&ctx, page + 0x10, bytes), host.peek(page + 0x10, bytes));
        write(&ctx, page + 0x20, 0x11223344u, bytes);
        EXPECT_EQ(host.counts.reads(), 1u);
        EXPECT_EQ(host.counts.writes(), 1u);
    }
    EXPECT_EQ(host.peek(page + 0x20), 0x11223344u);
}

TEST_P(HeaderMemory, ReadOnlyPageSendsOnlyStoresToTheHost) {
    auto* read = unit->fn<Read>("t_read");
    auto* write = unit->fn<Write>("t_write");
    host.set_direct(page, true, false);
    write(&ctx, page, 0xCAFEF00Du, 4);
    EXPECT_EQ(read(&ctx, page, 4), 0xCAFEF00Du);
    EXPECT_EQ(host.counts.write32, 1u);
    EXPECT_EQ(host.counts.reads(), 0u);
}

TEST_P(HeaderMemory, OutsideTheWindowReadsZeroAndDropsStores) {
    auto* read = unit->fn<Read>("t_read");
    auto* write = unit->fn<Write>("t_write");
    EXPECT_EQ(read(&ctx, 0x00500000, 4), 0u);
    write(&ctx, 0x00500000, 1, 4);
    EXPECT_EQ(host.counts.unmapped_reads, 1u);
    EXPECT_EQ(host.counts.unmapped_writes, 1u);
}

struct SpanCase {
    std::uint32_t offset;
    std::uint32_t bytes;
    bool pointer;
};

TEST_P(HeaderMemory, SpansLieOnOnePage) {
    auto* span = unit->fn<Span>("t_span");
    const SpanCase cases[] = {
        {0xFF0, 16, true}, {0xFF4, 16, false}, {0x000, 0x1000, true}, {0x001, 0x1000, false},
        {0xFFF, 1, true},  {0x000, 0x1001, false},  // past a page: never a pointer
        {0x000, 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << c.offset << " bytes 0x" << c.bytes);
        for (std::uint32_t write : {0u, 1u}) {
            const std::uint8_t* expected = c.pointer ? host.window().data() + (page - host.base()) + c.offset : nullptr;
            EXPECT_EQ(span(&ctx, page + c.offset, c.bytes, write), expected);
        }
    }
    host.set_direct(page, false, true);
    EXPECT_EQ(span(&ctx, page, 16, 0), nullptr);
    EXPECT_NE(span(&ctx, page, 16, 1), nullptr);
    host.set_direct(page, true, false);
    for (std::uint32_t offset : {0x000u, 0x800u, 0xFF0u}) EXPECT_EQ(span(&ctx, page + offset, 16, 1), nullptr);
}

TEST_P(HeaderMemory, SpanMacrosFallBackPerAccess) {
    auto* span_read = unit->fn<SpanRead>("t_span_read");
    auto* span_write = unit->fn<SpanWrite>("t_span_write");
    fill_pattern();
    struct Case {
        std::uint32_t base;
        bool page_direct;
        std::uint32_t callbacks;  // per read and write pair
    };
    // A span on a direct page serves both; on a null page each access asks
    // the host; at 0xFFC the 8-byte span does not fit and each access takes
    // the ordinary helper, which finds its own page (delta 4 on the next one).
    const Case cases[] = {{page + 0x100, true, 0}, {page + 0x100, false, 2}, {page + 0xFFC, true, 0}};
    for (const auto& c : cases) {
        host.set_direct(page, c.page_direct, c.page_direct);
        for (std::uint32_t bytes : {1u, 2u, 4u}) {
            for (std::uint32_t delta : {0u, 4u}) {
                SCOPED_TRACE(::testing::Message() << std::hex << c.base << " " << bytes << " " << delta);
                host.counts = {};
                EXPECT_EQ(span_read(&ctx, c.base, delta, bytes), host.peek(c.base + delta, bytes));
                span_write(&ctx, c.base, delta, 0x5A6B7C8Du ^ delta, bytes);
                std::uint32_t mask = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
                EXPECT_EQ(host.peek(c.base + delta, bytes), (0x5A6B7C8Du ^ delta) & mask);
                EXPECT_EQ(host.counts.reads() + host.counts.writes(), c.callbacks);
            }
        }
    }
}

VANTREL_PROBE_COMPILERS(HeaderMemory);

}  // namespace
}  // namespace vantrel_tests
