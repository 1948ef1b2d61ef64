/*
 * Wraps a dlopen handle in a move-only owner: open() creates it, symbol() looks names up in it,
 * and the destructor closes it. Addresses from symbol() are usable only while the library stays
 * loaded.
 */
#include "platform/dylib.h"

#include <dlfcn.h>

namespace platform {

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's names from resolving symbols of libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        std::string cause = why ? why : "";
        return std::unexpected(
            Error{"could not load " + path.string() + ", " + (why ? cause : "unknown error"), cause});
    }
    DynamicLibrary library;
    library.handle_ = handle;
    return library;
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        // The library held so far is closed first, or its handle would leak.
        if (handle_) ::dlclose(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) ::dlclose(handle_);
}

Result<void*> DynamicLibrary::symbol(const std::string& name) const {
    if (handle_ == nullptr) return std::unexpected(Error{"could not find " + name + ", no library is loaded"});
    ::dlerror();
    void* address = ::dlsym(handle_, name.c_str());
    // A symbol whose address is really null also counts as a failure; dlerror then has no text,
    // and the cause stays empty.
    if (address == nullptr) {
        const char* why = ::dlerror();
        std::string cause = why ? why : "";
        return std::unexpected(Error{"could not find " + name + ", " + (why ? cause : "the symbol is null"), cause});
    }
    return address;
}

}  // namespace platform
