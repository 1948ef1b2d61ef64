/*
 * Turns the program's arguments into a CommandLine, a request for help or a UsageError, in one
 * pass from left to right. The loop in parse_command_line takes an argument, and options with a
 * value take the next one through the same Parser position. The first error or help request ends
 * the pass, and the options read before it are dropped. Nothing is opened or looked up here: paths
 * are stored as text.
 */
#include "orvane/cli/command_line.h"

#include "platform/text.h"

namespace orvane::cli {
namespace {

constexpr std::string_view only_one_game = "only one game path may be given";

struct Parser {
    std::span<const std::string> args;
    // The next argument not yet taken. The loop and value() both advance it, so a value is never
    // read again as an option.
    std::size_t next = 0;
    CommandLine line;

    // The value after an option, taken unchanged even when it starts with "-".
    std::optional<std::string> value() {
        if (next >= args.size()) return std::nullopt;
        return args[next++];
    }

    // Shared by --game, --game= and the bare path, so two games are refused however they are
    // mixed. An empty result means the path was taken.
    std::optional<UsageError> set_game(std::string path) {
        // An empty path would only fail later as an unreadable dump.
        if (path.empty()) return UsageError{"the game path is empty"};
        if (line.game) return UsageError{std::string(only_one_game)};
        line.game = std::move(path);
        return std::nullopt;
    }
};

}  // namespace

std::optional<Renderer> parse_renderer(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Only ASCII letters are folded, so the result does not depend on the locale: "Vulkan" and
        // "VULKAN" both match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "software" || lower == "none" || lower == "null") return Renderer::Software;
    if (lower == "gl" || lower == "opengl") return Renderer::OpenGl;
    if (lower == "vk" || lower == "vulkan") return Renderer::Vulkan;
    return std::nullopt;
}

ParseOutcome parse_command_line(std::span<const std::string> args) {
    Parser p{args};
    auto missing = [](std::string_view text) { return UsageError{std::string(text)}; };
    while (p.next < args.size()) {
        const std::string& arg = args[p.next++];
        // Answered at once: "--help --bogus" shows the help, while "--bogus --help" reports the
        // unknown option.
        if (arg == "-h" || arg == "--help") return HelpRequested{};
        if (arg == "--game") {
            auto path = p.value();
            if (!path) return missing("--game needs a path");
            if (auto error = p.set_game(*path)) return *error;
        } else if (arg.starts_with("--game=")) {
            // 7 is the length of "--game=". An empty rest gets the same message as --game with
            // nothing after it.
            std::string path = arg.substr(7);
            if (path.empty()) return missing("--game needs a path");
            if (auto error = p.set_game(path)) return *error;
        } else if (arg.empty() || arg.front() != '-') {
            // The empty test has to come before front(), which needs at least one character. An
            // empty argument ends in set_game's error, and a lone "-" falls through to the unknown
            // option.
            if (auto error = p.set_game(arg)) return *error;
        } else if (arg == "--scale") {
            auto text = p.value();
            if (!text) return missing("--scale needs a value");
            auto scale = platform::parse_u32(*text);
            if (!scale) return UsageError{"'" + *text + "' is not a scale"};
            // A repeated option overwrites the earlier value, so the last one counts, unlike the
            // game path.
            p.line.scale = *scale;
        } else if (arg == "--headless") {
            auto text = p.value();
            if (!text) return missing("--headless needs a frame count");
            auto frames = platform::parse_u64(*text);
            if (!frames) return UsageError{"'" + *text + "' is not a frame count"};
            p.line.headless = *frames;
        } else if (arg == "--renderer") {
            auto text = p.value();
            if (!text) return missing("--renderer needs a value");
            auto renderer = parse_renderer(*text);
            if (!renderer) return UsageError{"unknown renderer '" + *text + "'"};
            p.line.renderer = *renderer;
        } else if (arg == "--rasterizer") {
            auto text = p.value();
            if (!text) return missing("--rasterizer needs a value");
            // Matched exactly, without the case folding parse_renderer does: "GPU" is refused
            // here.
            if (*text == "hardware" || *text == "gpu" || *text == "vulkan") {
                p.line.rasterizer = RasterizerChoice::Hardware;
            } else if (*text == "software" || *text == "cpu") {
                p.line.rasterizer = RasterizerChoice::Software;
            } else {
                return UsageError{"unknown rasterizer '" + *text + "'"};
            }
        } else if (arg == "--recompiled") {
            auto path = p.value();
            if (!path) return missing("--recompiled needs a path");
            p.line.recompiled = *path;
        } else if (arg == "--data") {
            auto path = p.value();
            if (!path) return missing("--data needs a directory");
            p.line.data = *path;
        } else if (arg == "--fullscreen") {
            p.line.fullscreen = true;
        } else if (arg == "--new3ds") {
            p.line.new3ds = true;
        } else if (arg == "--profile") {
            p.line.profile = true;
        } else if (arg == "--interpreter") {
            p.line.interpreter = true;
        } else if (arg == "--mute") {
            p.line.mute = true;
        } else if (arg == "--prepare") {
            p.line.prepare = true;
        } else if (arg == "--test-pattern") {
            p.line.test_pattern = true;
        } else {
            return UsageError{"unknown option '" + arg + "'"};
        }
    }
    return p.line;
}

}  // namespace orvane::cli
