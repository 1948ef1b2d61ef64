/*
 * Saves the loaded CRO modules, the names still unresolved and the memory mappings, and restores
 * them while keeping native code in step. The record holds only this bookkeeping, not the modules'
 * code. On a restore, the native runner is first told about the modules being dropped, then the
 * state is replaced, then the runner is told about the modules now present.
 */
#include "orvane_core/state/cro_record.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "orvane_core/recompiled/code_hashes.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::CroMapping;
using services::LdrRoState;

void write_name(Encoder& encoder, const std::string& name) { encoder.write_text(name); }

Encoded<std::string> read_name(Decoder& decoder) {
    auto bytes = decoder.read_byte_string_view();
    if (!bytes) return std::unexpected(bytes.error());
    // The bytes are copied out of the decoder's view, so the name no longer depends on the
    // decoder's data.
    return std::string(bytes->begin(), bytes->end());
}

// Marks the functions of a module that is going away as stale. It needs both a native library and
// a code cache, and does nothing if either is missing.
void tell_unloaded(NativeRunner& runner, const cro::CroModule& module, memory::Memory& memory) {
    vantrel::abi::NativeLibrary* library = runner.library();
    recompiled::CodeCache* cache = runner.cache();
    if (library == nullptr || cache == nullptr) return;
    // The span borrows the module's name without copying it, so the module must stay alive through
    // the call below.
    std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(module.name.data()), module.name.size());
    recompiled::mark_stale_functions(*library, *cache, name, 0, memory);
}

}  // namespace

// Exports by name are a map from string to 32-bit value, while indexed exports and segment
// addresses are plain lists whose positions matter and are kept.
void write_cro_module(Encoder& encoder, const cro::CroModule& module) {
    write_name(encoder, module.name);
    encoder.write_u32(module.address);
    encoder.write_u32(module.size);
    (void)write_map(encoder, module.named_exports, write_name, write_u32_item);
    write_u32_list(encoder, module.indexed_exports);
    write_u32_list(encoder, module.segment_addresses);
    encoder.write_bool(module.auto_link);
}

Encoded<cro::CroModule> read_cro_module(Decoder& decoder) {
    cro::CroModule module;
    EncodingError error{};
    const bool read =
        take(read_name(decoder), module.name, error) && take(decoder.read_u32(), module.address, error) &&
        take(decoder.read_u32(), module.size, error) &&
        take(read_hash_map<std::unordered_map<std::string, std::uint32_t>>(decoder, read_name, read_u32_item),
             module.named_exports, error) &&
        take(read_u32_list(decoder), module.indexed_exports, error) &&
        take(read_u32_list(decoder), module.segment_addresses, error) &&
        take(decoder.read_bool(), module.auto_link, error);
    if (!read) return std::unexpected(error);
    return module;
}

// Four words of equal width: only their order tells buffer, physical, mapped_size and length
// apart.
void write_cro_mirror(Encoder& encoder, const CroMapping& mapping) {
    encoder.write_u32(mapping.buffer);
    encoder.write_u32(mapping.physical);
    encoder.write_u32(mapping.mapped_size);
    encoder.write_u32(mapping.length);
}

Encoded<CroMapping> read_cro_mirror(Decoder& decoder) {
    CroMapping mapping;
    EncodingError error{};
    if (!take(decoder.read_u32(), mapping.buffer, error) || !take(decoder.read_u32(), mapping.physical, error) ||
        !take(decoder.read_u32(), mapping.mapped_size, error) || !take(decoder.read_u32(), mapping.length, error)) {
        return std::unexpected(error);
    }
    return mapping;
}

// The registry's parts come first and the mappings last, each mapping under its 32-bit key.
void write_cro_state(Encoder& encoder, const LdrRoState& state) {
    write_optional_u32(encoder, state.registry.static_module);
    (void)write_list(encoder, state.registry.modules, write_cro_module);
    (void)write_list(encoder, state.registry.unresolved, write_name);
    (void)write_map(encoder, state.mappings, write_u32_item, write_cro_mirror);
}

Encoded<LdrRoState> read_cro_state(Decoder& decoder) {
    LdrRoState state;
    EncodingError error{};
    const bool read =
        take(read_optional_u32(decoder), state.registry.static_module, error) &&
        take(read_list<cro::CroModule>(decoder, read_cro_module), state.registry.modules, error) &&
        take(read_list<std::string>(decoder, read_name), state.registry.unresolved, error) &&
        take(read_sorted_map<std::map<std::uint32_t, CroMapping>>(decoder, read_u32_item, read_cro_mirror),
             state.mappings, error);
    if (!read) return std::unexpected(error);
    // The list of unresolved names is cut to its limit by dropping the last ones. This happens
    // after the whole record is read, so the surplus names have been consumed and the mappings
    // behind them decode from the right place.
    if (state.registry.unresolved.size() > cro::unresolved_limit) state.registry.unresolved.resize(cro::unresolved_limit);
    return state;
}

// Replaces the running state. With no runner, only the assignment takes place.
void restore_cro_state(LdrRoState saved, LdrRoState& running, NativeRunner* runner, memory::Memory& memory) {
    if (runner != nullptr) {
        // This has to come before the assignment, because the old module list exists only until
        // then.
        for (const cro::CroModule& module : running.registry.modules) tell_unloaded(*runner, module, memory);
    }
    running = std::move(saved);
    // Reports from running, not from saved, which has been moved from by now.
    if (runner != nullptr) services::report_cro_modules(running, *runner, memory);
}

}  // namespace orvane_core::state
