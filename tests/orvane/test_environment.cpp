// What every test of this program runs with.
#include <gtest/gtest.h>

#include <cstdlib>

// SDL keeps a little state per thread that called it (its error text) and
// frees it only for threads it made itself; the microphone's thread is ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2\n"; }

namespace {

// Sound goes to SDL's dummy driver unless a test picks another, so no test
// (nor the program the start-up tests run) needs a sound card.
class QuietSound : public testing::Environment {
public:
    void SetUp() override { ::setenv("SDL_AUDIODRIVER", "dummy", 0); }
};

const testing::Environment* const quiet_sound = testing::AddGlobalTestEnvironment(new QuietSound);

}  // namespace
