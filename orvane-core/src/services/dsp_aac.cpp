// AAC decode requests: the ADTS walk, the decoder over faad2 and the output
// buffers.
#include "orvane_core/services/dsp_aac.h"

#include <neaacdec.h>

#include <algorithm>
#include <cstring>

#include "orvane_core/gpu.h"
#include "orvane_core/machine.h"
#include "platform/log.h"

namespace orvane_core::services {

// Answers 32-byte AAC requests. decode_aac_request reads the stream from guest memory, walks its
// ADTS headers and hands each payload to an AacDecoder, which wraps one faad2 handle. The float
// samples become s16 lists per channel, which write_output stores at the request's left and right
// addresses. The decoder lives in machine.dsp_aac between requests, so a stream may be split over
// several; it is rebuilt when the rate index or channel configuration changes and dropped by
// command 0. Requests that yield no samples get silence and a fixed response.
struct AacDecoder::Impl {
    NeAACDecHandle handle = nullptr;
    bool mono = false;  // the configuration says one channel
    // Closing the handle here also covers the error returns in create, where the Impl is destroyed
    // before an AacDecoder exists.
    ~Impl() {
        if (handle != nullptr) NeAACDecClose(handle);
    }
};

AacDecoder::AacDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacDecoder::~AacDecoder() = default;

Result<std::unique_ptr<AacDecoder>> AacDecoder::create(std::array<std::uint8_t, 2> config) {
    auto impl = std::make_unique<Impl>();
    impl->handle = NeAACDecOpen();
    if (impl->handle == nullptr) return std::unexpected(Error{"the AAC decoder could not be opened"});
    NeAACDecConfigurationPtr settings = NeAACDecGetCurrentConfiguration(impl->handle);
    // decode casts faad2's untyped output to float, so this format and that cast must change
    // together.
    settings->outputFormat = FAAD_FMT_FLOAT;
    // Keeps LC streams at or below 24 kHz at 1024 samples a frame.
    settings->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(impl->handle, settings);
    unsigned long rate = 0;
    unsigned char channels = 0;
    // The settings have to be stored before this call, which sets the decoder up from the two
    // configuration bytes. A negative result is a refusal.
    if (NeAACDecInit2(impl->handle, config.data(), config.size(), &rate, &channels) < 0) {
        return std::unexpected(Error{"the decoder refused the configuration"});
    }
    // Without this faad2 holds a new stream's first frame back (it answers
    // 0 samples for it), and the game counts every frame.
    NeAACDecPostSeekReset(impl->handle, 1);
    // The channel field is bits 3 to 6 of the second byte. For 0x1188 that byte is 0x88: shifted
    // it is 17, and the mask drops the rate index's low bit to leave 1, mono.
    impl->mono = ((config[1] >> 3) & 15) == 1;
    return std::unique_ptr<AacDecoder>(new AacDecoder(std::move(impl)));
}

// Returns one list per channel, an empty outer list when faad2 gives no samples, or faad2's
// message on failure. Calls must follow stream order because the handle carries state from frame
// to frame.
Result<std::vector<std::vector<float>>> AacDecoder::decode(std::span<const std::uint8_t> frame) {
    NeAACDecFrameInfo info{};
    // faad2 takes a non-const pointer but does not write through it.
    auto* input = const_cast<unsigned char*>(frame.data());
    // The returned buffer belongs to the decoder and is reused by later calls, so the samples are
    // copied out below.
    auto* samples = static_cast<const float*>(NeAACDecDecode(impl_->handle, &info, input, frame.size()));
    if (info.error != 0) return std::unexpected(Error{NeAACDecGetErrorMessage(info.error)});
    std::size_t channels = info.channels;
    std::vector<std::vector<float>> out;
    if (channels == 0 || samples == nullptr) return out;
    // faad2 counts samples over all channels together: 2048 for two channels means 1024 each.
    std::size_t per_channel = info.samples / channels;
    // faad2 hands a mono stream back as two equal channels.
    std::size_t kept = impl_->mono && info.ps == 0 && channels == 2 ? 1 : channels;
    out.assign(kept, std::vector<float>(per_channel));
    for (std::size_t k = 0; k < per_channel; ++k) {
        // The stride is the interleaved channel count, not `kept`; otherwise a mono stream would
        // read each duplicated sample twice and lose half the frame.
        for (std::size_t c = 0; c < kept; ++c) out[c][k] = samples[k * channels + c];
    }
    return out;
}

namespace {

constexpr std::uint32_t fcram_start = 0x20000000;
constexpr std::uint32_t plugin_block = 0x06000000;
constexpr std::uint32_t plugin_block_size = 0xA9000;
constexpr std::uint32_t empty_sample_count = 1024;

// Indexed by the ADTS rate index. The walk rejects an index above 12 before it looks here.
constexpr std::array<std::uint32_t, 13> sampling_rates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                       22050, 16000, 12000, 11025, 8000,  7350};

std::uint32_t le32(const std::array<std::uint8_t, 32>& bytes, std::size_t at) {
    // The top byte is widened first because a plain byte promotes to int, and shifting it by 24
    // could reach the sign bit.
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}
void put_le32(std::array<std::uint8_t, 32>& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::array<std::uint8_t, 32> decode_response(std::uint32_t first_word, std::uint32_t rate_code, std::uint32_t channels,
                                             std::uint32_t size, std::uint32_t samples) {
    // The words at 0x04, 0x14 and 0x18 are left at zero.
    std::array<std::uint8_t, 32> out{};
    put_le32(out, 0x00, first_word);
    put_le32(out, 0x08, rate_code);
    put_le32(out, 0x0C, channels);
    put_le32(out, 0x10, size);
    put_le32(out, 0x1C, samples);
    return out;
}

std::int16_t to_s16(float value) {
    // NaN stays out of the clamps' way as 0.
    if (!(value == value)) return 0;
    // The first clamp also tames infinities. Full scale 1.0 gives 32768, one past the s16 range,
    // which the second clamp brings to 32767; -1.0 gives exactly -32768.
    float scaled = std::clamp(value, -1.0f, 1.0f) * 32768.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Writes s16 samples to a physical output address at or above FCRAM's
// start; the GPU writes back what it holds over the range first.
void write_output(Machine& machine, std::uint32_t physical, std::span<const std::int16_t> samples) {
    // A lower address is skipped without an error, and the subtraction in aac_virtual_address
    // cannot wrap below FCRAM.
    if (physical < fcram_start) return;
    std::uint32_t address = aac_virtual_address(machine, physical);
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto v = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(v);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // The order matters: a write-back after the store could put older GPU data over the new
    // samples.
    if (!bytes.empty()) gpu_write_back(machine, address, static_cast<std::uint32_t>(bytes.size()));
    memory::write_bytes(machine.memory, address, bytes);
}

// Nothing decoded: the response the game relies on, and silence in the
// buffers so stale samples are not played as new ones.
std::array<std::uint8_t, 32> empty_response(Machine& machine, std::uint32_t first_word, std::uint32_t size,
                                            std::uint32_t left, std::uint32_t right) {
    const std::vector<std::int16_t> silence(empty_sample_count, 0);
    write_output(machine, left, silence);
    write_output(machine, right, silence);
    return decode_response(first_word, 0, 2, size, empty_sample_count);
}

}  // namespace

// Translates through the plugin block's mapping when the address falls inside it, else through the
// linear region. With the block mapped at 0x20001000, 0x20001234 becomes 0x06000234. Callers must
// pass an address at or above FCRAM's start, or the last subtraction wraps.
std::uint32_t aac_virtual_address(Machine& machine, std::uint32_t physical) {
    if (auto mapping = memory::find_mapping(machine.memory, plugin_block)) {
        // The unsigned difference wraps for an address below the mapping, so the second comparison
        // is needed to rule that case out.
        if (physical - mapping->physical < plugin_block_size && physical >= mapping->physical) {
            return physical - mapping->physical + plugin_block;
        }
    }
    return physical - fcram_start + machine.kernel.linear_base;
}

std::uint32_t aac_rate_code(std::uint32_t rate) {
    switch (rate) {
        case 48000: return 0;
        case 44100: return 1;
        case 32000: return 2;
        case 24000: return 3;
        case 22050: return 4;
        case 16000: return 5;
        case 12000: return 6;
        case 11025: return 7;
        case 8000: return 8;
        // Rates in the ADTS table without a code of their own, such as 96000 and 7350, share code
        // 0 with 48000.
        default: return 0;
    }
}

// Command 0 drops the decoder and command 1 decodes. Other commands echo the request with the word
// at 0x04 cleared, while a codec other than 1 echoes it with that word set to 1.
std::array<std::uint8_t, 32> decode_aac_request(Machine& machine, std::span<const std::uint8_t> written) {
    std::array<std::uint8_t, 32> request{};
    // A short request is padded with zeros and a long one is cut at 32 bytes.
    std::copy_n(written.begin(), std::min<std::size_t>(written.size(), request.size()), request.begin());
    std::uint32_t codec = request[0] | (request[1] << 8);
    std::uint32_t command = request[2] | (request[3] << 8);
    std::array<std::uint8_t, 32> copy = request;
    if (codec != 1) {
        platform::log::warn(dsp_aac_log_target, "dsp: the binary pipe got codec {}, not AAC decoding", codec);
        put_le32(copy, 0x04, 1);
        return copy;
    }
    AacDecoderState& state = machine.dsp_aac;
    put_le32(copy, 0x04, 0);
    if (command == 0) {
        state.decoder.reset();
        return copy;
    }
    if (command != 1) return copy;

    const std::uint32_t first_word = le32(request, 0x00);
    const std::uint32_t data = le32(request, 0x08);
    const std::uint32_t size = le32(request, 0x0C);
    const std::uint32_t left = le32(request, 0x10);
    const std::uint32_t right = le32(request, 0x14);
    if (data < fcram_start) {
        platform::log::warn(dsp_aac_log_target, "dsp: AAC data at 0x{:08X}, outside FCRAM", data);
        return empty_response(machine, first_word, size, left, right);
    }
    // Bounds the allocation whatever size the guest asks for; the response still reports the
    // requested size.
    const std::uint32_t n = std::min(size, aac_input_limit);
    std::vector<std::uint8_t> input(n);
    memory::read_bytes(machine.memory, aac_virtual_address(machine, data), input);

    std::vector<std::vector<std::int16_t>> channels;
    std::uint32_t last_rate = 0;
    std::uint64_t failed_frames = 0;
    std::uint64_t pos = 0;
    // The shorter ADTS header has 7 bytes, so fewer than that at the end are ignored.
    while (pos + 7 <= n) {
        const std::uint8_t* h = input.data() + pos;
        // The walk does not search for the next sync word. It stops here and keeps what earlier
        // frames produced.
        if (h[0] != 0xFF || h[1] < 0xF0) {
            platform::log::warn(dsp_aac_log_target, "dsp: no ADTS frame at {} of {} bytes", pos, size);
            break;
        }
        std::uint32_t index = (h[2] >> 2) & 0xF;
        // The channel configuration straddles two bytes. With h[2] = 0x50 and h[3] = 0x80 the
        // index is 4 (44100 Hz) and the configuration is 2.
        std::uint32_t configuration = ((h[2] & 1) << 2) | (h[3] >> 6);
        // Thirteen bits over three bytes, header included. A low part of 0 in h[3], h[4] = 0x2E
        // and h[5] = 0x7F give 368 + 3 = 371.
        std::uint64_t length = ((h[3] & 3u) << 11) | (std::uint32_t{h[4]} << 3) | (h[5] >> 5);
        // A frame cut off by the end of the input is still tried with the bytes that are left.
        length = std::min<std::uint64_t>(length, n - pos);
        // A clear low bit in h[1] means a two-byte CRC follows the 7-byte header.
        std::uint64_t header = (h[1] & 1) ? 7 : 9;
        // Refusing a length within the header keeps `length - header` from wrapping and guarantees
        // that the walk moves forward.
        if (index > 12 || length <= header) break;
        last_rate = sampling_rates[index];
        if (!state.decoder || state.index != index || state.configuration != configuration) {
            // Packs the index into bits 7 to 10 and the configuration into bits 3 to 6: index 4
            // with configuration 2 gives 0x1210.
            std::uint16_t config = static_cast<std::uint16_t>(0x1000 + index * 128 + configuration * 8);
            auto made = AacDecoder::create({static_cast<std::uint8_t>(config >> 8), static_cast<std::uint8_t>(config)});
            if (!made) {
                platform::log::warn(dsp_aac_log_target, "dsp: no AAC decoder for rate {} and layout {}, {}", index,
                                    configuration, made.error().message);
                // An empty decoder makes the next request try to create one again, even if the
                // stored index and configuration match.
                state.decoder.reset();
                break;
            }
            state.decoder = std::move(*made);
            state.index = index;
            state.configuration = configuration;
        }
        auto decoded = state.decoder->decode(std::span<const std::uint8_t>(h + header, length - header));
        // Advancing before the error check lets `continue` step past a bad frame instead of
        // decoding it forever.
        pos += length;
        if (!decoded) {
            // One line a request: a megabyte of bad frames must not flood the log.
            if (failed_frames++ == 0) {
                platform::log::warn(dsp_aac_log_target, "dsp: an AAC frame did not decode, {}", decoded.error().message);
            }
            continue;
        }
        if (decoded->size() > channels.size()) channels.resize(decoded->size());
        bool capped = false;
        for (std::size_t c = 0; c < decoded->size(); ++c) {
            std::vector<std::int16_t>& list = channels[c];
            for (float value : (*decoded)[c]) {
                // The limit is per channel, and the samples gathered up to it are still delivered.
                if (list.size() >= aac_sample_limit) {
                    capped = true;
                    break;
                }
                list.push_back(to_s16(value));
            }
        }
        if (capped) {
            platform::log::warn(dsp_aac_log_target, "dsp: the AAC request decodes past {} samples, the rest is dropped",
                                aac_sample_limit);
            break;
        }
    }
    if (failed_frames > 1) {
        platform::log::warn(dsp_aac_log_target, "dsp: {} more AAC frames did not decode", failed_frames - 1);
    }
    if (channels.empty()) return empty_response(machine, first_word, size, left, right);

    write_output(machine, left, channels[0]);
    // Channels past the second are counted in the response but not written. For a mono stream the
    // right buffer is left untouched.
    if (channels.size() >= 2) write_output(machine, right, channels[1]);
    return decode_response(first_word, aac_rate_code(last_rate), static_cast<std::uint32_t>(channels.size()), size,
                           static_cast<std::uint32_t>(channels[0].size()));
}

}  // namespace orvane_core::services
