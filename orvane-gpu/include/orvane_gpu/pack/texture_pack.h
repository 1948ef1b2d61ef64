#pragma once
// Texture packs: a folder of PNG pictures named after the hashes of the game
// textures they replace, with an optional pack.json. Loading only walks the
// folder and reads names; a picture is decoded on the pack's threads the
// first time a drawn texture asks for it, and dropped again once the
// rasterizer has it on the GPU.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane_gpu/raster/texture_cache.h"

namespace orvane_gpu::pack {

inline constexpr std::string_view log_target = "orvane_gpu::pack";

// How a pack's textures are hashed: by their bytes in guest memory, or over
// their untiled, widened texels.
enum class HashMode : std::uint8_t { Raw = 0, Decoded = 1 };

// "by their bytes", "as Darar uploaded them".
std::string_view hash_mode_text(HashMode mode);

// A picture with every mip level in one buffer, level 0 first, each level
// row after row, 4 bytes a pixel (R, G, B, A).
struct PackLevel {
    std::uint64_t offset = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PackLevel&) const = default;
};

struct PackPicture {
    std::vector<std::uint8_t> pixels;
    std::vector<PackLevel> levels;  // down to and including 1x1
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

using SharedPackPicture = std::shared_ptr<const PackPicture>;

enum class SlotState : std::uint8_t {
    Idle = 0,     // no picture held, none being read
    Loading = 1,  // a read is queued or under way
    Ready = 2,    // the picture is held
    Failed = 3,   // unreadable, or given up by the rasterizer; never tried again
};

// One hash's picture file and what is known of its picture.
struct PictureSlot {
    std::filesystem::path path;
    std::mutex lock;  // over state, wanted and picture
    SlotState state = SlotState::Idle;
    bool wanted = false;  // a finished read keeps its picture only while set
    SharedPackPicture picture;  // present exactly when Ready
    bool flip_rows = false;     // rows taken from the file's last to its first
};

// A loaded pack; never changed after loading, so shared without a lock.
class TexturePack final : public orvane_gpu::TexturePack {
public:
    std::unordered_map<std::uint64_t, std::shared_ptr<PictureSlot>> slots;
    HashMode mode = HashMode::Decoded;
};

// Walks the folder and builds its slots; none when the folder gives no
// usable picture or is not a folder. Problems are logged, never fatal.
std::shared_ptr<TexturePack> load_texture_pack(const std::filesystem::path& folder);

// Where picture reads run: the process's pack pool, or a test's stand-in.
class ReadQueue {
public:
    virtual ~ReadQueue() = default;
    // Queues the job, or says why it cannot.
    virtual std::expected<void, std::string> post(std::function<void()> job) = 0;
};

// The pool's thread count for `processors` logical processors (0: unknown).
unsigned pack_thread_count(unsigned processors);
// The process's pack pool, threads "texture pack 0" and on, built on first
// use. When its threads cannot be started, every post says why.
ReadQueue& pack_thread_pool();

// The picture when Ready (a new reference). An Idle slot starts a read of at
// most `largest_side` (at least 1) on the queue and gives none; a Loading or
// Failed one gives none. The caller draws the game's own texture meanwhile.
SharedPackPicture get_pack_picture(const std::shared_ptr<PictureSlot>& slot, std::uint32_t largest_side,
                                   ReadQueue& queue);
SharedPackPicture get_pack_picture(const std::shared_ptr<PictureSlot>& slot, std::uint32_t largest_side);
// The rasterizer has copied the picture out: a Ready slot drops it, a read
// under way drops its result when it ends.
void release_pack_picture(PictureSlot& slot);
// The picture can never go on the GPU: the slot fails for good.
void give_up_pack_picture(PictureSlot& slot);

// One queued read: decodes the slot's file and settles the slot. Does
// nothing when the slot is gone.
void picture_read_job(const std::weak_ptr<PictureSlot>& slot, std::uint32_t largest_side);

// Decodes a PNG into RGBA8 with its mip chain; larger pictures are halved
// until both sides fit `largest_side`. The error is the reason, in words.
std::expected<PackPicture, std::string> read_pack_picture(const std::filesystem::path& path, bool flip_rows,
                                                          std::uint32_t largest_side);

// The next mip level of a `width` x `height` RGBA8 level, weighting colours
// by alpha; appended to `out`. Gives the new level's size (offset 0).
PackLevel halve_picture(std::span<const std::uint8_t> level, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& out);

}  // namespace orvane_gpu::pack
