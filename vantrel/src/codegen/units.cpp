// The C unit writer: functions headers, units, "entries.c" and "overrides.h".
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text.h"
#include "vantrel/codegen/context.h"
#include "vantrel/codegen/function.h"
#include "vantrel/codegen/recomp_header.h"
#include "vantrel/codegen/units.h"

namespace vantrel::codegen {

namespace {

// Owner value of an entry that belongs to an override and so to no generated function.
constexpr std::uint32_t no_origin = 0xFFFFFFFFu;

// What an address leads to: the C function to call, and that function's index among the generated
// functions of its image.
struct Entry {
    std::string name;
    std::uint32_t owner = no_origin;
};

// The open unit, kept from one image to the next.
struct UnitState {
    // An empty text means that no unit is open. total counts the instructions emitted into the
    // open unit, and headers the includes that it already has.
    std::vector<OutputFile> finished;
    std::string text;
    std::set<std::string> headers;
    std::size_t total = 0;

    // Does nothing without an open unit, so no empty file is written. The number is the count of
    // units finished before, so the first is code000.c.
    void close() {
        if (text.empty()) return;
        finished.push_back({fmt::format("code{:03}.c", finished.size()), std::move(text)});
        // A moved-from string has no guaranteed content, and the emptiness of text is what opens
        // the next unit.
        text.clear();
        headers.clear();
        total = 0;
    }
};

std::string include_line(std::string_view name) { return fmt::format("#include \"{}\"\n", name); }

// A Thumb function at 0x00100000 becomes t_00100000, or m001_t_00100000 with the prefix of image
// 1.
std::string function_name(std::string_view prefix, std::uint32_t start, bool thumb) {
    return fmt::format("{}{}_{:08X}", prefix, thumb ? 't' : 'f', start);
}

// A half-open address range: end is the first address past it.
struct Piece {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// Joins overlapping or touching spans into stretches, then cuts these at each span's start and
// end. A piece therefore lies wholly inside or wholly outside a given span. Spans 0x100-0x140 and
// 0x120-0x180 give the pieces 0x100-0x120, 0x120-0x140 and 0x140-0x180.
std::vector<Piece> cut_pieces(const std::vector<std::vector<CodeSpan>>& spans) {
    std::vector<CodeSpan> ranges;
    std::vector<std::uint32_t> cuts;
    for (const auto& list : spans) {
        for (const CodeSpan& span : list) {
            ranges.push_back(span);
            cuts.push_back(span.start);
            cuts.push_back(span.end);
        }
    }
    // The joining below compares a span with the current stretch alone, which works only in order
    // of start.
    std::ranges::sort(ranges, [](const CodeSpan& a, const CodeSpan& b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    std::ranges::sort(cuts);
    // Needs the sorted order to find duplicates; a cut kept twice would produce an empty piece.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<Piece> pieces;
    auto cut_stretch = [&](std::uint32_t start, std::uint32_t end) {
        std::uint32_t at = start;
        // Begins after start and stops before end, so neither edge makes an empty piece. The rest
        // is added after the loop.
        for (auto cut = std::ranges::upper_bound(cuts, start); cut != cuts.end() && *cut < end; ++cut) {
            pieces.push_back({at, *cut});
            at = *cut;
        }
        pieces.push_back({at, end});
    };
    std::optional<Piece> stretch;
    for (const CodeSpan& range : ranges) {
        // Touching spans are joined too; their shared edge is still among the cuts, so they end up
        // as separate pieces.
        if (stretch && range.start <= stretch->end) {
            stretch->end = std::max(stretch->end, range.end);
            continue;
        }
        if (stretch) cut_stretch(stretch->start, stretch->end);
        stretch = Piece{range.start, range.end};
    }
    // The last stretch has no following span to trigger its cutting.
    if (stretch) cut_stretch(stretch->start, stretch->end);
    return pieces;
}

// Counts the pieces that start below address. Applied to a span's start and end it gives the first
// piece index and one past the last: in the example of cut_pieces, 0x120-0x180 gives 1 and 3.
std::size_t pieces_below(const std::vector<Piece>& pieces, std::uint32_t address) {
    return static_cast<std::size_t>(
        std::ranges::lower_bound(pieces, address, {}, [](const Piece& piece) { return piece.start; }) - pieces.begin());
}

// Appends the origin tables of one image; false when it has no pieces.
bool write_origins(std::string& out, const CodeImage& image, std::string_view prefix,
                   const std::map<std::uint32_t, FunctionInfo>& functions, const std::map<std::uint32_t, Entry>& entries,
                   std::size_t& piece_count) {
    const auto spans = collect_code_spans(functions, image);
    const auto pieces = cut_pieces(spans);
    // Set before the early return, so the caller gets 0 for an image without pieces and nothing
    // has been appended.
    piece_count = pieces.size();
    if (pieces.empty()) return false;
    auto to = std::back_inserter(out);
    fmt::format_to(to, "static const Piece {}origin_pieces[] = {{\n", prefix);
    for (const Piece& piece : pieces) {
        fmt::format_to(to, "    {{0x{:08X}u, 0x{:08X}u, 0x{:016X}ull}},\n", piece.start, piece.end,
                       piece_hash(image, piece.start, piece.end));
    }
    fmt::format_to(to, "}};\nstatic const Origin {}origin_functions[] = {{\n", prefix);
    // Running index of a function's first row in the runs table, whose rows follow in the same
    // order. Functions with 2 and 3 spans start at rows 0 and 2.
    std::size_t runs = 0;
    // Walks beside spans, so collect_code_spans must return one list per function in map order.
    auto function = functions.begin();
    for (const auto& list : spans) {
        fmt::format_to(to, "    {{{}, {}, 0x{:08X}u}},\n", runs, list.size(), function->first);
        runs += list.size();
        ++function;
    }
    fmt::format_to(to, "}};\nstatic const Run {}origin_runs[] = {{\n", prefix);
    for (const auto& list : spans) {
        for (const CodeSpan& span : list) {
            fmt::format_to(to, "    {{{}, {}}},\n", pieces_below(pieces, span.start), pieces_below(pieces, span.end));
        }
    }
    fmt::format_to(to, "}};\nstatic const uint32_t {}origin_owners[] = {{\n", prefix);
    // Goes through the same map as the entries table, so row n here is the owner of entry n there.
    for (const auto& [address, entry] : entries) fmt::format_to(to, "    {}u,\n", entry.owner);
    out += "};\n\n";
    return true;
}

}  // namespace

std::string c_string_literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // A plain char may be negative, which would put bytes from 0x80 up on the wrong side of
        // the range test.
        const auto byte = static_cast<unsigned char>(c);
        // The question mark is escaped so that two of them cannot begin a trigraph.
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            // Three octal digits are the most that C reads, so a digit that follows stays a
            // separate character. A newline becomes \012.
            out += fmt::format("\\{:03o}", byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Hashes the code bytes from start up to end, given as addresses. A range that is empty, reversed
// or not wholly inside the image yields the starting value of the hash.
std::uint64_t piece_hash(const CodeImage& image, std::uint32_t start, std::uint32_t end) {
    // Taken in 64 bits and used only after the test below, so a start under the base, which wraps
    // here, never reaches subspan.
    const std::uint64_t first = std::uint64_t{start} - image.base;
    const std::uint64_t last = std::uint64_t{end} - image.base;
    if (start < image.base || end <= start || last > image.code.size()) return platform::fnv1a64_offset;
    return platform::fnv1a64(std::span(image.code).subspan(first, last - first));
}

// Works through the images in order: it settles which C name each address calls, writes the
// functions header, emits the bodies into the open unit and appends the tables. The files come
// back as the runtime header, the functions headers, entries.c, overrides.h if there are
// overrides, and the code units. A missing image or discovery, a missing container or a failed
// function ends the whole run with an error.
Result<std::vector<OutputFile>> write_units(std::span<const UnitImage> images, std::span<const Override> overrides) {
    std::vector<OutputFile> headers;
    std::string entries = include_line(recomp_header_name);
    std::string module_rows;
    std::string origin_rows;
    std::string originals;
    std::set<std::string> override_headers;
    UnitState unit;

    for (std::size_t image_index = 0; image_index < images.size(); ++image_index) {
        const UnitImage& item = images[image_index];
        if (item.image == nullptr || item.discovery == nullptr) return fail("an image without its discovery");
        const CodeImage& image = *item.image;
        const bool module = item.module.has_value();
        // Keeps equal addresses in different images from sharing a C name. The image without a
        // module name has no prefix.
        const std::string prefix = module ? fmt::format("m{:03}_", image_index) : std::string();
        const std::string header_name = prefix + "functions.h";

        std::map<std::uint32_t, FunctionInfo> functions;
        for (const auto& [start, function] : item.discovery->functions) {
            // A function whose own start is not among its labels is left out, and gets no name or
            // table row.
            if (function.labels.contains(start)) functions.emplace(start, function);
        }
        const auto redirects = find_containers(functions);
        NameMap names;
        for (const auto& [start, function] : functions) {
            // Bit 0 of the key marks Thumb code, so ARM and Thumb functions have distinct keys, in
            // the form that overrides also use.
            names[start | (function.thumb ? 1u : 0u)] = function_name(prefix, start, function.thumb);
        }
        for (const auto& [inner, outer] : redirects) {
            const auto container = functions.find(outer);
            if (container == functions.end()) return fail(fmt::format("no function at 0x{:08X}", outer));
            // A function contained in another gets no body of its own; its address is given the
            // name of the container.
            names[inner | (functions.at(inner).thumb ? 1u : 0u)] =
                function_name(prefix, outer, container->second.thumb);
        }
        // Comes after the naming, which still needs the state of the inner function.
        for (const auto& [inner, outer] : redirects) functions.erase(inner);

        const auto mine = overrides_of_image(overrides, item.module);
        for (const Override* each : mine) {
            // Must be looked up before the override's name replaces it below, because the wrapper
            // calls the generated function.
            const auto found = names.find(each->address);
            if (found != names.end()) {
                auto to = std::back_inserter(originals);
                const std::uint32_t address = each->address & ~1u;
                // A module's addresses count from a base that is known at run time, so the text
                // adds its base variable.
                const std::string address_text =
                    module ? fmt::format("{}base + 0x{:X}u", prefix, address) : fmt::format("0x{:08X}u", address);
                // The wrapper sets r15 and the state before the call. They matter for a contained
                // function, where the name found is the container's and r15 tells which address is
                // meant.
                fmt::format_to(to,
                               "static inline uint32_t {}(Context *ctx) {{\n    ctx->r[15] = {};\n"
                               "    ctx->thumb = {};\n    return {}(ctx);\n}}\n\n",
                               each->original, address_text, each->address & 1u, found->second);
                override_headers.insert(header_name);
            }
            // From here on the name map gives the override for this address. This is done before
            // any body of the image is emitted, as emission reads the map through the context.
            names[each->address] = each->name;
        }

        std::string header;
        if (module) header += fmt::format("extern uint32_t {}base;\n", prefix);
        header += fmt::format("extern RECOMP_HIDDEN uint8_t {0}recomp_stale[];\nextern RECOMP_HIDDEN uint32_t "
                              "{0}recomp_starts[];\n",
                              prefix);
        for (const Override* each : mine) header += fmt::format("uint32_t {}(Context *ctx);\n", each->name);
        // The contained functions are already erased, so a prototype is written only for functions
        // that get a body.
        for (const auto& [start, function] : functions) {
            header += fmt::format("uint32_t {}(Context *ctx);\n", function_name(prefix, start, function.thumb));
        }
        headers.push_back({header_name, std::move(header)});

        TranslationContext context;
        context.names = &names;
        context.prefix = prefix;
        context.module = module;
        std::map<std::uint32_t, Entry> entry_map;
        // Position in the functions map. The owners, the stale flags and the starts all use this
        // numbering.
        std::size_t index = 0;
        for (const auto& [start, function] : functions) {
            // A unit is opened when there is a function to put in it, so an image without
            // functions adds none.
            if (unit.text.empty()) unit.text = include_line(recomp_header_name);
            // A unit may hold functions from several images; the set adds each functions header
            // once per unit.
            if (unit.headers.insert(header_name).second) unit.text += include_line(header_name) + "\n";
            const std::string name = function_name(prefix, start, function.thumb);
            auto labels = emit_function(unit.text, image, context, start, function, index, name);
            if (!labels) return std::unexpected(labels.error());
            for (std::uint32_t label : *labels) {
                const std::uint32_t key = label | (function.thumb ? 1u : 0u);
                // The first function that has a label at this address keeps it.
                const auto [at, inserted] = entry_map.try_emplace(key, Entry{name, static_cast<std::uint32_t>(index)});
                // A function that begins at the address takes precedence over an earlier one that
                // merely has a label there.
                if (!inserted && label == start) at->second = Entry{name, static_cast<std::uint32_t>(index)};
            }
            unit.total += function.instructions.size();
            // Tested after a whole function, so a function is not split and a unit may exceed the
            // limit by part of its last one.
            if (unit.total >= unit_instructions) unit.close();
            ++index;
        }
        // Comes after the labels of all functions, so that an override wins over whatever was
        // entered for its address.
        for (const Override* each : mine) entry_map[each->address] = Entry{each->name, no_origin};

        auto to = std::back_inserter(entries);
        fmt::format_to(to, "{}\n", include_line(header_name));
        // A module's table is static and reached through its row in recomp_modules. The other
        // image exports its table and count directly.
        if (module) {
            fmt::format_to(to, "uint32_t {}base;\nstatic const Entry {}entries[] = {{\n", prefix, prefix);
        } else {
            fmt::format_to(to, "RECOMP_EXPORT const uint32_t recomp_entry_count = {};\n", entry_map.size());
            entries += "RECOMP_EXPORT const Entry recomp_entries[] = {\n";
        }
        // The map is ordered, so the rows ascend by address with the Thumb bit included.
        for (const auto& [address, entry] : entry_map) fmt::format_to(to, "    {{0x{:08X}u, {}}},\n", address, entry.name);
        entries += "};\n\n";
        // Standard C has no arrays of length zero, so an image without functions still gets one
        // slot.
        const std::size_t slots = std::max<std::size_t>(functions.size(), 1);
        fmt::format_to(to, "RECOMP_HIDDEN uint8_t {}recomp_stale[{}];\n", prefix, slots);
        std::vector<std::string> starts;
        for (const auto& [start, function] : functions) starts.push_back(fmt::format("0x{:08X}u", start));
        fmt::format_to(to, "RECOMP_HIDDEN uint32_t {}recomp_starts[{}] = {{{}}};\n", prefix, slots,
                       fmt::join(starts, ", "));
        std::size_t piece_count = 0;
        if (write_origins(entries, image, prefix, functions, entry_map, piece_count)) {
            fmt::format_to(std::back_inserter(origin_rows),
                           "    {{{1}, {2}, {0}origin_pieces, {0}origin_functions, {0}origin_runs, {0}origin_owners, "
                           "{0}recomp_stale, {0}recomp_starts}},\n",
                           prefix, functions.size(), piece_count);
        } else {
            // Keeps one row per image, in image order, even without pieces. The two per-function
            // arrays exist in either case.
            fmt::format_to(std::back_inserter(origin_rows), "    {{0, 0, 0, 0, 0, 0, {0}recomp_stale, {0}recomp_starts}},\n",
                           prefix);
        }
        if (module) {
            // The end address is computed in 64 bits, so a base plus size past 32 bits does not
            // wrap.
            fmt::format_to(std::back_inserter(module_rows), "    {{{}, &{}base, 0x{:X}u, {}, {}entries}},\n",
                           c_string_literal(*item.module), prefix, std::uint64_t{image.base} + image.code.size(),
                           entry_map.size(), prefix);
        }
    }
    // The unit stays open from one image to the next, so the last, partly filled one is closed
    // here.
    unit.close();

    auto to = std::back_inserter(entries);
    entries += "RECOMP_EXPORT const uint32_t recomp_abi = RECOMP_ABI;\n";
    entries += "RECOMP_EXPORT const uint32_t recomp_generation = 6u;\n";
    // Takes one image as the main one. This agrees with the rows written above when exactly one
    // image has no module name.
    fmt::format_to(to, "RECOMP_EXPORT const uint32_t recomp_module_count = {};\n",
                   images.empty() ? 0 : images.size() - 1);
    fmt::format_to(to, "RECOMP_EXPORT const Module recomp_modules[] = {{\n{}}};\n", module_rows);
    fmt::format_to(to, "RECOMP_EXPORT const Origins recomp_origins[] = {{\n{}}};\n", origin_rows);

    std::vector<OutputFile> files;
    files.push_back({std::string(recomp_header_name), std::string(recomp_header())});
    for (auto& header : headers) files.push_back(std::move(header));
    files.push_back({"entries.c", std::move(entries)});
    if (!overrides.empty()) {
        std::string text = "/* what overrides include, see docs/overrides.md. */\n\n" + include_line(recomp_header_name);
        // Holds the headers of those images where an override replaced a generated function.
        for (const std::string& name : override_headers) text += include_line(name);
        // The wrappers follow the includes because they call functions that those headers declare.
        text += "\n/* the generated functions the overrides replace. */\n\n" + originals + "\n";
        files.push_back({"overrides.h", std::move(text)});
    }
    for (auto& code : unit.finished) files.push_back(std::move(code));
    return files;
}

}  // namespace vantrel::codegen
