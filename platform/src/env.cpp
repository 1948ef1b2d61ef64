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
    if (auto windir = env_var_nonempty("WINDIR")) return {std::filesystem::path(*windir) / "Fonts"};
    std::vector<std::filesystem::path> dirs;
    FcConfig* config = FcInitLoadConfig();
    if (config == nullptr) return dirs;
    if (FcStrList* list = FcConfigGetFontDirs(config)) {
        while (FcChar8* dir = FcStrListNext(list)) dirs.emplace_back(reinterpret_cast<const char*>(dir));
        FcStrListDone(list);
    }
    FcConfigDestroy(config);
    return dirs;
}

unsigned processor_count() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::optional<std::uint64_t> available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::string value;
    std::string unit;
    while (meminfo >> key >> value) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            auto kib = parse_u64(value);
            if (!kib) return std::nullopt;
            return *kib * 1024;
        }
    }
    return std::nullopt;
}

}  // namespace platform
