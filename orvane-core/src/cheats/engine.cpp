// The cheat engine's code kinds, its reads and writes, and the reports to
// the native library.
#include "orvane_core/cheats/engine.h"

#include "orvane_core/machine.h"
#include "orvane_core/recompiled/code_hashes.h"
#include "platform/log.h"

namespace orvane_core::cheats {

namespace {

using memory::Memory;

// One set lives for a single run of a cheat's codes, so no offset, data or loop passes from one
// cheat to the next. `skip` counts the condition blocks still open since a condition failed, and 0
// means codes run.
struct Registers {
    std::uint32_t offset = 0;
    std::uint32_t data = 0;
    std::uint32_t loop_counter = 0;
    std::size_t loop_start = 0;
    bool loop_active = false;
    std::uint32_t skip = 0;

    // `skip` is left alone here, so a caller that also wants to leave a skipped block must clear
    // it itself.
    void reset_loop() {
        offset = 0;
        data = 0;
        loop_counter = 0;
        loop_start = 0;
        loop_active = false;
    }
};

// The first and last byte are enough, since an access of at most four bytes can touch no more than
// two pages.
bool mapped(const Memory& memory, std::uint32_t address, std::uint32_t size) {
    return memory::find_mapping(memory, address) && memory::find_mapping(memory, address + size - 1);
}

std::uint32_t cut(std::uint32_t value, std::uint32_t size) {
    // Four bytes return early because shifting a 32-bit one by 32 is undefined. For size 1 the
    // mask is 0xFF, so 0x1234 becomes 0x34.
    return size >= 4 ? value : value & ((std::uint32_t{1} << (8 * size)) - 1);
}

// Each of these kinds opens a block that a 0xD0 closes, which is why the skipping code has to
// recognise them too.
bool is_condition(std::uint8_t kind) { return (kind >= 0x3 && kind <= 0xA) || kind == 0xDD; }

// Whether the condition code holds.
bool condition_holds(Memory& memory, const CheatCode& code, std::uint32_t a, std::uint32_t pad) {
    const std::uint32_t y = code.value;
    // Every button in the value must be held and others may be held as well. A value of 0 holds
    // with any pad.
    if (code.kind == 0xDD) return (pad & y) == y;
    if (code.kind <= 0x6) {
        // An unmapped address reads as 0 and the comparison goes on with that. Comparisons are
        // unsigned, with the code's value on the left: kind 0x3 holds when memory is below it.
        const std::uint32_t now = cheat_read(memory, a, 4);
        switch (code.kind) {
            case 0x3: return y > now;
            case 0x4: return y < now;
            case 0x5: return y == now;
            default: return y != now;
        }
    }
    // The upper half of the value names bits to ignore. With y = 0xFF000012 and 0xAB12 in memory,
    // the high byte is masked off and 0x0012 is compared with 0x0012.
    const std::uint32_t masked = cheat_read(memory, a, 2) & ~(y >> 16) & 0xFFFF;
    const std::uint32_t wanted = y & 0xFFFF;
    switch (code.kind) {
        case 0x7: return wanted > masked;
        case 0x8: return wanted < masked;
        case 0x9: return wanted == masked;
        default: return wanted != masked;
    }
}

// Serves pages the game may not write, such as its code. Each byte is merged into its aligned
// word, so any address works, even across two words. Writing 0xABCD at an address ending in 2 puts
// 0xCD at bit 16 and then 0xAB at bit 24.
void forced_write(Memory& memory, std::uint32_t address, std::uint32_t size, std::uint32_t value) {
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint32_t at = address + i;
        const std::uint32_t aligned = at & ~3u;
        const std::uint32_t shift = 8 * (at & 3);
        // The word is read again for each byte, so the bytes merged in earlier passes are kept.
        std::uint32_t word = memory::interp_read32(memory, aligned);
        word = (word & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
        memory::note_virtual_write(memory, aligned, word);
    }
}

void ordinary_write(Memory& memory, std::uint32_t address, std::uint32_t size, std::uint32_t value) {
    switch (size) {
        case 1: memory::interp_write8(memory, address, static_cast<std::uint8_t>(value)); break;
        case 2: memory::interp_write16(memory, address, static_cast<std::uint16_t>(value)); break;
        default: memory::interp_write32(memory, address, value); break;
    }
}

// The ranges are taken once per run. `module_touched` has one flag per range in registry order,
// and report_changes uses the same index to find the module again.
CheatWriteState new_write_state(Machine& machine) {
    CheatWriteState state;
    for (const cro::CroModule& module : machine.ldr_ro.registry.modules) {
        // The end is computed in 64 bits, so a module that reaches the top of the address space
        // does not wrap to a small end.
        state.module_ranges.push_back({module.address, std::uint64_t{module.address} + module.size});
    }
    state.module_touched.assign(state.module_ranges.size(), false);
    if (machine.title) {
        const auto text = machine.title->text();
        state.code_range = AddressRange{text.address, std::uint64_t{text.address} + std::uint64_t{text.pages} * 4096};
    }
    return state;
}

// Recompiled functions were built from the code as it was, so after a change the stale ones must
// be found and left to the interpreter. Without a runner, library or cache there is nothing to
// tell.
void report_changes(Machine& machine, const CheatWriteState& state) {
    if (!machine.runner) return;
    vantrel::abi::NativeLibrary* library = machine.runner->library();
    recompiled::CodeCache* cache = machine.runner->cache();
    if (library == nullptr || cache == nullptr) return;
    // Without origins the library cannot be compared with the changed code, so a warning is the
    // only thing done for the main code.
    if (state.code_changed && library->origins == nullptr) {
        platform::log::warn(log_target,
                            "cheats changed the game's code, which its recompiled code, made by an older vantrel, "
                            "can't tell, recompiling the game again makes them work");
    } else if (state.code_changed) {
        const std::uint32_t stale = recompiled::hash_code_pieces(*library, *cache, machine.memory);
        platform::log::info(log_target, "cheats changed the game's code, {} functions run in the interpreter", stale);
    }
    const auto& modules = machine.ldr_ro.registry.modules;
    // The second bound keeps the index valid if the registry holds fewer modules than when the
    // ranges were taken.
    for (std::size_t m = 0; m < state.module_touched.size() && m < modules.size(); ++m) {
        if (!state.module_touched[m]) continue;
        const std::string& name = modules[m].name;
        recompiled::mark_stale_functions(*library, *cache,
                                         std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
                                         modules[m].address, machine.memory);
    }
}

}  // namespace

std::uint32_t cheat_read(Memory& memory, std::uint32_t address, std::uint32_t size) {
    if (!mapped(memory, address, size)) return 0;
    switch (size) {
        case 1: return memory::interp_read8(memory, address);
        case 2: return memory::interp_read16(memory, address);
        default: return memory::interp_read32(memory, address);
    }
}

void cheat_write(Memory& memory, CheatWriteState& state, std::uint32_t address, std::uint32_t size,
                 std::uint32_t value) {
    const auto mapping = memory::find_mapping(memory, address);
    if (!mapping || !memory::find_mapping(memory, address + size - 1)) return;
    // Cheats run again and again with the same values. Dropping a write that changes nothing keeps
    // code_changed and module_touched clear, so report_changes does no hashing for it.
    if (cheat_read(memory, address, size) == cut(value, size)) return;
    if (state.recording) {
        for (std::uint32_t i = 0; i < size; ++i) {
            const std::uint32_t at = address + i;
            const auto written = static_cast<std::uint16_t>((value >> (8 * i)) & 0xFF);
            // An undo entry holds the last byte written in its high half and the byte found before
            // the first write in its low half. Over an original 0x10, writing 0x20 stores 0x2010,
            // and writing 0x30 later makes it 0x3010. This must run before the memory is changed.
            auto [entry, inserted] =
                state.undo.try_emplace(at, static_cast<std::uint16_t>(written << 8 | memory::interp_read8(memory, at)));
            if (!inserted) entry->second = static_cast<std::uint16_t>(written << 8 | (entry->second & 0xFF));
        }
    }
    // A page without write permission would not take an ordinary write, so the permission of the
    // first byte's mapping picks the way in.
    if ((mapping->permissions & memory::permission_write) != 0) {
        ordinary_write(memory, address, size, value);
    } else {
        forced_write(memory, address, size, value);
    }
    if (state.code_range && state.code_range->contains(address)) state.code_changed = true;
    for (std::size_t m = 0; m < state.module_ranges.size(); ++m) {
        if (state.module_ranges[m].contains(address)) state.module_touched[m] = true;
    }
}

// Copies `count` bytes from the lines after line `e` to memory and returns the index of the last
// line used, so callers add 1. When skipping, nothing is written, but the data lines are still
// passed over and never run as codes.
std::size_t run_patch_code(Memory& memory, CheatWriteState& state, std::uint32_t address, std::uint32_t count,
                           std::uint32_t offset, bool skipping, std::span<const std::optional<CheatCode>> codes,
                           std::size_t e, std::uint64_t& steps) {
    // Each line carries eight bytes, rounded up: a count of 10 takes 2 lines. Widening first keeps
    // a count near the 32-bit limit from wrapping.
    const std::size_t lines = (std::size_t{count} + 7) / 8;
    if (skipping) return e + lines;
    std::uint32_t destination = address + offset;
    std::uint32_t remaining = count;
    for (std::size_t line = 1; line <= lines; ++line) {
        // Each data line is a step of its own, so a huge count stops at the limit.
        if (steps >= step_limit) return e + line - 1;
        ++steps;
        const std::size_t index = e + line;
        // A data line that is absent or did not parse supplies zeros, and the lines after it keep
        // their places.
        const std::optional<CheatCode> code = index < codes.size() ? codes[index] : std::nullopt;
        for (std::uint32_t word : {code ? code->word : 0u, code ? code->value : 0u}) {
            // Whole words go first, then the rest byte by byte from the low end. For a count of
            // 10, the first line writes 8 bytes and the second writes the two lowest bytes of its
            // first word.
            if (remaining >= 4) {
                cheat_write(memory, state, destination, 4, word);
                destination += 4;
                remaining -= 4;
                continue;
            }
            for (std::uint32_t b = 0; remaining > 0; ++b, --remaining) {
                cheat_write(memory, state, destination++, 1, (word >> (8 * b)) & 0xFF);
            }
        }
    }
    return e + lines;
}

void run_cheat_codes(Memory& memory, CheatWriteState& state, std::uint32_t pad,
                     std::span<const std::optional<CheatCode>> codes) {
    Registers r;
    std::uint64_t steps = 0;
    // Every line visited costs a step, including those visited again by a loop, so codes that jump
    // back forever still end at step_limit.
    for (std::size_t i = 0; i < codes.size() && steps < step_limit;) {
        ++steps;
        std::size_t next = i + 1;
        if (!codes[i]) {
            i = next;
            continue;
        }
        const CheatCode& code = *codes[i];
        const std::uint32_t a = code.address + r.offset;
        const std::uint32_t y = code.value;
        // In a skipped block only the block structure is followed. A condition inside it is
        // counted but not tested: a failed one sets 1, a nested one makes 2, and two 0xD0 codes
        // bring it back to 0.
        if (r.skip > 0) {
            if (is_condition(code.kind)) {
                ++r.skip;
            } else if (code.kind == 0xD0) {
                --r.skip;
            } else if (code.kind == 0xD2) {
                if (r.loop_active) {
                    next = r.loop_start;
                } else {
                    r.reset_loop();
                    r.skip = 0;
                }
            } else if (code.kind == 0xE) {
                next = run_patch_code(memory, state, code.address, y, r.offset, true, codes, i, steps) + 1;
            }
            i = next;
            continue;
        }
        if (is_condition(code.kind)) {
            if (!condition_holds(memory, code, a, pad)) r.skip = 1;
            i = next;
            continue;
        }
        switch (code.kind) {
            case 0x0: cheat_write(memory, state, a, 4, y); break;
            case 0x1: cheat_write(memory, state, a, 2, y); break;
            case 0x2: cheat_write(memory, state, a, 1, y); break;
            // Loads a pointer: the codes that follow add it to their addresses. An unmapped
            // address gives an offset of 0.
            case 0xB: r.offset = cheat_read(memory, a, 4); break;
            case 0xC:
                // The value counts repeats, so the body runs once more than it says. With 2, the
                // test holds at counters 0 and 1 and fails at 2, and that third pass goes through
                // the end code without jumping back.
                r.loop_active = r.loop_counter < y;
                ++r.loop_counter;
                r.loop_start = i;
                break;
            // The bare address is passed, not `a`, because run_patch_code adds the offset itself.
            case 0xE: next = run_patch_code(memory, state, code.address, y, r.offset, false, codes, i, steps) + 1; break;
            case 0xD1:
                // Jumps to the 0xC line itself, which tests the counter again. After the last pass
                // only the counter is cleared; offset and data carry on, unlike with 0xD2.
                if (r.loop_active) {
                    next = r.loop_start;
                } else {
                    r.loop_counter = 0;
                }
                break;
            case 0xD2:
                if (r.loop_active) {
                    next = r.loop_start;
                } else {
                    r.reset_loop();
                }
                break;
            case 0xD3: r.offset = y; break;
            case 0xD4: r.data += y; break;
            case 0xD5: r.data = y; break;
            // The three store codes move the offset on by the size they wrote, so repeating one in
            // a loop fills consecutive addresses.
            case 0xD6: cheat_write(memory, state, y + r.offset, 4, r.data), r.offset += 4; break;
            case 0xD7: cheat_write(memory, state, y + r.offset, 2, r.data), r.offset += 2; break;
            case 0xD8: cheat_write(memory, state, y + r.offset, 1, r.data), r.offset += 1; break;
            case 0xD9: r.data = cheat_read(memory, y + r.offset, 4); break;
            case 0xDA: r.data = cheat_read(memory, y + r.offset, 2); break;
            case 0xDB: r.data = cheat_read(memory, y + r.offset, 1); break;
            case 0xDC: r.offset += y; break;
            default: break;  // 0xD0, 0xDE, 0xDF and 0xF do nothing
        }
        i = next;
    }
}

// Restoring goes through cheat_write, so bytes on read-only pages are reached and code changes get
// reported. Recording is off meanwhile, or the restored bytes would be noted as new changes.
void put_bytes_back(Memory& memory, CheatWriteState& state, const std::map<std::uint32_t, std::uint16_t>& undo) {
    const bool recording = state.recording;
    state.recording = false;
    for (const auto& [address, pair] : undo) {
        if (!memory::find_mapping(memory, address)) continue;
        // A byte goes back only while it still holds what the cheat wrote. With the pair 0x2010, a
        // 0x20 in memory becomes 0x10, and any other value belongs to someone else and stays.
        if (memory::interp_read8(memory, address) != pair >> 8) continue;
        cheat_write(memory, state, address, 1, pair & 0xFF);
    }
    state.recording = recording;
}

void run_cheats(Machine& machine) {
    auto& list = machine.cheats;
    // A cheat that was just turned off still counts as busy while it has bytes to put back.
    const bool busy = std::any_of(list.begin(), list.end(), [](const Cheat& c) { return c.on || !c.undo_bytes.empty(); });
    if (!busy) return;
    CheatWriteState state = new_write_state(machine);
    const std::uint32_t pad = machine.hid.last_pad;
    for (Cheat& cheat : list) {
        if (!cheat.on) {
            if (cheat.undo_bytes.empty()) continue;
            // Taking the map out empties it, so the bytes go back once and later runs pass this
            // cheat by.
            const auto undo = std::exchange(cheat.undo_bytes, {});
            platform::log::info(log_target, "enhancement {} is off, {} bytes it changed go back", cheat.name, undo.size());
            put_bytes_back(machine.memory, state, undo);
            continue;
        }
        state.recording = cheat.enhancement;
        // The map from earlier runs is handed on, so the original bytes stay those found before
        // the first change. Only enhancements are recorded; an ordinary cheat turned off leaves
        // its last writes in memory.
        if (state.recording) state.undo = std::exchange(cheat.undo_bytes, {});
        run_cheat_codes(machine.memory, state, pad, cheat.codes);
        if (state.recording) cheat.undo_bytes = std::exchange(state.undo, {});
        state.recording = false;
    }
    // One report after the whole list means the code is hashed at most once per run, however many
    // cheats changed it.
    report_changes(machine, state);
}

}  // namespace orvane_core::cheats
