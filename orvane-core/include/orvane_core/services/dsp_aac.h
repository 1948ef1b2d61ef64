#pragma once
// AAC decoding for the DSP's binary pipe: a 32-byte request names ADTS
// frames in FCRAM and two output buffers; the frames are decoded at once
// and the samples written as s16, left and right apart.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane_core/error.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

inline constexpr char dsp_aac_log_target[] = "orvane_core::services::dsp_aac";

// An AAC-LC decoder over the platform's library.
class AacDecoder {
public:
    // From a two-byte AudioSpecificConfig.
    static Result<std::unique_ptr<AacDecoder>> create(std::array<std::uint8_t, 2> config);
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    // One raw frame (an ADTS payload without its header): one block of
    // floats per channel.
    Result<std::vector<std::vector<float>>> decode(std::span<const std::uint8_t> frame);

private:
    struct Impl;
    explicit AacDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Kept beside the DSP state and never saved: the decoder and the ADTS
// sampling-frequency index and channel configuration it was made for.
struct AacDecoderState {
    std::unique_ptr<AacDecoder> decoder;
    std::uint32_t index = 0;
    std::uint32_t configuration = 0;
};

inline constexpr std::uint32_t aac_input_limit = 0x100000;
inline constexpr std::uint32_t aac_sample_limit = 1u << 20;  // per channel and request

// The request's physical address as the guest virtual address that reaches
// it: inside a block mapped at 0x06000000 there, else through the linear heap.
std::uint32_t aac_virtual_address(Machine& machine, std::uint32_t physical);

// The sample-rate code the response gives for a rate.
std::uint32_t aac_rate_code(std::uint32_t rate);

// Serves one write to the binary pipe (up to 4096 bytes) and gives the
// 32-byte response.
std::array<std::uint8_t, 32> decode_aac_request(Machine& machine, std::span<const std::uint8_t> written);

}  // namespace orvane_core::services
