#pragma once
#include <span>
#include <string>

namespace orvane {

// The program's start-up: logging, the command line, then the chosen run.
// Returns the process's exit status.
int run(std::span<const std::string> args);

}  // namespace orvane
