// The mic:u service: starting and stopping sampling, and the device tick that
// fills the game's sample area.
#include "orvane_core/services/mic.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/physical.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "service_objects.h"
#include "service_replies.h"

namespace orvane_core::services {
namespace {

// Answers the mic:u commands and moves due microphone samples into the game's shared block.
// handle_mic_request keeps the block, the settings and an optional sampling record in machine.mic;
// start fills that record and stop empties it. While it exists, update_microphone works out from
// machine.ticks how many samples are due, reads them from machine.microphone, encodes them with
// mic_sample and writes them into the area. The end word is written at the start and after each
// update that takes samples, and the event is signalled once the area has filled.
constexpr char mic_target[] = "orvane_core::services::mic";
constexpr ResultCode invalid_handle{0xD8E007F7};
// Samples read from the source at a time, so a huge area costs no huge
// buffer; every real area is one read.
constexpr std::size_t read_chunk = 1u << 16;

// Rates 0 to 3 give 8192, 16384, 24576 and 32768 ticks between samples, so a higher number is a
// slower rate: about 32,728 Hz for 0 and 8,182 Hz for 3. The + 1 keeps the result above zero,
// which the divisions by it rely on.
std::uint64_t period(std::uint8_t rate) { return (std::uint64_t{rate & 3u} + 1) * 8192; }
// Must agree with mic_sample: encodings 1 and 3 fill two bytes, 0 and 2 only one.
bool wide(std::uint8_t encoding) { return (encoding & 3) == 1 || (encoding & 3) == 3; }
// The most samples one device tick brings at the period.
std::uint64_t samples_per_device_tick(std::uint64_t period) { return device_ticks / period + 1; }

const char* encoding_name(std::uint8_t encoding) {
    switch (encoding & 3) {
        case 0: return "8 bits unsigned";
        case 1: return "16 bits unsigned";
        case 2: return "8 bits signed";
        default: return "16 bits signed";
    }
}

// Ends sampling but keeps the shared block and the event, so a later start can use them again. Any
// reference into machine.mic.sampling dangles after this call.
void stop(Machine& machine) {
    if (!machine.mic.sampling) return;
    machine.mic.sampling.reset();
    if (machine.microphone) machine.microphone->set_listening(false);
}

void release_shared(Machine& machine) {
    // Gives back the hold taken by command 0x1. The id is needed for that, so it is cleared only
    // afterwards.
    if (machine.mic.shared_memory) kernel::release_object(machine.kernel, *machine.mic.shared_memory);
    machine.mic.shared_memory.reset();
}

std::uint32_t buffer_full_event(Machine& machine) {
    // Made on first need and then kept, so the handle given by command 0x7 and the signal in
    // update_microphone reach the same event, whichever comes first.
    if (!machine.mic.buffer_full_event) {
        machine.mic.buffer_full_event = insert_held_object(machine.kernel, kernel::Event{"MIC:BufferFull"});
    }
    return *machine.mic.buffer_full_event;
}

// The block as the service may write it: its physical start and the smaller
// of its size and the size the game gave.
struct Block {
    std::uint32_t physical = 0;
    // Bound for sample writes and the place of the end word. A 0x30000-byte block for which the
    // game gave 0x20000 has a limit of 0x20000, so the end word goes to 0x1FFFC.
    std::uint64_t limit = 0;
};

std::optional<Block> shared_block(Machine& machine) {
    if (!machine.mic.shared_memory) return std::nullopt;
    const auto* shared = kernel::object_as<kernel::SharedMemory>(machine.kernel, *machine.mic.shared_memory);
    if (shared == nullptr) return std::nullopt;
    return Block{shared->physical, std::min<std::uint64_t>(shared->size, machine.mic.shared_memory_size)};
}

void write_piece(Machine& machine, const std::optional<Block>& block, std::uint64_t at,
                 std::span<const std::uint8_t> bytes) {
    // A piece is written whole or not at all. The sum is made in 64 bits, so an offset near 4 GiB
    // cannot wrap round and pass the check.
    if (!block || at + bytes.size() > block->limit) return;
    (void)memory::write_physical(machine.memory, block->physical + static_cast<std::uint32_t>(at), bytes);
}

// offset + position into the block's last four bytes.
void write_end_word(Machine& machine, const MicSampling& sampling) {
    auto block = shared_block(machine);
    // Below four bytes the word has no room, and limit - 4 would wrap to a huge offset.
    if (!block || block->limit <= 3) return;
    std::uint32_t end = sampling.offset + sampling.position;
    // Low byte first: offset 0x10 and position 0x234 give 0x244, stored as 44 02 00 00.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8),
                                   static_cast<std::uint8_t>(end >> 16), static_cast<std::uint8_t>(end >> 24)};
    write_piece(machine, block, block->limit - 4, bytes);
}

void start(Machine& machine, std::uint32_t encoding, std::uint32_t rate, std::uint32_t offset, std::uint32_t size,
           std::uint32_t loop) {
    MicSampling sampling;
    sampling.encoding = static_cast<std::uint8_t>(encoding & 3);
    sampling.rate = static_cast<std::uint8_t>(rate & 3);
    sampling.offset = offset;
    sampling.size = size;
    // Only the low byte counts, so a loop word of 0x100 means once through.
    sampling.looping = (loop & 0xFF) != 0;
    std::uint64_t p = period(sampling.rate);
    platform::log::debug(mic_target, "mic: sampling {} at {:.0f} Hz, {} bytes from 0x{:X}, {}",
                         encoding_name(sampling.encoding), static_cast<double>(ticks_per_second) / static_cast<double>(p),
                         size, offset, sampling.looping ? "round and round" : "once through");
    // The first sample is due one whole period after the start, so an update before then takes
    // nothing.
    sampling.next_sample_tick = machine.ticks + p;
    machine.mic.sampling = sampling;
    // Clears a signal left by an earlier run, so a wait on the event cannot end before this run
    // fills its area.
    if (auto* event = kernel::object_as<kernel::Event>(machine.kernel, buffer_full_event(machine))) {
        event->signalled = false;
    }
    // Replaces the end position of an earlier run before the first new sample arrives.
    write_end_word(machine, sampling);
    if (machine.microphone) machine.microphone->set_listening(true);
}

}  // namespace

std::uint16_t mic_sample(std::uint8_t encoding, float x) {
    // NaN becomes silence here because std::clamp would let it through, and converting NaN to an
    // integer is undefined.
    double v = std::isnan(x) ? 0.0 : std::clamp(static_cast<double>(x), -1.0, 1.0);
    switch (encoding & 3) {
        // Silence sits at 128: 1.0 gives 255 and -1.0 gives 1.
        case 0: return static_cast<std::uint16_t>(std::clamp(std::round(v * 127.0 + 128.0), 0.0, 255.0));
        case 1: return static_cast<std::uint16_t>(std::clamp(std::round(v * 32767.0 + 32768.0), 0.0, 65535.0));
        case 2:
            // Going through int8_t and then uint8_t leaves the two's complement byte with zeros
            // above it: -1.0 becomes -127 and returns 0x81, not 0xFF81.
            return static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(std::round(v * 127.0), -128.0, 127.0)));
        default:
            // Rounding goes away from zero on halves: -0.5 becomes -16383.5, then -16384, and
            // returns 0xC000.
            return static_cast<std::uint16_t>(
                static_cast<std::int16_t>(std::clamp(std::round(v * 32767.0), -32768.0, 32767.0)));
    }
}

// Drops a backlog by moving the next sample forward in whole periods, which keeps the sample grid.
// With 1000 samples due and at most 100 in a device tick, it moves on 900 periods and leaves 100
// for update_microphone.
void settle_loaded_sampling(MicState& mic, std::uint64_t now) {
    if (!mic.sampling || now < mic.sampling->next_sample_tick) return;
    MicSampling& s = *mic.sampling;
    const std::uint64_t p = period(s.rate);
    // The + 1 counts the sample due at next_sample_tick itself: 20,000 ticks past it at a period
    // of 8192 makes 2 + 1 = 3 due.
    const std::uint64_t due = (now - s.next_sample_tick) / p + 1;
    const std::uint64_t most = samples_per_device_tick(p);
    if (due > most) s.next_sample_tick += (due - most) * p;
}

void update_microphone(Machine& machine) {
    if (!machine.mic.sampling) return;
    MicSampling& s = *machine.mic.sampling;
    const std::uint64_t now = machine.ticks;
    if (now < s.next_sample_tick) return;
    const std::uint32_t width = wide(s.encoding) ? 2 : 1;
    // An odd last byte of a 16-bit area stays unused: size 7 holds three samples, so the area is 6
    // bytes.
    const std::uint64_t capacity = s.size / width;
    if (capacity == 0) return;
    const std::uint64_t p = period(s.rate);
    const std::uint64_t due = (now - s.next_sample_tick) / p + 1;
    const std::uint64_t count = std::min(due, capacity);
    // Moves on by all due samples, not only those read. With 10 due and room for 4, four are read
    // and the other six are skipped, never caught up later.
    s.next_sample_tick += due * p;

    const double rate = static_cast<double>(ticks_per_second) / static_cast<double>(p);
    const std::uint64_t area = capacity * width;
    // An area that runs past the block takes samples but writes nothing.
    auto block = shared_block(machine);
    if (block && std::uint64_t{s.offset} + area > block->limit) block.reset();
    bool full = false;
    bool finished = false;
    std::vector<float> samples;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t done = 0; done < count;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, read_chunk));
        // Filled with zeros first, so without a microphone the area receives silence.
        samples.assign(n, 0.0f);
        if (machine.microphone) machine.microphone->read(rate, samples);
        done += n;
        if (finished) continue;  // read and dropped
        bytes.clear();
        for (float x : samples) {
            std::uint16_t v = mic_sample(s.encoding, x);
            bytes.push_back(static_cast<std::uint8_t>(v));
            if (width == 2) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        std::span<const std::uint8_t> left(bytes);
        while (!left.empty()) {
            // Cuts the piece at the end of the area. With an area of 100, position 90 and 30 bytes
            // left, 10 bytes go to the end and, when looping, the other 20 start again at position
            // 0.
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(area - s.position, left.size()));
            write_piece(machine, block, std::uint64_t{s.offset} + s.position, left.first(piece));
            s.position += static_cast<std::uint32_t>(piece);
            left = left.subspan(piece);
            if (s.position < area) continue;
            full = true;
            if (s.looping) {
                s.position = 0;
            } else {
                // The position stays at the end of the area, so the end word shows offset + area,
                // where a looping run shows the offset again.
                finished = true;
                break;
            }
        }
    }
    // Has to come before stop, which destroys the record that s refers to.
    write_end_word(machine, s);
    if (finished) {
        platform::log::debug(mic_target, "mic: the buffer is full, sampling stops");
        stop(machine);
    }
    // Signalled last, so whoever wakes finds the samples and the end word already written.
    if (full) kernel::signal_event(machine.kernel, buffer_full_event(machine));
}

// Returns false, with the buffer untouched, for a command it does not know. Cases that end in
// break share the plain success reply at the bottom; the others write their own reply and return.
bool handle_mic_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    MicState& mic = machine.mic;
    switch (command) {
        case 0x1: {
            std::uint32_t size = word(1);
            std::uint32_t handle = word(3);
            // The old sampling and block go before the new handle is checked, so a refused handle
            // leaves the service without a block.
            stop(machine);
            release_shared(machine);
            mic.shared_memory_size = size;
            auto id = kernel::resolve_handle(machine.kernel, handle);
            // Only a shared memory block can take samples.
            if (!id || kernel::object_as<kernel::SharedMemory>(machine.kernel, *id) == nullptr) {
                reply_result(buffer, memory, command, invalid_handle);
                return true;
            }
            // Taken only after the check, so each hold has a stored id through which
            // release_shared can give it back.
            hold_object(machine.kernel, *id);
            mic.shared_memory = *id;
            break;
        }
        case 0x2:
            stop(machine);
            release_shared(machine);
            mic.shared_memory_size = 0;
            break;
        case 0x3: start(machine, word(1), word(2), word(3), word(4), word(5)); break;
        case 0x4:
            // A new rate takes effect at once, with the next sample one new period from now; area,
            // position and encoding stay. Without sampling the command succeeds and changes
            // nothing.
            if (mic.sampling) {
                mic.sampling->rate = static_cast<std::uint8_t>(word(1) & 3);
                mic.sampling->next_sample_tick = machine.ticks + period(mic.sampling->rate);
            }
            break;
        case 0x5: stop(machine); break;
        case 0x6: reply_words(buffer, memory, 0x00060080, 0, {mic.sampling ? 1u : 0u}); return true;
        case 0x7: {
            std::uint32_t event = buffer_full_event(machine);
            reply_copied_handle(buffer, memory, command, kernel::new_handle(machine.kernel, event, "mic event"));
            return true;
        }
        case 0x8: mic.gain = static_cast<std::uint8_t>(word(1)); break;
        case 0x9: reply_words(buffer, memory, 0x00090080, 0, {mic.gain}); return true;
        case 0xA: mic.power = (word(1) & 0xFF) != 0; break;
        case 0xB: reply_words(buffer, memory, 0x000B0080, 0, {mic.power ? 1u : 0u}); return true;
        case 0xC: {
            // The echo stays inside the 64-word buffer: at most 62 words
            // after the header and the result.
            std::uint32_t normal = normal_words(header);
            // The last term keeps the reads inside the buffer: with 60 normal words the echo
            // starts at word 61, so at most 3 words fit. The test against 63 stops the subtraction
            // from wrapping.
            std::uint32_t t = std::min({translate_words(header), 62u, normal < 63 ? 63 - normal : 0u});
            std::uint32_t saved[62];
            // All words are saved before any is written because the ranges can overlap: with no
            // normal words the echo is read from word 1 but written from word 2.
            for (std::uint32_t i = 0; i < t; ++i) saved[i] = word(normal + 1 + i);
            write_command_word(buffer, memory, 0, (command << 16) | 0x40 | t);
            write_command_word(buffer, memory, 1, 0);
            for (std::uint32_t i = 0; i < t; ++i) write_command_word(buffer, memory, 2 + i, saved[i]);
            return true;
        }
        case 0xD: mic.clamp = (word(1) & 0xFF) != 0; break;
        case 0xE: reply_words(buffer, memory, 0x000E0080, 0, {mic.clamp ? 1u : 0u}); return true;
        case 0xF: mic.allow_shell_closed = (word(1) & 0xFF) != 0; break;
        case 0x10: mic.client_version = word(1); break;
        default: return false;
    }
    reply_result(buffer, memory, command, result_success);
    return true;
}

}  // namespace orvane_core::services
