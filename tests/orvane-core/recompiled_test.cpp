/*
 * Checks how recompiled functions are matched against the code bytes in guest memory. The fixture
 * loads a library and maps zeroed pages for the executable and one module; a test pokes a byte,
 * hashes the pieces again and looks at the stale marks, the starts and the lookup cache. Hashing
 * updates the library and the cache together, so one test can change code, change it back and see
 * both follow. Two plain tests at the end cover the cache's index function and the parser for hint
 * lines.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "build_paths.h"
#include "memory_fixture.h"
#include "orvane_core/recompiled/code_hashes.h"
#include "orvane_core/recompiled/hints.h"
#include "testkit/testkit.h"

namespace {

namespace mem = orvane_core::memory;
namespace rec = orvane_core::recompiled;
using vantrel::abi::NO_START;

std::span<const std::uint8_t> name_bytes(std::string_view name) {
    return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// The fixture's code: executable pieces over 0x00100000..0x00100020 and the
// module's over its offsets 0x10..0x20, all hashed as zero bytes.
class CodeHashes : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = vantrel::abi::load_library_symbols(ORVANE_FIXTURE_GEN6);
        ASSERT_TRUE(loaded) << loaded.error();
        library = std::move(*loaded);
        // Writable, so the tests can patch the code as mods and cheats do.
        mem::map_range(memory, 0x00100000, mem::fcram_base, 0x1000, read_write, mem::MemoryState::Private);
        mem::map_range(memory, 0x00500000, mem::fcram_base + 0x1000, 0x1000, read_write, mem::MemoryState::Private);
    }
    static constexpr std::uint32_t read_write = mem::permission_read | mem::permission_write;
    const vantrel::abi::Origins& exe() const { return library.origins[0]; }
    const vantrel::abi::Origins& mod() const { return library.origins[1]; }
    void poke(std::uint32_t address, std::uint8_t value) {
        mem::write_bytes(memory, address, std::span<const std::uint8_t>(&value, 1));
    }

    vantrel::abi::NativeLibrary library;
    rec::CodeCache cache;
    mem::Memory memory = memory_test::fresh_memory();
};

TEST_F(CodeHashes, SharedPieceMarksBothAndChangingBackClearsThem) {
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 0u);
    EXPECT_EQ(exe().starts[0], 0x00100000u);
    EXPECT_EQ(exe().starts[1], 0x00100005u);

    poke(0x00100008, 0xAA);  // piece 1: functions 0 and 1
    // The count is of functions, not pieces: one changed byte in a shared piece makes both 0 and 1
    // stale. Their starts become NO_START, so a lookup finds no native code for them until the
    // bytes match again.
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 2u);
    EXPECT_EQ(exe().stale[0], 1);
    EXPECT_EQ(exe().stale[1], 1);
    EXPECT_EQ(exe().starts[0], NO_START);
    EXPECT_EQ(exe().starts[1], NO_START);
    EXPECT_EQ(exe().stale[2], 0);
    EXPECT_EQ(cache.lookup(library, 0x00100000), nullptr);

    poke(0x00100008, 0x00);
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 0u);
    EXPECT_EQ(exe().starts[0], 0x00100000u);
    EXPECT_EQ(exe().starts[1], 0x00100005u);
    EXPECT_NE(cache.lookup(library, 0x00100000), nullptr);

    poke(0x00100001, 0x01);  // piece 0: function 0 only
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 1u);
    EXPECT_EQ(exe().stale[0], 1);
    EXPECT_EQ(exe().stale[1], 0);
}

// Function 3 has a piece without bytes, so its hash is the start value of the hash. A library that
// records something else for it makes the function stale without a byte having changed.
TEST_F(CodeHashes, EmptyPieceMatchesOnlyTheStartValue) {
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 0u);
    EXPECT_EQ(exe().stale[3], 0);

    auto other = vantrel::abi::load_library_symbols(ORVANE_FIXTURE_EMPTYHASH);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(rec::hash_code_pieces(*other, cache, memory), 1u);
    EXPECT_EQ(other->origins[0].stale[3], 1);
}

TEST_F(CodeHashes, UnmappedCodeHashesAsZeros) {
    poke(0x00100010, 0x55);
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 1u);
    // The fixture's pieces hold zero bytes, which is what unmapped code reads as.
    mem::unmap_range(memory, 0x00100000, 0x1000);
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 0u);
}

TEST_F(CodeHashes, CacheIsEmptiedEveryTime) {
    cache.entries[5] = {0x1234, nullptr};
    // Entries from before could still lead to code that this pass finds stale, or hide code that
    // matches again.
    rec::hash_code_pieces(library, cache, memory);
    EXPECT_EQ(cache.entries[5].key, rec::CacheEntry::empty_key);
}

TEST_F(CodeHashes, ModulesArePlacedLoggedAndChecked) {
    testkit::LogCapture capture;
    rec::mark_stale_functions(library, cache, name_bytes("mod"), 0x00500000, memory);
    ASSERT_EQ(library.placements.size(), 1u);
    EXPECT_EQ(capture.messages("orvane_core::recompiled"),
              std::vector<std::string>{"recompiled code for mod runs at 0x00500000"});
    // Still an offset into the module: it isn't turned into 0x00500010, while the starts of origin
    // 0 are guest addresses.
    EXPECT_EQ(mod().starts[0], 0x10u);

    poke(0x00500014, 0x77);
    capture.clear();
    rec::mark_stale_functions(library, cache, name_bytes("mod"), 0x00500000, memory);
    EXPECT_EQ(mod().stale[0], 1);
    EXPECT_EQ(capture.messages("orvane_core::recompiled"),
              (std::vector<std::string>{"recompiled code for mod runs at 0x00500000",
                                        "1 functions of mod changed since it was recompiled, they run in the interpreter"}));

    capture.clear();
    // Base 0 takes the module away again without a log line; a name the library doesn't know
    // places nothing either.
    rec::mark_stale_functions(library, cache, name_bytes("mod"), 0, memory);
    EXPECT_TRUE(library.placements.empty());
    EXPECT_TRUE(capture.records().empty());

    rec::mark_stale_functions(library, cache, name_bytes("nope"), 0x00500000, memory);
    EXPECT_TRUE(library.placements.empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST(CodeCacheIndex, MultiplicativeHashTopBits) {
    EXPECT_EQ(rec::CodeCache::index_of(0), 0u);
    EXPECT_EQ(rec::CodeCache::index_of(1), 0x9E37u);
    // The product wraps at 32 bits: 0x9E3779B1 shifted left by 20 is 0x9B100000, which gives index
    // 0x9B10.
    EXPECT_EQ(rec::CodeCache::index_of(0x00100000), (0x00100000u * 0x9E3779B1u) >> 16);
}

TEST(HintLines, ReadsAddressesAndSkipsTheRest) {
    // Digits are hex with or without a prefix, so 100004 is 0x100004. A doubled prefix and 0X are
    // accepted too, 100000000 needs 33 bits and is dropped, and the repeated 0x100000 stays a
    // single entry.
    auto hints = rec::parse_hint_lines("# comment\r\n0x100000\r\n  100004  \r\n0x0x100008\r\nzz\r\n+10\r\n\r\n"
                                       "0X10\r\n-10\r\n100000000\r\n0x100000");
    EXPECT_EQ(hints, (std::set<std::uint32_t>{0x10, 0x100000, 0x100004, 0x100008}));
    EXPECT_TRUE(rec::parse_hint_lines("").empty());
}

}  // namespace
