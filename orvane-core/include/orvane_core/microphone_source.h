#pragma once
// How the machine hears the computer: a small table of operations that a
// host microphone (or a test's script) fills. The machine owns at most one
// source; without one the game hears silence.
#include <span>
#include <utility>

namespace orvane_core {

struct MicrophoneOps {
    // Starts or stops listening to the computer.
    void (*set_listening)(void* self, bool on);
    // Fills every element with the next mono sample in -1..1 at `rate`
    // samples a second; what the source cannot deliver stays 0.
    void (*read)(void* self, double rate, std::span<float> out);
    // Frees the source.
    void (*release)(void* self);
};

// An owned source: moving hands it on, dropping releases it.
class MicrophoneSource {
public:
    MicrophoneSource(const MicrophoneOps* ops, void* self) : ops_(ops), self_(self) {}
    MicrophoneSource(MicrophoneSource&& other) noexcept
        : ops_(other.ops_), self_(std::exchange(other.self_, nullptr)) {}
    MicrophoneSource& operator=(MicrophoneSource&& other) noexcept {
        if (this != &other) {
            reset();
            ops_ = other.ops_;
            self_ = std::exchange(other.self_, nullptr);
        }
        return *this;
    }
    ~MicrophoneSource() { reset(); }

    void set_listening(bool on) { ops_->set_listening(self_, on); }
    void read(double rate, std::span<float> out) { ops_->read(self_, rate, out); }
    void* self() const { return self_; }

private:
    void reset() {
        if (self_ != nullptr) ops_->release(std::exchange(self_, nullptr));
    }
    const MicrophoneOps* ops_;
    void* self_;
};

}  // namespace orvane_core
