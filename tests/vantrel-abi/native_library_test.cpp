/*
 * Checks how recompiled libraries are loaded and searched, using prebuilt fixture libraries. The
 * tests cover the struct layout shared with C, the versions that load, the folders a title's
 * library is found in, the lookup of a function by address and the placing of modules. The lookup
 * tests load one fixture and change its stale flags or placements between calls to code_for. Those
 * flags sit in tables the loaded library result merely points to, so a test sets them back to 0
 * before it ends.
 */
#include <gtest/gtest.h>

#include "build_paths.h"
#include "vantrel/abi/native_library.h"
#include "testkit/testkit.h"

extern "C" unsigned vantrel_abi_context_size_from_c(void);
extern "C" unsigned vantrel_abi_trail_offset_from_c(void);

namespace {

using namespace vantrel::abi;

TEST(RecompAbi, LayoutAgreesBetweenCAndCxx) {
    EXPECT_EQ(vantrel_abi_context_size_from_c(), sizeof(Context));
    EXPECT_EQ(vantrel_abi_trail_offset_from_c(), offsetof(Context, trail));
    // The two languages could agree on a changed struct, so the sizes are pinned as numbers as
    // well.
    EXPECT_EQ(sizeof(Context), 464u);
    EXPECT_EQ(sizeof(Origins), 56u);
}

TEST(LoadLibrary, VersionsGenerationsAndExports) {
    struct Case {
        const char* path;
        std::optional<std::string> error;  // a prefix of the error, when it fails
        std::uint32_t generation;
        bool origins;
        bool natives;
        bool outdated;
    };
    // Loading and being outdated are separate answers. Versions 4 to 8 load and 3 and 9 do not,
    // yet a library of generation 0, 2 or 5 loads and still counts as outdated. A file that fails
    // to load is outdated too. The origins and natives tables are optional: the version 8 fixture
    // loads without either.
    const Case cases[] = {
        {ORVANE_FIXTURE_ABI3, "it was built for version 3 of the interface, this is 8", 0, false, false, true},
        {ORVANE_FIXTURE_ABI9, "it was built for version 9 of the interface, this is 8", 0, false, false, true},
        {ORVANE_FIXTURE_ABI4, std::nullopt, 6, false, false, false},
        {ORVANE_FIXTURE_ABI5, std::nullopt, 6, false, false, false},
        {ORVANE_FIXTURE_ABI6, std::nullopt, 6, false, false, false},
        {ORVANE_FIXTURE_ABI7, std::nullopt, 6, false, false, false},
        {ORVANE_FIXTURE_ABI8, std::nullopt, 6, false, false, false},
        {ORVANE_FIXTURE_NOGENERATION, std::nullopt, 0, false, false, true},
        {ORVANE_FIXTURE_GEN2, std::nullopt, 2, false, false, true},
        {ORVANE_FIXTURE_GEN5, std::nullopt, 5, true, false, true},
        {ORVANE_FIXTURE_GEN6, std::nullopt, 6, true, true, false},
        {ORVANE_FIXTURE_NOENTRIES, "dlsym failed, ", 0, false, false, true},
        {ORVANE_FIXTURE_TEXT, "dlopen failed, ", 0, false, false, true},
        {ORVANE_FIXTURE_DAMAGEDPIECE, "its origins table is damaged", 0, false, false, true},
        {ORVANE_FIXTURE_DAMAGEDRUN, "its origins table is damaged", 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto library = load_library_symbols(c.path);
        EXPECT_EQ(library_outdated(c.path), c.outdated);
        if (c.error) {
            ASSERT_FALSE(library);
            EXPECT_TRUE(library.error().starts_with(*c.error)) << library.error();
            // An expected text ending in ", " is followed by words from the system, which differ
            // between machines, so the test asks just that something follows.
            if (c.error->ends_with(", ")) {
                EXPECT_GT(library.error().size(), c.error->size());  // the system's cause follows
            }
            continue;
        }
        ASSERT_TRUE(library) << library.error();
        EXPECT_EQ(library->generation, c.generation);
        EXPECT_EQ(library->origins != nullptr, c.origins);
        EXPECT_EQ(library->natives != nullptr, c.natives);
        EXPECT_EQ(library->entry_count, 3u);
        EXPECT_EQ(library->module_count, 1u);
    }
}

TEST(LoadLibrary, BareFileNameNeverSearchesTheLibraryPath) {
    // "libc.so.6" would be found by the loader's search; as a path relative to
    // the working folder it names nothing.
    auto library = load_library_symbols("libc.so.6");
    ASSERT_FALSE(library);
    EXPECT_TRUE(library.error().starts_with("dlopen failed, ")) << library.error();
}

TEST(LibraryPath, FoundThroughTheKnownFolders) {
    testkit::TempDir dir;
    dir.write("app/vantrel/0004000000F1A200.so", "x");
    dir.write("xdg/vantrel/0004000000F1A300.so", "x");
    std::filesystem::create_directories(dir / "app/vantrel/0004000000F1A400.so");
    {
        // The scoped variables end with their block, so the three lookups do not see each other's
        // settings. Title F1A300 lies in the xdg folder alone and is not found here.
        testkit::ScopedEnv app("APPDATA", (dir / "app").string());
        EXPECT_EQ(library_folder(), dir / "app/vantrel");
        EXPECT_EQ(library_path(0x0004000000F1A200), dir / "app/vantrel/0004000000F1A200.so");
        EXPECT_EQ(library_path(0x0004000000F1A300), std::nullopt);
        EXPECT_EQ(library_path(0x0004000000F1A400), std::nullopt);  // a folder of that name
    }
    {
        // An empty APPDATA counts as unset, and the lookup goes on to XDG_DATA_HOME.
        testkit::ScopedEnv app("APPDATA", ""), xdg("XDG_DATA_HOME", (dir / "xdg").string());
        EXPECT_EQ(library_path(0x0004000000F1A300), dir / "xdg/vantrel/0004000000F1A300.so");
    }
    {
        testkit::ScopedEnv app("APPDATA", ""), xdg("XDG_DATA_HOME", ""), home("HOME", std::nullopt);
        EXPECT_EQ(library_folder(), std::nullopt);
        EXPECT_EQ(library_path(0x0004000000F1A200), std::nullopt);
    }
}

// A null function gives 0, which none of the fixture functions called here return, so a failed
// lookup shows as a wrong number instead of a crash.
std::uint32_t call(Code code) {
    Context context{};
    return code ? code(&context) : 0;
}

TEST(CodeFor, ThumbBitIsPartOfTheKeyAndStaleOwnersHide) {
    auto library = load_library_symbols(ORVANE_FIXTURE_GEN6);
    ASSERT_TRUE(library) << library.error();
    // The low bit of the key marks Thumb code. The function at 0x00100004 is Thumb, so it answers
    // to 0x00100005 and not to its even address, while the ARM function at 0x00100000 answers to
    // the even one.
    EXPECT_EQ(call(code_for(*library, 0x00100000)), 1u);
    EXPECT_EQ(code_for(*library, 0x00100001), nullptr);
    EXPECT_EQ(call(code_for(*library, 0x00100005)), 2u);
    EXPECT_EQ(code_for(*library, 0x00100004), nullptr);
    EXPECT_EQ(code_for(*library, 0x00200000), nullptr);

    // Stale flags are indexed by owner, not by address. Flag 2 is set along with flag 0 and must
    // not hide the third function, which has no owner.
    Origins& exe = const_cast<Origins&>(library->origins[0]);
    exe.stale[0] = 1;
    exe.stale[2] = 1;
    EXPECT_EQ(code_for(*library, 0x00100000), nullptr);         // owner 0 stale
    EXPECT_EQ(call(code_for(*library, 0x00100005)), 2u);        // owner 1 fine
    EXPECT_EQ(call(code_for(*library, 0x00100010)), 3u);        // no owner: hand-written
    exe.stale[0] = 0;
    exe.stale[2] = 0;
}

TEST(PlaceModule, OnePlacementPerModuleFirstPlacedAnswers) {
    auto library = load_library_symbols(ORVANE_FIXTURE_GEN6);
    ASSERT_TRUE(library) << library.error();
    // This function of the fixture reports the base the library itself was told, which has to
    // follow the placement list.
    auto mod_base = reinterpret_cast<std::uint32_t (*)()>(*library->handle->symbol("fixture_mod_base"));

    place_module(*library, 0, 0x400000);
    // Placing a module again moves it: the list keeps one entry and the old base stops answering.
    place_module(*library, 0, 0x500000);
    ASSERT_EQ(library->placements.size(), 1u);
    EXPECT_EQ(library->placements[0].base, 0x500000u);
    EXPECT_EQ(library->placements[0].size, 0x100u);
    EXPECT_EQ(mod_base(), 0x500000u);
    // The lookup subtracts the base: 0x500010 is offset 0x10, and 0x500021 is the Thumb function
    // at offset 0x20.
    EXPECT_EQ(call(code_for(*library, 0x500010)), 11u);
    EXPECT_EQ(call(code_for(*library, 0x500021)), 12u);
    EXPECT_EQ(code_for(*library, 0x400010), nullptr);
    EXPECT_EQ(code_for(*library, 0x500020), nullptr);

    // Entry 0 of the origins is the executable's, so module 0 has entry 1.
    const_cast<Origins&>(library->origins[1]).stale[0] = 1;
    EXPECT_EQ(code_for(*library, 0x500010), nullptr);
    EXPECT_EQ(call(code_for(*library, 0x500021)), 12u);  // NO_ORIGIN
    const_cast<Origins&>(library->origins[1]).stale[0] = 0;

    // A base of 0 takes the module out again.
    place_module(*library, 0, 0);
    EXPECT_TRUE(library->placements.empty());
    EXPECT_EQ(mod_base(), 0u);
    EXPECT_EQ(code_for(*library, 0x500010), nullptr);

    // Overlapping placements (only possible by hand): the first placed answers.
    library->placements.push_back({0x600000, 0x100, 0});
    // The second range runs from 0x5FFFF0 to 0x6000F0, so 0x600010 lies in both. The first
    // placement makes it offset 0x10, which returns 11; the second would make it 0x20, where no
    // ARM function answers.
    library->placements.push_back({0x600000 - 0x10, 0x100, 0});
    EXPECT_EQ(call(code_for(*library, 0x600010)), 11u);
}

TEST(PlaceModuleDeathTest, ModuleIndexPastTheModulesEndsTheProgram) {
    auto library = load_library_symbols(ORVANE_FIXTURE_GEN6);
    ASSERT_TRUE(library);
    // The statement runs in a child process, so the test program outlives it. With one module,
    // index 0 is the last valid one.
    EXPECT_DEATH(place_module(*library, 1, 0x400000), "placed, the library has 1 modules");
}

}  // namespace
