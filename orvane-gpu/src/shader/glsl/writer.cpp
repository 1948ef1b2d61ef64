// GLSL text of one instruction, of the flow-control code and of the two
// forms of a program body.
#include <fmt/format.h>

#include "orvane_gpu/shader/glsl.h"
#include "writer.h"

namespace orvane_gpu::shader {

namespace {

// How many of a, b and c an instruction loads. Zero marks flow control and other kinds that
// compute nothing, for which write_instruction emits no text.
unsigned source_count(Opcode kind) {
    switch (kind) {
        case Opcode::Add:
        case Opcode::Dp3:
        case Opcode::Dp4:
        case Opcode::Dph:
        case Opcode::Dst:
        case Opcode::Mul:
        case Opcode::Sge:
        case Opcode::Slt:
        case Opcode::Max:
        case Opcode::Min:
        case Opcode::DphI:
        case Opcode::DstI:
        case Opcode::SgeI:
        case Opcode::SltI:
        case Opcode::Cmp: return 2;
        case Opcode::Ex2:
        case Opcode::Lg2:
        case Opcode::LitP:
        case Opcode::Flr:
        case Opcode::Rcp:
        case Opcode::Rsq:
        case Opcode::Mova:
        case Opcode::Mov: return 1;
        case Opcode::MadI:
        case Opcode::Mad: return 3;
        default: return 0;
    }
}

std::string source_text(ProgramContext& context, const Operand& op) {
    std::string text;
    std::uint32_t index = op.index;
    if (index < 16) {
        // An input outside the mask reads as zero and is not recorded, so no load is generated for
        // it.
        if ((context.input_mask >> index) & 1) {
            text = fmt::format("v{}", index);
            // write_shader turns this bit into the declaration of v{index}; without it the
            // generated text would use an undeclared name.
            context.inputs_read |= static_cast<std::uint16_t>(1u << index);
        } else {
            text = "vec4(0.0)";
        }
    } else if (index < 32) {
        text = fmt::format("temps[{}]", index - 16);
    } else if (op.relative == 0) {
        text = fmt::format("floats[{}]", index - 32);
    } else {
        // The index is known only when the shader runs, so uniform_at checks its range. Index 37
        // with relative 2 becomes uniform_at(5 + address.y).
        text = fmt::format("uniform_at({} + address.{})", index - 32, "xyz"[op.relative - 1]);
    }
    if (op.swizzle != std::array<std::uint8_t, 4>{0, 1, 2, 3})
        text = fmt::format("{}.{}{}{}{}", text, "xyzw"[op.swizzle[0]], "xyzw"[op.swizzle[1]], "xyzw"[op.swizzle[2]],
                           "xyzw"[op.swizzle[3]]);
    // Negation applies to the swizzled value. The result is used as a complete initializer, so the
    // leading minus needs no parentheses.
    if (op.negate) text = "-" + text;
    return text;
}

// The formulas refer to the locals a, b and c that write_instruction declares. Scalar results are
// spread over a vec4, so that a write mask can pick any component.
std::string expression(Opcode kind) {
    switch (kind) {
        case Opcode::Add: return "a + b";
        case Opcode::Dp3: return "vec4(dot3(a, b))";
        case Opcode::Dp4: return "vec4(dot4(a, b))";
        case Opcode::Dph:
        case Opcode::DphI: return "vec4(dot3(a, b) + b.w)";
        case Opcode::Dst:
        case Opcode::DstI: return "vec4(1.0, multiply(a.y, b.y), a.z, b.w)";
        case Opcode::Ex2: return "vec4(exp2(a.x))";
        case Opcode::Lg2: return "vec4(log2(a.x))";
        case Opcode::LitP: return "vec4(max(a.x, 0.0), clamp(a.y, -127.9961, 127.9961), 0.0, max(a.w, 0.0))";
        case Opcode::Mul: return "multiply4(a, b)";
        case Opcode::Sge:
        // Converting the bvec4 gives 1.0 for true and 0.0 for false, per component.
        case Opcode::SgeI: return "vec4(greaterThanEqual(a, b))";
        case Opcode::Slt:
        case Opcode::SltI: return "vec4(lessThan(a, b))";
        case Opcode::Flr: return "floor(a)";
        // Written as comparisons because GLSL leaves max and min open for NaN. Here a NaN on
        // either side makes the test false and b is taken.
        case Opcode::Max: return "vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w)";
        case Opcode::Min: return "vec4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z, a.w < b.w ? a.w : b.w)";
        case Opcode::Rcp: return "vec4(1.0 / a.x)";
        case Opcode::Rsq: return "vec4(1.0 / sqrt(a.x))";
        case Opcode::Mov: return "a";
        case Opcode::MadI:
        case Opcode::Mad: return "multiply4(a, b) + c";
        default: return "";
    }
}

void line(std::string& out, unsigned indent, std::string_view text) {
    out.append(indent, ' ');
    out += text;
    out += '\n';
}

// The GLSL test for taking a flow instruction. Boolean index 3 gives "((bools & 8u) != 0u)", and
// the outer parentheses let a leading "!" negate the whole test.
std::string condition_text(const DecodedInstruction& in) {
    std::uint32_t word = in.word;
    switch (in.kind) {
        case Opcode::Break:
        case Opcode::Call: return "true";
        case Opcode::CallU:
        case Opcode::IfU: return fmt::format("((bools & {}u) != 0u)", 1u << flow::bool_index(word));
        case Opcode::JmpU: {
            std::string test = fmt::format("((bools & {}u) != 0u)", 1u << flow::bool_index(word));
            return flow::invert(word) ? "!" + test : test;
        }
        default: {
            // The reference bits are the values the flags are compared with. With x expected true,
            // y expected false and operation 1, the text is "(condition.x && !condition.y)".
            std::string x = flow::ref_x(word) ? "condition.x" : "!condition.x";
            std::string y = flow::ref_y(word) ? "condition.y" : "!condition.y";
            switch (flow::condition_op(word)) {
                case 0: return fmt::format("({} || {})", x, y);
                case 1: return fmt::format("({} && {})", x, y);
                case 2: return x;
                default: return y;
            }
        }
    }
}

}  // namespace

// Only the low three bits count, and 6 and 7 are always true. With a NaN operand, operation 1 is
// true while 0 and 2 to 5 are false.
std::string compare_expression(std::uint32_t operation, std::string_view left, std::string_view right) {
    switch (operation & 7) {
        case 0: return fmt::format("{} == {}", left, right);
        case 1: return fmt::format("!({} == {})", left, right);
        case 2: return fmt::format("{} < {}", left, right);
        case 3: return fmt::format("{} <= {}", left, right);
        case 4: return fmt::format("{} > {}", left, right);
        case 5: return fmt::format("{} >= {}", left, right);
        default: return "true";
    }
}

void write_instruction(ProgramContext& context, std::string& body, std::uint32_t pc, unsigned indent) {
    const DecodedInstruction& in = context.instructions[pc];
    unsigned sources = source_count(in.kind);
    if (sources == 0) return;
    std::string mask;
    // The highest of the four mask bits stands for x, so 0b1010 gives "xz".
    for (unsigned k = 0; k < 4; ++k)
        if ((in.mask >> (3 - k)) & 1) mask += "xyzw"[k];
    // These three have an effect besides a masked register write, so an empty mask does not make
    // them empty. LitP, for one, still sets the condition flags.
    bool special = in.kind == Opcode::LitP || in.kind == Opcode::Mova || in.kind == Opcode::Cmp;
    if (!special && mask.empty()) return;
    if (in.kind == Opcode::Mova && !(in.mask & 0b1100)) return;
    // The braces give each instruction its own scope, so the names a, b, c and result can be
    // reused.
    line(body, indent, "{");
    const Operand* ops[3] = {&in.source1, &in.source2, &in.source3};
    // Sources are copied before anything is written, so an instruction may overwrite a register it
    // also reads.
    for (unsigned k = 0; k < sources; ++k)
        line(body, indent + 4, fmt::format("vec4 {} = {};", "abc"[k], source_text(context, *ops[k])));
    if (in.kind == Opcode::Mova) {
        if (in.mask & 8) line(body, indent + 4, "address.x = to_int(a.x);");
        if (in.mask & 4) line(body, indent + 4, "address.y = to_int(a.y);");
    } else if (in.kind == Opcode::Cmp) {
        line(body, indent + 4,
             fmt::format("condition = bvec2({}, {});", compare_expression(flow::compare_x(in.word), "a.x", "b.x"),
                         compare_expression(flow::compare_y(in.word), "a.y", "b.y")));
    } else {
        // Tests the raw source, before the clamping done in the LitP expression.
        if (in.kind == Opcode::LitP) line(body, indent + 4, "condition = bvec2(a.x >= 0.0, a.w >= 0.0);");
        std::string dest = in.dest < 16 ? fmt::format("outputs[{}]", in.dest) : fmt::format("temps[{}]", in.dest - 16);
        if (mask.size() == 4) {
            line(body, indent + 4, fmt::format("{} = {};", dest, expression(in.kind)));
        } else if (!mask.empty()) {
            // The value is computed once and copied by component, which leaves the unmasked
            // components of the destination as they were.
            line(body, indent + 4, fmt::format("vec4 result = {};", expression(in.kind)));
            for (char c : mask) line(body, indent + 4, fmt::format("{}.{} = result.{};", dest, c, c));
        }
    }
    line(body, indent, "}");
}

// Writes the code that ends a switch case by choosing the next pc. It relies on the pc variable of
// write_switch_form and on the declarations in block_state.
void write_flow(const DecodedInstruction& in, std::uint32_t pc, unsigned indent, std::string& out) {
    std::uint32_t next = pc + 1;
    std::uint32_t d = flow::dest(in.word);
    std::uint32_t n = flow::num(in.word);
    std::string cond = condition_text(in);
    unsigned I = indent;
    switch (in.kind) {
        case Opcode::Call:
        case Opcode::CallC:
        case Opcode::CallU:
            line(out, I, fmt::format("if ({}) {{", cond));
            // The called range is n instructions from d. When pc reaches its end, the loop head
            // continues at the instruction after the call.
            line(out, I + 4, fmt::format("pc = enter({}u, {}u, {}u);", d, n, next));
            line(out, I, "} else {");
            line(out, I + 4, fmt::format("pc = {}u;", next));
            line(out, I, "}");
            break;
        case Opcode::IfU:
        case Opcode::IfC:
            line(out, I, fmt::format("if ({}) {{", cond));
            // Both branches return to d + n, so finishing the first skips the second. An if at 10
            // with d 20 and n 5 gives enter(11u, 9u, 25u) or enter(20u, 5u, 25u). When d is not
            // past next the first block is empty and ends at once.
            line(out, I + 4, fmt::format("pc = enter({}u, {}u, {}u);", next, d > next ? d - next : 0, d + n));
            line(out, I, "} else {");
            line(out, I + 4, fmt::format("pc = enter({}u, {}u, {}u);", d, n, d + n));
            line(out, I, "}");
            break;
        case Opcode::JmpC:
        // A jump changes pc alone and leaves the open blocks on the stack.
        case Opcode::JmpU: line(out, I, fmt::format("pc = {} ? {}u : {}u;", cond, d, next)); break;
        case Opcode::Break:
        case Opcode::BreakC:
            line(out, I, "{");
            line(out, I + 4, fmt::format("uint next = {}u;", next));
            line(out, I + 4, fmt::format("if ({}) {{", cond));
            // Drops the blocks inside the nearest loop along with the loop itself, then continues
            // behind it. If no loop is open the stack ends up empty and execution goes on with the
            // next instruction.
            line(out, I + 8, "while (blocks > 0) {");
            line(out, I + 12, "blocks--;");
            line(out, I + 12, "if (block_loop[blocks]) {");
            line(out, I + 16, "next = block_return[blocks];");
            line(out, I + 16, "break;");
            line(out, I + 12, "}");
            line(out, I + 8, "}");
            line(out, I + 4, "}");
            line(out, I + 4, "pc = next;");
            line(out, I, "}");
            break;
        case Opcode::Loop:
            line(out, I, "{");
            // The body runs x + 1 times, with address.z starting at y and growing by z. Integers
            // (3, 0, 2) give four passes with 0, 2, 4 and 6, and leave address.z at 8, since the
            // step is also added after the last pass.
            line(out, I + 4, fmt::format("ivec4 integer = integers[{}];", flow::int_index(in.word)));
            line(out, I + 4, "address.z = integer.y;");
            line(out, I + 4, "if (blocks < 16) {");
            // The instruction at d belongs to the body, so the block ends one past it.
            line(out, I + 8, fmt::format("block_end[blocks] = {}u;", d + 1));
            line(out, I + 8, fmt::format("block_return[blocks] = {}u;", d + 1));
            line(out, I + 8, "block_repeat[blocks] = uint(integer.x);");
            line(out, I + 8, "block_increment[blocks] = integer.z;");
            line(out, I + 8, fmt::format("block_start[blocks] = {}u;", next));
            line(out, I + 8, "block_loop[blocks] = true;");
            line(out, I + 8, "blocks++;");
            line(out, I + 4, "}");
            line(out, I + 4, fmt::format("pc = {}u;", next));
            line(out, I, "}");
            break;
        default: break;
    }
}

// Follows the Continue links and needs no pc in the generated code. A stop or an absent run ends
// the text, and control then falls out of run.
void write_straight_form(ProgramContext& context, const RunMap& runs, std::uint32_t entry, std::string& body) {
    std::uint32_t pc = entry;
    for (;;) {
        auto found = runs.find(pc);
        if (found == runs.end()) return;
        const CodeRun& run = found->second;
        for (std::uint32_t q : run.pcs) write_instruction(context, body, q, 4);
        if (run.end != RunEnd::Continue) return;
        pc = run.end_pc;
    }
}

// Each turn of the generated loop closes finished blocks, checks the limits and executes one run,
// which sets pc for the next turn.
void write_switch_form(ProgramContext& context, const RunMap& runs, std::uint32_t entry, std::string& body) {
    line(body, 4, fmt::format("uint pc = {}u;", entry));
    line(body, 4, "uint budget = 0u;");
    line(body, 4, "while (true) {");
    // A while and not an if, because several blocks can end at the same pc, and closing one may
    // land on the end of another. Calls and ifs have increment 0 and leave address.z alone. The
    // check on pc also catches the 4294967295 that marks a stop, and the budget bounds programs
    // that loop without end.
    body += R"(        while (blocks > 0) {
            int top = blocks - 1;
            if (pc != block_end[top]) {
                break;
            }
            address.z += block_increment[top];
            if (block_repeat[top] == 0u) {
                pc = block_return[top];
                blocks--;
            } else {
                block_repeat[top]--;
                pc = block_start[top];
            }
        }
        if (pc >= 4096u || budget >= 65536u) {
            return;
        }
        switch (pc) {
)";
    for (const auto& [start, run] : runs) {
        std::uint32_t cost = run.cost();
        line(body, 8, fmt::format("case {}u:", start));
        // The whole cost is charged on entry, so the checks inside the run must subtract what has
        // not executed yet.
        line(body, 12, fmt::format("budget += {}u;", cost));
        for (std::size_t i = 0; i < run.pcs.size(); ++i) {
            const DecodedInstruction& in = context.instructions[run.pcs[i]];
            if (i > 0 && writes_register(in.kind) && in.dest < 16) {
                // Stops before the output write that would pass the budget, as main reads the
                // outputs afterwards. Temporaries need no check, since nothing reads them once run
                // returns. With cost 10 and i 4 the limit is 65542: a run entered at 65532 has
                // used 65536 by then. Instruction 0 is covered by the check at the loop head.
                line(body, 12, fmt::format("if (budget >= {}u) {{", 65536 + cost - i));
                line(body, 16, "return;");
                line(body, 12, "}");
            }
            write_instruction(context, body, run.pcs[i], 12);
        }
        switch (run.end) {
            case RunEnd::Continue: line(body, 12, fmt::format("pc = {}u;", run.end_pc)); break;
            case RunEnd::Stop: line(body, 12, "pc = 4294967295u;"); break;
            case RunEnd::Flow: write_flow(context.instructions[run.end_pc], run.end_pc, 12, body); break;
        }
        line(body, 12, "break;");
    }
    // A pc at which no run starts is treated as a stop, so the loop cannot spin on it.
    line(body, 8, "default:");
    line(body, 12, "pc = 4294967295u;");
    line(body, 12, "break;");
    line(body, 8, "}");
    line(body, 4, "}");
}

}  // namespace orvane_gpu::shader
