#pragma once
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace platform {

class DynamicLibrary {
public:
    // "could not load <path>, <dlerror text>"
    static Result<DynamicLibrary> open(const std::filesystem::path& path);

    DynamicLibrary() = default;
    DynamicLibrary(DynamicLibrary&&) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&&) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // "could not find <name>, <dlerror text>"
    Result<void*> symbol(const std::string& name) const;
    bool is_open() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace platform
