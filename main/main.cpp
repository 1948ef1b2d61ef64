// The executable's entry point: hands everything to the shell's start-up.
#include <string>
#include <vector>

#include "orvane/run.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return orvane::run(args);
}
