// The speed workload gives the values worked out by hand, the compiled
// program gives what it prints under qemu-arm, and the interpreter allocates
// nothing while either runs (this program counts every global allocation).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "build_paths.h"
#include "ips_workload.h"
#include "program/compiled_program.h"
#include "testkit/testkit.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// g++ 12 warns that the sized deletes free what "new" returned, not seeing
// that this file replaces both; the pairs below match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orvane_cpu_workload;

TEST(Workload, ResultsMatchTheHandWorkedValuesWithoutAllocating) {
    constexpr std::uint32_t n = 1000;
    std::vector<std::uint32_t> code = workload_code(n);
    std::vector<std::uint8_t> memory(0x2000);
    std::memcpy(memory.data(), code.data(), 4 * code.size());
    PagedBus bus;
    bus.map(code_base, memory);
    orvane_cpu::CpuState state;
    state.cpsr.mode = orvane_cpu::Mode::User;
    state.regs[15] = code_base;
    const std::uint32_t end = code_base + static_cast<std::uint32_t>(4 * code.size());

    const std::uint64_t before = allocations.load();
    const std::uint64_t ran = run_until(state, bus, end);
    const std::uint64_t during = allocations.load() - before;

    EXPECT_EQ(during, 0u);
    {
        const std::uint64_t counted = allocations.load();
        std::vector<std::uint8_t> probe(64);  // the counter does see allocations
        EXPECT_GT(allocations.load(), counted) << probe.size();
    }
    EXPECT_EQ(ran, 10260u);  // 10 + 10 × 1000 + 250
    EXPECT_EQ(ran, workload_instructions(n));
    EXPECT_EQ(state.regs[15], end);
    EXPECT_EQ(state.regs[0], 0u);
    EXPECT_EQ(state.regs[1], 3000u);
    EXPECT_EQ(state.regs[2], 500500u);      // 1000 × 1001 / 2
    EXPECT_EQ(state.regs[4], 333833500u);   // 1000 × 1001 × 2001 / 6
    EXPECT_EQ(state.regs[5], 500u);
    EXPECT_EQ(state.regs[6], 250u);
    EXPECT_EQ(state.regs[8], 0xFFF0B9D8u);  // -(1000 × 1001) = -1001000
    EXPECT_EQ(orvane_cpu::psr_word(state.cpsr), 0x60000010u);  // Z C, User
}

// The same loop long enough for the sums to wrap: 100000 iterations.
TEST(Workload, SumsWrapModulo2To32) {
    constexpr std::uint32_t n = 100000;
    std::vector<std::uint32_t> code = workload_code(n);
    std::vector<std::uint8_t> memory(0x1000);
    std::memcpy(memory.data(), code.data(), 4 * code.size());
    PagedBus bus;
    bus.map(code_base, memory);
    orvane_cpu::CpuState state;
    state.regs[15] = code_base;
    run_until(state, bus, code_base + static_cast<std::uint32_t>(4 * code.size()));
    EXPECT_EQ(state.regs[2], 5000050000u % (1ull << 32));  // 705082704
    EXPECT_EQ(state.regs[4], static_cast<std::uint32_t>(333338333350000ull));
    EXPECT_EQ(state.regs[8], static_cast<std::uint32_t>(0 - 10000100000ull));
}

// The compiled sort and checksum: the interpreter's result equals the value
// the program prints under qemu-arm, for one round and for several.
// Also as Thumb code, with hard-float VFP arithmetic, and with the library's
// division routines.
TEST(Workload, CompiledProgramAgreesWithQemuWithoutAllocating) {
  for (const auto& variant : orvane_cpu_program::variants()) {
    SCOPED_TRACE(variant.name);
    testkit::TempDir folder;
    auto built = orvane_cpu_program::build(ORVANE_CPU_PROGRAM_SOURCES, folder.path(), variant);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    orvane_cpu_program::Machine machine(built->image);
    for (std::uint32_t rounds : {1u, 3u}) {
        SCOPED_TRACE(rounds);
        std::uint64_t instructions = 0;
        const std::uint64_t before = allocations.load();
        const std::uint32_t ours = orvane_cpu_program::run_on_interpreter(machine, rounds, instructions, built->thumb, true);
        EXPECT_EQ(allocations.load() - before, 0u);
        EXPECT_EQ(machine.state.regs[15], orvane_cpu_program::return_address);
        EXPECT_GT(instructions, 100000u * rounds);
        EXPECT_NE(ours & 0xFFF00000, 0xBAD00000u) << "the guest found its sort out of order";
        auto theirs = orvane_cpu_program::run_on_qemu(built->qemu_executable, rounds);
        ASSERT_TRUE(theirs.has_value()) << theirs.error().message;
        EXPECT_EQ(ours, *theirs) << std::hex << ours << " " << *theirs;
    }
  }
}

}  // namespace
