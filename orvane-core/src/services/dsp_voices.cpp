// The voices' configuration, buffer queue and life cycle, one audio frame
// at a time.
#include "orvane_core/services/dsp_voices.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dsp_signal.h"
#include "platform/log.h"

namespace orvane_core::services {

namespace {

namespace vc = voice_config;
namespace dirty = voice_dirty;

using memory::Memory;

// Carries the voices through one audio frame, driven by mix_dsp_voices. Per voice, it applies the
// configuration the guest marked dirty, makes the frame's samples, adds them to the buses and
// writes a status to the region not being read. The steps share one Voice, so their order counts:
// configuration fills the queue, start_next_buffer moves an entry from it into the playing state,
// and produce draws samples until the frame is full or the queue runs dry. The helpers here read
// the guest's numbers and name enum values for the log.
std::uint8_t read_u8(Memory& memory, std::uint32_t address) { return memory::interp_read8(memory, address); }
std::uint16_t read_u16(Memory& memory, std::uint32_t address) { return memory::interp_read16(memory, address); }
std::int16_t read_s16(Memory& memory, std::uint32_t address) {
    return static_cast<std::int16_t>(memory::interp_read16(memory, address));
}
float read_f32(Memory& memory, std::uint32_t address) {
    return std::bit_cast<float>(memory::interp_read32(memory, address));
}
// A NaN or infinity among the guest's gains becomes 0, since multiplying by it would spoil the
// samples it touches.
float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::Pcm8: return "Pcm8";
        case SampleFormat::Pcm16: return "Pcm16";
        case SampleFormat::Adpcm: return "Adpcm";
    }
    return "Pcm16";
}

std::string_view interpolation_name(Interpolation interpolation) {
    switch (interpolation) {
        case Interpolation::Polyphase: return "Polyphase";
        case Interpolation::Linear: return "Linear";
        case Interpolation::None: return "None";
    }
    return "Polyphase";
}

// An existing filter is left alone, so enabling it twice does not wipe its coefficients or state.
void turn_simple_on(Voice& voice) {
    if (!voice.simple_filter) voice.simple_filter = SimpleFilter{};
}
void turn_biquad_on(Voice& voice) {
    if (!voice.biquad_filter) voice.biquad_filter = BiquadFilter{};
}

// Step 2 of the frame: the dirty bits, in the order they apply.
void apply_config(Memory& memory, Voice& voice, std::uint32_t c, std::uint32_t coefficients, std::uint32_t d) {
    // Reset must come first: the other bits of the same word then build on a default voice instead
    // of being wiped by it.
    if (d & dirty::reset) voice = Voice{};
    // Waiting buffers are dropped, but the buffer now playing keeps its samples_left and runs on.
    if (d & dirty::partial_reset) {
        voice.queue.clear();
        voice.ended_on_frame = false;
    }
    if (d & dirty::enable) {
        voice.enabled = read_u8(memory, c + vc::enable) != 0;
        // Clearing this makes a voice with nothing left take the start path in produce, which
        // gives one silent frame before the sound.
        voice.ended_on_frame = false;
    }
    if (d & dirty::sync_count) voice.sync_count = read_u16(memory, c + vc::sync_count);
    if (d & dirty::rate) {
        float rate = read_f32(memory, c + vc::rate);
        // Zero, negative and non-finite rates fall back to 1.0, so the voice still steps forward
        // through its buffer.
        voice.rate = std::isfinite(rate) && rate > 0.0f ? static_cast<double>(rate) : 1.0;
    }
    if (d & dirty::interpolation) {
        std::uint8_t value = read_u8(memory, c + vc::interpolation);
        // Values other than 1 and 2, 0 included, select Polyphase.
        voice.interpolation = value == 1   ? Interpolation::Linear
                              : value == 2 ? Interpolation::None
                                           : Interpolation::Polyphase;
    }
    if (d & dirty::adpcm_coefficients) {
        for (std::uint32_t i = 0; i < 16; ++i) voice.adpcm_coefficients[i] = read_s16(memory, coefficients + 2 * i);
    }
    for (std::uint32_t bus = 0; bus < 3; ++bus) {
        if (!(d & (dirty::gains_bus_0 << bus))) continue;
        // The old gains are saved before the new ones overwrite them, as the starting point of
        // this frame's ramp. Bus 1, channel 2 is read at gains + 16 + 8 = gains + 24.
        voice.ramp_gains[bus] = voice.gains[bus];
        for (std::uint32_t channel = 0; channel < 4; ++channel) {
            voice.gains[bus][channel] = finite_or_zero(read_f32(memory, c + vc::gains + 16 * bus + 4 * channel));
        }
    }
    if (d & dirty::filter_enables) {
        // A clear bit discards the filter with its coefficients. The coefficient bits are handled
        // afterwards, so new coefficients turn a filter on even if its enable bit is clear.
        std::uint16_t enables = read_u16(memory, c + vc::filter_enables);
        if (enables & 1) turn_simple_on(voice);
        else voice.simple_filter.reset();
        if (enables & 2) turn_biquad_on(voice);
        else voice.biquad_filter.reset();
    }
    if (d & dirty::simple_filter) {
        turn_simple_on(voice);
        voice.simple_filter->b0 = read_s16(memory, c + vc::simple_b0);
        voice.simple_filter->a1 = read_s16(memory, c + vc::simple_a1);
    }
    if (d & dirty::biquad_filter) {
        turn_biquad_on(voice);
        BiquadFilter& f = *voice.biquad_filter;
        f.feedback = {read_s16(memory, c + vc::biquad_a1), read_s16(memory, c + vc::biquad_a2)};
        f.b0 = read_s16(memory, c + vc::biquad_b0);
        f.b1 = read_s16(memory, c + vc::biquad_b1);
        f.b2 = read_s16(memory, c + vc::biquad_b2);
    }
    // The embedded buffer bit refreshes format and channel count too. Both must be settled before
    // the buffers below, which copy them from the voice when they are queued.
    std::uint8_t format_word = read_u8(memory, c + vc::format);
    if (d & (dirty::sample_format | dirty::embedded_buffer)) voice.format = sample_format_of(format_word);
    if (d & (dirty::channel_count | dirty::embedded_buffer)) voice.stereo = stereo_of(format_word);
    // Only the embedded buffer uses this; without its bit, play begins at sample 0.
    std::uint32_t start = (d & dirty::start_position) ? read_dsp_u32(memory, c + vc::start_position) : 0;
    if (d & dirty::embedded_count) {
        // Changes the length of the playing buffer without moving its play point. With length 1000
        // and 400 left, 600 are consumed: a new count of 800 leaves 200, while a count of 500 is
        // raised to 600 and leaves 0. Without the max, the unsigned subtraction would wrap.
        std::uint32_t consumed = voice.length - voice.samples_left;
        voice.length = std::max(consumed, read_dsp_u32(memory, c + vc::embedded_count));
        voice.samples_left = voice.length - consumed;
        if (voice.current) voice.current->length = voice.length;
    }
    if (d & dirty::embedded_buffer) {
        QueuedBuffer buffer;
        buffer.address = read_dsp_u32(memory, c + vc::embedded_address);
        buffer.length = read_dsp_u32(memory, c + vc::embedded_count);
        buffer.play_position = start;
        // Bit 0 says that ADPCM history comes with the buffer, bit 1 that it loops.
        std::uint8_t flags = read_u8(memory, c + vc::embedded_flags);
        if (flags & 1) {
            buffer.adpcm_history = AdpcmHistory{read_s16(memory, c + vc::embedded_previous),
                                                read_s16(memory, c + vc::embedded_before)};
        }
        buffer.looping = (flags & 2) != 0;
        buffer.buffer_id = read_u16(memory, c + vc::embedded_id);
        buffer.stereo = voice.stereo;
        buffer.format = voice.format;
        voice.queue.push_back(buffer);
    }
    if (d & dirty::queued_buffers) {
        std::uint16_t mask = read_u16(memory, c + vc::buffers_mask);
        // Mask bit i stands for slot i, so a mask of 0b0101 queues slots 0 and 2. A slot with a
        // count of 0 is passed over.
        for (std::uint32_t i = 0; i < 4; ++i) {
            if (!((mask >> i) & 1)) continue;
            std::uint32_t slot = c + vc::slots + queue_slot::size * i;
            std::uint32_t count = read_dsp_u32(memory, slot + queue_slot::count);
            if (count == 0) continue;
            QueuedBuffer buffer;
            buffer.address = read_dsp_u32(memory, slot + queue_slot::address);
            buffer.length = count;
            if (read_u8(memory, slot + queue_slot::history_present) != 0) {
                buffer.adpcm_history = AdpcmHistory{read_s16(memory, slot + queue_slot::previous),
                                                    read_s16(memory, slot + queue_slot::before)};
            }
            buffer.looping = read_u8(memory, slot + queue_slot::looping) != 0;
            buffer.buffer_id = read_u16(memory, slot + queue_slot::id);
            buffer.from_queue = true;
            buffer.stereo = voice.stereo;
            buffer.format = voice.format;
            voice.queue.push_back(buffer);
        }
        // Zeroing the mask keeps slots already taken from being queued again the next time the bit
        // is set.
        memory::interp_write16(memory, c + vc::buffers_mask, 0);
    }
    // Cleared last, so the next frame does not apply the same changes again.
    memory::interp_write32(memory, c + vc::dirty, 0);
}

void log_voice(std::size_t v, const Voice& voice) {
    platform::log::debug(dsp_voices_log_target,
                         "dsp: voice {} {} with {} queued (ids {}), rate {}, playing {} with {} left, {} {} {}, gains {}",
                         v, voice.enabled ? "on" : "off", voice.queue.size(), describe_queue(voice.queue),
                         voice.rate, voice.buffer_id, voice.samples_left, format_name(voice.format),
                         voice.stereo ? "stereo" : "mono", interpolation_name(voice.interpolation), voice.gains);
}

// The finished id moves to previous_buffer_id and the change flag is raised, so the next status
// tells the guest which buffer ended.
void stop(Voice& voice) {
    voice.enabled = false;
    voice.buffer_changed = true;
    voice.previous_buffer_id = voice.buffer_id;
    voice.buffer_id = 0;
    voice.position = 0;
}

// Step 4: this frame's output of an enabled voice.
void produce(Voice& voice, const memory::PhysicalMemory& physical) {
    // Starting from silence means that an early return or a queue that runs dry leaves zeros in
    // the rest of the frame.
    voice.output.fill({});
    // Set when the last frame used up its buffer on its very last sample; the next buffer may then
    // follow without a gap.
    bool resume = voice.ended_on_frame;
    voice.ended_on_frame = false;
    // With nothing left to play, the voice either loads a buffer and stays silent for this frame,
    // or stops if the queue is empty. A resuming voice with a waiting buffer skips this and lets
    // the loop below start that buffer at once.
    if (voice.samples_left == 0 && (!resume || voice.queue.empty())) {
        if (!start_next_buffer(voice, physical)) stop(voice);
        return;
    }
    voice.position = voice.length - voice.samples_left;
    dsp_signal::SampleSource source = dsp_signal::sample_source(voice, physical);
    std::size_t produced = 0;
    for (; produced < dsp_frame_samples; ++produced) {
        if (voice.samples_left == 0) {
            if (!start_next_buffer(voice, physical)) break;
            // The source describes the buffer that was playing, so it has to be fetched again
            // after a switch.
            source = dsp_signal::sample_source(voice, physical);
        }
        voice.output[produced] = dsp_signal::step_frame(voice, source);
    }
    // A queue that ran dry mid-frame leaves this false; the voice stays enabled for this frame and
    // takes the start or stop path in the next.
    voice.ended_on_frame = produced == dsp_frame_samples && voice.samples_left == 0;
    dsp_signal::run_filters(voice, produced);
}

void write_status(Memory& memory, std::uint32_t s, Voice& voice) {
    namespace st = voice_status;
    memory::interp_write8(memory, s + st::enabled, voice.enabled ? 1 : 0);
    memory::interp_write8(memory, s + st::id_changed, voice.buffer_changed ? 1 : 0);
    // The flag is consumed here, so one buffer change shows up in one status only.
    voice.buffer_changed = false;
    memory::interp_write16(memory, s + st::sync_count, voice.sync_count);
    write_dsp_u32(memory, s + st::position, voice.position);
    memory::interp_write16(memory, s + st::current_id, voice.buffer_id);
    memory::interp_write16(memory, s + st::last_id, voice.previous_buffer_id);
}

}  // namespace

// Gives text such as "[3@0x14000000×160]" for id 3 with 160 samples at that address; an empty
// queue gives "[]".
std::string describe_queue(const std::vector<QueuedBuffer>& queue) {
    std::string out = "[";
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{}@0x{:08X}×{}", queue[i].buffer_id, queue[i].address, queue[i].length);
    }
    return out + "]";
}

// Returns false on an empty queue and leaves the voice untouched, so callers decide whether to
// stop it.
bool start_next_buffer(Voice& voice, const memory::PhysicalMemory& physical) {
    if (voice.queue.empty()) return false;
    // The lowest id; min_element keeps the first of equals.
    auto next = std::min_element(voice.queue.begin(), voice.queue.end(),
                                 [](const QueuedBuffer& a, const QueuedBuffer& b) { return a.buffer_id < b.buffer_id; });
    // Copied before has_played is set, so a first play still sees false, and before the erase,
    // which invalidates the iterator.
    QueuedBuffer buffer = *next;
    // A looping entry stays queued and is chosen again for as long as it has the lowest id.
    if (next->looping) next->has_played = true;
    else voice.queue.erase(next);

    voice.length = buffer.length;
    // A repeat starts at 0; only the first play honours play_position, capped so that samples_left
    // cannot wrap below zero.
    std::uint32_t start = buffer.has_played ? 0 : std::min(buffer.play_position, buffer.length);
    voice.samples_left = voice.length - start;
    voice.position = start;
    voice.fraction = 0.0;
    voice.buffer_id = buffer.buffer_id;
    voice.previous_buffer_id = 0;
    // Only the first play of a buffer from the slots counts as a change; embedded buffers and loop
    // repeats do not raise the flag.
    voice.buffer_changed = buffer.from_queue && !buffer.has_played;
    // Without its own history, a buffer goes on from the voice's present one. This has to precede
    // the decoding below.
    if (buffer.adpcm_history) voice.adpcm_history = *buffer.adpcm_history;
    voice.current = buffer;
    if (buffer.format == SampleFormat::Adpcm) {
        dsp_signal::decode_adpcm(voice, buffer, physical);
    } else {
        voice.decoded.clear();
        voice.adpcm_cache.reset();
    }
    return true;
}

void mix_dsp_voices(Memory& memory, DspVoices& voices, const VoiceAddresses& addresses, BusBuffers& buses) {
    std::uint32_t read = dsp_read_region(memory, addresses.frame_counter);
    // Relies on the read region being 0 or 1, so that this gives the other one.
    std::uint32_t write = 1 - read;
    for (std::size_t v = 0; v < voices.size(); ++v) {
        Voice& voice = voices[v];
        auto index = static_cast<std::uint32_t>(v);
        std::uint32_t c = in_region(addresses.configs, read) + vc::size * index;
        std::uint32_t d = memory::interp_read32(memory, c + vc::dirty);
        if (d != 0) {
            bool was_enabled = voice.enabled;
            std::size_t queued = voice.queue.size();
            apply_config(memory, voice, c, in_region(addresses.coefficients, read) + adpcm_coefficients_size * index, d);
            if (voice.enabled != was_enabled || voice.queue.size() > queued) log_voice(v, voice);
        }
        if (voice.enabled) produce(voice, memory.physical);
        // Taken and cleared even for a disabled voice, so a gain change ramps in one frame and
        // never lingers into a later one.
        std::array<std::optional<Gains>, 3> ramps = voice.ramp_gains;
        voice.ramp_gains = {};
        // Tested again because produce may have stopped the voice.
        if (voice.enabled) dsp_signal::add_to_buses(voice, ramps, buses);
        write_status(memory, in_region(addresses.statuses, write) + voice_status::size * index, voice);
    }
}

}  // namespace orvane_core::services
