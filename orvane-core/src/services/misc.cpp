// The small services every name routed nowhere else reaches: ac, ptm, the
// SSL service's random numbers, ndm, act, http's start-up and the parts of
// am a game lists its downloadable content and update with. Everything
// else is declined, so the dispatcher answers it.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"

namespace orvane_core::services {

namespace {

// Picks an answer by service name and command number, and returns false for what it does not
// handle. Many answers are fixed words; others fill guest memory with zeros, pseudo-random bytes,
// or content and title records taken from machine.dlc and machine.title. handle_misc_request
// routes the name to a handler, which reads its arguments from the command buffer before the reply
// overwrites them. Apart from guest memory no state changes, so the commands need no order. Counts
// given by the game are capped, or bounded by the loaded contents, before memory is filled.
constexpr char misc_log_target[] = "orvane_core::services::misc";

// What am:app answers for a title it does not know.
constexpr ResultCode result_title_not_found{0xD8A083FA};
// The step between entries in both content and title lists, and the full length of a title record.
constexpr std::uint32_t record_size = 24;
// A guest count of entries is followed this far: more than a 16-bit content
// index can name, and far more than any real request.
constexpr std::uint32_t entry_limit = 65536;
// Counts two-byte entries, not bytes: the most that command 0xB clears is 65,536 bytes.
constexpr std::uint32_t ptm_zero_limit = 0x8000;
// In bytes, 1 MiB. write_random allocates a host buffer of the requested size, so this also bounds
// that allocation.
constexpr std::uint32_t random_limit = 0x100000;

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool listed(std::uint32_t command, std::initializer_list<std::uint32_t> commands) {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

void reply_value(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command, std::uint32_t value) {
    const std::uint32_t values[] = {value};
    reply_ok(buffer, memory, command, values);
}

// `count` zero bytes at the address, a page-sized piece at a time.
void write_zeros(memory::Memory& memory, std::uint32_t address, std::uint32_t count) {
    // One shared page of zeros serves all calls, so no buffer grows with the count. With 4096-byte
    // pages, 10,000 bytes go out as 4096, 4096 and 1808; a count of zero writes nothing.
    static constexpr std::array<std::uint8_t, memory::page_size> zeros{};
    for (std::uint32_t done = 0; done < count;) {
        std::uint32_t piece = std::min<std::uint32_t>(count - done, memory::page_size);
        memory::write_bytes(memory, address + done, std::span(zeros).first(piece));
        done += piece;
    }
}

// SplitMix64 seeded with the tick counter, its outputs laid down as eight
// little-endian bytes each.
void write_random(memory::Memory& memory, std::uint64_t seed, std::uint32_t address, std::uint32_t count) {
    // The same seed gives the same bytes, and a shorter count gives the beginning of a longer one.
    std::vector<std::uint8_t> bytes(count);
    std::uint64_t state = seed;
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The second condition cuts the last output short: for 13 bytes the first output gives
        // eight and the second its five lowest.
        for (std::size_t i = 0; i < 8 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(z >> (8 * i));
    }
    memory::write_bytes(memory, address, bytes);
}

// The first group gets a bare success, the second success with a zero value. For other commands
// the buffer stays untouched, so the caller can still answer the request.
bool handle_ac(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command) {
    if (listed(command, {0x5, 0x8, 0x30, 0x40})) {
        reply_result(buffer, memory, command, result_success);
        return true;
    }
    if (listed(command, {0xA, 0xD, 0xE, 0x3E})) {
        reply_value(buffer, memory, command, 0);
        return true;
    }
    return false;
}

bool handle_ptm(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command) {
    // Apart from 0xB these are constant answers that read nothing from the machine.
    switch (command) {
        case 0x5: case 0x6: reply_value(buffer, memory, command, 1); return true;
        case 0x7: reply_value(buffer, memory, command, 5); return true;
        case 0x8: case 0x9: case 0xC: reply_value(buffer, memory, command, 0); return true;
        case 0xB: {
            // Capped before it is doubled, so 2 * count cannot overflow; a count of 100 clears 200
            // bytes at the address in word 5.
            std::uint32_t count = std::min(read_command_word(buffer, memory, 1), ptm_zero_limit);
            write_zeros(memory, read_command_word(buffer, memory, 5), 2 * count);
            reply_result(buffer, memory, command, result_success);
            return true;
        }
        default: return false;
    }
}

bool handle_ssl(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    if (command == 0x1) {
        reply_result(buffer, memory, command, result_success);
        return true;
    }
    if (command != 0x11) return false;
    std::uint32_t count = std::min(read_command_word(buffer, memory, 1), random_limit);
    std::uint32_t word2 = read_command_word(buffer, memory, 2);
    std::uint32_t address = read_command_word(buffer, memory, 3);
    // The seed is the machine's own tick count rather than a host source, so a request at the same
    // tick gives the same bytes again.
    write_random(memory, machine.ticks, address, count);
    // The header announces one normal word, the result, and two translate words. Those are words 2
    // and 3 of the request, sent back as they came.
    write_command_word(buffer, memory, 0, 0x00110042);
    write_command_word(buffer, memory, 1, 0);
    write_command_word(buffer, memory, 2, word2);
    write_command_word(buffer, memory, 3, address);
    return true;
}

// A guest count, cut to the entry limit with one warn line.
std::uint32_t bounded_count(std::uint32_t command, std::uint32_t count) {
    // The limit itself passes without a warning: 65,536 is kept, and 65,537 is cut to it.
    if (count <= entry_limit) return count;
    platform::log::warn(misc_log_target, "am:app command 0x{:04X} asks for {} entries, answering 65536", command,
                        count);
    return entry_limit;
}

// Returns the first entry with this title id, or null. The pointer leads into machine.dlc, so it
// must not be kept across a change to that list.
const loader::DlcImage* find_dlc(const Machine& machine, std::uint64_t title_id) {
    auto it = std::find_if(machine.dlc.begin(), machine.dlc.end(),
                           [title_id](const loader::DlcImage& dlc) { return dlc.title_id == title_id; });
    return it == machine.dlc.end() ? nullptr : &*it;
}

void write_content(memory::Memory& memory, std::uint32_t address, const orvane_fs::ContentRecord& content) {
    // Moves the fields into the memory layer's own record type. The values are given by position,
    // so their order here has to follow that type's fields.
    memory::write_am_content_record(
        memory, address, memory::ContentRecord{content.index, content.content_type, content.id, content.size, content.present});
}

void write_title_record(memory::Memory& memory, std::uint32_t address, std::uint64_t title_id, std::uint16_t version,
                        std::uint32_t type) {
    // The id is at byte 0, the version at 16 and the type at 20. Bytes 8 to 15 and 18 to 19 stay
    // zero from the initializer. memcpy keeps the host's byte order, so the layout relies on a
    // little-endian host.
    std::array<std::uint8_t, record_size> record{};
    std::memcpy(record.data(), &title_id, 8);
    std::memcpy(record.data() + 16, &version, 2);
    std::memcpy(record.data() + 20, &type, 4);
    memory::write_bytes(memory, address, record);
}

std::uint64_t read_u64(memory::Memory& memory, std::uint32_t address) {
    std::array<std::uint8_t, 8> bytes{};
    memory::read_bytes(memory, address, bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), 8);
    return value;
}

std::uint16_t read_u16(memory::Memory& memory, std::uint32_t address) {
    std::array<std::uint8_t, 2> bytes{};
    memory::read_bytes(memory, address, bytes);
    // Puts the low byte first whatever the host: the bytes 34 12 give 0x1234.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

struct TitleVersion {
    std::uint64_t title_id = 0;
    std::uint16_t version = 0;
};

// 0x1005 and 0x100D: a title record for every id `find` knows; one unknown
// id makes the whole answer "not found", after the known ones are written.
template <class Find>
void list_titles(Machine& machine, CommandBuffer buffer, std::uint32_t command, Find find) {
    memory::Memory& memory = machine.memory;
    // All arguments are read before the loop, since the records go to guest memory and the reply
    // goes over the command buffer.
    std::uint32_t count = bounded_count(command, read_command_word(buffer, memory, 2));
    std::uint32_t ids = read_command_word(buffer, memory, 4);
    std::uint32_t destination = read_command_word(buffer, memory, 6);
    bool all_found = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<TitleVersion> title = find(read_u64(memory, ids + 8 * i));
        if (!title) {
            // The slot of an unknown id is left as it was and later ids keep their own places: if
            // the second of three is unknown, records are written at offsets 0 and 48.
            all_found = false;
            continue;
        }
        write_title_record(memory, destination + record_size * i, title->title_id, title->version, 0x40);
    }
    reply_result(buffer, memory, command, all_found ? result_success : result_title_not_found);
}

bool handle_am(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    // A break means the title is no known downloadable content and leads to the shared "not found"
    // reply below the switch. Every other path returns by itself.
    switch (command) {
        case 0x1001: {  // how many contents
            const loader::DlcImage* dlc = find_dlc(machine, read_command_u64(buffer, memory, 2));
            if (dlc == nullptr) break;
            reply_value(buffer, memory, command, static_cast<std::uint32_t>(dlc->contents.size()));
            return true;
        }
        case 0x1002: {  // contents by index
            const loader::DlcImage* dlc = find_dlc(machine, read_command_u64(buffer, memory, 2));
            if (dlc == nullptr) break;
            std::uint32_t count = bounded_count(command, read_command_word(buffer, memory, 4));
            std::uint32_t indexes = read_command_word(buffer, memory, 6);
            std::uint32_t destination = read_command_word(buffer, memory, 8);
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint16_t index = read_u16(memory, indexes + 2 * i);
                auto it = std::find_if(dlc->contents.begin(), dlc->contents.end(),
                                       [index](const orvane_fs::ContentRecord& c) { return c.index == index; });
                // An index without a content leaves its slot untouched, and the command still
                // succeeds, unlike an unknown title.
                if (it != dlc->contents.end()) write_content(memory, destination + record_size * i, *it);
            }
            reply_result(buffer, memory, command, result_success);
            return true;
        }
        case 0x1003: {  // contents by position
            // The arguments are laid out differently from 0x1002: the count comes first, which
            // moves the title id to word 3.
            std::uint32_t count = read_command_word(buffer, memory, 1);
            const loader::DlcImage* dlc = find_dlc(machine, read_command_u64(buffer, memory, 3));
            if (dlc == nullptr) break;
            std::uint32_t offset = read_command_word(buffer, memory, 5);
            std::uint32_t destination = read_command_word(buffer, memory, 7);
            std::uint32_t n = 0;
            // Needs no entry limit because it ends with the contents: with 10 contents, offset 8
            // and count 5 it writes two records and replies 2. An offset at or past the end
            // replies 0.
            for (std::size_t at = offset; at < dlc->contents.size() && n < count; ++at, ++n) {
                write_content(memory, destination + record_size * n, dlc->contents[at]);
            }
            reply_value(buffer, memory, command, n);
            return true;
        }
        case 0x1005:
            list_titles(machine, buffer, command, [&machine](std::uint64_t id) -> std::optional<TitleVersion> {
                const loader::DlcImage* dlc = find_dlc(machine, id);
                if (dlc == nullptr) return std::nullopt;
                return TitleVersion{dlc->title_id, dlc->title_version};
            });
            return true;
        case 0x100D:
            list_titles(machine, buffer, command, [&machine](std::uint64_t id) -> std::optional<TitleVersion> {
                // The tests go from the outside in, as each one makes the next access valid. Only
                // the id of the loaded update is known here, not that of the title itself.
                if (!machine.title || !machine.title->update || machine.title->update->title_id != id) {
                    return std::nullopt;
                }
                return TitleVersion{id, machine.title->update->title_version};
            });
            return true;
        case 0x1007: {
            std::uint32_t count = read_command_word(buffer, memory, 1);
            std::uint64_t title_id = read_command_u64(buffer, memory, 2);
            std::uint32_t flag = read_command_word(buffer, memory, 4);
            std::uint32_t destination = read_command_word(buffer, memory, 6);
            const loader::DlcImage* dlc = find_dlc(machine, title_id);
            // At most one record, as the request names one title. An unknown title, a zero count
            // or a nonzero flag is answered with success and a count of 0, not with "not found".
            bool listed_one = dlc != nullptr && count != 0 && flag == 0;
            if (listed_one) write_title_record(memory, destination, dlc->title_id, dlc->title_version, 0);
            reply_value(buffer, memory, command, listed_one ? 1 : 0);
            return true;
        }
        case 0x1006:
        case 0x1009:
            reply_result(buffer, memory, command, result_title_not_found);
            return true;
        default:
            return false;
    }
    // 0x1001 to 0x1003 on an id that is no downloadable-content title.
    reply_result(buffer, memory, command, result_title_not_found);
    return true;
}

}  // namespace

bool handle_misc_request(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::string_view name) {
    // A quick refusal before the comparisons. The names below have 4 ("ac:u") to 8 ("ptm:sysm")
    // characters, so adding a shorter or longer one means widening this range.
    if (name.size() < 4 || name.size() > 8) return false;
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    if (named(name, {"ac:u", "ac:i"})) return handle_ac(buffer, memory, command);
    if (named(name, {"ptm:u", "ptm:s", "ptm:sysm", "ptm:play"})) return handle_ptm(buffer, memory, command);
    if (name == "ssl:C") return handle_ssl(machine, buffer, command);
    if (name == "ndm:u") {
        if (!listed(command, {0x1, 0x2, 0x6, 0x7, 0x8, 0x9, 0xA, 0xE, 0x14})) return false;
        reply_result(buffer, memory, command, result_success);
        return true;
    }
    if (named(name, {"act:u", "act:a", "http:C", "boss:U", "boss:P"})) {
        if (command != 0x1) return false;
        reply_result(buffer, memory, command, result_success);
        return true;
    }
    // The range also takes in numbers without a case, such as 0x1004 and 0x1008; handle_am
    // declines those itself.
    if (name == "am:app" && command >= 0x1001 && command <= 0x100D) return handle_am(machine, buffer, command);
    return false;
}

}  // namespace orvane_core::services
