#pragma once
// The working state of discovery on one image and the trace of one function
// from its start. Every set and map is ordered by address (then Thumb flag)
// and every queue is first in, first out, so that identical code always
// gives identical results.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vantrel/discover.h"

namespace vantrel {

// A candidate start.
struct Seed {
    std::uint32_t address = 0;  // without the Thumb bit
    bool thumb = false;
    StartKind kind = StartKind::Call;
    bool sure = false;  // trusted; an unsure seed is traced on trial
    bool operator==(const Seed&) const = default;
};

// (address, thumb)
using CodePlace = std::pair<std::uint32_t, bool>;

// What a trial trace changed, so a refused trial costs only its own changes.
struct Journal {
    struct Undo {
        std::uint64_t offset = 0;
        std::uint8_t claim = 0;
        std::uint8_t mode = 0;
    };
    std::vector<Undo> undo;  // old values, in the order of the changes
    std::vector<Seed> pending;  // queued only when the trial is kept
    std::vector<CodePlace> joins;  // where it ran into code decoded before
    std::vector<std::uint32_t> added_far_targets;
};

struct TracedFunction {
    std::vector<std::uint32_t> instructions;  // ascending
    std::set<std::uint32_t> labels;
};

enum Claim : std::uint8_t { unclaimed = 0, code_claim = 1, data_claim = 2 };
// Bits of a mode byte: decoded as ARM, decoded as Thumb.
inline constexpr std::uint8_t arm_mode = 1;
inline constexpr std::uint8_t thumb_mode = 2;

// Functions of more than this many instructions are traced again with far
// branches taken as tail calls.
inline constexpr std::size_t huge_function_instructions = 10000;
// A plain branch this far from the branch (or less) is near.
inline constexpr std::uint32_t near_branch_distance = 16384;

struct DiscoveryState {
    explicit DiscoveryState(const CodeImage& code_image);

    bool split_far = false;
    std::set<std::uint32_t> far_targets;
    std::vector<std::uint8_t> claims;  // one per code byte
    std::map<std::uint32_t, FunctionInfo> functions;
    std::deque<Seed> call_queue;
    std::deque<Seed> pointer_queue;
    std::vector<std::uint8_t> modes;  // one per code byte
    std::optional<Journal> journal;
    const CodeImage* image;
    const std::set<std::uint32_t>* relocated;  // absent for the executable
    std::set<CodePlace> rejected;
    std::set<std::uint32_t> tentative;
    std::set<CodePlace> joins;
    std::map<std::uint32_t, std::set<std::uint32_t>> stops;
    bool unsure_trace = false;

    // The address tests are made on 64-bit offsets, so nothing below the base
    // or past the end passes by wrapping.
    bool in_image(std::uint32_t address) const { return holds(address, 1); }
    bool holds(std::uint32_t address, std::uint64_t width) const {
        return address >= image->base && std::uint64_t{address} - image->base + width <= image->code.size();
    }
    std::uint64_t offset(std::uint32_t address) const { return std::uint64_t{address} - image->base; }
    std::uint32_t word(std::uint32_t address) const;  // holds(address, 4)
    std::uint16_t halfword(std::uint32_t address) const;  // holds(address, 2)

    // To the journal's pending list during a trial, else to its queue.
    void queue(const Seed& seed);
    // Sets a byte's claim or adds a mode bit, recording the old values
    // first when a trial is running.
    void set_claim(std::uint64_t at, std::uint8_t claim);
    void add_mode(std::uint64_t at, std::uint8_t mode);
};

TracedFunction trace_function(DiscoveryState& state, std::uint32_t start, bool thumb);
// The words of one gap-scan pass, ascending: among the words no byte of
// which is claimed, every PUSH and the first of each run of free words when
// it has condition 14.
std::vector<std::uint32_t> gap_candidates(const DiscoveryState& state);
// Drains both queues: the call queue first, then the pointer queue.
void process_seeds(DiscoveryState& state);

}  // namespace vantrel
