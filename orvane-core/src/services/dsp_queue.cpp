// The machine's queue of stereo frames.
#include <algorithm>

#include "orvane_core/services/dsp_state.h"

namespace orvane_core::services {

// Holds packed stereo frames between producer and consumer. Appending does not enforce the
// capacity; trim_queue does that separately, and take_frames empties the queue.
void append_frames(SampleQueue& queue, std::span<const StereoSample> frames) {
    queue.frames.reserve(queue.frames.size() + frames.size());
    for (StereoSample frame : frames) queue.frames.push_back(pack_frame(frame));
}

void trim_queue(SampleQueue& queue) {
    auto& frames = queue.frames;
    if (frames.size() <= SampleQueue::capacity) return;
    // The oldest frames go first: 10 over capacity drops the first 10 and moves the rest down.
    std::size_t drop = frames.size() - SampleQueue::capacity;
    std::move(frames.begin() + static_cast<std::ptrdiff_t>(drop), frames.end(), frames.begin());
    frames.resize(SampleQueue::capacity);
}

std::vector<std::uint32_t> take_frames(SampleQueue& queue) {
    std::vector<std::uint32_t> out;
    // The swap hands over the storage without copying and leaves the queue empty.
    out.swap(queue.frames);
    return out;
}

}  // namespace orvane_core::services
