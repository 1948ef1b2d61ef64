/*
 * Asks the host system about itself: environment variables, per-user folders, font files,
 * processors and memory. A missing answer comes back as std::nullopt or an empty list rather than
 * an error, except that the processor count falls back to 1. Folder lookups treat an empty
 * variable as unset. Both font file lookups build a pattern, ask for the best match and then test
 * that match before giving out its path, since fontconfig may answer with a different font from
 * the one asked for.
 */
#include "platform/env.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fontconfig/fontconfig.h>

#include "platform/text.h"

namespace platform {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_var_nonempty(const char* name) {
    auto value = env_var(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

namespace {

// The first non-empty variable wins, and only the HOME fallback has home_relative appended. With
// just HOME=/home/u set, app_data_dir() gives /home/u/.local/share. The folder is not checked for
// existence.
std::optional<std::filesystem::path> known_folder(const char* windows, const char* xdg, const char* home_relative) {
    if (auto value = env_var_nonempty(windows)) return std::filesystem::path(*value);
    if (auto value = env_var_nonempty(xdg)) return std::filesystem::path(*value);
    if (auto home = env_var_nonempty("HOME")) return std::filesystem::path(*home) / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() { return known_folder("APPDATA", "XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> local_app_data_dir() {
    return known_folder("LOCALAPPDATA", "XDG_CACHE_HOME", ".cache");
}

std::vector<std::filesystem::path> font_dirs() {
    // A non-empty WINDIR settles the answer alone; fontconfig is then not asked.
    if (auto windir = env_var_nonempty("WINDIR")) return {std::filesystem::path(*windir) / "Fonts"};
    std::vector<std::filesystem::path> dirs;
    FcConfig* config = FcInitLoadConfig();
    if (config == nullptr) return dirs;
    // Each name is copied into a path, so the result outlives the list and the configuration.
    if (FcStrList* list = FcConfigGetFontDirs(config)) {
        while (FcChar8* dir = FcStrListNext(list)) dirs.emplace_back(reinterpret_cast<const char*>(dir));
        FcStrListDone(list);
    }
    FcConfigDestroy(config);
    return dirs;
}

namespace {

// The best match for the pattern, after the configuration's substitutions;
// null when fontconfig has none. The caller destroys it. A configuration of
// its own, destroyed afterwards, leaves nothing of fontconfig behind (the
// default one keeps allocations it never frees).
FcPattern* best_match(FcPattern* pattern) {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return nullptr;
    // Both substitutions must come before the match, as FcFontMatch expects a pattern already
    // filled in by them.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    // The match is a pattern of its own and stays usable once the configuration is gone.
    FcConfigDestroy(config);
    if (match != nullptr && result != FcResultMatch) {
        FcPatternDestroy(match);
        return nullptr;
    }
    return match;
}

std::optional<std::filesystem::path> file_of(FcPattern* match) {
    // This will point into the match's own storage, so the path is copied out before the caller
    // destroys the match.
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) return std::nullopt;
    return std::filesystem::path(reinterpret_cast<const char*>(file));
}

}  // namespace

// The file may belong to another family than the one named, as a substitute is accepted here. What
// the match must have is the required character; without it the result is empty.
std::optional<std::filesystem::path> matching_font_file(const std::string& family, const std::string& language,
                                                        char32_t required) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return std::nullopt;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    if (!language.empty()) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language.c_str()));
    FcPattern* match = best_match(pattern);
    FcPatternDestroy(pattern);
    if (match == nullptr) return std::nullopt;
    std::optional<std::filesystem::path> path;
    FcCharSet* characters = nullptr;
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &characters) == FcResultMatch &&
        FcCharSetHasChar(characters, static_cast<FcChar32>(required)) == FcTrue) {
        path = file_of(match);
    }
    FcPatternDestroy(match);
    return path;
}

std::optional<std::filesystem::path> font_file_of_family(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return std::nullopt;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPattern* match = best_match(pattern);
    FcPatternDestroy(pattern);
    if (match == nullptr) return std::nullopt;
    std::optional<std::filesystem::path> path;
    // A font can carry several family names, so each is compared until the index runs out. The
    // comparison is exact and case-sensitive, which turns down a substitute font.
    for (int i = 0;; ++i) {
        FcChar8* name = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, i, &name) != FcResultMatch) break;
        if (family == reinterpret_cast<const char*>(name)) {
            path = file_of(match);
            break;
        }
    }
    FcPatternDestroy(match);
    return path;
}

unsigned processor_count() {
    unsigned count = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown; callers get at least 1.
    return count == 0 ? 1 : count;
}

std::optional<std::uint64_t> available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::string value;
    std::string unit;
    while (meminfo >> key >> value) {
        // Takes the rest of the line, the unit if there is one, so that the next key is read from
        // the start of a line even after entries without a unit.
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            auto kib = parse_u64(value);
            if (!kib) return std::nullopt;
            // The kernel reports KiB: "MemAvailable: 2048 kB" gives 2097152 bytes.
            return *kib * 1024;
        }
    }
    return std::nullopt;
}

}  // namespace platform
