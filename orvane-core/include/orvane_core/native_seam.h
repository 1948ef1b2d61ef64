#pragma once
// What the run loop needs of the native-library runner: whether native code
// exists for an address, and a run of it. The machine holds one runner
// while a library is attached; the loader installs it.
#include <cstdint>
#include <optional>

namespace vantrel::abi {
struct NativeLibrary;
}

namespace orvane_core {

struct Machine;

namespace recompiled {
struct CodeCache;
}

// How a native run ended.
enum class NativeExitKind : std::uint32_t {
    // 0 to 4: an instruction interpreted on native code's behalf ended with
    // that step exit kind; `a` and `b` are its payload.
    Handled = 0,
    SupervisorCall = 1,
    UndefinedInstruction = 2,
    Breakpoint = 3,
    Hint = 4,
    ServeCall = 5,  // a supervisor call for the run loop: `a` its number, r15 after it
    Stopped = 7,    // budget spent, no native code for r15, or asked to stop
    Idle = 8,       // the budget ran out right after a call native code answered itself
};

struct NativeExit {
    std::uint64_t ticks = 0;  // guest work done in this run
    NativeExitKind kind = NativeExitKind::Stopped;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::optional<std::uint64_t> event_at;  // the next kernel event as the run last saw it
};

class NativeRunner {
public:
    virtual ~NativeRunner() = default;
    // Whether native code exists for `key` (the address with the Thumb bit),
    // through the runner's lookup cache.
    virtual bool code_at(std::uint32_t key) = 0;
    // Runs the current thread natively for at most `budget` ticks; moves the
    // machine's `ticks` and CPU state on. The run loop has taken the runner
    // out of the machine for the call.
    virtual NativeExit run_native(Machine& machine, std::uint64_t budget, std::optional<std::uint64_t> stop_at,
                                  std::optional<std::uint64_t> event_at, std::uint64_t deadline) = 0;
    // Instructions native code handed to the interpreter so far.
    virtual std::uint64_t interpreted() const = 0;
    // The runner's library and lookup cache, for the code-hash checks of
    // code loaded or patched while the title runs; null for a runner without
    // a library (the run loop's stand-ins), which callers treat as none.
    virtual vantrel::abi::NativeLibrary* library() { return nullptr; }
    virtual recompiled::CodeCache* cache() { return nullptr; }
};

}  // namespace orvane_core
