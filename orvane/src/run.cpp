#include "orvane/run.h"

#include <cstdio>

#include "orvane/cli/usage.h"
#include "platform/log.h"

namespace orvane {

int run(std::span<const std::string> args) {
    platform::log::init_logging();
    for (const auto& arg : args) {
        if (arg == "-h" || arg == "--help") {
            std::fwrite(cli::usage_text.data(), 1, cli::usage_text.size(), stdout);
            return 0;
        }
    }
    std::fputs("Fennix Clash: the command line is not read yet\n", stderr);
    return 2;
}

}  // namespace orvane
