#pragma once
// The interface header of generated code, "recomp.h": the records shared with
// the runtime, the memory fast paths, the control-flow and budget macros and
// the helpers that translated instructions call. Its text is fixed; every
// build writes it unchanged before any unit.
#include <string_view>

namespace vantrel::codegen {

inline constexpr std::string_view recomp_header_name = "recomp.h";

// The bytes of "recomp.h", exactly as the units include them.
std::string_view recomp_header();

}  // namespace vantrel::codegen
