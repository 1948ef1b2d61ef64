// Registering the static module, linking a new module both ways, the guest
// module lists, and unlinking.
#include "orvane_core/cro/registry.h"

#include <algorithm>

#include "platform/log.h"

namespace orvane_core::cro {

namespace {

using memory::Memory;

constexpr std::uint32_t import_module_stride = 20;
constexpr std::uint32_t import_stride = 8;

// Byte 6 of a batch's first patch is its resolved flag: apply_relocation_batch writes it and
// reset_cro_imports clears it. The linking code tests it so that a bound import is not bound
// again.
bool batch_resolved(Memory& memory, std::uint32_t batch) { return memory::interp_read8(memory, batch + 6) != 0; }

CroImage image_of(const CroModule& module) { return {module.address, module.size}; }

// Calls `visit(name address, batch)` for each named import of the module.
template <class Visit>
void for_each_named_import(Memory& memory, CroImage image, Visit&& visit) {
    // Relies on prepare_cro having rebased both words of an entry, since they are handed to the
    // visitor as addresses.
    const CroTable table = cro_table(memory, image, header_named_imports, import_stride);
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const std::uint32_t entry = table.address + import_stride * i;
        visit(memory::read_u32(memory, entry, 0), memory::read_u32(memory, entry, 4));
    }
}

// Calls `visit(entry address)` for each import module entry.
template <class Visit>
void for_each_import_module(Memory& memory, CroImage image, Visit&& visit) {
    const CroTable table = cro_table(memory, image, header_import_modules, import_module_stride);
    for (std::uint32_t i = 0; i < table.count; ++i) visit(table.address + import_module_stride * i);
}

// Calls `visit(first word, batch)` for each entry of one of an import
// module's lists (`list` 4: indexed, 12: anonymous).
template <class Visit>
void for_each_listed_import(Memory& memory, CroImage image, std::uint32_t entry, std::uint32_t list, Visit&& visit) {
    // Each list is an address followed by its count, so list 4 uses the words at 4 and 8, and list
    // 12 those at 12 and 16 of the 20-byte entry.
    const std::uint32_t address = memory::read_u32(memory, entry, list);
    const std::uint32_t count = memory::read_u32(memory, entry, list + 4);
    if (address == 0 || count == 0) return;
    // These lists have no header field of their own; the import module table's field is passed for
    // the warning text.
    const std::uint32_t inside = entries_inside(image, address, count, import_stride, header_import_modules);
    for (std::uint32_t i = 0; i < inside; ++i) {
        const std::uint32_t at = address + import_stride * i;
        visit(memory::read_u32(memory, at, 0), memory::read_u32(memory, at, 4));
    }
}

// Resolves the indexed and anonymous imports of one import-module entry of
// `importer` against `exporter`.
void link_import_module(Memory& memory, CroImage importer, std::uint32_t entry, const CroModule& exporter) {
    // The trailing 1 marks the batch resolved, which makes later linking passes leave it alone.
    auto apply = [&](std::uint32_t batch, std::uint32_t symbol) {
        apply_relocation_batch(memory, importer.base, batch, symbol, 1);
    };
    // The first word of an indexed import is a position in the exporter's indexed exports. A
    // position past the end leaves the batch unresolved, so it can still be bound later.
    for_each_listed_import(memory, importer, entry, 4, [&](std::uint32_t index, std::uint32_t batch) {
        if (batch == 0 || batch_resolved(memory, batch)) return;
        if (index < exporter.indexed_exports.size()) apply(batch, exporter.indexed_exports[index]);
    });
    // The first word of an anonymous import is a segment tag in the exporter: 0x2003 is offset
    // 0x200 in segment 3.
    for_each_listed_import(memory, importer, entry, 12, [&](std::uint32_t tag, std::uint32_t batch) {
        if (batch == 0 || batch_resolved(memory, batch)) return;
        // Only the segment index is bounded, not the offset.
        if ((tag & 0xF) < exporter.segment_addresses.size()) apply(batch, exporter.segment_addresses[tag & 0xF] + (tag >> 4));
    });
}

// Appends the module to the static module's list at `head_field`.
void append_to_list(Memory& memory, std::uint32_t static_module, std::uint32_t head_field, std::uint32_t module) {
    // The head's previous link holds the last module, so appending needs no walk. Appending B to a
    // list of just A sets A.next = B, B.previous = A and A.previous = B; B.next ends as 0.
    const std::uint32_t head = memory::read_u32(memory, static_module, head_field);
    if (head != 0) {
        const std::uint32_t last = memory::read_u32(memory, head, header_previous);
        memory::write_u32(memory, last, header_next, module);
        memory::write_u32(memory, module, header_previous, last);
        memory::write_u32(memory, head, header_previous, module);
    } else {
        memory::write_u32(memory, static_module, head_field, module);
        // A lone module is its own last one. This also gives a listed module a previous link that
        // is not 0, which remove_from_lists tests.
        memory::write_u32(memory, module, header_previous, module);
    }
    memory::write_u32(memory, module, header_next, 0);
}

// Finds out by itself which of the static module's two lists holds the module, and handles the
// head, a middle entry and the last entry differently, because the head's previous link must keep
// naming the last module.
void remove_from_lists(Memory& memory, std::uint32_t static_module, std::uint32_t module) {
    const std::uint32_t next = memory::read_u32(memory, module, header_next);
    const std::uint32_t previous = memory::read_u32(memory, module, header_previous);
    if (previous == 0) return;  // never listed
    // In the static module these two fields are not links but the heads of the two lists.
    const std::uint32_t heads[] = {header_next, header_previous};
    auto headed = std::find_if(std::begin(heads), std::end(heads), [&](std::uint32_t field) {
        return memory::read_u32(memory, static_module, field) == module;
    });
    if (headed != std::end(heads)) {
        // The new head inherits the link to the last module. Removing A from A, B, C leaves
        // B.previous = C; removing A from A, B leaves B.previous = B.
        if (next != 0) memory::write_u32(memory, next, header_previous, previous);
        // Writes 0 when the module was alone, which empties the list.
        memory::write_u32(memory, static_module, *headed, next);
    } else if (next != 0) {
        memory::write_u32(memory, previous, header_next, next);
        memory::write_u32(memory, next, header_previous, previous);
    } else {
        memory::write_u32(memory, previous, header_next, 0);
        // The last module is leaving, so the head that names it as last must name its predecessor
        // instead. Comparing against both heads tells which list it was in. Removing B from A, B
        // leaves A.previous = A.
        for (std::uint32_t field : heads) {
            const std::uint32_t head = memory::read_u32(memory, static_module, field);
            if (head != 0 && memory::read_u32(memory, head, header_previous) == module) {
                memory::write_u32(memory, head, header_previous, previous);
            }
        }
    }
    memory::write_u32(memory, module, header_next, 0);
    // A previous link of 0 marks the module as unlisted, so a second removal returns early.
    memory::write_u32(memory, module, header_previous, 0);
}

// Call after prepare_cro, when names and tags resolve. It keeps the exports and segment addresses
// on the host side, so later modules can link against this one even after fix_cro has dropped its
// export tables from guest memory.
CroModule describe(Memory& memory, CroImage image, bool auto_link) {
    CroExports exports = read_cro_exports(memory, image);
    return CroModule{cro_module_name(memory, image.base), std::move(exports.named), std::move(exports.indexed),
                     segment_addresses(memory, image), image.base, image.size, auto_link};
}

// The other modules' imports that the new module can serve.
void link_reverse(CroRegistry& registry, Memory& memory, const CroModule& added) {
    const std::vector<CroModule> modules = snapshot_modules(registry);
    // Stops before the last element, which is the new module itself: link_cro pushes it before
    // calling this. Writing i + 1 also keeps an empty list from wrapping the bound.
    for (std::size_t i = 0; i + 1 < modules.size(); ++i) {
        const CroImage importer = image_of(modules[i]);
        for_each_named_import(memory, importer, [&](std::uint32_t name, std::uint32_t batch) {
            // An import that is already bound keeps its exporter; a new module fills gaps and does
            // not override.
            if (batch == 0 || batch_resolved(memory, batch)) return;
            auto found = added.named_exports.find(read_cro_name(memory, name));
            if (found != added.named_exports.end()) apply_relocation_batch(memory, importer.base, batch, found->second, 1);
        });
        for_each_import_module(memory, importer, [&](std::uint32_t entry) {
            // Indexed and anonymous imports are tied to a module by its name, so the names must
            // match exactly before the lists are applied.
            if (read_cro_name(memory, memory::read_u32(memory, entry, 0)) == added.name) {
                link_import_module(memory, importer, entry, added);
            }
        });
    }
}

// Points the imports an auto-link module took from `removed` back at its
// handler.
void unlink_importer(Memory& memory, const CroModule& importer_module, const CroModule& removed) {
    const CroImage importer = image_of(importer_module);
    const std::uint32_t handler =
        resolve_tag(memory, importer.base, memory::read_u32(memory, importer.base, header_handler)).value_or(0);
    auto reset = [&](std::uint32_t batch) {
        // Flag 0 makes the batch unresolved again, so link_reverse can bind it when another module
        // that exports the symbol is loaded.
        if (batch != 0 && batch_resolved(memory, batch)) apply_relocation_batch(memory, importer.base, batch, handler, 0);
    };
    for_each_named_import(memory, importer, [&](std::uint32_t name, std::uint32_t batch) {
        // No record is kept of which module supplied a symbol, so the name alone decides what is
        // reset.
        if (removed.named_exports.contains(read_cro_name(memory, name))) reset(batch);
    });
    for_each_import_module(memory, importer, [&](std::uint32_t entry) {
        if (read_cro_name(memory, memory::read_u32(memory, entry, 0)) != removed.name) return;
        // The offsets in an import module entry of its indexed list and its anonymous list.
        for (std::uint32_t list : {4u, 12u}) {
            for_each_listed_import(memory, importer, entry, list, [&](std::uint32_t, std::uint32_t batch) { reset(batch); });
        }
    });
}

}  // namespace

// Returns a copy, so a caller's loop does not depend on the registry staying unchanged.
std::vector<CroModule> snapshot_modules(const CroRegistry& registry) { return registry.modules; }

// Must run before the other modules are linked if they are to be put on the guest lists, since
// link_cro skips those lists without a static module. If preparation fails, the registry is left
// as it was.
std::expected<void, CroError> register_crs(CroRegistry& registry, Memory& memory, std::uint32_t address,
                                           std::uint32_t size) {
    const CroImage image{address, size};
    if (auto prepared = prepare_cro(memory, image, {}, true); !prepared) return prepared;
    // Comes after preparation, because the handler and the patch targets are tags that need the
    // header and the segments in place.
    reset_cro_imports(memory, image);
    // Marked auto-link, so link_cro searches its named exports.
    CroModule module = describe(memory, image, true);
    // These two words serve as the heads of the module lists, and both lists start empty.
    memory::write_u32(memory, address, header_next, 0);
    memory::write_u32(memory, address, header_previous, 0);
    platform::log::info(log_target, "ldr:ro: static module '{}' at 0x{:08X} exports {} named symbols", module.name,
                        address, module.named_exports.size());
    registry.static_module = address;
    registry.modules.push_back(std::move(module));
    return {};
}

// Prepares the image, points its imports at its handler, records it, then links in both directions
// and fixes it. Returns the fixed size, which is 0 for a level outside 1 to 3. A preparation error
// comes back before the registry is touched.
std::expected<std::uint32_t, CroError> link_cro(CroRegistry& registry, Memory& memory, const LinkRequest& request) {
    const CroImage image{request.address, request.size};
    if (auto prepared = prepare_cro(memory, image, request.buffers, false); !prepared) {
        return std::unexpected(prepared.error());
    }
    reset_cro_imports(memory, image);
    // Recorded before linking, so the module is also a candidate exporter for its own imports,
    // after the modules loaded earlier. link_reverse counts on it being the last element.
    registry.modules.push_back(describe(memory, image, request.auto_link));
    // A copy: the registry's list may grow while the new module is linked.
    const CroModule added = registry.modules.back();

    if (registry.static_module) {
        // Auto-link modules go on the list headed by the static module's next field, the others on
        // the one headed by its previous field.
        append_to_list(memory, *registry.static_module, request.auto_link ? header_next : header_previous, image.base);
    }

    for_each_named_import(memory, image, [&](std::uint32_t name_address, std::uint32_t batch) {
        if (batch == 0 || batch_resolved(memory, batch)) return;
        std::string name = read_cro_name(memory, name_address);
        for (const CroModule& exporter : registry.modules) {
            // Named imports are served by auto-link modules alone; the module-name imports further
            // down do not look at that flag.
            if (!exporter.auto_link || exporter.named_exports.empty()) continue;
            auto found = exporter.named_exports.find(name);
            if (found == exporter.named_exports.end()) continue;
            apply_relocation_batch(memory, image.base, batch, found->second, 1);
            // Ends this import's visit: the earliest loaded module that exports the name wins.
            return;
        }
        // The import stays unresolved, and a module loaded later can still supply it through
        // link_reverse. Names beyond the limit are not recorded.
        if (registry.unresolved.size() < unresolved_limit) registry.unresolved.push_back(std::move(name));
    });

    for_each_import_module(memory, image, [&](std::uint32_t entry) {
        const std::string name = read_cro_name(memory, memory::read_u32(memory, entry, 0));
        auto exporter = std::find_if(registry.modules.begin(), registry.modules.end(),
                                     [&](const CroModule& m) { return m.name == name; });
        // The first module with the name is used. If none is loaded yet, the entry is left for
        // link_reverse to fill when that module arrives.
        if (exporter != registry.modules.end()) link_import_module(memory, image, entry, *exporter);
    });

    link_reverse(registry, memory, added);

    platform::log::debug(log_target, "ldr:ro: loaded '{}' at 0x{:08X} ({} exports, {} modules linked)", added.name,
                         added.address, added.named_exports.size(), registry.modules.size());
    // Has to be last: it zeroes the counts of tables that the linking above still walks.
    return fix_cro(memory, image, request.fix_level);
}

// An address that is not registered is ignored. Otherwise the record goes first, then the
// importers' bindings, the guest lists and finally the image's own addresses.
void unlink_cro(CroRegistry& registry, Memory& memory, std::uint32_t address) {
    auto found = std::find_if(registry.modules.begin(), registry.modules.end(),
                              [&](const CroModule& m) { return m.address == address; });
    if (found == registry.modules.end()) return;
    // Moved out before the erase invalidates the iterator; the name and exports are needed to find
    // the imports to reset.
    const CroModule removed = std::move(*found);
    registry.modules.erase(found);
    platform::log::debug(log_target, "ldr:ro: unloaded '{}'", removed.name);

    for (const CroModule& importer : snapshot_modules(registry)) {
        // Modules without auto-link keep their patched words as they are.
        if (importer.auto_link) unlink_importer(memory, importer, removed);
    }
    if (registry.static_module) remove_from_lists(memory, *registry.static_module, removed.address);
    // Uses the address and size recorded when the module was linked, not the fixed size.
    unrebase_cro(memory, image_of(removed));
}

}  // namespace orvane_core::cro
