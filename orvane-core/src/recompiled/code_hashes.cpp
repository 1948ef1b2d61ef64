/*
 * Compares guest code in memory with the piece hashes a native library carries, and takes away the
 * start of every function that has a changed piece. Image 0 is checked at base 0 by
 * hash_code_pieces; mark_stale_functions finds a module by name, places it at its base and checks
 * it as image 1 + m. Both clear the code cache, since its entries may have been looked up under
 * the earlier starts or placement.
 */
#include "orvane_core/recompiled/code_hashes.h"

#include <cassert>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::recompiled {

using vantrel::abi::NativeLibrary;
using vantrel::abi::Origins;

std::uint32_t check_code_image(const NativeLibrary& library, std::size_t image, std::uint32_t base,
                               memory::Memory& memory) {
    if (library.origins == nullptr) return 0;
    const Origins& o = library.origins[image];
    if (o.pieces == nullptr || o.piece_count == 0) return 0;

    // The loader refused libraries whose pieces are out of order.
    std::uint32_t first = o.pieces[0].start;
    std::uint32_t last = o.pieces[o.piece_count - 1].end;
    assert(last >= first);
    std::vector<std::uint8_t> code(last - first);
    memory::read_bytes(memory, base + first, code);

    // Running totals: changed[i] counts the changed pieces before piece i, so a run from first up
    // to end holds a change exactly when the two totals differ. With three pieces and only the
    // second changed the totals are 0, 0, 1, 1: run 0 to 1 is unchanged, run 1 to 3 is stale, and
    // an empty run is not stale.
    std::vector<std::uint32_t> changed(o.piece_count + 1, 0);
    for (std::uint32_t i = 0; i < o.piece_count; ++i) {
        const auto& piece = o.pieces[i];
        assert(piece.start >= first && piece.end >= piece.start && piece.end <= last);
        std::span<const std::uint8_t> bytes(code.data() + (piece.start - first), piece.end - piece.start);
        changed[i + 1] = changed[i] + (platform::fnv1a64(bytes) != piece.hash ? 1 : 0);
    }

    std::uint32_t stale_count = 0;
    for (std::uint32_t j = 0; j < o.count; ++j) {
        const auto& function = o.functions[j];
        bool stale = false;
        for (std::uint64_t k = function.first; k < std::uint64_t(function.first) + function.count && !stale; ++k) {
            const auto& run = o.runs[k];
            assert(run.first <= run.end && run.end <= o.piece_count);
            stale = changed[run.first] < changed[run.end];
        }
        // Both arrays are written for either outcome, so a function that matches again in a later
        // check gets its start back.
        o.stale[j] = stale ? 1 : 0;
        o.starts[j] = stale ? vantrel::abi::NO_START : function.start;
        stale_count += stale ? 1 : 0;
    }
    return stale_count;
}

std::uint32_t hash_code_pieces(const NativeLibrary& library, CodeCache& cache, memory::Memory& memory) {
    std::uint32_t stale = check_code_image(library, 0, 0, memory);
    cache.clear();
    return stale;
}

void mark_stale_functions(NativeLibrary& library, CodeCache& cache, std::span<const std::uint8_t> name,
                          std::uint32_t base, memory::Memory& memory) {
    std::string_view wanted(reinterpret_cast<const char*>(name.data()), name.size());
    std::uint32_t m = 0;
    for (; m < library.module_count; ++m) {
        std::string_view module_name = library.modules[m].name ? library.modules[m].name : "";
        if (!platform::utf8_valid(module_name)) module_name = {};
        if (module_name == wanted) break;
    }
    if (m == library.module_count) return;

    vantrel::abi::place_module(library, m, base);
    cache.clear();
    // With base 0 no code is read or compared.
    if (base == 0) return;

    std::string_view module_name = library.modules[m].name ? library.modules[m].name : "";
    platform::log::info(log_target, "recompiled code for {} runs at 0x{:08X}", module_name, base);
    std::uint32_t stale = check_code_image(library, 1 + m, base, memory);
    if (stale > 0) {
        platform::log::warn(log_target, "{} functions of {} changed since it was recompiled, they run in the interpreter",
                            stale, module_name);
    }
}

}  // namespace orvane_core::recompiled
