/*
 * Generates C source for test functions by setting each body in a fixed frame with a dispatch
 * switch, then joins the frames into one unit behind a single include and one definition of the
 * natives.
 */
#include "testkit/c_frame.h"

#include <fmt/format.h>

#include "testkit/c_test_host.h"

namespace testkit {

std::string c_test_frame(const CFunction& function) {
    std::string cases;
    // Label 0x100 gives `case 0x00000100u: goto L_00000100;`, so the body must define a label of
    // that exact spelling.
    for (std::uint32_t label : function.labels)
        cases += fmt::format("    case 0x{:08X}u: goto L_{:08X};\n", label, label);
    // With labels, control jumps to the dispatch first; without, it runs into the body. A state of
    // 1 puts `if (ctx->thumb == 1)` before the switch, a negative one leaves it unguarded. An
    // unmatched target is stored in r[15] and handed to recomp_call.
    return fmt::format(
        "RECOMP_EXPORT uint32_t {}(Context *ctx) {{\n"
        "    uint32_t target = ctx->r[15], resume = ctx->r[15];\n"
        "    (void)target; (void)resume;\n"
        "{}"
        "{}"
        "    RETURN();\n"
        "dispatch:\n"
        "    {}switch (target) {{\n"
        "{}"
        "    default: break;\n"
        "    }}\n"
        "    ctx->r[15] = target;\n"
        "    return recomp_call(ctx);\n"
        "    RETURNED_ELSEWHERE();\n"
        "    OUT_OF_BUDGET();\n"
        "}}\n",
        function.name, function.labels.empty() ? "" : "    goto dispatch;\n", function.body,
        function.state < 0 ? std::string() : fmt::format("if (ctx->thumb == {}) ", function.state), cases);
}

std::string c_test_unit(std::span<const CFunction> functions) {
    std::string unit = "#include \"recomp.h\"\n";
    unit += recomp_natives_definition;
    for (const auto& function : functions) {
        unit += '\n';
        unit += c_test_frame(function);
    }
    return unit;
}

}  // namespace testkit
