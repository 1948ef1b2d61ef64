#pragma once
// For tests of host threads: polls a condition until it holds, for at most
// five seconds, so a fault fails the test instead of hanging it.
#include <chrono>
#include <thread>

namespace orvane_test {

template <class Done>
bool eventually(Done done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvane_test
