// The dsp::DSP service: pipes, state changes, events and the DSP interrupt.
#include "orvane_core/services/dsp.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/dsp_aac.h"
#include "orvane_core/services/handlers.h"
#include "service_replies.h"
#include "platform/log.h"

namespace orvane_core::services {

namespace {

// Answers the title's dsp::DSP requests without running DSP firmware, on state kept in
// machine.dsp. A write to pipe 2 changes the running state and a write to pipe 3 is an AAC
// request; whatever they answer waits in the same pipe until the title reads it. Both end in
// signal_dsp_interrupt, which wakes the events the title obtained or registered. While the state
// is running, dsp_tick mixes the voices from guest memory into the sample queue.
constexpr std::uint32_t pipe_write_limit = 4096;
constexpr std::uint32_t pipe_audio_state = 2;
constexpr std::uint32_t pipe_binary = 3;

void clear_pipes(DspState& dsp) {
    for (auto& pipe : dsp.pipes) pipe.clear();
}

// States 0 and 1 both empty the pipes, but 0 then leaves the structure addresses in pipe 2 for the
// title to read. States 2 and 3 only switch running on and off, and keep the pipes.
void change_state(Machine& machine, std::uint8_t state) {
    DspState& dsp = machine.dsp;
    switch (state) {
        case 0: {
            clear_pipes(dsp);
            auto announcement = dsp_structure_announcement();
            dsp.pipes[pipe_audio_state].assign(announcement.begin(), announcement.end());
            dsp.running = true;
            platform::log::debug(dsp_log_target, "dsp: initialized");
            break;
        }
        case 1:
            clear_pipes(dsp);
            dsp.running = false;
            platform::log::debug(dsp_log_target, "dsp: shut down");
            break;
        case 2: dsp.running = true; break;
        case 3: dsp.running = false; break;
        default: platform::log::debug(dsp_log_target, "dsp: unknown audio pipe state change {}", state); break;
    }
    // Signalled last, so a thread that wakes finds the pipes and the running flag already changed.
    // An unknown state signals too.
    signal_dsp_interrupt(machine);
}

void write_pipe(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    std::uint32_t pipe = read_command_word(buffer, memory, 1);
    std::uint32_t size = read_command_word(buffer, memory, 2);
    std::uint32_t address = read_command_word(buffer, memory, 4);
    // The size is the title's own number, so the copy is capped: a size of 5000 reads 4096 bytes
    // and ignores the rest.
    std::uint32_t n = std::min(size, pipe_write_limit);
    std::vector<std::uint8_t> data(n);
    if (size != 0) memory::read_bytes(memory, address, data);
    platform::log::debug(dsp_log_target, "dsp: pipe {} takes {} bytes {}", pipe, size,
                         hex_list(std::span<const std::uint8_t>(data).first(std::min<std::size_t>(n, 32))));
    if (size != 0 && pipe == pipe_binary) {
        auto response = decode_aac_request(machine, data);
        // The response replaces anything still unread in the pipe, and is in place before the
        // interrupt announces it.
        machine.dsp.pipes[pipe_binary].assign(response.begin(), response.end());
        signal_dsp_interrupt(machine);
    } else if (size != 0 && pipe == pipe_audio_state) {
        // The size is not 0 here, so data holds at least the one byte that names the state.
        change_state(machine, data[0]);
    }
    reply_words(buffer, memory, 0x000D0040, 0, {});
}

void read_pipe(Machine& machine, CommandBuffer buffer, std::uint32_t id) {
    memory::Memory& memory = machine.memory;
    std::uint32_t pipe = read_command_word(buffer, memory, 1);
    std::uint32_t size = read_command_word(buffer, memory, 3) & 0xFFFF;
    StaticBuffer buffer_0{};
    // The data goes to static buffer 0, which the current thread describes in its tls. With no
    // current thread the address stays 0 and nothing is written to memory.
    if (machine.kernel.current && *machine.kernel.current < machine.kernel.threads.size()) {
        buffer_0 = static_buffer(machine.kernel.threads[*machine.kernel.current].tls, memory, 0);
    }
    const std::uint32_t target = buffer_0.address;
    // No more than the thread's buffer holds; the rest stays in the pipe.
    const std::uint32_t room = target != 0 ? std::min(size, buffer_0.size) : size;
    std::uint32_t n = 0;
    if (pipe < dsp_pipe_count) {
        auto& bytes = machine.dsp.pipes[pipe];
        n = static_cast<std::uint32_t>(std::min<std::size_t>(room, bytes.size()));
        if (target != 0 && n != 0) {
            memory::write_bytes(memory, target, std::span<const std::uint8_t>(bytes.data(), n));
        }
        // What was given leaves the front of the pipe, so reads follow on from each other: of 32
        // bytes, a read of 20 leaves 12 for the next.
        bytes.erase(bytes.begin(), bytes.begin() + n);
    }
    platform::log::debug(dsp_log_target, "dsp: pipe {} gave {} of {} bytes to 0x{:08X}", pipe, n, size, target);
    // The second translate pair describes the filled buffer, with the byte count from bit 14 up
    // and 2 in the low bits; 32 bytes give 0x80002.
    reply_words(buffer, memory, (id << 16) | 0x82, 0, {n, (n << 14) | 2, target});
}

void register_interrupt_event(Machine& machine, CommandBuffer buffer) {
    std::uint32_t handle = read_command_word(buffer, machine.memory, 4);
    std::optional<std::uint32_t> id = kernel::resolve_handle(machine.kernel, handle);
    auto& events = machine.dsp.interrupt_events;
    // Events are listed by object id and not by handle, so two handles to one object still signal
    // it once per interrupt. The id outlives this request, hence the hold.
    if (id && std::find(events.begin(), events.end(), *id) == events.end()) {
        hold_object(machine.kernel, *id);
        events.push_back(*id);
    }
    reply_words(buffer, machine.memory, 0x00150040, 0, {});
}

void give_semaphore_event(Machine& machine, CommandBuffer buffer) {
    constexpr std::string_view name = "DSP:semaphore";
    DspState& dsp = machine.dsp;
    std::uint32_t handle = 0;
    // The event is made on the first request. Later ones get a new handle to the same object, so
    // there is a single semaphore event to signal.
    if (dsp.semaphore_event) {
        handle = kernel::new_handle(machine.kernel, *dsp.semaphore_event, name);
    } else {
        kernel::NamedEvent event = kernel::create_named_event(machine.kernel, 0, name);
        hold_object(machine.kernel, event.object);
        dsp.semaphore_event = event.object;
        handle = event.handle;
    }
    platform::log::debug(dsp_log_target, "dsp: the semaphore event in handle 0x{:X}", handle);
    reply_words(buffer, machine.memory, 0x00160042, 0, {0, handle});
}

}  // namespace

// Byte 0 is the count, and the 16-bit addresses follow from byte 2, low byte first, so entry 1
// sits in bytes 4 and 5. The 32 bytes have room for 15 entries; dsp_structures must not grow past
// that.
std::array<std::uint8_t, 32> dsp_structure_announcement() {
    std::array<std::uint8_t, 32> out{};
    out[0] = static_cast<std::uint8_t>(dsp_structures.size());
    for (std::size_t i = 0; i < dsp_structures.size(); ++i) {
        out[2 + 2 * i] = static_cast<std::uint8_t>(dsp_structures[i].dsp_address);
        out[3 + 2 * i] = static_cast<std::uint8_t>(dsp_structures[i].dsp_address >> 8);
    }
    return out;
}

// Formats bytes for the log: 0x0A and 0xFF give [0A, FF], and no bytes give [].
std::string hex_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out + "]";
}

// Returns false, with no reply written, for a command it does not know. Several commands need no
// work here and get a fixed reply with result 0.
bool handle_dsp_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    DspState& dsp = machine.dsp;
    std::uint32_t id = command_of(header);
    switch (id) {
        // The sense is inverted: 0 while running, 1 while stopped.
        case 0x0001: reply_words(buffer, memory, 0x00010080, 0, {dsp.running ? 0u : 1u}); return true;
        case 0x0002: reply_words(buffer, memory, 0x00020080, 0, {1}); return true;
        case 0x0003:
        case 0x0005:
        case 0x0007:
        case 0x0009:
        case 0x000A:
        case 0x0013:
        case 0x0014: reply_words(buffer, memory, (id << 16) | 0x40, 0, {}); return true;
        case 0x0004:
        case 0x000B: reply_words(buffer, memory, (id << 16) | 0x80, 0, {1}); return true;
        case 0x0006: reply_words(buffer, memory, 0x00060080, 0, {0}); return true;
        case 0x0008: reply_words(buffer, memory, 0x00080080, 0, {dsp.semaphore}); return true;
        case 0x000C: {
            std::uint32_t address = read_command_word(buffer, memory, 1);
            reply_words(buffer, memory, 0x000C0080, 0, {dsp_to_guest(address)});
            return true;
        }
        case 0x000D: write_pipe(machine, buffer); return true;
        case 0x000E:
        case 0x0010: read_pipe(machine, buffer, id); return true;
        case 0x000F: {
            std::uint32_t pipe = read_command_word(buffer, memory, 1);
            // An unknown pipe number counts as empty, which also keeps it from indexing past the
            // pipes.
            std::uint32_t count = pipe < dsp_pipe_count ? static_cast<std::uint32_t>(dsp.pipes[pipe].size()) : 0;
            reply_words(buffer, memory, 0x000F0080, 0, {count});
            return true;
        }
        case 0x0011:
            platform::log::info(dsp_log_target, "dsp: the title uploaded a firmware component; using the HLE audio path");
            // The component's contents are not read, only its arrival is noted. Loading does not
            // set running; that takes a state change through pipe 2.
            dsp.component_loaded = true;
            reply_words(buffer, memory, 0x00110082, 0, {1, 0x0100000A, 0});
            return true;
        case 0x0012:
            dsp.running = false;
            dsp.component_loaded = false;
            reply_words(buffer, memory, 0x00120040, 0, {});
            return true;
        case 0x0015: register_interrupt_event(machine, buffer); return true;
        case 0x0016: give_semaphore_event(machine, buffer); return true;
        case 0x0017:
            // Seen by the title only from the next interrupt on, when signal_dsp_interrupt copies
            // it into the semaphore that command 0x0008 returns.
            dsp.semaphore_mask = read_command_word(buffer, memory, 1);
            reply_words(buffer, memory, 0x00170040, 0, {});
            return true;
        case 0x001F: reply_words(buffer, memory, 0x001F0080, 0, {0}); return true;
        case 0x0020: reply_words(buffer, memory, 0x00200040, 0, {}); return true;
        case 0x0021: reply_words(buffer, memory, 0x00210080, 0, {0}); return true;
        default: return false;
    }
}

void signal_dsp_interrupt(Machine& machine) {
    DspState& dsp = machine.dsp;
    // Set before the events are signalled, so a woken thread that asks for the semaphore gets the
    // new value.
    dsp.semaphore = dsp.semaphore_mask;
    if (dsp.semaphore_event) kernel::signal_event(machine.kernel, *dsp.semaphore_event);
    for (std::uint32_t id : dsp.interrupt_events) kernel::signal_event(machine.kernel, id);
}

bool dsp_running(const Machine& machine) { return machine.dsp.running; }

void dsp_tick(Machine& machine) {
    DspState& dsp = machine.dsp;
    // While stopped, no voice is mixed and no sample is queued.
    if (!dsp.running) return;
    VoiceAddresses voices;
    std::uint32_t read = dsp_read_region(machine.memory, voices.frame_counter);
    // The two counters are read from guest memory just for this message, so the reads are skipped
    // unless tracing is on.
    if (platform::log::enabled(platform::log::Level::Trace, dsp_voices_log_target)) {
        std::uint16_t counter_0 = memory::interp_read16(machine.memory, voices.frame_counter);
        std::uint16_t counter_1 = memory::interp_read16(machine.memory, in_region(voices.frame_counter, 1));
        platform::log::trace(dsp_voices_log_target, "dsp: tick, frame counters {} / {}, reading region {}", counter_0,
                             counter_1, read);
    }
    // The buses start at zero on each tick. The voices are mixed into them first, because
    // mix_dsp_output builds the frames from what they hold.
    BusBuffers buses{};
    mix_dsp_voices(machine.memory, dsp.voices, voices, buses);
    FrameSamples frames = mix_dsp_output(machine.memory, dsp.mixer, MixerAddresses{}, read, buses);
    append_frames(dsp.samples, frames);
    trim_queue(dsp.samples);
}

}  // namespace orvane_core::services
