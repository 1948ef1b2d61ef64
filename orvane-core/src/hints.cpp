/*
 * Keeps a set of code addresses that had to be interpreted, stored in a text file whose path is
 * derived from a library's. Loading fills the set, noting adds to it as the program runs, and
 * saving writes it out only if it has grown. The low bit of each entry tells Thumb code from ARM
 * code.
 */
#include "orvane_core/hints.h"

#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"
#include "vantrel/abi/hints.h"

namespace orvane_core::hints {

namespace {
constexpr const char* target = "orvane_core::hints";
}

// The saved count is taken from the member, as the parameter has been moved from by then;
// addresses_ must therefore stay declared before saved_count_.
InterpretedHints::InterpretedHints(std::filesystem::path path, std::uint32_t code_start, std::uint32_t code_end,
                                   std::set<std::uint32_t> addresses)
    : path_(std::move(path)),
      code_start_(code_start),
      code_end_(code_end),
      addresses_(std::move(addresses)),
      saved_count_(addresses_.size()) {}

// Takes one address per fallback: later calls are ignored until set_fallback clears the flag. The
// flag is set before the range check, so an address outside the code uses up the turn too. Address
// 0x00100100 with thumb 1 is stored as 0x00100101.
void InterpretedHints::note(std::uint32_t address, std::uint32_t thumb) {
    if (noted_) return;
    noted_ = true;
    const std::uint32_t code = address & ~1u;
    if (code < code_start_ || code >= code_end_) return;
    addresses_.insert(code | (thumb & 1u));
}

void InterpretedHints::set_fallback(bool) { noted_ = false; }

void InterpretedHints::save() {
    // Addresses are only ever added, so an equal size means nothing new. After a failed write the
    // count stays as it was, and the next save tries again.
    if (addresses_.size() == saved_count_) return;
    if (auto written = platform::write_file_atomic(path_, vantrel::abi::hints_file_text(addresses_)); !written) {
        const auto& error = written.error();
        platform::log::warn(target, "could not write {}, {}", path_.string(),
                            error.cause.empty() ? error.message : error.cause);
        return;
    }
    saved_count_ = addresses_.size();
}

std::unique_ptr<orvane_core::InterpretedHints> load_interpreted_hints(const std::filesystem::path& library,
                                                                     std::uint32_t code_start,
                                                                     std::uint32_t code_end) {
    const std::filesystem::path path = vantrel::abi::hints_path(library);
    std::set<std::uint32_t> addresses;
    // A file that is absent or not valid UTF-8 simply leaves the set empty.
    if (auto text = platform::read_text_file(path); text && platform::utf8_valid(*text)) {
        const auto values = vantrel::abi::read_hint_lines(*text);
        addresses.insert(values.begin(), values.end());
    }
    return std::make_unique<InterpretedHints>(path, code_start, code_end, std::move(addresses));
}

}  // namespace orvane_core::hints
