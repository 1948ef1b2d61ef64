// Writing one generated file, and forwarding compile progress.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vantrel/codegen/units.h"

namespace vantrel::codegen {

// Creates or truncates the file and writes all the bytes, looping because write may take only part
// of them; a failure midway leaves a partial file behind.
Result<void> write_output_file(const std::filesystem::path& path, std::string_view bytes) {
    auto failed = [&](int error) { return fail(fmt::format("could not write {}, {}", path.string(), std::strerror(error))); };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed(errno);
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            // Interrupted by a signal before writing anything, so the same bytes are tried again.
            if (errno == EINTR) continue;
            // Saved first, since close may change errno.
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // Some write errors surface only at close.
    if (::close(fd) != 0) return failed(errno);
    return {};
}

// Returns false once cancellation is requested; a null cancel never stops the work.
bool report_compile_progress(const CompileCountSink& sink, const std::atomic<bool>* cancel, std::size_t finished,
                             std::size_t total) {
    if (sink) sink(finished, total);
    return cancel == nullptr || !cancel->load(std::memory_order_relaxed);
}

}  // namespace vantrel::codegen
