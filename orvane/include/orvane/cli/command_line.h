#pragma once
// The parsed command line, moved into the App at start-up.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace orvane::cli {

// The presentation backend.
enum class Renderer { Software, OpenGl, Vulkan };

enum class RasterizerChoice { Hardware, Software };

struct CommandLine {
    std::optional<std::string> game;
    std::optional<std::string> recompiled;
    std::optional<std::string> data;
    std::optional<std::uint32_t> scale;
    std::optional<std::uint64_t> headless;
    bool profile = false;
    bool new3ds = false;
    bool test_pattern = false;
    bool interpreter = false;
    bool mute = false;
    bool prepare = false;
    bool fullscreen = false;
    std::optional<RasterizerChoice> rasterizer;
    std::optional<Renderer> renderer;
};

// What parsing ended with: a command line to run, the help request, or a
// usage error's message (shown after "Fennix Clash: ").
struct HelpRequested {};
struct UsageError {
    std::string message;
};
using ParseOutcome = std::variant<CommandLine, HelpRequested, UsageError>;

// Arguments without the program's own name, left to right.
ParseOutcome parse_command_line(std::span<const std::string> args);

// "software"/"none"/"null", "gl"/"opengl", "vk"/"vulkan", ASCII case ignored.
std::optional<Renderer> parse_renderer(std::string_view text);

}  // namespace orvane::cli
