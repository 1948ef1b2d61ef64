// AAC test streams through libvo-aacenc.
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <array>
#include <cmath>
#include <numbers>

#include "testkit/sound.h"

namespace testkit {

// Feeds `frames` blocks of 1024 samples per channel to the encoder and joins whatever it gives
// back. The same tone goes to every channel. An encoder that refuses to start or rejects the
// parameters yields an empty vector.
std::vector<std::uint8_t> encode_aac_adts(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames, double tone,
                                          std::uint32_t bitrate) {
    VO_AUDIO_CODECAPI api{};
    voGetAACEncAPI(&api);
    VO_MEM_OPERATOR memory{};
    memory.Alloc = cmnMemAlloc;
    memory.Copy = cmnMemCopy;
    memory.Free = cmnMemFree;
    memory.Set = cmnMemSet;
    memory.Check = cmnMemCheck;
    VO_CODEC_INIT_USERDATA user{};
    user.memflag = VO_IMF_USERMEMOPERATOR;
    // The encoder gets a pointer to `memory`, so that struct stays in this scope until after
    // Uninit.
    user.memData = &memory;
    VO_HANDLE handle = nullptr;
    if (api.Init(&handle, VO_AUDIO_CodingAAC, &user) != VO_ERR_NONE) return {};
    AACENC_PARAM params{};
    params.sampleRate = static_cast<int>(rate);
    params.bitRate = static_cast<int>(bitrate);
    params.nChannels = static_cast<short>(channels);
    params.adtsUsed = 1;
    std::vector<std::uint8_t> out;
    if (api.SetParam(handle, VO_PID_AAC_ENCPARAM, &params) != VO_ERR_NONE) {
        api.Uninit(handle);
        return {};
    }
    std::vector<std::int16_t> block(1024 * channels);
    std::array<std::uint8_t, 8192> encoded{};
    // Runs on across blocks so the sine has no phase jump where two blocks meet.
    std::uint64_t t = 0;
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < 1024; ++k, ++t) {
            // The peak of 16383 is about half the 16-bit range, so the cast below cannot overflow.
            double v = 16383.0 * std::sin(2.0 * std::numbers::pi * tone * static_cast<double>(t) / rate);
            for (std::uint32_t c = 0; c < channels; ++c) block[k * channels + c] = static_cast<std::int16_t>(v);
        }
        VO_CODECBUFFER input{};
        input.Buffer = reinterpret_cast<VO_PBYTE>(block.data());
        // Length is in bytes, two per sample: a stereo block is 1024 * 2 * 2 = 4096.
        input.Length = static_cast<VO_U32>(block.size() * 2);
        api.SetInputData(handle, &input);
        VO_CODECBUFFER output{};
        output.Buffer = encoded.data();
        // Goes in as the capacity and comes back as the bytes written, so it is set again for each
        // block.
        output.Length = static_cast<VO_U32>(encoded.size());
        VO_AUDIO_OUTPUTINFO info{};
        if (api.GetOutputData(handle, &output, &info) == VO_ERR_NONE) {
            out.insert(out.end(), encoded.begin(), encoded.begin() + output.Length);
        }
    }
    api.Uninit(handle);
    return out;
}

std::vector<std::size_t> adts_frame_offsets(std::span<const std::uint8_t> stream) {
    std::vector<std::size_t> offsets;
    std::size_t pos = 0;
    // Seven bytes is the shortest ADTS header; a shorter tail or a lost sync byte ends the walk.
    while (pos + 7 <= stream.size() && stream[pos] == 0xFF) {
        offsets.push_back(pos);
        // The 13-bit frame length spans three bytes. With 0x80, 0x2E, 0x7F it is 0 + (0x2E << 3) +
        // 3 = 371, header included.
        std::size_t length = ((stream[pos + 3] & 3u) << 11) | (std::size_t{stream[pos + 4]} << 3) | (stream[pos + 5] >> 5);
        // A zero length would leave `pos` in place and loop forever.
        if (length == 0) break;
        pos += length;
    }
    return offsets;
}

}  // namespace testkit
