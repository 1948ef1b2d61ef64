#pragma once
// The recorder of guest code addresses the interpreter had to run while a
// native library was in use, saved beside the library for its next build.
// The machine only drives it through this interface; the file format and its
// reader live with the recorder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

namespace orvane_core {

class InterpretedHints {
public:
    virtual ~InterpretedHints() = default;
    // An address without native code was interpreted; thumb is 0 or 1.
    virtual void note(std::uint32_t address, std::uint32_t thumb) = 0;
    // Setting or clearing it (a native stop, an answer in native code) ends a
    // stretch of interpretation: the next note counts again, so each stretch
    // records at most its first address, where native code was missing.
    virtual void set_fallback(bool on) = 0;
    // Writes the hints file when something was added since the last load or
    // save; failures are the recorder's to report.
    virtual void save() = 0;
};

// Makes the recorder for the native library at `library` and the title's
// code range [code_start, code_end), with what its hints file already holds.
using LoadInterpretedHints = std::unique_ptr<InterpretedHints> (*)(const std::filesystem::path& library,
                                                                    std::uint32_t code_start,
                                                                    std::uint32_t code_end);

inline void note_interpreted_address(InterpretedHints& hints, std::uint32_t address, std::uint32_t thumb) {
    hints.note(address, thumb);
}
inline void save_interpreted_hints(InterpretedHints& hints) { hints.save(); }

// The machine's hints slot. Replacing or dropping its recorder saves the old
// one first, so hints are never lost when a library is switched or the
// machine goes.
class HintsSlot {
public:
    HintsSlot() = default;
    ~HintsSlot() { save(); }
    HintsSlot(HintsSlot&& other) noexcept = default;
    HintsSlot& operator=(HintsSlot&& other) noexcept {
        if (this != &other) {
            save();
            recorder_ = std::move(other.recorder_);
        }
        return *this;
    }
    HintsSlot(const HintsSlot&) = delete;
    HintsSlot& operator=(const HintsSlot&) = delete;

    void replace(std::unique_ptr<InterpretedHints> recorder) {
        save();
        recorder_ = std::move(recorder);
    }
    InterpretedHints* get() const { return recorder_.get(); }
    explicit operator bool() const { return recorder_ != nullptr; }
    InterpretedHints* operator->() const { return recorder_.get(); }

private:
    void save() {
        if (recorder_) recorder_->save();
    }
    std::unique_ptr<InterpretedHints> recorder_;
};

}  // namespace orvane_core
