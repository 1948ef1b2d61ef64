#pragma once
// Thumb code for the differential runs: seeded generators over what the
// shared Thumb generator leaves out (it compares with the reference CPU
// too): the forms of every table with any registers, supervisor calls,
// empty register lists, CPS and the hints, and the ways Thumb code calls,
// returns and jumps (BL and BLX pairs, BLX and BX by register, MOV pc, ADD
// pc, PUSH with lr and POP with pc) into Thumb and ARM code of the case.
#include <cstdint>
#include <string>
#include <vector>

#include "diff_harness.h"

namespace vantrel_diff {

// Straight runs of the forms that touch no window memory and leave r15
// alone, with forward branches and BL pairs between them; destinations
// anywhere in r0-r14.
std::vector<GuestCase> generate_thumb_form_cases(std::uint64_t seed, std::size_t count);

// Runs of those forms around calls into Thumb or ARM subroutines placed
// behind a B in the case (BL and BLX pairs, BLX by register) that return by
// BX lr, MOV pc, lr or POP {..., pc} after PUSH {..., lr}, and around jumps
// by ADD pc, MOV pc and BX into Thumb or ARM code of the case.
std::vector<GuestCase> generate_thumb_call_cases(std::uint64_t seed, std::size_t count);

}  // namespace vantrel_diff
