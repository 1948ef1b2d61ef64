/*
 * Builds the text of a problem report: "key: value" lines about the game, the computer and the
 * program, then the end of the log in a fenced block. The short report_text() fetches the log
 * lines and the GPU text and hands them to the long one, which does the formatting. What can't be
 * found out, such as the title when there is no machine, is written as "unknown", so the report
 * has the same lines in each case.
 */
#include "orvane/report.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "orvane_core/machine.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The last UTF-8 character of the text: its lead byte and those after it. A
// text whose end is no whole character gives what is there from the last
// byte that is not a continuation byte.
std::string_view last_character(std::string_view text) {
    if (text.empty()) return {};
    // Steps back over continuation bytes, at most four bytes in all: for C3 A9 it moves from A9 to
    // C3 and both are returned.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    return text.substr(start);
}

std::string_view trim(std::string_view text, bool (*drop)(char)) {
    while (!text.empty() && drop(text.front())) text.remove_prefix(1);
    while (!text.empty() && drop(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// The region is the last letter of the product code once the NUL padding is gone: a code ending in
// "E" and two NULs gives "USA".
std::string region_name(std::string_view product_code) {
    while (!product_code.empty() && product_code.back() == '\0') product_code.remove_suffix(1);
    const std::string_view last = last_character(product_code);
    // An empty code gives size 0 and a multi-byte character more than 1; neither can be one of the
    // letters below.
    if (last.size() != 1) return "unknown";
    switch (last.front()) {
        case 'A': return "World";
        case 'C': return "CHN";
        case 'E': return "USA";
        case 'J': return "JPN";
        case 'K': return "KOR";
        case 'P': return "EUR";
        case 'T': return "TWN";
        default: return "unknown";
    }
}

std::string cpu_brand() {
#if defined(__x86_64__) || defined(__i386__)
    // The brand text is spread over three extended leaves, up to 0x80000004; a processor that
    // doesn't reach that one gives an empty string.
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u) return {};
    std::array<char, 48> bytes{};
    // Each leaf fills 16 of the 48 bytes, so leaf 2 lands at offset 32.
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned words[4] = {};
        __get_cpuid(0x80000002u + leaf, &words[0], &words[1], &words[2], &words[3]);
        // EAX, EBX, ECX, EDX, each little-endian as the processor keeps it.
        std::memcpy(bytes.data() + leaf * 16, words, sizeof words);
    }
    std::string text = platform::utf8_lossy(std::string_view(bytes.data(), bytes.size()));
    // NULs go first, because blanks in front of the padding only become the end of the text once
    // it is removed.
    std::string_view brand = trim(text, [](char c) { return c == '\0'; });
    brand = trim(brand, is_blank);
    // The view points into the local text, so it has to be copied before returning.
    return std::string(brand);
#else
    return {};
#endif
}

std::string report_text(std::string_view name, const orvane_core::Machine* machine) {
    return report_text(name, machine, platform::log::ring_lines(), platform::log::gpu_text());
}

std::string report_text(std::string_view name, const orvane_core::Machine* machine,
                        std::span<const std::string> log_ring, const std::optional<std::string>& gpu) {
    // Points into the machine, which must stay alive and unchanged until the text is built.
    const auto* title = machine != nullptr && machine->title ? &*machine->title : nullptr;
    std::string cpu = cpu_brand();
    std::string text;
    const auto line = [&text](std::string_view key, std::string_view value) {
        text += fmt::format("{}: {}\n", key, value);
    };
    line("Name", name);
    // Padded with zeros to 16 hexadecimal digits, so leading zeros of the id stay visible.
    line("Serial", title != nullptr ? fmt::format("{:016X}", title->program_id()) : std::string("unknown"));
    line("Region", title != nullptr ? region_name(title->product_code()) : std::string("unknown"));
    line("OS", "Linux");
    line("CPU", cpu.empty() ? std::string("unknown") : cpu);
    line("GPU", gpu.value_or("unknown"));
    line("Fennix Clash Recomp version", program_version);
    line("Recompiled", machine != nullptr && machine->runner ? "yes" : "no");
    line("Status", "");
    line("What happens", "");
    text += "\n```\n";
    // Only the last report_log_lines entries are kept. The size is compared first because the
    // subtraction is unsigned and would wrap for a shorter log.
    const std::size_t skip = log_ring.size() > report_log_lines ? log_ring.size() - report_log_lines : 0;
    for (const std::string& entry : log_ring.subspan(skip)) {
        text += entry;
        text += '\n';
    }
    text += "```\n";
    return text;
}

}  // namespace orvane
