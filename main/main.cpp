// The executable's entry point: hands everything to the shell's start-up.
#include <string>
#include <vector>

#include "orvane/run.h"
#include "orvane/window/event_loop.h"
#include "platform/thread.h"

int main(int argc, char** argv) {
    // Native code needs its margin on the main thread's stack.
    platform::raise_main_stack_limit();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return orvane::run(args, orvane::window::sdl_event_loop);
}
