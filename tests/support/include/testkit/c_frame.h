#pragma once
// A test frame for translated C: the lines a translator wrote, wrapped in one
// function with the locals and labels that the header's macros name
// (target, resume, dispatch, returned_elsewhere, out_of_budget), in a unit
// that includes "recomp.h" and defines the natives byte.
//
// The function runs the lines once from the Context as the test set it and
// returns like generated code: RETURN() after the last line, dispatch
// through the host's lookup.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct CFunction {
    std::string name;  // exported from the unit
    std::string body;  // whole lines, as the translators write them
    // With labels the function enters through dispatch, whose switch goes to
    // "L_" + eight hexadecimal digits of each (the body places them); other
    // targets go to the host's lookup.
    std::vector<std::uint32_t> labels = {};
    // 0 or 1: dispatch goes to the labels only while ctx->thumb holds this
    // state, for functions of one instruction set over code of both; -1: always.
    int state = -1;
};

std::string c_test_frame(const CFunction& function);

// "recomp.h" included, recomp_natives defined, then every frame.
std::string c_test_unit(std::span<const CFunction> functions);

}  // namespace testkit
