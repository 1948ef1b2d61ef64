/*
 * Places audio parameters straight into guest memory and flags them as changed. A typical setter
 * computes a field's address in the selected region, writes the value, then ORs the matching bit
 * into the dirty word of the voice or the mixer. Queue slots take two steps, slot() and then
 * announce(), and the frame counter has no dirty bit. Apart from the selected region the object
 * keeps no state: what was written lives in the memory it refers to.
 */
#pragma once
// Writes the game's side of DSP RAM for audio tests: voice configurations,
// queue slots, ADPCM coefficients, the mixer configuration and the frame
// counters, each field at its layout constant; and reads voice statuses
// back. Header-only: test programs that use it link orvane-core.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "orvane_core/memory/memory.h"
#include "orvane_core/services/dsp_layout.h"

namespace testkit {

// A snapshot of one voice's status. The defaulted comparison covers all the fields, so a test can
// compare a whole status at once; a fresh object has them all at zero.
struct DspVoiceStatus {
    std::uint8_t enabled = 0;
    std::uint8_t id_changed = 0;
    std::uint16_t sync_count = 0;
    std::uint32_t position = 0;
    std::uint16_t current_id = 0;
    std::uint16_t last_id = 0;
    bool operator==(const DspVoiceStatus&) const = default;
};

// Describes a buffer for both embedded() and slot(), which store the flags differently. In
// history, first goes to the "previous" field and second to the "before" field.
struct DspBufferSpec {
    std::uint32_t address = 0;
    std::uint32_t count = 0;
    std::uint16_t id = 0;
    bool looping = false;
    // When empty, the two sample fields in memory keep their old contents and only the presence
    // flag is cleared.
    std::optional<std::pair<std::int16_t, std::int16_t>> history;
};

// Holds a reference, so the memory must outlive this object. Indices such as v, bus and i are not
// checked; the caller keeps them within the layout's tables.
class DspRam {
public:
    // Writes nothing to memory. Switching regions later copies nothing either: fields and dirty
    // bits already written stay in the region they went to.
    explicit DspRam(orvane_core::memory::Memory& memory, std::uint32_t region = 0) : memory_(memory), region_(region) {}

    // The region the game writes: the builder's fields land there.
    void set_region(std::uint32_t region) { region_ = region; }
    std::uint32_t region() const { return region_; }

    // Voice records lie one after another, so voice 2 starts two record sizes after the first. The
    // address follows the region selected at the time of the call.
    std::uint32_t config(std::uint32_t v) const {
        return at(orvane_core::services::DspStructureId::VoiceConfigs) + orvane_core::services::voice_config::size * v;
    }
    // OR-s bits into the voice's dirty word.
    void dirty(std::uint32_t v, std::uint32_t bits) {
        // Read, merged and written back, so bits from earlier setters survive: 0x1 followed by 0x8
        // leaves 0x9. Nothing in this class clears them.
        std::uint32_t a = config(v) + orvane_core::services::voice_config::dirty;
        orvane_core::memory::interp_write32(memory_, a, orvane_core::memory::interp_read32(memory_, a) | bits);
    }
    // Reads the word in the selected region and leaves it unchanged.
    std::uint32_t dirty_word(std::uint32_t v) {
        return orvane_core::memory::interp_read32(memory_, config(v) + orvane_core::services::voice_config::dirty);
    }
    void gains(std::uint32_t v, std::uint32_t bus, std::array<float, 4> values) {
        // Each bus has four floats, 16 bytes: bus 1, value 2 is at 16 + 8 = 24 bytes from the
        // start of the gains.
        for (std::uint32_t c = 0; c < 4; ++c) f32(config(v) + orvane_core::services::voice_config::gains + 16 * bus + 4 * c, values[c]);
        // The bits of the buses follow each other, so the shift marks just this bus; gains of the
        // others are not announced.
        dirty(v, orvane_core::services::voice_dirty::gains_bus_0 << bus);
    }
    void rate(std::uint32_t v, float value) {
        f32(config(v) + orvane_core::services::voice_config::rate, value);
        dirty(v, orvane_core::services::voice_dirty::rate);
    }
    void interpolation(std::uint32_t v, std::uint8_t value) {
        u8(config(v) + orvane_core::services::voice_config::interpolation, value);
        dirty(v, orvane_core::services::voice_dirty::interpolation);
    }
    // Replaces the whole word. The coefficient setters below do not touch it, so a filter's
    // coefficients and its enabling are set by separate calls.
    void filter_enables(std::uint32_t v, std::uint16_t bits) {
        u16(config(v) + orvane_core::services::voice_config::filter_enables, bits);
        dirty(v, orvane_core::services::voice_dirty::filter_enables);
    }
    void simple_filter(std::uint32_t v, std::int16_t b0, std::int16_t a1) {
        namespace vc = orvane_core::services::voice_config;
        // The casts keep the bit pattern of a negative coefficient: -1 is stored as 0xFFFF.
        u16(config(v) + vc::simple_b0, static_cast<std::uint16_t>(b0));
        u16(config(v) + vc::simple_a1, static_cast<std::uint16_t>(a1));
        dirty(v, orvane_core::services::voice_dirty::simple_filter);
    }
    // One dirty bit covers all five coefficients, so they are always written together. The b
    // values come before the a values in the arguments.
    void biquad_filter(std::uint32_t v, std::int16_t b0, std::int16_t b1, std::int16_t b2, std::int16_t a1,
                       std::int16_t a2) {
        namespace vc = orvane_core::services::voice_config;
        u16(config(v) + vc::biquad_b0, static_cast<std::uint16_t>(b0));
        u16(config(v) + vc::biquad_b1, static_cast<std::uint16_t>(b1));
        u16(config(v) + vc::biquad_b2, static_cast<std::uint16_t>(b2));
        u16(config(v) + vc::biquad_a1, static_cast<std::uint16_t>(a1));
        u16(config(v) + vc::biquad_a2, static_cast<std::uint16_t>(a2));
        dirty(v, orvane_core::services::voice_dirty::biquad_filter);
    }
    void enable(std::uint32_t v, bool on) {
        u8(config(v) + orvane_core::services::voice_config::enable, on ? 1 : 0);
        // Marked for both values, so switching a voice off is announced just like switching it on.
        dirty(v, orvane_core::services::voice_dirty::enable);
    }
    void sync_count(std::uint32_t v, std::uint16_t value) {
        u16(config(v) + orvane_core::services::voice_config::sync_count, value);
        dirty(v, orvane_core::services::voice_dirty::sync_count);
    }
    void start_position(std::uint32_t v, std::uint32_t value) {
        // A 32-bit integer field of the voice, so it goes through dsp_u32, with the upper half
        // first.
        dsp_u32(config(v) + orvane_core::services::voice_config::start_position, value);
        dirty(v, orvane_core::services::voice_dirty::start_position);
    }
    // The format word alone; `dirty_bits` says which of its halves apply.
    void format(std::uint32_t v, std::uint16_t word, std::uint32_t dirty_bits) {
        // The word is written in any case; with dirty_bits 0 it stays unannounced until a later
        // call sets a bit.
        u16(config(v) + orvane_core::services::voice_config::format, word);
        dirty(v, dirty_bits);
    }
    // The embedded buffer, queued with bit 30 (which also applies the format word).
    void embedded(std::uint32_t v, std::uint16_t format_word, const DspBufferSpec& b) {
        namespace vc = orvane_core::services::voice_config;
        // The fields are filled in before the dirty bit at the end, so the bit never stands for a
        // half-written buffer.
        u16(config(v) + vc::format, format_word);
        dsp_u32(config(v) + vc::embedded_address, b.address);
        dsp_u32(config(v) + vc::embedded_count, b.count);
        u16(config(v) + vc::embedded_id, b.id);
        if (b.history) {
            u16(config(v) + vc::embedded_previous, static_cast<std::uint16_t>(b.history->first));
            u16(config(v) + vc::embedded_before, static_cast<std::uint16_t>(b.history->second));
        }
        // Bit 0 says that history is present and bit 1 that the buffer loops: both give 3, looping
        // alone gives 2. The whole byte is replaced, so flags of an earlier buffer do not linger.
        u8(config(v) + vc::embedded_flags, static_cast<std::uint8_t>((b.history ? 1 : 0) | (b.looping ? 2 : 0)));
        dirty(v, orvane_core::services::voice_dirty::embedded_buffer);
    }
    // The embedded sample count alone, as an update of the playing buffer (bit 3).
    void embedded_count(std::uint32_t v, std::uint32_t count) {
        // The address, id and flags of the embedded buffer stay as they were.
        dsp_u32(config(v) + orvane_core::services::voice_config::embedded_count, count);
        dirty(v, orvane_core::services::voice_dirty::embedded_count);
    }
    // Queue slot i; the mask bit and bit 19 are set by `announce`.
    void slot(std::uint32_t v, std::uint32_t i, const DspBufferSpec& b) {
        namespace qs = orvane_core::services::queue_slot;
        // Slots are consecutive records inside the voice's configuration, so slot 1 starts one
        // slot size after slot 0.
        std::uint32_t s = config(v) + orvane_core::services::voice_config::slots + qs::size * i;
        dsp_u32(s + qs::address, b.address);
        dsp_u32(s + qs::count, b.count);
        if (b.history) {
            u16(s + qs::previous, static_cast<std::uint16_t>(b.history->first));
            u16(s + qs::before, static_cast<std::uint16_t>(b.history->second));
        }
        // Unlike the embedded buffer, a slot has a byte for each flag. Both are written even when
        // off, which clears what an earlier use of the slot left.
        u8(s + qs::history_present, b.history ? 1 : 0);
        u8(s + qs::looping, b.looping ? 1 : 0);
        u16(s + qs::id, b.id);
    }
    // Call it after the slots are filled. The mask is replaced, not merged: 0x1 and then 0x2
    // leaves 0x2, so pass 0x3 to have both bits set.
    void announce(std::uint32_t v, std::uint16_t mask) {
        u16(config(v) + orvane_core::services::voice_config::buffers_mask, mask);
        dirty(v, orvane_core::services::voice_dirty::queued_buffers);
    }
    // Reads the mask as it stands in memory now, which need not be the value last given to
    // announce().
    std::uint16_t mask(std::uint32_t v) {
        return orvane_core::memory::interp_read16(memory_, config(v) + orvane_core::services::voice_config::buffers_mask);
    }
    void coefficients(std::uint32_t v, const std::array<std::int16_t, 16>& values) {
        // The coefficients live in a table of their own, outside the voice's configuration, though
        // the bit that announces them is in the voice's dirty word.
        std::uint32_t a = at(orvane_core::services::DspStructureId::AdpcmCoefficients) +
                          orvane_core::services::adpcm_coefficients_size * v;
        // Sixteen values of 2 bytes fill 32 bytes; value 5, for example, lands at offset 10.
        for (std::uint32_t i = 0; i < 16; ++i) u16(a + 2 * i, static_cast<std::uint16_t>(values[i]));
        dirty(v, orvane_core::services::voice_dirty::adpcm_coefficients);
    }

    // Uses the region given here instead of the selected one, so a test can set the counters of
    // different regions without calling set_region().
    void frame_counter(std::uint32_t region, std::uint16_t value) {
        u16(orvane_core::services::in_region(
                orvane_core::services::dsp_structure_address(orvane_core::services::DspStructureId::FrameCounter), region),
            value);
    }

    std::uint32_t mixer() const { return at(orvane_core::services::DspStructureId::MixerConfig); }
    // Merges like dirty(), but into the mixer's own word, so voice and mixer changes are flagged
    // independently.
    void mixer_dirty(std::uint32_t bits) {
        std::uint32_t a = mixer() + orvane_core::services::mixer_config::dirty;
        orvane_core::memory::interp_write32(memory_, a, orvane_core::memory::interp_read32(memory_, a) | bits);
    }
    void master_volume(float value) {
        f32(mixer() + orvane_core::services::mixer_config::master_volume, value);
        mixer_dirty(orvane_core::services::mixer_dirty::master_volume);
    }
    void aux_return(std::uint32_t aux, float value) {
        namespace mc = orvane_core::services::mixer_config;
        // 0 picks the first return and any other number the second. The dirty bit below uses the
        // same test, so it always belongs to the field written.
        f32(mixer() + (aux == 0 ? mc::aux_return_0 : mc::aux_return_1), value);
        mixer_dirty(aux == 0 ? orvane_core::services::mixer_dirty::aux_return_0 : orvane_core::services::mixer_dirty::aux_return_1);
    }
    void aux_enable(std::uint32_t aux, std::uint16_t value) {
        namespace mc = orvane_core::services::mixer_config;
        // The value is stored as a raw 16-bit word, not reduced to 0 or 1 as enable() does for a
        // voice.
        u16(mixer() + (aux == 0 ? mc::aux_enable_0 : mc::aux_enable_1), value);
        mixer_dirty(aux == 0 ? orvane_core::services::mixer_dirty::aux_enable_0 : orvane_core::services::mixer_dirty::aux_enable_1);
    }
    void output_mode(std::uint16_t value) {
        u16(mixer() + orvane_core::services::mixer_config::output_mode, value);
        mixer_dirty(orvane_core::services::mixer_dirty::output_mode);
    }

    // Voice v's status in the given region (the engine writes the region it
    // does not read).
    DspVoiceStatus status(std::uint32_t v, std::uint32_t region) {
        namespace st = orvane_core::services::voice_status;
        // Built from the region argument, so the selected region has no effect and a test can go
        // on writing one region while reading statuses from another.
        std::uint32_t s = orvane_core::services::in_region(
                              orvane_core::services::dsp_structure_address(orvane_core::services::DspStructureId::VoiceStatuses),
                              region) +
                          st::size * v;
        DspVoiceStatus out;
        out.enabled = orvane_core::memory::interp_read8(memory_, s + st::enabled);
        out.id_changed = orvane_core::memory::interp_read8(memory_, s + st::id_changed);
        out.sync_count = orvane_core::memory::interp_read16(memory_, s + st::sync_count);
        out.position = orvane_core::memory::read_guest_u16(memory_, s + st::position);
        out.current_id = orvane_core::memory::interp_read16(memory_, s + st::current_id);
        out.last_id = orvane_core::memory::interp_read16(memory_, s + st::last_id);
        return out;
    }

    // The raw writers take a full guest address and set no dirty bit. A test that uses them
    // directly must call dirty() or mixer_dirty() itself if the change is to be flagged.
    void u8(std::uint32_t a, std::uint8_t value) { orvane_core::memory::interp_write8(memory_, a, value); }
    void u16(std::uint32_t a, std::uint16_t value) { orvane_core::memory::interp_write16(memory_, a, value); }
    void f32(std::uint32_t a, float value) {
        // Stores the float's bit pattern, not a converted number: 1.0f becomes 0x3F800000. It is a
        // single 32-bit write, without the half order of dsp_u32.
        orvane_core::memory::interp_write32(memory_, a, std::bit_cast<std::uint32_t>(value));
    }
    // Writes the upper half at the lower address: 0x00012345 puts 0x0001 at a and 0x2345 at a + 2.
    // A plain 32-bit write would not guarantee this order. The dirty words do not use it.
    void dsp_u32(std::uint32_t a, std::uint32_t value) {
        u16(a, static_cast<std::uint16_t>(value >> 16));
        u16(a + 2, static_cast<std::uint16_t>(value));
    }

private:
    // The one place where the selected region enters an address; config(), mixer() and
    // coefficients() go through it, while frame_counter() and status() take their region as an
    // argument.
    std::uint32_t at(orvane_core::services::DspStructureId id) const {
        return orvane_core::services::in_region(orvane_core::services::dsp_structure_address(id), region_);
    }

    orvane_core::memory::Memory& memory_;
    std::uint32_t region_;
};

}  // namespace testkit
