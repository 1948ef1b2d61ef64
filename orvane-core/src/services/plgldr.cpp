// plg:ldr: commands 1 to 13.
#include "orvane_core/services/plgldr.h"

#include <algorithm>
#include <initializer_list>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services {

namespace plgldr {

namespace {

// Answers the plugin loader commands from the settings in machine.plugin_loader. Command 4 stores
// the load parameters, and command 10 returns a path, falling back on the one stored by 4 when no
// plugin path is set. Texts and tables lie outside the command buffer: mapped_buffers finds their
// descriptors among the translate words, and the handler then reads or writes guest memory at
// those addresses. Request words are read before a reply overwrites them.
constexpr std::uint32_t command_buffer_words = 64;
constexpr ResultCode not_implemented{0xD8C003FF};

// Brings both sides of a comparison to one form: "C:\data\" becomes "C:/data". A lone "/" is kept.
std::string slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The part of `path` below `folder`, with "/" in front; none when it lies
// elsewhere. Both are compared as texts with "/" between names.
std::optional<std::string> below(const std::string& path, const std::filesystem::path& folder) {
    const std::string prefix = slashed(folder.string());
    // The folder itself is not below itself, with or without a final "/", so something has to
    // follow the separator. This also makes the index in the next test valid.
    if (prefix.empty() || path.size() <= prefix.size() + 1) return std::nullopt;
    // The "/" test stops at whole names: "/data2/a" is not below "/data", though the text starts
    // the same.
    if (path.compare(0, prefix.size(), prefix) != 0 || path[prefix.size()] != '/') return std::nullopt;
    return path.substr(prefix.size());
}

// Writes the words exactly as given from word 0 on, so callers pass the result code themselves as
// the first word after the header.
void reply_words(CommandBuffer buffer, memory::Memory& memory, std::uint32_t header,
                 std::initializer_list<std::uint32_t> words) {
    std::uint32_t n = 0;
    write_command_word(buffer, memory, n++, header);
    for (std::uint32_t word : words) write_command_word(buffer, memory, n++, word);
}

}  // namespace

// Walks the translate words and returns the mapped buffers in request order, which callers use as
// argument positions. Other descriptors are skipped by their length, so that their payload is not
// taken for a descriptor.
std::vector<MappedBuffer> mapped_buffers(memory::Memory& memory, CommandBuffer buffer, std::uint32_t header) {
    std::vector<MappedBuffer> found;
    const std::uint32_t first = normal_words(header) + 1;
    // A header can announce more words than the buffer holds, so the walk ends at word 64 at the
    // latest.
    const std::uint32_t end = std::min(first + translate_words(header), command_buffer_words);
    for (std::uint32_t i = first; i < end;) {
        const std::uint32_t d = read_command_word(buffer, memory, i);
        switch (d & 0xF) {
            // The top six bits hold the number of handles less one: a value of 2 means three
            // handles, four words with the descriptor.
            case 0: i += 1 + ((d >> 26) + 1); break;
            case 2: i += 2; break;
            case 8:
            case 0xA:
            case 0xC:
                // A descriptor in the last word has no address after it, so the walk ends with
                // what it has found.
                if (i + 1 >= end) return found;
                // The low four bits are the kind and permissions, the rest the size: 0x100C
                // describes 0x100 bytes.
                found.push_back({d, read_command_word(buffer, memory, i + 1), d >> 4});
                i += 2;
                break;
            default: i += 1; break;
        }
    }
    return found;
}

std::string read_guest_text(memory::Memory& memory, std::uint32_t address, std::uint32_t size, std::uint32_t limit) {
    // The caller's limit bounds the allocation, whatever size the descriptor claims.
    std::vector<std::uint8_t> bytes(std::min(size, limit));
    memory::read_bytes(memory, address, bytes);
    if (auto nul = std::find(bytes.begin(), bytes.end(), 0); nul != bytes.end()) bytes.erase(nul, bytes.end());
    return platform::utf8_lossy(bytes);
}

std::string plugin_path_text(const PluginLoaderState& state, const std::filesystem::path& user_folder,
                             const std::optional<std::filesystem::path>& data_folder) {
    if (state.plugin_path.empty()) return state.load_path;
    const std::string path = slashed(state.plugin_path);
    // The user's sdmc folder is tried before the data folder, so it decides when a path lies below
    // both.
    if (auto inside = below(path, user_folder / "sdmc")) return *inside;
    if (data_folder) {
        if (auto inside = below(path, *data_folder)) return *inside;
    }
    // Elsewhere: only the file name, so no host folder reaches the guest.
    const std::size_t slash = path.rfind('/');
    return "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace plgldr

bool handle_plg_ldr(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    PluginLoaderState& state = machine.plugin_loader;
    const std::uint32_t command = command_of(header);
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    switch (command) {
        case 1:
        case 9: reply_result(buffer, memory, command, plgldr::not_implemented); return true;
        case 2: plgldr::reply_words(buffer, memory, 0x00020080, {0, state.enabled ? 1u : 0u}); return true;
        case 3: {
            const bool wanted = word(1) == 1;
            // Asking for the current setting succeeds even when changes are not allowed. Only a
            // word of exactly 1 asks for on.
            if (wanted == state.enabled || state.allowed) {
                state.enabled = wanted;
                reply_result(buffer, memory, command, result_success);
            } else {
                reply_result(buffer, memory, command, plgldr::not_implemented);
            }
            return true;
        }
        case 4: {
            const std::uint32_t flags = word(1);
            const std::uint32_t title = word(2);
            const auto buffers = plgldr::mapped_buffers(memory, buffer, header);
            // Bit 0 and bits 8 to 11 are used: flags of 0x301 set no_flash and a strategy of 3.
            state.no_flash = (flags & 1) != 0;
            state.requested_memory_strategy = static_cast<std::uint8_t>((flags >> 8) & 0xF);
            state.title_low_id = title;
            if (!buffers.empty()) {
                state.load_path = plgldr::read_guest_text(memory, buffers[0].address, buffers[0].size, 255);
            }
            if (buffers.size() >= 2) {
                // Whole words only and at most 32: a 10-byte buffer fills two entries, and the
                // others keep their earlier values.
                const std::uint32_t count = std::min<std::uint32_t>(buffers[1].size / 4, 32);
                for (std::uint32_t i = 0; i < count; ++i) {
                    state.config[i] = memory::read_u32(memory, buffers[1].address, 4 * i);
                }
            }
            state.load_parameters_set = true;
            reply_result(buffer, memory, command, result_success);
            return true;
        }
        case 5:
        // The upper half of the request header is kept, so one line answers both commands under
        // their own number.
        case 6: plgldr::reply_words(buffer, memory, (header & 0xFFFF0000) | 0x40, {0}); return true;
        case 7: {
            const std::uint32_t code = word(1);
            const auto buffers = plgldr::mapped_buffers(memory, buffer, header);
            const std::string title =
                buffers.empty() ? std::string{} : plgldr::read_guest_text(memory, buffers[0].address, buffers[0].size, 1024);
            const std::string message = buffers.size() < 2 ? std::string{}
                                        : plgldr::read_guest_text(memory, buffers[1].address, buffers[1].size, 4096);
            platform::log::error(plgldr::log_target, "3GX plugin error 0x{:08X}: {}: {}", code, title, message);
            reply_result(buffer, memory, command, result_success);
            return true;
        }
        case 8: plgldr::reply_words(buffer, memory, 0x00080080, {0, plgldr::loader_version}); return true;
        case 10: {
            const auto buffers = plgldr::mapped_buffers(memory, buffer, header);
            if (buffers.empty()) {
                reply_result(buffer, memory, command, result_success);
                return true;
            }
            std::string text = plgldr::plugin_path_text(state, machine.fs.user_folder, machine.config.data_folder);
            text.push_back('\0');
            // The closing NUL counts as part of the text: "/a.3gx" needs seven bytes, and a
            // smaller buffer gets only as many as it holds.
            const std::size_t n = std::min<std::size_t>(text.size(), buffers[0].size);
            memory::write_bytes(memory, buffers[0].address,
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
            // The header announces the result and two translate words, which return the buffer's
            // descriptor and address as the game sent them.
            plgldr::reply_words(buffer, memory, 0x000A0042, {0, buffers[0].descriptor, buffers[0].address});
            return true;
        }
        case 11:
        case 12:
        case 13: reply_result(buffer, memory, command, result_success); return true;
        default: return false;
    }
}

}  // namespace orvane_core::services
