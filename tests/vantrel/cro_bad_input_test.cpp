// Damaged CRO files: every prefix and seeded random byte changes give a
// module or nothing, and an image or nothing, never a fault.
#include <gtest/gtest.h>

#include <random>

#include "testkit/cro_builder.h"
#include "vantrel/cro.h"
#include "vantrel/image.h"

namespace {

using testkit::Bytes;
using testkit::cro_tag;

Bytes rich_cro() {
    testkit::CroSpec spec;
    spec.name = "battle";
    spec.segments = {{.kind = 0, .data = Bytes(0x80, 0xE1)}, {.kind = 1, .data = Bytes(0x20, 0)},
                     {.kind = 2, .data = Bytes(0x10, 0)}};
    spec.named_exports = {{"main", cro_tag(0, 0)}, {"data", cro_tag(2, 4)}};
    spec.indexed_exports = {cro_tag(0, 0x10)};
    spec.imports = {{"battle", {cro_tag(0, 0x20), cro_tag(0, 0x24)}}, {"static", {cro_tag(0, 4)}}};
    spec.relocation_patches = {{cro_tag(0, 0x30), 2, 0, 0x10}, {cro_tag(0, 0x34), 38, 2, 0}, {cro_tag(1, 0), 2, 0, 4}};
    spec.import_patches = {{cro_tag(0, 0x40), 2, 0, 0}};
    return testkit::build_cro(spec).bytes;
}

// Runs the readers and checks what they give stays inside the file.
void check(const Bytes& bytes) {
    auto module = vantrel::read_cro(bytes);
    if (!module) return;
    vantrel::ModuleFile file{*module, bytes};
    std::vector<vantrel::ModuleFile> files{file};
    auto image = vantrel::module_image(files, &*module, file);
    if (!image) return;
    EXPECT_LE(std::uint64_t{image->base} + image->code.size(), bytes.size());
    for (std::uint32_t place : *image->relocated) {
        EXPECT_GE(place, image->base);
        EXPECT_LE(std::uint64_t{place} + 4, std::uint64_t{image->base} + image->code.size());
    }
}

TEST(VantrelCroBadInput, EveryPrefix) {
    const Bytes whole = rich_cro();
    ASSERT_TRUE(vantrel::read_cro(whole));
    for (std::size_t n = 0; n <= whole.size(); ++n) check(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
}

TEST(VantrelCroBadInput, SeededRandomChanges) {
    const Bytes whole = rich_cro();
    std::mt19937 rng(0x5EED);
    for (int round = 0; round < 3000; ++round) {
        Bytes b = whole;
        const int changes = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < changes; ++k) {
            // Mostly the header and tables, where the offsets and counts are.
            const std::size_t at = rng() % 2 ? 0xC0 + rng() % 0x78 : rng() % b.size();
            b[at] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
        }
        check(b);
    }
}

}  // namespace
