// Pack picture slots and the threads their pictures are read on.
#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "orvane_gpu/pack/texture_pack.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace orvane_gpu::pack {
namespace {

// A queue of reads shared by a few named threads; joined when the process
// ends. Queued reads hold their slots weakly, so a pack dropped meanwhile
// costs its reads nothing.
class PackPool final : public ReadQueue {
public:
    // Threads start one after another and the first failure ends the loop, so the pool may run
    // with fewer threads than asked for.
    explicit PackPool(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            auto thread = platform::NamedThread::spawn(fmt::format("texture pack {}", i), std::size_t{1} << 20,
                                                       [this] { work(); });
            if (!thread) {
                // Kept for post, which hands it out only when not even the first thread could
                // start.
                failure_ = thread.error().message;
                break;
            }
            threads_.push_back(std::move(*thread));
        }
    }

    ~PackPool() override {
        {
            std::lock_guard guard(lock_);
            // Set under the lock, so a worker that has just found nothing to do cannot miss the
            // notification below and sleep for good.
            stopping_ = true;
        }
        ready_.notify_all();
        threads_.clear();  // joins
    }

    std::expected<void, std::string> post(std::function<void()> job) override {
        // Read without the lock because the list changes only in the constructor and the
        // destructor.
        if (threads_.empty()) return std::unexpected(failure_);
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
        return {};
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                // Stopping is tested before the queue: a job already running is finished, while
                // those still waiting are dropped unrun.
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Run after the lock is gone, so a long read does not hold up post or the other
            // threads.
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::string failure_;
    std::vector<platform::NamedThread> threads_;
};

}  // namespace

// Half the processors, between 1 and 4: 3 give 1, 4 give 2, 6 give 3, and 8 or more give 4.
unsigned pack_thread_count(unsigned processors) {
    if (processors <= 3) return 1;
    return std::min(processors / 2, 4u);
}

ReadQueue& pack_thread_pool() {
    static PackPool pool(pack_thread_count(platform::processor_count()));
    return pool;
}

// Never waits for the read: null comes back until a job has made the slot Ready, so callers ask
// again. The slot's lock is held across the post and the job takes it too, so the queue has to run
// the job on another thread.
SharedPackPicture get_pack_picture(const std::shared_ptr<PictureSlot>& slot, std::uint32_t largest_side,
                                   ReadQueue& queue) {
    std::lock_guard guard(slot->lock);
    switch (slot->state) {
    case SlotState::Ready: return slot->picture;
    // Takes back an earlier release, so the read under way is used and no second one is posted.
    case SlotState::Loading: slot->wanted = true; return nullptr;
    case SlotState::Failed: return nullptr;
    case SlotState::Idle: break;
    }
    slot->state = SlotState::Loading;
    slot->wanted = true;
    std::weak_ptr<PictureSlot> weak = slot;
    auto posted = queue.post([weak, largest_side] { picture_read_job(weak, largest_side); });
    if (!posted) {
        // The game keeps its own texture; one line says why, not one a slot.
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
            platform::log::error(log_target, "threads to read texture packs on, {}", posted.error());
        }
        // Failed is final here: later requests return null at once and post nothing.
        slot->state = SlotState::Failed;
        slot->wanted = false;
    }
    return nullptr;
}

SharedPackPicture get_pack_picture(const std::shared_ptr<PictureSlot>& slot, std::uint32_t largest_side) {
    return get_pack_picture(slot, largest_side, pack_thread_pool());
}

// A read under way cannot be stopped, so it is only marked unwanted and its job returns the slot
// to Idle. Idle and Failed slots stay as they are.
void release_pack_picture(PictureSlot& slot) {
    std::lock_guard guard(slot.lock);
    if (slot.state == SlotState::Ready) {
        slot.picture.reset();
        slot.state = SlotState::Idle;
    } else if (slot.state == SlotState::Loading) {
        slot.wanted = false;
    }
}

void give_up_pack_picture(PictureSlot& slot) {
    std::lock_guard guard(slot.lock);
    slot.picture.reset();
    slot.wanted = false;
    slot.state = SlotState::Failed;
}

void picture_read_job(const std::weak_ptr<PictureSlot>& weak, std::uint32_t largest_side) {
    std::shared_ptr<PictureSlot> slot = weak.lock();
    if (!slot) return;
    // The path and the flag are fixed at load time: the read needs no lock.
    auto read = read_pack_picture(slot->path, slot->flip_rows, largest_side);
    std::lock_guard guard(slot->lock);
    // give_up_pack_picture ran during the read, and its verdict outlasts a picture that was read
    // well.
    if (slot->state == SlotState::Failed) return;
    if (!read) {
        platform::log::warn(log_target, "could not read the texture pack's {}, {}", slot->path.string(),
                            read.error());
        slot->state = SlotState::Failed;
        slot->wanted = false;
        return;
    }
    if (slot->state == SlotState::Loading && slot->wanted) {
        slot->picture = std::make_shared<const PackPicture>(std::move(*read));
        slot->state = SlotState::Ready;
    } else {
        // Released during the read: the picture is thrown away, and the next request starts a new
        // read.
        slot->state = SlotState::Idle;
    }
    slot->wanted = false;
}

}  // namespace orvane_gpu::pack
