#pragma once
// The two forms of a translated body, for the translation's own use.
#include <string>

#include "orvane_gpu/shader/glsl.h"

namespace orvane_gpu::shader {

void write_flow(const DecodedInstruction& in, std::uint32_t pc, unsigned indent, std::string& out);
// No run ends in flow control: the runs one after another from the entry.
void write_straight_form(ProgramContext& context, const RunMap& runs, std::uint32_t entry, std::string& body);
// A pc, a budget and one switch case per run.
void write_switch_form(ProgramContext& context, const RunMap& runs, std::uint32_t entry, std::string& body);

}  // namespace orvane_gpu::shader
