#pragma once
// A channel that carries one result from a short background thread to the
// main thread, which asks for it without waiting. A sender dropped without
// sending tells the receiver that nothing will come; a result sent after the
// receiver is gone is dropped with the channel.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::library {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
};

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = delete;
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() {
        if (!state_) return;
        const std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
    }

    void send(T value) {
        const std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
    }

private:
    std::shared_ptr<OneShotState<T>> state_;
};

// What asking the channel gave: the result, or none with `gone` set when the
// sender ended without one.
template <class T>
struct Received {
    std::optional<T> value;
    bool gone = false;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}

    Received<T> try_receive() {
        const std::lock_guard lock(state_->mutex);
        if (state_->value) {
            Received<T> got{std::move(state_->value), false};
            state_->value.reset();
            return got;
        }
        return {std::nullopt, state_->sender_gone};
    }

private:
    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot_channel() {
    auto state = std::make_shared<OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace orvane::library
