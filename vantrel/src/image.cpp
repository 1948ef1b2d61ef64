#include "vantrel/image.h"

#include "rom_bytes.h"
#include "vantrel/cro.h"

namespace vantrel {
namespace {

bool absolute(std::uint8_t kind) { return kind == 2 || kind == 38; }

// The position a patch rewrites, when its four bytes lie in [start, end).
std::optional<std::uint32_t> patched_place(const CroModule& module, const CroPatch& patch, std::uint32_t start,
                                           std::uint32_t end) {
    if (!absolute(patch.kind)) return std::nullopt;
    auto place = resolve_tag(module, patch.target, false);
    if (!place || *place < start || std::uint64_t{*place} + 4 > end) return std::nullopt;
    return place;
}

void append_words(std::vector<ImageStart>& starts, std::span<const std::uint8_t> segment, std::uint32_t text,
                  std::uint64_t text_end) {
    for (std::size_t at = 0; at + 4 <= segment.size(); at += 4) {
        const std::uint32_t word = le32(segment, at);
        const std::uint32_t even = word & ~1u;
        if (even >= text && even < text_end) starts.push_back({word, StartKind::DataPointer});
    }
}

}  // namespace

std::vector<std::uint32_t> export_starts(const CroModule& module) {
    std::vector<std::uint32_t> out;
    for (const auto& e : module.named_exports) {
        if (auto a = resolve_tag(module, e.tag, true)) out.push_back(*a);
    }
    for (std::uint32_t tag : module.indexed_exports) {
        if (auto a = resolve_tag(module, tag, true)) out.push_back(*a);
    }
    return out;
}

NamedImportWalk::NamedImportWalk(std::span<const CroModule* const> modules, const CroModule* static_module,
                                 const CroModule& wanted)
    : modules_(modules), static_module_(static_module), wanted_(wanted) {}

std::optional<std::uint32_t> NamedImportWalk::next() {
    for (;;) {
        const CroModule* current = nullptr;
        if (module_ < modules_.size()) {
            current = modules_[module_];
        } else if (module_ == modules_.size() && static_module_ != nullptr) {
            current = static_module_;
        } else {
            return std::nullopt;
        }
        if (record_ >= current->imports.size()) {
            ++module_;
            record_ = 0;
            continue;
        }
        const CroImport& record = current->imports[record_++];
        if (record.module != wanted_.name) continue;
        if (auto address = resolve_tag(wanted_, record.tag, true)) return address;
    }
}

std::vector<std::uint32_t> find_named(std::span<const CroModule* const> modules, const CroModule* static_module,
                                      const CroModule& wanted) {
    std::vector<std::uint32_t> out;
    NamedImportWalk walk(modules, static_module, wanted);
    while (auto a = walk.next()) out.push_back(*a);
    return out;
}

std::vector<std::uint32_t> import_starts(std::span<const ModuleFile> files, const CroModule* static_module,
                                         const CroModule& target) {
    std::vector<const CroModule*> modules;
    modules.reserve(files.size());
    for (const auto& f : files) modules.push_back(&f.module);
    return find_named(modules, static_module, target);
}

std::set<std::uint32_t> absolute_relocation_places(const CroModule& module, std::uint32_t start, std::uint32_t end) {
    std::set<std::uint32_t> out;
    for (const auto* list : {&module.relocation_patches, &module.import_patches}) {
        for (const auto& patch : *list) {
            if (auto place = patched_place(module, patch, start, end)) out.insert(*place);
        }
    }
    return out;
}

CodeImage chained_addresses(CodeSegments segments, std::span<const std::uint32_t> static_exports,
                            std::span<const std::uint32_t> executable_imports) {
    CodeImage image;
    image.name = "executable";
    image.base = segments.text_address;
    image.starts.push_back({segments.text_address, StartKind::EntryPoint});
    for (std::uint32_t a : static_exports) image.starts.push_back({a, StartKind::Export});
    for (std::uint32_t a : executable_imports) image.starts.push_back({a, StartKind::Import});
    const std::uint64_t text_end = std::uint64_t{segments.text_address} + segments.text.size();
    append_words(image.starts, segments.ro, segments.text_address, text_end);
    append_words(image.starts, segments.data, segments.text_address, text_end);
    image.code = std::move(segments.text);
    return image;
}

std::optional<CodeImage> build_module_image(const ModuleFile& file, std::span<const std::uint32_t> imports) {
    const CroModule& m = file.module;
    const CroSegment* code = nullptr;
    for (const auto& s : m.segments) {
        if (s.kind == 0 && s.size != 0) {
            code = &s;
            break;
        }
    }
    // Only the first non-empty code segment is tried.
    if (code == nullptr) return std::nullopt;
    const std::uint64_t end = std::uint64_t{code->offset} + code->size;
    if (end > 0xFFFFFFFF || end > file.bytes.size()) return std::nullopt;

    CodeImage image;
    image.base = code->offset;
    image.code.assign(file.bytes.begin() + code->offset, file.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::uint32_t a : export_starts(m)) image.starts.push_back({a, StartKind::Export});
    for (std::uint32_t a : imports) image.starts.push_back({a, StartKind::Import});
    const auto range_end = static_cast<std::uint32_t>(end);
    std::set<std::uint32_t> relocated = absolute_relocation_places(m, code->offset, range_end);

    for (const auto& patch : m.relocation_patches) {
        // Patches whose value refers to a non-code segment are not applied.
        if (patch.segment >= m.segments.size() || m.segments[patch.segment].kind != 0) continue;
        const std::uint32_t value = patch.addend + m.segments[patch.segment].offset;
        image.starts.push_back({value, StartKind::Relocation});
        if (auto place = patched_place(m, patch, code->offset, range_end)) {
            const std::size_t at = *place - image.base;
            for (int i = 0; i < 4; ++i) image.code[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
            relocated.insert(*place);
        }
    }
    image.relocated = std::move(relocated);
    return image;
}

std::optional<CodeImage> module_image(std::span<const ModuleFile> files, const CroModule* static_module,
                                      const ModuleFile& file) {
    auto image = build_module_image(file, import_starts(files, static_module, file.module));
    if (image) image->name = file.module.name;
    return image;
}

}  // namespace vantrel
