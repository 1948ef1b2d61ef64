// The title's code after the mods: "code.bin", then "code.ips", then
// "code.bps", over the newest image's decompressed ".code".
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/mods.h"
#include "orvane_fs/patch.h"
#include "testkit/blz_encoder.h"
#include "testkit/patch_builder.h"

namespace {

using namespace loader_test;
namespace mods = orvane_core::mods;

// The length 0x2400 is that of the game's whole code set, so as a "code.bin" this is not short and
// is taken as it is. The second argument only has to differ from those of the other test data, so
// that a result shows which file it came from.
Bytes other_code() { return code_of(0x2400, 9); }

// BLZ data of exactly `size` bytes: zeros in front of the stream (stored as
// they are), so its output is those zeros and then `code`.
Bytes blz_of_size(const Bytes& code, std::size_t size) {
    auto compressed = testkit::blz_compress(code);
    EXPECT_TRUE(compressed && compressed->size() <= size);
    // The expectation above doesn't end the function, so this return is needed: without it a
    // compressed size above `size` would make the subtraction below wrap to a huge length.
    if (!compressed || compressed->size() > size) return {};
    // A BLZ stream is read from its footer at the end towards the front, which is why the padding
    // has to go before the stream and not after it.
    Bytes out(size - compressed->size(), 0);
    out.insert(out.end(), compressed->begin(), compressed->end());
    return out;
}
Bytes blz_output(const Bytes& code, std::size_t size) {
    auto compressed = testkit::blz_compress(code);
    // The result is longer than `size`: the padding of `size` minus the compressed length is kept,
    // and the full decompressed code follows it.
    Bytes out(compressed ? size - compressed->size() : 0, 0);
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

Bytes ips_patched(const Bytes& code) {
    Bytes out = code;
    // Writes A0, A1, A2, A3 at 0x10 to 0x13, the same bytes and offset as the record in
    // ips_patch(). The two functions must be changed together.
    for (std::size_t i = 0; i < 4; ++i) out[0x10 + i] = static_cast<std::uint8_t>(0xA0 + i);
    return out;
}
Bytes ips_patch() {
    const Bytes record{0xA0, 0xA1, 0xA2, 0xA3};
    return testkit::IpsBuilder().record(0x10, record).finish();
}
// A BPS from `source` to `source` with its last byte changed.
Bytes bps_patch(const Bytes& source, Bytes* target_out = nullptr) {
    Bytes target = source;
    // `source` must not be empty, because its last byte is changed here and its size minus one is
    // used below.
    target.back() ^= 0xFF;
    if (target_out) *target_out = target;
    // The patch copies all but the last byte from the source and carries the changed byte itself.
    // A BPS also holds a checksum of its source, so this patch applies to exactly the bytes given
    // here and is refused over others. The tests use that to prove the order of the patches.
    return testkit::build_bps(source, target,
                              {testkit::BpsSourceRead{source.size() - 1}, testkit::BpsTargetRead{{target.back()}}});
}
Bytes bps_target(const Bytes& source) {
    Bytes target;
    // The target is taken from bps_patch() itself, so the expected code and the patch can't drift
    // apart.
    bps_patch(source, &target);
    return target;
}

TEST(ModsCode, WithoutADataFolderTheGamesOwnCode) {
    Place place;
    place.mod("code.bin", other_code());
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        // The folder does hold a "code.bin", but no data folder is passed, which is how mods are
        // switched off. Both ways of storing the code must give the same decompressed bytes.
        auto code = mods::title_code(place.game(game_ncch(compressed)), std::nullopt);
        ASSERT_TRUE(code) << orvane_fs::to_string(code.error());
        EXPECT_EQ(code->code, game_code());
        EXPECT_FALSE(code->changed);
    }
}

TEST(ModsCode, CodeFilesAndPatches) {
    struct Case {
        const char* name;
        std::function<void(const Place&)> make;
        std::function<Bytes()> code;
        // Tells whether the result differs from the game's own code, not whether a file was used:
        // a "code.bin" equal to that code is reported as used and still leaves this false.
        bool changed;
        std::vector<std::string> messages;  // "{}" is the mods folder
    };
    const std::string replaced = "mods: the game's code is {}/";
    const Case cases[] = {
        {"no mods folder", [](const Place&) {}, game_code, false, {}},
        {"exefs/code.bin over the folder's own",
         [](const Place& p) {
             // The two files hold different code, so the result shows that the one under "exefs"
             // is preferred and the other is not read over it.
             p.mod("exefs/code.bin", other_code());
             p.mod("code.bin", code_of(0x2400, 10));
         },
         other_code, true, {replaced + "exefs/code.bin"}},
        {"code.bin equal to the game's code", [](const Place& p) { p.mod("code.bin", game_code()); }, game_code,
         false, {replaced + "code.bin"}},
        {"a short code.bin that is not BLZ data", [](const Place& p) { p.mod("code.bin", "short code"); },
         [] { return testkit::to_bytes("short code"); }, true, {replaced + "code.bin"}},
        {"a short code.bin of BLZ data",
         [](const Place& p) { p.mod("code.bin", *testkit::blz_compress(other_code())); }, other_code, true,
         {replaced + "code.bin"}},
        {"BLZ data one byte short of the code set is decompressed",
         [](const Place& p) { p.mod("code.bin", blz_of_size(code_of(0x3000, 4), 0x23FF)); },
         [] { return blz_output(code_of(0x3000, 4), 0x23FF); }, true, {replaced + "code.bin"}},
        {"BLZ data the size of the code set is taken as it is",
         [](const Place& p) { p.mod("code.bin", blz_of_size(code_of(0x3000, 4), 0x2400)); },
         [] { return blz_of_size(code_of(0x3000, 4), 0x2400); }, true, {replaced + "code.bin"}},
        {"code.ips", [](const Place& p) { p.mod("code.ips", ips_patch()); }, [] { return ips_patched(game_code()); },
         true, {"mods: {}/code.ips patched the game's code"}},
        {"code.ips then a code.bps made for its result",
         [](const Place& p) {
             p.mod("exefs/code.ips", ips_patch());
             // Built from the code after the IPS, so it can only apply if "code.ips" ran first. In
             // the reverse order its source checksum would not match.
             p.mod("code.bps", bps_patch(ips_patched(game_code())));
         },
         [] { return bps_target(ips_patched(game_code())); }, true,
         {"mods: {}/exefs/code.ips patched the game's code", "mods: {}/code.bps patched the game's code"}},
        {"a code.bps made for the unpatched code",
         [](const Place& p) {
             p.mod("code.ips", ips_patch());
             // By the time this patch is tried the IPS has changed four bytes, so it is refused.
             // The refusal costs only this patch: the IPS result is kept and `changed` stays true.
             p.mod("code.bps", bps_patch(game_code()));
         },
         [] { return ips_patched(game_code()); }, true,
         {"mods: {}/code.ips patched the game's code",
          "mods: {}/code.bps: the patch is for another version of the file"}},
        {"code.bin, then both patches over it",
         [](const Place& p) {
             p.mod("code.bin", other_code());
             p.mod("code.ips", ips_patch());
             // Made for other_code() with the IPS on it, so one row checks the whole chain:
             // replacement first, then IPS, then BPS.
             p.mod("code.bps", bps_patch(ips_patched(other_code())));
         },
         [] { return bps_target(ips_patched(other_code())); }, true,
         {replaced + "code.bin", "mods: {}/code.ips patched the game's code",
          "mods: {}/code.bps patched the game's code"}},
        {"a code.bps of random bytes", [](const Place& p) { p.mod("code.bps", random_bytes(0x80, 3)); }, game_code,
         false, {"mods: {}/code.bps: malformed patch: not a BPS patch"}},
        {"a code.ips that is not IPS", [](const Place& p) { p.mod("code.ips", "PATCX"); }, game_code, false,
         {"mods: {}/code.ips: malformed patch: not an IPS patch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        auto game = place.game();
        c.make(place);
        // Starts after the game and its mod files are set up, so that it holds only what
        // title_code() logs.
        testkit::LogCapture log;
        auto code = mods::title_code(game, place.data());
        ASSERT_TRUE(code) << orvane_fs::to_string(code.error());
        EXPECT_EQ(code->code, c.code());
        EXPECT_EQ(code->changed, c.changed);
        std::vector<std::string> expected;
        // The messages are not compile-time constants, which fmt refuses as format strings unless
        // they are wrapped in fmt::runtime. The mods folder differs for each Place, so it can only
        // be filled in here.
        for (const auto& m : c.messages) expected.push_back(fmt::format(fmt::runtime(m), place.mods().string()));
        EXPECT_EQ(log.messages("orvane_core::mods"), expected);
    }
}

TEST(ModsCode, FilesPastTheCodeBoundAreNotRead) {
    for (const char* name : {"code.bin", "exefs/code.ips", "code.bps"}) {
        SCOPED_TRACE(name);
        Place place;
        auto game = place.game();
        // Sparse: costs no disk and, unread, no memory.
        const auto path = place.mod(name, "x");
        // One byte over the limit, so that a check that is off by one would show.
        fs::resize_file(path, mods::code_file_limit + 1);
        testkit::LogCapture log;
        auto code = mods::title_code(game, place.data());
        ASSERT_TRUE(code);
        // A refused file is only logged. The call still succeeds with the code it had before that
        // file.
        EXPECT_EQ(code->code, game_code());
        EXPECT_FALSE(code->changed);
        EXPECT_EQ(log.messages("orvane_core::mods"),
                  std::vector<std::string>{"mods: " + path.string() + ": the file is too large"});
    }
}

TEST(ModsCode, TheExpectedSizeDoesNotWrap) {
    // (0x100000 + 1) pages of 4096 bytes pass 2^32: wrapped, the code set
    // would look 0x1400 bytes long and this code.bin no shorter than it.
    Place place;
    auto game = place.game();
    // Only the loaded header is changed, not the image, so the game's code itself can still be
    // read.
    game.exheader.text_pages = 0x100000;
    // 0x1800 bytes is more than the wrapped 0x1400 but far less than the true sum. Only a sum wide
    // enough to hold the true size calls the file short and has it decompressed, which the
    // expected bytes then show.
    place.mod("code.bin", blz_of_size(other_code(), 0x1800));
    auto code = mods::title_code(game, place.data());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code, blz_output(other_code(), 0x1800));
}

TEST(ModsCode, TheUpdatesCodeUnderTheGamesFolder) {
    Place place;
    auto game = place.game();
    ASSERT_TRUE(orvane_core::loader::attach_update(game, place.dump("update.cia", update_cia())));
    auto plain = mods::title_code(game, place.data());
    ASSERT_TRUE(plain);
    // Once an update is attached its code is the base, even with no mods at all.
    EXPECT_EQ(plain->code, update_code());
    EXPECT_FALSE(plain->changed);

    // The folder is the game's, not one named after the update's id.
    fs::create_directories(place.data() / "mods" / "0004000E00F1A200");
    write_file(place.data() / "mods" / "0004000E00F1A200" / "code.bin", "wrong folder");
    place.mod("code.ips", ips_patch());
    auto patched = mods::title_code(game, place.data());
    ASSERT_TRUE(patched);
    // The same four bytes at 0x10 are changed, but in the update's code: the patch is looked up by
    // the game's id and applied to the newest image.
    EXPECT_EQ(patched->code, ips_patched(update_code()));
    EXPECT_TRUE(patched->changed);
}

TEST(ModsCode, EveryCallReadsTheFolderAgain) {
    Place place;
    auto game = place.game();
    place.mod("code.bin", other_code());
    // The same game object serves both calls, so the second result also shows that title_code()
    // leaves no replaced code behind in it.
    EXPECT_EQ(mods::title_code(game, place.data())->code, other_code());
    fs::remove(place.mods() / "code.bin");
    EXPECT_EQ(mods::title_code(game, place.data())->code, game_code());
}

TEST(ModsCode, TheGamesOwnCodeMissingOrDamaged) {
    Place place;
    auto no_code = game_ncch(false);
    // Such a game still loads. The missing section is reported only when the code is asked for.
    no_code.exefs = {{"icon", testkit::to_bytes("icon")}};
    auto missing = mods::title_code(place.game(no_code), place.data());
    ASSERT_FALSE(missing);
    EXPECT_EQ(orvane_fs::to_string(missing.error()), "ExeFS has no .code section");

    // Flagged as compressed, but its footer points outside the section.
    auto damaged = game_ncch(false);
    damaged.exheader->code_compressed = true;
    // The footer is read from the last bytes of the section, and 0xFF in all of them gives lengths
    // far beyond the 0x40 bytes there are.
    damaged.exefs[0].data = Bytes(0x40, 0xFF);
    // A whole replacement is there, yet the call below still fails: the game's own code has to be
    // readable before mods are looked at, and the error is passed on instead of being hidden by
    // the mod.
    place.mod("code.bin", other_code());
    auto bad = mods::title_code(place.game(damaged), place.data());
    ASSERT_FALSE(bad);
    EXPECT_EQ(orvane_fs::to_string(bad.error()), "malformed BLZ stream: footer points outside the buffer");
}

}  // namespace
