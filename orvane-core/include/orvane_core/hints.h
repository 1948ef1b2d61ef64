#pragma once
// The recorder of where the interpreter ran while a native library was in
// use: of each stretch of interpretation, the first address inside the
// title's code, saved beside the library as its hints file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>

#include "orvane_core/interpreted_hints.h"

namespace orvane_core::hints {

class InterpretedHints final : public orvane_core::InterpretedHints {
public:
    InterpretedHints(std::filesystem::path path, std::uint32_t code_start, std::uint32_t code_end,
                     std::set<std::uint32_t> addresses);

    void note(std::uint32_t address, std::uint32_t thumb) override;
    void set_fallback(bool on) override;
    // Writes through "<path>.new" and a rename when the address count
    // changed; a failure is a warning, and the next save tries again.
    void save() override;

    const std::filesystem::path& path() const { return path_; }
    const std::set<std::uint32_t>& addresses() const { return addresses_; }
    bool noted() const { return noted_; }

private:
    std::filesystem::path path_;
    std::uint32_t code_start_ = 0;
    std::uint32_t code_end_ = 0;
    std::set<std::uint32_t> addresses_;
    std::size_t saved_count_ = 0;
    bool noted_ = false;
};

// The recorder of the library at `library` with what its hints file holds
// (a file that cannot be read, or is not UTF-8, holds nothing).
std::unique_ptr<orvane_core::InterpretedHints> load_interpreted_hints(const std::filesystem::path& library,
                                                                     std::uint32_t code_start,
                                                                     std::uint32_t code_end);

}  // namespace orvane_core::hints
