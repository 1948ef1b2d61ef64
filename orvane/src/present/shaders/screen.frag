#version 450
#extension GL_GOOGLE_include_directive : require
// One screen picture, opaque.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

layout(set = 0, binding = 0) uniform sampler2D screen;

layout(push_constant) uniform Crop {
    layout(offset = 16) vec4 area;
    vec4 bounds;
    int mode;
};

#include "shown.glsl"

void main() {
    colour = vec4(shown(screen, area, bounds), 1.0);
}
