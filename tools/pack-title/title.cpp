/*
 * Turns a guest ELF into a packed title in two steps. The first checks the order, flags and
 * addresses of the loadable segments and joins their bytes into one code image with page counts.
 * The second copies those numbers into an extended header, adds a drawn icon and the optional
 * RomFS folder, builds an NCCH and wraps it if another container was asked for. The first refusal
 * or read error ends either step as a text, so no partial result comes out.
 */
#include "title.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"

namespace pack_title {
namespace {

// Rounds up in 64 bits, since adding page_size - 1 to a value near 2^32 would wrap in 32. For
// example, 0x1001 bytes give 2 pages and 0 bytes give 0.
std::uint32_t pages(std::uint32_t bytes) { return static_cast<std::uint32_t>((std::uint64_t{bytes} + page_size - 1) / page_size); }

// The services a small title asks for; the kernel capabilities give it every
// supervisor call.
const char* const default_services[] = {"APT:U", "fs:USER", "gsp::Gpu", "hid:USER", "dsp::DSP", "cfg:u", "ptm:u"};

// Lists the regular files below `root` with slash-separated relative paths. An empty folder gives
// an empty list, not an error, and folders without files leave no trace.
std::expected<std::vector<testkit::RomfsFile>, std::string> read_romfs_folder(const std::filesystem::path& root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return std::unexpected(fmt::format("{} is not a folder", root.string()));
    std::vector<testkit::RomfsFile> files;
    std::filesystem::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        auto bytes = platform::read_file(it->path());
        if (!bytes) return std::unexpected(bytes.error().message);
        files.push_back({std::filesystem::relative(it->path(), root).generic_string(), std::move(*bytes)});
    }
    // The loop also ends when listing fails, so without this check a partial list would pass for
    // the whole folder.
    if (ec) return std::unexpected(fmt::format("could not list {}, {}", root.string(), ec.message()));
    // Directory iteration has no specified order; sorting keeps the file order the same from run
    // to run.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

// A simple icon: a frame in the title's colours so it is not blank.
std::vector<std::uint16_t> icon_pixels() {
    std::vector<std::uint16_t> pixels(48 * 48, 0x2A5F);
    // The inner values are the two outermost rows or columns on each side of 48, so one pass over
    // i draws all four edges, two pixels wide.
    for (unsigned i = 0; i < 48; ++i)
        for (unsigned j : {0u, 1u, 46u, 47u}) pixels[j * 48 + i] = pixels[i * 48 + j] = 0xFFFF;
    return pixels;
}

}  // namespace

// Accepts one executable segment first, then at most one read-only and at most one writable
// segment, in that order. Each `offset` + `filesz` must lie inside `file`, and `filesz` must not
// exceed `memsz`.
std::expected<CodeLayout, std::string> lay_out_code(const GuestElf& elf, std::span<const std::uint8_t> file) {
    const auto& loads = elf.loads;
    if (loads.empty()) return std::unexpected("the ELF has no loadable segment");
    const ElfSegment& text = loads[0];
    if (text.flags & segment_write) return std::unexpected("the text segment is writable");
    if (!(text.flags & segment_execute)) return std::unexpected("the first segment is not executable");
    if (elf.entry != text.vaddr)
        return std::unexpected(fmt::format("the entry point 0x{:08X} is not the start of the text segment", elf.entry));

    const ElfSegment* rodata = nullptr;
    const ElfSegment* data = nullptr;
    for (std::size_t i = 1; i < loads.size(); ++i) {
        const ElfSegment& s = loads[i];
        if (s.flags & segment_execute) return std::unexpected("more than one executable segment");
        if (s.flags & segment_write) {
            if (data) return std::unexpected("more than one writable segment");
            data = &s;
        } else {
            // The image is appended as text, read-only, data, so a segment out of that order is
            // refused instead of being moved.
            if (rodata || data) return std::unexpected("a read-only segment after the read-only or the data segment");
            rodata = &s;
        }
    }
    for (const ElfSegment& s : loads) {
        if (s.vaddr % page_size != 0)
            return std::unexpected(fmt::format("the segment at 0x{:08X} is not page-aligned", s.vaddr));
    }

    CodeLayout out;
    // Copies the segment's file bytes, then fills with zeros up to `padded`, which covers the part
    // of `memsz` the file does not hold.
    auto append = [&](const ElfSegment& s, std::uint32_t padded) {
        out.code.insert(out.code.end(), file.begin() + s.offset, file.begin() + s.offset + s.filesz);
        out.code.resize(out.code.size() + (padded - s.filesz), 0);
    };
    out.text_address = text.vaddr;
    out.text_pages = pages(text.memsz);
    out.text_size = text.memsz;
    append(text, out.text_pages * page_size);

    // The first address after the text pages, in 64 bits so that an end at 2^32 does not wrap.
    // Text at 0x100000 with a `memsz` of 0x1234 takes 2 pages and gives 0x102000.
    std::uint64_t next = std::uint64_t{text.vaddr} + std::uint64_t{out.text_pages} * page_size;
    // Stands when there is no read-only segment: an empty region right after the text, with zero
    // pages and size.
    out.rodata_address = static_cast<std::uint32_t>(next);
    if (rodata) {
        // Only an overlap is refused. A gap is kept in the addresses but not in the code image,
        // where the read-only pages follow the text pages directly.
        if (rodata->vaddr < next) return std::unexpected("the read-only segment overlaps the text");
        out.rodata_address = rodata->vaddr;
        out.rodata_pages = pages(rodata->memsz);
        out.rodata_size = rodata->memsz;
        append(*rodata, out.rodata_pages * page_size);
        next = std::uint64_t{rodata->vaddr} + std::uint64_t{out.rodata_pages} * page_size;
    }
    out.data_address = static_cast<std::uint32_t>(next);
    if (data) {
        if (data->vaddr < next) return std::unexpected("the data segment overlaps the segments before it");
        out.data_address = data->vaddr;
        // Size and pages count file bytes alone; the rest of the memory goes to BSS. A `filesz` of
        // 0x1800 and a `memsz` of 0x3000 give 0x1800 data bytes, 2 pages and 0x1800 of BSS.
        out.data_size = data->filesz;
        out.data_pages = pages(data->filesz);
        out.bss_size = data->memsz - data->filesz;
        // Data comes last, so nothing after it needs a page boundary and it is left unpadded.
        append(*data, data->filesz);
    }
    return out;
}

std::expected<testkit::Bytes, std::string> build_title(const CodeLayout& code, const TitleOptions& o) {
    testkit::ExheaderSpec ex;
    ex.title = o.title;
    ex.text_address = code.text_address;
    ex.text_pages = code.text_pages;
    ex.text_size = code.text_size;
    ex.rodata_address = code.rodata_address;
    ex.rodata_pages = code.rodata_pages;
    ex.rodata_size = code.rodata_size;
    ex.data_address = code.data_address;
    ex.data_pages = code.data_pages;
    ex.data_size = code.data_size;
    ex.bss_size = code.bss_size;
    ex.stack_size = 0x4000;
    ex.priority = 0x30;
    ex.flag0 = 0 << 4 | 1 << 2 | 0;  // system mode 0 (64 MiB), affinity: core 0, ideal core 0
    // The same id also goes into the NCCH and the NCSD or CIA around it, so the headers agree.
    ex.jump_id = o.title_id;
    ex.aci_program_id = o.title_id;
    ex.core_version = 2;
    ex.services.assign(std::begin(default_services), std::end(default_services));
    ex.descriptors = testkit::all_svc_descriptors();
    ex.descriptors.push_back(testkit::kernel_version_descriptor(0x022C));
    ex.descriptors.push_back(testkit::handle_table_descriptor(0x200));
    ex.descriptors.push_back(testkit::kernel_flags_descriptor(1, false));  // application memory

    testkit::SmdhSpec icon;
    icon.short_titles[testkit::smdh_english] = o.title;
    icon.large_icon = icon_pixels();
    // Kept in a variable because it is used twice: as the ExeFS icon and, for a CIA, as the meta
    // icon.
    testkit::Bytes smdh = testkit::build_smdh(icon);

    testkit::NcchSpec ncch;
    ncch.partition_id = o.title_id;
    ncch.program_id = o.title_id;
    ncch.maker_code = "00";
    ncch.ncch_version = 0;
    ncch.product_code = o.product_code;
    ncch.exheader = ex;
    ncch.exefs = {{".code", code.code}, {"icon", smdh}};
    ncch.compress_code = o.compress;
    if (o.romfs) {
        auto files = read_romfs_folder(*o.romfs);
        if (!files) return std::unexpected(files.error());
        ncch.romfs = std::move(*files);
    }
    testkit::BuiltNcch built = testkit::build_ncch(ncch);

    switch (o.container) {
    // The move is needed: `bytes` is a member of a local, which a plain return would copy.
    case Container::Ncch: return std::move(built.bytes);
    case Container::Ncsd: {
        testkit::NcsdSpec ncsd;
        ncsd.media_id = o.title_id;
        ncsd.partitions[0] = std::move(built.bytes);
        return testkit::build_ncsd(ncsd).bytes;
    }
    case Container::Cia: {
        testkit::CiaSpec cia;
        cia.title_id = o.title_id;
        cia.contents = {{.id = 0, .index = 0, .type = 0, .data = std::move(built.bytes)}};
        cia.meta_smdh = smdh;
        return testkit::build_cia(cia).bytes;
    }
    }
    return std::unexpected("unknown container");
}

}  // namespace pack_title
