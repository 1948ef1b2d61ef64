// Comparing cases between the reference CPU and the interpreter, and reading
// the assembled snippet files.
#include <fmt/format.h>

#include "generator.h"
#include "platform/file.h"
#include "reference_cpu.h"

namespace orvane_cpu_test {
namespace {

// Full reports are long and each may start a disassembler, so only this many are written out.
constexpr std::size_t reported_mismatches = 5;

}  // namespace

// An empty result means that all cases agree. A reference that could not run comes back as a
// single report, so a caller that expects an empty list fails then too.
std::vector<std::string> compare_with_reference(const std::vector<GuestCase>& cases, const std::string& label,
                                                const std::vector<std::string>& names) {
    auto reference = run_on_reference(cases);
    if (!reference) return {reference.error().message};
    std::vector<std::string> reports;
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // The interpreter starts from the status the reference reported for this case, not from
        // the one the case asked for.
        InterpreterOutcome ours = run_on_interpreter(cases[k], (*reference)[k].start_status);
        // Equal registers are not enough: a run that stopped on an exit or used up its steps
        // counts as a mismatch.
        if (ours.reached_end && results_agree(cases[k], (*reference)[k].result, ours.result)) continue;
        ++mismatches;
        // Counting goes on after the last full report, so that the total below is right.
        if (reports.size() >= reported_mismatches) continue;
        std::string name = k < names.size() ? " (" + names[k] + ")" : "";
        reports.push_back(fmt::format("{} case {}{} differs:\n{}", label, k, name,
                                      describe_mismatch(cases[k], (*reference)[k], ours)));
    }
    // Seven mismatches give five reports and a sixth entry with the total; up to five give no
    // total.
    if (mismatches > reports.size()) {
        reports.push_back(fmt::format("{}: {} mismatches in all\n", label, mismatches));
    }
    return reports;
}

// Each snippet is a byte length, a word that is 1 for Thumb, a NUL-terminated name padded to the
// next word, and the code. A failure sets `error` and drops the snippets read so far; success
// leaves `error` as it was.
std::vector<Snippet> load_snippets(const std::filesystem::path& path, std::string& error) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
        error = bytes.error().message;
        return {};
    }
    // Reads little-endian whatever the host, without a bounds check: callers test the range first.
    auto word_at = [&](std::size_t offset) {
        return std::uint32_t{(*bytes)[offset]} | (std::uint32_t{(*bytes)[offset + 1]} << 8) |
               (std::uint32_t{(*bytes)[offset + 2]} << 16) | (std::uint32_t{(*bytes)[offset + 3]} << 24);
    };
    std::vector<Snippet> snippets;
    std::size_t offset = 0;
    while (offset + 4 <= bytes->size()) {
        if (offset + 8 > bytes->size()) {
            error = fmt::format("the snippets file is cut at snippet {}", snippets.size());
            return {};
        }
        std::uint32_t length = word_at(offset);
        Snippet snippet;
        snippet.thumb = word_at(offset + 4) == 1;
        offset += 8;
        while (offset < bytes->size() && (*bytes)[offset] != 0) snippet.name.push_back(static_cast<char>((*bytes)[offset++]));
        // Adding 4 covers the NUL and rounds up: a NUL at 11 leads to 12, one at 12 leads to 16.
        offset = (offset + 4) & ~std::size_t{3};  // past the NUL, to the next word
        // This also catches a name with no NUL, since the offset then lies past the end of the
        // file.
        if (length % 4 != 0 || offset + length > bytes->size()) {
            error = fmt::format("the snippets file is cut at snippet {}", snippets.size());
            return {};
        }
        for (std::uint32_t k = 0; k < length; k += 4) snippet.code.push_back(word_at(offset + k));
        offset += length;
        snippets.push_back(std::move(snippet));
    }
    return snippets;
}

// Names are appended in step with the cases, so with `names` empty at the start, names[k] belongs
// to case k. One generator runs through all snippets: the same seed repeats every start, yet each
// start draws fresh values.
std::vector<GuestCase> snippet_cases(const std::vector<Snippet>& snippets, unsigned starts, std::uint64_t seed,
                                     std::vector<std::string>& names) {
    Random random(seed);
    std::vector<GuestCase> cases;
    for (const auto& snippet : snippets) {
        for (unsigned k = 0; k < starts; ++k) {
            GuestCase c = random_start(random);
            c.window.resize(transfer_window_size);
            for (auto& byte : c.window) byte = static_cast<std::uint8_t>(random.below(256));
            c.code = snippet.code;
            c.thumb = snippet.thumb;
            cases.push_back(std::move(c));
            names.push_back(snippet.name);
        }
    }
    return cases;
}

std::set<std::string> deviation_keys(const std::filesystem::path& path, std::string& error) {
    auto text = platform::read_text_file(path);
    if (!text) {
        error = text.error().message;
        return {};
    }
    // The same scan as in the deviations test, but an unclosed key is reported through `error`.
    std::set<std::string> keys;
    std::size_t at = 0;
    while ((at = text->find("\n- **", at)) != std::string::npos) {
        at += 5;
        std::size_t end = text->find("**", at);
        if (end == std::string::npos) {
            error = "an item's key has no end";
            return {};
        }
        keys.insert(text->substr(at, end - at));
    }
    return keys;
}

}  // namespace orvane_cpu_test
