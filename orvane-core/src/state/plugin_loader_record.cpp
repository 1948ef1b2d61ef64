/*
 * Turns the plugin loader's state into record fields and back, and puts a loaded state into the
 * running machine. The fields carry no names, so the writer and the reader must go through them in
 * the same order and with the same widths; a field added to one needs its twin at the same place
 * in the other. Reading fills a fresh state and restoring is a separate step, so a failed read
 * never touches the running loader.
 */
#include "orvane_core/state/plugin_loader_record.h"

#include <utility>

#include "record_fields.h"

namespace orvane_core::state {

void write_plugin_loader_state(Encoder& encoder, const services::PluginLoaderState& state) {
    encoder.write_bool(state.enabled);
    encoder.write_bool(state.allowed);
    encoder.write_bool(state.loaded);
    encoder.write_bool(state.is_default_plugin);
    encoder.write_text(state.plugin_path);
    encoder.write_text(state.load_path);
    encoder.write_u32(state.process_id);
    encoder.write_u8(state.memory_strategy);
    write_optional_u32_pair(encoder, state.memory_block);
    encoder.write_u32(state.hook_address);
    encoder.write_u32(state.executable_size);
    encoder.write_u32(state.heap_size);
    encoder.write_bool(state.load_parameters_set);
    encoder.write_bool(state.no_flash);
    encoder.write_u8(state.requested_memory_strategy);
    encoder.write_u32(state.title_low_id);
    (void)write_fixed_array(encoder, state.config, write_u32_item);
    write_optional_u32_pair(encoder, state.hooked_words);
    write_optional_u32(encoder, state.saved_app_memory);
}

Encoded<services::PluginLoaderState> read_plugin_loader_state(Decoder& decoder) {
    services::PluginLoaderState state;
    EncodingError error{};
    // The chain runs left to right and stops at the first failed take, so no later field is
    // decoded from a misplaced position and error keeps the first failure.
    const bool read =
        take(decoder.read_bool(), state.enabled, error) && take(decoder.read_bool(), state.allowed, error) &&
        take(decoder.read_bool(), state.loaded, error) && take(decoder.read_bool(), state.is_default_plugin, error) &&
        take(decoder.read_text(), state.plugin_path, error) && take(decoder.read_text(), state.load_path, error) &&
        take(decoder.read_u32(), state.process_id, error) && take(decoder.read_u8(), state.memory_strategy, error) &&
        take(read_optional_u32_pair(decoder), state.memory_block, error) &&
        take(decoder.read_u32(), state.hook_address, error) &&
        take(decoder.read_u32(), state.executable_size, error) && take(decoder.read_u32(), state.heap_size, error) &&
        take(decoder.read_bool(), state.load_parameters_set, error) &&
        take(decoder.read_bool(), state.no_flash, error) &&
        take(decoder.read_u8(), state.requested_memory_strategy, error) &&
        take(decoder.read_u32(), state.title_low_id, error) &&
        take(read_fixed_array<std::uint32_t, 32>(decoder, read_u32_item), state.config, error) &&
        take(read_optional_u32_pair(decoder), state.hooked_words, error) &&
        take(read_optional_u32(decoder), state.saved_app_memory, error);
    if (!read) return std::unexpected(error);
    return state;
}

void restore_plugin_loader_state(services::PluginLoaderState saved, services::PluginLoaderState& running,
                                 bool plugins_allowed) {
    // The present setting replaces the saved one, while fields such as loaded and the paths come
    // from the record.
    saved.allowed = plugins_allowed;
    // A state saved with enabled true loads as false when plugins are not allowed now, and one
    // saved with false stays false even when they are.
    saved.enabled = saved.enabled && plugins_allowed;
    running = std::move(saved);
}

}  // namespace orvane_core::state
