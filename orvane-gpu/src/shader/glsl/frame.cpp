// The fixed text around a translated vertex program: stage outputs, the two
// storage blocks the hardware rasterizer fills, the register file as private
// globals, the functions carrying the PICA's arithmetic rules and attribute
// decoding, the block state of programs with flow control, and main.
#include <fmt/format.h>

#include "orvane_gpu/shader/glsl.h"

namespace orvane_gpu::shader {

namespace {

// shader_main assigns each of these. The depth is already divided by w when written, and such a
// value is linear in screen space, hence noperspective.
constexpr std::string_view outputs_text = R"(layout(location = 0) out vec4 out_color;
layout(location = 1) out vec4 out_texcoords01;
layout(location = 2) out vec2 out_texcoord2;
layout(location = 3) noperspective out float out_depth;
layout(location = 4) out vec4 out_quaternion;
layout(location = 5) out vec4 out_view;

)";

// Whoever fills the buffer must follow the std430 offsets. The floats take 1536 bytes and the
// integers 64, so bools is at 1600 and entry at 1604; pad moves semantics to 1616. depth_map
// follows at 1712, viewport at 1728, attributes at 1744 and defaults at 2000.
constexpr std::string_view blocks_text = R"(layout(std430, set = 0, binding = 6) readonly buffer Shading {
    vec4 floats[96];
    ivec4 integers[4];
    uint bools;
    uint entry;
    uint pad[2];
    uint semantics[24];
    vec4 depth_map;
    vec4 viewport;
    uvec4 attributes[16];
    vec4 defaults[16];
};

layout(std430, set = 0, binding = 7) readonly buffer Inputs {
    uint vertex_bytes[];
};

)";

// The vertex reads are bounded: a word index at or past the end of
// vertex_bytes reads 0, since an out-of-range storage-buffer read is
// undefined on a device without robust buffer access.
constexpr std::string_view globals_and_functions_text = R"(vec4 temps[16];
vec4 outputs[16];
ivec3 address;
bvec2 condition;

float multiply(float a, float b) {
    float p = a * b;
    if (isnan(p) && !isnan(a) && !isnan(b)) {
        return 0.0;
    }
    return p;
}

int to_int(float value) {
    if (isnan(value)) {
        return 0;
    }
    return int(clamp(value, -2147483648.0, 2147483520.0));
}

vec4 multiply4(vec4 a, vec4 b) {
    return vec4(multiply(a.x, b.x), multiply(a.y, b.y), multiply(a.z, b.z), multiply(a.w, b.w));
}

float dot3(vec4 a, vec4 b) {
    return multiply(a.x, b.x) + multiply(a.y, b.y) + multiply(a.z, b.z);
}

float dot4(vec4 a, vec4 b) {
    return dot3(a, b) + multiply(a.w, b.w);
}

vec4 uniform_at(int index) {
    if (index >= 0 && index < 96) {
        return floats[index];
    }
    return vec4(0.0);
}

uint byte_at(uint at) {
    uint index = at >> 2;
    if (index >= uint(vertex_bytes.length())) {
        return 0u;
    }
    return (vertex_bytes[index] >> ((at & 3u) * 8u)) & 0xFFu;
}

uint word_at(uint at) {
    uint index = at >> 2;
    uint words = uint(vertex_bytes.length());
    uint low = index < words ? vertex_bytes[index] : 0u;
    uint shift = (at & 3u) * 8u;
    if (shift == 0u) {
        return low;
    }
    uint high = index + 1u < words ? vertex_bytes[index + 1u] : 0u;
    return (low >> shift) | (high << (32u - shift));
}

float component(uint at, uint type) {
    if (type == 0u) {
        uint b = byte_at(at);
        return float(int(b) - (b >= 128u ? 256 : 0));
    }
    if (type == 1u) {
        return float(byte_at(at));
    }
    if (type == 2u) {
        uint h = word_at(at) & 0xFFFFu;
        return float(int(h) - (h >= 32768u ? 65536 : 0));
    }
    return uintBitsToFloat(word_at(at));
}

vec4 input_register(uint r) {
    uvec4 field = attributes[r];
    vec4 value = defaults[r];
    uint count = field.z >> 16;
    if (count == 0u) {
        return value;
    }
    uint type = (field.z >> 8) & 0xFFu;
    uint size = type == 3u ? 4u : (type == 2u ? 2u : 1u);
    uint at = field.x + uint(gl_VertexIndex) * field.y + (field.z & 0xFFu);
    value.x = component(at, type);
    if (count > 1u) {
        value.y = component(at + size, type);
    }
    if (count > 2u) {
        value.z = component(at + 2u * size, type);
    }
    if (count > 3u) {
        value.w = component(at + 3u * size, type);
    }
    return value;
}

)";

// A stack of open blocks with its top at blocks - 1. A call at 10 that runs enter(20u, 4u, 11u)
// stores end 24 and return 11, so reaching pc 24 continues at 11. With 16 blocks open nothing is
// pushed, yet the jump is still taken.
constexpr std::string_view block_state_text = R"(uint block_end[16];
uint block_return[16];
uint block_repeat[16];
int block_increment[16];
uint block_start[16];
bool block_loop[16];
int blocks;

uint enter(uint start, uint count, uint return_address) {
    if (blocks < 16) {
        block_end[blocks] = start + count;
        block_return[blocks] = return_address;
        block_repeat[blocks] = 0u;
        block_increment[blocks] = 0;
        block_start[blocks] = start;
        block_loop[blocks] = false;
        blocks++;
    }
    return start;
}

)";

// Reads count consecutive slots, so first + count must stay inside semantics. Slots 8, 9, empty,
// 11 with the default "1.0" give "outputs[2].x, outputs[2].y, 1.0, outputs[2].w".
std::string slot_list(const OutputSlots& semantics, unsigned first, unsigned count, std::string_view default_text) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += output_component(semantics[first + i], default_text);
    }
    return out;
}

}  // namespace

std::string storage_blocks() { return std::string(blocks_text); }

std::string shader_header() {
    std::string out = "#version 450\n\n";
    out += outputs_text;
    // The blocks must precede the functions, which read floats, attributes, defaults and
    // vertex_bytes by name.
    out += blocks_text;
    // multiply turns the NaN of zero times infinity into 0 but lets a NaN operand through. to_int
    // clamps to 2147483520, the largest float below 2^31, so the conversion cannot overflow. In
    // input_register, field.z holds an offset, a type and a count: 0x00030204 means three 16-bit
    // values at offset 4. With base 0 and stride 12, vertex 2 reads bytes 28, 30 and 32, and w
    // keeps its default.
    out += globals_and_functions_text;
    return out;
}

// Needed in front of run only in the switch form, whose flow code calls enter and uses the arrays.
std::string block_state() { return std::string(block_state_text); }

// A slot is a register number times 4 plus a component, so slot 22 is outputs[5].z. The default
// applies to empty_slot alone; other values from 64 up read as zero.
std::string output_component(std::uint32_t slot, std::string_view default_text) {
    if (slot == empty_slot) return std::string(default_text);
    if (slot < 64) return fmt::format("outputs[{}].{}", slot / 4, "xyzw"[slot % 4]);
    return "0.0";
}

// switch_form must agree with the rest of the text, because the variable blocks is declared only
// by block_state.
std::string shader_main(const OutputSlots& s, bool switch_form) {
    std::string out = "void main() {\n";
    out += "    for (int i = 0; i < 16; i++) {\n";
    // Private globals start undefined in GLSL, so the register file is set before run, and a
    // register the program never writes still has a known value.
    out += "        temps[i] = vec4(0.0, 0.0, 0.0, 1.0);\n";
    out += "        outputs[i] = vec4(0.0);\n";
    out += "    }\n";
    out += "    address = ivec3(0);\n";
    out += "    condition = bvec2(false);\n";
    if (switch_form) out += "    blocks = 0;\n";
    out += "    run();\n";
    out += fmt::format("    vec4 position = vec4({});\n", slot_list(s, 0, 4, "0.0"));
    // Snaps x and y to sixteenths of a pixel, then multiplies w back in to keep perspective. On a
    // viewport 400 wide starting at 0, x/w of 0.101 lands at 220.2 and moves to 220.1875. Depth a
    // hair outside the range -1 to 0 is pulled onto its edge so that rounding does not clip it.
    // Negating z turns that range into the 0 to w that Vulkan keeps.
    out += R"(    if (position.w > 1e-5) {
        vec2 window = viewport.xy + (position.xy / position.w * 0.5 + 0.5) * viewport.zw;
        window = roundEven(window * 16.0) / 16.0;
        vec2 placed = ((window - viewport.xy) / viewport.zw * 2.0 - 1.0) * position.w;
        position = vec4(placed, position.z, position.w);
    }
    float z_over_w = position.z / position.w;
    if (0.0 < z_over_w && z_over_w < 1e-8) {
        position.z = 0.0;
    } else if (-1.00001 < z_over_w && z_over_w < -1.0) {
        position.z = -position.w;
    }
    gl_Position = vec4(position.xy, -position.z, position.w);
)";
    out += fmt::format("    out_color = vec4({});\n", slot_list(s, 4, 4, "1.0"));
    out += fmt::format("    out_texcoords01 = vec4({});\n", slot_list(s, 8, 4, "0.0"));
    out += fmt::format("    out_texcoord2 = vec2({});\n", slot_list(s, 12, 2, "0.0"));
    // Uses z after the edge correction but with its sign unchanged, since only gl_Position
    // receives the negated value.
    out += "    out_depth = position.z / position.w * depth_map.x + depth_map.y;\n";
    out += fmt::format("    out_quaternion = vec4({});\n", slot_list(s, 14, 4, "0.0"));
    out += fmt::format("    out_view = vec4({}, {});\n", slot_list(s, 18, 3, "0.0"), output_component(s[21], "1.0"));
    out += "}\n";
    return out;
}

}  // namespace orvane_gpu::shader
