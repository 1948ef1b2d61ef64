/*
 * Downloads a Zig release with curl or wget, checks it and unpacks it into the tools folder as a C
 * compiler. download_zig fetches the mirror list, shuffles it and adds the release's own site
 * last, then hands each base to try_base until one archive passes verify. unpack then extracts
 * into a scratch folder and renames the result to its final place, where release_compiler finds
 * it. The partial file and the scratch folder are shared by these steps under fixed names, and
 * download_zig removes both when it finishes.
 */
#include "orvane/zig/download.h"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvane/zig/compiler.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace orvane::zig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view mirror_list_path = "/download/community-mirrors.txt";
constexpr unsigned connect_limit_seconds = 20;
constexpr unsigned wget_read_limit_seconds = 60;
// Bounds both the time between progress reports and the delay before a cancel is noticed during a
// download.
constexpr auto poll_interval = 250ms;
// A mirror list is a few dozen lines; a downloader's complaint a line or two.
constexpr std::size_t mirror_list_cap = 1 << 20;
constexpr std::size_t complaint_cap = 1 << 16;

Error fail(std::string text) { return Error{std::move(text)}; }

// Anything but 0 reads as wget, so callers must have ruled out 2 first.
const char* downloader_name(int downloader) { return downloader == 0 ? "curl" : "wget"; }

// The system's words of a failure, else its whole message.
std::string cause_of(const platform::Error& error) { return error.cause.empty() ? error.message : error.cause; }

// "https://host:port/..." gives "host".
std::string_view host_of(std::string_view site) {
    if (auto scheme = site.find("://"); scheme != std::string_view::npos) site.remove_prefix(scheme + 3);
    return site.substr(0, site.find_first_of(":/"));
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A failure here is not an error: the list comes back empty and download_zig goes on with the
// release's own site alone.
std::vector<std::string> fetch_mirrors(int downloader, const ZigRelease& release) {
    platform::ProcessOptions options;
    options.argv = download_command(downloader, release.site + std::string(mirror_list_path), std::nullopt,
                                    mirror_list_limit_seconds);
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Null;
    options.capture_limit = mirror_list_cap;
    auto ran = platform::run_process(options);
    if (!ran || !ran->success()) return {};
    return mirror_urls(platform::utf8_lossy(ran->out));
}

// The archive's size and digest as the release states them.
Result<void> verify(const fs::path& partial, const ZigRelease& release) {
    auto file = platform::File::open(partial);
    if (!file) return std::unexpected(fail(file.error().message));
    // The size is compared first, so a truncated archive is refused without hashing it.
    if (file->size() != release.size) {
        return std::unexpected(fail(fmt::format("{} bytes arrived, not {}", file->size(), release.size)));
    }
    platform::Sha256 hash;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (std::uint64_t at = 0; at < file->size();) {
        auto got = file->read_at(at, buffer);
        if (!got) return std::unexpected(fail(got.error().message));
        // The size was taken at open, so a file that shrinks meanwhile gives 0 bytes here; without
        // this exit the loop would never advance.
        if (*got == 0) return std::unexpected(fail(fmt::format("{} bytes arrived, not {}", at, release.size)));
        hash.update(std::span(buffer).first(*got));
        at += *got;
    }
    const std::string digest = platform::hex_lower(hash.finish());
    // The comparison is textual and the computed digest is lower-case, so the release must state
    // its own in lower case too.
    if (digest != release.sha256) {
        return std::unexpected(fail(fmt::format("its SHA-256 is {}, not the one Orvane knows", digest)));
    }
    return {};
}

// One base: download into the partial file while reporting progress, then
// verify it.
Result<void> try_base(int downloader, const std::string& url, const fs::path& partial, const ZigRelease& release,
                      const DownloadProgress& progress, const std::atomic<bool>& cancel) {
    platform::ProcessOptions options;
    options.argv = download_command(downloader, url, partial, archive_limit_seconds);
    options.stdout_mode = platform::Stream::Null;
    options.stderr_mode = platform::Stream::Capture;
    options.capture_limit = complaint_cap;
    auto child = platform::Child::start(options);
    if (!child) {
        return std::unexpected(
            fail(fmt::format("{} could not start, {}", downloader_name(downloader), cause_of(child.error()))));
    }
    for (;;) {
        if (cancel.load()) {
            // The partial file is left behind; download_zig deletes it.
            child->kill();
            return std::unexpected(fail("cancelled"));
        }
        std::error_code ec;
        const std::uintmax_t arrived = fs::file_size(partial, ec);
        // Until the downloader creates the file, file_size fails and returns the largest possible
        // value, which would show as a finished download; 0 is reported instead.
        if (progress) progress(download_fraction(ec ? 0 : arrived, release.size));
        if (child->poll(0ms)) break;
        // The answer of this wait is not used: the next pass checks cancel and reports progress
        // again before it asks whether the child has ended.
        child->poll(poll_interval);
    }
    if (!child->result().success()) {
        return std::unexpected(
            fail(std::string(platform::trim_white_space(platform::utf8_lossy(child->result().err)))));
    }
    // A successful exit only means the transfer ended; the size and digest decide whether this
    // base counts.
    return verify(partial, release);
}

// Unpacks the verified archive and puts its folder in place of the final one.
Result<void> unpack(const fs::path& partial, const fs::path& unpack_folder, const fs::path& final_folder) {
    // Leftovers of an interrupted run must go, or the loop below could take an old folder for the
    // one just extracted.
    remove_quietly(unpack_folder);
    std::error_code ec;
    fs::create_directory(unpack_folder, ec);
    if (ec) return std::unexpected(fail(fmt::format("could not create {}, {}", unpack_folder.string(), ec.message())));

    platform::ProcessOptions options;
    // The partial file keeps the archive's name plus ".part", hence the longer suffix. Archives
    // with another ending are left for tar to recognise.
    options.argv = {"tar", partial.string().ends_with(".tar.xz.part") ? "-xJf" : "-xf", partial.string(), "-C",
                    unpack_folder.string()};
    options.stdout_mode = platform::Stream::Inherit;
    options.stderr_mode = platform::Stream::Inherit;
    auto ran = platform::run_process(options);
    if (!ran) return std::unexpected(fail(fmt::format("tar could not start, {}", cause_of(ran.error()))));
    if (!ran->success()) return std::unexpected(fail("tar could not unpack it"));

    fs::directory_iterator entries(unpack_folder, ec);
    if (ec) return std::unexpected(fail(fmt::format("could not read {}, {}", unpack_folder.string(), ec.message())));
    for (const fs::directory_entry& entry : entries) {
        std::error_code status_error;
        // A link is no folder here: what it points at is outside the archive.
        if (!fs::is_directory(entry.symlink_status(status_error)) || status_error) continue;
        // A rename cannot replace a folder that has contents, so the old installation is removed
        // first. Both paths lie in the tools folder, which lets a plain rename do the move. The
        // first real folder found is taken and the rest ignored.
        remove_quietly(final_folder);
        fs::rename(entry.path(), final_folder, ec);
        if (ec) {
            return std::unexpected(fail(fmt::format("could not move {} to {}, {}", entry.path().string(),
                                                    final_folder.string(), ec.message())));
        }
        return {};
    }
    return std::unexpected(fail("the archive held no folder"));
}

}  // namespace

// The archive name spells out the version itself, so it has to change together with zig_version,
// and the size and digest with the archive, or verify refuses every download.
ZigRelease linux_release() {
    return {std::string(zig_version), "zig-x86_64-linux-0.17.0.tar.xz", 57'332'648,
            "1cbe9df9f27e6b78d14ccbca43b6703a404ef79ef1c463de901d7f088d4e2026", "https://ziglang.org", "zig"};
}

ZigRelease windows_release() {
    return {std::string(zig_version), "zig-x86_64-windows-0.17.0.zip", 100'268'137,
            "b5663f69581dcf391293fbf16c06cb80d81d806545ce618b4d0bab7f0eb8c428", "https://ziglang.org", "zig.exe"};
}

ZigRelease host_release() {
#ifdef _WIN32
    return windows_release();
#else
    return linux_release();
#endif
}

// Without an output path the body goes to standard output, which fetch_mirrors captures. The limit
// covers the whole run for curl, but for wget only a stretch without data, at most 60 seconds: a
// limit of 300 gives "--max-time 300" or "--read-timeout=60".
std::vector<std::string> download_command(int downloader, std::string_view url,
                                          const std::optional<std::filesystem::path>& output, unsigned limit_seconds) {
    std::vector<std::string> argv;
    if (downloader == 0) {
        // With -f an HTTP error becomes a failed exit instead of a saved error page, and -L
        // follows redirects.
        argv = {"curl", "-fL", "--silent", "--show-error", "--connect-timeout", fmt::format("{}", connect_limit_seconds),
                "--max-time", fmt::format("{}", limit_seconds)};
        if (output) {
            argv.push_back("-o");
            argv.push_back(output->string());
        }
    } else {
        // --timeout sets wget's read timeout as well, so --read-timeout has to follow it to take
        // effect.
        argv = {"wget", "--quiet", fmt::format("--timeout={}", connect_limit_seconds),
                fmt::format("--read-timeout={}", std::min(limit_seconds, wget_read_limit_seconds)), "-O",
                output ? output->string() : "-"};
    }
    argv.emplace_back(url);
    return argv;
}

std::vector<std::string> mirror_urls(std::string_view text) {
    std::vector<std::string> urls;
    while (true) {
        const std::size_t end = text.find('\n');
        const std::string_view line = platform::trim_white_space(text.substr(0, end));
        // Blank lines, remarks and plain http addresses are dropped. The end of the text is tested
        // only afterwards, so a last line without a newline still counts.
        if (line.starts_with("https://")) urls.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return urls;
}

// Never returns 0, which shuffle_mirrors could not use: a time of 0 or before gives 1.
std::uint64_t mirror_seed(const platform::Clock& clock) {
    const std::int64_t now = clock.utc_ns();
    return now < 0 ? 1 : static_cast<std::uint64_t>(now) + 1;
}

// A Fisher-Yates shuffle from the end, driven by a xorshift generator; equal seeds give equal
// orders. The seed must not be 0, since the shifts would keep x at 0. With seed 1 and two mirrors
// x becomes 1082269761, x % 2 is 1, and the order stays as it was.
void shuffle_mirrors(std::vector<std::string>& mirrors, std::uint64_t seed) {
    std::uint64_t x = seed;
    for (std::size_t i = mirrors.size(); i >= 2; --i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::swap(mirrors[i - 1], mirrors[x % i]);
    }
}

float download_fraction(std::uint64_t arrived, std::uint64_t size) {
    // Avoids dividing by zero. Otherwise 50 of 200 bytes give 0.25, and a file larger than
    // expected stays at 1.0.
    if (size == 0) return 1.0f;
    return std::min(static_cast<float>(arrived) / static_cast<float>(size), 1.0f);
}

std::optional<vantrel::Compiler> release_compiler(const std::filesystem::path& tools, const ZigRelease& release) {
    const fs::path program = tools / fmt::format("zig-{}", release.version) / release.program;
    std::error_code ec;
    // symlink_status does not follow links, so a link in the program's place does not count; a
    // missing file or a failed query also gives nothing.
    if (!fs::is_regular_file(fs::symlink_status(program, ec))) return std::nullopt;
    // The "cc" argument makes the zig program act as a C compiler.
    return vantrel::Compiler{program, {"cc"}};
}

Result<vantrel::Compiler> download_zig(const std::filesystem::path& tools, const DownloadProgress& progress,
                                       const std::atomic<bool>& cancel) {
    return download_zig(tools, progress, cancel, host_release(), platform::system_clock());
}

Result<vantrel::Compiler> download_zig(const std::filesystem::path& tools, const DownloadProgress& progress,
                                       const std::atomic<bool>& cancel, const ZigRelease& release,
                                       const platform::Clock& clock) {
    const int downloader = probe_downloader();
    if (downloader == 2) return std::unexpected(fail("Orvane downloads with curl or wget, and this computer has neither"));
    std::error_code ec;
    fs::create_directories(tools, ec);
    if (ec) return std::unexpected(fail(fmt::format("could not create {}, {}", tools.string(), ec.message())));

    std::vector<std::string> bases = fetch_mirrors(downloader, release);
    if (bases.size() >= 2) shuffle_mirrors(bases, mirror_seed(clock));
    // Added after the shuffle so that the release's own site is tried only once the mirrors have
    // failed.
    bases.push_back(fmt::format("{}/download/{}", release.site, release.version));

    const fs::path partial = tools / fmt::format("{}.part", release.archive);
    const fs::path unpack_folder = tools / fmt::format("zig-{}.unpacking", release.version);
    const fs::path final_folder = tools / fmt::format("zig-{}", release.version);

    bool verified = false;
    std::string last_error;
    // A copy, because trailing slashes are stripped from it before the archive name is joined on.
    for (std::string base : bases) {
        // try_base reports a cancel like any other failure, so this test is what stops the
        // remaining bases from being tried.
        if (cancel.load()) break;
        while (base.ends_with('/')) base.pop_back();
        const std::string url = fmt::format("{}/{}", base, release.archive);
        platform::log::info(download_log_target, "downloading Zig from {}", url);
        // Bytes of an earlier attempt would otherwise be counted in this one's progress.
        remove_quietly(partial);
        auto tried = try_base(downloader, url, partial, release, progress, cancel);
        if (tried) {
            verified = true;
            break;
        }
        platform::log::warn(download_log_target, "Zig from {}: {}", url, tried.error().message);
        last_error = std::move(tried.error().message);
    }
    if (!verified) {
        remove_quietly(partial);
        // Tested before the general message, so a cancelled download is not blamed on the mirrors.
        // Once an archive is verified, cancel is no longer looked at.
        if (cancel.load()) return std::unexpected(fail("cancelled"));
        return std::unexpected(fail(fmt::format("could not download Zig, from {} or any of its mirrors, the last said {}",
                                                host_of(release.site), last_error)));
    }

    auto unpacked = unpack(partial, unpack_folder, final_folder);
    // The unpack folder lives only while unpacking, whatever came of it.
    remove_quietly(unpack_folder);
    remove_quietly(partial);
    // The error is returned only after both temporary paths are removed.
    if (!unpacked) return std::unexpected(std::move(unpacked.error()));
    // The same lookup zig_compiler uses later, so success here means the next search finds this
    // installation as well.
    if (auto compiler = release_compiler(tools, release)) return std::move(*compiler);
    return std::unexpected(fail("Zig was unpacked but its zig program is missing"));
}

}  // namespace orvane::zig
