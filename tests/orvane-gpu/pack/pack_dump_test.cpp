// Dumping textures: the hash list, the PNG files and the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "orvane_gpu/pack/texture_hash.h"
#include "orvane_gpu/raster/texture_pack.h"
#include "platform/env.h"
#include "platform/file.h"
#include "testkit/testkit.h"

#include <stb/stb_image.h>

namespace {

using namespace orvane_gpu;
using namespace orvane_gpu::pack;
namespace fs = std::filesystem;

// The raw bytes are what gets hashed and the texels are what gets saved as a picture. The two are
// filled independently here and need not describe the same image.
struct Texture {
    TextureFormat format = TextureFormat::Rgba8;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> raw;
    std::vector<std::uint32_t> texels;
};

// The raw bytes count up from the seed and wrap after 255. The seed alters only them, so two
// textures of one size can differ in hash while their texels agree. Texel i is i times 0x01020304,
// which lets a pixel read back from a file name its own index.
Texture texture(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 0) {
    Texture t{TextureFormat::Rgba8, width, height};
    t.raw.resize(std::size_t{width} * height * 4);
    std::iota(t.raw.begin(), t.raw.end(), seed);
    t.texels.resize(std::size_t{width} * height);
    for (std::size_t i = 0; i < t.texels.size(); ++i) t.texels[i] = static_cast<std::uint32_t>(i) * 0x01020304u;
    return t;
}

// The directory must be declared before the two paths, because their initialisers use it. The dump
// folder lies two levels below it and does not exist yet, so saving has to create both levels.
struct DumpFixture {
    testkit::LogCapture log{"orvane_gpu::pack=trace"};
    testkit::TempDir dir;
    fs::path list = dir / "hashes.txt";
    fs::path folder = dir / "dumps/deeper";
    std::vector<std::uint8_t> scratch;

    // The paths are read at this call, so a test that wants other ones changes them before
    // opening.
    std::unique_ptr<DumpState> open(std::uint32_t scale = 1) const {
        return open_dump_state({list, folder, scale});
    }
    void dump(DumpState& state, const Texture& t) {
        dump_new_texture(state, t.raw, t.texels, t.format, t.width, t.height, scratch);
    }
    std::string list_text() const { return *platform::read_text_file(list); }
    // Builds the expected line with the library's own helpers; the literal format is pinned by the
    // first test below. Both hashes are dereferenced unchecked, so the sides must be multiples of
    // 8 and the bytes complete.
    std::string line_of(const Texture& t) {
        std::vector<std::uint8_t> s;
        return hash_list_line(t.width, t.height, static_cast<std::uint32_t>(t.format),
                              *texture_hash(HashMode::Raw, t.raw, t.format, t.width, t.height, s),
                              *texture_hash(HashMode::Decoded, t.raw, t.format, t.width, t.height, s));
    }
    fs::path file_of(const Texture& t) {
        std::vector<std::uint8_t> s;
        // The file name carries the decoded hash and not the raw one, along with the texture's own
        // size.
        return folder / dump_file_name(t.width, t.height,
                                       *texture_hash(HashMode::Decoded, t.raw, t.format, t.width, t.height, s),
                                       static_cast<std::uint32_t>(t.format));
    }
};

TEST(PackDump, NamesAndLines) {
    // The raw hash comes before the decoded one, each padded to 16 upper-case hex digits. The line
    // brings its own newline, so lines can simply be appended.
    EXPECT_EQ(hash_list_line(32, 16, 0, 0xAB, 0x0123456789ABCDEF), "32x16 0 00000000000000AB 0123456789ABCDEF\n");
    EXPECT_EQ(dump_file_name(32, 16, 0xAB, 12), "tex1_32x16_00000000000000AB_12_mip0.png");
}

TEST(PackDump, APowerOfTwoTextureIsListedAndSaved) {
    DumpFixture f;
    auto state = f.open();
    Texture t = texture(32, 16);
    f.dump(*state, t);
    EXPECT_EQ(f.list_text(), f.line_of(t));
    fs::path file = f.file_of(t);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(file.filename().string().starts_with("tex1_32x16_"));
    EXPECT_TRUE(file.filename().string().ends_with("_0_mip0.png"));
    // No file under the temporary name may stay behind after a save.
    EXPECT_FALSE(fs::exists(file.string() + ".new"));

    int width = 0, height = 0, channels = 0;
    // Four channels are asked for, so each pixel is one four-byte word whatever the file stores.
    stbi_uc* pixels = stbi_load(file.c_str(), &width, &height, &channels, 4);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 16);
    std::uint32_t word = 0;
    std::memcpy(&word, pixels + (2 * 32 + 5) * 4, 4);  // texel 69 of the decoded order
    // The picture keeps the row order of the texels: row 2, column 5 is 2 * 32 + 5 = 69. Only the
    // bytes for the decoded hash are turned bottom up.
    EXPECT_EQ(word, 69u * 0x01020304u);
    stbi_image_free(pixels);
}

TEST(PackDump, AScaledDumpRepeatsEachTexel) {
    DumpFixture f;
    auto state = f.open(3);
    Texture t = texture(8, 8);
    f.dump(*state, t);
    int width = 0, height = 0, channels = 0;
    // The name still gives the unscaled 8x8, although the picture in the file is 24 pixels wide.
    stbi_uc* pixels = stbi_load(f.file_of(t).c_str(), &width, &height, &channels, 4);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(width, 24);
    std::uint32_t word = 0;
    std::memcpy(&word, pixels + (5 * 24 + 7) * 4, 4);  // (7, 5) is texel (2, 1)
    // Dividing by the scale gives column 7 / 3 = 2 and row 5 / 3 = 1, so the texel is 1 * 8 + 2 =
    // 10.
    EXPECT_EQ(word, 10u * 0x01020304u);
    stbi_image_free(pixels);
}

TEST(PackDump, OnlyPowersOfTwoAreSavedAndOnlyWholeTilesListed) {
    DumpFixture f;
    auto state = f.open();
    // 24 is a multiple of 8 but no power of two, so this one is listed and not saved. A width of
    // 12 is neither, so the other one leaves no trace.
    Texture wide = texture(24, 16);
    Texture odd = texture(12, 8);
    f.dump(*state, wide);
    f.dump(*state, odd);
    EXPECT_EQ(f.list_text(), f.line_of(wide));
    // The folder is made when something is saved, not when the state is opened.
    EXPECT_FALSE(fs::exists(f.folder));
}

TEST(PackDump, ATextureIsListedOnceARunAndAgainTheNext) {
    DumpFixture f;
    Texture t = texture(8, 8);
    {
        // The state remembers what it has listed, so the second dump adds nothing. Closing it at
        // the end of the block ends that run.
        auto state = f.open();
        f.dump(*state, t);
        f.dump(*state, t);
    }
    EXPECT_EQ(f.list_text(), f.line_of(t));
    // Opening the list again appends to it. Truncating would leave one line here, and reading the
    // old lines back as already seen would do the same.
    auto next_run = f.open();
    f.dump(*next_run, t);
    EXPECT_EQ(f.list_text(), f.line_of(t) + f.line_of(t));
}

TEST(PackDump, AFolderThatIsAFileIsWarnedOfOnce) {
    DumpFixture f;
    // A regular file stands where the folder should be, so creating the folder fails.
    f.folder = f.dir.write("not-a-folder", "x");
    auto state = f.open();
    Texture t = texture(8, 8);
    f.dump(*state, t);
    f.dump(*state, t);
    auto messages = f.log.messages("orvane_gpu::pack");
    // Dumping the same texture again adds neither a second warning nor a second line.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with(fmt::format("could not save {}, ", f.file_of(t).string()))) << messages[0];
    EXPECT_EQ(f.list_text(), f.line_of(t));  // still listed
}

TEST(PackDump, AListThatCannotBeOpenedIsLeftOut) {
    DumpFixture f;
    // The list's parent folders do not exist, and opening the state does not create them. It goes
    // on without a list, logs nothing and still saves pictures.
    f.list = f.dir / "no/such/folder/hashes.txt";
    auto state = f.open();
    Texture t = texture(8, 8);
    f.dump(*state, t);
    EXPECT_FALSE(state->hash_list);
    EXPECT_TRUE(fs::exists(f.file_of(t)));
    EXPECT_TRUE(f.log.messages().empty());
}

TEST(PackDump, TooFewBytesOrTexelsDumpNothing) {
    DumpFixture f;
    auto state = f.open();
    Texture t = texture(8, 8);
    t.raw.pop_back();
    f.dump(*state, t);
    // Another seed gives this texture its own hash, so it could not be passed over as a repeat of
    // the first.
    Texture u = texture(8, 8, 7);
    u.texels.pop_back();
    f.dump(*state, u);
    // Opening the state has already created the list, so it can be read and is empty.
    EXPECT_EQ(f.list_text(), "");
}

TEST(PackDump, TheScaleIsOneToEight) {
    // Text that is no number, a negative, zero or a value too big for 32 bits gives 1. A number
    // that does fit but exceeds 8 is capped, so 12 gives 8 while 99999999999 gives 1. A leading
    // plus is accepted.
    const std::vector<std::pair<std::optional<std::string_view>, std::uint32_t>> cases{
        {std::nullopt, 1}, {"0", 1}, {"x", 1}, {"", 1}, {"-2", 1}, {"+3", 3}, {"8", 8}, {"12", 8}, {"99999999999", 1},
    };
    for (auto [text, scale] : cases) EXPECT_EQ(parse_dump_scale(text), scale) << text.value_or("(unset)");
}

TEST(PackDump, SettingsComeFromTheEnvironment) {
    {
        testkit::ScopedEnv hashes("ORVANE_TEXTURE_HASHES", std::nullopt);
        testkit::ScopedEnv dumps("ORVANE_DUMP_TEXTURES", std::nullopt);
        testkit::ScopedEnv scale("ORVANE_DUMP_SCALE", "12");
        DumpSettings settings = dump_settings_from_environment();
        // A scale alone does not turn dumping on.
        EXPECT_FALSE(settings.on());
        EXPECT_EQ(settings.scale, 8u);
    }
    testkit::ScopedEnv hashes("ORVANE_TEXTURE_HASHES", "");
    testkit::ScopedEnv scale("ORVANE_DUMP_SCALE", "x");
    DumpSettings settings = dump_settings_from_environment();
    EXPECT_TRUE(settings.on());  // set, if only to nothing
    EXPECT_EQ(settings.scale, 1u);
}

// Run in a CTest entry of its own, with ORVANE_DUMP_TEXTURES naming a folder:
// the texture cache's call dumps through the process's state.
TEST(PackDumpProcess, TheCacheCallDumpsIntoTheFolder) {
    auto folder = platform::env_var("ORVANE_DUMP_TEXTURES");
    ASSERT_TRUE(folder);
    std::error_code ignored;
    // Clears what an earlier run left, so the file found below must come from this call. A missing
    // folder is no error.
    fs::remove_all(*folder, ignored);
    Texture t = texture(8, 8);
    std::vector<std::uint8_t> scratch;
    TextureKey key{t.format, 0x1000, 8, 8, 1};
    // Without a pack there is no slot to answer with, but the texture is still dumped.
    EXPECT_EQ(dump_texture(nullptr, t.raw, t.texels, key, scratch), nullptr);
    // This fixture only works out the expected file name; the dump itself went through the
    // process's state.
    DumpFixture f;
    f.folder = *folder;
    EXPECT_TRUE(fs::exists(f.file_of(t)));
    ASSERT_TRUE(process_dump_state());
    EXPECT_EQ(process_dump_state()->scale, 1u);
}

TEST(PackDumpTexture, AnswersThePacksSlotByEitherHash) {
    // With dumping on, the calls below would write files as a side effect.
    if (process_dump_state()) GTEST_SKIP() << "dumping is asked for by the environment";
    Texture t = texture(8, 8);
    std::vector<std::uint8_t> scratch;
    auto loaded = std::make_shared<pack::TexturePack>();
    auto slot = std::make_shared<PictureSlot>();
    // The slot is filed under the raw hash alone.
    loaded->slots.emplace(*texture_hash(HashMode::Raw, t.raw, t.format, 8, 8, scratch), slot);
    // The cache passes every level's bytes: the hash covers level 0 only.
    std::vector<std::uint8_t> levels = t.raw;
    // The 64 extra bytes are the size of a 4x4 second level, matching the 2 levels in the key.
    // Hashing them too would miss the slot.
    levels.resize(levels.size() + 64, 0xEE);
    TextureKey key{t.format, 0x1000, 8, 8, 2};
    EXPECT_EQ(dump_texture(loaded.get(), levels, t.texels, key, scratch), slot);
    // The name is qualified because both namespaces in use have a TexturePack. One of the general
    // type holds no slots to search, so the answer is null.
    orvane_gpu::TexturePack plain;  // not a loaded pack
    EXPECT_EQ(dump_texture(&plain, levels, t.texels, key, scratch), nullptr);
    // Level 0 needs 8 * 8 * 4 = 256 bytes; with 100 there is nothing to look up.
    EXPECT_EQ(dump_texture(loaded.get(), std::span(levels).first(100), t.texels, key, scratch), nullptr);
}

}  // namespace
